// The frame under clients that misbehave: a header sent a byte at a time,
// malformed requests, and clients that vanish in the middle of an event
// stream or an upload. Loopback only; each case ends within a few seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpClient;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

// A string literal with the NUL bytes inside it.
template <std::size_t N>
std::string lit(const char (&s)[N]) {
  return std::string(s, N - 1);
}

class RawConn {
 public:
  explicit RawConn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  }
  ~RawConn() { close(); }
  // False once the peer has closed.
  bool send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Reads until the peer closes or the time is up; true when it closed.
  bool readUntilClosed(std::chrono::milliseconds timeout, std::string& out) {
    auto until = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads what arrives within the time.
  std::string readFor(std::chrono::milliseconds timeout) {
    std::string out;
    readUntilClosed(timeout, out);
    return out;
  }
  // Closes with a reset instead of an orderly close.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST(Robustness, HeaderSentByteByByteIsCutAtTheTimeout) {
  testing::TestServerOptions o;
  o.readHeaderTimeout = 1s;
  TestServer srv([](ResponseWriter& w, Request&) { w.write("hello"); }, o);
  RawConn slow(srv.port());
  std::atomic<bool> closed{false};
  std::atomic<int> sent{0};
  auto t0 = Clock::now();
  std::thread dripper([&] {
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(40, 'a') + "\r\n\r\n";
    for (char c : req) {
      if (closed || !slow.send(std::string_view(&c, 1))) break;
      ++sent;
      std::this_thread::sleep_for(200ms);
    }
  });
  // Others are served meanwhile, each at once.
  HttpClient c(srv.url());
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    EXPECT_EQ(c.get("/").body, "hello");
    EXPECT_LT(Clock::now() - t, 300ms);
    std::this_thread::sleep_for(100ms);
  }
  std::string out;
  EXPECT_TRUE(slow.readUntilClosed(3s, out));
  auto took = Clock::now() - t0;
  closed = true;
  dripper.join();
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(out, "");
  EXPECT_LT(sent.load(), 12);
  EXPECT_EQ(c.get("/").body, "hello");
}

// Each malformed request is answered 400 (431 for a huge header, 501 for a
// transfer coding the server does not speak) or its connection is closed;
// none hangs or takes the single worker with it.
TEST(Robustness, MalformedRequests) {
  testing::TestServerOptions o;
  o.readHeaderTimeout = 2s;
  o.workerThreads = 1;
  std::atomic<int> handled{0};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    ++handled;
    std::string body = r.readBody(1 << 20);  // a body error is the frame's to answer
    w.write("read " + std::to_string(body.size()));
  }, o);

  const std::string post = "POST /read HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::vector<int> statuses;  // empty: the connection is closed without an answer
  };
  const std::vector<Case> cases = {
      {"Content-Length and Transfer-Encoding", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", {400}},
      {"two different Content-Lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", {400}},
      {"Content-Length list", post + "Content-Length: 5, 6\r\n\r\nhello!", {400}},
      {"Content-Length not a number", post + "Content-Length: 5x\r\n\r\nhello", {400}},
      {"negative Content-Length", post + "Content-Length: -1\r\n\r\n", {400}},
      {"Content-Length overflowing", post + "Content-Length: 99999999999999999999999\r\n\r\n", {400}},
      {"chunk size not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", {400}},
      {"chunk size overflowing", post + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\nhello\r\n0\r\n\r\n", {400}},
      {"chunk without its line end", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", {400}},
      {"chunk size line with junk", post + "Transfer-Encoding: chunked\r\n\r\n5 junk\r\nhello\r\n0\r\n\r\n", {400}},
      {"unknown transfer coding", post + "Transfer-Encoding: gzip\r\n\r\nhello", {400, 501}},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", {400, 501}},
      // HTTP/1.0 has no transfer codings: the framing is faulty, and the
      // request pipelined behind it is not answered.
      {"HTTP/1.0 chunked, kept alive, with a pipelined request",
       "POST /read HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
       "GET /read HTTP/1.1\r\nHost: x\r\n\r\n",
       {400}},
      {"HTTP/1.0 chunked with a Content-Length",
       "POST /read HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: 10\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\nGET /read HTTP/1.1\r\nHost: x\r\n\r\n",
       {400}},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n", {400}},
      {"bare LF after the header", "GET / HTTP/1.1\r\nHost: x\n\n", {400}},
      {"bare CR", "GET / HTTP/1.1\rHost: x\r\n\r\n", {400}},
      {"header line over the header bound", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string((1 << 20) + 100, 'a') + "\r\n\r\n", {431}},
      {"invalid method", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", {400}},
      {"blank in the method", "G ET / HTTP/1.1\r\nHost: x\r\n\r\n", {400}},
      {"target without a slash", "GET index.html HTTP/1.1\r\nHost: x\r\n\r\n", {400}},
      {"blank in the target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", {400}},
      {"bad escape in the target", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", {400}},
      {"control byte in the target", std::string("GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n"), {400}},
      {"bad version", "GET / HTTP/9\r\nHost: x\r\n\r\n", {400}},
      {"not HTTP", "GET / SPDY/1.1\r\nHost: x\r\n\r\n", {400}},
      {"NUL in a header value", lit("GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"), {400}},
      {"NUL in a header name", lit("GET / HTTP/1.1\r\nHost: x\r\nX\0A: b\r\n\r\n"), {400}},
      {"NUL in the request line", lit("GET /\0 HTTP/1.1\r\nHost: x\r\n\r\n"), {400}},
      {"header without a colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", {400}},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", {400}},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", {400}},
      {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(200, '\xAA'), {400}},
      {"header that stops (time-out)", "GET / HTTP/1.1\r\nHost: x\r\n", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    RawConn raw(srv.port());
    raw.send(tc.request);
    std::string out;
    auto t0 = Clock::now();
    ASSERT_TRUE(raw.readUntilClosed(4s, out)) << "connection left open; got: " << out.substr(0, 200);
    EXPECT_LT(Clock::now() - t0, 3s);
    if (tc.statuses.empty()) {
      EXPECT_EQ(out, "");
      continue;
    }
    ASSERT_GE(out.size(), 12u) << "no answer";
    int status = std::atoi(out.substr(9, 3).c_str());
    EXPECT_EQ(out.substr(0, 9), "HTTP/1.1 ");
    EXPECT_NE(std::find(tc.statuses.begin(), tc.statuses.end(), status), tc.statuses.end()) << out.substr(0, 200);
    EXPECT_EQ(out.find("HTTP/1.1 ", 1), std::string::npos) << "more than one answer: " << out;
    EXPECT_EQ(out.find("read "), std::string::npos) << "a handler answered: " << out;
  }
  // Malformed bodies reached the handler (and were answered for it); the
  // only worker is free again, and a normal request still succeeds.
  EXPECT_GT(handled.load(), 0);
  HttpClient c(srv.url());
  auto res = c.post("/read", "hello");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "read 5");
}

// A JSON-sized body over its bound: declared too large, it is refused
// without being read; sent chunked, it is cut at the bound. A handler maps
// BodyError in one catch.
TEST(Robustness, BodyBounds) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    try {
      auto b = r.readBody(1000);
      w.write("ok " + std::to_string(b.size()));
    } catch (const BodyError& e) {
      plainError(w, std::string("invalid JSON body: ") + e.what(), 400);
    }
  });
  HttpClient c(srv.url());
  EXPECT_EQ(c.post("/", std::string(1000, 'j')).body, "ok 1000");
  auto big = c.post("/", std::string(1001, 'j'));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "invalid JSON body: http: request body too large\n");
  Headers chunked;
  chunked.set("Transfer-Encoding", "chunked");
  EXPECT_EQ(c.post("/", std::string(5000, 'j'), chunked).status, 400);

  // Declared as 1 GiB but never sent: answered at once.
  RawConn raw(srv.port());
  raw.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n{");
  std::string out;
  EXPECT_TRUE(raw.readUntilClosed(3s, out));
  EXPECT_EQ(out.rfind("HTTP/1.1 400 ", 0), 0u) << out;
  EXPECT_NE(out.find("Connection: close"), std::string::npos);

  // Left uncaught, the frame answers 413 and closes.
  TestServer plain([](ResponseWriter& w, Request& r) { w.write(r.readBody(10)); });
  RawConn raw2(plain.port());
  raw2.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world");
  std::string out2;
  EXPECT_TRUE(raw2.readUntilClosed(3s, out2));
  EXPECT_EQ(out2.rfind("HTTP/1.1 413 ", 0), 0u) << out2;
}

// A source that is never empty: the stream writes as fast as the socket
// takes it. Closes are counted in closes.
struct Closes {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
};

class FloodSource final : public EventSource {
 public:
  explicit FloodSource(std::shared_ptr<Closes> c) : c_(std::move(c)) {}
  std::optional<StreamEvent> tryNext() override { return StreamEvent{"command", std::string(512, 'x')}; }
  bool done() override { return false; }
  void notify(std::function<void()> wake) override { wake(); }
  void close() override {
    std::lock_guard lk(c_->mu);
    ++c_->n;
    c_->cv.notify_all();
  }

 private:
  std::shared_ptr<Closes> c_;
};

TEST(Robustness, ClientVanishingMidStream) {
  auto closes = std::make_shared<Closes>();
  TestServer srv([closes](ResponseWriter& w, Request& r) {
    if (r.path() != "/stream") {
      w.write("plain");
      return;
    }
    auto s = EventStream::open(w);
    s->send("reload", "{}");
    s->forward(std::make_unique<FloodSource>(closes), 50ms);
  });
  for (int i = 0; i < 3; ++i) {
    RawConn raw(srv.port());
    raw.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = raw.readFor(200ms);
    EXPECT_NE(got.find("event: command"), std::string::npos);
    auto t0 = Clock::now();
    if (i % 2 == 0)
      raw.reset();
    else
      raw.close();
    std::unique_lock lk(closes->mu);
    EXPECT_TRUE(closes->cv.wait_for(lk, 2s, [&] { return closes->n == i + 1; }));
    EXPECT_LT(Clock::now() - t0, 1s);
  }
  HttpClient c(srv.url());
  EXPECT_EQ(c.get("/").body, "plain");
}

TEST(Robustness, ClientVanishingMidUpload) {
  std::string pattern = (fs::temp_directory_path() / "vanish-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  fs::path dir = pattern;
  std::mutex mu;
  std::condition_variable cv;
  std::string seen;
  testing::TestServerOptions o;
  o.workerThreads = 1;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    MultipartLimits lim;
    lim.tempDir = dir;
    std::string what = "parsed";
    try {
      parseMultipart(r, lim);
    } catch (const ClientGone&) {
      what = "client gone";
    } catch (const MultipartError& e) {
      what = e.what();
    }
    {
      std::lock_guard lk(mu);
      seen = what;
      cv.notify_all();
    }
    w.write(what);
  }, o);
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    {
      std::lock_guard lk(mu);
      seen.clear();
    }
    RawConn raw(srv.port());
    std::string head = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"v.mp4\"\r\n\r\n";
    raw.send("POST /assets HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 100000000\r\n\r\n" + head);
    raw.send(std::string(2 << 20, 'v'));
    // Wait until the file part has reached the disk, then vanish.
    auto until = Clock::now() + 30s;
    while (fs::is_empty(dir) && Clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(fs::is_empty(dir));
    if (reset)
      raw.reset();
    else
      raw.close();
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 3s, [&] { return !seen.empty(); }));
    EXPECT_EQ(seen, "client gone");
    EXPECT_TRUE(fs::is_empty(dir)) << "temporary file left behind";
    lk.unlock();
    // The handler tells its outcome before its worker gives the upload's
    // place back, and the next upload from this address would be refused
    // while the place is held. The one worker answers another request only
    // once it is done with the upload.
    HttpClient(srv.url()).get("/");
  }
  HttpClient c(srv.url());
  EXPECT_EQ(c.get("/").status, 200);  // the one worker is free
  fs::remove_all(dir);
}


// A handler that waits on something else hears of its client leaving at
// once, and frees its worker; a client that stays (or sends its next
// request meanwhile) is answered as usual on the same connection.
TEST(Robustness, WaitingHandlerHearsItsClientLeave) {
  struct Waits {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int waiting = 0;
    std::vector<std::string> outcomes;
  };
  auto st = std::make_shared<Waits>();
  testing::TestServerOptions o;
  o.workerThreads = 1;
  TestServer srv([st](ResponseWriter& w, Request& r) {
    if (r.path() != "/wait") {
      w.write("plain");
      return;
    }
    r.onClientGone([st] {
      std::lock_guard lk(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock lk(st->mu);
    ++st->waiting;
    st->cv.notify_all();
    bool done = st->cv.wait_for(lk, 10s, [&] { return st->release || r.clientGone(); });
    st->outcomes.push_back(!done ? "timeout" : r.clientGone() ? "gone" : "released");
    st->cv.notify_all();
    lk.unlock();
    r.onClientGone(nullptr);
    w.write("waited");
  }, o);
  auto outcome = [&](std::size_t n) {
    std::unique_lock lk(st->mu);
    st->cv.wait_for(lk, 5s, [&] { return st->outcomes.size() >= n; });
    return st->outcomes.size() >= n ? st->outcomes[n - 1] : std::string("none");
  };
  // Until the handler of the n-th waiting request has started to wait.
  auto waiting = [&](int n) {
    std::unique_lock lk(st->mu);
    return st->cv.wait_for(lk, 5s, [&] { return st->waiting >= n; });
  };
  const std::string get = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string again = "GET /again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    const std::size_t n = st->outcomes.size() + 1;
    RawConn raw(srv.port());
    raw.send(get);
    ASSERT_TRUE(waiting(static_cast<int>(n)));
    auto t0 = Clock::now();
    if (reset)
      raw.reset();
    else
      raw.close();
    EXPECT_EQ(outcome(n), "gone");
    EXPECT_LT(Clock::now() - t0, 2s);
    HttpClient c(srv.url());
    EXPECT_EQ(c.get("/").body, "plain");  // the one worker is free
  }
  // The client stays, and even sends its next request while it waits.
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "one at a time");
    {
      std::lock_guard lk(st->mu);
      st->release = false;
    }
    const std::size_t n = st->outcomes.size() + 1;
    RawConn raw(srv.port());
    raw.send(pipelined ? get + again : get);
    ASSERT_TRUE(waiting(static_cast<int>(n)));
    {
      std::lock_guard lk(st->mu);
      st->release = true;
      st->cv.notify_all();
    }
    EXPECT_EQ(outcome(n), "released");
    if (!pipelined) raw.send(again);
    std::string got;
    EXPECT_TRUE(raw.readUntilClosed(3s, got));
    EXPECT_NE(got.find("waited"), std::string::npos) << got;
    EXPECT_NE(got.find("plain"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace velora::http
