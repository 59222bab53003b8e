// The upload places one account may hold, counted by the frame once the
// guard has said who calls: uploads of one tenant's API key that stall,
// each from an address of its own, hold a quarter of the places and the
// others are answered 429 at once, while an upload of another tenant gets
// a place. Loopback only, through the real server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/test_support.hpp"
#include "testing/loopback.hpp"

namespace velora::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::connectFrom;

class UploadShareTest : public testfix::ApiTest {};

TEST_P(UploadShareTest, OneAccountHoldsAQuarterOfTheUploadPlaces) {
  const std::string keyA = "share-key-a", keyB = "share-key-b";
  store().CreateAPIKey({keyA, testfix::makeOrg(store(), clock(), "A").ID, "admin", "ops"});
  store().CreateAPIKey({keyB, testfix::makeOrg(store(), clock(), "B").ID, "admin", "ops"});
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(url().substr(url().rfind(':') + 1)));
  // The server's default: 256 workers, 64 upload places, 16 for one account.
  constexpr int kPlaces = 16, kStalled = 20;
  const std::string start = "POST /api/v1/admin/assets HTTP/1.1\r\nHost: x\r\nX-API-Key: " + keyA +
                            "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 100000000\r\n\r\n"
                            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"v.mp4\"\r\n\r\nfirst bytes";
  std::vector<int> fds;
  for (int i = 0; i < kStalled; ++i) {
    fds.push_back(connectFrom(port, "127.0.1." + std::to_string(i + 1)));
    ASSERT_EQ(::send(fds.back(), start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
  }
  std::vector<std::string> got(fds.size());
  auto until = Clock::now() + 10s;
  auto answered = [&] { return std::count_if(got.begin(), got.end(), [](const std::string& g) { return g.find("\r\n\r\n") != std::string::npos && g.find('}') != std::string::npos; }); };
  while (answered() < kStalled - kPlaces && Clock::now() < until) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), 50) <= 0) continue;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (p[i].revents & POLLIN) {
        char buf[4096];
        ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
        if (n > 0) got[i].append(buf, static_cast<std::size_t>(n));
      }
  }
  EXPECT_EQ(answered(), kStalled - kPlaces);
  for (const auto& g : got)
    if (!g.empty()) {
      EXPECT_EQ(g.rfind("HTTP/1.1 429 ", 0), 0u) << g;
      EXPECT_NE(g.find(R"({"error":"too many uploads in progress for this account; try again later"})"), std::string::npos) << g;
    }

  // Another tenant's upload (large enough to be streamed) gets a place and
  // reaches the handler, which answers it for what it holds.
  const std::string file(17 << 20, 'u');
  const std::string body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"v.mp4\"\r\n\r\n" + file + "\r\n--B--\r\n";
  http::Headers h = testfix::apiKeyHeaders(keyB);
  h.set("Content-Type", "multipart/form-data; boundary=B");
  auto t0 = Clock::now();
  auto res = client().post("/api/v1/admin/assets", body, h);
  EXPECT_NE(res.status, 429) << res.body;
  EXPECT_NE(res.status, 503) << res.body;
  EXPECT_LT(Clock::now() - t0, 10s);
  for (int fd : fds) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Stores, UploadShareTest, ::testing::Values(testfix::StoreKind::Mem), testfix::storeKindName);

}  // namespace
}  // namespace velora::api
