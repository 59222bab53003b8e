#include "hub/hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velora::hub {
namespace {

std::vector<std::string> drain(Queue& q) {
  std::vector<std::string> out;
  while (auto e = q.tryPop()) out.push_back(e->Data);
  return out;
}

TEST(Hub, StalledReaderKeepsTheEightNewest) {
  Hub h;
  auto q = h.Subscribe("d1");
  for (int i = 1; i <= 10; i++) h.Publish("d1", "reload", std::to_string(i));
  EXPECT_EQ(drain(*q), (std::vector<std::string>{"3", "4", "5", "6", "7", "8", "9", "10"}));
  h.Publish("d1", "command", "11");
  auto e = q->tryPop();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Name, "command");
  EXPECT_EQ(e->Data, "11");
}

TEST(Hub, LastUnsubscribeTakesTheKeyOffline) {
  Hub h;
  auto a = h.Subscribe("k");
  auto b = h.Subscribe("k");
  EXPECT_TRUE(h.Online("k"));
  EXPECT_FALSE(h.Online("other"));
  h.Publish("k", "reload", "{}");
  EXPECT_EQ(drain(*a).size(), 1u);
  EXPECT_EQ(drain(*b).size(), 1u);

  h.Unsubscribe("k", a);
  EXPECT_TRUE(a->closed());
  EXPECT_TRUE(a->done());
  EXPECT_TRUE(h.Online("k"));
  h.Publish("k", "reload", "x");
  EXPECT_TRUE(drain(*a).empty());
  EXPECT_EQ(drain(*b), std::vector<std::string>{"x"});

  h.Unsubscribe("k", b);
  EXPECT_FALSE(h.Online("k"));
  EXPECT_EQ(h.keyCount(), 0u);
  h.Publish("k", "reload", "y");  // nobody listens: no effect
  h.Unsubscribe("k", b);          // twice: nothing happens
  EXPECT_EQ(h.keyCount(), 0u);
}

TEST(Hub, UnsubscribeUnderTheWrongKeyChangesNothing) {
  Hub h;
  auto q = h.Subscribe("job:1");
  h.Unsubscribe("job:2", q);
  h.Unsubscribe("job:1", std::make_shared<Queue>());
  EXPECT_FALSE(q->closed());
  EXPECT_TRUE(h.Online("job:1"));
  h.Publish("job:1", "command", "c");
  EXPECT_EQ(drain(*q), std::vector<std::string>{"c"});
}

TEST(Hub, BroadcastReachesEveryKey) {
  Hub h;
  h.Broadcast("reload", "nobody");  // no subscribers: no effect
  EXPECT_EQ(h.keyCount(), 0u);
  auto a = h.Subscribe("a");
  auto b1 = h.Subscribe("halvo:b");
  auto b2 = h.Subscribe("halvo:b");
  h.Broadcast("reload", "all");
  for (auto* q : {&a, &b1, &b2}) EXPECT_EQ(drain(**q), std::vector<std::string>{"all"});
}

TEST(Hub, BlockingReaderSeesEventsThenTheEnd) {
  Hub h;
  auto q = h.Subscribe("k");
  EXPECT_FALSE(q->nextFor(std::chrono::milliseconds(10)));
  std::thread pub([&] {
    h.Publish("k", "reload", "1");
    h.Publish("k", "reload", "2");
    h.Unsubscribe("k", q);
  });
  std::vector<std::string> got;
  while (auto e = q->next()) got.push_back(e->Data);
  pub.join();
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(q->nextFor(std::chrono::milliseconds(1)));
}

TEST(Hub, WakeFiresOnceForAnEventOrTheEnd) {
  Hub h;
  auto sub = h.stream("d");
  int wakes = 0;
  sub->notify([&] { wakes++; });
  EXPECT_EQ(wakes, 0);
  h.Publish("d", "reload", "{}");
  h.Publish("d", "reload", "{}");
  EXPECT_EQ(wakes, 1);
  // An event already waiting wakes at once.
  sub->notify([&] { wakes++; });
  EXPECT_EQ(wakes, 2);
  auto e = sub->tryNext();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "reload");
  EXPECT_EQ(e->data, "{}");
  ASSERT_TRUE(sub->tryNext());
  EXPECT_FALSE(sub->tryNext());
  EXPECT_FALSE(sub->done());

  sub->notify([&] { wakes++; });
  EXPECT_TRUE(h.Online("d"));
  sub->close();  // unsubscribes, which ends the queue and wakes the reader
  EXPECT_EQ(wakes, 3);
  EXPECT_TRUE(sub->done());
  EXPECT_FALSE(h.Online("d"));
  sub->close();
  sub->notify([&] { wakes++; });  // already ended: at once
  EXPECT_EQ(wakes, 4);
}

TEST(Hub, SubscriptionUnsubscribesWhenDestroyed) {
  Hub h;
  {
    auto s1 = h.stream("d");
    auto s2 = h.stream("d");
    s1.reset();
    EXPECT_TRUE(h.Online("d"));
  }
  EXPECT_FALSE(h.Online("d"));
  EXPECT_EQ(h.keyCount(), 0u);
}

// Publishers and subscribers churning on the same keys: nothing is put into a
// closed queue, no queue grows past its bound, and every queue's events come
// out in publish order.
TEST(Hub, ConcurrentPublishAndUnsubscribe) {
  Hub h;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  std::vector<std::thread> threads;
  for (int p = 0; p < 3; p++) {
    threads.emplace_back([&, p] {
      long n = 0;
      while (!stop.load()) {
        std::string key = "k" + std::to_string(n % 4);
        h.Publish(key, "reload", std::to_string(p) + ":" + std::to_string(n));
        if (n % 64 == 0) h.Broadcast("ping", std::to_string(p) + ":" + std::to_string(n));
        n++;
      }
    });
  }
  for (int s = 0; s < 4; s++) {
    threads.emplace_back([&, s] {
      while (!stop.load()) {
        std::string key = "k" + std::to_string(s);
        auto q = h.Subscribe(key);
        std::map<std::string, long> last;
        for (int i = 0; i < 50; i++) {
          auto e = q->tryPop();
          if (!e) continue;
          auto colon = e->Data.find(':');
          std::string pub = e->Data.substr(0, colon);
          long seq = std::stol(e->Data.substr(colon + 1));
          if (e->Name == "reload") {
            auto it = last.find(pub);
            if (it != last.end() && seq <= it->second) failures++;
            last[pub] = seq;
          }
        }
        if (q->size() > Queue::kCapacity) failures++;
        h.Unsubscribe(key, q);
        if (!q->closed()) failures++;
        drain(*q);
        if (q->tryPush(Event{"x", "y"})) failures++;  // closed queues take nothing
      }
    });
  }
  while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(h.keyCount(), 0u);
}

}  // namespace
}  // namespace velora::hub
