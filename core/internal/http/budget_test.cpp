// One client address (or account) against the others for the server's
// shared holdings: the memory of bodies read ahead, charged by what each
// body holds, and the places of streamed uploads. The attacks come from
// other loopback addresses (127.0.0.x) than the honest client (127.0.0.1).
// Loopback only; every case ends within a few seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http.hpp"
#include "http/test_server.hpp"
#include "testing/http_client.hpp"
#include "testing/loopback.hpp"
#include "testing/process_memory.hpp"
#include "testing/timing.hpp"

namespace velora::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using Clock = std::chrono::steady_clock;

using testing::connectFrom;

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int statusOf(std::string_view a) {
  return a.size() >= 12 && a.substr(0, 9) == "HTTP/1.1 " ? std::atoi(std::string(a.substr(9, 3)).c_str()) : 0;
}

using testing::residentBytes;

// The attack's connections: each is sent its start at once, then a few
// bytes every tenth of a second (a rate that passes the rate rule) until
// stopped; what the server answers is collected.
class Tricklers {
 public:
  Tricklers(std::uint16_t port, const std::vector<std::string>& from, std::string start) {
    for (const auto& a : from) fds_.push_back(connectFrom(port, a));
    got_.resize(fds_.size());
    closed_.assign(fds_.size(), false);
    thread_ = std::thread([this, start = std::move(start)] {
      for (int fd : fds_) sendAll(fd, start);
      started_ = true;
      const std::string drip(256, 'd');
      while (!stop_) {
        for (std::size_t i = 0; i < fds_.size(); ++i) {
          std::lock_guard lk(mu_);
          if (!closed_[i]) sendAll(fds_[i], drip);
        }
        poll(100ms);
      }
    });
  }
  ~Tricklers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  // Every connection has been sent its start (or was closed first).
  bool started() const { return started_; }
  // The answers so far: how many of them have the status.
  std::size_t answered(int status) {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(std::count_if(got_.begin(), got_.end(), [&](const std::string& g) { return statusOf(g) == status; }));
  }
  std::size_t unanswered() {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(std::count(got_.begin(), got_.end(), std::string()));
  }
  std::vector<std::string> answers() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  void poll(std::chrono::milliseconds d) {
    auto until = Clock::now() + d;
    while (!stop_ && Clock::now() < until) {
      std::vector<pollfd> p;
      {
        std::lock_guard lk(mu_);
        for (std::size_t i = 0; i < fds_.size(); ++i) p.push_back(pollfd{closed_[i] ? -1 : fds_[i], POLLIN, 0});
      }
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      std::lock_guard lk(mu_);
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t r = ::recv(fds_[i], buf, sizeof buf, 0);
        if (r <= 0)
          closed_[i] = true;
        else
          got_[i].append(buf, static_cast<std::size_t>(r));
      }
    }
  }

  std::vector<int> fds_;
  std::mutex mu_;
  std::vector<std::string> got_;
  std::vector<bool> closed_;
  std::atomic<bool> stop_{false}, started_{false};
  std::thread thread_;
};

// Waits for cond, a few seconds at most.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds d = 10s) {
  auto until = Clock::now() + d;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The trickle of the field, scaled down: 40 connections from one address
// each send 488 KiB of a declared 2 MiB body and then a little at a rate the
// rate rule lets pass. Together they want 20 MiB of a 16 MiB budget; the
// address may hold a quarter of it (4 MiB, charged by what its bodies hold),
// the rest of its bodies are answered 429, and honest 64 KiB bodies from
// another address are all answered 200 within two seconds each (a loaded,
// sanitized 2-core run) while the trickle lasts. The process grows by less
// than 96 MiB over its baseline (the attack's share, the honest bodies and
// what the sanitizer holds on to), and the budget is whole again after.
TEST(Budgets, OneAddressHoldsAShareOfTheBodyBudget) {
  // Each start leaves 24 KiB of its last 64 KiB chunk free, so that the
  // trickle needs no new chunk (and no new charge) for about ten seconds:
  // the held bodies stay held while the test runs.
  constexpr std::size_t kBudget = 16 << 20, kSent = (512 - 24) << 10, kDeclared = 2 << 20, kAttack = 40;
  constexpr std::size_t kCharged = (512 << 10) - 16 * 1024;  // eight chunks; the first 16 KiB of a body are free
  constexpr std::size_t kShare = kBudget / 4, kHeld = kShare / kCharged;
  testsupport::LoopbackServer srv(
      [](ResponseWriter& w, Request& r) { w.write("read " + std::to_string(r.readBody().size())); }, 8,
      [](ServerOptions& o) {
        o.bodyMemory = kBudget;
        o.addressSharePercent = 25;
        // The rate rule as deployed: the trickle passes it, and the first
        // window's grace covers sending the 40 starts on a loaded machine.
        o.bodyMinRate = 1024;
        o.bodyRateWindow = 10s;
      });
  HttpClient honest(srv.url());
  const std::string body(64 << 10, 'h');
  ASSERT_EQ(honest.post("/api", body).body, "read 65536");
  const std::size_t baseline = residentBytes();

  const std::string head = "POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\n";
  std::optional<Tricklers> trickle;
  trickle.emplace(srv.port(), std::vector<std::string>(kAttack, "127.0.0.2"), head + std::string(kSent, 'a'));
  Tricklers& attack = *trickle;
  // Settled: each body still in progress holds what it was sent, and the
  // bodies past the address's share were refused (the bodies arrive side
  // by side, so the refused ones may have held part of it for a moment;
  // when all of them grow at once, all may be refused in turn, and none is
  // held). While they grow, a body about to be refused and one still short
  // of its start can add up to a held body's charge, so the sum must hold
  // once every start is sent, and on two looks in a row.
  bool settledBefore = false;
  ASSERT_TRUE(eventually([&] {
    const bool settled = attack.started() && attack.answered(429) + attack.unanswered() == kAttack &&
                         srv.server().bodyMemoryInUse() == attack.unanswered() * kCharged;
    const bool done = settled && settledBefore;
    settledBefore = settled;
    return done;
  })) << attack.answered(429) << " refused, " << attack.unanswered() << " unanswered, "
      << srv.server().bodyMemoryInUse() << " bytes held";
  const std::size_t held = attack.unanswered();
  EXPECT_LE(held, kHeld);
  EXPECT_LE(srv.server().bodyMemoryInUse(), kShare);
  for (const auto& a : attack.answers())
    if (!a.empty()) {
      EXPECT_NE(a.find("too many request bodies in progress from this address"), std::string::npos) << a;
      EXPECT_NE(a.find("Connection: close"), std::string::npos);
    }

  std::vector<Clock::duration> took;
  std::size_t peak = 0;
  for (int i = 0; i < 40; ++i) {
    auto t0 = Clock::now();
    auto res = honest.post("/api", body);
    took.push_back(Clock::now() - t0);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "read 65536");
    peak = std::max(peak, residentBytes());
  }
  EXPECT_LT(*std::max_element(took.begin(), took.end()), 2s);
  EXPECT_EQ(attack.unanswered(), held) << "the held bodies still trickle";
  EXPECT_LT(peak - std::min(peak, baseline), std::size_t{96} << 20);
  EXPECT_LE(srv.server().bodyMemoryInUse(), kShare);
  trickle.reset();
  EXPECT_TRUE(eventually([&] { return srv.server().bodyMemoryInUse() == 0; }, 3s));
}

// A streamed body (an upload) against those in progress: eight places,
// of which one address, and one account, may hold a quarter (two). Eight
// uploads that stall from one address hold two places and the others are
// refused 429 at once; eight from eight addresses for one account hold two
// more; an honest 20 MiB upload of another account from another address
// then gets a place and is answered within five seconds (ten on the
// sanitized build).
TEST(Budgets, OneAddressOrAccountHoldsAShareOfTheUploads) {
  std::atomic<int> uploading{0};
  testsupport::LoopbackServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (!r.claimUploadShare(r.header("X-Account"))) return plainError(w, "too many uploads for this account", 429);
        ++uploading;
        std::size_t n = 0;
        char buf[65536];
        try {
          for (std::size_t k; (k = r.readSome(buf, sizeof buf)) > 0;) n += k;
        } catch (...) {
          --uploading;
          throw;
        }
        --uploading;
        w.write("uploaded " + std::to_string(n));
      },
      8, [](ServerOptions& o) {
        o.streamedBodies = 8;
        o.addressSharePercent = 25;
        o.accountSharePercent = 25;
        o.bodyMinRate = 0;  // the stalled uploads stay until the test ends
      });
  auto upload = [](const std::string& account) {
    return "POST /upload HTTP/1.1\r\nHost: x\r\nX-Account: " + account + "\r\nContent-Length: 100000000\r\n\r\nfirst bytes";
  };
  Tricklers sameAddress(srv.port(), std::vector<std::string>(8, "127.0.0.2"), upload("mallory"));
  ASSERT_TRUE(eventually([&] { return sameAddress.answered(429) == 6; })) << sameAddress.answered(429);
  for (const auto& a : sameAddress.answers()) {
    if (!a.empty()) {
      EXPECT_NE(a.find("too many uploads in progress from this address"), std::string::npos) << a;
    }
  }

  std::vector<std::string> many;
  for (int i = 10; i < 18; ++i) many.push_back("127.0.0." + std::to_string(i));
  Tricklers sameAccount(srv.port(), many, upload("trudy"));
  ASSERT_TRUE(eventually([&] { return sameAccount.answered(429) == 6; })) << sameAccount.answered(429);
  for (const auto& a : sameAccount.answers()) {
    if (!a.empty()) {
      EXPECT_NE(a.find("too many uploads for this account"), std::string::npos) << a;
    }
  }
  EXPECT_TRUE(eventually([&] { return uploading.load() == 4; }));

  HttpClient honest(srv.url());
  Headers h;
  h.set("X-Account", "alice");
  auto t0 = Clock::now();
  auto res = honest.post("/upload", std::string(20 << 20, 'u'), h);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "uploaded 20971520");
  EXPECT_LT(Clock::now() - t0, velora::testing::kSlowBuildFactor > 1 ? 10s : 5s);
  EXPECT_EQ(sameAddress.unanswered(), 2u);
  EXPECT_EQ(sameAccount.unanswered(), 2u);
}

// Behind a trusted proxy (127.0.0.1) the upload places are shared per
// forwarded client: one client's stalled uploads are held to its two places
// and another client through the same proxy still gets its own; a peer that
// is not trusted (127.0.0.2) is one client whatever it forwards.
TEST(Budgets, BehindATrustedProxyEachForwardedClientHasItsShare) {
  std::atomic<int> uploading{0};
  testsupport::LoopbackServer srv(
      [&](ResponseWriter& w, Request& r) {
        ++uploading;
        char buf[65536];
        try {
          while (r.readSome(buf, sizeof buf) > 0) {
          }
        } catch (...) {
          --uploading;
          throw;
        }
        --uploading;
        w.write("uploaded");
      },
      8, [](ServerOptions& o) {
        o.streamedBodies = 8;
        o.addressSharePercent = 25;
        o.accountSharePercent = 0;
        o.bodyMinRate = 0;
        o.trustedProxies = TrustedProxies::parse("127.0.0.1");
      });
  auto upload = [](const std::string& forwarded) {
    return "POST /upload HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + forwarded +
           "\r\nContent-Length: 100000000\r\n\r\nfirst bytes";
  };
  Tricklers first(srv.port(), std::vector<std::string>(4, "127.0.0.1"), upload("198.51.100.1, 203.0.113.1"));
  ASSERT_TRUE(eventually([&] { return first.answered(429) == 2 && uploading.load() == 2; }))
      << first.answered(429) << " refused, " << uploading.load() << " uploading";
  Tricklers second(srv.port(), std::vector<std::string>(2, "127.0.0.1"), upload("203.0.113.2"));
  ASSERT_TRUE(eventually([&] { return uploading.load() == 4; })) << uploading.load();
  EXPECT_EQ(second.answered(429), 0u);

  Tricklers untrusted(srv.port(), std::vector<std::string>(2, "127.0.0.2"), upload("203.0.113.3"));
  ASSERT_TRUE(eventually([&] { return uploading.load() == 6; })) << uploading.load();
  Tricklers another(srv.port(), std::vector<std::string>{"127.0.0.2"}, upload("203.0.113.4"));
  ASSERT_TRUE(eventually([&] { return another.answered(429) == 1; })) << another.answered(429);
  EXPECT_NE(another.answers()[0].find("too many uploads in progress from this address"), std::string::npos)
      << another.answers()[0];
  EXPECT_EQ(uploading.load(), 6);
}

}  // namespace
}  // namespace velora::http
