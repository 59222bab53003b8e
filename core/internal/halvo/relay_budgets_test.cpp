// What a flood through the box costs CORE and the box, and the media cache's
// byte budget: the relay served on a loopback port in front of a scripted
// CORE (or one that never answers), with an honest screen beside the attack.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "halvo/box.hpp"
#include "testing/http_client.hpp"
#include "testing/process_memory.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_server.hpp"
#include "testing/timing.hpp"
#include "text/digest.hpp"

namespace velora::halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// What the box's resident memory may grow by in these tests: 64 MiB, and in
// the sanitized build what its quarantine holds of freed memory besides.
constexpr auto kMemoryBound = static_cast<std::int64_t>(testing::residentGrowthBound(std::size_t{64} << 20));

// Resident memory and threads of this process.
std::int64_t rssBytes() { return static_cast<std::int64_t>(testing::residentBytes()); }
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = Steady::now() + limit;
  while (!cond()) {
    if (Steady::now() > until) return cond();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A CORE that answers by script and counts every request.
class Core {
 public:
  using Script = std::function<void(http::ResponseWriter&, http::Request&)>;
  Core()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          ++total_;
          Script s;
          {
            std::lock_guard lk(mu_);
            s = script_;
          }
          if (s) s(w, r);
        }) {}
  void set(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  int total() const { return total_; }
  std::string url() const { return server_.url(""); }

 private:
  std::mutex mu_;
  Script script_;
  std::atomic<int> total_{0};
  testing::TestServer server_;
};

// A CORE that takes connections into its backlog and never answers.
struct BlackHole {
  int fd = -1;
  std::uint16_t port = 0;
  BlackHole() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4096);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~BlackHole() { ::close(fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// The box's display routes on a loopback port.
struct LanBox {
  testing::TempDir dir;
  std::unique_ptr<Box> relay;
  std::unique_ptr<testing::TestServer> server;
  explicit LanBox(const std::string& coreURL) {
    relay = newBox(coreURL, dir.file("cache"));
    relay->settings().DataDir = dir.file("data");
    server = std::make_unique<testing::TestServer>([this](http::ResponseWriter& w, http::Request& r) {
      const std::string p = r.path();
      if (p.rfind("/halvo-media/", 0) == 0) return relay->media().serve(w, r, p.substr(13));
      const std::string pre = "/api/v2/displays/";
      const auto slash = p.find('/', pre.size());
      const std::string id = p.substr(pre.size(), slash - pre.size()), route = p.substr(slash);
      if (route == "/manifest") return relay->road().serve(w, r, id);
      if (route == "/heartbeat") return relay->heartbeats().serve(w, r, id);
      if (route == "/kiosk-menu") return relay->kiosks().serveMenu(w, r, id);
      http::plainError(w, "404 page not found", 404);
    });
  }
  std::string url() const { return server->url(""); }
};

const std::string kManifest = R"({"serverTime":"t","version":"v1","zoneId":"z","slotNo":1,"files":[]})";
const std::string kRefusal = R"({"error":"unknown or revoked display key"})";

void answer(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(body);
}

// CORE knows display "honest" with key "good", and "pre" with "Key";
// everything else it refuses.
void honestCore(http::ResponseWriter& w, http::Request& r) {
  const std::string key = r.header("X-Display-Key");
  if ((r.path() == "/api/v2/displays/honest/manifest" && key == "good") ||
      (r.path() == "/api/v2/displays/pre/manifest" && key == "Key"))
    return answer(w, 200, kManifest);
  answer(w, 401, kRefusal);
}

// Requests of a flood: random display IDs, wrong keys for a pre-cached and
// a live-cached display, on the manifest, heartbeat and kiosk-menu routes.
struct Flood {
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, refused{0}, limited{0}, other{0};
  std::vector<std::thread> threads;
  void start(const std::string& url, int n, std::chrono::milliseconds clientTimeout) {
    for (int t = 0; t < n; ++t)
      threads.emplace_back([this, url, t, clientTimeout] {
        std::mt19937 rng(static_cast<unsigned>(t));
        auto client = std::make_unique<testing::HttpClient>(url, testing::HttpClientOptions{.timeout = clientTimeout});
        for (int i = 0; !stop; ++i) {
          const std::string rnd = std::to_string(rng());
          http::Headers h;
          h.set("X-Display-Key", "k" + rnd);
          testing::HttpResponse r;
          try {
            switch (i % 5) {
              case 0: r = client->get("/api/v2/displays/x" + rnd + "/manifest", h); break;
              case 1: r = client->get("/api/v2/displays/pre/manifest", h); break;
              case 2: r = client->get("/api/v2/displays/honest/manifest", h); break;
              case 3: r = client->post("/api/v2/displays/x" + rnd + "/heartbeat", "{}", h); break;
              default: r = client->get("/api/v2/displays/x" + rnd + "/kiosk-menu", h); break;
            }
          } catch (const std::exception&) {
            // The flood does not wait: it gives up and comes again.
            client = std::make_unique<testing::HttpClient>(url, testing::HttpClientOptions{.timeout = clientTimeout});
            ++other;
            continue;
          }
          ++sent;
          if (r.status == 401) ++refused;
          else if (r.status == 429) ++limited;
          else ++other;
        }
      });
  }
  void end() {
    stop = true;
    for (auto& t : threads) t.join();
    threads.clear();
  }
  ~Flood() { end(); }
};

// An honest screen polls its manifest beside the flood; every answer must be
// a 200 within the bound.
struct HonestScreen {
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, bad{0};
  std::atomic<long long> worstMs{0};
  std::thread thread;
  void start(const std::string& url) {
    thread = std::thread([this, url] {
      testing::HttpClient c(url);
      http::Headers h;
      h.set("X-Display-Key", "good");
      while (!stop) {
        const auto t0 = Steady::now();
        int status = 0;
        try {
          status = c.get("/api/v2/displays/honest/manifest", h).status;
        } catch (const std::exception&) {
        }
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0).count();
        worstMs = std::max(worstMs.load(), ms);
        ++(status == 200 ? ok : bad);
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  void end() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  ~HonestScreen() { end(); }
};

// A flood from one address through the box: CORE sees the box's burst and
// then its rates, not one call per request; refused keys get CORE's refusal
// again from memory, the rest 429 with a time to come back; the honest
// screen's answers all succeed within the bound and the box's memory stays
// within its bound.
TEST(HalvoFlood, CostsCoreAFewCallsASecondBesideAnHonestScreen) {
  Core core;
  core.set(honestCore);
  LanBox box(core.url());
  box.relay->state().setDisplayManifest("pre", "z", 1, hashDisplayKeyLocal("Key"), kManifest);
  {
    testing::HttpClient c(box.url());
    http::Headers h;
    h.set("X-Display-Key", "good");
    ASSERT_EQ(c.get("/api/v2/displays/honest/manifest", h).status, 200);
  }
  const int before = core.total();
  const auto rss0 = rssBytes();
  HonestScreen screen;
  screen.start(box.url());
  Flood flood;
  const auto t0 = Steady::now();
  flood.start(box.url(), 4, 5s);
  std::this_thread::sleep_for(3s);
  flood.end();
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  screen.end();
  box.relay->waitBackground();

  const int calls = core.total() - before;
  const auto& s = box.relay->settings();
  // The box's burst, its rate over the flood, and the honest display's own
  // background refreshes (one per cache lifetime).
  const double bound = 2 * s.UnknownCallsPerBox + s.UnknownCallsPerBox * secs + secs / 5 + 2;
  EXPECT_GT(flood.sent, 300) << "the flood was too small to show anything";
  EXPECT_LE(calls, bound) << flood.sent << " flood requests in " << secs << " s";
  EXPECT_GT(flood.refused, 0);
  EXPECT_GT(flood.limited, 0);
  EXPECT_EQ(flood.other, 0);
  EXPECT_GT(screen.ok, 10);
  EXPECT_EQ(screen.bad, 0);
  EXPECT_LT(screen.worstMs, testing::timeBound(100ms).count());
  EXPECT_LT(rssBytes() - rss0, kMemoryBound);
}

// A refusal CORE gave is given again for the memory's length without a call;
// once CORE accepts the key (a display paired, a key rotated) the box serves
// it within that length, on each road that asks CORE.
TEST(HalvoFlood, RememberedRefusalEndsPromptlyOnceCoreAccepts) {
  struct Case {
    const char* what;
    std::function<void(LanBox&)> setUp;
    std::string method, path;
    int refusedStatus, acceptedStatus;
  };
  const std::vector<Case> cases = {
      {"live manifest", [](LanBox&) {}, "GET", "/api/v2/displays/new/manifest", 401, 200},
      {"rotated key of a pre-cached display",
       [](LanBox& b) { b.relay->state().setDisplayManifest("new", "z", 1, hashDisplayKeyLocal("old"), kManifest); },
       "GET", "/api/v2/displays/new/manifest", 401, 200},
      {"heartbeat pass-through", [](LanBox&) {}, "POST", "/api/v2/displays/new/heartbeat", 401, 204},
  };
  for (const auto& c : cases) {
    Core core;
    std::atomic<bool> accept{false};
    core.set([&](http::ResponseWriter& w, http::Request& r) {
      if (!accept) return answer(w, 401, kRefusal);
      if (r.path().ends_with("/heartbeat")) return w.writeHeader(204);
      answer(w, 200, kManifest);
    });
    LanBox box(core.url());
    box.relay->settings().RefusalMemory = 500ms;
    c.setUp(box);
    testing::HttpClient client(box.url());
    http::Headers h;
    h.set("X-Display-Key", "fresh");
    auto ask = [&] { return client.request(c.method, c.path, c.method == "POST" ? "{}" : "", h); };
    EXPECT_EQ(ask().status, c.refusedStatus) << c.what;
    const auto refusedAt = Steady::now();
    EXPECT_EQ(ask().status, c.refusedStatus) << c.what;
    EXPECT_EQ(core.total(), 1) << c.what << ": the refusal was not remembered";
    accept = true;
    int status = 0;
    EXPECT_TRUE(waitFor([&] { return (status = ask().status) == c.acceptedStatus; }, 3s)) << c.what << " " << status;
    const auto took = Steady::now() - refusedAt;
    EXPECT_GE(took, 450ms) << c.what;
    EXPECT_LT(took, 500ms + testing::timeBound(200ms)) << c.what;
    // The call that was accepted, and on a loaded machine perhaps one more
    // the box made of its own (a pre-cached display's refresh).
    EXPECT_GE(core.total(), 2) << c.what;
    EXPECT_LE(core.total(), 3) << c.what;
  }
}

// With CORE black-holed, a flood whose clients give up at once leaves no
// handler behind that waits for CORE: the calls made are few and bounded in
// time, the threads stay near the baseline during and after the flood, and
// the honest pre-cached screen is answered throughout.
// The box's own refusals are plain text with their cause and a newline, not
// sniffed, with the header each kind carries: the limit's Retry-After
// agrees with the wait its text names.
TEST(HalvoFlood, TheBoxsOwnRefusalsArePlainTextWithTheirHeaders) {
  struct Case {
    const char* what;
    std::function<void(LanBox&)> setUp;
    std::string path;
    int before;  // requests of the same path first
    int status;
    std::string body, header, value;
  };
  const auto fixedClock = [](LanBox& b) {
    const auto t = Clock::now();
    b.relay->settings().now = [t] { return t; };
  };
  const std::vector<Case> cases = {
      {"bad checksum", [](LanBox&) {}, "/halvo-media/sha256_xyz", 0, 400,
       "invalid checksum: expected sha256_ and 64 hex digits\n", "", ""},
      {"gate full", [](LanBox& b) { b.relay->settings().UnknownCallsInFlight = 0; }, "/api/v2/displays/d9/manifest", 0,
       502, "could not reach CORE: 0 calls for displays this box does not know already wait for it\n", "", ""},
      {"display over its limit",
       [&](LanBox& b) {
         fixedClock(b);
         b.relay->settings().UnknownCallsPerDisplay = 0.5;
       },
       "/api/v2/displays/d9/manifest", 2, 429,
       "too many requests for this display for displays or keys this box does not know; try again in 2 s\n",
       "Retry-After", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    core.set([](http::ResponseWriter& w, http::Request&) { answer(w, 500, R"({"error":"internal error"})"); });
    LanBox box(core.url());
    c.setUp(box);
    testing::HttpClient client(box.url());
    http::Headers h;
    h.set("X-Display-Key", "k");
    for (int i = 0; i < c.before; ++i) ASSERT_EQ(client.get(c.path, h).status, 500);
    const auto res = client.get(c.path, h);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    if (!c.header.empty()) {
      EXPECT_EQ(res.header(c.header), c.value);
    }
  }
}

TEST(HalvoFlood, BlackHoledCoreLeavesNoThreadsBehind) {
  BlackHole core;
  LanBox box(core.url());
  auto& s = box.relay->settings();
  s.LiveCallTimeout = 2s;
  s.OfflineRetryAfter = 300ms;  // "known offline" ends often: every road asks CORE again
  box.relay->state().setDisplayManifest("honest", "z", 1, hashDisplayKeyLocal("good"), kManifest);
  {
    testing::HttpClient c(box.url());
    http::Headers h;
    h.set("X-Display-Key", "good");
    ASSERT_EQ(c.get("/api/v2/displays/honest/manifest", h).status, 200);
  }
  const int baseline = threadCount();
  const auto rss0 = rssBytes();
  HonestScreen screen;
  screen.start(box.url());
  Flood flood;
  flood.start(box.url(), 8, 20ms);
  int peak = baseline;
  std::size_t peakInFlight = 0;
  const auto until = Steady::now() + 3s;
  while (Steady::now() < until) {
    peak = std::max(peak, threadCount());
    peakInFlight = std::max(peakInFlight, box.relay->road().gate().inFlight());
    std::this_thread::sleep_for(20ms);
  }
  flood.end();
  screen.end();
  // Every call ends within its time limit.
  EXPECT_TRUE(waitFor([&] { return box.relay->road().gate().inFlight() == 0; }, s.LiveCallTimeout + 2s));
  const int after = threadCount();
  // The flood's eight clients, the calls in flight and the honest screen,
  // each a worker at most, with room for the server's own; the test's own
  // nine threads count too.
  const int bound = 9 + 8 + static_cast<int>(s.UnknownCallsInFlight) + 1 + 8;
  const auto grown = rssBytes() - rss0;
  std::printf("threads: baseline %d, peak %d, after %d; calls admitted %zu, requests %d; resident memory +%lld KiB\n",
              baseline, peak, after, box.relay->road().gate().admitted(), flood.sent + flood.other,
              static_cast<long long>(grown >> 10));
  EXPECT_LE(peakInFlight, s.UnknownCallsInFlight);
  EXPECT_LE(peak - baseline, bound) << "peak " << peak << " baseline " << baseline;
  EXPECT_LE(after - baseline, bound) << "after " << after << " baseline " << baseline;
  EXPECT_LE(box.relay->road().gate().admitted(), 2 * s.UnknownCallsPerBox + 4 * s.UnknownCallsPerBox + 2);
  EXPECT_GT(flood.sent + flood.other, 300);
  EXPECT_GT(screen.ok, 10);
  EXPECT_EQ(screen.bad, 0);
  EXPECT_LT(screen.worstMs, testing::timeBound(100ms).count());
  EXPECT_LT(grown, kMemoryBound);
}

// ---- the media cache's byte budget ----

struct Blob {
  std::string content, name;
  explicit Blob(char c, std::size_t n) : content(n, c), name("sha256_" + text::sha256Hex(content)) {}
};

struct BudgetBox {
  Core origin;
  std::unique_ptr<LanBox> box;
  std::map<std::string, std::string> files;  // origin path: bytes
  std::mutex mu;
  std::map<std::string, int> downloads;
  BudgetBox() {
    origin.set([this](http::ResponseWriter& w, http::Request& r) {
      std::string body;
      {
        std::lock_guard lk(mu);
        downloads[r.path()]++;
        body = files[r.path()];
      }
      w.header().set("Content-Type", "application/octet-stream");
      w.write(body);
    });
    box = std::make_unique<LanBox>(origin.url());
  }
  int downloadsOf(const std::string& path) {
    std::lock_guard lk(mu);
    return downloads[path];
  }
  std::string cacheDir() { return box->dir.file("cache"); }
  // A file in the cache as an earlier run left it, last written ageSec ago.
  void place(const Blob& b, int ageSec) {
    const std::string p = cacheDir() + "/" + b.name;
    std::ofstream(p, std::ios::binary) << b.content;
    timeval tv[2];
    ::gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= ageSec;
    tv[1] = tv[0];
    ::utimes(p.c_str(), tv);
  }
  bool has(const Blob& b) { return fs::exists(cacheDir() + "/" + b.name); }
  // The local link of the file as a manifest from CORE gives it (bytes: the
  // size it declares, 0 none).
  std::string link(const Blob& b, const std::string& path, std::int64_t bytes) {
    {
      std::lock_guard lk(mu);
      files[path] = b.content;
    }
    json::Value m = json::Value::object();
    m["files"] = json::Value::array();
    json::Value f = {{"url", origin.url() + path}, {"checksum", "sha256:" + b.name.substr(7)}, {"mime", "video/mp4"}};
    if (bytes > 0) f["bytes"] = bytes;
    m["files"].push_back(f);
    box->relay->media().rewriteFileURLs(m);
    return m["files"][0]["url"].get<std::string>();
  }
};

// Room is made from files that no cached manifest names, least lately used
// first; a named file stays, and the folder never holds more than the budget.
TEST(HalvoMediaBudget, DownloadEvictsUnnamedFilesOldestFirst) {
  BudgetBox b;
  b.box->relay->settings().MediaCacheMaxBytes = 1000000;
  const Blob old1('a', 300000), old2('b', 300000), named('c', 300000), fresh('d', 300000);
  b.place(old1, 3600);
  b.place(old2, 60);
  b.place(named, 7200);  // the oldest, but a pre-cached manifest names it
  b.box->relay->state().setDisplayManifest(
      "d1", "z", 1, hashDisplayKeyLocal("k"),
      R"({"files":[{"url":"/halvo-media/)" + named.name + R"(?src=x&mime=video%2Fmp4"}]})");
  testing::HttpClient screen(b.box->url());
  auto r = screen.get(b.link(fresh, "/fresh.mp4", 300000));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), fresh.content.size());
  EXPECT_FALSE(b.has(old1));
  EXPECT_TRUE(b.has(old2));
  EXPECT_TRUE(b.has(named));
  EXPECT_TRUE(b.has(fresh));
  EXPECT_LE(b.box->relay->media().folderBytes(), 1000000);
}

// A file that cannot fit: 502 with the cause, then a back-off instead of a
// download per request; the origin sees no download when the size is known
// and one per back-off when it is not. The screen polling beside it is
// answered at once each time, another screen is served the cached file it
// plays within the same bound, and nothing is left in the folder.
TEST(HalvoMediaBudget, FileThatDoesNotFitBacksOffInsteadOfADownloadPerRequest) {
  for (const std::int64_t declared : {std::int64_t{1200000}, std::int64_t{0}}) {
    BudgetBox b;
    auto& s = b.box->relay->settings();
    s.MediaCacheMaxBytes = 1000000;
    s.MediaRetryAfter = 400ms;
    const Blob kept('c', 600000), big('e', 1200000);
    b.place(kept, 60);
    b.box->relay->state().setDisplayManifest(
        "d1", "z", 1, hashDisplayKeyLocal("k"),
        R"({"files":[{"url":"/halvo-media/)" + kept.name + R"(?src=x&mime=video%2Fmp4"}]})");
    const std::string link = b.link(big, "/big.mp4", declared);
    const auto rss0 = rssBytes();
    testing::HttpClient screen(b.box->url());
    // Another screen plays the cached file meanwhile.
    testing::HttpClient honest(b.box->url());
    const std::string keptLink = "/halvo-media/" + kept.name + "?src=x&mime=video%2Fmp4";
    const auto t0 = Steady::now();
    for (int i = 0; i < 12; ++i) {
      const auto a0 = Steady::now();
      auto r = screen.get(link);
      EXPECT_EQ(r.status, 502) << declared;
      EXPECT_NE(r.body.find("could not fetch media: the media cache is full"), std::string::npos) << r.body;
      EXPECT_LT(Steady::now() - a0, testing::timeBound(200ms)) << declared;
      const auto h0 = Steady::now();
      auto played = honest.get(keptLink);
      EXPECT_EQ(played.status, 200) << played.body.substr(0, 200);
      EXPECT_EQ(played.body.size(), kept.content.size());
      EXPECT_LT(Steady::now() - h0, testing::timeBound(200ms)) << declared;
      std::this_thread::sleep_for(100ms);
    }
    b.box->relay->media().waitDownloads();
    // Twelve requests, and tries only at 0, 0.4 s, 1.2 s, 2.8 s ... (the
    // back-off doubles from each failure on).
    const double took = std::chrono::duration<double>(Steady::now() - t0).count();
    int tries = 1;
    for (double next = 0.4, wait = 0.4; next < took; wait *= 2, next += wait) ++tries;
    if (declared > 0) EXPECT_EQ(b.downloadsOf("/big.mp4"), 0);
    else EXPECT_LE(b.downloadsOf("/big.mp4"), tries) << took << " s";
    EXPECT_GE(b.downloadsOf("/big.mp4"), declared > 0 ? 0 : 1);
    EXPECT_TRUE(b.has(kept));
    EXPECT_FALSE(b.has(big));
    EXPECT_FALSE(fs::exists(b.cacheDir() + "/" + big.name + ".part"));
    EXPECT_LE(b.box->relay->media().folderBytes(), 1000000);
    EXPECT_LT(rssBytes() - rss0, kMemoryBound);
  }
}

// After the back-off a download is tried again, and one that now fits is
// served and cached.
TEST(HalvoMediaBudget, BackOffEndsAndAFileThatNowFitsIsCached) {
  BudgetBox b;
  auto& s = b.box->relay->settings();
  s.MediaCacheMaxBytes = 1000000;
  s.MediaRetryAfter = 300ms;
  const Blob blocker('c', 800000), file('f', 400000);
  b.place(blocker, 60);
  const std::string named = R"({"files":[{"url":"/halvo-media/)" + blocker.name + R"(?src=x"}]})";
  b.box->relay->state().setDisplayManifest("d1", "z", 1, hashDisplayKeyLocal("k"), named);
  testing::HttpClient screen(b.box->url());
  const std::string link = b.link(file, "/f.mp4", 400000);
  EXPECT_EQ(screen.get(link).status, 502);
  // The manifest that named the blocker is gone: its file may go now, but
  // not before the back-off ends.
  b.box->relay->state().setDisplayManifest("d1", "z", 1, hashDisplayKeyLocal("k"), "{}");
  auto held = screen.get(link);
  EXPECT_EQ(held.status, 502);
  EXPECT_NE(held.body.find("not tried again for"), std::string::npos) << held.body;
  EXPECT_TRUE(waitFor([&] { return screen.get(link).status == 200; }, 3s));
  EXPECT_TRUE(b.has(file));
  EXPECT_FALSE(b.has(blocker));
}

}  // namespace
}  // namespace velora::halvo
