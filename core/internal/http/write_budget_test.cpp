// What clients can make the server hold beyond their requests: the answers
// queued to clients that do not read (each connection's queue, and one
// bound over all of them), the large answers spilled to disk for them (and
// their own bound), and the connections one address keeps open.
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
#include "testing/loopback.hpp"
#include "testing/process_memory.hpp"
#include "testing/temp_dir.hpp"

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

using testing::residentBytes;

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
  return testing::connectFrom(port, testing::Dial{from ? from : "", tinyWindow ? 4096 : 0});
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
// process holds for its readers is what the server holds for them; its
// bytes differ from place to place, so that a reordered piece shows.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return s;
}

struct Answers {
  std::string large = patterned(8 * MiB);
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

// 24 clients that ask for an 8 MiB answer and never read: each answer is
// larger than its connection's queue can take, so it is spilled to an
// unlinked file and its handler returns at once (all within 10 s, no
// worker held); the process grows by less than 64 MiB (their answers whole
// would be 192 MiB), the disk charge is the answers' bytes, and each holds
// one more descriptor. An honest client's small answers take under a
// second, and a client that reads a spilled answer slowly gets it whole
// and byte-exact. Once the clients leave, the files are closed: the disk
// charge and the descriptors are back where they were within 5 s.
TEST(AnswerBackpressure, NonReadersOfLargeAnswersCostTheirQueues) {
  constexpr int kReaders = 24;
  Answers answers;
  testing::TempDir spills("velora-spill");
  testsupport::LoopbackServer srv(handlerOf(answers), kReaders + 8, [&](ServerOptions& o) {
    o.writeTimeout = 20s;
    o.spillDir = spills.path();
  });
  {  // warm: threads, buffers and one whole large answer
    HttpClient warm(srv.url());
    EXPECT_EQ(warm.get("/large").body, answers.large);
  }
  ASSERT_TRUE(waitUntil([&] { return srv.server().spillDiskInUse() == 0; }, 5s));
  answers.returned = 0;
  const std::size_t base = residentBytes();
  const std::size_t baseFds = openDescriptors();

  std::vector<std::unique_ptr<Fd>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<Fd>(dial(srv.port(), nullptr, true)));
    sendGet(readers.back()->fd, "/large");
  }
  EXPECT_TRUE(waitUntil([&] { return answers.returned == kReaders; }, 10s))
      << answers.returned << " of " << kReaders << " handlers returned while their clients read nothing";
  EXPECT_EQ(srv.server().spillDiskInUse(), kReaders * answers.large.size());
  std::this_thread::sleep_for(200ms);
  const std::size_t grown = residentBytes() - std::min(base, residentBytes());
  EXPECT_LT(grown, 64 * MiB) << "resident memory grew by " << grown / MiB << " MiB for " << kReaders << " readers";
  // Each reader: its socket, the server's and the spill file (this process holds all three).
  EXPECT_LE(openDescriptors(), baseFds + 3 * kReaders + 2);

  expectHonestAnswers(srv.url(), answers, 1s);

  {  // a spilled answer read slowly: whole, in order, with its length
    Fd slow(dial(srv.port(), nullptr, true));
    sendGet(slow.fd, "/large");
    ASSERT_TRUE(waitUntil([&] { return answers.returned == kReaders + 1; }, 10s));
    std::string got;
    auto until = Clock::now() + 20s;
    std::size_t end = std::string::npos;
    while (Clock::now() < until) {
      pollfd p{slow.fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(slow.fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (got.size() % (256 << 10) < sizeof buf) std::this_thread::sleep_for(2ms);  // a slow reader
      if (end == std::string::npos) end = got.find("\r\n\r\n");
      if (end != std::string::npos && got.size() >= end + 4 + answers.large.size()) break;
    }
    ASSERT_NE(end, std::string::npos) << "no answer head";
    EXPECT_NE(got.find("Content-Length: " + std::to_string(answers.large.size()) + "\r\n"), std::string::npos) << got.substr(0, end);
    EXPECT_TRUE(got.compare(end + 4, std::string::npos, answers.large) == 0)
        << "the spilled answer differs from what the handler wrote (" << got.size() - end - 4 << " bytes)";
  }

  readers.clear();
  EXPECT_TRUE(waitUntil([&] { return srv.server().spillDiskInUse() == 0; }, 5s)) << srv.server().spillDiskInUse();
  EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= baseFds + 2; }, 5s)) << openDescriptors() - baseFds << " descriptors more";
  EXPECT_EQ(srv.server().answerMemoryInUse(), 0u);
}

// With the spill bound full, a writer waits for its client as without one:
// a bound of 20 MiB takes two 8 MiB answers of 6 non-readers, the other
// four handlers wait with no more than their queues queued (the disk charge
// stays at 16 MiB), honest answers still take under a second, and once the
// clients leave every handler returns and nothing stays charged.
TEST(AnswerBackpressure, FullSpillBoundFallsBackToWaiting) {
  constexpr int kReaders = 6;
  Answers answers;
  testing::TempDir spills("velora-spill");
  testsupport::LoopbackServer srv(handlerOf(answers), kReaders + 8, [&](ServerOptions& o) {
    o.writeTimeout = 20s;
    o.spillDir = spills.path();
    o.spillDisk = 20 * MiB;
  });
  std::vector<std::unique_ptr<Fd>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<Fd>(dial(srv.port(), nullptr, true)));
    sendGet(readers.back()->fd, "/large");
  }
  ASSERT_TRUE(waitUntil([&] { return answers.returned == 2 && answers.running == kReaders - 2; }, 10s))
      << answers.returned << " returned, " << answers.running << " running";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(answers.returned, 2);
  EXPECT_EQ(srv.server().spillDiskInUse(), 2 * answers.large.size());
  EXPECT_LE(srv.server().answerMemoryInUse(), (kReaders - 2) * (kQueue + kPiece));

  expectHonestAnswers(srv.url(), answers, 1s);

  readers.clear();
  EXPECT_TRUE(waitUntil([&] { return answers.returned == kReaders; }, 10s)) << answers.returned << " handlers returned";
  EXPECT_TRUE(waitUntil([&] { return srv.server().spillDiskInUse() == 0 && srv.server().answerMemoryInUse() == 0; }, 5s));
}

// Without spilling, and with a server-wide bound of 2 MiB, 16 non-readers would need 3.5 MiB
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
    o.spillDisk = 0;  // every writer waits for its client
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

// The budget itself: first come, first served (a small charge that would
// fit waits behind a large one in line), and a waiter whose connection
// ends, or whose deadline passes, leaves without the bytes.
TEST(AnswerBackpressure, BudgetServesWaitersInOrder) {
  detail::WriteBudget b(100);
  auto far = Clock::now() + 10s;
  ASSERT_TRUE(b.take(80, far, {}));
  std::thread big([&] { EXPECT_TRUE(b.take(60, Clock::now() + 10s, {})); });
  ASSERT_TRUE(waitUntil([&] { return b.waiting() == 1; }, 5s));
  std::atomic<bool> smallDone{false};
  std::atomic<std::size_t> usedAtSmall{0};
  std::thread small([&] {
    EXPECT_TRUE(b.take(10, Clock::now() + 10s, {}));
    usedAtSmall = b.used();
    smallDone = true;
  });
  ASSERT_TRUE(waitUntil([&] { return b.waiting() == 2; }, 5s));
  b.give(30);  // 50 used: the small charge fits, the large one first in line does not
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(smallDone) << "a later small charge went before the large one in line";
  b.give(50);
  big.join();
  small.join();
  EXPECT_EQ(usedAtSmall.load(), 70u) << "the small charge was served before the large one";
  EXPECT_EQ(b.used(), 70u);

  std::atomic<bool> gone{false};
  std::thread leaver([&] { EXPECT_FALSE(b.take(50, Clock::now() + 10s, [&] { return gone.load(); })); });
  ASSERT_TRUE(waitUntil([&] { return b.waiting() == 1; }, 5s));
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
