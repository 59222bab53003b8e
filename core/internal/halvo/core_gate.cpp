// The gate in front of calls to CORE for displays and keys the box does not
// hold as good: remembered refusals and rate limits.
#include "halvo/core_gate.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "halvo/halvo.hpp"
#include "http/http.hpp"

namespace velora::halvo {

namespace {
// What the box keeps at most: refusals and buckets. Admitted calls are few a
// second, so these bounds are reached only by a clock that jumps.
constexpr std::size_t kMaxRefusals = 4096;
// Applies to each bucket map separately, so displays and clients can have this many each.
constexpr std::size_t kMaxBuckets = 4096;

// A rate of 4 gives a burst of 8, a rate of 0.5 the floor of 2. A burst below 1 could never admit
// a call, since admit needs a whole token.
double burstOf(double rate) { return std::max(2.0, 2 * rate); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

CoreGate::CoreGate(const Settings& settings) : settings_(settings) {}

std::string CoreGate::refusalKey(std::string_view route, const std::string& displayID, const std::string& key) {
  // The key itself is not kept: its hash tells the same keys apart.
  return fmt::format("{}|{}|{}", route, displayID, hashDisplayKeyLocal(key));
}

// Refill is worked out on reading, without a timer: 0.5 tokens at a rate of 2 are 1.0 after 250
// ms. A key without a bucket counts as full, and a clock that went back adds nothing rather than
// taking tokens away.
double CoreGate::level(const Bucket* b, double rate, double burst, Clock::time_point now) const {
  if (!b) return burst;
  const double gained = std::max(0.0, seconds(now - b->last)) * rate;
  return std::min(burst, b->tokens + gained);
}

int CoreGate::waitFor(double tokens, double rate) {
  if (tokens >= 1 || rate <= 0) return 1;
  return std::max(1, static_cast<int>(std::ceil((1 - tokens) / rate)));
}

// Expects mu_ held and a level of at least 1, both seen to by admit. Pruning happens only for a
// new key, so it cannot invalidate an iterator that is still needed.
void CoreGate::take(std::map<std::string, Bucket>& m, const std::string& k, double rate, double burst,
                    Clock::time_point now) {
  auto it = m.find(k);
  const double have = level(it == m.end() ? nullptr : &it->second, rate, burst, now);
  if (it == m.end()) {
    if (m.size() >= kMaxBuckets) pruneBuckets(m, rate, burst, now);
    it = m.emplace(k, Bucket{}).first;
  }
  // Storing now along with the level folds in the refill gained so far, so it is not counted
  // twice.
  it->second = Bucket{have - 1, now};
}

void CoreGate::pruneBuckets(std::map<std::string, Bucket>& m, double rate, double burst, Clock::time_point now) {
  // A full bucket is the same as none.
  for (auto it = m.begin(); it != m.end();) {
    if (level(&it->second, rate, burst, now) >= burst) it = m.erase(it);
    else ++it;
  }
  // Still full (the clock went back): the oldest go.
  while (m.size() >= kMaxBuckets) {
    auto oldest = std::min_element(m.begin(), m.end(), [](auto& a, auto& b) { return a.second.last < b.second.last; });
    m.erase(oldest);
  }
}

CoreGate::Admission CoreGate::admit(std::string_view route, const std::string& displayID, const std::string& key,
                                    const http::Request& r) {
  const auto now = settings_.now();
  const std::string rk = refusalKey(route, displayID, key);
  const std::string client = r.clientAddress();
  Admission a;
  std::lock_guard lk(mu_);
  // Looked up before any limit, so a replayed refusal uses neither a token nor an in-flight slot.
  if (auto it = refusals_.find(rk); it != refusals_.end()) {
    if (now < it->second.until) {
      a.kind = Admission::Remembered;
      a.status = it->second.status;
      a.body = it->second.body;
      return a;
    }
    // Only the map entry goes; its place in refusalOrder_ stays until noteAnswer pops it.
    refusals_.erase(it);
  }
  if (inFlight_ >= settings_.UnknownCallsInFlight) {
    a.kind = Admission::Busy;
    a.why = fmt::format("could not reach CORE: {} calls for displays this box does not know already wait for it",
                        inFlight_);
    return a;
  }
  struct Limit {
    std::map<std::string, Bucket>* m;
    const std::string* k;
    double rate;
    const char* what;
  };
  const Limit limits[] = {
      {&perDisplay_, &displayID, settings_.UnknownCallsPerDisplay, "for this display"},
      {&perClient_, &client, settings_.UnknownCallsPerClient, "from this address"},
  };
  // This pass only reads the levels. Tokens are taken after every limit has passed, so a call
  // stopped by the box limit does not drain its display's bucket.
  for (const auto& l : limits) {
    auto it = l.m->find(*l.k);
    const double have = level(it == l.m->end() ? nullptr : &it->second, l.rate, burstOf(l.rate), now);
    if (have < 1) {
      a.kind = Admission::Limited;
      a.retryAfterSec = waitFor(have, l.rate);
      a.why = fmt::format("too many requests {} for displays or keys this box does not know; try again in {} s",
                          l.what, a.retryAfterSec);
      return a;
    }
  }
  const double boxRate = settings_.UnknownCallsPerBox;
  const double boxHave = level(boxTouched_ ? &box_ : nullptr, boxRate, burstOf(boxRate), now);
  if (boxHave < 1) {
    a.kind = Admission::Limited;
    a.retryAfterSec = waitFor(boxHave, boxRate);
    a.why = fmt::format("too many requests on this box for displays or keys it does not know; try again in {} s",
                        a.retryAfterSec);
    return a;
  }
  for (const auto& l : limits) take(*l.m, *l.k, l.rate, burstOf(l.rate), now);
  box_ = Bucket{boxHave - 1, now};
  boxTouched_ = true;
  ++inFlight_;
  ++admitted_;
  a.client = client;
  // The pointer is null, but its deleter still runs when the last copy of the admission goes, and
  // that frees the slot. The deleter locks mu_ and uses this gate, so the last copy must not be
  // dropped with mu_ held or after the gate is gone.
  a.slot = std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard lk2(mu_);
    --inFlight_;
  });
  return a;
}

bool CoreGate::pass(http::ResponseWriter& w, Admission& out, std::string_view route, const std::string& displayID,
                    const std::string& key, const http::Request& r) {
  // The caller must keep out for as long as its call runs, because it holds the slot.
  out = admit(route, displayID, key, r);
  if (out.kind == Admission::Remembered) {
    // The answer is already written here, so on false the caller must not write another.
    answerJSON(w, out.status, out.body);
    return false;
  }
  if (!out.call()) throw refusalOf(out);
  return true;
}

void CoreGate::giveBack(std::map<std::string, Bucket>& m, const std::string& k, double burst) {
  // A pruned bucket needs nothing back, since a missing one counts as full.
  auto it = m.find(k);
  if (it != m.end()) it->second.tokens = std::min(burst, it->second.tokens + 1);
}

void CoreGate::noteAnswer(const Admission& a, std::string_view route, const std::string& displayID,
                          const std::string& key, int status, std::string_view body) {
  if (!a.call()) return;
  // An accepted call gets its tokens back, so displays that CORE accepts are not slowed by these
  // limits. The in-flight slot is separate and ends with the admission.
  if (status >= 200 && status < 300) {
    std::lock_guard lk(mu_);
    giveBack(perDisplay_, displayID, burstOf(settings_.UnknownCallsPerDisplay));
    giveBack(perClient_, a.client, burstOf(settings_.UnknownCallsPerClient));
    box_.tokens = std::min(burstOf(settings_.UnknownCallsPerBox), box_.tokens + 1);
    return;
  }
  // Other failures, such as a 500, are not remembered, and their tokens stay spent.
  if (status != 401 && status != 403 && status != 404) return;
  const auto until = settings_.now() + settings_.RefusalMemory;
  std::string rk = refusalKey(route, displayID, key);
  std::lock_guard lk(mu_);
  // Drops what has expired and makes room for one more. The order list has its own bound because a
  // key refused again adds an entry there without growing the map.
  while (!refusalOrder_.empty() &&
         (refusals_.size() >= kMaxRefusals || refusalOrder_.size() >= 2 * kMaxRefusals ||
          refusalOrder_.front().first <= settings_.now())) {
    auto it = refusals_.find(refusalOrder_.front().second);
    // Two calls in flight for one key can both be refused. The later answer renews the map entry,
    // and the differing time keeps the older list entry from erasing it.
    if (it != refusals_.end() && it->second.until == refusalOrder_.front().first) refusals_.erase(it);
    refusalOrder_.pop_front();
  }
  // The map copies rk before the next line moves it away. Both hold the same until, which the
  // comparison above relies on.
  refusals_[rk] = CoreRefusal{status, std::string(body), until};
  refusalOrder_.emplace_back(until, std::move(rk));
}

// Meant for Limited and Busy admissions; pass answers a remembered refusal itself. Only Limited
// has a wait to report.
Refusal CoreGate::refusalOf(const Admission& a) {
  if (a.kind == Admission::Limited)
    return Refusal(RefusalKind::TooMany, a.why, {{"Retry-After", std::to_string(a.retryAfterSec)}});
  return Refusal(RefusalKind::UpstreamUnreachable, a.why);
}

std::size_t CoreGate::inFlight() const {
  std::lock_guard lk(mu_);
  return inFlight_;
}

std::size_t CoreGate::admitted() const {
  std::lock_guard lk(mu_);
  // Grows with each admission and, unlike inFlight_, does not fall when a call ends.
  return admitted_;
}

}  // namespace velora::halvo
