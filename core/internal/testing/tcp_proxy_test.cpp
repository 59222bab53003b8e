// The TCP proxy's modes against a real HTTP server on a loopback port.
#include "testing/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "testing/http_client.hpp"
#include "testing/test_server.hpp"

namespace velora::testing {
namespace {

using namespace std::chrono_literals;

// A plain socket to the proxy, for watching bytes and resets directly.
class Raw {
 public:
  // A failed connect does not fail the test here: the errno is kept so that a test can expect the
  // refusal. It is read straight after the call, before another one can change it.
  explicit Raw(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!connected_) error_ = errno;
  }
  ~Raw() { ::close(fd_); }
  bool connected() const { return connected_; }
  int error() const { return error_; }
  // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error return instead of
  // a SIGPIPE that would end the test process. ASSERT_EQ leaves only this function, so the calling
  // test runs on after a failure.
  void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Reads until `want` has arrived or `within` has passed; what was read
  // (and the errno of a failed read in err).
  std::string readUntil(const std::string& want, std::chrono::milliseconds within, int* err = nullptr) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + within;
    // The search covers all the text so far, so an answer split over several reads is still found,
    // and the result may hold more than the wanted text.
    while (got.find(want) == std::string::npos) {
      // The remaining time is worked out anew on each round, so a slow trickle of bytes cannot
      // stretch the wait past the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Only a failed read sets err; a timeout or an orderly close leaves it alone, which lets a
      // test tell a reset from the other two.
      if (n < 0 && err) *err = errno;
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int error_ = 0;
};

class TcpProxyTest : public ::testing::Test {
 protected:
  // Atomic because the handler runs on the server's threads. The order of these members matters:
  // the proxy needs the target's port, and destruction in reverse ends the proxy first, then the
  // server, and last the counter its handler uses.
  std::atomic<int> hits{0};
  TestServer target{[this](http::ResponseWriter& w, http::Request& r) {
    hits++;
    w.write("hit:" + r.path());
  }};
  TcpProxy proxy{"127.0.0.1", target.port()};
  static std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }
};

TEST_F(TcpProxyTest, PassForwardsAndCountsEveryRequestOfAKeptAliveConnection) {
  HttpClient c(proxy.url());
  EXPECT_EQ(c.get("/a?x=1").body, "hit:/a");
  EXPECT_EQ(c.post("/b", std::string(5000, 'x')).body, "hit:/b");
  EXPECT_EQ(c.get("/a").body, "hit:/a");
  EXPECT_EQ(proxy.requests("/a"), 2);
  EXPECT_EQ(proxy.requests("/b"), 1);
  EXPECT_EQ(proxy.requestCounts().size(), 2u);
  EXPECT_EQ(proxy.accepted(), 1);

  // Two requests in one write, the second split across writes.
  Raw raw(proxy.port());
  ASSERT_TRUE(raw.connected());
  // This write ends inside a header name of the second request, so the two halves of /d can reach
  // the proxy in separate reads and must still count as one request.
  raw.send(get("/c") + "GET /d HTTP/1.1\r\nHo");
  raw.send("st: x\r\n\r\n");
  EXPECT_NE(raw.readUntil("hit:/d", 5s).find("hit:/c"), std::string::npos);
  EXPECT_EQ(proxy.requests("/c"), 1);
  EXPECT_EQ(proxy.requests("/d"), 1);
}

TEST_F(TcpProxyTest, RefuseClosesTheListenerAndPassOpensTheSamePortAgain) {
  proxy.setMode(TcpProxy::Mode::refuse);
  Raw refused(proxy.port());
  EXPECT_FALSE(refused.connected());
  EXPECT_EQ(refused.error(), ECONNREFUSED);
  // Nothing else can take the port meanwhile (a client given it as its own
  // port would keep the proxy from listening on it again).
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(proxy.port());
  EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(other);
  proxy.setMode(TcpProxy::Mode::pass);
  HttpClient c(proxy.url());
  EXPECT_EQ(c.get("/back").body, "hit:/back");
}

TEST_F(TcpProxyTest, BlackHoleAcceptsAndNeverAnswers) {
  proxy.setMode(TcpProxy::Mode::blackHole);
  HttpClient c(proxy.url(), {.timeout = 500ms});
  EXPECT_THROW(c.get("/lost"), std::runtime_error);
  EXPECT_EQ(proxy.accepted(), 1);
  EXPECT_EQ(hits, 0);
  EXPECT_EQ(proxy.requests("/lost"), 0);
}

TEST_F(TcpProxyTest, FreezeHoldsOpenConnectionsAndPassReleasesThem) {
  Raw raw(proxy.port());
  ASSERT_TRUE(raw.connected());
  raw.send(get("/one"));
  ASSERT_NE(raw.readUntil("hit:/one", 5s).find("hit:/one"), std::string::npos);
  proxy.setMode(TcpProxy::Mode::freeze);
  raw.send(get("/two"));
  // An empty result means that not one byte came in 400 ms, not merely that the answer was
  // incomplete.
  EXPECT_EQ(raw.readUntil("hit:/two", 400ms), "");
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(proxy.openConnections(), 1);
  proxy.setMode(TcpProxy::Mode::pass);
  // The second request is not sent again: the bytes written during the freeze are delivered now.
  EXPECT_NE(raw.readUntil("hit:/two", 5s).find("hit:/two"), std::string::npos);
}

TEST_F(TcpProxyTest, CutResetsOpenConnections) {
  for (auto mode : {TcpProxy::Mode::pass, TcpProxy::Mode::freeze}) {
    proxy.setMode(TcpProxy::Mode::pass);
    Raw raw(proxy.port());
    ASSERT_TRUE(raw.connected());
    raw.send(get("/x"));
    ASSERT_NE(raw.readUntil("hit:/x", 5s).find("hit:/x"), std::string::npos);
    proxy.setMode(mode);
    proxy.cut();
    EXPECT_EQ(proxy.openConnections(), 0);
    int err = 0;
    // This text does not come, so the read goes on until the reset ends it and leaves its errno in
    // err.
    raw.readUntil("never", 2s, &err);
    EXPECT_EQ(err, ECONNRESET);
  }
  // New connections are served after a cut.
  proxy.setMode(TcpProxy::Mode::pass);
  HttpClient c(proxy.url());
  EXPECT_EQ(c.get("/after").body, "hit:/after");
}

TEST_F(TcpProxyTest, FailedPathsAreAnswered503ByTheProxyAndTheRestPass) {
  proxy.failRequests("/halvo/zones");
  HttpClient c(proxy.url());
  EXPECT_EQ(c.get("/halvo").body, "hit:/halvo");
  // A request of a kept-alive connection: the answer before it arrives whole.
  Raw raw(proxy.port());
  ASSERT_TRUE(raw.connected());
  raw.send(get("/first"));
  ASSERT_NE(raw.readUntil("hit:/first", 5s).find("hit:/first"), std::string::npos);
  raw.send(get("/halvo/zones/z1/manifests?x=1"));
  const std::string refused = raw.readUntil("proxy\n", 5s);
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
  EXPECT_EQ(raw.readUntil("never", 2s), "");  // and the connection ends
  EXPECT_EQ(c.get("/halvo/zones").status, 503);
  // The two hits are /halvo and /first; the two refused requests never reached the handler.
  EXPECT_EQ(hits, 2);
  EXPECT_EQ(proxy.requests("/halvo/zones"), 0);

  proxy.failRequests("");
  EXPECT_EQ(c.get("/halvo/zones").body, "hit:/halvo/zones");
}

}  // namespace
}  // namespace velora::testing
