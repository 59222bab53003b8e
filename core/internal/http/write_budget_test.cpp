// What clients can make the server hold beyond their requests: the answers
// queued to clients that do not read (each connection's queue, and one
// bound over all of them), and the connections one address keeps open.
// The real server on a loopback port, each case bounded in count and time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http.hpp"
#include "http/test_server.hpp"
#include "http/write_budget.hpp"
#include "testing/http_client.hpp"

namespace velora::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

constexpr std::size_t MiB = 1 << 20;
// Each connection's queue (the server's kWriteAhead) and what the writer
// adds beside it while it waits.
constexpr std::size_t kQueue = 256 << 10, kPiece = 32 << 10;

std::size_t residentBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

template <class F>
bool waitUntil(F ok, ms timeout) {
  auto until = Clock::now() + timeout;
  while (!ok()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A loopback client socket, optionally bound to another loopback address
// and with a tiny receive window.
int dial(std::uint16_t port, const char* from = nullptr, bool tinyWindow = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (tinyWindow) {
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // before connecting: sets the window
  }
  if (from) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &b.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  return fd;
}

void sendGet(int fd, const std::string& path) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) throw std::runtime_error("send failed");
}

// What the server sends until it closes, the time is up or stop has come.
std::string readAll(int fd, ms timeout, std::string_view stop = {}) {
  std::string got;
  auto until = Clock::now() + timeout;
  for (;;) {
    if (!stop.empty() && got.find(stop) != std::string::npos) return got;
    auto left = std::chrono::duration_cast<ms>(until - Clock::now()).count();
    if (left <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return got;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

constexpr std::string_view kOK = "\r\n\r\nok";

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { ::close(fd); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// A large answer built in memory and written at once (a long list), a
// middling one and a small one. The large one is shared, so that what the
// process holds for its readers is what the server queues for them.
struct Answers {
  std::string large = std::string(8 * MiB, 'l');
  std::string middle = std::string(48 << 10, 'm');
  std::atomic<int> running{0}, returned{0};

  void serve(ResponseWriter& w, Request& r) {
    if (r.path() == "/small") {
      w.write("ok");
      return;
    }
    if (r.path() == "/middle") {
      w.write(middle);
      return;
    }
    ++running;
    struct Done {
      Answers* a;
      ~Done() {
        --a->running;
        ++a->returned;
      }
    } done{this};
    w.write(large);
  }
};

Handler handlerOf(Answers& a) {
  return [&a](ResponseWriter& w, Request& r) { a.serve(w, r); };
}

// Small and middling answers on one client, each within the bound.
void expectHonestAnswers(const std::string& url, Answers& a, ms bound) {
  testing::HttpClientOptions o;
  o.timeout = 5s;
  HttpClient honest(url, o);
  for (int i = 0; i < 6; ++i) {
    auto t = Clock::now();
    try {
      EXPECT_EQ(honest.get(i % 2 ? "/middle" : "/small").body, i % 2 ? a.middle : "ok");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "honest request " << i << ": " << e.what();
    }
    EXPECT_LT(Clock::now() - t, bound) << "honest request " << i;
  }
}

// 40 clients that ask for an 8 MiB answer and never read: each handler
// waits for its client with no more than the connection's queue queued,
// so the process grows by their queues (10 MiB, 320 MiB if the answers
// were queued whole); an honest client's small answers take under a
// second, and its own 8 MiB answer comes whole within 5 s. Once the
// readers leave, the handlers end and nothing stays charged.
TEST(AnswerBackpressure, NonReadersCostTheirQueues) {
  constexpr int kReaders = 40;
  Answers answers;
  testsupport::LoopbackServer srv(handlerOf(answers), kReaders + 8, [](ServerOptions& o) { o.writeTimeout = 20s; });
  {  // warm: threads, buffers and one whole large answer
    HttpClient warm(srv.url());
    EXPECT_EQ(warm.get("/large").body.size(), answers.large.size());
  }
  answers.returned = 0;
  const std::size_t base = residentBytes();

  std::vector<std::unique_ptr<Fd>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<Fd>(dial(srv.port(), nullptr, true)));
    sendGet(readers.back()->fd, "/large");
  }
  ASSERT_TRUE(waitUntil([&] { return answers.running == kReaders; }, 10s)) << answers.running << " handlers running";
  // Each queue fills as far as its client's socket lets it, then stays.
  std::size_t queued = 0;
  waitUntil([&] {
    std::size_t now = srv.server().answerMemoryInUse();
    bool still = now == queued && now > 0;
    queued = now;
    return still;
  }, 5s);
  std::this_thread::sleep_for(200ms);
  const std::size_t grown = residentBytes() - std::min(base, residentBytes());
  EXPECT_LE(srv.server().answerMemoryInUse(), kReaders * (kQueue + kPiece));
  EXPECT_LT(grown, 96 * MiB) << "resident memory grew by " << grown / MiB << " MiB for " << kReaders << " readers";
  EXPECT_EQ(answers.returned, 0) << "a handler finished though its client reads nothing";

  expectHonestAnswers(srv.url(), answers, 1s);
  auto t = Clock::now();
  HttpClient reader(srv.url());
  EXPECT_EQ(reader.get("/large").body.size(), answers.large.size());
  EXPECT_LT(Clock::now() - t, 5s);

  readers.clear();
  EXPECT_TRUE(waitUntil([&] { return answers.returned == kReaders + 1; }, 10s)) << answers.returned << " handlers returned";
  EXPECT_TRUE(waitUntil([&] { return srv.server().answerMemoryInUse() == 0; }, 5s)) << srv.server().answerMemoryInUse();
}

// With a server-wide bound of 2 MiB, 16 non-readers would need 3.5 MiB
// beyond their free first 64 KiB: the charge never passes the bound (one
// piece over at most), writers beyond it wait their turn, small and
// middling answers still take under a second, an honest reader of a large
// answer gets it whole once the write time-out (1.5 s) has ended the
// non-readers (within 8 s), and every handler has returned.
TEST(AnswerBackpressure, ServerWideBoundIsSharedFairly) {
  constexpr int kReaders = 16;
  constexpr std::size_t kBound = 2 * MiB;
  Answers answers;
  testsupport::LoopbackServer srv(handlerOf(answers), kReaders + 8, [](ServerOptions& o) {
    o.writeTimeout = 1500ms;
    o.answerMemory = kBound;
  });
  std::vector<std::unique_ptr<Fd>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<Fd>(dial(srv.port(), nullptr, true)));
    sendGet(readers.back()->fd, "/large");
  }
  ASSERT_TRUE(waitUntil([&] { return answers.running == kReaders; }, 10s));
  std::atomic<bool> watching{true};
  std::atomic<std::size_t> peak{0};
  std::thread watch([&] {
    while (watching) {
      peak = std::max(peak.load(), srv.server().answerMemoryInUse());
      std::this_thread::sleep_for(2ms);
    }
  });
  EXPECT_TRUE(waitUntil([&] { return srv.server().answerMemoryInUse() + kQueue > kBound; }, 5s))
      << "the non-readers charged only " << srv.server().answerMemoryInUse();

  expectHonestAnswers(srv.url(), answers, 1s);
  auto t = Clock::now();
  testing::HttpClientOptions o;
  o.timeout = 10s;
  HttpClient reader(srv.url(), o);
  try {
    EXPECT_EQ(reader.get("/large").body.size(), answers.large.size());
  } catch (const std::exception& e) {
    ADD_FAILURE() << "honest large answer: " << e.what();
  }
  EXPECT_LT(Clock::now() - t, 8s);
  EXPECT_TRUE(waitUntil([&] { return answers.returned == kReaders + 1; }, 10s)) << answers.returned << " handlers returned";
  watching = false;
  watch.join();
  EXPECT_LE(peak.load(), kBound + kPiece);
  EXPECT_TRUE(waitUntil([&] { return srv.server().answerMemoryInUse() == 0; }, 5s));
}

// The budget itself: first come, first served, and a waiter whose
// connection ends, or whose deadline passes, leaves without the bytes.
TEST(AnswerBackpressure, BudgetServesWaitersInOrder) {
  detail::WriteBudget b(100);
  auto far = Clock::now() + 10s;
  ASSERT_TRUE(b.take(80, far, {}));
  std::vector<int> order;
  std::mutex mu;
  std::thread big([&] {
    EXPECT_TRUE(b.take(60, Clock::now() + 10s, {}));
    std::lock_guard lk(mu);
    order.push_back(60);
  });
  std::this_thread::sleep_for(50ms);  // big is in line first
  std::thread small([&] {
    EXPECT_TRUE(b.take(10, Clock::now() + 10s, {}));  // would fit now, but waits its turn
    std::lock_guard lk(mu);
    order.push_back(10);
  });
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(order.empty());
  }
  b.give(80);
  big.join();
  small.join();
  EXPECT_EQ(order, (std::vector<int>{60, 10}));
  EXPECT_EQ(b.used(), 70u);

  std::atomic<bool> gone{false};
  std::thread leaver([&] { EXPECT_FALSE(b.take(50, Clock::now() + 10s, [&] { return gone.load(); })); });
  std::this_thread::sleep_for(50ms);
  gone = true;
  leaver.join();
  EXPECT_FALSE(b.take(50, Clock::now() + 100ms, {}));
  EXPECT_EQ(b.used(), 70u);
  b.give(70);
  EXPECT_TRUE(b.take(500, far, {})) << "a charge beyond the whole budget waits only for an empty one";
}

// One address may hold at most its cap of open connections: with a cap of
// 8, 40 more from it are answered 503 and closed at once (each within a
// second, the process holding no descriptor for them), while a client of
// another address is served (within a second); a place freed by a closed
// connection is taken again. A cap of 0 admits them all.
TEST(ConnectionsPerAddress, CapRefusesTheRestCheaply) {
  constexpr std::size_t kCap = 8;
  testsupport::LoopbackServer srv([](ResponseWriter& w, Request&) { w.write("ok"); }, 4,
                                  [](ServerOptions& o) { o.connectionsPerAddress = kCap; });
  std::vector<std::unique_ptr<Fd>> held;
  for (std::size_t i = 0; i < kCap; ++i) {
    held.push_back(std::make_unique<Fd>(dial(srv.port())));
    sendGet(held.back()->fd, "/");
    EXPECT_NE(readAll(held.back()->fd, 1s, kOK).find(kOK), std::string::npos) << "connection " << i;
  }
  const std::size_t fds = openDescriptors();
  std::vector<std::unique_ptr<Fd>> refused;
  for (int i = 0; i < 40; ++i) {
    auto t = Clock::now();
    refused.push_back(std::make_unique<Fd>(dial(srv.port())));
    std::string got = readAll(refused.back()->fd, 2s);
    EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << "connection " << i << ": " << got;
    EXPECT_NE(got.find("too many connections from your address"), std::string::npos);
    EXPECT_LT(Clock::now() - t, 1s);
  }
  // The refused sockets are the test's own: the server kept none of them.
  EXPECT_LE(openDescriptors(), fds + refused.size() + 2);

  auto t = Clock::now();
  Fd other(dial(srv.port(), "127.0.0.2"));
  sendGet(other.fd, "/");
  EXPECT_NE(readAll(other.fd, 1s, kOK).find(kOK), std::string::npos) << "another address was refused";
  EXPECT_LT(Clock::now() - t, 1s);

  held.pop_back();
  EXPECT_TRUE(waitUntil([&] {
    Fd again(dial(srv.port()));
    sendGet(again.fd, "/");
    return readAll(again.fd, 300ms, kOK).find(kOK) != std::string::npos;
  }, 5s)) << "the freed place was not given again";
}

TEST(ConnectionsPerAddress, ZeroIsNoCap) {
  testsupport::LoopbackServer srv([](ResponseWriter& w, Request&) { w.write("ok"); }, 4,
                                  [](ServerOptions& o) { o.connectionsPerAddress = 0; });
  std::vector<std::unique_ptr<Fd>> held;
  for (int i = 0; i < 64; ++i) held.push_back(std::make_unique<Fd>(dial(srv.port())));
  for (auto& c : held) sendGet(c->fd, "/");
  for (auto& c : held) EXPECT_NE(readAll(c->fd, 1s, kOK).find(kOK), std::string::npos);
}

}  // namespace
}  // namespace velora::http
