// Bounds on what the server holds for its clients beyond each request:
// the bytes of answers queued to slow readers over the whole server, the
// disk their spilled answers take, and the connections one client address
// may keep open.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velora::http::detail {

// The bytes of answers queued to clients over all connections. A writer
// that needs more than is left waits its turn: waiters are served first
// come, first served, so a large answer is never starved by small ones,
// and bytes come back as clients read (or as the write time-out ends the
// connections that take nothing).
class WriteBudget {
 public:
  explicit WriteBudget(std::size_t limit) : limit_(limit) {}

  // Charges n bytes, waiting for room until the deadline; gone() is asked
  // now and then, so that a writer whose connection ended stops waiting.
  // A charge larger than the whole budget is given once nothing else is
  // charged. False when the wait ended without the bytes.
  bool take(std::size_t n, std::chrono::steady_clock::time_point deadline, const std::function<bool()>& gone);
  void give(std::size_t n);
  std::size_t used() const;
  std::size_t waiting() const;  // writers in line
  std::size_t limit() const { return limit_; }

 private:
  bool fits(std::size_t n) const { return used_ == 0 || (n <= limit_ && used_ <= limit_ - n); }
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t used_ = 0;
  std::list<std::size_t> waiters_;  // the waiting charges, first come first
};

// The rest of an answer that its connection could not queue, kept in an
// unlinked file of its own until the connection has sent it. Every byte
// written is charged to the server's spill budget (a WriteBudget over
// disk bytes); the charge and the descriptor go back when it is destroyed.
class SpillFile {
 public:
  SpillFile(WriteBudget& budget, int fd) : budget_(budget), fd_(fd) {}
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // A new file in dir (the system's temporary directory when empty), not
  // linked to any name; nullptr when none can be made.
  static std::unique_ptr<SpillFile> open(WriteBudget& budget, const std::filesystem::path& dir);
  // Charges the bytes (waiting for room until the deadline, as
  // WriteBudget::take) and appends them. False, with nothing charged or
  // written, when no room came; throws std::system_error when the file
  // cannot take them.
  bool append(std::string_view a, std::string_view b, std::chrono::steady_clock::time_point deadline,
              const std::function<bool()>& gone);
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  WriteBudget& budget_;
  int fd_;
  std::uint64_t size_ = 0;
};

// Open connections per client address (the socket's peer). A limit of 0
// turns the cap off.
class AddressCap {
 public:
  explicit AddressCap(std::size_t limit) : limit_(limit) {}

  // A connection from address: true when it may stay open (it then counts
  // until leave), false when the address holds its limit already. first
  // tells the caller the refusal is the first since the address last had
  // no connection open, so that a flood is logged once.
  bool enter(const std::string& address, bool& first);
  void leave(const std::string& address);
  std::size_t open(const std::string& address) const;

 private:
  struct Entry {
    std::size_t open = 0;
    bool refusing = false;
  };
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> byAddress_;
};

}  // namespace velora::http::detail
