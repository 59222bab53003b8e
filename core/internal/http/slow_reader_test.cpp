// The frame under clients that ask for large answers and read them slowly
// or not at all: no worker waits on them for a file, an answer built in
// memory holds at most the connection's queue while its handler waits (see
// write_budget_test.cpp), an answer that makes no progress
// for the write time-out ends its connection, and one that keeps moving,
// however slowly, is sent whole. Loopback only; each case ends within a few
// seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http.hpp"
#include "http/test_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace velora::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpClient;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// Far more than the kernel's buffers on both sides of a loopback connection
// hold for a client with a tiny receive window (a few MiB).
constexpr std::uint64_t kFileSize = 16 << 20;
constexpr std::size_t kMemoryAnswer = 8 << 20;
constexpr std::size_t kPiece = 64 << 10;

// The real server on a loopback port with a small worker pool.
class Served : public testsupport::LoopbackServer {
 public:
  Served(Handler h, ms writeTimeout, int workers)
      : LoopbackServer(std::move(h), workers, [&](ServerOptions& o) { o.writeTimeout = writeTimeout; }) {}
};

// A client with a tiny receive buffer that has sent one GET.
class SlowClient {
 public:
  SlowClient(std::uint16_t port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // before connecting: sets the window
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) throw std::runtime_error("send failed");
  }
  ~SlowClient() { ::close(fd_); }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;

  // Reads for up to the time, stopping once more than limit bytes came in
  // this call; false once the server has closed.
  bool read(ms timeout, std::size_t limit = SIZE_MAX) {
    auto until = Clock::now() + timeout;
    std::size_t took = 0;
    while (took <= limit) {
      auto left = std::chrono::duration_cast<ms>(until - Clock::now()).count();
      if (left <= 0) return true;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return true;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      took += static_cast<std::size_t>(n);
      received += static_cast<std::size_t>(n);
      if (head.size() < 4096) head.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), 4096 - head.size()));
    }
    return true;
  }

  std::size_t received = 0;
  std::string head;  // the first bytes received

 private:
  int fd_ = -1;
};

// Handlers of large answers, counting the ones that have run to their end.
struct Answers {
  explicit Answers(std::string file) : file_(std::move(file)) {}

  void serve(ResponseWriter& w, Request& r) {
    const std::string& p = r.path();
    if (p == "/api") {
      w.write("ok");
      return;
    }
    struct Done {
      Answers* a;
      ~Done() {
        std::lock_guard lk(a->mu);
        ++a->returned;
        a->cv.notify_all();
      }
    } done{this};
    if (p == "/big") {
      serveFile(w, r, file_);
    } else if (p == "/one-write") {
      w.write(std::string(kMemoryAnswer, 'm'));  // an answer built in memory, written at once
    } else if (p == "/pieces") {
      // A streamed answer, written piece by piece.
      w.header().set("Content-Length", std::to_string(kFileSize));
      std::string piece(kPiece, 'p');
      try {
        for (std::uint64_t sent = 0; sent < kFileSize; sent += kPiece) w.write(piece);
      } catch (const ClientGone&) {
        std::lock_guard lk(mu);
        gone.push_back(Clock::now());
        cv.notify_all();
        throw;
      }
    }
  }

  // Waits until n handlers of large answers have returned.
  bool waitReturned(int n, ms timeout) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return returned >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  int returned = 0;
  std::vector<Clock::time_point> gone;  // when a streaming handler got ClientGone

 private:
  std::string file_;
};

struct BigFile {
  testing::TempDir dir{"velora-slow"};
  std::string path = dir.file("video.mp4");
  BigFile() {
    { std::ofstream(path) << ""; }
    fs::resize_file(path, kFileSize);  // sparse: quick to make, read like any other
  }
};

// Many clients that ask for large files and never read hold no worker:
// with four workers, every handler has returned and an honest client's
// requests keep answering at once. (A handler that writes more than its
// connection's queue holds waits for its client instead.)
TEST(SlowReaders, HoldNoWorker) {
  BigFile file;
  Answers answers(file.path);
  Served srv([&](ResponseWriter& w, Request& r) { answers.serve(w, r); }, 30s, /*workers=*/4);

  constexpr int kFileReaders = 50;
  std::vector<std::unique_ptr<SlowClient>> slow;
  for (int i = 0; i < kFileReaders; ++i) slow.push_back(std::make_unique<SlowClient>(srv.port(), "/big"));
  EXPECT_TRUE(answers.waitReturned(kFileReaders, 10s))
      << answers.returned << " of " << kFileReaders << " handlers returned: the others wait on their clients";

  testing::HttpClientOptions o;
  o.timeout = 3s;
  HttpClient honest(srv.url(), o);
  for (int i = 0; i < 10; ++i) {
    auto t = Clock::now();
    try {
      auto res = honest.get("/api");
      EXPECT_EQ(res.body, "ok");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "request " << i << ": " << e.what();
    }
    EXPECT_LT(Clock::now() - t, 1s) << "request " << i << " waited behind the slow readers";
  }
  // A file answer to a client that reads is still what it was.
  http::Headers range;
  range.set("Range", "bytes=100-199");
  auto part = honest.get("/big", range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 100-199/" + std::to_string(kFileSize));
  EXPECT_EQ(part.body, std::string(100, '\0'));

  // The slow readers are still being served: each has its answer's head.
  for (auto& c : slow) {
    EXPECT_TRUE(c->read(2s, 1));
    EXPECT_EQ(c->head.substr(0, 13), "HTTP/1.1 200 ");
  }
}

// A client that takes nothing of its answer for the write time-out loses
// its connection, whichever way the answer is written; a handler still
// writing is told the client is gone, and the workers are free again.
TEST(SlowReaders, NoProgressEndsTheConnection) {
  constexpr ms kWriteTimeout = 500ms;
  BigFile file;
  Answers answers(file.path);
  Served srv([&](ResponseWriter& w, Request& r) { answers.serve(w, r); }, kWriteTimeout, /*workers=*/2);

  struct Case {
    const char* path;
    std::size_t full;  // the body's size
  } cases[] = {{"/big", kFileSize}, {"/one-write", kMemoryAnswer}, {"/pieces", kFileSize}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto t0 = Clock::now();
    SlowClient c(srv.port(), tc.path);
    if (std::string(tc.path) == "/pieces") {
      std::unique_lock lk(answers.mu);
      ASSERT_TRUE(answers.cv.wait_for(lk, 5s, [&] { return !answers.gone.empty(); })) << "the handler still waits on its client";
      EXPECT_GE(answers.gone.back() - t0, kWriteTimeout - 50ms);
    }
    // Not a byte read for several time-outs; then all that is left comes
    // at once, and the connection ends short of the answer.
    std::this_thread::sleep_until(t0 + 4 * kWriteTimeout);
    EXPECT_FALSE(c.read(5s)) << "connection left open";
    EXPECT_EQ(c.head.substr(0, 13), "HTTP/1.1 200 ");
    EXPECT_LT(c.received, tc.full);
  }
  HttpClient honest(srv.url());
  EXPECT_EQ(honest.get("/api").body, "ok");
  EXPECT_TRUE(answers.waitReturned(3, 2s));
}

// The time-out is one without progress: a client that stops for less than
// it between reads gets the whole answer, though that takes far longer.
TEST(SlowReaders, ProgressKeepsTheAnswerGoing) {
  // Pauses of 300 ms, four times shorter than the time-out, so that a
  // loaded machine's late wake-ups do not make one of them a stall.
  constexpr ms kWriteTimeout = 1200ms;
  BigFile file;
  Answers answers(file.path);
  Served srv([&](ResponseWriter& w, Request& r) { answers.serve(w, r); }, kWriteTimeout, /*workers=*/2);

  auto t0 = Clock::now();
  SlowClient c(srv.port(), "/big");
  bool open = true;
  while (open && c.received < kFileSize && Clock::now() - t0 < 40s) {
    std::this_thread::sleep_for(300ms);
    open = c.read(2s, 1 << 20);
  }
  auto took = Clock::now() - t0;
  EXPECT_TRUE(open && c.read(100ms)) << "closed after " << c.received << " bytes";
  auto headEnd = c.head.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(c.received, headEnd + 4 + kFileSize);
  EXPECT_GT(took, 2 * kWriteTimeout);
}

// A held event stream keeps its own rule: a reader that takes nothing for
// longer than the write time-out is not cut, and gets what follows.
class Backlog final : public EventSource {
 public:
  explicit Backlog(int n) : left_(n) {}
  std::optional<StreamEvent> tryNext() override {
    if (left_ == 0) return std::nullopt;
    --left_;
    return StreamEvent{"chunk", std::string(32 << 10, 'e')};
  }
  bool done() override { return false; }
  void notify(std::function<void()>) override {}
  void close() override {}

 private:
  int left_;
};

TEST(SlowReaders, HeldStreamsAreNotCut) {
  constexpr ms kWriteTimeout = 300ms;
  static constexpr int kEvents = 160;  // about 5 MiB
  Served srv([](ResponseWriter& w, Request&) {
    auto s = EventStream::open(w);
    s->forward(std::make_unique<Backlog>(kEvents), 0ms);
  }, kWriteTimeout, 2);
  auto t0 = Clock::now();
  SlowClient c(srv.port(), "/events");
  std::this_thread::sleep_until(t0 + 5 * kWriteTimeout);
  const std::size_t event = std::string("event: chunk\ndata: \n\n").size() + (32 << 10);
  bool open = true;
  while (open && c.received < kEvents * event && Clock::now() - t0 < 15s) open = c.read(3s, 1 << 20);
  EXPECT_TRUE(open) << "stream cut after " << c.received << " bytes";
  EXPECT_GE(c.received, kEvents * event);
}

}  // namespace
}  // namespace velora::http
