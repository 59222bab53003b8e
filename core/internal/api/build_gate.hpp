#pragma once
// A bound on the operators' reads that build their answers at once.
//
// A read holds what it read from the store and the answer made from it
// while it builds; a large list is several times its encoded size in
// memory. Clients that ask for such lists over many connections at once
// (and never read them) would make the server hold that many times over.
// The frame lets at most a few of these reads run together; the others
// wait their turn for a bounded time, and are answered 503 after it. A
// slot given back goes to the waiter whose client address holds the fewest
// slots (the address giving it back still counting it), the earliest among
// those: one client that asks for many large answers at once takes its
// turns after another client's one read, not before it. A finished answer that its client does not take
// goes to the connection's queue or its spill file, not to the handler, so
// a slot is given back as soon as the answer is written.
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velora::api {

// The answer to a read that found no slot in time.
inline constexpr std::string_view kBuildsBusy = "the server is busy building other answers, try again in a moment";

class BuildGate {
 public:
  BuildGate(int slots, std::chrono::milliseconds wait);
  BuildGate(const BuildGate&) = delete;
  BuildGate& operator=(const BuildGate&) = delete;

  // The server's gate: a slot per four cores, at least 2 and at most 4,
  // and a wait of 10 s.
  static std::shared_ptr<BuildGate> standard();

  // A slot for a read of the client address while the object lives, when
  // held() (none came within the wait otherwise).
  class Slot {
   public:
    Slot(BuildGate& g, std::string address);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    bool held() const { return held_; }

   private:
    BuildGate& g_;
    std::string address_;
    bool held_ = false;
  };

  int slots() const { return slots_; }
  // Slots held now, and reads waiting for one.
  int inUse() const;
  int waiting() const;

 private:
  struct Waiter {
    const std::string* address;
    bool granted = false;
  };
  void leave(const std::string& address);
  const int slots_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mu_;
  std::condition_variable handedOn_;
  int used_ = 0;
  std::list<Waiter*> queue_;
  std::unordered_map<std::string, int> held_;  // slots by client address
};

// Tells that an answer larger than one piece was written (writeJSON): the
// memory its building freed is handed back to the system when the next
// gated read ends, as the allocator would otherwise keep it for the
// process.
void largeAnswerWritten();

// Fixes the allocator's thresholds for giving memory back (the mmap and
// trim thresholds at their initial 128 KiB, and no spare room kept at the
// end of an arena that shrinks) for the whole process. Left to themselves
// the thresholds grow with every large block freed, after which each of
// the workers' arenas keeps megabytes freed at its end for good: after many
// large answers built on different workers, far more than any of them
// held. Called once at the start of main.
void returnFreedMemoryPromptly();

}  // namespace velora::api
