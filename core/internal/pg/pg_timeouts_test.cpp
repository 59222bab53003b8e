// Time-outs of a connection against the test server: a statement that runs
// past the session's statement time-out is cancelled by the server and the
// connection stays usable; an address that never answers costs the connect
// time-out; giving up ends every wait of a pool at its cutoff. (A server that stops answering altogether is shown by the
// process tests, on a cluster of their own.)
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "pg/pg.hpp"
#include "testing/pg_fixture.hpp"

namespace velora::pg {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Timeouts, StatementTimeOutCancelsAndTheConnectionStaysUsable) {
  VELORA_REQUIRE_TEST_DATABASE();
  PoolOptions o;
  o.timeouts.statement = 300ms;
  auto pool = Pool::open(testing::testServerURL(), o);
  Lease l = pool->acquire();
  auto t0 = Clock::now();
  try {
    l->exec("SELECT pg_sleep(5)");
    ADD_FAILURE() << "no time-out";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is("57014")) << e.what();
  }
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_FALSE(l->broken());
  EXPECT_EQ(l->exec("SELECT 1")[0].get<int>(0), 1);
  EXPECT_EQ(l->exec("SHOW statement_timeout")[0].get<std::string>(0), "300ms");
}

TEST(Timeouts, ConnectingToAServerThatNeverAnswersEndsAtTheConnectTimeOut) {
  // A listening socket that nobody accepts from: the connection is made by
  // the kernel, the start-up message is never answered.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  PoolOptions o;
  o.timeouts.connect = 400ms;
  auto pool = Pool::open("host=127.0.0.1 sslmode=disable user=x dbname=x port=" + std::to_string(ntohs(a.sin_port)), o);
  auto t0 = Clock::now();
  try {
    pool->ping();
    ADD_FAILURE() << "connected";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("pg: connect: ", 0), 0u) << e.what();
  }
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(pool->openCount(), 0u);
  ::close(s);
}

std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "no failure";
}

// Giving up ends every wait of the pool at the cutoff, whatever the time-outs
// say: a statement waiting for its answer (on a lease and on a connection of
// its own), a caller waiting for a free connection, and a connection being
// opened to a server that never answers; after it, nothing is sent or waited
// for.
TEST(Timeouts, GivingUpEndsEveryWaitOfThePoolAtTheCutoff) {
  VELORA_REQUIRE_TEST_DATABASE();
  const std::string reason = "stopped waiting for the database: the process is shutting down";
  const std::string given = "pg: " + reason;
  auto pool = Pool::open(testing::testServerURL(), PoolOptions{.maxOpen = 1});
  auto own = pool->connect();
  auto sleeping = std::async(std::launch::async, [&] { return failureOf([&] { pool->exec("SELECT pg_sleep(5) /* pool busy */"); }); });
  // The pool's one connection is busy: the next caller waits for it.
  const auto busyBy = Clock::now() + 5s;
  while (own->exec("SELECT count(*) AS n FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(5) /* pool busy */'")[0].get<std::int64_t>("n") == 0 &&
         Clock::now() < busyBy)
    std::this_thread::sleep_for(10ms);
  auto queued = std::async(std::launch::async, [&] { return failureOf([&] { pool->exec("SELECT 1"); }); });
  auto ownSleep = std::async(std::launch::async, [&] { return failureOf([&] { own->exec("SELECT pg_sleep(5)"); }); });

  // A server that never answers: the connection is made by the kernel.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  auto silent = Pool::open("host=127.0.0.1 sslmode=disable user=x dbname=x port=" + std::to_string(ntohs(a.sin_port)),
                           PoolOptions{.timeouts = Timeouts{.connect = 10s}});
  auto connecting = std::async(std::launch::async, [&] { return failureOf([&] { silent->ping(); }); });

  const auto t0 = Clock::now();
  pool->giveUpAt(t0 + 300ms);
  silent->giveUpAt(t0 + 300ms);
  EXPECT_EQ(sleeping.get(), given);
  EXPECT_EQ(queued.get(), given);
  EXPECT_EQ(ownSleep.get(), given);
  EXPECT_EQ(connecting.get(), "pg: connect: " + reason);
  EXPECT_LT(Clock::now() - t0, 2s);
  ::close(s);

  const auto t1 = Clock::now();
  EXPECT_EQ(failureOf([&] { pool->exec("SELECT 1"); }), given);
  EXPECT_EQ(failureOf([&] { pool->connect(); }), "pg: connect: " + reason);
  EXPECT_LT(Clock::now() - t1, 100ms);
  // A later cutoff does not move it back.
  pool->giveUpAt(Clock::now() + 1h);
  EXPECT_EQ(failureOf([&] { pool->exec("SELECT 1"); }), given);
}

}  // namespace
}  // namespace velora::pg
