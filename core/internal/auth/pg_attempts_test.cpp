// The rate limiters over the shared counts in PostgreSQL: two limiters on
// separate pools stand for two processes on one database.
#include "auth/pg_attempts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "pg/pg.hpp"
#include "store/pg_test_support.hpp"
#include "testing/tcp_proxy.hpp"

namespace velora::auth {
namespace {

using namespace std::chrono_literals;
using timeutil::Instant;

class SharedLimits : public store::MigratedDatabase {
 protected:
  void SetUp() override {
    MigratedDatabase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    poolA = pg::Pool::open(databaseURL());
    poolB = pg::Pool::open(databaseURL());
  }
  std::unique_ptr<RateLimiter> limiter(const std::shared_ptr<pg::Pool>& pool, RateLimits limits,
                                       const std::string& name) {
    return std::make_unique<RateLimiter>(limits, [this] { return now.load(); }, std::make_shared<PGAttempts>(pool),
                                         name);
  }
  std::int64_t rows(const std::string& name) {
    return poolA->exec("SELECT count(*) AS n FROM rate_limit_attempts WHERE limiter = $1", {name})[0]
        .get<std::int64_t>("n");
  }

  std::shared_ptr<pg::Pool> poolA, poolB;
  std::atomic<Instant> now{Instant::fromUnixSeconds(1'800'000'000)};
};

TEST_F(SharedLimits, TwoProcessesAllowTheLimitTogether) {
  auto a = limiter(poolA, kLoginLimits, "login");
  auto b = limiter(poolB, kLoginLimits, "login");
  // 16 sign-in attempts from one address at once, half through each.
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      if ((i % 2 ? *a : *b).allowRemote("192.0.2.1:" + std::to_string(40000 + i))) allowed++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 10);
  EXPECT_FALSE(a->allowRemote("192.0.2.1:1"));
  EXPECT_FALSE(b->allowRemote("192.0.2.1:1"));
  // Another address, and another limiter for the same address, count apart.
  EXPECT_TRUE(a->allowRemote("192.0.2.2:1"));
  auto forgot = limiter(poolB, kForgotPasswordLimits, "forgot_password");
  EXPECT_TRUE(forgot->allowRemote("192.0.2.1:1"));
  // A limit of none allows nothing.
  auto closed = limiter(poolA, RateLimits{0, 1min}, "closed");
  EXPECT_FALSE(closed->allowRemote("192.0.2.1:1"));
}

TEST_F(SharedLimits, TheWindowSlidesAndPassedWindowsAreSwept) {
  auto a = limiter(poolA, RateLimits{2, 10min}, "login");
  auto b = limiter(poolB, RateLimits{2, 10min}, "login");
  const Instant first = now.load();
  EXPECT_TRUE(a->allowRemote("192.0.2.1:1"));
  now = first + 1min;
  EXPECT_TRUE(b->allowRemote("192.0.2.1:1"));
  EXPECT_TRUE(b->allowRemote("192.0.2.9:1"));
  now = first + 5min;
  EXPECT_FALSE(a->allowRemote("192.0.2.1:1"));  // refused: not recorded, the wait is not extended
  now = first + 10min;
  EXPECT_TRUE(b->allowRemote("192.0.2.1:1"));  // the first attempt has left the window
  EXPECT_FALSE(a->allowRemote("192.0.2.1:1"));
  EXPECT_EQ(rows("login"), 2);

  // Two windows on, the next attempt in each process sweeps the addresses
  // whose attempts have all left the window.
  now = first + 25min;
  EXPECT_TRUE(a->allowRemote("192.0.2.5:1"));
  EXPECT_EQ(rows("login"), 1);
  EXPECT_TRUE(a->allowRemote("192.0.2.1:1"));
  EXPECT_TRUE(b->allowRemote("192.0.2.1:1"));
  EXPECT_FALSE(b->allowRemote("192.0.2.1:1"));
  EXPECT_EQ(rows("login"), 2);
}

// Counts that cannot be reached are no allowance: the attempt fails with
// the database's error, after one statement's wait at most, whether the
// table is gone or the database stops answering while a sweep is due.
TEST_F(SharedLimits, CountsThatCannotBeReachedFailTheAttempt) {
  auto a = limiter(poolA, RateLimits{2, 10min}, "login");
  EXPECT_TRUE(a->allowRemote("192.0.2.1:1"));
  poolB->exec("ALTER TABLE rate_limit_attempts RENAME TO outage_away");
  EXPECT_THROW(a->allowRemote("192.0.2.1:1"), pg::Error);
  poolB->exec("ALTER TABLE outage_away RENAME TO rate_limit_attempts");
  EXPECT_TRUE(a->allowRemote("192.0.2.1:1"));
  EXPECT_FALSE(a->allowRemote("192.0.2.1:1"));

  // Through a proxy that freezes: the sweep that is due waits out the
  // statement limit, and the attempt ends there, without a second
  // connection's wait for the count.
  const std::string url = databaseURL();
  std::smatch port;
  ASSERT_TRUE(std::regex_search(url, port, std::regex("port='([0-9]+)'"))) << url;
  ASSERT_NE(url.find("host='127.0.0.1'"), std::string::npos) << url;
  testing::TcpProxy proxy("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port[1].str())));
  std::string viaProxy = url;
  viaProxy.replace(port.position(1), port.length(1), std::to_string(proxy.port()));
  pg::PoolOptions o;
  o.timeouts.connect = 1000ms;
  o.timeouts.statement = 400ms;
  o.timeouts.grace = 200ms;
  auto frozen = limiter(pg::Pool::open(viaProxy, o), RateLimits{2, 10min}, "login");
  EXPECT_TRUE(frozen->allowRemote("192.0.2.7:1"));
  const int opened = proxy.accepted();
  now = now.load() + 30min;  // a sweep is due
  proxy.setMode(testing::TcpProxy::Mode::freeze);
  const auto t0 = std::chrono::steady_clock::now();
  try {
    frozen->allowRemote("192.0.2.7:1");
    ADD_FAILURE() << "allowed";
  } catch (const pg::Error& e) {
    EXPECT_TRUE(e.outage()) << e.what();
  }
  // One statement's limit (600 ms) and no connection opened for the count.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(proxy.accepted(), opened);
  proxy.setMode(testing::TcpProxy::Mode::pass);
  EXPECT_TRUE(frozen->allowRemote("192.0.2.7:1"));
}

}  // namespace
}  // namespace velora::auth
