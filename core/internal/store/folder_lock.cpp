#include "store/folder_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

namespace velora::store {

namespace {

[[noreturn]] void throwErrno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// The process ID the holder wrote into the file; 0 when it cannot be read
// (the holder may not have written it yet).
long holderOf(int fd) {
  char buf[32];
  ssize_t n;
  do n = ::pread(fd, buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  std::string_view text(buf, static_cast<std::size_t>(n));
  long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || pid <= 0 || (end != text.data() + text.size() && *end != '\n')) return 0;
  return pid;
}

// The holder writes its ID just after it takes the lock, so a start that
// meets the lock in that moment finds the file empty or still naming the
// holder before (a process that has gone). It reads the file again for a
// short while, until it names a process that runs; 0 if it never does.
long liveHolderOf(int fd) {
  for (int i = 0; i < 50; ++i) {
    const long pid = holderOf(fd);
    if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace

FolderLock::FolderLock(const std::string& dir)
    : path_((std::filesystem::path(dir) / "store.json.lock").string()) {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throwErrno(errno, "open " + path_);
  int rc;
  do rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    const long pid = err == EWOULDBLOCK ? liveHolderOf(fd_) : 0;
    ::close(fd_);
    fd_ = -1;
    if (err != EWOULDBLOCK) throwErrno(err, "lock " + path_);
    const std::string store = (std::filesystem::path(dir) / "store.json").string();
    const std::string by = pid > 0 ? "process " + std::to_string(pid) : "another process";
    throw std::runtime_error(store + " is in use by " + by + " (it holds " + path_ +
                             "); a data folder serves one server at a time");
  }
  const std::string me = std::to_string(::getpid()) + "\n";
  auto fail = [&](const char* what) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    throwErrno(err, what + (" " + path_));
  };
  if (::ftruncate(fd_, 0) != 0) fail("truncate");
  ssize_t n;
  do n = ::pwrite(fd_, me.data(), me.size(), 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) fail("write");
  if (static_cast<std::size_t>(n) != me.size()) {
    errno = EIO;
    fail("write");
  }
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velora::store
