// The frame under clients that hold connections without using them: request
// bodies that stop arriving, idle keep-alive connections on a server short of
// descriptors, and header fields too large for the field store. Loopback
// only; every case ends within a few seconds.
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "http/http.hpp"
#include "testing/http_client.hpp"

extern char** environ;

namespace velora::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// The real server on a loopback port with the given time-outs.
class Served {
 public:
  Served(Handler h, ms bodyTimeout, ms idleTimeout, int workers = 0) {
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = std::move(h);
    o.ioThreads = 2;
    o.workerThreads = workers;
    o.bodyReadTimeout = bodyTimeout;
    o.idleTimeout = idleTimeout;
    srv_ = std::make_unique<Server>(std::move(o));
    srv_->listen();
    thread_ = std::thread([this] { srv_->serve(); });
  }
  ~Served() {
    srv_->shutdown(200ms);
    thread_.join();
    srv_.reset();
  }
  std::uint16_t port() const { return srv_->port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  std::unique_ptr<Server> srv_;
  std::thread thread_;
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
