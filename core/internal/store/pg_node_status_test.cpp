// A screen's status report written in one statement by the PostgreSQL store.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pg/pg.hpp"
#include "pg/round_trips.hpp"
#include "store/pg_store.hpp"
#include "store/pg_test_support.hpp"

namespace velora::store {
namespace {

using model::Instant;

class PGNodeStatusTest : public MigratedDatabase {
 protected:
  void SetUp() override {
    MigratedDatabase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    s = NewPostgresStore(databaseURL());
    s->CreateTenant({"t1", "One", t0});
    s->CreateTenant({"t2", "Two", t0});
    model::Node n;
    n.ID = "node_1";
    n.TenantID = "t1";
    n.Key = "k3y-\xc3\xa9";  // compared as text, whatever its bytes
    n.Name = "Screen";
    n.Status = "active";
    n.Enabled = true;
    n.CreatedAt = t0;
    n.ManifestVersion = 4;
    n.OSVersion = "os-1";
    n.Orientation = "portrait";
    n.MAC = "m0";
    n.Tags = {"lobby"};
    s->UpsertNode(n);
    stored = s->GetNode("t1", "node_1");
  }
  void TearDown() override {
    s.reset();
    MigratedDatabase::TearDown();
  }

  NodeStatusReport report() const {
    return {.TenantID = "t1", .ID = "node_1", .Key = "k3y-\xc3\xa9", .LastSeen = t1, .CurrentItemID = "c1",
            .IP = "10.0.0.9"};
  }

  const Instant t0 = Instant::fromUnixMicros(1'700'000'000'123'456);
  const Instant t1 = Instant::fromUnixMicros(1'700'000'100'000'001);
  std::shared_ptr<PGStore> s;
  model::Node stored;
};

TEST_F(PGNodeStatusTest, WritesOnlyTheReportOfAnEnabledScreenWithItsKey) {
  // Refused: nothing changes, and the caller takes the checks step by step.
  struct Case {
    const char* name;
    NodeStatusReport r;
  } refused[] = {
      {"another key", [&] { auto r = report(); r.Key = "k3y-e"; return r; }()},
      {"a prefix of the key", [&] { auto r = report(); r.Key = "k3y-"; return r; }()},
      {"no key", [&] { auto r = report(); r.Key.clear(); return r; }()},
      {"another tenant", [&] { auto r = report(); r.TenantID = "t2"; return r; }()},
      {"no such screen", [&] { auto r = report(); r.ID = "node_2"; return r; }()},
      {"no screen named", [&] { auto r = report(); r.ID.clear(); return r; }()},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(s->RecordNodeStatus(c.r)) << c.name;
    EXPECT_EQ(s->GetNode("t1", "node_1"), stored) << c.name;
  }
  auto disabled = stored;
  disabled.Enabled = false;
  s->UpsertNode(disabled);
  EXPECT_FALSE(s->RecordNodeStatus(report()));
  EXPECT_EQ(s->GetNode("t1", "node_1"), disabled);
  s->UpsertNode(stored);

  // Written in one round trip: online, seen, item and address always; the
  // version, OS, orientation and MAC only where given; the rest as stored.
  const std::uint64_t before = pg::roundTrips();
  ASSERT_TRUE(s->RecordNodeStatus(report()));
  EXPECT_EQ(pg::roundTrips() - before, 1u);
  auto want = stored;
  want.Online = true;
  want.LastSeen = t1;
  want.CurrentItemID = "c1";
  want.IP = "10.0.0.9";
  EXPECT_EQ(s->GetNode("t1", "node_1"), want);

  // Any tenant when none is named; given fields replace the stored ones.
  auto r = report();
  r.TenantID.clear();
  r.CurrentItemID.clear();
  r.ManifestVersion = 2147483647;
  r.OSVersion = "os-2";
  r.Orientation = "landscape";
  r.MAC = "m1";
  ASSERT_TRUE(s->RecordNodeStatus(r));
  want.CurrentItemID.clear();
  want.ManifestVersion = 2147483647;
  want.OSVersion = "os-2";
  want.Orientation = "landscape";
  want.MAC = "m1";
  EXPECT_EQ(s->GetNode("t1", "node_1"), want);
}

TEST_F(PGNodeStatusTest, ConcurrentReportsAreEachAnsweredAsAlone) {
  // Screen c0's row is locked, so its write stays in flight while the others
  // come; they then share writes. Refused ones (another key, a disabled
  // screen, a screen removed meanwhile) change nothing, and an ID the
  // database cannot read fails only its own report.
  constexpr int screens = 40;
  for (int i = 0; i < screens; ++i) {
    model::Node n = stored;
    n.ID = "node_c" + std::to_string(i);
    n.Key = "key-" + std::to_string(i);
    n.Enabled = i % 5 != 3;
    s->UpsertNode(n);
  }
  auto reportOf = [&](int i) {
    NodeStatusReport r = report();
    r.ID = "node_c" + std::to_string(i);
    r.Key = i % 4 == 1 ? "key-x" : "key-" + std::to_string(i);
    if (i == 17) r.ID = "node_\xff";
    r.CurrentItemID = "item-" + std::to_string(i);
    return r;
  };
  auto removed = [](int i) { return i % 7 == 6; };
  auto accepted = [&](int i) { return i % 4 != 1 && i % 5 != 3 && i != 17 && !removed(i); };
  for (int i = 0; i < screens; ++i)
    if (removed(i)) s->DeleteNode("t1", "node_c" + std::to_string(i));

  auto pool = pg::Pool::open(databaseURL());
  pg::Tx hold = pool->begin();
  hold.exec("SELECT 1 FROM nodes WHERE id = 'node_c0' FOR UPDATE");
  std::vector<int> answers(screens, -1);  // 1 written, 0 refused, 2 failed
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  auto send = [&](int i) {
    threads.emplace_back([&, i] {
      started.fetch_add(1);
      try {
        answers[i] = s->RecordNodeStatus(reportOf(i)) ? 1 : 0;
      } catch (const pg::Error&) {
        answers[i] = 2;
      }
    });
  };
  send(0);
  for (int n = 0; n < 2000; ++n) {
    auto w = pool->exec("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                        "AND wait_event_type = 'Lock'");
    if (w[0].get<std::int64_t>(0) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int i = 1; i < screens; ++i) send(i);
  while (started.load() < screens) std::this_thread::yield();
  hold.rollback();
  for (auto& t : threads) t.join();

  for (int i = 0; i < screens; ++i) {
    const int want = i == 17 ? 2 : accepted(i) ? 1 : 0;
    EXPECT_EQ(answers[i], want) << i;
    if (removed(i)) {
      EXPECT_THROW(s->GetNode("t1", "node_c" + std::to_string(i)), NotFound) << i;
      continue;
    }
    const auto n = s->GetNode("t1", "node_c" + std::to_string(i));
    EXPECT_EQ(n.CurrentItemID, accepted(i) ? "item-" + std::to_string(i) : "") << i;
    EXPECT_EQ(n.Online, accepted(i)) << i;
  }
}

TEST_F(PGNodeStatusTest, TwoServersWritingTheSameScreensInOppositeOrdersNeverDeadlock) {
  // Two stores on one database stand for two servers: the threads of one
  // report the screens upwards, those of the other downwards, so their
  // shared writes hold the same rows in opposite orders unless the rows are
  // taken in one order. A deadlock is broken after deadlock_timeout and each
  // report is then written alone: every answer is still right, but the
  // server counts the deadlock.
  constexpr int screens = 24, threadsEach = 16, rounds = 6;
  for (int i = 0; i < screens; ++i) {
    model::Node n = stored;
    n.ID = "node_o" + std::to_string(100 + i);
    n.Key = "key-" + std::to_string(i);
    s->UpsertNode(n);
  }
  s.reset();
  auto own = pg::Pool::open(databaseURL());
  own->exec("ALTER DATABASE " + own->exec("SELECT quote_ident(current_database())")[0].get<std::string>(0) +
            " SET deadlock_timeout = '50ms'");  // a deadlock then costs little time to show
  ASSERT_EQ(deadlocksOnceAlone(*own), 0);

  std::shared_ptr<PGStore> servers[2] = {NewPostgresStore(databaseURL()), NewPostgresStore(databaseURL())};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int side = 0; side < 2; ++side)
    for (int t = 0; t < threadsEach; ++t)
      threads.emplace_back([&, side, t] {
        for (int round = 0; round < rounds; ++round)
          for (int k = 0; k < screens; ++k) {
            const int i = side == 0 ? k : screens - 1 - k;
            NodeStatusReport r = report();
            r.ID = "node_o" + std::to_string(100 + i);
            r.Key = "key-" + std::to_string(i);
            r.CurrentItemID = fmt::format("{}-{}-{}", side, t, round);
            if (!servers[side]->RecordNodeStatus(r)) refused.fetch_add(1);
          }
      });
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  for (int i = 0; i < screens; ++i) {
    const auto n = servers[0]->GetNode("t1", "node_o" + std::to_string(100 + i));
    EXPECT_TRUE(n.Online) << i;
    EXPECT_FALSE(n.CurrentItemID.empty()) << i;
  }
  servers[0].reset();
  servers[1].reset();
  EXPECT_EQ(deadlocksOnceAlone(*own), 0);
}

}  // namespace
}  // namespace velora::store
