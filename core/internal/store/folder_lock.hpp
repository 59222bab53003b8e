#pragma once
// The one-writer lock of a file store's folder: an exclusive flock on
// "store.json.lock" beside the store file, held for the life of the store.
// Each lock stands on an open file of its own, so a second store on the same
// folder is refused whether it is opened by another process or by this one.
// The kernel releases the lock when its holder ends, however it ends; the
// file stays, holding the process ID of the last holder.
#include <string>

namespace velora::store {

class FolderLock {
 public:
  // Takes the lock of dir (which must exist). Throws std::runtime_error
  // saying the store is in use, and by which process, when another store
  // holds it; std::system_error when the lock file cannot be opened, locked
  // or written.
  explicit FolderLock(const std::string& dir);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace velora::store
