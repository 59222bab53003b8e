// The owner of the tile generations: one generation per tile set at a time,
// keys freed however a generation ends, and the task group's stop reaching
// running generations and joining them.
#include "v1rules/tile_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tasks/task_group.hpp"
#include "pg/pg.hpp"
#include "testing/pg_fixture.hpp"

namespace velora::v1rules {
namespace {

using namespace std::chrono_literals;
using Set = TileWorks::Set;

// Waits, as a cut waits for ffmpeg, until the generation is told to stop.
void untilStopped(const TileCancel& cancel, std::atomic<int>& stopped) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait(lk, cancel.stop, [] { return false; });
  stopped.fetch_add(1);
}

void waitFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    std::this_thread::sleep_for(5ms);
  }
}

TEST(TileWorks, OneGenerationPerSetAndTheStopEndsAndJoinsThem) {
  tasks::TaskGroup group;
  TileWorks tiles(group);
  std::atomic<int> began{0}, stopped{0};
  auto running = [&](const TileCancel& c) {
    began.fetch_add(1);
    untilStopped(c, stopped);
  };

  EXPECT_TRUE(tiles.start(Set::Span, "k", running));
  EXPECT_FALSE(tiles.start(Set::Span, "k", running));  // that set is being cut
  EXPECT_TRUE(tiles.start(Set::Wall, "k", running));   // the other kind is another set
  EXPECT_EQ(tiles.inFlight(), 2u);
  EXPECT_EQ(tiles.started(), 2u);
  waitFor([&] { return began.load() == 2; });  // both are cutting

  const auto t0 = std::chrono::steady_clock::now();
  group.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_EQ(tiles.inFlight(), 0u);

  // After the stop nothing starts, and the key is not left held.
  bool ran = false;
  EXPECT_FALSE(tiles.start(Set::Span, "k", [&](const TileCancel&) { ran = true; }));
  EXPECT_EQ(tiles.inFlight(), 0u);
  EXPECT_FALSE(ran);
}

TEST(TileWorks, AKeyIsFreedWhenItsGenerationEndsOrThrows) {
  tasks::TaskGroup group;
  TileWorks tiles(group);
  ASSERT_TRUE(tiles.start(Set::Wall, "k", [](const TileCancel&) { throw std::runtime_error("broken source"); }));
  waitFor([&] { return tiles.inFlight() == 0; });

  std::atomic<int> runs{0};
  ASSERT_TRUE(tiles.start(Set::Wall, "k", [&](const TileCancel&) { runs.fetch_add(1); }));
  waitFor([&] { return tiles.inFlight() == 0; });
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(tiles.started(), 2u);

  // A held key (as while a generation runs) starts nothing.
  ASSERT_TRUE(tiles.hold(Set::Span, "held"));
  EXPECT_FALSE(tiles.start(Set::Span, "held", [&](const TileCancel&) { runs.fetch_add(1); }));
  tiles.release(Set::Span, "held");
  EXPECT_EQ(tiles.started(), 2u);
}

// Two processes (two owners on pools of their own) on one database: while
// one cuts a set, the other's generation of that set ends without cutting;
// once the claim is free, a later generation cuts again.
class TileClaims : public testing::PgFixture {};

TEST_F(TileClaims, OneProcessCutsASetAtATime) {
  tasks::TaskGroup groupA, groupB;
  TileWorks a(groupA), b(groupB);
  a.claims = pg::Pool::open(databaseURL());
  b.claims = pg::Pool::open(databaseURL());
  std::atomic<int> cutA{0}, cutB{0}, stopped{0};
  ASSERT_TRUE(a.start(Set::Wall, "t/wall", [&](const TileCancel& c) {
    cutA.fetch_add(1);
    untilStopped(c, stopped);
  }));
  waitFor([&] { return cutA.load() == 1; });
  ASSERT_TRUE(b.start(Set::Wall, "t/wall", [&](const TileCancel&) { cutB.fetch_add(1); }));
  waitFor([&] { return b.inFlight() == 0; });
  EXPECT_EQ(cutB.load(), 0);
  EXPECT_EQ(b.claimedElsewhere(), 1u);
  // The other kind of set under the same key is a claim of its own.
  ASSERT_TRUE(b.start(Set::Span, "t/wall", [&](const TileCancel&) { cutB.fetch_add(1); }));
  waitFor([&] { return b.inFlight() == 0; });
  EXPECT_EQ(cutB.load(), 1);

  groupA.stop();  // the cut ends, and its claim with it
  EXPECT_EQ(stopped.load(), 1);
  ASSERT_TRUE(b.start(Set::Wall, "t/wall", [&](const TileCancel&) { cutB.fetch_add(1); }));
  waitFor([&] { return b.inFlight() == 0; });
  EXPECT_EQ(cutB.load(), 2);
  EXPECT_EQ(b.claimedElsewhere(), 1u);
}

}  // namespace
}  // namespace velora::v1rules
