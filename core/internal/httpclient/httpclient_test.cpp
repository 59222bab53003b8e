#include "httpclient/httpclient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velora::httpclient {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP/1.1 server that keeps the raw bytes of every request and
// lets each test write the answer by hand (stall, drip, close).
class RawServer {
 public:
  // Called per request with the raw request (head and body) and the socket;
  // returns false to close the connection afterwards.
  using Handler = std::function<bool(const std::string& raw, int fd)>;

  explicit RawServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RawServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return accepted_.load(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  static void reply(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  static std::string ok(const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string buf;
    char chunk[65536];
    while (true) {
      auto headEnd = buf.find("\r\n\r\n");
      while (headEnd == std::string::npos) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return ::close(c), void();
        buf.append(chunk, static_cast<std::size_t>(n));
        headEnd = buf.find("\r\n\r\n");
      }
      std::size_t bodyLen = 0;
      std::string head = buf.substr(0, headEnd);
      for (std::string key : {"Content-Length: ", "content-length: "})
        if (auto p = head.find(key); p != std::string::npos) bodyLen = std::stoul(head.substr(p + key.size()));
      while (buf.size() < headEnd + 4 + bodyLen) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return ::close(c), void();
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      std::string raw = buf.substr(0, headEnd + 4 + bodyLen);
      buf.erase(0, raw.size());
      {
        std::lock_guard lock(mu_);
        requests_.push_back(raw);
      }
      if (!handler_(raw, c)) return ::close(c), void();
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

// Holds the answer until the client gives up (or 5 s pass).
bool stall(const std::string&, int fd) {
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 5000);
  return false;
}

TEST(HttpClient, SendsPathAndHeadersExactlyAsGiven) {
  RawServer srv([](const std::string&, int fd) {
    RawServer::reply(fd, RawServer::ok("hi", "X-Answer:  two  words \r\n"));
    return true;
  });
  Client client;
  Request req;
  req.method = "PUT";
  req.url = srv.url("/b/../k/./a%20b%2Fc?z=1&a=%2F");
  req.headers.set("X-Amz-Date", "20240305T141502Z");
  req.headers.set("X-Empty", "");
  req.host = "storage.example:9000";
  req.body = "payload";
  auto resp = client.send(req);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "hi");
  EXPECT_EQ(resp.headers.value("x-answer"), "two  words");

  auto raw = srv.requests().at(0);
  EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "PUT /b/../k/./a%20b%2Fc?z=1&a=%2F HTTP/1.1");
  EXPECT_NE(raw.find("\r\nHost: storage.example:9000\r\n"), std::string::npos);
  EXPECT_NE(raw.find("\r\nX-Amz-Date: 20240305T141502Z\r\n"), std::string::npos);
  EXPECT_NE(raw.find("\r\nX-Empty:\r\n"), std::string::npos);
  EXPECT_NE(raw.find("\r\nContent-Length: 7\r\n"), std::string::npos);
  // Nothing the caller did not ask for that a signer would miss.
  EXPECT_EQ(raw.find("Content-Type"), std::string::npos);
  EXPECT_EQ(raw.find("Expect"), std::string::npos);
  EXPECT_TRUE(raw.ends_with("\r\n\r\npayload"));

  // An explicit Content-Length header is not doubled.
  Request put;
  put.method = "PUT";
  put.url = srv.url("/x");
  put.headers.set("Content-Length", "3");
  put.headers.set("Content-Type", "image/png");
  put.body = "abc";
  client.send(put);
  raw = srv.requests().at(1);
  EXPECT_EQ(raw.find("Content-Length"), raw.rfind("Content-Length"));
  EXPECT_NE(raw.find("\r\nContent-Type: image/png\r\n"), std::string::npos);
}

TEST(HttpClient, RefusesOtherSchemesAndHeaderInjection) {
  RawServer srv([](const std::string&, int fd) {
    RawServer::reply(fd, "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
    return true;
  });
  Client client;
  for (std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/", "127.0.0.1:80/x", "http:///nohost"}) {
    Request req;
    req.url = url;
    EXPECT_THROW(client.send(req), URLError) << url;
  }
  Request redirect;
  redirect.url = srv.url("/go");
  EXPECT_THROW(client.send(redirect), Error);

  // Redirects are followed, except for signed requests.
  RawServer hop([&](const std::string& raw, int fd) {
    if (raw.starts_with("GET /final "))
      RawServer::reply(fd, RawServer::ok("final"));
    else
      RawServer::reply(fd, "HTTP/1.1 307 Temporary Redirect\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n");
    return true;
  });
  Request plain;
  plain.url = hop.url("/start");
  EXPECT_EQ(client.send(plain).body, "final");
  Request signedReq = plain;
  signedReq.headers.set("Authorization", "AWS4-HMAC-SHA256 Credential=x");
  EXPECT_EQ(client.send(signedReq).status, 307);
  CallOptions noFollow;
  noFollow.followRedirects = false;
  EXPECT_EQ(client.send(plain, noFollow).status, 307);

  Request inject;
  inject.url = srv.url("/");
  inject.headers.set("X-Note", "a\r\nX-Evil: 1");
  EXPECT_THROW(client.send(inject), Error);
  EXPECT_EQ(srv.requests().size(), 1u);  // only the redirecting one arrived
}

TEST(HttpClient, CappedAndStreamedReads) {
  const std::string big(100000, 'x');
  RawServer srv([&](const std::string&, int fd) {
    RawServer::reply(fd, RawServer::ok(big));
    return true;
  });
  Client client;
  Request req;
  req.url = srv.url("/big");

  struct Case {
    std::optional<std::size_t> cap;
    std::size_t want;
    bool truncated;
  };
  for (const auto& c : {Case{100, 100, true}, Case{0, 0, true}, Case{100000, 100000, false}, Case{std::nullopt, 100000, false}}) {
    CallOptions call;
    call.maxBody = c.cap;
    auto resp = client.send(req, call);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body.size(), c.want);
    EXPECT_EQ(resp.truncated, c.truncated);
  }

  // Streaming: the head comes first, then every byte through the callback.
  std::vector<std::string> events;
  std::size_t streamed = 0;
  CallOptions call;
  call.onHead = [&](const Response& head) {
    events.push_back("head " + std::to_string(head.status));
    return true;
  };
  call.onData = [&](std::string_view chunk) {
    if (events.back() != "data") events.push_back("data");
    streamed += chunk.size();
    return true;
  };
  auto resp = client.send(req, call);
  EXPECT_EQ(streamed, big.size());
  EXPECT_TRUE(resp.body.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"head 200", "data"}));

  // A callback may stop the read, and its exception comes back unchanged.
  CallOptions stop;
  stop.onData = [](std::string_view) { return false; };
  EXPECT_NO_THROW(client.send(req, stop));
  CallOptions boom;
  boom.onHead = [](const Response&) -> bool { throw std::logic_error("mine"); };
  EXPECT_THROW(client.send(req, boom), std::logic_error);
}

TEST(HttpClient, TimeOutAndCancellation) {
  RawServer srv(stall);
  Client client;
  Request req;
  req.url = srv.url("/slow");

  auto t0 = std::chrono::steady_clock::now();
  CallOptions timed;
  timed.timeout = 200ms;
  EXPECT_THROW(client.send(req, timed), TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // A client-wide default applies when the call sets none.
  Client shortClient(Options{.timeout = 200ms});
  EXPECT_THROW(shortClient.send(req), TimeoutError);

  CancelToken token;
  CallOptions call;
  call.cancel = token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(150ms);
    token.cancel();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(client.send(req, call), CancelledError);
  auto took = std::chrono::steady_clock::now() - t0;
  canceller.join();
  EXPECT_LT(took, 800ms);  // noticed at once, not at a poll interval

  // Already cancelled: nothing is sent.
  auto before = srv.requests().size();
  EXPECT_THROW(client.send(req, call), CancelledError);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(srv.requests().size(), before);
}

TEST(HttpClient, ReusesConnectionsAndServesThreads) {
  RawServer srv([](const std::string& raw, int fd) {
    RawServer::reply(fd, RawServer::ok(raw.substr(4, raw.find(' ', 4) - 4)));
    return true;
  });
  Client client;
  for (int i = 0; i < 3; ++i) {
    Request req;
    req.url = srv.url("/seq" + std::to_string(i));
    EXPECT_EQ(client.send(req).body, "/seq" + std::to_string(i));
  }
  EXPECT_EQ(srv.connections(), 1);

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Request req;
        req.url = srv.url("/t" + std::to_string(t) + "/" + std::to_string(i));
        if (client.send(req).body == "/t" + std::to_string(t) + "/" + std::to_string(i)) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 160);
  EXPECT_LE(srv.connections(), 9);
}

TEST(HttpClient, ErrorTextsCarryNoSecrets) {
  int port;
  {
    RawServer gone([](const std::string&, int) { return false; });
    port = std::stoi(gone.url("").substr(17));
  }
  Client client;
  Request req;
  req.url = "http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/obj?X-Amz-Signature=deadbeef&token=s3cr3t";
  req.headers.set("Authorization", "AWS4-HMAC-SHA256 Credential=AK/x, Signature=feedface");
  req.headers.set("X-Amz-Security-Token", "session-secret");
  try {
    client.send(req);
    FAIL() << "connection should be refused";
  } catch (const Error& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("GET http://127.0.0.1:" + std::to_string(port) + "/obj"), std::string::npos) << msg;
    for (const char* secret : {"hunter2", "deadbeef", "s3cr3t", "feedface", "session-secret"})
      EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
  }
}

TEST(HttpClient, ParsesURLParts) {
  auto p = parseURL("HTTPS://[::1]:8443/a%2Fb?x=1#frag");
  EXPECT_EQ(p.scheme, "https");
  EXPECT_EQ(p.hostPort(), "[::1]:8443");
  EXPECT_EQ(p.path, "/a%2Fb");
  EXPECT_EQ(p.query, "x=1");
  auto q = parseURL("http://example.com");
  EXPECT_EQ(q.path, "");
  EXPECT_FALSE(q.hasQuery);
  EXPECT_EQ(redactURL("https://u:p@h:1/x?sig=1#f"), "https://h:1/x");
}

}  // namespace
}  // namespace velora::httpclient
