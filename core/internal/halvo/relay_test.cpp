// The manifest relay and the media cache against a scripted CORE on a
// loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "halvo/box.hpp"
#include "halvo/kiosks.hpp"
#include "halvo/routes.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_server.hpp"

namespace velora::halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A CORE whose answers the test sets, counting requests per path.
class ScriptedCore {
 public:
  using Script = std::function<void(http::ResponseWriter&, http::Request&)>;
  ScriptedCore()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          Script s;
          {
            std::lock_guard lk(mu_);
            // The count goes up before the script runs, so count() already includes a request
            // whose answer is still being held back. The waiter test depends on this to see that a
            // download has begun.
            counts_[r.path()]++;
            // The script is copied under the lock and called after it is released. Scripts sleep
            // for up to seconds, and calling one under mu_ would block set(), count() and every
            // other request for that time. A request already running keeps its old script when
            // set() installs a new one.
            s = script_;
          }
          // With no script set, the request is counted and the handler returns without writing
          // anything.
          if (s) s(w, r);
        }) {}
  void set(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  int count(const std::string& path) {
    std::lock_guard lk(mu_);
    // Indexing adds a zero entry for a path that was never asked for, which leaves total()
    // unchanged.
    return counts_[path];
  }
  int total() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& [k, v] : counts_) n += v;
    return n;
  }
  std::string url(std::string_view p = "") const { return server_.url(p); }

 private:
  std::mutex mu_;
  Script script_;
  std::map<std::string, int> counts_;
  // Declared last, so it is destroyed first: its handler uses the mutex, the script and the
  // counts, which must outlive it.
  testing::TestServer server_;
};

// The relay under test, served on its own loopback port.
struct RelayFixture {
  testing::TempDir dir;
  ScriptedCore core;
  // The declaration order matters for teardown: the box server, whose handler calls into the
  // relay, is destroyed before the relay, and the relay before the CORE and the temporary folder
  // it points at.
  std::unique_ptr<Box> relay;
  std::unique_ptr<testing::TestServer> box;
  std::unique_ptr<testing::HttpClient> client;
  std::atomic<int> mediaBusy{0};  // media requests being handled
  explicit RelayFixture(testing::TestServerOptions boxOptions = {}) {
    relay = newBox(core.url("/"), dir.file("cache"));
    // Set before the server below starts, so that no request can meet a relay without its data
    // folder.
    relay->settings().DataDir = dir.file("data");
    box = std::make_unique<testing::TestServer>([this](http::ResponseWriter& w, http::Request& r) {
      const std::string p = r.path();
      if (p.rfind("/halvo-media/", 0) == 0) {
        ++mediaBusy;
        // A destructor lowers the count, so it drops on every way out of serve, an exception
        // included. Tests read mediaBusy to learn how many handlers are still inside.
        struct Leave {
          std::atomic<int>& n;
          ~Leave() { --n; }
        } leave{mediaBusy};
        // The prefix "/halvo-media/" is 13 characters long, so the rest is the cache name alone.
        return relay->media().serve(w, r, p.substr(13));
      }
      const std::string pre = "/api/v2/displays/";
      // Cuts the display id out from between prefix and suffix: "/api/v2/displays/d1/manifest" has
      // 28 characters, less 17 and 9 leaves the 2 of "d1". Any path outside the media prefix has
      // to have this form.
      relay->road().serve(w, r, p.substr(pre.size(), p.size() - pre.size() - std::string("/manifest").size()));
    }, boxOptions);
    client = std::make_unique<testing::HttpClient>(box->url());
  }
  testing::HttpResponse manifest(const std::string& id, const std::string& key) {
    http::Headers h;
    h.set("X-Display-Key", key);
    // The id goes into the path as given, so a caller with special characters passes it already
    // escaped.
    return client->get("/api/v2/displays/" + id + "/manifest", h);
  }
};

const std::string kManifestPath = "/api/v2/displays/d1/manifest";

// The server time "t" is a marker and not a real time: a test can tell from it whether the relay
// has put in a time of its own.
void manifestAnswer(http::ResponseWriter& w, std::string_view body = R"({"serverTime":"t","version":"v1","files":[]})",
                    int status = 200) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(body);
}

TEST(HalvoManifest, AgedEntryServesTwentyFromCacheWithOneRefresh) {
  RelayFixture f;
  f.relay->settings().ManifestCacheTTL = 200ms;
  f.core.set([](auto& w, auto&) { manifestAnswer(w); });
  auto first = f.manifest("d1", "k");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("X-Velora-Live"), "true");
  // Longer than the 200 ms TTL, so the entry is aged when the twenty requests arrive.
  std::this_thread::sleep_for(300ms);
  f.core.set([](auto& w, auto&) {
    std::this_thread::sleep_for(300ms);
    manifestAnswer(w);
  });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(f.manifest("d1", "k").status, 200);
  // CORE now takes 300 ms per answer. Twenty requests that each waited for it would need about 6
  // s, so staying under 1 s shows that they were answered from the cache.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  f.relay->waitBackground();
  // One call is the first fetch, the other the single refresh shared by the twenty requests.
  // Without the wait above, the refresh might not have been counted yet.
  EXPECT_EQ(f.core.count(kManifestPath), 2);
}

TEST(HalvoManifest, StaleCopyWhileCoreIsDownAndSlowCoreAnsweredWithinTheLimit) {
  RelayFixture f;
  f.core.set([](auto& w, auto&) { manifestAnswer(w); });
  ASSERT_EQ(f.manifest("d1", "k").status, 200);
  // Makes the next request ask CORE again but keeps the entry, which is what the stale answer
  // below is made from.
  f.relay->invalidateCaches();
  // CORE is slow: the foreground call gives up after 3 s and the stale copy answers.
  f.core.set([](auto& w, auto&) {
    std::this_thread::sleep_for(5s);
    manifestAnswer(w);
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = f.manifest("d1", "k");
  // Sits between the 3 s limit of the foreground call and the 5 s CORE takes, so waiting for CORE
  // to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("X-Velora-Live"), "false");
  EXPECT_NE(json::Value::parse(r.body)["serverTime"], "t");  // freshened
  // Known offline: answered from the copy without asking CORE again.
  const int before = f.core.count(kManifestPath);
  EXPECT_EQ(f.manifest("d1", "k").header("X-Velora-Live"), "false");
  // This display has no stored copy to fall back on, so it gets the error text, whose ending shows
  // that the offline mark answered. The count checked next covers only the path of d1.
  EXPECT_EQ(f.manifest("other", "k").body, "could not reach CORE: known offline\n");
  EXPECT_EQ(f.core.count(kManifestPath), before);
}

TEST(HalvoManifest, KnownOfflineExpires) {
  RelayFixture f;
  f.relay->settings().OfflineRetryAfter = 300ms;
  // Shorter than the 1 s CORE takes, so the first call times out and marks CORE offline. The
  // second request comes within the 300 ms retry period and is refused at once.
  f.relay->settings().LiveCallTimeout = 300ms;
  f.core.set([](auto& w, auto&) {
    std::this_thread::sleep_for(1s);
    manifestAnswer(w);
  });
  EXPECT_EQ(f.manifest("d1", "k").body, "could not reach CORE\n");
  EXPECT_EQ(f.manifest("d1", "k").body, "could not reach CORE: known offline\n");
  f.core.set([](auto& w, auto&) { manifestAnswer(w); });
  // Outlasts the 300 ms of OfflineRetryAfter, so the next request is allowed to try CORE again and
  // finds it answering.
  std::this_thread::sleep_for(400ms);
  auto r = f.manifest("d1", "k");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("X-Velora-Live"), "true");
}

TEST(HalvoManifest, NonObjectIsPassedButNotCachedAndRefusalDropsTheEntry) {
  RelayFixture f;
  f.core.set([](auto& w, auto&) { manifestAnswer(w, "[1,2]"); });
  EXPECT_EQ(f.manifest("d1", "k").body, "[1,2]");
  EXPECT_EQ(f.manifest("d1", "k").body, "[1,2]");
  EXPECT_EQ(f.core.count(kManifestPath), 2);  // nothing cached
  {
    EXPECT_EQ(f.relay->road().liveCount(), 0u);
  }

  f.core.set([](auto& w, auto&) { manifestAnswer(w); });
  ASSERT_EQ(f.manifest("d1", "k").status, 200);
  f.relay->invalidateCaches();
  // A refusal is an answer, unlike a timeout: it reaches the display with CORE's status and body
  // instead of being covered by the stale copy, and the live entry goes with it.
  f.core.set([](auto& w, auto&) { manifestAnswer(w, R"({"error":"unknown or revoked display key"})", 401); });
  auto r = f.manifest("d1", "k");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"error":"unknown or revoked display key"})");
  EXPECT_FALSE(f.relay->road().liveEntry("d1", "k"));
}

// A manifest the box holds is answered by the route's try on the
// connection's own thread, with the status, fields and bytes the worker's
// serve gives (the clock stands still, so the server time is the same); what
// it does not hold goes to the worker: a first call, an aged live entry, a
// key the pre-cache does not know, a zone where a local kiosk choice plays.
TEST(HalvoManifest, HeldManifestsAreAnsweredInlineWithTheBytesOfTheWorkerPath) {
  const std::string pattern = "GET /api/v2/displays/{displayId}/manifest";
  std::atomic<bool> trying{true};
  std::atomic<int> inlined{0};
  // The options holding the inline route must exist before the fixture, and the relay only comes
  // with the fixture. The route therefore captures this pointer by reference, and it is filled in
  // before the first request.
  Box* box = nullptr;
  auto router = std::make_shared<http::Router>();
  router->handle(pattern, [](http::ResponseWriter&, http::Request&) {});  // the fixture's handler serves
  router->handleInline(pattern, [&](http::ResponseWriter& w, http::Request& r) {
    // Clearing trying makes the route decline, which sends the same request down the worker path
    // for comparison. Returning false is what hands a request over.
    auto answer = trying ? routes::heldManifest(*box, r) : nullptr;
    if (!answer) return false;
    ++inlined;
    answer(w, r);
    return true;
  });
  testing::TestServerOptions o;
  o.tryInline = [router](http::ResponseWriter& w, http::Request& r) { return router->tryServe(w, r); };
  RelayFixture f(o);
  box = f.relay.get();
  const Clock::time_point t0 = Clock::now();
  auto age = std::make_shared<std::atomic<long long>>(0);  // ms added to t0
  // The clock moves only when the test stores a new age. Bodies that carry the server time can
  // then be compared byte for byte.
  f.relay->settings().now = [t0, age] { return t0 + std::chrono::milliseconds(age->load()); };
  f.core.set([](auto& w, auto&) {
    manifestAnswer(w, R"({"serverTime":"t","version":"v1","zoneId":"z","slotNo":1,"files":[]})");
  });
  // Both roads, the try's first: the same answer from each.
  auto both = [&](const std::string& id, const std::string& key, int wantInline) {
    // Only the first of the two requests may raise the counter, so wantInline is 1 when the box
    // can answer from memory and 0 when the worker has to.
    const int before = inlined;
    auto tried = f.manifest(id, key);
    EXPECT_EQ(inlined - before, wantInline) << id << " " << key;
    trying = false;
    auto worker = f.manifest(id, key);
    trying = true;
    EXPECT_EQ(tried.status, worker.status);
    EXPECT_EQ(tried.body, worker.body);
    for (const char* field : {"X-Velora-Live", "Content-Type", "Content-Length"})
      EXPECT_EQ(tried.header(field), worker.header(field)) << field;
    return tried;
  };

  EXPECT_EQ(f.manifest("d1", "k").status, 200);  // fetched from CORE on the worker
  EXPECT_EQ(inlined, 0);
  auto live = both("d1", "k", 1);
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.header("X-Velora-Live"), "true");
  EXPECT_EQ(json::Value::parse(live.body)["serverTime"], rfc3339Nano(t0));
  EXPECT_EQ(f.core.count(kManifestPath), 1);

  // An aged entry is served by the worker, which refreshes it.
  age->store(f.relay->settings().manifestTTL().count());
  both("d1", "k", 0);
  f.relay->waitBackground();
  EXPECT_EQ(f.core.count(kManifestPath), 2);
  both("d1", "k", 1);

  // Puts a manifest straight into the stored state. CORE is never asked for d2 with this key, so a
  // version of "pre" proves where the answer came from.
  f.relay->state().setDisplayManifest("d2", "z2", 1, hashDisplayKeyLocal("Key"),
                                      R"({"serverTime":"old","zoneId":"z2","version":"pre"})");
  auto pre = both("d2", "Key", 1);
  EXPECT_EQ(json::Value::parse(pre.body)["version"], "pre");
  // The scripted CORE answers 200 to everything, so this 401 can only be the relay's own refusal
  // of an empty key.
  EXPECT_EQ(both("d2", "", 0).status, 401);

  // A local choice plays in the zone: the worker decides (here it has no
  // program to build, so it serves the stored manifest as well).
  auto choice = std::make_shared<localKioskOverride>();
  choice->ZoneID = "z2";
  choice->ProgramID = "p1";
  choice->EndsAtUTC = t0 + 1h;
  f.relay->overrides().set("d2", choice);
  EXPECT_EQ(both("d2", "Key", 0).body, pre.body);
  f.relay->overrides().clear("d2");
  both("d2", "Key", 1);
}

// Entries replaced while a held answer is read give the one or the other,
// whole.
TEST(HalvoManifest, HeldAnswersUnderConcurrentRefreshesAreWholeEntries) {
  RelayFixture f;
  const Clock::time_point t0 = Clock::now();
  f.relay->settings().now = [t0] { return t0; };
  const std::string a = R"({"serverTime":"t","version":"a","files":[]})";
  const std::string b = R"({"serverTime":"t","version":"b","files":[1,2,3]})";
  auto& road = f.relay->road();
  road.remember("d1", "k", 200, a, t0);
  // With the clock fixed at t0, the finished bytes of each version can be worked out once, before
  // the threads start.
  const std::string wantA = ServedManifest(a).at(t0), wantB = ServedManifest(b).at(t0);
  std::atomic<bool> done{false};
  std::thread refresher([&] {
    // The even rounds store b and the odd ones a, so the entry keeps changing under the reader.
    // The two bodies differ in version, files and length, so a mixture of them would equal neither
    // expected text.
    for (int i = 0; !done; ++i) road.remember("d1", "k", 200, i % 2 ? a : b, t0);
  });
  for (int i = 0; i < 5000; ++i) {
    auto held = road.held("d1", "k");
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->body == wantA || held->body == wantB) << held->body;
  }
  done = true;
  refresher.join();
}

TEST(HalvoManifest, PrecachedEntryChecksTheKeyWithoutCore) {
  RelayFixture f;
  f.relay->state().setDisplayManifest("d1", "z", 1, hashDisplayKeyLocal("Key"), R"({"serverTime":"old","zoneId":"z"})");
  f.core.set([](auto& w, auto&) { manifestAnswer(w, R"({"error":"unknown or revoked display key"})", 401); });
  // The stored hash belongs to "Key". The lower-case "key" does not match it and is put to CORE,
  // while the empty key is refused without a call.
  for (auto [key, status] : std::vector<std::pair<std::string, int>>{{"Key", 200}, {"key", 401}, {"", 401}}) {
    auto r = f.manifest("d1", key);
    EXPECT_EQ(r.status, status) << key;
    EXPECT_EQ(r.header("X-Velora-Live"), "true");
  }
  // Only the key that differs from the held hash is put to CORE (it may
  // have been rotated there); CORE's refusal stands.
  EXPECT_EQ(f.core.total(), 1);
}

TEST(HalvoManifest, DisplayIDIsOneEscapedSegmentAndDotsAreRefused) {
  RelayFixture f;
  std::string seen;
  f.core.set([&](auto& w, http::Request& r) {
    seen = r.rawPath();
    manifestAnswer(w);
  });
  f.manifest("a%20b", "k");
  // The space has to arrive at CORE still escaped, inside a single path segment.
  EXPECT_EQ(seen, "/api/v2/displays/a%20b/manifest");
  http::Headers h;
  h.set("X-Display-Key", "k");
  auto w = std::make_unique<testing::HttpClient>(f.box->url());
  // ".." reaches the relay as a path value only through an escaped form.
  testing::HttpResponse r;
  {
    // A writer that keeps the answer in memory, so serve can be called directly with an id of
    // "..". The first status wins, and a body written without one implies 200.
    struct Rec : http::ResponseWriter {
      http::Headers h;
      int s = 0;
      std::string b;
      http::Headers& header() override { return h; }
      void writeHeader(int st) override { if (!s) s = st; }
      void write(std::string_view d) override { if (!s) s = 200; b += d; }
      int status() const override { return s; }
      void forward(std::unique_ptr<http::EventSource>, std::chrono::milliseconds) override {}
    } rec;
    http::Request req("GET", "/x");
    f.relay->road().serve(rec, req, "..");
    EXPECT_EQ(rec.s, 400);
  }
}

// ---- media ----

std::string sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0xab gives index 10, "a", then index 11, "b". The 32
    // bytes become 64 lower-case digits.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

struct MediaFixture : RelayFixture {
  using RelayFixture::RelayFixture;
  // The next two members are computed from this one, so the three must stay in this order.
  std::string content = std::string(200000, 'x');
  std::string sum = sha256Hex(content);
  std::string name = "sha256_" + sum;
  // Teaches the relay the origin link, as a manifest from CORE would.
  std::string learn(const std::string& src, const std::string& checksum = "") {
    json::Value m = json::Value::object();
    m["files"] = json::Value::array();
    m["files"].push_back({{"url", src}, {"checksum", checksum.empty() ? "sha256:" + sum : checksum}, {"mime", "video/mp4"}});
    // Works in place: the file's url in m becomes the local link, and the origin is remembered as
    // a source that may be fetched.
    relay->media().rewriteFileURLs(m);
    return m["files"][0]["url"].get<std::string>();
  }
  bool cached() const { return fs::exists(fs::path(dir.file("cache")) / name); }
  bool partLeft() const { return fs::exists(fs::path(dir.file("cache")) / (name + ".part")); }
};

TEST(HalvoMedia, LocalLinkForm) {
  RelayFixture f;
  json::Value m = json::Value::parse(R"({"files":[{"url":"/media/a b.mp4?sig=x","checksum":"sha256:ab","mime":"video/mp4"},{"url":"","checksum":"c"}]})");
  f.relay->media().rewriteFileURLs(m);
  // The colon of the checksum becomes an underscore in the name. In the query a slash is written
  // %2F, a space as a plus sign, and the origin's own question mark and equals sign are escaped so
  // that they stay part of src.
  EXPECT_EQ(m["files"][0]["url"], "/halvo-media/sha256_ab?src=%2Fmedia%2Fa+b.mp4%3Fsig%3Dx&mime=video%2Fmp4");
  EXPECT_EQ(m["files"][1]["url"], "");
}

TEST(HalvoMedia, ParallelRequestsShareOneDownloadThatOutlivesItsRequester) {
  MediaFixture f;
  std::atomic<int> origin{0};
  f.core.set([&](auto& w, auto&) {
    origin++;
    std::this_thread::sleep_for(500ms);
    w.header().set("Content-Type", "application/octet-stream");
    w.write(f.content);
  });
  const std::string link = f.learn(f.core.url("/media/x.mp4"));
  // The first requester leaves at once.
  {
    // Gives up after 100 ms while the origin needs 500 ms, so the download has lost its requester
    // long before it has any bytes.
    testing::HttpClient quick(f.box->url(), {.timeout = 100ms});
    EXPECT_ANY_THROW(quick.get(link));
  }
  std::vector<std::future<testing::HttpResponse>> all;
  for (int i = 0; i < 10; ++i)
    all.push_back(std::async(std::launch::async, [&] { return testing::HttpClient(f.box->url()).get(link); }));
  for (auto& a : all) {
    auto r = a.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), f.content.size());
    // The type comes from the mime in the link, not from the octet-stream the origin declared.
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(origin.load(), 1);
  EXPECT_TRUE(f.cached());

  http::Headers range;
  // Both ends of a range are included, so 0-9 is ten bytes.
  range.set("Range", "bytes=0-9");
  auto part = f.client->get(link, range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "xxxxxxxxxx");
  auto full = f.client->get(link);
  ASSERT_FALSE(full.header("ETag").empty());
  http::Headers cond;
  cond.set("If-None-Match", full.header("ETag"));
  EXPECT_EQ(f.client->get(link, cond).status, 304);
  EXPECT_EQ(origin.load(), 1);
}

TEST(HalvoMedia, FailuresLeaveNoFile) {
  struct Case {
    const char* what;
    std::function<void(MediaFixture&, http::ResponseWriter&)> answer;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"refused", [](MediaFixture&, http::ResponseWriter& w) { w.writeHeader(403); }, "origin status 403"},
      {"mismatch", [](MediaFixture&, http::ResponseWriter& w) { w.write("other bytes"); }, "checksum mismatch"},
      {"stall",
       [](MediaFixture& f, http::ResponseWriter& w) {
         // Promises 200000 bytes, sends 1000 and then stays silent for 1500 ms. That is well past
         // the 500 ms stall limit set below, so the relay must give up before the handler returns.
         w.header().set("Content-Length", std::to_string(f.content.size()));
         w.write(f.content.substr(0, 1000));
         w.flush();
         std::this_thread::sleep_for(1500ms);
       },
       "no progress"},
  };
  for (const auto& c : cases) {
    MediaFixture f;
    f.relay->settings().MediaStallTimeout = 500ms;
    f.core.set([&](auto& w, auto&) { c.answer(f, w); });
    auto r = f.client->get(f.learn(f.core.url("/m")));
    EXPECT_EQ(r.status, 502) << c.what;
    EXPECT_NE(r.body.find(std::string("could not fetch media: ")), std::string::npos) << c.what;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << c.what << ": " << r.body;
    // Downloads run apart from the requests that wait for them, so the folder is checked only once
    // they have ended.
    f.relay->media().waitDownloads();
    EXPECT_FALSE(f.cached()) << c.what;
    EXPECT_FALSE(f.partLeft()) << c.what;
  }
}

TEST(HalvoMedia, OnlyLearnedHttpSourcesAreFetched) {
  MediaFixture f;
  f.core.set([&](auto& w, http::Request& r) {
    if (r.path() == "/redirect") {
      w.header().set("Location", "file:///etc/passwd");
      w.writeHeader(302);
      return;
    }
    w.write(f.content);
  });
  auto get = [&](const std::string& src) {
    // Builds the link by hand around a valid name, so that the source alone decides whether the
    // request is accepted.
    return f.client->get("/halvo-media/" + f.name + "?src=" + queryEscape(src));
  };
  EXPECT_EQ(get("file:///etc/passwd").status, 400);
  EXPECT_EQ(get("gopher://127.0.0.1/x").status, 400);
  EXPECT_EQ(get(f.core.url("/unlearned")).status, 400);
  EXPECT_EQ(f.core.total(), 0);
  // Learned, but pointing at another scheme: no connection is made.
  f.learn("file:///etc/passwd");
  // The source is now known, so the request passes the check that gave 400 above and fails at the
  // fetch instead, which gives 502.
  EXPECT_EQ(get("file:///etc/passwd").status, 502);
  EXPECT_EQ(f.core.total(), 0);
  // A redirect to file:// is not followed.
  f.learn(f.core.url("/redirect"));
  EXPECT_EQ(get(f.core.url("/redirect")).status, 502);
  EXPECT_EQ(f.core.total(), 1);
  EXPECT_FALSE(f.cached());
  // Names other than sha256_ and 64 hex digits, ".part" files included.
  for (const std::string& bad : std::vector<std::string>{"%2E%2E", "sha256_ab", f.name + ".part"})
    EXPECT_EQ(f.client->get("/halvo-media/" + bad).status, 400) << bad;
}


TEST(HalvoMedia, WaiterThatLeavesFreesItsWorkerWhileTheDownloadRunsOn) {
  testing::TestServerOptions two;
  // With two workers and the first screen holding one, a second handler that never returned would
  // leave none for the third request.
  two.workerThreads = 2;
  MediaFixture f(two);
  // The origin sends the first bytes, then holds the rest until released.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  f.core.set([&](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Length", std::to_string(f.content.size()));
    w.write(f.content.substr(0, 1000));
    w.flush();
    std::unique_lock lk(mu);
    // The predicate covers both a spurious wake-up and a release that came before the wait began.
    cv.wait(lk, [&] { return release; });
    lk.unlock();
    w.write(f.content.substr(1000));
  });
  // May be called more than once: the test calls it in its normal course and releaseOnExit calls
  // it again at the end.
  auto releaseOrigin = [&] {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  };
  const std::string link = f.learn(f.core.url("/media/x.mp4"));
  auto waitFor = [](const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!cond() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return cond();
  };
  // Until n media requests are being handled.
  auto busy = [&](int n) { return waitFor([&] { return f.mediaBusy.load() == n; }); };

  auto stays = std::async(std::launch::async, [&] { return testing::HttpClient(f.box->url()).get(link); });
  // The destructor of a future from std::async blocks until its task ends. As this object is
  // declared after stays, it is destroyed first, so a failed assertion releases the origin instead
  // of hanging the test.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } releaseOnExit{releaseOrigin};  // before the first screen's answer is awaited
  ASSERT_TRUE(busy(1));
  ASSERT_TRUE(waitFor([&] { return f.core.count("/media/x.mp4") == 1; }));  // the download runs
  {
    // The second screen joins the download, then goes away: the two workers
    // were both held until it left.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A raw socket lets the test send a request and then drop the connection without waiting for
    // an answer.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(f.box->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET " + link + " HTTP/1.1\r\nHost: box\r\n\r\n";
    // MSG_NOSIGNAL turns a broken connection into an error result; otherwise SIGPIPE could end the
    // whole test process.
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // The result is kept and asserted after the close, so the descriptor is not leaked when the
    // assertion returns early.
    const bool joined = busy(2);
    ::close(fd);
    ASSERT_TRUE(joined) << "the second screen's request was not taken up";
  }
  // Its handler returns at once and its worker is free: another request is
  // answered while the download still runs.
  EXPECT_TRUE(busy(1)) << "the handler of the screen that left still waits";
  // The short name is refused with 400 without any download, so an answer of any kind shows that a
  // worker was free.
  auto other = std::async(std::launch::async, [&] {
    return testing::HttpClient(f.box->url(), {.timeout = 3s}).get("/halvo-media/sha256_ab");
  });
  bool answered = other.wait_for(3s) == std::future_status::ready;
  {
    EXPECT_TRUE(f.relay->media().downloading(f.name)) << "the download ended early";
  }
  releaseOrigin();
  EXPECT_TRUE(answered) << "no worker came free while the download ran";
  // get() rethrows what the client threw, such as a timeout. Catching it records a failure and
  // lets the checks on the first screen still run.
  try {
    EXPECT_EQ(other.get().status, 400);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  auto r = stays.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, f.content);
  f.relay->media().waitDownloads();
  EXPECT_TRUE(f.cached());
  EXPECT_EQ(f.core.count("/media/x.mp4"), 1);
}

TEST(HalvoMedia, LetterCaseVariantsOfOneChecksumAreOneFile) {
  MediaFixture f;
  f.core.set([&](auto& w, auto&) { w.write(f.content); });
  const std::string link = f.learn(f.core.url("/media/x.mp4"));
  const std::string query = link.substr(link.find('?'));
  std::string upper = f.sum, mixed = f.sum, firstUp = f.sum;
  // The cast keeps the argument in the range toupper accepts; digits pass through unchanged.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Raises every second position, starting with the first.
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = upper[i];
  // Raises only the first letter. Digits sort below "a" and are skipped, so a sum starting "3f"
  // would become "3F".
  for (std::size_t i = 0; i < firstUp.size(); ++i)
    if (firstUp[i] >= 'a') {
      firstUp[i] = upper[i];
      break;
    }
  // The first request is upper case: the download is stored under the one
  // name, and every variant after it is served from that file.
  for (const std::string& hex : {upper, f.sum, mixed, firstUp, upper}) {
    auto r = f.client->get("/halvo-media/sha256_" + hex + query);
    EXPECT_EQ(r.status, 200) << hex;
    EXPECT_EQ(r.body.size(), f.content.size()) << hex;
  }
  // The warmer's path folds the same way.
  EXPECT_EQ(f.relay->media().ensureCached("sha256:" + upper, f.core.url("/media/x.mp4")), "");
  EXPECT_EQ(f.core.count("/media/x.mp4"), 1);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(f.dir.file("cache"))) files.push_back(e.path().filename().string());
  // The whole folder is compared, so a second file under another spelling or a leftover part file
  // would fail here.
  EXPECT_EQ(files, std::vector<std::string>{f.name});
}

}  // namespace
}  // namespace velora::halvo
