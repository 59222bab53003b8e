// The executable's per-address connection cap (VELORA_MAX_CONNS_PER_ADDRESS):
// one address that opens connections without end holds at most the cap of
// the process's descriptors, each one more costing a fixed 503 and nothing
// kept, while another address is served. Behind a trusted proxy
// (-trusted-proxies) the proxy is not capped and the sign-in limit counts
// each forwarded client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "process_test/child.hpp"
#include "testing/loopback.hpp"
#include "testing/temp_dir.hpp"

namespace velora::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  Fd(std::uint16_t port, const char* from) : fd(testing::connectFrom(port, from)) {}
  ~Fd() { ::close(fd); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Sends the request (GET /healthz by default) and reads until the
  // answer's head and first body bytes are in, the server closes, or a
  // second passes.
  std::string ask(const std::string& req = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n") {
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    auto until = Clock::now() + 1s;
    while (Clock::now() < until) {
      auto head = got.find("\r\n\r\n");
      if (head != std::string::npos && got.size() > head + 4) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

std::size_t descriptorsOf(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) ++n;
  return n;
}

// With a cap of 16: 16 connections of 127.0.0.1 are served; 64 more are
// answered 503 within a second each and the process holds no descriptor
// for them (at most 4 more than with the 16); 127.0.0.2 is served at once.
TEST(ConnectionCap, OneAddressHoldsAtMostItsCap) {
  constexpr int kCap = 16;
  testing::TempDir dir("velora-conncap");
  const std::uint16_t port = freePort();
  Child child(veloraBinary(), {"-data", dir.path(), "-addr", fmt::format("127.0.0.1:{}", port)},
              {fmt::format("VELORA_MAX_CONNS_PER_ADDRESS={}", kCap)});
  ASSERT_TRUE(waitServing(child, port, 20s));
  // waitServing's own probe connection may still count for a moment.
  std::vector<std::unique_ptr<Fd>> held;
  for (int i = 0; i < kCap; ++i) {
    held.push_back(std::make_unique<Fd>(port, "127.0.0.1"));
    std::string got;
    ASSERT_TRUE(eventually([&] {
      got = held.back()->ask();
      if (got.rfind("HTTP/1.1 200 ", 0) == 0) return true;
      held.back() = std::make_unique<Fd>(port, "127.0.0.1");
      return false;
    }, 5s)) << "connection " << i << ": " << got;
  }
  const std::size_t base = descriptorsOf(child.pid());
  for (int i = 0; i < 64; ++i) {
    auto t = Clock::now();
    Fd more(port, "127.0.0.1");
    std::string got = more.ask();
    EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << "connection " << i << ": " << got;
    EXPECT_LT(Clock::now() - t, 1s);
  }
  EXPECT_LE(descriptorsOf(child.pid()), base + 4);
  auto t = Clock::now();
  Fd other(port, "127.0.0.2");
  EXPECT_EQ(other.ask().rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_LT(Clock::now() - t, 1s);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(10s), 0);
}

// A sign-in attempt (an unknown account: 401 unless the limit refuses it)
// on the kept-alive connection c, with the forwarded address given; the
// answer's status once all of it is in (0 when it does not come whole
// within five seconds).
int signIn(Fd& c, const std::string& forwarded) {
  const std::string body = R"({"email":"nobody@example.com","password":"wrong"})";
  const std::string req = fmt::format(
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      forwarded, body.size(), body);
  ::send(c.fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  for (auto until = Clock::now() + 5s; Clock::now() < until;) {
    auto head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      auto at = got.find("\r\nContent-Length: ");
      if (at == std::string::npos || at > head) return 0;
      if (got.size() >= head + 4 + std::stoul(got.substr(at + 18))) return std::stoi(got.substr(9, 3));
    }
    pollfd p{c.fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return 0;
}

// The test plays the proxy from 127.0.0.1, which the server trusts: ten
// clients with distinct forwarded addresses (behind addresses they wrote
// themselves) each sign in ten times and none is refused; an eleventh
// attempt of one is 429, while the others are still heard; the proxy holds
// a connection for each, more than the cap. From 127.0.0.2, not trusted,
// the forwarded address is ignored: ten attempts forwarded for ten
// addresses use up its limit, and 127.0.0.2 is capped.
TEST(ConnectionCap, BehindATrustedProxyEachForwardedClientIsCountedAndTheProxyIsNotCapped) {
  constexpr int kCap = 4;
  testing::TempDir dir("velora-proxied");
  const std::uint16_t port = freePort();
  Child child(veloraBinary(),
              {"-data", dir.path(), "-addr", fmt::format("127.0.0.1:{}", port), "-trusted-proxies", "127.0.0.1, fd00::/8"},
              {fmt::format("VELORA_MAX_CONNS_PER_ADDRESS={}", kCap)});
  ASSERT_TRUE(waitServing(child, port, 20s));
  EXPECT_TRUE(child.waitForLine([](const std::string& l) { return l.ends_with(" trusted proxies: 127.0.0.1, fd00::/8 (their X-Forwarded-For names the client)"); }, 5s))
      << ::testing::PrintToString(child.lines());

  auto client = [](int i) { return fmt::format("203.0.113.{}", 10 + i); };
  std::vector<std::unique_ptr<Fd>> proxied;
  for (int i = 0; i < 10; ++i) proxied.push_back(std::make_unique<Fd>(port, "127.0.0.1"));
  for (int attempt = 0; attempt < 10; ++attempt)
    for (int i = 0; i < 10; ++i)
      ASSERT_EQ(signIn(*proxied[i], "198.51.100.77, " + client(i)), 401) << client(i) << " attempt " << attempt + 1;
  EXPECT_EQ(signIn(*proxied[3], client(3)), 429);
  EXPECT_EQ(signIn(*proxied[4], "203.0.113.200"), 401);

  std::vector<std::unique_ptr<Fd>> direct;
  direct.push_back(std::make_unique<Fd>(port, "127.0.0.2"));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(signIn(*direct[0], client(i)), 401) << i;
  EXPECT_EQ(signIn(*direct[0], "203.0.113.201"), 429);
  while (direct.size() < kCap) {
    direct.push_back(std::make_unique<Fd>(port, "127.0.0.2"));
    EXPECT_EQ(direct.back()->ask().rfind("HTTP/1.1 200 ", 0), 0u) << "direct connection " << direct.size();
  }
  Fd more(port, "127.0.0.2");
  EXPECT_EQ(more.ask().rfind("HTTP/1.1 503 ", 0), 0u);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(10s), 0);
}

}  // namespace
}  // namespace velora::process
