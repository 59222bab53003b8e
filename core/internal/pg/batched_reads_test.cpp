/*
 * Drives BatchedReads with in-memory fetch functions in place of database statements, so that the
 * tests decide how long a statement runs and what it returns. Promises hold a fetch open while
 * other threads call get, which shows who shares a batch and who waits for the next. The fetch
 * functions run on the threads that call get, hence the mutex or atomics around the state they
 * share.
 */
#include "pg/batched_reads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace velora::pg {
namespace {

using namespace std::chrono_literals;
using Map = std::unordered_map<std::string, int>;

TEST(BatchedReads, CallersWaitingForABusyLaneShareOneStatement) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  std::vector<std::vector<std::string>> batches;
  std::mutex mu;
  BatchedReads<int> reads(
      [&](const std::vector<std::string>& keys) {
        {
          std::lock_guard lock(mu);
          batches.push_back(keys);
        }
        // fetch_add returns the old count, so only the first statement sees 0 and waits at the
        // gate.
        if (started.fetch_add(1) == 0) gate.wait();  // the first statement holds the only lane
        Map out;
        for (const auto& k : keys)
          if (k != "missing") out[k] = static_cast<int>(k.size());
        return out;
      },
      1);

  auto first = std::async(std::launch::async, [&] { return reads.get("a"); });
  while (started.load() == 0) std::this_thread::sleep_for(1ms);
  std::vector<std::future<std::optional<int>>> rest;
  // The second bb adds no key to the batch yet gets its answer; missing is left out of the map,
  // which get returns as none.
  for (const char* k : {"bb", "ccc", "bb", "missing"})
    rest.push_back(std::async(std::launch::async, [&reads, k] { return reads.get(k); }));
  std::this_thread::sleep_for(50ms);  // all four are waiting for the lane
  release.set_value();

  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(rest[0].get(), 2);
  EXPECT_EQ(rest[1].get(), 3);
  EXPECT_EQ(rest[2].get(), 2);
  EXPECT_EQ(rest[3].get(), std::nullopt);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], std::vector<std::string>{"a"});
  // Each key once, in the order asked.
  std::vector<std::string> second = batches[1];
  // The four threads reach get in no fixed order, so the keys are sorted before comparing.
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, (std::vector<std::string>{"bb", "ccc", "missing"}));
  EXPECT_EQ(reads.statements(), 2u);
}

TEST(BatchedReads, ACallerNeverJoinsAStatementAlreadyRunning) {
  // A value written while a statement runs must reach a caller that asked
  // after it started: that caller waits for the next statement.
  std::atomic<int> value{1};
  std::promise<void> inFirst, release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> calls{0};
  BatchedReads<int> reads(
      [&](const std::vector<std::string>& keys) {
        // Read before inFirst is signalled, so the first statement keeps 1 although value becomes
        // 2 while it waits.
        const int seen = value.load();
        if (calls.fetch_add(1) == 0) {
          inFirst.set_value();
          gate.wait();
        }
        Map out;
        for (const auto& k : keys) out[k] = seen;
        return out;
      },
      4);
  auto early = std::async(std::launch::async, [&] { return reads.get("k"); });
  inFirst.get_future().wait();
  value = 2;  // committed after the first statement read
  auto late = std::async(std::launch::async, [&] { return reads.get("k"); });
  // Must come before the release: with a single lane this get would wait for the first statement,
  // which itself waits for the gate.
  EXPECT_EQ(late.get(), 2);  // a free lane runs it at once, not after the first
  release.set_value();
  EXPECT_EQ(early.get(), 1);
}

TEST(BatchedReads, AFailedStatementFailsItsCallersOnly) {
  std::atomic<bool> fail{true};
  BatchedReads<int> reads([&](const std::vector<std::string>& keys) {
    if (fail.exchange(false)) throw std::runtime_error("connection lost");
    Map out;
    for (const auto& k : keys) out[k] = 7;
    return out;
  });
  EXPECT_THROW(reads.get("x"), std::runtime_error);
  // The failed batch was closed before its fetch ran, so this call opens a new one and does not
  // meet the stored error.
  EXPECT_EQ(reads.get("x"), 7);
}

TEST(BatchedReads, ManyCallersAllGetTheirOwnValue) {
  BatchedReads<int> reads(
      [](const std::vector<std::string>& keys) {
        std::this_thread::sleep_for(200us);
        Map out;
        for (const auto& k : keys) out[k] = std::stoi(k);
        return out;
      },
      2);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Keys never overlap: i stays below 200 and threads are 1000 apart, so thread 3 uses 3000
        // to 3199. A value handed to the wrong caller thus shows up as a mismatch.
        const int k = t * 1000 + i;
        if (reads.get(std::to_string(k)) != k) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LT(reads.statements(), 16u * 200u);  // callers did share statements
}

}  // namespace
}  // namespace velora::pg
