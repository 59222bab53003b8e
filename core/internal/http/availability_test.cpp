// The frame under clients that hold connections without using them: request
// bodies that stop arriving or trickle in, bodies that fill the memory for
// bodies in flight, unending chunk lines, stalled uploads, idle keep-alive
// connections on a server short of descriptors, and header fields too large
// for the field store. Loopback only; every case ends within a few seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "http/http.hpp"
#include "http/test_server.hpp"
#include "testing/http_client.hpp"

extern char** environ;

namespace velora::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// The real server on a loopback port with the given time-outs.
class Served : public testsupport::LoopbackServer {
 public:
  Served(Handler h, ms bodyTimeout, ms idleTimeout, int workers = 0, const std::function<void(ServerOptions&)>& tune = {})
      : LoopbackServer(std::move(h), workers, [&](ServerOptions& o) {
          o.bodyReadTimeout = bodyTimeout;
          o.idleTimeout = idleTimeout;
          if (tune) tune(o);
        }) {}
};

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  return fd;
}

void sendAll(int fd, std::string_view s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }

// Sends on many connections at once, each from a thread of its own, so
// that a large send may block or fail (the server closed the connection)
// without holding up the test. Joined when destroyed.
class Senders {
 public:
  ~Senders() { join(); }
  void send(int fd, std::shared_ptr<const std::string> data) {
    threads_.emplace_back([this, fd, data = std::move(data)] {
      std::size_t off = 0;
      while (off < data->size()) {
        ssize_t n = ::send(fd, data->data() + off, data->size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ++finished_;
    });
  }
  // Every send has put all its bytes in the kernel, or met a closed connection.
  bool sent() const { return finished_ == threads_.size(); }
  // Sends the steps in order, each after its pause, on one thread.
  void script(int fd, std::vector<std::pair<ms, std::string>> steps) {
    threads_.emplace_back([fd, steps = std::move(steps)] {
      for (const auto& [pause, data] : steps) {
        std::this_thread::sleep_for(pause);
        if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) return;
      }
    });
  }
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> finished_{0};
};

int statusOf(std::string_view answer) { return answer.size() >= 12 && answer.substr(0, 9) == "HTTP/1.1 " ? std::atoi(std::string(answer.substr(9, 3)).c_str()) : 0; }

// An honest client beside the misbehaving ones: a GET and a small JSON
// body, each answered within a second.
void expectHonestServed(HttpClient& c, const std::string& what) {
  SCOPED_TRACE(what);
  auto t = Clock::now();
  EXPECT_EQ(c.get("/ping").body, "pong");
  auto res = c.post("/api", R"({"name":"lobby"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "read 16");
  EXPECT_LT(Clock::now() - t, 1s);
}

// Many client connections read together: what each received and whether
// the server has closed it.
struct Conns {
  std::vector<int> fds;
  std::vector<std::string> got;
  std::vector<bool> closed;
  std::vector<Clock::time_point> closedAt;

  ~Conns() {
    for (int fd : fds) ::close(fd);
  }
  void open(std::uint16_t port, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) fds.push_back(connectTo(port));
    got.resize(fds.size());
    closed.resize(fds.size());
    closedAt.resize(fds.size());
  }
  std::size_t closedCount() const { return static_cast<std::size_t>(std::count(closed.begin(), closed.end(), true)); }
  std::size_t answeredCount() const {
    return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [](const std::string& s) { return !s.empty(); }));
  }
  // Reads until done() holds or the time is up.
  template <class Done>
  void pollUntil(Clock::time_point until, Done done) {
    std::vector<pollfd> p;
    std::vector<std::size_t> idx;
    while (!done() && Clock::now() < until) {
      p.clear();
      idx.clear();
      for (std::size_t i = 0; i < fds.size(); ++i)
        if (!closed[i]) {
          p.push_back(pollfd{fds[i], POLLIN, 0});
          idx.push_back(i);
        }
      if (p.empty()) return;
      auto left = std::chrono::duration_cast<ms>(until - Clock::now()).count();
      int n = ::poll(p.data(), p.size(), static_cast<int>(std::clamp<long long>(left, 1, 50)));
      if (n <= 0) continue;
      for (std::size_t k = 0; k < p.size(); ++k) {
        if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        std::size_t i = idx[k];
        char buf[4096];
        ssize_t r = ::recv(fds[i], buf, sizeof buf, 0);
        if (r <= 0) {
          closed[i] = true;
          closedAt[i] = Clock::now();
        } else {
          got[i].append(buf, static_cast<std::size_t>(r));
        }
      }
    }
  }
};

// A client whose body stops arriving, one of each way of sending one.
struct Stall {
  const char* what;
  std::string request;
};
const std::vector<Stall>& stalls() {
  static const std::vector<Stall> s = {
      {"declared length", "POST /api HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n12345"},
      {"chunked", "POST /api HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n12345"},
      {"waiting for 100 Continue",
       "POST /api HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n"},
      {"head only", "PUT /api HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n"},
  };
  return s;
}

// 300 clients that stop sending their bodies hold no worker: with only
// eight workers, requests (with bodies) are answered at once while they are
// open, and each stalled one is answered 408 and closed once the body
// deadline has passed.
TEST(Availability, StalledBodiesHoldNoWorker) {
  constexpr ms kBodyTimeout = 5s;
  std::atomic<int> handled{0};
  Served srv([&](ResponseWriter& w, Request& r) {
    std::string body = r.readBody();
    ++handled;
    w.write("read " + std::to_string(body.size()));
  }, kBodyTimeout, 60s, /*workers=*/8);

  HttpClient c(srv.url());
  EXPECT_EQ(c.post("/api", "{}").body, "read 2");  // the first use of client and server is not timed
  Conns stalled;
  stalled.open(srv.port(), 300);
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < stalled.fds.size(); ++i) sendAll(stalled.fds[i], stalls()[i % stalls().size()].request);

  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    auto res = c.post("/api", R"({"name":"lobby"})");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "read 16");
    EXPECT_LT(Clock::now() - t, 1s) << "request " << i << " waited behind the stalled bodies";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(stalled.closedCount(), 0u);

  stalled.pollUntil(t0 + kBodyTimeout + 5s, [&] { return stalled.closedCount() == stalled.fds.size(); });
  for (std::size_t i = 0; i < stalled.fds.size(); ++i) {
    SCOPED_TRACE(stalls()[i % stalls().size()].what);
    ASSERT_TRUE(stalled.closed[i]) << "connection " << i << " left open";
    EXPECT_GE(stalled.closedAt[i] - t0, kBodyTimeout - 100ms);
    std::string_view out = stalled.got[i];
    if (out.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0) == 0) out.remove_prefix(25);
    EXPECT_EQ(out.substr(0, 13), "HTTP/1.1 408 ") << out.substr(0, 100);
    EXPECT_NE(out.find("Connection: close"), std::string::npos);
  }
  EXPECT_EQ(handled.load(), 6) << "a stalled body reached a handler";
}

// The deadline is one without progress: a body that keeps coming, however
// slowly, is read to its end. A large body streamed by the handler that
// stops is answered 408 too, and the worker is given back.
TEST(Availability, BodyDeadlineMovesWithProgress) {
  constexpr ms kBodyTimeout = 700ms;
  std::mutex mu;
  std::condition_variable cv;
  std::string streamed;  // how the streaming handler's read ended
  Served srv([&](ResponseWriter& w, Request& r) {
    if (r.path() != "/stream") {
      w.write("read " + std::to_string(r.readBody().size()));
      return;
    }
    std::string buf(65536, '\0');
    std::size_t n = 0;
    try {
      while (std::size_t k = r.readSome(buf.data(), buf.size())) n += k;
    } catch (const ClientGone&) {
      std::lock_guard lk(mu);
      streamed = "client gone after " + std::to_string(n);
      cv.notify_all();
      throw;
    }
    w.write("streamed " + std::to_string(n));
  }, kBodyTimeout, 60s, /*workers=*/1);

  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared length");
    int fd = connectTo(srv.port());
    std::string body = "0123456789";
    sendAll(fd, chunked ? "POST /drip HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\na\r\n"
                        : "POST /drip HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
    for (char ch : body) {  // 3 s in all, each byte well inside the deadline
      std::this_thread::sleep_for(300ms);
      sendAll(fd, std::string_view(&ch, 1));
    }
    if (chunked) sendAll(fd, "\r\n0\r\n\r\n");
    Conns one;
    one.fds.push_back(fd);
    one.got.resize(1);
    one.closed.resize(1);
    one.closedAt.resize(1);
    one.pollUntil(Clock::now() + 3s, [&] { return one.got[0].find("read 10") != std::string::npos; });
    EXPECT_EQ(one.got[0].substr(0, 13), "HTTP/1.1 200 ") << one.got[0];
    EXPECT_NE(one.got[0].find("read 10"), std::string::npos);
    EXPECT_FALSE(one.closed[0]);
  }

  // Larger than a JSON body: the handler streams it and the read stops.
  Conns big;
  big.open(srv.port(), 1);
  auto t0 = Clock::now();
  sendAll(big.fds[0], "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" + std::string(1 << 20, 'v'));
  big.pollUntil(t0 + kBodyTimeout + 4s, [&] { return big.closed[0]; });
  ASSERT_TRUE(big.closed[0]);
  EXPECT_GE(big.closedAt[0] - t0, kBodyTimeout);
  EXPECT_EQ(big.got[0].substr(0, 13), "HTTP/1.1 408 ") << big.got[0].substr(0, 100);
  {
    // The handler learns of it just after the client does.
    std::unique_lock lk(mu);
    cv.wait_for(lk, 2s, [&] { return !streamed.empty(); });
    EXPECT_EQ(streamed, "client gone after " + std::to_string(1 << 20));
  }
  HttpClient c(srv.url());
  EXPECT_EQ(c.post("/", "abc").body, "read 3");  // the one worker is free
}

// Bodies in flight share one memory budget. Two dozen clients send all but
// the last 20 bytes of 1 MiB bodies to a server whose budget holds fewer
// than eight of them (the first two whole before the rest start): those it
// holds are charged exactly (their buffers, less the part every body gets
// free), the others are answered 503 and closed, and an honest client is
// served at once meanwhile. The held ones
// are answered once they end, and the budget is whole again.
TEST(Availability, BodiesInFlightShareAMemoryBudget) {
  constexpr std::size_t kBudget = 8 << 20, kBody = 1 << 20, kConns = 24;
  constexpr std::size_t kCharged = kBody - 16 * 1024;  // the first 16 KiB of a body are free
  Served srv([](ResponseWriter& w, Request& r) {
    if (r.path() == "/ping") return w.write("pong");
    w.write("read " + std::to_string(r.readBody().size()));
  }, 10s, 60s, /*workers=*/8, [&](ServerOptions& o) {
    o.bodyMemory = kBudget;
    o.addressSharePercent = 0;  // every client here has one address: the budget as a whole
    o.bodyMinRate = 0;  // the held bodies stay until the test ends them
  });
  HttpClient c(srv.url());
  expectHonestServed(c, "before");

  Conns cs;
  cs.open(srv.port(), kConns);
  const std::string head = "POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  {
    Senders send;
    auto payload = std::make_shared<const std::string>(head + std::string(kBody - 20, 'b'));
    // The first two arrive whole before the rest start, so at least two are
    // held however the scheduler interleaves the others' growth.
    for (std::size_t i = 0; i < 2; ++i) {
      send.send(cs.fds[i], payload);
      const auto until = Clock::now() + 10s;
      while (srv.server().bodyMemoryInUse() < (i + 1) * kCharged && Clock::now() < until) std::this_thread::sleep_for(5ms);
      ASSERT_EQ(srv.server().bodyMemoryInUse(), (i + 1) * kCharged);
    }
    for (std::size_t i = 2; i < kConns; ++i) send.send(cs.fds[i], payload);
    // Settled: every connection not refused is charged in full. While bodies
    // still grow, a body about to be refused and one still short of its last
    // chunk can add up to a full charge, so the sum must hold once every byte
    // is sent and on two looks in a row.
    std::size_t refused = 0, inUse = 0, most = 0;
    bool settledBefore = false;
    cs.pollUntil(Clock::now() + 10s, [&] {
      refused = static_cast<std::size_t>(std::count_if(cs.got.begin(), cs.got.end(), [](const std::string& g) { return statusOf(g) == 503; }));
      inUse = srv.server().bodyMemoryInUse();
      most = std::max(most, inUse);
      const bool settled = send.sent() && inUse == (kConns - refused) * kCharged && cs.closedCount() == refused;
      const bool done = settled && settledBefore;
      settledBefore = settled;
      return done;
    });
    std::size_t held = kConns - refused;
    EXPECT_EQ(inUse, held * kCharged);
    EXPECT_GE(held, 2u);
    EXPECT_LE(most, kBudget);
    expectHonestServed(c, "while the budget is full");
    cs.pollUntil(Clock::now() + 3s, [&] { return cs.closedCount() == refused; });
    for (std::size_t i = 0; i < kConns; ++i) {
      if (statusOf(cs.got[i]) != 503) continue;
      EXPECT_TRUE(cs.closed[i]);
      EXPECT_NE(cs.got[i].find("Connection: close"), std::string::npos);
      EXPECT_NE(cs.got[i].find("too many request bodies"), std::string::npos);
    }
    EXPECT_EQ(srv.server().bodyMemoryInUse(), held * kCharged);
  }

  // The held bodies end and are answered; their memory is given back.
  for (std::size_t i = 0; i < kConns; ++i)
    if (cs.got[i].empty()) sendAll(cs.fds[i], std::string(20, 'b'));
  cs.pollUntil(Clock::now() + 5s, [&] {
    return std::all_of(cs.got.begin(), cs.got.end(), [&](const std::string& g) { return statusOf(g) == 503 || g.find("read " + std::to_string(kBody)) != std::string::npos; });
  });
  for (std::size_t i = 0; i < kConns; ++i)
    if (statusOf(cs.got[i]) != 503) { EXPECT_EQ(statusOf(cs.got[i]), 200) << cs.got[i].substr(0, 100); }
  auto until = Clock::now() + 2s;
  while (srv.server().bodyMemoryInUse() != 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(srv.server().bodyMemoryInUse(), 0u);
  expectHonestServed(c, "after");
}

// A chunk line, or a last chunk's trailer, that does not end is refused
// once it passes its bound, without waiting for the rest; so is a chunk
// line that has ended with extensions over the bound. Small extensions are
// read as before.
TEST(Availability, ChunkLinesAreBounded) {
  Served srv([](ResponseWriter& w, Request& r) {
    if (r.path() == "/ping") return w.write("pong");
    w.write("read " + std::to_string(r.readBody().size()));
  }, 10s, 60s);
  HttpClient c(srv.url());
  const std::string head = "POST /api HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"small extensions", "5;name=value;x=\"q\"\r\nhello\r\n0;end\r\n\r\n", 200},
      {"extension of 3 MB still arriving", "5;" + std::string(3'000'000, 'e'), 400},
      {"extension of 3 MB after a chunk", "5\r\nhello\r\n3;" + std::string(3'000'000, 'e'), 400},
      {"extension over 4 KiB that has ended", "5;" + std::string(5000, 'e') + "\r\nhello\r\n0\r\n\r\n", 400},
      {"trailer of 3 MB still arriving", "5\r\nhello\r\n0\r\nX-T: " + std::string(3'000'000, 't'), 400},
  };
  // Twenty connections of each case at once.
  constexpr std::size_t kEach = 20;
  Conns cs;
  cs.open(srv.port(), cases.size() * kEach);
  std::vector<std::shared_ptr<const std::string>> payloads;
  for (const auto& tc : cases) payloads.push_back(std::make_shared<const std::string>(head + tc.body));
  Senders send;
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < cs.fds.size(); ++i) send.send(cs.fds[i], payloads[i % cases.size()]);
  expectHonestServed(c, "beside them");
  cs.pollUntil(t0 + 5s, [&] {
    for (std::size_t i = 0; i < cs.fds.size(); ++i)
      if (cases[i % cases.size()].status == 200 ? cs.got[i].find("read 5") == std::string::npos : !cs.closed[i]) return false;
    return true;
  });
  EXPECT_LT(Clock::now() - t0, 3s);
  for (std::size_t i = 0; i < cs.fds.size(); ++i) {
    const Case& tc = cases[i % cases.size()];
    SCOPED_TRACE(tc.what);

    EXPECT_EQ(statusOf(cs.got[i]), tc.status) << cs.got[i].substr(0, 100);
    if (tc.status == 400) { EXPECT_TRUE(cs.closed[i]); }
  }
}

// A body must keep up its rate: one that trickles in is answered 408 and
// closed at the end of the window it falls short in, though each of its
// bytes comes well inside the idle deadline -- one that sent much at first
// included, and a large body its handler streams (an upload) too. A body
// that keeps the rate, however slowly, is read to its end.
TEST(Availability, TricklingBodiesEndAtTheRateRule) {
  constexpr ms kWindow = 1s;  // with 1 KiB a second: 1 KiB a window
  Served srv([](ResponseWriter& w, Request& r) {
    if (r.path() == "/ping") return w.write("pong");
    if (r.path() != "/stream") return w.write("read " + std::to_string(r.readBody().size()));
    std::string buf(65536, '\0');
    std::size_t n = 0;
    while (std::size_t k = r.readSome(buf.data(), buf.size())) n += k;
    w.write("streamed " + std::to_string(n));
  }, /*bodyTimeout=*/3s, 60s, /*workers=*/4, [&](ServerOptions& o) {
    o.bodyMinRate = 1024;
    o.bodyRateWindow = kWindow;
  });
  HttpClient c(srv.url());
  expectHonestServed(c, "before");

  auto drip = [](std::string first, std::size_t bytes, ms every) {
    std::vector<std::pair<ms, std::string>> steps{{0ms, std::move(first)}};
    for (std::size_t i = 0; i < bytes; ++i) steps.push_back({every, "x"});
    return steps;
  };
  auto steady = [](std::string first, std::size_t pieces, std::size_t size, ms every) {
    std::vector<std::pair<ms, std::string>> steps{{0ms, std::move(first)}};
    for (std::size_t i = 0; i < pieces; ++i) steps.push_back({every, std::string(size, 's')});
    return steps;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<ms, std::string>> steps;
    int status;
    ms earliest, latest;  // when the answer comes (408: and the close)
  };
  const std::string post = "POST /api HTTP/1.1\r\nHost: x\r\n";
  const std::vector<Case> cases = {
      {"declared length, a byte at a time", drip(post + "Content-Length: 100\r\n\r\n", 30, 150ms), 408, kWindow - 100ms, 2 * kWindow},
      {"chunked, a byte at a time", drip(post + "Transfer-Encoding: chunked\r\n\r\n64\r\n", 30, 150ms), 408, kWindow - 100ms, 2 * kWindow},
      {"much at first, then a byte at a time", drip(post + "Content-Length: 1048576\r\n\r\n" + std::string(512 << 10, 'f'), 30, 150ms), 408,
       kWindow - 100ms, 3 * kWindow},
      {"streamed upload, a byte at a time after 5 MiB",
       drip("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" + std::string(5 << 20, 'u'), 30, 150ms), 408,
       kWindow - 100ms, 3 * kWindow},
      // 3 KiB each half second for 2.5 s: slow, but over the rate.
      {"slow but over the rate", steady(post + "Content-Length: 15360\r\n\r\n", 5, 3072, 500ms), 200, 2s, 4s},
  };
  Conns cs;
  cs.open(srv.port(), cases.size());
  Senders send;
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < cases.size(); ++i) send.script(cs.fds[i], cases[i].steps);
  for (int round = 0; round < 3; ++round) {
    cs.pollUntil(Clock::now() + 600ms, [] { return false; });
    expectHonestServed(c, "beside the trickles");
  }
  cs.pollUntil(t0 + 6s, [&] {
    for (std::size_t i = 0; i < cases.size(); ++i)
      if (cases[i].status == 200 ? cs.got[i].find("\r\n\r\nread") == std::string::npos : !cs.closed[i]) return false;
    return true;
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(statusOf(cs.got[i]), tc.status) << cs.got[i].substr(0, 100);
    if (tc.status == 408) {
      ASSERT_TRUE(cs.closed[i]);
      EXPECT_GE(cs.closedAt[i] - t0, tc.earliest);
      EXPECT_LE(cs.closedAt[i] - t0, tc.latest);
    } else {
      EXPECT_NE(cs.got[i].find("read 15360"), std::string::npos);
      EXPECT_FALSE(cs.closed[i]);
    }
  }
}

// Uploads (bodies too large to read ahead, streamed by their handlers)
// hold a worker while they arrive, so only a quarter of the workers may
// run them at once. More stalled uploads than there are workers: those in
// progress hold two of the eight, the others are answered 503 after a
// moment's wait, an honest client is served at once throughout, and the
// stalled ones in progress end at the rate rule.
TEST(Availability, StalledUploadsLeaveWorkersFree) {
  constexpr ms kWindow = 2s;
  constexpr std::size_t kUploads = 12;
  std::atomic<int> uploading{0};
  Served srv([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/ping") return w.write("pong");
    if (r.path() != "/upload") return w.write("read " + std::to_string(r.readBody().size()));
    ++uploading;
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{uploading};
    try {
      auto form = parseMultipart(r);
      w.write("uploaded");
    } catch (const MultipartError&) {
      plainError(w, "invalid multipart form", 400);
    }
  }, /*bodyTimeout=*/30s, 60s, /*workers=*/8, [&](ServerOptions& o) {
    o.bodyMinRate = 1024;
    o.bodyRateWindow = kWindow;
    o.addressSharePercent = 0;  // every client here has one address: the places as a whole
  });
  HttpClient c(srv.url());
  expectHonestServed(c, "before");

  Conns cs;
  cs.open(srv.port(), kUploads);
  auto t0 = Clock::now();
  for (int fd : cs.fds)
    sendAll(fd, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 100000000\r\n\r\n"
                "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"v.mp4\"\r\n\r\nfirst bytes");
  for (int i = 0; i < 4; ++i) {
    expectHonestServed(c, "beside the stalled uploads");
    EXPECT_LE(uploading.load(), 2);
    cs.pollUntil(Clock::now() + 300ms, [] { return false; });
  }
  cs.pollUntil(t0 + kWindow + 3s, [&] { return cs.closedCount() == kUploads; });
  std::size_t refused = 0, cut = 0;
  for (std::size_t i = 0; i < kUploads; ++i) {
    ASSERT_TRUE(cs.closed[i]) << "upload " << i << " left open";
    int st = statusOf(cs.got[i]);
    if (st == 503) {
      ++refused;
      EXPECT_GE(cs.closedAt[i] - t0, 900ms);
      EXPECT_NE(cs.got[i].find("too many uploads"), std::string::npos);
    } else {
      EXPECT_EQ(st, 408) << cs.got[i].substr(0, 100);
      EXPECT_GE(cs.closedAt[i] - t0, kWindow - 100ms);
      ++cut;
    }
  }
  EXPECT_EQ(cut, 2u);
  EXPECT_EQ(refused, kUploads - 2);
  auto until = Clock::now() + 2s;
  while (uploading.load() != 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(uploading.load(), 0);
  expectHonestServed(c, "after");
}

// A kept-alive connection with no next request is closed after the idle
// time-out; a held event stream is not idle and stays open.
class QuietSource final : public EventSource {
 public:
  std::optional<StreamEvent> tryNext() override { return std::nullopt; }
  bool done() override { return false; }
  void notify(std::function<void()>) override {}
  void close() override {}
};

TEST(Availability, IdleKeepAliveClosedStreamsKept) {
  constexpr ms kIdle = 800ms;
  Served srv([](ResponseWriter& w, Request& r) {
    if (r.path() == "/events") {
      auto s = EventStream::open(w);
      s->forward(std::make_unique<QuietSource>(), 0ms);
      return;
    }
    w.write("ok");
  }, 30s, kIdle);

  Conns cs;
  cs.open(srv.port(), 2);
  sendAll(cs.fds[0], "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  sendAll(cs.fds[1], "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  auto t0 = Clock::now();
  cs.pollUntil(t0 + 3s, [&] { return cs.closed[0]; });
  ASSERT_TRUE(cs.closed[0]) << "idle connection left open";
  EXPECT_NE(cs.got[0].find("\r\n\r\nok"), std::string::npos);
  EXPECT_GE(cs.closedAt[0] - t0, kIdle - 50ms);
  cs.pollUntil(t0 + 3 * kIdle, [] { return false; });
  EXPECT_FALSE(cs.closed[1]) << "event stream closed as idle";
  EXPECT_NE(cs.got[1].find("text/event-stream"), std::string::npos);

  // Between requests that come in time the connection is kept.
  HttpClient c(srv.url());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c.get("/").body, "ok");
    std::this_thread::sleep_for(kIdle / 2);
  }
}

// A field value (or name) too large for the field store is answered 431
// like any header over the bound.
TEST(Availability, HugeHeaderFieldIs431) {
  Served srv([](ResponseWriter& w, Request& r) { w.write("ok" + r.readBody()); }, 30s, 60s);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"value over 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n"},
      {"name over 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') + ": v\r\n\r\n"},
      {"chunked trailer over 64 KiB",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n"},
  };
  for (const auto& [what, request] : cases) {
    SCOPED_TRACE(what);
    Conns cs;
    cs.open(srv.port(), 1);
    sendAll(cs.fds[0], request);
    cs.pollUntil(Clock::now() + 3s, [&] { return cs.closed[0]; });
    EXPECT_TRUE(cs.closed[0]);
    int status = cs.got[0].size() >= 12 ? std::atoi(cs.got[0].substr(9, 3).c_str()) : 0;
    // A trailer is part of the body: broken on the wire, 400.
    EXPECT_EQ(status, std::string_view(what).find("trailer") != std::string_view::npos ? 400 : 431) << cs.got[0].substr(0, 100);
  }
  HttpClient c(srv.url());
  Headers h;
  h.set("X-Big", std::string(60000, 'a'));  // under the field bound: served
  EXPECT_EQ(c.get("/", h).body, "ok");
}

// ---- a server short of descriptors, in a process of its own ----

constexpr const char* kChildEnv = "VELORA_TEST_DESCRIPTOR_CHILD";

// Run as the child of DescriptorLimit.IdleConnectionsMakeRoom: lowers its
// own open-file limit, serves on a loopback port (written to standard output
// as "PORT <n>") and ends when its standard input does.
TEST(DescriptorLimit, ChildServer) {
  const char* spec = std::getenv(kChildEnv);
  if (!spec) GTEST_SKIP() << "runs only as the child process of DescriptorLimit.IdleConnectionsMakeRoom";
  long limit = 0, idle = 0;
  ASSERT_EQ(std::sscanf(spec, "%ld,%ld", &limit, &idle), 2);
  // A sanitizer's check of a virtual call it has not seen yet needs a
  // descriptor of its own (and takes it for a bad object without one): the
  // logger the server uses when out of descriptors is called once first.
  spdlog::info("descriptor-limited server: {} descriptors", limit);
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  Served srv([](ResponseWriter& w, Request&) { w.write("ok"); }, 30s, ms(idle));
  std::printf("PORT %u\n", static_cast<unsigned>(srv.port()));
  std::fflush(stdout);
  char b;
  while (::read(0, &b, 1) > 0) {
  }
}

// 1,000 kept-alive connections on a server allowed 600 descriptors: those
// it could not accept wait, the idle ones are closed by the time-out, and
// then every waiting client is served, the newcomer included.
TEST(DescriptorLimit, IdleConnectionsMakeRoom) {
  constexpr int kLimit = 600, kConns = 1000;
  constexpr ms kIdle = 1500ms;
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 1200) GTEST_SKIP() << "needs 1,200 descriptors for the clients";
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 1200) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(rl.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }

  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildEnv) + "=" + std::to_string(kLimit) + "," + std::to_string(kIdle.count()));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=DescriptorLimit.ChildServer";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_EQ(rc, 0) << std::strerror(rc);
  struct Reap {
    pid_t pid;
    int in, out;
    ~Reap() {
      ::close(in);  // the child's cue to stop
      int st = 0;
      ::waitpid(pid, &st, 0);
      ::close(out);
    }
  } reap{pid, in[1], out[0]};

  // The child's port, after whatever the test runner prints first.
  std::string text;
  std::uint16_t port = 0;
  auto until = Clock::now() + 20s;
  while (port == 0 && Clock::now() < until) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (auto at = text.find("PORT "); at != std::string::npos && text.find('\n', at) != std::string::npos)
      port = static_cast<std::uint16_t>(std::atoi(text.c_str() + at + 5));
  }
  ASSERT_NE(port, 0) << "child server did not start: " << text;

  Conns idle;
  idle.open(port, kConns);
  for (int fd : idle.fds) sendAll(fd, "GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  // What the server could take is answered and then sits idle; the rest
  // wait for a descriptor.
  idle.pollUntil(Clock::now() + kIdle / 2, [] { return false; });
  std::size_t first = idle.answeredCount();
  EXPECT_GT(first, 100u);
  EXPECT_LT(first, static_cast<std::size_t>(kLimit)) << "the descriptor limit did not bite";
  EXPECT_EQ(idle.closedCount(), 0u);

  Conns late;
  late.open(port, 1);
  auto t0 = Clock::now();
  sendAll(late.fds[0], "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  late.pollUntil(t0 + 3 * kIdle + 5s, [&] { return late.got[0].find("\r\n\r\nok") != std::string::npos; });
  EXPECT_EQ(late.got[0].substr(0, 13), "HTTP/1.1 200 ") << "the new client was never served";
  EXPECT_LT(Clock::now() - t0, 2 * kIdle + 3s);

  // Every idle client was answered and then closed by the time-out.
  idle.pollUntil(Clock::now() + 2 * kIdle + 5s, [&] { return idle.closedCount() == idle.fds.size(); });
  EXPECT_EQ(idle.closedCount(), idle.fds.size());
  EXPECT_EQ(idle.answeredCount(), idle.fds.size());
}

}  // namespace
}  // namespace velora::http
