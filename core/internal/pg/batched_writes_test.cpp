#include "pg/batched_writes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace velora::pg {
namespace {

using namespace std::chrono_literals;

// An item is its key and a value; the outcome is the value doubled.
struct Item {
  std::string key;
  int value = 0;
};

// Holds the first write until released, and keeps every batch it was given.
class Recorder {
 public:
  std::vector<int> operator()(const std::vector<const Item*>& items) {
    std::vector<std::string> keys;
    for (const Item* i : items) keys.push_back(i->key);
    {
      std::lock_guard lock(mu_);
      batches_.push_back(keys);
    }
    if (started_.fetch_add(1) == 0) gate_.wait();
    std::vector<int> out;
    for (const Item* i : items) {
      if (i->value < 0) throw std::runtime_error("bad row " + i->key);
      out.push_back(i->value * 2);
    }
    return out;
  }
  void release() { release_.set_value(); }
  void waitStarted() const {
    while (started_.load() == 0) std::this_thread::sleep_for(1ms);
  }
  std::vector<std::vector<std::string>> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> gate_ = release_.get_future().share();
  std::atomic<int> started_{0};
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> batches_;
};

void waitFor(const BatchedWrites<Item, int>& writes, std::size_t waiting) {
  while (writes.waiting() < waiting) std::this_thread::sleep_for(1ms);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(BatchedWrites, ItemsWaitingForAWriteShareTheNextOneButNeverWithTheirOwnKey) {
  Recorder rec;
  BatchedWrites<Item, int> writes([&](const auto& items) { return rec(items); });

  // A lone caller writes at once, alone.
  Item first{"a", 1};
  auto lone = std::async(std::launch::async, [&] { return writes.write("a", first); });
  rec.waitStarted();
  // These come while it is in flight: "b" and "c" share the next write, the
  // second "b" the one after it (in the order it came).
  Item b1{"b", 2}, c{"c", 3}, b2{"b", 4};
  std::vector<std::future<int>> rest;
  for (const Item* i : {&b1, &c, &b2}) {
    rest.push_back(std::async(std::launch::async, [&writes, i] { return writes.write(i->key, *i); }));
    waitFor(writes, rest.size());  // one after the other
  }
  rec.release();

  EXPECT_EQ(lone.get(), 2);
  EXPECT_EQ(rest[0].get(), 4);
  EXPECT_EQ(rest[1].get(), 6);
  EXPECT_EQ(rest[2].get(), 8);
  auto batches = rec.batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], std::vector<std::string>{"a"});
  EXPECT_EQ(sorted(batches[1]), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(batches[2], std::vector<std::string>{"b"});
  EXPECT_EQ(writes.statements(), 3u);
}

TEST(BatchedWrites, AFailedSharedWriteIsTakenAgainForEachItemAlone) {
  Recorder rec;
  BatchedWrites<Item, int> writes([&](const auto& items) { return rec(items); });
  Item hold{"hold", 0};
  auto first = std::async(std::launch::async, [&] { return writes.write("hold", hold); });
  rec.waitStarted();
  // One caller's several items, one of them bad, next to another caller's.
  Item good1{"g1", 1}, bad{"bad", -1}, good2{"g2", 2}, other{"o", 5};
  auto mine = std::async(std::launch::async, [&] {
    return writes.writeAll({{"g1", &good1}, {"bad", &bad}, {"g2", &good2}});
  });
  auto theirs = std::async(std::launch::async, [&] { return writes.write("o", other); });
  waitFor(writes, 4);
  rec.release();

  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(theirs.get(), 10);
  auto a = mine.get();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].value, 2);
  EXPECT_FALSE(a[0].error);
  EXPECT_FALSE(a[1].value);
  ASSERT_TRUE(a[1].error);
  try {
    std::rethrow_exception(a[1].error);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bad row bad");
  }
  EXPECT_EQ(a[2].value, 4);
  // The shared write, then one for each of its four items.
  auto batches = rec.batches();
  ASSERT_EQ(batches.size(), 6u);
  EXPECT_EQ(batches[1].size(), 4u);
  for (std::size_t i = 2; i < 6; ++i) EXPECT_EQ(batches[i].size(), 1u);

  // A lone write that fails is its caller's error, taken once.
  Item alone{"x", -1};
  EXPECT_THROW(writes.write("x", alone), std::runtime_error);
  EXPECT_EQ(rec.batches().size(), 7u);
}

TEST(BatchedWrites, ManyCallersEachGetTheirOwnOutcome) {
  // On one lane one write at a time; on several, never one key in two
  // writes at once.
  for (std::size_t lanes : {1u, 4u}) {
    std::mutex mu;
    std::multiset<std::string> running;  // keys of the writes in flight
    std::atomic<int> inFlight{0}, overlapped{0}, sharedKey{0};
    BatchedWrites<Item, int> writes(
        [&](const std::vector<const Item*>& items) {
          if (inFlight.fetch_add(1) > 0) overlapped.fetch_add(1);
          {
            std::lock_guard lock(mu);
            for (const Item* i : items) {
              if (running.count(i->key) > 0) sharedKey.fetch_add(1);
              running.insert(i->key);
            }
          }
          std::this_thread::sleep_for(200us);
          std::vector<int> out;
          {
            std::lock_guard lock(mu);
            for (const Item* i : items) {
              running.erase(running.find(i->key));
              out.push_back(i->value * 2);
            }
          }
          inFlight.fetch_sub(1);
          return out;
        },
        16, lanes);
    constexpr int threads = 16, rounds = 200;
    std::vector<std::thread> ts;
    std::atomic<int> wrong{0};
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
        for (int r = 0; r < rounds; ++r) {
          // Keys repeat across threads, and one caller in four writes three
          // items, two of them of one key.
          Item i{"k" + std::to_string((t + r) % 5), t * 1000 + r};
          Item j{"k" + std::to_string((t + r + 1) % 5), t * 1000 + r + 500};
          if (r % 4 == 0) {
            auto a = writes.writeAll({{i.key, &i}, {j.key, &j}, {i.key, &i}});
            if (a[0].value != i.value * 2 || a[1].value != j.value * 2 || a[2].value != i.value * 2)
              wrong.fetch_add(1);
          } else if (writes.write(i.key, i) != i.value * 2) {
            wrong.fetch_add(1);
          }
        }
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(wrong.load(), 0) << lanes;
    EXPECT_EQ(sharedKey.load(), 0) << lanes;
    if (lanes == 1) EXPECT_EQ(overlapped.load(), 0);
    EXPECT_LT(writes.statements(), static_cast<std::size_t>(threads * rounds)) << lanes;
    EXPECT_EQ(writes.waiting(), 0u) << lanes;
    // Every lane is free again: a lone caller writes at once.
    Item last{"last", 1};
    EXPECT_EQ(writes.write("last", last), 2) << lanes;
  }
}

}  // namespace
}  // namespace velora::pg
