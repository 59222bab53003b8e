// Held event streams: framing, forwarding without a worker, pings, the
// client leaving, the source ending, and graceful shutdown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http.hpp"
#include "testing/http_client.hpp"
#include "testing/test_server.hpp"

namespace velora::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::SseReader;
using testing::TestServer;

// A hub-like source: events pushed from any thread, one wake per notify.
class FakeSource final : public EventSource {
 public:
  // Takes the callback out under the lock but runs it after the lock is released: a callback that
  // came straight back into tryNext() or notify() would otherwise block on mu_, which is not
  // recursive.
  void push(StreamEvent e) {
    std::function<void()> wake;
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(e));
      // Leaves wake_ null, so one notify() gives at most one wake; further pushes only queue until
      // the next notify().
      wake = std::exchange(wake_, nullptr);
    }
    if (wake) wake();
  }
  void end() {
    std::function<void()> wake;
    {
      std::lock_guard lk(mu_);
      ended_ = true;
      wake = std::exchange(wake_, nullptr);
    }
    if (wake) wake();
  }
  // An empty result means "nothing now", not "finished"; done() tells the two apart.
  std::optional<StreamEvent> tryNext() override {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    auto e = std::move(q_.front());
    q_.pop_front();
    return e;
  }
  // Events queued before end() still count: with one left in the queue this stays false until
  // tryNext() has taken it.
  bool done() override {
    std::lock_guard lk(mu_);
    return ended_ && q_.empty();
  }
  // When an event is already queued or the source has ended, the callback runs at once on the
  // calling thread. Merely storing it would lose the wake for a push that fell between the
  // caller's last tryNext() and this call.
  void notify(std::function<void()> wake) override {
    std::unique_lock lk(mu_);
    if (!q_.empty() || ended_) {
      // Unlocked first for the same reason as in push(): the callback may call back into this
      // source.
      lk.unlock();
      wake();
      return;
    }
    wake_ = std::move(wake);
  }
  void close() override {
    std::lock_guard lk(mu_);
    // A count rather than a flag, so that a test can tell one close from two.
    ++closes_;
    cv_.notify_all();
  }
  bool waitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return closes_ > 0; });
  }
  int closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }

 private:
  // Guards all the fields below.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StreamEvent> q_;
  // Set only while a notify() waits for its event; null otherwise.
  std::function<void()> wake_;
  bool ended_ = false;
  int closes_ = 0;
};

// What the connection owns: a handle on a source the test keeps.
class SharedSource final : public EventSource {
 public:
  // Shares ownership, so closes() and waitClosed() can still be asked after the connection has
  // destroyed its handle.
  explicit SharedSource(std::shared_ptr<FakeSource> s) : s_(std::move(s)) {}
  std::optional<StreamEvent> tryNext() override { return s_->tryNext(); }
  bool done() override { return s_->done(); }
  void notify(std::function<void()> wake) override { s_->notify(std::move(wake)); }
  void close() override { s_->close(); }

 private:
  std::shared_ptr<FakeSource> s_;
};

// A handler that opens a stream, sends "reload" and forwards a new source,
// which the test gets from sources().
class StreamHandler {
 public:
  explicit StreamHandler(std::chrono::milliseconds ping = 20s) : ping_(ping) {}
  // The returned handler captures this, so the StreamHandler must outlive the server; the tests
  // declare it before the server, which is therefore destroyed first.
  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      if (r.path() != "/stream") {
        w.write("plain");
        return;
      }
      auto stream = EventStream::open(w);
      if (!stream) {
        plainError(w, "streaming unsupported", 500);
        return;
      }
      // Sent before the source is published below, so a client may see "reload" while sources_
      // does not hold its source yet; source() waits for that reason.
      stream->send("reload", "{}");
      auto src = std::make_shared<FakeSource>();
      {
        std::lock_guard lk(mu_);
        // The index is the order in which handlers reach this point, which with several workers
        // need not be the order of connecting.
        sources_.push_back(src);
        cv_.notify_all();
      }
      stream->forward(std::make_unique<SharedSource>(src), ping_);
    };
  }
  // The n-th forwarded source (waits for it).
  FakeSource* source(std::size_t n = 0) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return sources_.size() > n; });
    // Null if the source did not come within the 5 s. The pointer stays good while this object
    // lives, even when the vector grows, because sources_ keeps a share in each source.
    return sources_.size() > n ? sources_[n].get() : nullptr;
  }

 private:
  std::chrono::milliseconds ping_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeSource>> sources_;
};

TEST(EventStream, ForwardsEventsAndPings) {
  StreamHandler h(300ms);
  TestServer srv(h.handler());
  SseReader reader(srv.url("/stream"));
  ASSERT_EQ(reader.waitStatus(), 200);
  auto headers = reader.headers();
  EXPECT_EQ(headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(headers.get("Connection"), "keep-alive");
  EXPECT_EQ(headers.get("X-Accel-Buffering"), "no");

  auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "reload");
  EXPECT_EQ(first->data, "{}");

  FakeSource* src = h.source();
  ASSERT_NE(src, nullptr);
  src->push({"command", R"({"action":"reboot"})"});
  src->push({"reload", R"({"immediate":true})"});
  auto a = reader.waitFor("command");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data, R"({"action":"reboot"})");
  auto b = reader.next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->name, "reload");
  EXPECT_EQ(b->data, R"({"immediate":true})");

  auto ping = reader.waitFor("ping", 2s);
  ASSERT_TRUE(ping);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  long long t = 0;
  // The ping's data is a JSON object with the time in whole Unix seconds; the 2 s tolerance below
  // covers rounding and delivery.
  ASSERT_EQ(std::sscanf(ping->data.c_str(), "{\"t\":%lld}", &t), 1) << ping->data;
  EXPECT_NEAR(static_cast<double>(t), static_cast<double>(now), 2.0);

  // An event pushed after a quiet spell still arrives at once.
  std::this_thread::sleep_for(100ms);
  src->push({"command", "{}"});
  EXPECT_TRUE(reader.waitFor("command", 1s));
  EXPECT_EQ(src->closes(), 0);
}

TEST(EventStream, ClientLeavingClosesTheSourceAtOnce) {
  StreamHandler h;
  TestServer srv(h.handler());
  SseReader reader(srv.url("/stream"));
  ASSERT_TRUE(reader.waitFor("reload"));
  FakeSource* src = h.source();
  ASSERT_NE(src, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  reader.disconnect();
  EXPECT_TRUE(src->waitClosed(2s));
  // Far below the default 20 s ping interval, so the close cannot have waited for a ping to fail.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  // Gives a second, mistaken close time to show up before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(src->closes(), 1);
}

TEST(EventStream, EndedSourceEndsTheStream) {
  StreamHandler h;
  TestServer srv(h.handler());
  SseReader reader(srv.url("/stream"));
  ASSERT_TRUE(reader.waitFor("reload"));
  FakeSource* src = h.source();
  // Queued before end(), so done() is still false when the stream looks: the command must arrive
  // first and the close after it.
  src->push({"command", "{\"last\":true}"});
  src->end();
  EXPECT_TRUE(reader.waitFor("command"));
  EXPECT_TRUE(reader.waitClosed(2s));
  EXPECT_TRUE(src->waitClosed(1s));
}

TEST(EventStream, HeldStreamsDoNotHoldWorkers) {
  StreamHandler h;
  testing::TestServerOptions o;
  // With a single worker, a stream that kept it would leave the second reader without its
  // "reload".
  o.workerThreads = 1;
  TestServer srv(h.handler(), o);
  std::vector<std::unique_ptr<SseReader>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<SseReader>(srv.url("/stream")));
    // Waiting here before the next connection, with one worker running the handlers in turn, makes
    // source i belong to reader i, which the data check below relies on.
    ASSERT_TRUE(readers.back()->waitFor("reload"));
  }
  HttpClient c(srv.url());
  EXPECT_EQ(c.get("/other").body, "plain");
  for (int i = 0; i < 3; ++i) h.source(static_cast<std::size_t>(i))->push({"command", std::to_string(i)});
  for (int i = 0; i < 3; ++i) {
    auto ev = readers[static_cast<std::size_t>(i)]->waitFor("command");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->data, std::to_string(i));
  }
}

// Many open streams on plain sockets: each gets its own event, each close
// is seen.
TEST(EventStream, ManyStreams) {
  constexpr int kStreams = 300;
  StreamHandler h;
  TestServer srv(h.handler());
  std::vector<int> fds;
  for (int i = 0; i < kStreams; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(srv.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    fds.push_back(fd);
  }
  std::vector<FakeSource*> sources;
  // Collecting all the sources first means that every stream has been opened before any event is
  // pushed.
  for (int i = 0; i < kStreams; ++i) {
    auto* s = h.source(static_cast<std::size_t>(i));
    ASSERT_NE(s, nullptr);
    sources.push_back(s);
  }
  for (int i = 0; i < kStreams; ++i) sources[static_cast<std::size_t>(i)]->push({"command", "{\"n\":" + std::to_string(i) + "}"});
  // Sources are matched to sockets in connection order only loosely, so
  // check that every socket receives one command.
  int got = 0;
  for (int fd : fds) {
    std::string text;
    auto until = std::chrono::steady_clock::now() + 5s;
    // Searches all the text so far, since the event may be split over several reads; the 100 ms
    // poll lets the deadline be checked again.
    while (text.find("event: command") == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[2048];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A closed or failed socket ends the wait early, and the stream is then not counted in got.
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    if (text.find("event: command") != std::string::npos) ++got;
  }
  EXPECT_EQ(got, kStreams);
  for (int fd : fds) ::close(fd);
  for (auto* s : sources) EXPECT_TRUE(s->waitClosed(3s));
}

TEST(EventStream, GracefulShutdownEndsStreamsAtTheDeadline) {
  StreamHandler h;
  TestServer srv(h.handler());
  SseReader reader(srv.url("/stream"));
  ASSERT_TRUE(reader.waitFor("reload"));
  FakeSource* src = h.source();
  auto t0 = std::chrono::steady_clock::now();
  // Runs on its own thread so that the test can go on using the stream while the shutdown is under
  // way.
  std::thread stopper([&] { srv.shutdown(800ms); });
  // Until the deadline the stream still carries events.
  std::this_thread::sleep_for(300ms);
  src->push({"command", "during shutdown"});
  EXPECT_TRUE(reader.waitFor("command", 1s));
  EXPECT_TRUE(reader.waitClosed(3s));
  auto took = std::chrono::steady_clock::now() - t0;
  stopper.join();
  // Allows 50 ms under the 800 ms deadline; a stream cut as soon as shutdown began would end well
  // short of it.
  EXPECT_GE(took, 750ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(src->waitClosed(1s));
}

TEST(EventStream, ReaderSeesAnErrorAnswer) {
  TestServer srv([](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(401);
    w.write("{\"error\":\"unknown or revoked display key\"}\n");
  });
  SseReader reader(srv.url("/stream"));
  EXPECT_EQ(reader.waitStatus(), 401);
  EXPECT_TRUE(reader.waitClosed(2s));
  EXPECT_EQ(reader.body(), "{\"error\":\"unknown or revoked display key\"}\n");
  // The JSON body holds no event, so none may be reported from it.
  EXPECT_FALSE(reader.next(10ms));
}

TEST(EventStream, OpenNeedsAFlushingWriter) {
  struct NoFlush : ResponseWriter {
    Headers h;
    int s = 0;
    std::string body;
    Headers& header() override { return h; }
    // Keeps the first status, as 0 stands for "not set yet".
    void writeHeader(int st) override { s = s ? s : st; }
    void write(std::string_view d) override { body += d; }
    int status() const override { return s; }
    void forward(std::unique_ptr<EventSource>, std::chrono::milliseconds) override {}
  } w;
  EXPECT_FALSE(EventStream::open(w));
  // Status 0 and no headers show that the refused open() left the answer untouched, so a handler
  // can still send an error, as StreamHandler does with its 500.
  EXPECT_EQ(w.status(), 0);
  EXPECT_TRUE(w.h.all().empty());
}

// Events of every size keep their bytes, whichever thread lets go of them:
// small ones share pooled blocks that threads trade in batches, so a block
// taken again after many were given back on other threads (and by threads
// that ended) must hold only its new event.
TEST(EventStream, EncodedEventsKeepTheirBytesAcrossThreads) {
  // chunk() is the event framed as one HTTP chunk: its size in hex, CRLF, the text, CRLF. For name
  // "e" and empty data the text is 9 + 8 = 17 bytes, so the chunk starts with "11".
  auto expect = [](const EncodedEventPtr& e, const std::string& name, const std::string& data) {
    const std::string text = "event: " + name + "\ndata: " + data + "\n\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    EXPECT_EQ(e->chunk(), size + text + "\r\n");
    EXPECT_EQ(e->text(), text);
    EXPECT_EQ(e->name(), name);
    EXPECT_EQ(e->data(), data);
  };
  // Around the size that still fits a pooled block, and well past it.
  for (std::size_t n : {0u, 1u, 60u, 90u, 100u, 105u, 110u, 120u, 184u, 185u, 186u, 200u, 5000u}) {
    const std::string data(n, 'd');
    expect(EncodedEvent::make("e", data), "e", data);
    // Built without make(), an event must still give the same bytes.
    expect(std::make_shared<const EncodedEvent>("e", data), "e", data);
  }
  for (int round = 0; round < 3; ++round) {
    std::vector<EncodedEventPtr> made;
    for (int i = 0; i < 4000; ++i) made.push_back(EncodedEvent::make(std::string("e").append(std::to_string(round)), std::to_string(i)));
    std::vector<std::thread> releasers;
    for (int t = 0; t < 4; ++t) {
      // Copies the pointers, so each event now has two owners, made and one releaser; t = 1 takes
      // events 1000 to 1999.
      std::vector<EncodedEventPtr> mine(made.begin() + t * 1000, made.begin() + (t + 1) * 1000);
      releasers.emplace_back([mine = std::move(mine)]() mutable { mine.clear(); });
    }
    // Runs alongside the releasers: whichever side drops its pointer last frees the event, so the
    // freeing is spread over the threads.
    made.clear();
    // Once joined, all the events of this round are freed and the threads that released them are
    // gone, before new ones are made.
    for (auto& t : releasers) t.join();
    for (int i = 0; i < 4000; ++i) {
      auto e = EncodedEvent::make("again", std::to_string(i));
      if (e->data() != std::to_string(i) || e->name() != "again") {
        ADD_FAILURE() << "round " << round << " event " << i << ": " << e->chunk();
        break;
      }
      // Keeps the new events alive together, so that up to 4000 blocks are in use at once instead
      // of one being taken again and again.
      made.push_back(std::move(e));
    }
  }
}

}  // namespace
}  // namespace velora::http
