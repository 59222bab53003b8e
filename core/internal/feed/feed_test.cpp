// Two feeds on one database, as two processes would run them: events cross
// once and in order, large ones through the payload table, presence answers
// the same on both sides, and a lost listening connection ends in a rejoin.
#include "feed/feed.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pg/pg.hpp"
#include "store/pg_test_support.hpp"

namespace velora::feed {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = 5s) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    if (f()) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// One process's hub and feed with its three tasks running.
struct Process {
  // before runs on the feed before its tasks start (to add a watch).
  Process(const std::string& url, Options opts, std::function<void(Feed&)> before = {})
      : db(pg::Pool::open(url)), hub(std::make_shared<hub::Hub>()), feed(std::make_shared<Feed>(db, hub, opts)) {
    if (before) before(*feed);
    feed->open();
    listener = std::jthread([f = feed](std::stop_token s) { f->listen(s); });
    sender = std::jthread([f = feed](std::stop_token s) { f->send(s); });
    presence = std::jthread([f = feed](std::stop_token s) { f->keepPresence(s); });
  }
  ~Process() {
    listener = {};
    sender = {};
    presence = {};
    feed->close();
  }
  std::shared_ptr<pg::Pool> db;
  std::shared_ptr<hub::Hub> hub;
  std::shared_ptr<Feed> feed;
  std::jthread listener, sender, presence;
};

Options quick() {
  Options o;
  o.aliveEvery = 200ms;
  o.aliveFor = 1s;
  o.retryFirst = 20ms;
  o.retryMost = 200ms;
  return o;
}

std::vector<hub::Event> drain(hub::Queue& q, std::size_t n, std::chrono::milliseconds timeout = 5s) {
  std::vector<hub::Event> out;
  const auto end = Clock::now() + timeout;
  while (out.size() < n && Clock::now() < end) {
    if (auto e = q.nextFor(50ms)) out.push_back(std::move(*e));
  }
  return out;
}

class FeedTest : public store::MigratedDatabase {
 protected:
  void SetUp() override {
    MigratedDatabase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    a = std::make_unique<Process>(databaseURL(), quick());
    b = std::make_unique<Process>(databaseURL(), quick());
    ASSERT_TRUE(eventually([&] { return a->feed->listenCount() == 1 && b->feed->listenCount() == 1; }));
  }
  void TearDown() override {
    a.reset();
    b.reset();
    MigratedDatabase::TearDown();
  }
  std::unique_ptr<Process> a, b;
};

TEST_F(FeedTest, EventsCrossOnceAndInOrderAndTheSenderHearsItsOwnOnce) {
  auto onA = a->hub->Subscribe("d1");
  auto onB = b->hub->Subscribe("d1");
  auto otherB = b->hub->Subscribe("d2");
  // The same event twice in a row stays two events; one too large for
  // NOTIFY comes through the payload table, in its place.
  const std::string large = "{\"reason\":\"" + std::string(9000, 'x') + "\"}";
  const std::vector<hub::Event> sent = {
      {"reload", "{}"}, {"reload", "{}"}, {"command", large}, {"command", "{\"n\":1}"}, {"reload", "{\"n\":2}"}};
  for (const auto& e : sent) {
    a->hub->Publish("d1", e.Name, e.Data);
    a->hub->Publish("d2", e.Name, e.Data);
  }
  for (auto* q : {onB.get(), otherB.get(), onA.get()}) {
    // Queues hold 8: take the five of each in turn.
    auto got = drain(*q, sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].Name, sent[i].Name) << i;
      EXPECT_EQ(got[i].Data, sent[i].Data) << i;
    }
  }
  // Nothing more: no echo on A, no second copy on B.
  ASSERT_TRUE(eventually([&] { return a->feed->sentCount() == 2 * sent.size(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(onA->size(), 0u);
  EXPECT_EQ(onB->size(), 0u);
  EXPECT_EQ(otherB->size(), 0u);
}

TEST_F(FeedTest, AZoneReloadOfManyKeysArrivesOnEveryStreamOfTheOtherProcess) {
  std::vector<hub::QueuePtr> queues;
  for (int i = 0; i < 600; ++i) queues.push_back(b->hub->Subscribe(fmt::format("disp_{:016x}", i)));
  for (int i = 0; i < 600; ++i) a->hub->Publish(fmt::format("disp_{:016x}", i), "reload", R"({"immediate":false})");
  for (auto& q : queues) {
    auto e = q->nextFor(5s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Data, R"({"immediate":false})");
  }
}

TEST_F(FeedTest, PresenceAnswersTheSameOnBothSides) {
  EXPECT_FALSE(a->hub->Online("node_1"));
  auto q = b->hub->Subscribe("node_1");
  EXPECT_TRUE(b->hub->Online("node_1"));
  EXPECT_TRUE(eventually([&] { return a->hub->Online("node_1"); }, 1s));
  EXPECT_EQ(a->hub->Online(std::vector<std::string>{"node_1", "node_2"}), (std::vector<bool>{true, false}));

  // A row left by a process that stopped renewing counts for nothing (past
  // the liveness window, not yet old enough to be cleared away).
  auto pool = pg::Pool::open(databaseURL());
  pool->exec("INSERT INTO core_process (id, alive_at) VALUES ('proc_gone', now() - interval '4 seconds')");
  pool->exec("INSERT INTO stream_connection (stream_key, process_id) VALUES ('node_2', 'proc_gone')");
  EXPECT_FALSE(a->hub->Online("node_2"));

  // A process whose rows another took away writes them again.
  pool->exec("DELETE FROM core_process WHERE id = $1", {b->feed->processID()});
  EXPECT_TRUE(eventually([&] { return a->hub->Online("node_1"); }, 2s));

  b->hub->Unsubscribe("node_1", q);
  EXPECT_TRUE(eventually([&] { return !a->hub->Online("node_1"); }, 1s));

  // A process that stops takes its rows with it.
  auto again = b->hub->Subscribe("node_3");
  ASSERT_TRUE(eventually([&] { return a->hub->Online("node_3"); }, 1s));
  b->presence = {};
  EXPECT_FALSE(a->hub->Online("node_3"));
}

TEST_F(FeedTest, ALostListeningConnectionRejoinsEveryLocalQueue) {
  auto plain = b->hub->Subscribe("job:1");
  auto withFirst = b->hub->Subscribe("disp_1");
  std::atomic<int> replays{0};
  withFirst->onRejoin([&] {
    ++replays;
    return std::vector<hub::Event>{{"reload", "{}"}, {"command", "{\"jobId\":\"j1\"}"}};
  });
  auto pool = pg::Pool::open(databaseURL());
  const int pid = b->feed->listenerBackendPID();
  ASSERT_GT(pid, 0);
  pool->exec("SELECT pg_terminate_backend($1)", {pid});
  ASSERT_TRUE(eventually([&] { return b->feed->listenCount() == 2; }));
  EXPECT_EQ(replays.load(), 1);
  auto p = drain(*plain, 1);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].Name, "reload");
  auto w = drain(*withFirst, 2);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].Name, "reload");
  EXPECT_EQ(w[1].Name, "command");

  // Listening again: events cross as before.
  a->hub->Publish("disp_1", "reload", "{\"after\":true}");
  auto e = withFirst->nextFor(2s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Data, "{\"after\":true}");
  // A's own queues were not touched.
  EXPECT_EQ(a->feed->listenCount(), 1u);
}

TEST_F(FeedTest, AWatchedChannelIsHeardInCommitOrderAmongTheEvents) {
  // C listens on a channel of its own besides the events; its watcher notes
  // each word and whether the event sent after that word's commit had
  // reached the queue already (it must not have).
  std::mutex mu;
  std::vector<std::string> said;
  hub::QueuePtr q;
  auto note = [&](std::string s) {
    std::lock_guard lk(mu);
    said.push_back(std::move(s));
  };
  auto saidNow = [&] {
    std::lock_guard lk(mu);
    return said;
  };
  Process c(databaseURL(), quick(), [&](Feed& f) {
    f.watch("test_watch", {.listening = [&] { note("listening"); },
                           .lost = [&] { note("lost"); },
                           .heard = [&](const std::string& p) { note(p + (q->size() == 0 ? "" : " after its event")); }});
  });
  q = c.hub->Subscribe("disp_1");
  ASSERT_TRUE(eventually([&] { return c.feed->listenCount() == 1; }));
  EXPECT_THROW(c.feed->watch("Bad name; x", {}), std::invalid_argument);

  auto pool = pg::Pool::open(databaseURL());
  for (int i = 0; i < 20; ++i) {
    pool->exec("SELECT pg_notify('test_watch', $1)", {fmt::format("w{}", i)});
    a->hub->Publish("disp_1", "reload", fmt::format("{{\"n\":{}}}", i));
    auto e = q->nextFor(5s);
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->Data, fmt::format("{{\"n\":{}}}", i));
  }
  std::vector<std::string> want = {"listening"};
  for (int i = 0; i < 20; ++i) want.push_back(fmt::format("w{}", i));
  EXPECT_EQ(saidNow(), want);

  // A lost connection is told before the one made again, and the words
  // committed meanwhile are heard or covered by the new start.
  pool->exec("SELECT pg_terminate_backend($1)", {c.feed->listenerBackendPID()});
  ASSERT_TRUE(eventually([&] { return c.feed->listenCount() == 2; }));
  ASSERT_TRUE(q->nextFor(5s));  // the stream's reload after the gap
  pool->exec("SELECT pg_notify('test_watch', 'again')");
  ASSERT_TRUE(eventually([&] { return saidNow().back() == "again"; })) << ::testing::PrintToString(saidNow());
  auto all = saidNow();
  want.insert(want.end(), {"lost", "listening", "again"});
  EXPECT_EQ(all, want);
  // Stopping the listener ends with a lost word as well.
  c.listener = {};
  EXPECT_EQ(saidNow().back(), "lost");
}

}  // namespace
}  // namespace velora::feed
