// The HTTP frame against the real server on loopback: CORS, system routes,
// static trees, a held event stream through the hub and the relay-mode
// request log.
#include "testing/temp_dir.hpp"
#include "api/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "api/answers.hpp"
#include "domain/errors.hpp"
#include "domain/service.hpp"
#include "json/json.hpp"
#include "logging/logging.hpp"
#include "pg/pg.hpp"
#include "store/store.hpp"
#include "testing/http_client.hpp"
#include "testing/test_server.hpp"

namespace velora::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpClient;
using testing::HttpResponse;
using testing::SseReader;
using testing::TestServer;

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("velora-api") {}
};

std::string slurp(const fs::path& p) { return testing::readFile(p); }

// Parent directories are made on the way, so a test can name a nested file such as
// "/kiosk/index.html" at once. The temporary stream closes at the end of its statement, which puts
// the body on disk before the next request reads it.
void writeFile(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << body;
}

// Compared as one whole string, so the order and the commas count: a header added to the CORS
// layer has to be added here at the same place.
const char* kAllowHeaders =
    "Content-Type,X-API-Key,X-Node-Key,X-Display-Key,X-Pairing-Token,X-Tenant-Id,X-Org-ID,X-Requested-With,Last-Event-ID";

// A Server with the given settings, served on loopback.
struct Served {
  // The order of these members matters. They are destroyed in reverse, so the client goes first,
  // then the listening server, and last the Server whose handler groups the routes call.
  Server srv;
  std::unique_ptr<TestServer> ts;
  std::unique_ptr<HttpClient> client;

  // The store, feed and domain service stay null and every part takes its default, so tests can
  // only ask for routes that work without a store.
  explicit Served(config::Config cfg)
      : srv(ServerCore{.cfg = std::move(cfg), .hub = std::make_shared<hub::Hub>()}, {}) {
    ts = std::make_unique<TestServer>(srv.Routes());
    client = std::make_unique<HttpClient>(ts->url());
  }
};

// Leaves the web and upload directories unset; a test that wants files served sets them itself.
config::Config baseConfig() {
  config::Config c;
  c.Mode = "core";
  c.AllowOrigin = "*";
  return c;
}

void expectCORS(const HttpResponse& r, const std::string& origin, bool credentials) {
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), kAllowHeaders);
  if (credentials) {
    EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");
  } else {
    // Without credentials the header has to be absent altogether; a value of "false" would fail
    // here.
    EXPECT_FALSE(r.headers.has("Access-Control-Allow-Credentials"));
  }
}

TEST(Frame, CORSOnEveryAnswer) {
  struct Case {
    const char* configured;
    const char* sent;
    bool credentials;
  } cases[] = {{"*", "*", true}, {"https://console.example", "https://console.example", true}, {"", "*", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.configured);
    auto cfg = baseConfig();
    cfg.AllowOrigin = tc.configured;
    Served s(cfg);
    for (const char* path : {"/healthz", "/no/such/route", "/kiosk/"}) {
      // A preflight gets 204 even where a GET would get 404, so it must be answered before the
      // router looks for a route.
      auto r = s.client->request("OPTIONS", path);
      EXPECT_EQ(r.status, 204) << path;
      EXPECT_EQ(r.body, "");
      expectCORS(r, tc.sent, tc.credentials);
    }
    auto nf = s.client->get("/no/such/route");
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.body, "404 page not found\n");
    expectCORS(nf, tc.sent, tc.credentials);

    // The router's own refusals, the 404 above and this 405, have to carry the CORS fields as
    // well, or a browser page on another origin could not read the status. Allow is searched, not
    // compared, as it may list further methods.
    auto wrong = s.client->post("/healthz", "{}");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_NE(wrong.header("Allow").find("GET"), std::string::npos);
    expectCORS(wrong, tc.sent, tc.credentials);

    expectCORS(s.client->get("/healthz"), tc.sent, tc.credentials);
  }
}

// No answer may be read as another type than it says, in either mode: a
// stored file that starts like a PNG and goes on as HTML stays an image.
TEST(Frame, NosniffOnEveryAnswer) {
  TempDir uploads;
  // The explicit length takes exactly the eight signature bytes, and the markup follows them. The
  // file lies under t1 in the upload directory and is asked for below as /assets/t1/poster.png.
  writeFile(uploads.path() + "/t1/poster.png", std::string("\x89PNG\r\n\x1a\n", 8) + "<html><script>alert(1)</script></html>");
  for (const char* mode : {"core", "halvo"}) {
    SCOPED_TRACE(mode);
    auto cfg = baseConfig();
    cfg.Mode = mode;
    cfg.UploadDir = uploads.path();
    Served s(cfg);
    struct Case {
      const char* method;
      const char* path;
      int status;
      const char* type;
    } cases[] = {
        {"GET", "/healthz", 200, "application/json"},
        {"GET", "/halvo-media/abc", 404, "application/json"},  // an error of the API
        {"GET", "/no/such/route", 404, "text/plain; charset=utf-8"},
        {"POST", "/healthz", 405, "text/plain; charset=utf-8"},
        {"OPTIONS", "/healthz", 204, ""},
        {"GET", "/assets/t1/poster.png", 200, "image/png"},
        {"HEAD", "/assets/t1/poster.png", 200, "image/png"},
        {"GET", "/assets/t1/none.png", 404, "text/plain; charset=utf-8"},
    };
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
      auto r = s.client->request(tc.method, tc.path);
      EXPECT_EQ(r.status, tc.status);
      EXPECT_EQ(r.header("Content-Type"), tc.type);
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
    // An answer the connection writes itself, before any handler.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A raw socket lets the test send a request that lacks the Host field, which HTTP/1.1
    // requires.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s.ts->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string bad = "GET / HTTP/1.1\r\n\r\n";  // no Host
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send; without it SIGPIPE
    // would end the whole test process.
    ASSERT_EQ(::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
    std::string got;
    char buf[4096];
    // Reads until recv returns 0 or an error, so the test relies on the server closing the
    // connection after its 400. If the server kept it open, this loop would wait on.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 400 ");
    // The line breaks on both sides make this match a complete header line, not a part of some
    // other value.
    EXPECT_NE(got.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << got;
  }

  // A held event stream through the frame's layers.
  auto h = std::make_shared<hub::Hub>();
  // Captures the hub by shared pointer, since the stream goes on after the handler has returned.
  // open starts the answer, send writes the first event, and forward hands over the subscription.
  http::Handler stream = [h](http::ResponseWriter& w, http::Request&) {
    auto es = http::EventStream::open(w);
    es->send("reload", "{}");
    es->forward(h->stream("d1"), 20s);
  };
  TestServer ts(requestLog(corsLayer("*", stream)));
  // Declared after the server, so it is destroyed first and the client has left before the server
  // shuts down.
  SseReader reader(ts.url("/api/v2/displays/d1/control/stream"));
  ASSERT_EQ(reader.waitStatus(), 200);
  EXPECT_EQ(reader.headers().get("Content-Type"), "text/event-stream");
  EXPECT_EQ(reader.headers().get("X-Content-Type-Options"), "nosniff");
}

TEST(Frame, SystemRoutes) {
  Served s(baseConfig());
  auto h = s.client->get("/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Type"), "application/json");
  // The body is compared byte for byte: the keys come in alphabetical order and a newline ends it.
  EXPECT_EQ(h.body, "{\"mode\":\"core\",\"protocol\":1,\"status\":\"ok\"}\n");

  // HEAD has to give the status and headers of the GET with an empty body.
  auto head = s.client->head("/healthz");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "application/json");
  EXPECT_EQ(head.body, "");

  auto ready = s.client->get("/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "{\"status\":\"ready\"}\n");

  // The clock is read on both sides of the request, so the served time must fall between the two
  // readings.
  auto before = std::chrono::system_clock::now();
  auto t = s.client->get("/timez");
  auto after = std::chrono::system_clock::now();
  EXPECT_EQ(t.status, 200);
  std::smatch m;
  // The fraction is optional, has at most nine digits and may not end in zero: ".5Z" matches,
  // ".500Z" does not, and a whole second has no point at all.
  ASSERT_TRUE(std::regex_match(t.body, m, std::regex(R"re(\{"serverTime":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)"\}\n)re")))
      << t.body;
  auto when = timeutil::parseRFC3339(m[1].str());
  ASSERT_TRUE(when);
  // The bounds are widened to whole microseconds, so a time that lost its last three digits on the
  // way still passes. With a start at .123456789 the lower bound is .123456.
  EXPECT_GE(when->tp, std::chrono::floor<std::chrono::microseconds>(before));
  EXPECT_LE(when->tp, std::chrono::ceil<std::chrono::microseconds>(after));

  auto cfg = baseConfig();
  cfg.Mode = "halvo";
  Served relay(cfg);
  EXPECT_EQ(relay.client->get("/healthz").body, "{\"mode\":\"halvo\",\"protocol\":1,\"status\":\"ok\"}\n");
}

TEST(Frame, RFC3339NanoDropsTrailingZeros) {
  using namespace std::chrono;
  sys_days day = sys_days(year(2026) / 3 / 1);
  // A zero fraction leaves out the point as well. Half a second is 500000000 ns and shrinks to
  // ".5", while a single nanosecond needs all nine digits, as its zeros stand in front.
  EXPECT_EQ(rfc3339Nano(system_clock::time_point(day + 10h)), "2026-03-01T10:00:00Z");
  EXPECT_EQ(rfc3339Nano(system_clock::time_point(day + 10h + 500ms)), "2026-03-01T10:00:00.5Z");
  EXPECT_EQ(rfc3339Nano(system_clock::time_point(day + 1s + 1ns)), "2026-03-01T00:00:01.000000001Z");
}

TEST(Frame, StaticTrees) {
  TempDir web;
  writeFile(web.path() + "/kiosk/index.html", "<h1>kiosk</h1>");
  writeFile(web.path() + "/kiosk/app.js", "console.log(1)");
  writeFile(web.path() + "/screen/index.html", "<h1>screen</h1>");
  // Lies inside the web directory but outside both served trees, so its text in an answer proves
  // that a path climbed out of its tree.
  writeFile(web.path() + "/secret.txt", "top secret");

  for (const char* mode : {"core", "halvo"}) {
    SCOPED_TRACE(mode);
    auto cfg = baseConfig();
    cfg.Mode = mode;
    cfg.WebDir = web.path();
    Served s(cfg);

    auto k = s.client->get("/kiosk/");
    EXPECT_EQ(k.status, 200);
    EXPECT_EQ(k.body, "<h1>kiosk</h1>");
    EXPECT_EQ(k.header("Cache-Control"), "no-cache");
    EXPECT_EQ(k.header("Access-Control-Allow-Origin"), "*");

    auto js = s.client->get("/kiosk/app.js");
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.body, "console.log(1)");
    EXPECT_EQ(js.header("Cache-Control"), "no-cache");

    auto sc = s.client->get("/screen/");
    EXPECT_EQ(sc.status, 200);
    EXPECT_EQ(sc.body, "<h1>screen</h1>");

    // The test needs to see the redirect itself, so it relies on the client not following it.
    auto redirect = s.client->get("/kiosk");
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.header("Location"), "/kiosk/");

    auto missing = s.client->get("/kiosk/none.js");
    EXPECT_EQ(missing.status, 404);
    // The 404 must carry no-cache too, so that a cache asks again and finds the file once it
    // exists.
    EXPECT_EQ(missing.header("Cache-Control"), "no-cache");

    // The same climb in several spellings: plain dots, encoded dots, an encoded slash, both
    // encoded, and two levels up from the other tree. Any status but 200 will do, as a redirect is
    // as good as a 404, but the secret text may not appear in the body.
    for (const char* escape : {"/kiosk/../secret.txt", "/kiosk/%2e%2e/secret.txt", "/kiosk/..%2fsecret.txt",
                               "/kiosk/%2e%2e%2fsecret.txt", "/screen/../../secret.txt"}) {
      auto r = s.client->get(escape);
      EXPECT_NE(r.status, 200) << escape;
      EXPECT_EQ(r.body.find("top secret"), std::string::npos) << escape;
    }
  }

  // With no web directory the trees are not registered, so the router's plain 404 answers, unlike
  // the missing file above, whose tree exists.
  Served none(baseConfig());
  auto r = none.client->get("/kiosk/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(none.client->get("/screen/index.html").status, 404);
}

// Reads the log file until pred holds or the time is up.
bool waitLog(const std::string& path, const std::function<bool(const std::string&)>& pred,
             std::chrono::milliseconds timeout = 3s) {
  // A steady clock keeps the time limit right when the system time is changed during the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(slurp(path))) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline catches a line written during the final sleep.
  return pred(slurp(path));
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST(Frame, RelayModeRequestLog) {
  TempDir data;
  logging::init();
  config::Config lc;
  lc.Mode = "halvo";
  lc.DataDir = data.path();
  // Opened before the first request, so that the start line of that request lands in this file.
  auto logFile = logging::openVersionedLogFile(lc, "test");
  ASSERT_TRUE(logFile);

  auto cfg = baseConfig();
  cfg.Mode = "halvo";
  Served s(cfg);
  // The query is sent on purpose: the lines expected below show the path alone, without "?x=1".
  EXPECT_EQ(s.client->get("/healthz?x=1").status, 200);
  EXPECT_EQ(s.client->request("OPTIONS", "/api/v2/anything").status, 204);
  EXPECT_EQ(s.client->get("/nope").status, 404);

  // Read at once, without waitLog, so the end lines must be in the file by the time the client has
  // its answers.
  std::string log = slurp(logFile->path());
  // Allows for what changes from run to run, the time stamp with its six fraction digits and the
  // duration, such as "1.5ms" or "0s", and fixes the rest of the line.
  std::regex done(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} HALVO: GET /healthz -> 200 after ([0-9.]+(ms|s)|0s)\n)");
  EXPECT_TRUE(has(log, " HALVO: GET /healthz starting\n")) << log;
  EXPECT_TRUE(std::regex_search(log, done)) << log;
  EXPECT_TRUE(has(log, " HALVO: OPTIONS /api/v2/anything starting\n"));
  EXPECT_TRUE(has(log, " HALVO: OPTIONS /api/v2/anything -> 204 after "));
  EXPECT_TRUE(has(log, " HALVO: GET /nope -> 404 after "));
  EXPECT_LT(log.find("GET /healthz starting"), log.find("GET /healthz -> 200"));

  // The central server keeps no request log.
  auto core = baseConfig();
  // The log file is still open here, so a request log kept by this server would show up in it.
  // /readyz was not asked for earlier in this test, so a hit could come from no other request.
  Served c(core);
  EXPECT_EQ(c.client->get("/readyz").status, 200);
  EXPECT_FALSE(has(slurp(logFile->path()), "/readyz"));
  logFile->close();
}

// A display-style stream: subscribe, first event, then the hub's events
// until the client leaves; the request log sees it start at once and end
// only when the client goes.
TEST(Frame, EventStreamThroughTheHub) {
  TempDir data;
  logging::init();
  config::Config lc;
  lc.Mode = "halvo";
  lc.DataDir = data.path();
  auto logFile = logging::openVersionedLogFile(lc, "test");
  ASSERT_TRUE(logFile);

  auto h = std::make_shared<hub::Hub>();
  auto router = std::make_shared<http::Router>();
  router->handle("GET /api/v2/displays/{displayId}/control/stream", [h](http::ResponseWriter& w, http::Request& r) {
    if (!w.canFlush()) {
      writeErr(w, 500, "streaming unsupported");
      return;
    }
    auto es = http::EventStream::open(w);
    // Subscribes before the first event is sent. A client that has seen "reload" is then sure to
    // be subscribed, which is why the test may check Online and publish right after reading it.
    auto sub = h->stream(r.pathValue("displayId"));
    es->send("reload", "{}");
    es->forward(std::move(sub), 20s);
  });
  http::Handler handler = [router](http::ResponseWriter& w, http::Request& r) { router->serve(w, r); };
  // The log wraps the CORS layer, which wraps the router, so the stream is forwarded through the
  // log's status recorder on its way to the connection.
  TestServer ts(requestLog(corsLayer("*", handler)));

  auto reader = std::make_unique<SseReader>(ts.url("/api/v2/displays/d1/control/stream"));
  ASSERT_EQ(reader->waitStatus(), 200);
  EXPECT_EQ(reader->headers().get("Content-Type"), "text/event-stream");
  EXPECT_EQ(reader->headers().get("Access-Control-Allow-Origin"), "*");
  auto first = reader->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "reload");
  EXPECT_EQ(first->data, "{}");
  EXPECT_TRUE(h->Online("d1"));

  // Subscriptions are kept by display id. The reader listens as d1, so the next event it gets must
  // be the reboot.
  h->Publish("d1", "command", R"({"action":"reboot"})");
  h->Publish("d2", "command", R"({"action":"other"})");
  auto cmd = reader->next();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->name, "command");
  EXPECT_EQ(cmd->data, R"({"action":"reboot"})");

  const std::string path = logFile->path();
  const std::string started = " HALVO: GET /api/v2/displays/d1/control/stream starting\n";
  // Stops before the duration, which differs from run to run.
  const std::string ended = " HALVO: GET /api/v2/displays/d1/control/stream -> 200 after ";
  EXPECT_TRUE(waitLog(path, [&](const std::string& l) { return has(l, started); }));
  // The handler has returned by now or soon will, yet the end line may not be written while the
  // client still holds the stream.
  EXPECT_FALSE(has(slurp(path), ended));

  reader->disconnect();
  // The server learns of the disconnect on its own time, so the test polls for up to three seconds
  // before it judges.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (h->Online("d1") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(h->Online("d1"));
  // The hub has to drop the key with its last subscriber, or displays that left would pile up in
  // it.
  EXPECT_EQ(h->keyCount(), 0u);
  // The wrapper closes the subscription first and reports the end after that, so d1 can be offline
  // a moment before the line is in the log. Hence the wait.
  EXPECT_TRUE(waitLog(path, [&](const std::string& l) { return has(l, ended); })) << slurp(path);
  logFile->close();
}

// Records what a handler writes, without a connection.
class RecordingWriter : public http::ResponseWriter {
 public:
  explicit RecordingWriter(bool flushable = true) : flushable_(flushable) {}
  http::Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    // Keeps the first status only, the behaviour statusRecorder counts on in the writer it wraps.
    // Zero means that nothing has been written yet.
    if (status_ == 0) status_ = status;
  }
  void write(std::string_view data) override {
    // A body without a status counts as 200.
    if (status_ == 0) status_ = 200;
    body += data;
  }
  bool canFlush() const override { return flushable_; }
  void flush() override { flushes++; }
  int status() const override { return status_; }
  // Keeps the source without reading from it, so a test can take events and close the stream by
  // hand. The ping interval is not used.
  void forward(std::unique_ptr<http::EventSource> source, std::chrono::milliseconds) override { forwarded = std::move(source); }

  http::Headers headers_;
  std::string body;
  int flushes = 0;
  std::unique_ptr<http::EventSource> forwarded;

 private:
  bool flushable_;
  int status_ = 0;
};

TEST(Frame, WriteJSONAndErrors) {
  RecordingWriter w;
  writeErr(w, 409, "name <taken> & more");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.headers_.get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"error\":\"name \\u003ctaken\\u003e \\u0026 more\"}\n");

  RecordingWriter m;
  writeJSON(m, 200, std::map<std::string, int>{{"b", 2}, {"a", 1}});
  EXPECT_EQ(m.body, "{\"a\":1,\"b\":2}\n");
}

// Every handler names its texts; the one mapping picks the status: a text
// the route lacks makes the outcome a failure, never another refusal, and a
// store that cannot answer is 503 whatever the route.
TEST(Frame, FailuresAnswerWithTheRoutesTexts) {
  using store::ErrorKind;
  // Each set stands for one kind of route. A missing record is 404 for read, 400 for token, 401
  // for key and 403 for member, depending only on which text the route filled in. No set holds two
  // of those four texts, so their precedence is not tested here.
  const FailureTexts read{.notFound = "zone not found", .other = "could not save zone"};
  const FailureTexts token{.invalid = "invalid or expired link", .other = "could not reset password"};
  const FailureTexts key{.unauthorized = "unknown node", .unavailable = "try again"};
  const FailureTexts member{.forbidden = "not a member", .other = "could not claim"};
  struct Case {
    ErrorKind kind;
    FailureTexts texts;
    int status;
    std::string error;
  };
  // The status follows from the error kind and the texts present. NotFound with token finds no
  // notFound text but an invalid one, so it is 400. AlreadyExists with read finds no exists text,
  // so it becomes 500 with the route's other text, or "internal error" if that is empty too.
  // Unavailable is 503 in each case, with a general text where the route has none.
  const Case cases[] = {
      {ErrorKind::NotFound, read, 404, "zone not found"},
      {ErrorKind::Other, read, 500, "could not save zone"},
      {ErrorKind::NotFound, token, 400, "invalid or expired link"},
      {ErrorKind::Other, token, 500, "could not reset password"},
      {ErrorKind::NotFound, key, 401, "unknown node"},
      {ErrorKind::Unavailable, key, 503, "try again"},
      {ErrorKind::Other, key, 500, "internal error"},
      {ErrorKind::Unavailable, read, 503, std::string(kStoreUnavailable)},
      {ErrorKind::Unavailable, {}, 503, std::string(kStoreUnavailable)},
      {ErrorKind::NotFound, member, 403, "not a member"},
      {ErrorKind::AlreadyExists, {.exists = "taken", .other = "x"}, 409, "taken"},
      {ErrorKind::AlreadyExists, read, 500, "could not save zone"},
      {ErrorKind::NotFound, {.other = "could not delete"}, 500, "could not delete"},
      {ErrorKind::Other, {}, 500, "internal error"},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    answerStoreFailure(w, c.kind, c.texts);
    EXPECT_EQ(w.status(), c.status) << c.error;
    // The expected body is built with the same encoder, so a text with characters that need
    // escaping would still compare equal.
    EXPECT_EQ(w.body, json::encode(json::Sorted{{"error", c.error}}) + "\n");
  }

  // An outcome the route has no text for is a failure.
  RecordingWriter expired;
  answerOutcome(expired, Outcome::Invalid, read);
  EXPECT_EQ(expired.status(), 500);

  // Another tenant's record is not there for the caller.
  store::Result<int> found;
  // The lookup succeeds here. The last argument, false, says that the record is not the caller's,
  // and the answer must then match that for a missing record, so that it does not give away that
  // the record exists.
  found.value = 1;
  RecordingWriter foreign;
  EXPECT_TRUE(storeFailed(foreign, found, read, false));
  EXPECT_EQ(foreign.status(), 404);
  RecordingWriter own;
  EXPECT_FALSE(storeFailed(own, found, read));
  // Status 0 shows that nothing was written: on success the helper leaves the answer to the
  // handler.
  EXPECT_EQ(own.status(), 0);

  // Thrown errors: a validation message is the user's text whatever the
  // route's texts; the distinguished errors take the route's.
  auto thrown = [](auto error, const FailureTexts& texts) {
    RecordingWriter w;
    try {
      throw error;
    } catch (...) {
      answerFailure(w, std::current_exception(), texts);
    }
    return std::pair(w.status(), w.body);
  };
  // The read texts have no invalid text, yet this is 400, because a validation message brings its
  // own.
  EXPECT_EQ(thrown(domain::ValidationError("name is required"), read).first, 400);
  EXPECT_EQ(thrown(domain::Unauthorized(), key), std::pair(401, std::string("{\"error\":\"unknown node\"}\n")));
  EXPECT_EQ(thrown(std::runtime_error("pg: gone"), key).first, 500);
  // A lost connection is 503, while the plain runtime_error above, with the same message, is 500:
  // the type decides, not the words.
  EXPECT_EQ(thrown(pg::Error(pg::Error::Connection{}, "pg: gone"), key).first, 503);
  // 42P01 is PostgreSQL's code for an undefined table. It counts as a store that cannot answer,
  // and the client gets the general text, not the database's message.
  EXPECT_EQ(thrown(pg::Error("pg: relation \"users\" does not exist", "42P01"), read),
            std::pair(503, json::encode(json::Sorted{{"error", std::string(kStoreUnavailable)}}) + "\n"));
  // 23505 is a unique violation. It reaches the mapping as a raw database error and is an ordinary
  // failure, unlike store::AlreadyExists below, which gives 409 where the route has a text for it.
  EXPECT_EQ(thrown(pg::Error("pg: duplicate key", "23505"), read).first, 500);
  EXPECT_EQ(thrown(store::WriteFailed(EISDIR, "open store.json.tmp"), {}).first, 503);
  EXPECT_EQ(thrown(store::NotFound(), read).first, 404);
  EXPECT_EQ(thrown(store::AlreadyExists(), FailureTexts{.exists = "taken"}).first, 409);
}

TEST(Frame, StatusRecorder) {
  // -1 cannot be a status, so it shows that the callback has not run.
  int ended = -1;
  RecordingWriter inner;
  statusRecorder rec(inner, [&](int status) { ended = status; });
  EXPECT_EQ(rec.recorded(), 200);
  rec.writeHeader(201);
  rec.writeHeader(500);  // too late: the client got 201
  EXPECT_EQ(rec.recorded(), 201);
  EXPECT_TRUE(rec.canFlush());
  rec.flush();
  EXPECT_EQ(inner.flushes, 1);

  hub::Hub h;
  // From here on the source belongs to the inner writer, wrapped so that its end is reported with
  // status 201, the one recorded at this moment.
  rec.forward(h.stream("k"), 20s);
  EXPECT_TRUE(rec.forwarded());
  ASSERT_TRUE(inner.forwarded);
  h.Publish("k", "reload", "{}");
  auto e = inner.forwarded->tryNext();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "reload");
  // Taking an event may not count as the end of the stream.
  EXPECT_EQ(ended, -1);
  inner.forwarded->close();
  EXPECT_EQ(ended, 201);
  EXPECT_FALSE(h.Online("k"));
  // The destructor calls close again, which does nothing the second time. Letting go here also
  // frees the subscription before the hub, which is declared after the writer and so destroyed
  // before it.
  inner.forwarded.reset();  // closed once only
  EXPECT_EQ(ended, 201);

  RecordingWriter plain(false);
  // An empty callback is allowed: the recorder then has nobody to tell when a stream ends.
  statusRecorder rec2(plain, nullptr);
  EXPECT_FALSE(rec2.canFlush());
  // The recorder swallows a flush that the wrapped writer does not support, so the count stays at
  // zero.
  rec2.flush();
  EXPECT_EQ(plain.flushes, 0);
  rec2.write("x");
  // Nothing called writeHeader, so the log reports the starting value, 200, which is also what a
  // bare write sends.
  EXPECT_EQ(rec2.recorded(), 200);
}

TEST(Frame, IdentifiersAndSecrets) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; i++) {
    std::string id = newID("node");
    EXPECT_TRUE(std::regex_match(id, std::regex("node_[0-9a-f]{16}"))) << id;
    // A repeated id would leave the set smaller than 500, which the check after the loop would
    // show.
    seen.insert(id);
    // 24 random bytes at two hex digits each make 48 characters.
    EXPECT_TRUE(std::regex_match(newSecret(), std::regex("[0-9a-f]{48}")));
  }
  EXPECT_EQ(seen.size(), 500u);

  std::set<char> chars;
  // 2000 codes of six characters are 12000 draws, about 375 for each of the 32 characters, so one
  // missing by chance is next to impossible.
  for (int i = 0; i < 2000; i++) {
    std::string code = newFallbackCode();
    ASSERT_EQ(code.size(), 6u);
    for (char c : code) chars.insert(c);
  }
  const std::string alphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
  // Equal sets prove both directions: no character from outside the alphabet turned up, and none
  // of the alphabet is out of reach.
  EXPECT_EQ(chars, std::set<char>(alphabet.begin(), alphabet.end()));  // never 0, 1, I or O

  EXPECT_EQ(roleRank("admin"), 3);
  // Names are matched with their letter case, so "Admin" gets the rank of an unknown role, as does
  // the empty name.
  EXPECT_EQ(roleRank("Admin"), 0);
  EXPECT_EQ(roleRank(""), 0);
}

}  // namespace
}  // namespace velora::api
