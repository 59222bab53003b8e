// Many clients with a tiny receive window that ask the built executable for
// a large list (an organisation's equipment with long notes) and never read
// it, beside an honest signed-in client from another address. The server
// builds at most a few such answers at once and keeps none of them in
// memory once written: its growth stays near what the clients' queues and
// those few builds hold, and the honest client's small reads are answered
// within a bound while the lists are built.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "json/json.hpp"
#include "model/model.hpp"
#include "process_test/child.hpp"
#include "process_test/equipment_store.hpp"
#include "store/mem_store.hpp"
#include "testing/http_client.hpp"
#include "testing/process_memory.hpp"
#include "testing/temp_dir.hpp"

namespace velora::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kOrg = "org_lists";
const std::string kSession(43, 's');

std::string request(const std::string& path) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nCookie: velora_session={}\r\nX-Requested-With: velora\r\n\r\n",
                     path, kSession);
}

// A client from 127.0.0.2 with a 4 KiB receive window that has sent one
// request and reads only the status line of its answer.
class Unread {
 public:
  Unread(std::uint16_t port, const std::string& path) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    const std::string req = request(path);
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      throw std::runtime_error("send failed");
  }
  ~Unread() { ::close(fd_); }
  Unread(const Unread&) = delete;
  Unread& operator=(const Unread&) = delete;

  // The answer's status once its first line is in (0 before).
  int status() {
    while (line_.find('\n') == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return 0;
      char c;
      if (::recv(fd_, &c, 1, 0) != 1) return -1;
      line_ += c;
    }
    return line_.size() > 12 ? std::atoi(line_.c_str() + 9) : -1;
  }

 private:
  int fd_;
  std::string line_;
};

TEST(UnreadLists, ManyClientsThatDoNotReadALargeListBesideAnHonestOne) {
  testing::TempDir dir("velora-lists");
  constexpr std::size_t kListBytes = 2u << 20;
  constexpr int kReaders = 60;
  writeEquipmentStore(dir.path(),
                      {.orgID = kOrg, .userID = "user_lists", .email = "lists@example.com", .session = kSession,
                       .noteBytes = 4000},
                      kListBytes);
  const auto port = freePort();
  // A small quarantine, so that the sanitizer's hold on freed memory does
  // not hide what the process keeps.
  Child child(veloraBinary(), {"-addr", fmt::format("127.0.0.1:{}", port), "-data", dir.path()},
              {"ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16:thread_local_quarantine_size_kb=256"});
  ASSERT_TRUE(waitServing(child, port, 60s));

  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  http::Headers auth;
  auth.set("Cookie", "velora_session=" + kSession);
  auth.set("X-Requested-With", "velora");
  const std::string list = fmt::format("/api/v1/orgs/{}/equipment", kOrg);
  const std::string small = fmt::format("/api/v1/orgs/{}/locations", kOrg);
  testing::HttpClient honest(base);
  {
    // Warm-up: the list read whole once, the honest client's reads.
    const auto whole = honest.get(list, auth);
    ASSERT_EQ(whole.status, 200);
    ASSERT_GT(whole.body.size(), kListBytes);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(honest.get(small, auth).status, 200);
  }
  const std::size_t baseline = testing::residentBytes(child.pid());
  ASSERT_GT(baseline, 0u);

  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> peak{baseline};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), testing::residentBytes(child.pid()));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::unique_ptr<Unread>> readers;
  for (int i = 0; i < kReaders; ++i) readers.push_back(std::make_unique<Unread>(port, list));

  // The honest client's reads while the lists are built, until every
  // reader has its answer's status.
  std::vector<double> honestMs;
  int honestFailures = 0, answered = 0, busy = 0;
  const auto until = Clock::now() + 120s;
  for (bool all = false; !all && Clock::now() < until;) {
    const auto t = Clock::now();
    if (honest.get(small, auth).status != 200) ++honestFailures;
    honestMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    all = true;
    answered = busy = 0;
    for (auto& r : readers) {
      const int s = r->status();
      if (s == 0) all = false;
      answered += s == 200;
      busy += s == 503;
    }
    std::this_thread::sleep_for(20ms);
  }
  sampling = false;
  sampler.join();

  const double growthMiB = double(peak.load() - baseline) / (1 << 20);
  std::sort(honestMs.begin(), honestMs.end());
  std::printf("unread lists: %d readers of a %.1f MiB list, %d answered, %d busy; honest reads %zu, worst %.0f ms; "
              "RSS %.0f MiB, +%.0f MiB at peak, %.0f MiB with the readers still there\n",
              kReaders, kListBytes / double(1 << 20), answered, busy, honestMs.size(), honestMs.back(),
              baseline / double(1 << 20), growthMiB, testing::residentBytes(child.pid()) / double(1 << 20));
  EXPECT_EQ(answered + busy, kReaders);
  EXPECT_GT(answered, 0);
  EXPECT_EQ(honestFailures, 0);
  // An honest read waits for one build ahead of it at most, on a slow
  // machine and build.
  EXPECT_LT(honestMs.back(), 5000.0);
  // The readers' queues (256 KiB and a 32 KiB piece each) and a few lists
  // being built, where each one alone would hold several copies of its
  // list: far below the readers' count of those.
  const std::size_t bound = kReaders * (288u << 10) + (96u << 20);
  EXPECT_LT(peak.load() - baseline, bound) << growthMiB << " MiB";
  readers.clear();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(30s), 0);
}

}  // namespace
}  // namespace velora::process
