// The relay's display-log bundle against the built executable: a box whose
// displays have filled their log files sends the bundle as it reads them,
// one at a time, so that clients that ask for it and never read cost the box
// its write queue and not the archive, while the screens' manifests keep
// being answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "halvo/common.hpp"
#include "halvo/halvo.hpp"
#include "json/json.hpp"
#include "process_test/child.hpp"
#include "process_test/relay_harness.hpp"
#include "testing/http_client.hpp"
#include "testing/process_memory.hpp"
#include "testing/temp_dir.hpp"

namespace velora::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kToken = "technician-token-0123456789";

// The resident set of a process in KiB (0 when it cannot be read).
long rssKiB(pid_t pid) { return static_cast<long>(testing::residentBytes(pid) >> 10); }

// The highest resident set seen while it runs.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid) : pid_(pid), t_([this] {
    while (!done_) {
      peak_ = std::max(peak_.load(), rssKiB(pid_));
      std::this_thread::sleep_for(10ms);
    }
  }) {}
  ~RssWatch() { stop(); }
  long stop() {
    done_ = true;
    if (t_.joinable()) t_.join();
    return peak_;
  }

 private:
  pid_t pid_;
  std::atomic<bool> done_{false};
  std::atomic<long> peak_{0};
  std::thread t_;
};

// A client that sends one request and reads only what it is told to, with
// a small receive window.
class RawClient {
 public:
  RawClient(std::uint16_t port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("send");
  }
  ~RawClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Up to n bytes of the answer, waiting at most limit for the first.
  std::string readSome(std::size_t n, std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
    std::string b(n, '\0');
    ssize_t got = ::recv(fd_, b.data(), n, 0);
    b.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return b;
  }

 private:
  int fd_ = -1;
};

std::string bundleRequest() {
  return "GET /api/v2/halvo/node-logs.zip HTTP/1.1\r\nHost: box\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
}

// What Python's zipfile makes of an archive: its entry count and the first
// bad entry ("None" when all are whole).
std::string zipSummary(const std::string& path) {
  const std::string cmd = "/usr/bin/python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                          "print(len(z.infolist()), z.testzip())' " + path + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[512];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// 12 displays each send three uploads of 1 MB (36 MB of logs, stamped now).
// The box runs with a small sanitizer quarantine, so that freed memory is
// reused as it is in a plain build and the resident set shows what is held.
// Bounds: the box grows less than 32 MiB over its level after the uploads
// while two clients ask for the bundle and never read, and while a third
// reads all of it (the bundle, about 20 MB, made in memory took the logs,
// the archive and a copy of it: over 70 MB); the honest manifests of the screens meanwhile all answer 200, their
// p99 under 500 ms.
TEST(RelayNodeLogs, TheBundleIsStreamedOneAtATimeWhileScreensKeepTheirManifests) {
  constexpr int kDisplays = 12;
  testing::TempDir data("velora-relay-logs");
  {
    json::Value all = json::Value::object();
    for (int i = 0; i < kDisplays; ++i) {
      json::Value rec = json::Value::object();
      rec["ZoneID"] = "z1";
      rec["SlotNo"] = 1;
      rec["KeyHash"] = halvo::hashDisplayKeyLocal(fmt::format("k{}", i));
      rec["Manifest"] = json::Value::parse(R"({"serverTime":"t","version":"v1","zoneId":"z1","slotNo":1,"files":[]})");
      all[fmt::format("d{:02}", i)] = rec;
    }
    std::ofstream(data.file("halvo-display-manifests.json")) << all.dump();
  }
  RelayProcess relay("http://127.0.0.1:9", data.path(), {"-relay-mdns-disable"},
                     {"VELORA_RELAY_NODE_LOGS_TOKEN=" + kToken, "ASAN_OPTIONS=quarantine_size_mb=8"});
  const pid_t pid = relay.child().pid();
  testing::HttpClient screens(relay.url());

  std::mt19937_64 rng(42);
  const std::string stamp = "[" + halvo::rfc3339(std::chrono::system_clock::now()) + "] ";
  for (int i = 0; i < kDisplays; ++i) {
    http::Headers key;
    key.set("X-Display-Key", fmt::format("k{}", i));
    for (int part = 0; part < 3; ++part) {
      std::string body;
      body.reserve(1'000'100);
      // Lines of about 1 KB in random hex digits.
      while (body.size() < 1'000'000) {
        body += stamp;
        for (int w = 0; w < 60; ++w)
          for (std::uint64_t v = rng(), d = 0; d < 16; ++d, v >>= 4) body += "0123456789abcdef"[v & 15];
        body += '\n';
      }
      auto res = screens.post(fmt::format("/api/v2/displays/d{:02}/logs", i), body, key);
      ASSERT_EQ(res.status, 204) << res.body;
    }
  }
  const long base = rssKiB(pid);
  ASSERT_GT(base, 0);
  RssWatch watch(pid);

  // Two clients ask at once and never read: one holds the bundle, the
  // other is told to come back.
  RawClient a(relay.port(), bundleRequest());
  RawClient b(relay.port(), bundleRequest());
  const std::string headA = a.readSome(4096, 10s), headB = b.readSome(4096, 10s);
  const bool aSends = headA.rfind("HTTP/1.1 200", 0) == 0;
  const std::string& busy = aSends ? headB : headA;
  EXPECT_TRUE(aSends || headB.rfind("HTTP/1.1 200", 0) == 0) << headA << "\n--\n" << headB;
  EXPECT_EQ(busy.rfind("HTTP/1.1 503", 0), 0u) << busy;
  EXPECT_NE(busy.find("another node-log bundle is being sent"), std::string::npos) << busy;

  http::Headers screenKey;
  screenKey.set("X-Display-Key", "k3");
  std::vector<double> ms;
  for (int i = 0; i < 200; ++i) {
    const auto t0 = Clock::now();
    auto res = screens.get("/api/v2/displays/d03/manifest", screenKey);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ASSERT_EQ(res.status, 200) << res.body;
  }
  std::sort(ms.begin(), ms.end());
  const double p99 = ms[ms.size() * 99 / 100];
  EXPECT_LT(p99, 500.0);
  const long heldKiB = watch.stop() - base;
  EXPECT_LT(heldKiB, 32 * 1024) << "grew " << heldKiB << " KiB while two bundle clients did not read";

  // Once the slow clients leave, a client that reads gets the whole bundle.
  a.close();
  b.close();
  http::Headers token;
  token.set("Authorization", "Bearer " + kToken);
  RssWatch whole(pid);
  testing::HttpResponse res;
  const auto end = Clock::now() + 20s;
  do {
    res = screens.get("/api/v2/halvo/node-logs.zip", token);
  } while (res.status == 503 && Clock::now() < end && (std::this_thread::sleep_for(50ms), true));
  const long wholeKiB = whole.stop() - base;
  ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
  EXPECT_GT(res.body.size(), 16'000'000u);
  EXPECT_LT(wholeKiB, 32 * 1024) << "grew " << wholeKiB << " KiB while a " << res.body.size() << "-byte bundle went out";
  const std::string zipPath = data.file("bundle.zip");
  std::ofstream(zipPath, std::ios::binary) << res.body;
  EXPECT_EQ(zipSummary(zipPath), fmt::format("{} None\n", kDisplays));
  std::printf("honest manifest p99 %.1f ms; growth with two non-reading bundle clients %ld KiB, while one %zu-byte "
              "bundle was read %ld KiB\n",
              p99, heldKiB, res.body.size(), wholeKiB);
}

}  // namespace
}  // namespace velora::process
