// The router, requests, bodies, keep-alive, errors, time-outs and listening,
// against the real server on a loopback port with a real client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http.hpp"
#include "testing/http_client.hpp"
#include "testing/test_server.hpp"

namespace velora::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::TestServer;

// The returned handler holds its own copy of the body, so it stays valid after this call and gives
// the same answer however often it runs.
Handler text(std::string body) {
  return [body](ResponseWriter& w, Request&) { w.write(body); };
}

// The shared_ptr is copied into the handler, so the router lives as long as the handler does, even
// once the test's own pointer is gone.
Handler serveRouter(std::shared_ptr<Router> r) {
  return [r](ResponseWriter& w, Request& req) { r->serve(w, req); };
}

// A raw TCP connection, for what a well-behaved client would not do.
class RawConn {
 public:
  // Connects before returning or throws, so a finished RawConn has a connected socket and send can
  // be called at once. The port is in host order, as TestServer reports it, and is converted here.
  explicit RawConn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  }
  ~RawConn() { ::close(fd_); }
  // MSG_NOSIGNAL turns a write to a closed peer into an error result instead of a SIGPIPE that
  // would end the whole test process. A failed ASSERT leaves this function, which must therefore
  // return void; the calling test goes on.
  void send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  // Reads until the peer closes or the time is up; true when it closed.
  bool readUntilClosed(std::chrono::milliseconds timeout, std::string& out) {
    // One deadline covers the whole read. Giving each poll the full timeout would let a peer that
    // trickles bytes stretch the wait without end.
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // Zero is a time-out and a negative result an error; both are reported as not closed.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close. An error such as a connection reset also counts as closed, since
      // the peer can end the connection that way too.
      if (n <= 0) return true;
      // Appends without clearing first, so a caller that reuses the string must empty it, as the
      // deferred test does before its last read.
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// ---- router ----

struct RouteCase {
  std::string method, path;
  int status;
  std::string body;      // expected body ("" for HEAD)
  // When this or allow is empty, the header is not checked at all; an empty string does not assert
  // that it is absent.
  std::string location;  // expected Location (redirects)
  std::string allow;     // expected Allow (405)
};

// A handler that holds its worker until release is set (entered says it
// runs), then answers "free".
Handler busyUntilReleased(std::atomic<bool>& entered, std::atomic<bool>& release) {
  // Both flags are captured by reference and must outlive the server that runs this handler. The
  // tests declare them before their TestServer, so they are destroyed after it.
  return [&entered, &release](ResponseWriter& w, Request&) {
    // Set before the wait, so a test that sees entered knows the handler now occupies its worker
    // and can send the next request.
    entered = true;
    while (!release) std::this_thread::sleep_for(5ms);
    w.write("free");
  };
}

// A handler that answers "worker <the path value> <the body>", marked as
// answered by the worker.
Handler echoOnWorker(std::string param) {
  return [param = std::move(param)](ResponseWriter& w, Request& r) {
    w.header().set("X-From", "worker");
    // The space before the body is written even when the body is empty, so a GET for x gives
    // "worker x " and the expectations keep that trailing space.
    w.write("worker " + r.pathValue(param) + " " + r.readBody());
  };
}

// The bodies of the answers read back to back on one connection.
std::vector<std::string> answerBodies(const std::string& out) {
  // Cuts the stream at each "HTTP/1.1 ", so it suits only bodies that do not contain that text.
  // With no match the result is empty.
  std::vector<std::string> bodies;
  for (std::size_t at = out.find("HTTP/1.1 "); at != std::string::npos;) {
    std::size_t next = out.find("HTTP/1.1 ", at + 1);
    std::string one = out.substr(at, next == std::string::npos ? std::string::npos : next - at);
    // The body is whatever follows the first blank line of the piece. Chunk sizes are not decoded,
    // so the answers read this way need to be sent with a length.
    bodies.push_back(one.substr(one.find("\r\n\r\n") + 4));
    at = next;
  }
  return bodies;
}

// All patterns sit in one router so that they compete: literal against wildcard, longer prefix
// against shorter, and one method against another on the same path.
TEST(Router, RouteTable) {
  auto r = std::make_shared<Router>();
  r->handle("GET /items", text("list"));
  r->handle("POST /items", text("create"));
  r->handle("GET /items/new", text("new"));
  r->handle("GET /items/{id}", [](ResponseWriter& w, Request& q) { w.write("item:" + q.pathValue("id")); });
  r->handle("DELETE /items/{id}", [](ResponseWriter& w, Request& q) { w.write("deleted:" + q.pathValue("id")); });
  r->handle("GET /a/{x}/b/{y}", [](ResponseWriter& w, Request& q) { w.write(q.pathValue("x") + "|" + q.pathValue("y")); });
  r->handle("/files/", [](ResponseWriter& w, Request& q) { w.write("files:" + q.path()); });
  // Overlaps "/files/" for GET but not for POST, which is how the table shows that a more specific
  // pattern with the wrong method falls back to the shorter one instead of giving 405.
  r->handle("GET /files/special/", text("special"));
  // Only the form with the trailing slash is registered, so a request for "/kiosk" has no route of
  // its own and is redirected to it.
  r->handle("GET /kiosk/", text("kiosk"));
  r->handle("PUT /only-put", text("put"));
  r->handle("HEAD /head-only", text("explicit head"));
  TestServer srv(serveRouter(r));
  HttpClient c(srv.url());

  // The Allow values are sorted and gain HEAD wherever GET is registered: "/items" has GET and
  // POST patterns and lists "GET, HEAD, POST". In the redirects the query is kept, with & escaped
  // as &amp; in the HTML body but left plain in Location.
  const RouteCase cases[] = {
      {"GET", "/items", 200, "list", "", ""},
      {"HEAD", "/items", 200, "", "", ""},
      {"POST", "/items", 200, "create", "", ""},
      {"GET", "/items/new", 200, "new", "", ""},  // a literal beats {id}
      {"GET", "/items/42", 200, "item:42", "", ""},
      {"GET", "/items/a%2Fb", 200, "item:a/b", "", ""},  // %2F stays inside its segment
      {"GET", "/items/caf%C3%A9", 200, "item:caf\xC3\xA9", "", ""},
      {"DELETE", "/items/7", 200, "deleted:7", "", ""},
      {"GET", "/a/1/b/two%20words", 200, "1|two words", "", ""},
      {"DELETE", "/items", 405, "Method Not Allowed\n", "", "GET, HEAD, POST"},
      {"PATCH", "/items/7", 405, "Method Not Allowed\n", "", "DELETE, GET, HEAD"},
      {"GET", "/only-put", 405, "Method Not Allowed\n", "", "PUT"},
      {"GET", "/nothing", 404, "404 page not found\n", "", ""},
      {"GET", "/items/", 404, "404 page not found\n", "", ""},
      {"GET", "/items/42/", 404, "404 page not found\n", "", ""},
      {"GET", "/files/x/y", 200, "files:/files/x/y", "", ""},
      {"POST", "/files/x", 200, "files:/files/x", "", ""},  // no method: every method
      {"GET", "/files/special/z", 200, "special", "", ""},   // longer beats shorter
      {"POST", "/files/special/z", 200, "files:/files/special/z", "", ""},
      {"GET", "/kiosk/any/thing", 200, "kiosk", "", ""},
      {"GET", "/kiosk", 301, "<a href=\"/kiosk/\">Moved Permanently</a>.\n\n", "/kiosk/", ""},
      {"GET", "/kiosk?x=1&y=2", 301, "<a href=\"/kiosk/?x=1&amp;y=2\">Moved Permanently</a>.\n\n", "/kiosk/?x=1&y=2", ""},
      {"HEAD", "/head-only", 200, "", "", ""},  // an explicit HEAD pattern beats GET's
  };
  for (const auto& tc : cases) {
    // Adds the method and path to any failure below, since the checks themselves do not say which
    // row they ran for.
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto res = c.request(tc.method, tc.path);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
    if (!tc.location.empty()) {
      EXPECT_EQ(res.header("Location"), tc.location);
    }
    if (!tc.allow.empty()) {
      EXPECT_EQ(res.header("Allow"), tc.allow);
    }
    if (tc.status == 404 || tc.status == 405) {
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    }
  }
  // HEAD answers with GET's headers and no body.
  auto get = c.get("/items");
  auto head = c.head("/items");
  // Four is the length of "list", the body GET would have sent, although the HEAD answer carries
  // none.
  EXPECT_EQ(head.header("Content-Length"), "4");
  EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type"));
}

TEST(Router, RejectsDuplicateAndMalformedPatterns) {
  Router r;
  r.handle("GET /items/{id}", text(""));
  r.handle("/items/{id}", text(""));  // another method set: no conflict
  EXPECT_THROW(r.handle("GET /items/{id}", text("")), std::logic_error);
  // Wildcard names do not tell patterns apart: {id} and {other} match the same requests, so the
  // second is a duplicate.
  EXPECT_THROW(r.handle("GET /items/{other}", text("")), std::logic_error);
  // Each entry breaks the pattern syntax in its own way, for instance a missing leading slash, an
  // unclosed brace, a wildcard that is only part of a segment, or a name used twice, which would
  // leave pathValue("x") with two candidates.
  for (const char* bad : {"", "items", "GET items", "GET  ", "/a/{x", "/a/b{x}", "/a/{x}/{x}", "/a//b", "/a/{x...}",
                          "/a/../b", "/a/{1x}", "G(T /x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(r.handle(bad, text("")), std::logic_error);
  }
  // The pattern is well formed here, so the exception can come only from the null handler.
  EXPECT_THROW(r.handle("/ok", nullptr), std::logic_error);
  // The refused calls left nothing behind. The order is that of registration; sorted by bytes,
  // "/items/{id}" would come before "GET /items/{id}".
  EXPECT_EQ(r.patterns(), (std::vector<std::string>{"GET /items/{id}", "/items/{id}"}));
}

// ---- the test client itself ----

TEST(TestClient, CookieJarPersistsAcrossCalls) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path() == "/login") w.header().add("Set-Cookie", "sid=s3cr3t; Path=/; HttpOnly");
    // Answers with the cookie the request brought, not the one just set. The first login therefore
    // says "none", and only a later call shows whether the client stored the cookie.
    w.write(r.cookie("sid").value_or("none"));
  });
  HttpClient jar(srv.url(), {.cookies = true});
  EXPECT_EQ(jar.post("/login", "{}").body, "none");
  EXPECT_EQ(jar.get("/me").body, "s3cr3t");
  EXPECT_EQ(jar.cookie("sid"), "s3cr3t");
  // Without the cookies option the client ignores Set-Cookie, so the request after the login still
  // arrives without sid.
  HttpClient plain(srv.url());
  plain.get("/login");
  EXPECT_EQ(plain.get("/me").body, "none");
}

// ---- requests ----

TEST(Request, PartsAsReceived) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    w.header().set("Content-Type", "text/plain");
    // One part per line, which works because none of the values sent below contains a newline once
    // decoded.
    w.write(r.method() + "\n" + r.path() + "\n" + r.rawPath() + "\n" + r.queryValue("q") + "\n" +
            (r.hasQuery("flag") ? "flag" : "-") + "\n" + r.cookie("sid").value_or("<none>") + "\n" +
            r.cookie("missing").value_or("<none>") + "\n" + r.header("x-custom") + "\n" + r.host() + "\n" + r.remoteAddr());
  });
  HttpClient c(srv.url());
  Headers h;
  // Sent as X-Custom and looked up by the handler as x-custom, so the match must ignore case.
  h.set("X-Custom", "value");
  // The quotes are part of the header but not of the value: the handler is expected to see abc123.
  // The neighbours a and b check that sid is found in the middle of the list.
  h.set("Cookie", "a=1; sid=\"abc123\"; b=2");
  // In the query, + becomes a space and %26 an &, so q reads "a b&c" instead of being split at the
  // &. The name flag has no = and must still count as present.
  auto res = c.get("/p%20q/x?q=a+b%26c&flag", h);
  ASSERT_EQ(res.status, 200);
  std::vector<std::string> lines;
  std::string_view s = res.body;
  // The loop ends only after storing the piece behind the last newline, so nine newlines give ten
  // lines and an empty last part would be kept.
  for (auto nl = s.find('\n'); ; nl = s.find('\n')) {
    lines.emplace_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  // Fatal on purpose, because the checks below index into the vector.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "GET");
  EXPECT_EQ(lines[1], "/p q/x");
  EXPECT_EQ(lines[2], "/p%20q/x");
  EXPECT_EQ(lines[3], "a b&c");
  EXPECT_EQ(lines[4], "flag");
  EXPECT_EQ(lines[5], "abc123");
  EXPECT_EQ(lines[6], "<none>");
  EXPECT_EQ(lines[7], "value");
  EXPECT_EQ(lines[8], "127.0.0.1:" + std::to_string(srv.port()));
  // The client's port is picked by the system, so only the address in front of it can be compared.
  EXPECT_EQ(lines[9].rfind("127.0.0.1:", 0), 0u);
}

TEST(Request, KeepAliveServesSeveralRequestsOnOneConnection) {
  testing::TestServerOptions o;
  o.readHeaderTimeout = 1s;  // the idle wait below is longer: it must not count
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path() == "/chunked") {
      // The flush sends the first part before the total length is known, which is why the answer
      // has to be chunked.
      w.write("first ");
      w.flush();
      w.write("second");
      return;
    }
    // The remote address includes the client's port, so equal bodies prove that the requests
    // shared one connection; a reconnect would normally show another port.
    w.write(r.remoteAddr());  // a POST body left unread is skipped by the server
  }, o);
  HttpClient c(srv.url());
  auto a = c.get("/");
  // If the 10000 unread bytes were left on the connection, they would be taken for the start of
  // the next request, and the calls after this one would fail.
  auto b = c.post("/", std::string(10000, 'x'));
  auto ch = c.get("/chunked");
  EXPECT_EQ(ch.body, "first second");
  EXPECT_EQ(ch.header("Transfer-Encoding"), "chunked");
  std::this_thread::sleep_for(1500ms);  // idle between requests is not limited
  auto d = c.get("/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(a.body, d.body);

  // Two pipelined requests in one write get two answers in order.
  RawConn raw(srv.port());
  // HTTP/1.1 keeps the connection open by default, so the second request asks for the close that
  // lets readUntilClosed return true.
  raw.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string out;
  EXPECT_TRUE(raw.readUntilClosed(3s, out));
  EXPECT_EQ(out.find("HTTP/1.1 200 OK"), 0u);
  // Searching from offset 10 skips the first status line, found at 0, so a match here is a second
  // answer.
  EXPECT_NE(out.find("HTTP/1.1 200 OK", 10), std::string::npos);
  EXPECT_NE(out.find("Connection: close"), std::string::npos);
}

// Xors each byte in and then multiplies, wrapping modulo 2^64. Passing the last result as h
// continues the hash, so a body hashed in pieces equals the same body hashed whole. The unsigned
// char keeps bytes above 0x7F from being sign-extended.
std::uint64_t fnv(std::string_view s, std::uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

TEST(Request, Bodies) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path() == "/json") {
      try {
        // The limit is 64 bytes: the 7-byte JSON body passes and the 1000-byte one throws
        // BodyTooLarge, which becomes the 413.
        w.write("got:" + r.readBody(64));
      } catch (const BodyTooLarge&) {
        plainError(w, "too large", 413);
      }
      return;
    }
    // Streams the body in pieces and answers its size and hash.
    std::string buf(65536, '\0');
    // The start value of h has to equal the default in fnv, because the expected hashes are
    // computed with that default.
    std::uint64_t n = 0, h = 1469598103934665603ull;
    for (;;) {
      // May return fewer bytes than asked, so only the first k bytes of buf belong to this piece;
      // the rest may be left over from an earlier one. Zero means the end of the body.
      std::size_t k = r.readSome(buf.data(), buf.size());
      if (k == 0) break;
      n += k;
      h = fnv(std::string_view(buf.data(), k), h);
    }
    w.write(std::to_string(n) + ":" + std::to_string(h));
  });
  HttpClient c(srv.url());
  EXPECT_EQ(c.post("/json", R"({"a":1})").body, R"(got:{"a":1})");
  auto big = c.post("/json", std::string(1000, 'x'));
  EXPECT_EQ(big.status, 413);

  // 24 MiB, or 25165824 bytes, is 384 times the handler's buffer, so the body has to arrive
  // through many reads.
  std::string large(24 << 20, '\0');
  // A varying pattern makes lost, repeated or swapped pieces change the hash; a body of equal
  // bytes would hide a swap.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 3);
  std::string want = std::to_string(large.size()) + ":" + std::to_string(fnv(large));
  EXPECT_EQ(c.post("/stream", large).body, want);  // Content-Length (and Expect: 100-continue)
  Headers chunked;
  chunked.set("Transfer-Encoding", "chunked");
  EXPECT_EQ(c.post("/stream", large, chunked).body, want);
  // With an empty body the first readSome returns 0, so the size is 0 and the hash is still its
  // start value.
  EXPECT_EQ(c.post("/stream", "").body, "0:" + std::to_string(fnv("")));
}

TEST(Response, LengthChunkingAndLargeAnswers) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path() == "/large") {
      // Writes 1 MiB in 256 pieces without a flush or a declared length. The test expects it to go
      // out chunked, not held back until its length is known.
      for (int i = 0; i < 256; ++i) w.write(std::string(4096, static_cast<char>('a' + i % 26)));
      return;
    }
    if (r.path() == "/empty") {
      w.writeHeader(204);
      return;
    }
    w.header().set("Content-Type", "application/json");
    w.writeHeader(201);
    w.write("{}\n");
  });
  HttpClient c(srv.url());
  auto small = c.get("/small");
  EXPECT_EQ(small.status, 201);
  EXPECT_EQ(small.header("Content-Length"), "3");
  EXPECT_EQ(small.header("Content-Type"), "application/json");
  EXPECT_FALSE(small.header("Date").empty());
  auto large = c.get("/large");
  EXPECT_EQ(large.body.size(), 256u * 4096u);
  EXPECT_EQ(large.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(large.header("Content-Type"), "text/plain; charset=utf-8");  // sniffed
  // Offset 4096 is where the second write begins, with i = 1 and so the letter b; this shows the
  // pieces arrive in order.
  EXPECT_EQ(large.body.substr(4096, 3), "bbb");
  auto empty = c.get("/empty");
  EXPECT_EQ(empty.status, 204);
  // A 204 has no content, so neither a type nor a length may be added for it.
  EXPECT_FALSE(empty.headers.has("Content-Type"));
  EXPECT_FALSE(empty.headers.has("Content-Length"));
}

TEST(Response, UncaughtExceptionIsAnswered500) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    // Set before the throw, so that the check on /fail can show that the 500 drops the headers the
    // handler had prepared.
    w.header().set("X-Partial", "yes");
    if (r.path() == "/late") {
      w.write("partial");
      w.flush();
    }
    if (r.path() != "/ok") throw std::runtime_error("boom");
    w.write("fine");
  });
  HttpClient c(srv.url());
  auto res = c.get("/fail");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "internal error\n");
  EXPECT_FALSE(res.headers.has("X-Partial"));
  // After the answer has begun, the connection is cut instead.
  EXPECT_THROW(c.get("/late"), std::runtime_error);
  // Neither exception may stop the server: a later request from the same client is still answered.
  EXPECT_EQ(c.get("/ok").body, "fine");
}

TEST(Server, HeaderTimeoutCutsASlowClientWhileOthersAreServed) {
  testing::TestServerOptions o;
  o.readHeaderTimeout = 1s;
  TestServer srv(text("hello"), o);
  // Taken before the connection is opened, so the measured time cannot come out shorter than the
  // server's own wait.
  auto start = std::chrono::steady_clock::now();
  RawConn slow(srv.port());
  slow.send("GET / HTTP/1.1\r\nHost: x\r\n");  // the header never ends

  HttpClient c(srv.url());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.get("/").body, "hello");
  // Well under the 1s header time-out, so this answer cannot have waited for the slow client to be
  // cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);

  std::string out;
  EXPECT_TRUE(slow.readUntilClosed(5s, out));
  auto took = std::chrono::steady_clock::now() - start;
  // The time-out is 1s; the lower bound leaves 100ms for timing differences, and the upper one
  // shows that the cut came from the time-out and not much later.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  // A client that never finished its header is cut without any answer, unlike the bad request
  // below.
  EXPECT_EQ(out, "");

  // Bad requests get a plain 400 and a closed connection.
  RawConn bad(srv.port());
  // The blank line completes the header, so the server can refuse it at once and the header
  // time-out plays no part.
  bad.send("NOT A REQUEST\r\n\r\n");
  std::string badOut;
  EXPECT_TRUE(bad.readUntilClosed(3s, badOut));
  EXPECT_EQ(badOut.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
}

TEST(Server, ListenErrors) {
  ServerOptions o;
  // Port 0 lets the system pick a free one. The real number is known only after listen, which is
  // why port() is read after it.
  o.addr = "127.0.0.1:0";
  o.handler = text("");
  Server first(o);
  // The address is taken by listen alone; serve is not called on any server in this test.
  first.listen();
  std::string port = std::to_string(first.port());

  ServerOptions again = o;
  again.addr = "127.0.0.1:" + port;
  Server second(again);
  try {
    second.listen();
    FAIL() << "listen should fail";
  } catch (const ListenError& e) {
    // The text has to name the address asked for, so that someone reading the error can tell which
    // port was in use.
    EXPECT_STREQ(e.what(), ("listen tcp 127.0.0.1:" + port + ": bind: address already in use").c_str());
    EXPECT_EQ(e.code().value(), EADDRINUSE);
  }

  ServerOptions all = o;
  // Without a host the server listens on all interfaces, and the error text must then show the
  // address as it was given, such as ":" and the port, with no host filled in.
  all.addr = ":0";
  Server wide(all);
  wide.listen();
  all.addr = ":" + std::to_string(wide.port());
  Server clash(all);
  try {
    clash.listen();
    FAIL() << "listen should fail";
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.what(), ("listen tcp " + all.addr + ": bind: address already in use").c_str());
  }

  // Refused for having no colon, for a service name in place of a number, and for a port above
  // 65535.
  for (const char* addr : {"8080", "127.0.0.1:http", "127.0.0.1:70000"}) {
    ServerOptions b = o;
    b.addr = addr;
    Server s(b);
    EXPECT_THROW(s.listen(), ListenError) << addr;
  }
}

TEST(Server, ServesIPv6Loopback) {
  ServerOptions o;
  o.addr = "[::1]:0";
  o.handler = [](ResponseWriter& w, Request& r) { w.write(r.remoteAddr()); };
  o.ioThreads = 1;
  Server s(o);
  try {
    s.listen();
  } catch (const ListenError& e) {
    // Skipping returns from the test here, before the serving thread is started, so no thread is
    // left to join.
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  // serve keeps its thread until shutdown, so it gets one of its own. listen has already
  // succeeded, so the port is known and a client can connect even if serve has not begun yet.
  std::thread t([&] { s.serve(); });
  HttpClient c("http://[::1]:" + std::to_string(s.port()));
  auto res = c.get("/");
  EXPECT_EQ(res.body.rfind("[::1]:", 0), 0u);
  // Has to come before the join, because it is what makes serve return.
  s.shutdown(1s);
  t.join();
}

TEST(Server, ShutdownWaitsForARunningHandler) {
  std::atomic<bool> entered{false};
  TestServer srv([&](ResponseWriter& w, Request&) {
    entered = true;
    std::this_thread::sleep_for(300ms);
    w.write("done");
  });
  HttpClient c(srv.url());
  std::string body;
  // get blocks until the answer is there, so it needs its own thread while this one calls
  // shutdown. body may be read only after the join.
  std::thread client([&] { body = c.get("/").body; });
  while (!entered) std::this_thread::sleep_for(5ms);
  // The clock starts once the handler is known to be running, so shutdown really has something to
  // wait for.
  auto t0 = std::chrono::steady_clock::now();
  srv.shutdown(5s);
  auto took = std::chrono::steady_clock::now() - t0;
  client.join();
  EXPECT_EQ(body, "done");
  // The handler needs about 300ms; staying under 2s shows that shutdown returns when it ends and
  // does not sit out the whole 5s.
  EXPECT_LT(took, 2s);
  EXPECT_THROW(c.get("/"), std::runtime_error);  // no longer listening
}

// Requests the server is told never block are answered on the connection's
// thread: they are served while every worker is busy, a flush or a large
// answer still arrives whole, and a request with a body still goes to a
// worker so the handler can read it.
TEST(Server, InlineRequestsSkipTheWorkers) {
  std::atomic<bool> release{false}, entered{false};
  auto router = std::make_shared<Router>();
  router->handle("GET /busy", busyUntilReleased(entered, release));
  router->handle("/quick", [](ResponseWriter& w, Request& r) {
    std::string body = r.readBody();
    w.header().set("Content-Type", "text/plain");
    w.write("a");
    w.flush();
    w.write(std::string(300000, 'b'));
    w.write(body);
  });
  testing::TestServerOptions o;
  // With a single worker, one /busy request leaves none free, so anything answered before the
  // release cannot have come from a worker.
  o.workerThreads = 1;
  // Looks only at the path, so it also says yes to the POST below. That one still goes to the
  // worker because it has a body.
  o.runInline = [](const Request& r) { return r.path() == "/quick"; };
  TestServer srv(serveRouter(router), o);

  HttpClient busy(srv.url());
  std::string busyBody;
  std::thread holder([&] { busyBody = busy.get("/busy").body; });
  while (!entered) std::this_thread::sleep_for(5ms);

  HttpClient c(srv.url());
  for (int i = 0; i < 3; ++i) {  // kept alive between inline answers
    auto res = c.get("/quick");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body.size(), 300001u);
    // The length is known in spite of the flush in the handler: 1 byte for "a" plus 300000 for the
    // b's.
    EXPECT_EQ(res.header("Content-Length"), "300001");
  }
  EXPECT_EQ(c.head("/quick").status, 200);

  std::string posted;
  std::thread poster([&] { posted = HttpClient(srv.url()).post("/quick", "xyz").body; });
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(posted.empty()) << "a request with a body waits for the worker";
  // Must come before the joins: /busy waits for it, and the POST waits for the worker that /busy
  // holds.
  release = true;
  holder.join();
  poster.join();
  EXPECT_EQ(busyBody, "free");
  // The 300001 bytes of the GET answer plus the 3 of "xyz", which shows that the handler could
  // read the body on the worker.
  EXPECT_EQ(posted.size(), 300004u);
  EXPECT_EQ(posted.substr(posted.size() - 3), "xyz");
}

// A route's try runs on the connection's thread: what it holds is answered
// there (while the one worker is busy), what it declines reaches the worker
// and the handler as if never tried (a field the try set is dropped). Only
// the route that serve would pick is tried, only without a body, and
// pipelined requests are answered in their order either way.
TEST(Server, TriedRequestsAreAnsweredInlineOrHandedToAWorker) {
  std::atomic<bool> release{false}, entered{false};
  std::atomic<int> tries{0};
  auto router = std::make_shared<Router>();
  router->handle("GET /busy", busyUntilReleased(entered, release));
  router->handle("/item/{id}", echoOnWorker("id"));
  router->handle("GET /item/new", text("new"));
  // Attaches a try to the pattern registered above. The pattern has to exist already, which is why
  // the one for "GET /elsewhere" throws.
  router->handleInline("/item/{id}", [&](ResponseWriter& w, Request& r) {
    ++tries;
    if (r.pathValue("id") != "held") {
      // Leaves a header behind before declining, so the check on X-Left can show that the worker's
      // answer starts clean.
      w.header().set("X-Left", "behind");
      return false;
    }
    w.header().set("X-From", "inline");
    w.write("held");
    return true;
  });
  EXPECT_THROW(router->handleInline("GET /elsewhere", [](ResponseWriter&, Request&) { return true; }), std::logic_error);
  testing::TestServerOptions o;
  o.workerThreads = 1;
  o.tryInline = [router](ResponseWriter& w, Request& r) { return router->tryServe(w, r); };
  TestServer srv(serveRouter(router), o);

  HttpClient busy(srv.url());
  std::string busyBody;
  std::thread holder([&] { busyBody = busy.get("/busy").body; });
  while (!entered) std::this_thread::sleep_for(5ms);

  HttpClient c(srv.url());
  for (int i = 0; i < 2; ++i) {  // kept alive between inline answers
    auto res = c.get("/item/held");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "held");
    EXPECT_EQ(res.header("X-From"), "inline");
    EXPECT_EQ(res.header("Content-Length"), "4");
  }
  EXPECT_EQ(tries, 2);

  testing::HttpResponse declined, literal, posted;
  // The three requests run one after another on a thread of their own, since the first is declined
  // and then blocks until the worker is free.
  std::thread waiting([&] {
    HttpClient w(srv.url());
    declined = w.get("/item/x");
    literal = w.get("/item/new");
    posted = w.post("/item/held", "xyz");
  });
  while (tries < 3) std::this_thread::sleep_for(5ms);
  // The third try is the one for /item/x, after the two for held, so it has been made while the
  // worker was still busy. Releasing earlier would not show that.
  release = true;
  holder.join();
  waiting.join();
  EXPECT_EQ(busyBody, "free");
  EXPECT_EQ(declined.body, "worker x ");
  EXPECT_EQ(declined.header("X-From"), "worker");
  EXPECT_EQ(declined.header("X-Left"), "");
  EXPECT_EQ(literal.body, "new");
  EXPECT_EQ(posted.body, "worker held xyz");
  EXPECT_EQ(tries, 3) << "neither the literal route nor a request with a body is tried";

  RawConn raw(srv.port());
  // The middle request needs the worker while its neighbours can be answered inline, so the last
  // one must not overtake it.
  raw.send(
      "GET /item/held HTTP/1.1\r\nHost: x\r\n\r\nGET /item/y HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /item/held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string out;
  ASSERT_TRUE(raw.readUntilClosed(5s, out));
  std::vector<std::string> bodies = answerBodies(out);
  EXPECT_EQ(bodies, (std::vector<std::string>{"held", "worker y ", "held"}));
  // Three tries before plus one for each of the three pipelined requests; the declined one counts
  // too.
  EXPECT_EQ(tries, 6);
}

// A deferred answer is taken on the connection's thread, body read, and
// ends later from another thread: with done (while the one worker is
// busy), through a worker, or as a failure when the try throws or drops
// its end. A declined request reaches the worker and the handler as if
// never tried, and pipelined requests are answered in their order.
TEST(Server, DeferredAnswersEndFromAnyThread) {
  std::atomic<bool> release{false}, entered{false};
  // Guards enders, which is filled on the server's connection thread and emptied of running
  // threads by the test's own.
  std::mutex mu;
  std::vector<std::thread> enders;
  auto router = std::make_shared<Router>();
  router->handle("GET /busy", busyUntilReleased(entered, release));
  router->handle("/later/{how}", echoOnWorker("how"));
  router->handleDeferred("/later/{how}", [&](ResponseWriter& w, Request& r, const std::shared_ptr<DeferredAnswer>& d) {
    const std::string how = r.pathValue("how");
    if (how == "declined") return false;
    if (how == "throws") throw std::runtime_error("deferred try failed");
    // Returns true without keeping d or ending the answer. Once the last reference is gone nobody
    // can end it any more, and the client is expected to get a 500.
    if (how == "dropped") return true;
    const std::string body = r.readBody();
    w.header().set("X-From", "deferred");
    if (how == "worker") {
      // The inner w and r hide the outer ones and belong to the worker's call. The body is
      // captured by value because the try has returned by then. X-From, set above, stays in the
      // answer, unlike after a declined try.
      d->onWorker([body](ResponseWriter& w, Request& r) { w.write("on worker " + r.pathValue("how") + " " + body); });
    } else {
      // Ended by a thread of its own, after the try has returned.
      std::lock_guard lock(mu);
      // Holding d by value keeps the answer open until this thread ends it; without that it would
      // count as dropped. body is copied because the local is gone by then, and w is not touched
      // after done.
      enders.emplace_back([d, &w, body] {
        std::this_thread::sleep_for(20ms);
        w.writeHeader(202);
        w.write("later " + body);
        d->done();
        d->done();  // a second end does nothing
      });
    }
    return true;
  });
  EXPECT_THROW(router->handleDeferred("GET /elsewhere", [](ResponseWriter&, Request&, const auto&) { return true; }),
               std::logic_error);
  testing::TestServerOptions o;
  o.workerThreads = 1;
  o.tryDeferred = [router](ResponseWriter& w, Request& r, const std::shared_ptr<DeferredAnswer>& d) {
    return router->tryDefer(w, r, d);
  };
  TestServer srv(serveRouter(router), o);

  HttpClient busy(srv.url());
  std::string busyBody;
  std::thread holder([&] { busyBody = busy.get("/busy").body; });
  while (!entered) std::this_thread::sleep_for(5ms);
  HttpClient c(srv.url());
  for (int i = 0; i < 2; ++i) {  // kept alive between deferred answers
    auto res = c.post("/later/done", "abc");
    EXPECT_EQ(res.status, 202);
    EXPECT_EQ(res.body, "later abc");
    EXPECT_EQ(res.header("X-From"), "deferred");
    // Nine is the length of "later abc": though written from another thread, the answer is sent
    // with a length and the connection stays usable.
    EXPECT_EQ(res.header("Content-Length"), "9");
  }
  testing::HttpResponse onWorker, declined, failed, dropped;
  std::thread waiting([&] {
    HttpClient w(srv.url());
    onWorker = w.post("/later/worker", "xyz");
    declined = w.post("/later/declined", "q");
    failed = w.get("/later/throws");
    dropped = w.get("/later/dropped");
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(onWorker.body.empty()) << "a deferred answer's worker waits for the busy one";
  release = true;
  holder.join();
  waiting.join();
  EXPECT_EQ(busyBody, "free");
  // The first "worker" is part of the fixed text and the second is the path value, so the path
  // values are still there when the worker runs.
  EXPECT_EQ(onWorker.body, "on worker worker xyz");
  EXPECT_EQ(onWorker.header("X-From"), "deferred");
  EXPECT_EQ(declined.body, "worker declined q");
  EXPECT_EQ(declined.header("X-From"), "worker");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(dropped.status, 500);

  RawConn raw(srv.port());
  // Each body is the single digit after the blank line, and the next request follows directly. The
  // first answer ends about 20ms late on its own thread, so the requests behind it must wait their
  // turn.
  raw.send(
      "POST /later/done HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n1"
      "POST /later/declined HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n2"
      "POST /later/worker HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n3"
      "POST /later/done HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nConnection: close\r\n\r\n4");
  std::string out;
  ASSERT_TRUE(raw.readUntilClosed(5s, out));
  std::vector<std::string> bodies = answerBodies(out);
  EXPECT_EQ(bodies, (std::vector<std::string>{"later 1", "worker declined 2", "on worker worker 3", "later 4"}));

  // A body the connection has not read (the client waits for "100
  // Continue") is not tried: the handler reads it on a worker.
  RawConn expecting(srv.port());
  // The length is 0, so the handler reads an empty body and answers "worker done " with its
  // trailing space. A try would have answered "later " instead.
  expecting.send(
      "POST /later/done HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n");
  out.clear();
  ASSERT_TRUE(expecting.readUntilClosed(5s, out));
  // Compares only the end of the stream, so anything sent ahead of the final answer does not
  // matter.
  EXPECT_TRUE(out.ends_with("\r\n\r\nworker done ")) << out;
  std::lock_guard lock(mu);
  // Destroying a std::thread that is still joinable ends the process, so each one must be joined
  // before enders goes out of scope.
  for (auto& t : enders) t.join();
}

}  // namespace
}  // namespace velora::http
