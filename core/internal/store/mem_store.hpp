#pragma once
// MemStore: the Store kept in memory and in one JSON file, "store.json" in the
// data directory, rewritten in full after changes.
//
// The file is one object with a member per map (see mem_store.cpp for the
// layout). Secrets that the records' JSON form leaves out are kept in side
// members: "userPasswordHashes" (user ID -> hash), "nodeClaims" (tenant key
// -> claim token and expiry), "orgInviteTokens" (invitation ID -> token);
// e-mail confirmation and password reset tokens are the keys of their maps.
//
// Writing goes through "store.json.tmp" (mode 0600, synced to disk) that is
// renamed over "store.json", then the directory is synced, so the file always
// holds either the old or the new state in full.
//
// Changes are written together. A change is made in memory under the write
// lock (held for the change alone), then its caller waits until a file that
// holds it is on disk. The store's writer thread writes the file: it encodes
// the state once for every change made since its last file, with changes
// held off (readers are not: they never wait for an encode or a sync), then
// writes and syncs that file with no lock held, while new changes gather for
// the next file. Each caller returns once the file that holds its change is
// on disk; when that file could not be written, every caller of its batch
// gets WriteFailed (store.hpp: a store that cannot answer). A failed write
// keeps its changes in memory, where reads see them, and the next file
// written (the next change's, or the store's last one at its end) carries
// them to disk. A read after a change that returned sees it; a read may see
// a change a moment before its caller returns, as it would after a failed
// write. The encoding is one string, built record by record on the writer
// thread, so a write holds about one encoded copy of the file however many
// callers wait for it.
//
// The store is the folder's one writer: it holds the folder's lock
// (FolderLock, "store.json.lock") from its opening to its end, and a second
// store on the same folder, in this process or another, is refused.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "store/store.hpp"

namespace velora::store {

class FolderLock;

struct MemStoreOptions {
  // Called on the writer thread once a batch is encoded, before its file is
  // written, with no lock of the store held (tests hold a batch there).
  std::function<void()> beforeFileWrite;
};

class MemStore final : public Store {
 public:
  // Use NewMemStore.
  MemStore(std::string path, std::string dir);
  ~MemStore() override;

  MemStore(const MemStore&) = delete;
  MemStore& operator=(const MemStore&) = delete;

  // The path of the store file.
  const std::string& path() const { return path_; }

  // With the store's one manifest change counter (for every tenant). A
  // screen read before answers from memory without the store's lock until
  // the next write that moves the counter.
  CountedNode GetNodeCounted(const std::string& tenantID, const std::string& id) override;
  std::shared_ptr<const CountedScreen> HeldNodeCounted(const std::string& tenantID,
                                                       const std::string& id) const override;
  // Reads of the store the key check of screens' manifest requests has made
  // (for tests).
  std::uint64_t nodeKeyReads() const { return nodeKeyReads_.load(std::memory_order_relaxed); }

  // The record operations of the Store interface.
#define VELORA_STORE_OPERATION(result, name, parameters) result name parameters override;
#include "store/record_operations.inc"
#undef VELORA_STORE_OPERATION

  // How many times the store has written (or tried to write) its file.
  std::uint64_t fileWrites() const { return fileWrites_.load(std::memory_order_acquire); }

  struct Snapshot;

 private:
  friend std::unique_ptr<MemStore> NewMemStore(const std::string& dataDir, MemStoreOptions opts);

  // One file write and what came of it, shared by the callers whose changes
  // it holds.
  struct Batch {
    std::size_t changes = 0;  // under changeMu_
    bool done = false;        // under writeMu_, as the rest
    std::optional<WriteFailed> writeFailed;  // each caller is thrown a copy
    std::exception_ptr other;  // any other failure
  };
  // A change in progress: holds changeMu_ and mu_ exclusively.
  struct Change {
    explicit Change(MemStore& s) : order(s.changeMu_), write(s.mu_) {}
    std::unique_lock<std::mutex> order;
    std::unique_lock<std::shared_mutex> write;
  };
  // Ends the change (its locks are released) and returns once a file that
  // holds it is on disk; throws the failure of that file's write.
  void commit(Change& c);
  void startWriter();
  void writerLoop();
  // Encodes the state for the changes made so far and writes the file.
  void writeBatch();

  // Released last, once everything else of the store is gone.
  std::unique_ptr<FolderLock> lock_;
  // Held by a change from start to end and by the writer while it encodes:
  // the state does not move under the encoder, which reads it without mu_.
  std::mutex changeMu_;
  // Readers share it; a change holds it exclusively while it changes memory.
  std::shared_mutex mu_;
  std::shared_ptr<Batch> next_ = std::make_shared<Batch>();  // under changeMu_
  std::mutex writeMu_;
  std::condition_variable writeWanted_;  // the writer waits for work
  std::condition_variable written_;      // callers wait for their batch
  bool wanted_ = false;                  // under writeMu_
  bool stopping_ = false;                // under writeMu_
  bool unwritten_ = false;               // the last write failed; under writeMu_
  std::string encoded_;                  // the writer's buffer, kept between batches
  std::atomic<std::uint64_t> fileWrites_{0};
  MemStoreOptions opts_;
  std::thread writer_;
  std::string path_;
  std::string dir_;
  std::unique_ptr<Snapshot> data_;
  // Moved on by every write a version-1 screen manifest depends on, under the
  // write lock and before the file is written, so a failed write still
  // counts. A screen's own reports of its state, accounts and sessions leave
  // it alone.
  std::atomic<std::int64_t> manifestCounter_{0};
  // The screens GetNodeCounted read, held until the counter next moves: the
  // store is its own change feed, always listening, and every move of the
  // counter is a word about every tenant, told under the write lock.
  std::shared_ptr<HeldScreens> heldNodes_ = [] {
    auto h = std::make_shared<HeldScreens>();
    h->listening();
    return h;
  }();
  std::atomic<std::uint64_t> nodeKeyReads_{0};
  void manifestChanged() {
    manifestCounter_.fetch_add(1, std::memory_order_release);
    heldNodes_->changed("");
  }
  // The schedule ticker's record (screen ID -> winner's assignment ID), in
  // memory only: the file store has one process, whose start looks afresh.
  std::mutex winnersMu_;
  std::map<std::string, std::string> winners_;
};

// Opens the store in dataDir (created with its parents when missing). A
// missing "store.json" gives an empty store; a file that cannot be read or
// decoded throws and is left untouched, and so does a folder whose lock
// another store holds (the message names the holder's process).
std::unique_ptr<MemStore> NewMemStore(const std::string& dataDir, MemStoreOptions opts = {});

// The indented JSON text that the store file holds (two spaces per level,
// one member per line; values below the fourth level on one line). Exposed
// for tests.
std::string encodeIndented(const json::Value& v);

}  // namespace velora::store
