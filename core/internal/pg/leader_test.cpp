// The lead among processes: one holder at a time, taken over when the
// holder's connection goes, and not taken back by the old holder.
#include "pg/leader.hpp"

#include <gtest/gtest.h>

#include "testing/pg_fixture.hpp"

namespace velora::pg {
namespace {

class LeaderTest : public testing::PgFixture {};

TEST_F(LeaderTest, OneLeadsAndAnotherTakesOverWhenItsConnectionGoes) {
  auto db = Pool::open(databaseURL());
  Leader a(db, "periodic work");
  Leader b(db, "periodic work");
  Leader other(db, "other work");
  ASSERT_TRUE(a.lead());
  EXPECT_TRUE(a.lead());  // confirmed, not taken twice
  EXPECT_FALSE(b.lead());
  EXPECT_TRUE(other.lead());  // another key is another lead
  EXPECT_EQ(b.backendPID(), 0);

  // The leader's backend is terminated: the next try of the other process
  // takes the lead, and the old leader, reconnected, finds it taken.
  auto killer = Pool::open(databaseURL());
  const int pid = a.backendPID();
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(killer->exec("SELECT pg_terminate_backend($1, 5000) AS done", {pid})[0].get<bool>("done"));
  EXPECT_TRUE(b.lead());
  EXPECT_FALSE(a.lead());
  EXPECT_FALSE(a.lead());
  EXPECT_TRUE(b.lead());

  // A leader that resigns (or ends) leaves the lead to the next that asks.
  b.resign();
  EXPECT_TRUE(a.lead());
  EXPECT_FALSE(b.lead());
}

TEST(Leader, AnUnreachableDatabaseMeansNotLeading) {
  Leader l(Pool::open("postgres://velora@127.0.0.1:1/none?connect_timeout=2",
                      {.timeouts = Timeouts{.connect = std::chrono::milliseconds(2000)}}),
           "periodic work");
  EXPECT_FALSE(l.lead());
  EXPECT_EQ(l.backendPID(), 0);
}

}  // namespace
}  // namespace velora::pg
