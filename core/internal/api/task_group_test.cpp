#include "api/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velora::api {
namespace {

using namespace std::chrono_literals;

// A task that waits for the stop the way the tickers do.
void waitForStop(std::stop_token stop, std::atomic<int>& ended) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait(lk, stop, [] { return false; });
  ended.fetch_add(1);
}

TEST(TaskGroup, StopEndsAndJoinsEveryTaskAndStartsNoMore) {
  std::atomic<int> ended{0};
  TaskGroup group;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(group.start([&](std::stop_token st) { waitForStop(st, ended); }));
  const auto t0 = std::chrono::steady_clock::now();
  group.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(ended.load(), 3);
  EXPECT_FALSE(group.start([&](std::stop_token) { ended.fetch_add(1); }));
  group.stop();
  EXPECT_EQ(ended.load(), 3);
}

TEST(TaskGroup, DestructionStopsAndJoins) {
  std::atomic<int> ended{0};
  {
    TaskGroup group;
    group.start([&](std::stop_token st) { waitForStop(st, ended); });
    group.start([&](std::stop_token) { ended.fetch_add(1); });
  }
  EXPECT_EQ(ended.load(), 2);
}

TEST(TaskGroup, TasksStartedLaterAreJoinedOnceTheyEnd) {
  TaskGroup group;
  std::atomic<int> ended{0};
  for (int i = 0; i < 20; ++i) {
    const int want = i + 1;
    ASSERT_TRUE(group.start([&](std::stop_token) { ended.fetch_add(1); }));
    while (ended.load() < want) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(2ms);  // past the thread's last step
  }
  // Each start joined the tasks that had ended: only the last one is held.
  EXPECT_LE(group.held(), 2u);
  group.stop();
  EXPECT_EQ(group.held(), 0u);
  EXPECT_EQ(ended.load(), 20);
}

}  // namespace
}  // namespace velora::api
