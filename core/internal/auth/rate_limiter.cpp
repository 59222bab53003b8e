#include <algorithm>
#include <optional>

#include "auth/auth.hpp"
#include "http/http.hpp"

namespace velora::auth {
namespace {

// The host of "host:port", "[host]:port" or "[host%zone]:port"; nothing when
// the text is not of that shape (no port, a bare IPv6 address, stray
// brackets). The port may be empty.
std::optional<std::string_view> splitHost(std::string_view hp) {
  std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;  // missing port
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (hp.front() == '[') {
    std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;  // missing ']'
    if (end + 1 != i) return std::nullopt;                   // missing port, or too many colons
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return host;
}

}  // namespace

std::string clientAddress(std::string_view remoteAddr) {
  if (auto h = splitHost(remoteAddr)) return std::string(*h);
  return std::string(remoteAddr);
}

RateLimiter::RateLimiter(int limit, std::chrono::microseconds window, Clock clock)
    : limit_(limit), window_(window), clock_(clock ? std::move(clock) : Clock(&timeutil::Instant::now)) {}

RateLimiter::RateLimiter(RateLimits limits, Clock clock, std::shared_ptr<SharedAttempts> shared, std::string name)
    : limit_(limits.limit),
      window_(limits.window),
      clock_(clock ? std::move(clock) : Clock(&timeutil::Instant::now)),
      shared_(std::move(shared)),
      name_(std::move(name)) {}

bool RateLimiter::Allow(const http::Request& r) { return allowRemote(r.clientAddress()); }

bool RateLimiter::allowShared(std::string_view addr) {
  const timeutil::Instant now = clock_();
  const timeutil::Instant cutoff = now - window_;
  bool sweep = false;
  {
    std::lock_guard lock(mu_);
    if (!(now < nextSweep_ && nextSweep_ - now <= window_)) {
      nextSweep_ = now + window_;
      sweep = true;
    }
  }
  if (sweep) {
    try {
      shared_->sweep(name_, cutoff);
    } catch (...) {
      // Counts that cannot be swept cannot be taken either: the attempt
      // fails here rather than waiting on the database a second time, and
      // the next attempt sweeps again.
      std::lock_guard lock(mu_);
      nextSweep_ = timeutil::Instant();
      throw;
    }
  }
  return shared_->take(name_, addr, now, cutoff, limit_);
}

bool RateLimiter::allowRemote(std::string_view remoteAddr) {
  std::string addr = clientAddress(remoteAddr);
  if (shared_) return allowShared(addr);
  const timeutil::Instant now = clock_();
  const timeutil::Instant cutoff = now - window_;
  std::lock_guard lock(mu_);
  sweepLocked(now, cutoff);

  auto it = attempts_.find(addr);
  if (it == attempts_.end()) {
    if (limit_ <= 0) return false;
    attempts_.emplace(std::move(addr), std::vector<timeutil::Instant>{now});
    return true;
  }
  auto& list = it->second;
  // Keep, in order, only the attempts strictly after the cutoff.
  list.erase(std::remove_if(list.begin(), list.end(), [&](const timeutil::Instant& t) { return !(t > cutoff); }),
             list.end());
  if (static_cast<long long>(list.size()) < limit_) {
    list.push_back(now);
    return true;
  }
  if (list.empty()) attempts_.erase(it);
  return false;
}

void RateLimiter::sweepLocked(timeutil::Instant now, timeutil::Instant cutoff) {
  // At most once per window (and again if the clock has been set back). An
  // address with no attempt after the cutoff has nothing left in its window,
  // so dropping it changes no answer.
  if (now < nextSweep_ && nextSweep_ - now <= window_) return;
  auto live = [&](const timeutil::Instant& t) { return t > cutoff; };
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    if (std::none_of(it->second.begin(), it->second.end(), live))
      it = attempts_.erase(it);
    else
      ++it;
  }
  nextSweep_ = now + window_;
}

std::size_t RateLimiter::trackedAddresses() const {
  std::lock_guard lock(mu_);
  return attempts_.size();
}

}  // namespace velora::auth
