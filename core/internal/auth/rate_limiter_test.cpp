/*
 * Tests the rate limiter that keeps its counts in memory, and the address parsing that gives it
 * its keys. Most tests drive a FakeClock by hand, so window edges are hit to the microsecond
 * without waiting. They cover the sliding window, the preset limiters, the dropping of stale
 * addresses and callers on several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "auth/auth.hpp"
#include "http/http.hpp"

namespace velora::auth {
namespace {

using namespace std::chrono_literals;
using timeutil::Instant;

// The function from fn holds a pointer to this object, so the clock must outlive the limiter and
// stay where it is; setting now is seen by the limiter at its next call.
struct FakeClock {
  Instant now = Instant::fromUnixSeconds(1'800'000'000);
  RateLimiter::Clock fn() {
    return [this] { return now; };
  }
};

// Text that does not split into host and port comes back unchanged, stray brackets included, so
// each remote address still yields some key.
TEST(ClientAddress, HostWithoutPortOrBrackets) {
  struct Case {
    std::string remote, client;
  } cases[] = {
      {"192.0.2.1:4711", "192.0.2.1"},
      {"[2001:db8::1]:5000", "2001:db8::1"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"[::1]:", "::1"},
      {"localhost:8080", "localhost"},
      // no port: taken whole
      {"192.0.2.1", "192.0.2.1"},
      {"2001:db8::1", "2001:db8::1"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"[2001:db8::1]x:80", "[2001:db8::1]x:80"},
      {"[2001:db8::1:80", "[2001:db8::1:80"},
      {"192.0.2.1]:80", "192.0.2.1]:80"},
      {"", ""},
      {"@", "@"},
  };
  for (const auto& c : cases) EXPECT_EQ(clientAddress(c.remote), c.client) << c.remote;
}

TEST(RateLimiter, LoginWindowPerClient) {
  FakeClock clock;
  RateLimiter rl = RateLimiter::login(clock.fn());
  const Instant first = clock.now;
  // The ten attempts fall at 0 to 9 seconds after first, which lets them leave the window one by
  // one below.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(rl.allowRemote("192.0.2.1:" + std::to_string(40000 + i))) << "attempt " << i + 1;
    clock.now = clock.now + 1s;
  }
  // The 11th is refused, from any port of the same host.
  EXPECT_FALSE(rl.allowRemote("192.0.2.1:40000"));
  EXPECT_FALSE(rl.allowRemote("192.0.2.1:51000"));
  // Another address is unaffected.
  EXPECT_TRUE(rl.allowRemote("192.0.2.2:40000"));

  // Refused attempts do not extend the wait: just before the first attempt is
  // a window old nothing is allowed, at exactly a window one attempt is.
  clock.now = first + 10min - 1us;
  // The cutoff is now 1 us before first, so all ten attempts still count.
  EXPECT_FALSE(rl.allowRemote("192.0.2.1:1"));
  clock.now = first + 10min;
  // The cutoff equals first, and only attempts strictly after it count: nine are left, and this
  // one makes ten again.
  EXPECT_TRUE(rl.allowRemote("192.0.2.1:1"));
  EXPECT_FALSE(rl.allowRemote("192.0.2.1:1"));
  // One second later the second attempt has left the window too.
  clock.now = first + 10min + 1s;
  // The cutoff has moved to first + 1s, the time of the second attempt, which frees exactly one
  // place.
  EXPECT_TRUE(rl.allowRemote("192.0.2.1:1"));
  EXPECT_FALSE(rl.allowRemote("192.0.2.1:1"));
}

TEST(RateLimiter, IPv6AndPortlessAddresses) {
  FakeClock clock;
  RateLimiter rl(2, 1min, clock.fn());
  EXPECT_TRUE(rl.allowRemote("[2001:db8::1]:5000"));
  EXPECT_TRUE(rl.allowRemote("[2001:db8::1]:6000"));
  EXPECT_FALSE(rl.allowRemote("[2001:db8::1]:7000"));
  EXPECT_FALSE(rl.allowRemote("2001:db8::1"));  // counted whole, which is the same text
  EXPECT_TRUE(rl.allowRemote("[2001:db8::2]:5000"));
  // Without a port the whole text is the key.
  EXPECT_TRUE(rl.allowRemote("[2001:db8::3]"));
  EXPECT_TRUE(rl.allowRemote("[2001:db8::3]"));
  EXPECT_FALSE(rl.allowRemote("[2001:db8::3]"));
  // With a port the brackets are stripped, so the key is 2001:db8::3 and not the bracketed text
  // used up above.
  EXPECT_TRUE(rl.allowRemote("[2001:db8::3]:1"));
}

TEST(RateLimiter, TheFourLimitersOfTheServer) {
  struct Case {
    const char* name;
    RateLimiter (*make)(RateLimiter::Clock);
    int limit;
    std::chrono::microseconds window;
  } cases[] = {
      {"registration", &RateLimiter::registration, 5, 1h},
      {"login", &RateLimiter::login, 10, 10min},
      {"forgot password", &RateLimiter::forgotPassword, 5, 1h},
      {"pairing claim", &RateLimiter::pairingClaim, 10, 10min},
  };
  for (const auto& c : cases) {
    // A fresh clock and limiter for each case, so that no counts carry over.
    FakeClock clock;
    RateLimiter rl = c.make(clock.fn());
    EXPECT_EQ(rl.limit(), c.limit) << c.name;
    EXPECT_EQ(rl.window(), c.window) << c.name;
    for (int i = 0; i < c.limit; ++i) EXPECT_TRUE(rl.allowRemote("198.51.100.7:9")) << c.name << " " << i;
    EXPECT_FALSE(rl.allowRemote("198.51.100.7:9")) << c.name;
    // The clock stood still during the attempts, so all of them leave the window together.
    clock.now = clock.now + c.window;
    EXPECT_TRUE(rl.allowRemote("198.51.100.7:9")) << c.name;
  }
}

// The two requests differ only in port and share the single place.
TEST(RateLimiter, AllowReadsTheRequestsRemoteAddress) {
  FakeClock clock;
  RateLimiter rl(1, 1min, clock.fn());
  http::Request a, b;
  a.setRemoteAddr("203.0.113.5:1000");
  b.setRemoteAddr("203.0.113.5:2000");
  EXPECT_TRUE(rl.Allow(a));
  EXPECT_FALSE(rl.Allow(b));
}

TEST(RateLimiter, StaleAddressesAreDroppedWithoutChangingAnswers) {
  FakeClock clock;
  RateLimiter rl(2, 1min, clock.fn());
  // Each of the 250 addresses is tried four times; the two refused tries add no entry.
  for (int i = 0; i < 1000; ++i) rl.allowRemote("10.0.0." + std::to_string(i % 250) + ":" + std::to_string(i));
  EXPECT_EQ(rl.trackedAddresses(), 250u);
  // A busy address stays limited across the sweep.
  clock.now = clock.now + 30s;
  EXPECT_TRUE(rl.allowRemote("10.1.0.1:1"));
  EXPECT_TRUE(rl.allowRemote("10.1.0.1:1"));
  clock.now = clock.now + 31s;  // the first 250 are a window old, 10.1.0.1 is not
  // This call, 61 s in, sweeps first: the cutoff is at 1 s, so the attempts made at 0 go, while
  // the two made at 30 s stay and fill the limit.
  EXPECT_FALSE(rl.allowRemote("10.1.0.1:1"));
  EXPECT_EQ(rl.trackedAddresses(), 1u);
  EXPECT_TRUE(rl.allowRemote("10.0.0.1:1"));  // dropped address starts afresh
  EXPECT_EQ(rl.trackedAddresses(), 2u);
}

// The clock never moves, so no attempt can leave the window and exactly 10 of the 1600 calls may
// pass. The threads only read it, so it needs no lock.
TEST(RateLimiter, ConcurrentCallersShareTheLimit) {
  FakeClock clock;
  RateLimiter rl(10, 1min, clock.fn());
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        if (rl.allowRemote("192.0.2.9:" + std::to_string(t))) ++allowed;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed.load(), 10);
}

TEST(RateLimiter, ZeroLimitRefusesEverything) {
  RateLimiter rl(0, 1min);
  EXPECT_FALSE(rl.allowRemote("192.0.2.1:1"));
  // A refusal under a zero limit must not leave an entry behind, or refused addresses would pile
  // up.
  EXPECT_EQ(rl.trackedAddresses(), 0u);
}

}  // namespace
}  // namespace velora::auth
