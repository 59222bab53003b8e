#include "pg/batched_writes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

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
          Item i{std::string("k").append(std::to_string((t + r) % 5)), t * 1000 + r};
          Item j{std::string("k").append(std::to_string((t + r + 1) % 5)), t * 1000 + r + 500};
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
    if (lanes == 1) { EXPECT_EQ(overlapped.load(), 0); }
    EXPECT_LT(writes.statements(), static_cast<std::size_t>(threads * rounds)) << lanes;
    EXPECT_EQ(writes.waiting(), 0u) << lanes;
    // Every lane is free again: a lone caller writes at once.
    Item last{"last", 1};
    EXPECT_EQ(writes.write("last", last), 2) << lanes;
  }
}

// What a posted item came to, filled in by its callback.
struct Got {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<int>> values;  // by key, in the order answered
  std::map<std::string, std::string> errors;
  std::set<std::thread::id> threads;
  int answers = 0;

  std::function<void(BatchedWrites<Item, int>::Answer)> take(std::string key) {
    return [this, key](BatchedWrites<Item, int>::Answer a) {
      std::lock_guard lock(mu);
      if (a.value) values[key].push_back(*a.value);
      if (a.error) {
        try {
          std::rethrow_exception(a.error);
        } catch (const std::exception& e) {
          errors[key] = e.what();
        }
      }
      threads.insert(std::this_thread::get_id());
      ++answers;
      cv.notify_all();
    };
  }
  void waitAnswers(int n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return answers >= n; })) << answers << " of " << n;
  }
};

TEST(BatchedWrites, PostedItemsShareWritesWithWaitingCallersAndAnswerOnTheWritingThread) {
  Recorder rec;
  Got got;
  {
    BatchedWrites<Item, int> writes([&](const auto& items) { return rec(items); });
    // A lone posted item is written at once, alone, by a thread of the
    // object's own: post has returned while its write is held.
    writes.post("a", Item{"a", 1}, got.take("a"));
    rec.waitStarted();
    // While it is in flight: posted items and a waiting caller share the
    // next write; the second "b" waits for the one after it.
    writes.post("b", Item{"b", 2}, got.take("b"));
    Item c{"c", 3};
    auto caller = std::async(std::launch::async, [&] { return writes.write("c", c); });
    waitFor(writes, 2);
    writes.post("b", Item{"b", 4}, got.take("b"));
    writes.post("bad", Item{"bad", -1}, got.take("bad"));
    waitFor(writes, 4);
    rec.release();
    EXPECT_EQ(caller.get(), 6);
    got.waitAnswers(4);
  }
  std::lock_guard lock(got.mu);
  EXPECT_EQ(got.values["a"], std::vector<int>{2});
  EXPECT_EQ(got.values["b"], (std::vector<int>{4, 8}));
  EXPECT_EQ(got.errors["bad"], "bad row bad");
  EXPECT_TRUE(got.values["bad"].empty());
  EXPECT_EQ(got.threads.count(std::this_thread::get_id()), 0u);
  // The lone write; the shared one, which failed, and each of its three
  // items alone; the second "b".
  auto batches = rec.batches();
  ASSERT_EQ(batches.size(), 6u);
  EXPECT_EQ(batches[0], std::vector<std::string>{"a"});
  EXPECT_EQ(sorted(batches[1]), (std::vector<std::string>{"b", "bad", "c"}));
  for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(batches[i].size(), 1u);
  EXPECT_EQ(batches[5], std::vector<std::string>{"b"});
}

TEST(BatchedWrites, ManyPostersAndCallersEachGetTheirOwnOutcome) {
  // On one lane and on several, posted items beside waiting callers, keys
  // repeating: each answered once with its own outcome, never one key in
  // two writes at once, and what is posted last answered before the
  // object goes.
  for (std::size_t lanes : {1u, 3u}) {
    std::mutex mu;
    std::multiset<std::string> running;
    std::atomic<int> sharedKey{0};
    Got got;
    std::atomic<int> wrong{0};
    constexpr int threads = 8, rounds = 300;
    std::size_t statements = 0;
    {
      BatchedWrites<Item, int> writes(
          [&](const std::vector<const Item*>& items) {
            {
              std::lock_guard lock(mu);
              for (const Item* i : items) {
                if (running.count(i->key) > 0) sharedKey.fetch_add(1);
                running.insert(i->key);
              }
            }
            std::this_thread::sleep_for(100us);
            std::vector<int> out;
            std::lock_guard lock(mu);
            for (const Item* i : items) {
              running.erase(running.find(i->key));
              out.push_back(i->value * 2);
            }
            return out;
          },
          16, lanes);
      std::vector<std::thread> ts;
      for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
          for (int r = 0; r < rounds; ++r) {
            const std::string key = std::string("k").append(std::to_string((t + r) % 5));
            if (t % 2 == 0) {
              writes.post(key, Item{key, t * 1000 + r}, got.take(std::string("t").append(std::to_string(t))));
            } else {
              Item i{key, t * 1000 + r};
              if (writes.write(key, i) != i.value * 2) wrong.fetch_add(1);
            }
          }
        });
      for (auto& t : ts) t.join();
      statements = writes.statements();
    }
    // Every posted item was answered before the object went.
    std::lock_guard lock(got.mu);
    EXPECT_EQ(got.answers, threads / 2 * rounds) << lanes;
    for (int t = 0; t < threads; t += 2) {
      auto& v = got.values["t" + std::to_string(t)];
      std::sort(v.begin(), v.end());
      ASSERT_EQ(v.size(), static_cast<std::size_t>(rounds)) << lanes;
      for (int r = 0; r < rounds; ++r) EXPECT_EQ(v[r], (t * 1000 + r) * 2) << lanes;
    }
    EXPECT_TRUE(got.errors.empty()) << lanes;
    EXPECT_EQ(wrong.load(), 0) << lanes;
    EXPECT_EQ(sharedKey.load(), 0) << lanes;
    EXPECT_LT(statements, static_cast<std::size_t>(threads * rounds)) << lanes;
  }
}

}  // namespace
}  // namespace velora::pg
