/*
 * Limits bytes and connections by counting them under a mutex. WriteBudget lends bytes to writers
 * in order of arrival, and what take charges stays charged until give returns it. SpillFile
 * charges such a budget before it writes and pays back when destroyed, so the budget must outlive
 * it. AddressCap stands apart, pairing each admitted enter with a leave.
 */
#include "http/write_budget.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace velora::http::detail {

bool WriteBudget::take(std::size_t n, std::chrono::steady_clock::time_point deadline, const std::function<bool()>& gone) {
  if (n == 0) return true;
  std::unique_lock lk(mu_);
  if (waiters_.empty() && fits(n)) {
    used_ += n;
    return true;
  }
  // A list keeps this iterator valid while other waiters join or leave, so it marks the place in
  // line.
  auto me = waiters_.insert(waiters_.end(), n);
  bool got = false;
  for (;;) {
    if (me == waiters_.begin() && fits(n)) {
      used_ += n;
      got = true;
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (gone && gone())) break;
    // Woken by every give; the short slice lets a writer whose connection
    // ended notice it.
    cv_.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
  waiters_.erase(me);
  // The next in line may fit now, or may have been waiting behind this one.
  cv_.notify_all();
  return got;
}

void WriteBudget::give(std::size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lk(mu_);
    // Clamped because used_ is unsigned and would wrap if more came back than was taken.
    used_ -= std::min(n, used_);
  }
  // Only the front waiter may proceed, and notify_one could wake another that just sleeps again.
  cv_.notify_all();
}

std::size_t WriteBudget::waiting() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

std::size_t WriteBudget::used() const {
  std::lock_guard lk(mu_);
  return used_;
}

SpillFile::~SpillFile() {
  ::close(fd_);
  budget_.give(static_cast<std::size_t>(size_));
}

std::unique_ptr<SpillFile> SpillFile::open(WriteBudget& budget, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path d = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
  if (ec) return nullptr;
  int fd = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string tmpl = (d / "velora-answer-XXXXXX").string();
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(tmpl.c_str());
  }
  if (fd < 0) return nullptr;
  return std::make_unique<SpillFile>(budget, fd);
}

bool SpillFile::append(std::string_view a, std::string_view b, std::chrono::steady_clock::time_point deadline,
                       const std::function<bool()>& gone) {
  const std::size_t n = a.size() + b.size();
  // Checking n first keeps limit() - n from wrapping. With a limit of 100 and 70 written, 40 more
  // fails at once, as 70 > 60; take would wait for room this file itself holds.
  if (n > budget_.limit() || size_ > budget_.limit() - n) return false;  // one answer never takes more than all
  if (!budget_.take(n, deadline, gone)) return false;
  std::size_t written = 0;
  for (std::string_view part : {a, b}) {
    while (!part.empty()) {
      ssize_t w = ::pwrite(fd_, part.data(), part.size(), static_cast<off_t>(size_));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        int err = w < 0 ? errno : ENOSPC;
        budget_.give(n - written);  // what was written stays charged until the file goes
        throw std::system_error(err, std::generic_category(), "spill file");
      }
      size_ += static_cast<std::uint64_t>(w);
      written += static_cast<std::size_t>(w);
      part.remove_prefix(static_cast<std::size_t>(w));
    }
  }
  return true;
}

bool AddressCap::enter(const std::string& address, bool& first) {
  first = false;
  if (limit_ == 0) return true;
  std::lock_guard lk(mu_);
  Entry& e = byAddress_[address];
  if (e.open >= limit_) {
    // With a limit of 2, the third connection sets first and the fourth does not. The flag lasts
    // until the entry is erased, even if one place frees in between.
    first = !e.refusing;
    e.refusing = true;
    return false;
  }
  ++e.open;
  return true;
}

// Only for a connection that enter admitted: a refused one was never counted, and would free a
// place still in use.
void AddressCap::leave(const std::string& address) {
  if (limit_ == 0) return;
  std::lock_guard lk(mu_);
  auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return;
  if (it->second.open > 0) --it->second.open;
  if (it->second.open == 0) byAddress_.erase(it);  // a later flood from it is logged again
}

std::size_t AddressCap::open(const std::string& address) const {
  std::lock_guard lk(mu_);
  auto it = byAddress_.find(address);
  return it == byAddress_.end() ? 0 : it->second.open;
}

}  // namespace velora::http::detail
