// The relay box's roads end to end: CORE and the relay run from the built
// executable with the TCP proxy between them; screens are played by the
// test against the relay's loopback port.
#include <openssl/sha.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "json/json.hpp"
#include "pg/pg.hpp"
#include "process_test/relay_harness.hpp"
#include "testing/test_server.hpp"

namespace velora::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

json::Value parse(const std::string& body) {
  auto v = json::Value::parse(body, nullptr, false);
  return v.is_discarded() ? json::Value() : v;
}

struct Display {
  std::string id, key;
};

// CORE with one zone, a media origin the test serves, and a relay box that
// is paired into the zone once started.
class Box {
 public:
  Box(int columns, int rows, std::vector<std::string> relayArgs)
      : args_(std::move(relayArgs)),
        origin_([this](http::ResponseWriter& w, http::Request& r) {
          originHits_++;
          auto it = files_.find(r.path());
          if (it == files_.end()) return http::plainError(w, "no such file", 404);
          w.header().set("Content-Type", "image/png");
          if (r.path() != slowPath_) return w.write(it->second);
          // A crawl: half a KiB each 100 ms until released, then the rest.
          slowStarted_ = true;
          w.writeHeader(200);
          const std::string& body = it->second;
          for (std::size_t at = 0; at < body.size();) {
            const std::size_t n = releaseSlow_ ? body.size() - at : std::min<std::size_t>(512, body.size() - at);
            w.write(std::string_view(body).substr(at, n));
            w.flush();
            at += n;
            if (!releaseSlow_) std::this_thread::sleep_for(100ms);
          }
        }) {
    zone = h.makeZone("Lobby", columns, rows);
    orgID = parse(h.console().get("/api/v2/zones/" + zone, h.core.consoleHeaders()).body).value("orgId", "");
    db_ = pg::Pool::open(h.core.databaseURL());
  }

  // Binds the slot to a device ("dev-<slot>" when none is named).
  Display bind(int slot, const std::string& device = "") {
    auto res = h.console().put(fmt::format("/api/v2/zones/{}/displays/{}", zone, slot),
                               fmt::format(R"({{"deviceId":"{}"}})", device.empty() ? fmt::format("dev-{}", slot) : device),
                               h.core.consoleHeaders());
    EXPECT_EQ(res.status, 200) << res.body;
    auto v = parse(res.body);
    return {v.value("id", ""), v.value("deviceKey", "")};
  }
  ~Box() { releaseSlow_ = true; }

  // An approved image whose file the test's origin serves (slow: at a
  // crawl, until releaseSlow); its ID.
  std::string media(const std::string& content, bool slow = false) {
    const std::string id = fmt::format("med_{:016x}", ++counter_);
    const std::string path = "/files/" + id + ".png";
    files_[path] = content;
    if (slow) slowPath_ = path;
    db_->exec(
        "INSERT INTO media (id, org_id, name, type, file_url, checksum, mime, bytes, moderation_status) "
        "VALUES ($1, $2, $1, 'image', $3, $4, 'image/png', $5, 'approved')",
        {id, orgID, origin_.url(path), "sha256:" + sha256Hex(content), static_cast<std::int64_t>(content.size())});
    return id;
  }
  // A published program that shows the media on slot 1, made the default.
  std::string playDefault(const std::string& title, const std::string& mediaID) {
    auto made = h.console().post("/api/v2/zones/" + zone + "/programs", fmt::format(R"({{"title":"{}"}})", title),
                                 h.core.consoleHeaders());
    EXPECT_EQ(made.status, 201) << made.body;
    const std::string id = parse(made.body).value("id", "");
    const std::string doc = fmt::format(
        R"({{"title":"{}","loop":true,"emptySlotPolicy":"blank","scenes":[{{"seq":1,"durationSec":10,)"
        R"("transition":"cut","placements":[{{"slotNo":1,"mediaId":"{}","fit":"fill"}}]}}]}})",
        title, mediaID);
    auto put = h.console().put("/api/v2/programs/" + id, doc, h.core.consoleHeaders());
    EXPECT_EQ(put.status, 200) << put.body;
    auto pub = h.console().post("/api/v2/programs/" + id + "/publish", "", h.core.consoleHeaders());
    EXPECT_EQ(pub.status, 200) << pub.body;
    auto def = h.console().put("/api/v2/zones/" + zone + "/default", fmt::format(R"({{"programId":"{}"}})", id),
                               h.core.consoleHeaders());
    EXPECT_EQ(def.status, 200) << def.body;
    return id;
  }

  void startRelay() {
    relay = h.startRelay(args_);
    screens = std::make_unique<testing::HttpClient>(relay->url());
  }
  // Starts the relay and claims its pairing code into the zone.
  void startPaired() {
    startRelay();
    auto code = relay->pairingCode(15s);
    ASSERT_TRUE(code) << ::testing::PrintToString(relay->child().lines());
    auto res = h.claim(zone, *code);
    ASSERT_EQ(res.status, 200) << res.body;
    const std::regex paired("HALVO: paired as device (halvo_[0-9a-f]+)");
    auto line = relay->child().waitForLine([&](const std::string& l) { return std::regex_search(l, paired); }, 10s);
    ASSERT_TRUE(line);
    std::smatch m;
    std::regex_search(*line, m, paired);
    boxID = m[1];
  }

  testing::HttpResponse manifest(const Display& d, const std::string& key = "") {
    http::Headers hd;
    hd.set("X-Display-Key", key.empty() ? d.key : key);
    return screens->get("/api/v2/displays/" + d.id + "/manifest", hd);
  }
  testing::HttpResponse heartbeat(const Display& d, const std::string& body) {
    http::Headers hd;
    hd.set("X-Display-Key", d.key);
    hd.set("Content-Type", "application/json");
    return screens->post("/api/v2/displays/" + d.id + "/heartbeat", body, hd);
  }
  json::Value box() {
    auto v = parse(h.console().get("/api/v2/halvo-devices", h.core.consoleHeaders()).body);
    for (const auto& b : v.value("halvoDevices", json::Value::array()))
      if (b.value("id", "") == boxID) return b;
    return {};
  }
  int linesWith(const std::string& text) {
    int n = 0;
    for (const auto& l : relay->child().lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  int connectedLines() { return linesWith("HALVO: control stream connected"); }
  int passLines() { return linesWith("HALVO: pre-cache: pass over "); }

  RelayHarness h;
  std::string zone, orgID, boxID;
  std::unique_ptr<RelayProcess> relay;
  std::unique_ptr<testing::HttpClient> screens;
  std::atomic<int> originHits_{0};
  std::atomic<bool> slowStarted_{false}, releaseSlow_{false};

 private:
  std::string slowPath_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> files_;
  int counter_ = 0;
  std::shared_ptr<pg::Pool> db_;
  testing::TestServer origin_;
};

// The answer came within the bound a screen may wait for.
testing::HttpResponse within(std::chrono::milliseconds bound, const std::function<testing::HttpResponse()>& call) {
  const auto start = Clock::now();
  auto r = call();
  EXPECT_LT(Clock::now() - start, bound);
  return r;
}

TEST(RelayBox, ScreensPlayThroughTheBoxWhileCoreIsReachableRefusedAndBlackHoled) {
  VELORA_REQUIRE_TEST_DATABASE();
  Box b(3, 1,
        {"-relay-checkin-interval-sec", "1", "-relay-manifest-ttl-sec", "1", "-relay-stream-stall-timeout-sec", "2"});
  const Display d1 = b.bind(1);
  const std::string picture = "a picture that the box caches";
  b.playDefault("Welcome", b.media(picture));
  b.startPaired();
  ASSERT_FALSE(HasFatalFailure());

  // The first pass pre-caches d1's manifest with its links on the box.
  testing::HttpResponse m1;
  ASSERT_TRUE(eventually([&] { return (m1 = b.manifest(d1)).status == 200; }, 15s)) << m1.status << m1.body;
  const auto files = parse(m1.body).value("files", json::Value::array());
  ASSERT_EQ(files.size(), 1u) << m1.body;
  // Answered again from the box's memory, where the request was read: the
  // same manifest with the CORS fields, and the request log's line.
  const std::string answered = "HALVO: GET /api/v2/displays/" + d1.id + "/manifest -> 200 after ";
  const int before = b.linesWith(answered);
  auto again = b.manifest(d1);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.header("X-Velora-Live"), "true");
  EXPECT_EQ(again.header("Access-Control-Allow-Origin"), "*");
  auto withoutTime = [](const std::string& body) {
    auto v = parse(body);
    v.erase("serverTime");
    return v;
  };
  EXPECT_EQ(withoutTime(again.body), withoutTime(m1.body));
  EXPECT_TRUE(eventually([&] { return b.linesWith(answered) > before; }, 5s));
  const std::string link = files[0].value("url", "");
  ASSERT_EQ(link.rfind("/halvo-media/sha256_" + sha256Hex(picture), 0), 0u) << link;
  // The warmer fetched the kiosk program's file: screens get it from the cache.
  auto media = b.screens->get(link);
  EXPECT_EQ(media.status, 200);
  EXPECT_EQ(media.body, picture);
  EXPECT_EQ(b.originHits_.load(), 1);
  EXPECT_TRUE(eventually([&] { return b.box().value("offlineReady", false); }, 10s)) << b.box().dump();

  // The pass at start and the one after the stream's first reload.
  ASSERT_TRUE(eventually([&] { return b.passLines() >= 2; }, 15s));

  int slot = 2;
  const std::pair<testing::TcpProxy::Mode, const char*> outages[] = {{testing::TcpProxy::Mode::refuse, "refuse"},
                                                                      {testing::TcpProxy::Mode::blackHole, "black-hole"}};
  for (const auto& [mode, name] : outages) {
    SCOPED_TRACE(name);
    // A display bound after the last pass comes through the live road. The
    // pass that its binding starts is kept from pre-caching it, so that it
    // stays on that road through the outage.
    b.h.proxy.failRequests("/api/v2/halvo/zones");
    const Display d2 = b.bind(slot++);
    auto live = b.manifest(d2);
    EXPECT_EQ(live.status, 200) << live.body;
    EXPECT_EQ(live.header("X-Velora-Live"), "true");
    const int passes = b.passLines();
    b.h.proxy.setMode(mode);
    b.h.proxy.cut();
    std::this_thread::sleep_for(1100ms);  // d2's live copy is older than its TTL
    EXPECT_EQ(within(3500ms, [&] { return b.manifest(d1); }).status, 200);
    testing::HttpResponse last;
    EXPECT_TRUE(eventually(
        [&] {
          last = within(3500ms, [&] { return b.manifest(d2); });
          EXPECT_EQ(last.status, 200) << last.body;
          return last.header("X-Velora-Live") == "false";
        },
        8s));
    EXPECT_EQ(parse(last.body).value("version", "x"), parse(live.body).value("version", "y"));
    EXPECT_EQ(b.screens->get(link).body, picture);
    EXPECT_EQ(b.originHits_.load(), 1);
    EXPECT_EQ(b.heartbeat(d1, fmt::format(R"({{"manifestVersion":"while-{}"}})", name)).status, 204);
    b.h.proxy.setMode(testing::TcpProxy::Mode::pass);
    b.h.proxy.failRequests("");
    b.h.proxy.cut();  // calls stuck in the black hole end now
    // The heartbeat kept on the box reaches CORE with the next check-in.
    EXPECT_TRUE(eventually(
        [&] {
          auto st = b.h.console().get("/api/v2/zones/" + b.zone + "/status", b.h.core.consoleHeaders());
          return st.body.find(fmt::format(R"("manifestVersion":"while-{}")", name)) != std::string::npos &&
                 st.body.find(R"("viaHalvo":true)") != std::string::npos;
        },
        10s));
    // The stream's reload after the outage runs a pass, which pre-caches d2.
    EXPECT_TRUE(eventually([&] { return b.passLines() > passes; }, 15s));
    EXPECT_EQ(b.manifest(d2).status, 200);
  }

  // A file missing from the cache: the next check-in reports the box not ready.
  // A pass still queued from the outage may fetch the file again before that
  // check-in, so it is taken away again until a check-in has seen it gone.
  const std::string cached = b.h.relayData.file("halvo-cache/sha256_" + sha256Hex(picture));
  EXPECT_TRUE(eventually(
      [&] {
        fs::remove(cached);
        return !b.box().value("offlineReady", true);
      },
      15s))
      << b.box().dump();

  // A key rotated at CORE works through the box at once; the old one stops.
  auto rotated = b.h.console().post("/api/v2/zones/" + b.zone + "/displays/1/rotate-key", "", b.h.core.consoleHeaders());
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string newKey = parse(rotated.body).value("deviceKey", "");
  EXPECT_TRUE(eventually([&] { return b.manifest(d1, newKey).status == 200; }, 10s));
  EXPECT_TRUE(eventually([&] { return b.manifest(d1).status == 401; }, 10s));
  EXPECT_EQ(b.manifest(d1, newKey).status, 200);
}

// A key rotated, a display unbound and a device moved to another slot at
// CORE: the box stops taking the old key on its LAN within seconds, long
// before its next periodic pass and without a screen showing it a new key
// first; the new keys work through the box.
TEST(RelayBox, ReplacedAndDroppedDisplayKeysAreRefusedThroughTheBoxAtOnce) {
  VELORA_REQUIRE_TEST_DATABASE();
  Box b(4, 1, {"-relay-checkin-interval-sec", "60"});
  const Display d1 = b.bind(1), d2 = b.bind(2), d3 = b.bind(3);
  b.playDefault("Welcome", b.media("a picture"));
  b.startPaired();
  ASSERT_FALSE(HasFatalFailure());
  // The pass at start and the one after the stream's first reload.
  ASSERT_TRUE(eventually([&] { return b.passLines() >= 2; }, 15s));
  for (const Display& d : {d1, d2, d3}) ASSERT_EQ(b.manifest(d).status, 200) << d.id;

  const auto slotPath = [&](int slot) { return fmt::format("/api/v2/zones/{}/displays/{}", b.zone, slot); };
  // The old key is refused through the box within 5 s of the change.
  const auto refusedSoon = [&](const Display& old, Clock::time_point changed) {
    testing::HttpResponse last;
    const bool refused = eventually([&] { return (last = b.manifest(old)).status == 401; }, 5s);
    EXPECT_TRUE(refused) << last.status << " " << last.body;
    EXPECT_LT(Clock::now() - changed, 5s);
    return refused;
  };

  {
    SCOPED_TRACE("rotated");
    const int passes = b.passLines();
    const auto at = Clock::now();
    auto rotated = b.h.console().post(slotPath(1) + "/rotate-key", "", b.h.core.consoleHeaders());
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    ASSERT_TRUE(refusedSoon(d1, at));
    EXPECT_TRUE(eventually([&] { return b.passLines() > passes; }, 5s));  // a pass refreshed the box
    const Display fresh{d1.id, parse(rotated.body).value("deviceKey", "")};
    // The box's local stream and heartbeat relay refuse the old key too.
    http::Headers oldKey;
    oldKey.set("X-Display-Key", d1.key);
    testing::SseReader stream(b.relay->url() + "/api/v2/displays/" + d1.id + "/control/stream", oldKey);
    EXPECT_EQ(stream.waitStatus(), 401);
    EXPECT_EQ(b.heartbeat(d1, R"({"manifestVersion":"v"})").status, 401);
    EXPECT_EQ(b.manifest(fresh).status, 200);
    EXPECT_EQ(b.heartbeat(fresh, R"({"manifestVersion":"v"})").status, 204);
  }
  {
    SCOPED_TRACE("unbound");
    const auto at = Clock::now();
    auto unbound = b.h.console().put(slotPath(2), "{}", b.h.core.consoleHeaders());
    ASSERT_EQ(unbound.status, 200) << unbound.body;
    refusedSoon(d2, at);
  }
  {
    SCOPED_TRACE("moved");
    const auto at = Clock::now();
    auto unbound = b.h.console().put(slotPath(3), "{}", b.h.core.consoleHeaders());
    ASSERT_EQ(unbound.status, 200) << unbound.body;
    const Display moved = b.bind(4, "dev-3");
    refusedSoon(d3, at);
    EXPECT_EQ(b.manifest(moved).status, 200);
  }
}

// A pass busy with a download at a crawl: a key rotated at CORE meanwhile is
// refused through the box within seconds, and the pass, once it ends, does
// not bring the old key back.
TEST(RelayBox, AKeyRotatedWhileAPassCrawlsThroughADownloadIsRefusedWithinSeconds) {
  VELORA_REQUIRE_TEST_DATABASE();
  Box b(1, 1, {"-relay-checkin-interval-sec", "60"});
  const Display d1 = b.bind(1);
  // The zone's one program is a kiosk program: the pass downloads its file.
  b.playDefault("Large", b.media(std::string(4 << 20, 'x'), true));
  b.startPaired();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] { return b.manifest(d1).status == 200; }, 15s));
  ASSERT_TRUE(eventually([&] { return b.slowStarted_.load(); }, 15s));
  const int passes = b.passLines();

  const auto at = Clock::now();
  auto rotated = b.h.console().post("/api/v2/zones/" + b.zone + "/displays/1/rotate-key", "", b.h.core.consoleHeaders());
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  testing::HttpResponse last;
  EXPECT_TRUE(eventually([&] { return (last = b.manifest(d1)).status == 401; }, 5s, 20ms))
      << last.status << " " << last.body;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at);
  std::printf("old key refused through the box %lld ms after the rotation, while the pass downloaded\n",
              static_cast<long long>(took.count()));
  EXPECT_LT(took, 5s);
  const Display fresh{d1.id, parse(rotated.body).value("deviceKey", "")};
  EXPECT_EQ(b.manifest(fresh).status, 200);
  EXPECT_EQ(b.passLines(), passes);  // no pass ended meanwhile: the refusal did not wait for one

  b.releaseSlow_ = true;
  // The stuck pass ends, then the one the reloads asked for meanwhile.
  EXPECT_TRUE(eventually([&] { return b.passLines() >= passes + 2; }, 20s)) << b.passLines() - passes;
  EXPECT_EQ(b.manifest(d1).status, 401);
  EXPECT_EQ(b.manifest(fresh).status, 200);
}

TEST(RelayBox, ConsoleChangesAndCommandsReachTheScreensAndARestartJobEndsTheBox) {
  VELORA_REQUIRE_TEST_DATABASE();
  Box b(1, 1, {"-relay-checkin-interval-sec", "1", "-relay-stream-stall-timeout-sec", "2"});
  const Display d1 = b.bind(1);
  const std::string m1 = b.media("first picture");
  b.playDefault("First", m1);
  b.startPaired();
  ASSERT_FALSE(HasFatalFailure());
  testing::HttpResponse first;
  ASSERT_TRUE(eventually([&] { return (first = b.manifest(d1)).status == 200; }, 15s));
  const std::string v1 = parse(first.body).value("version", "");

  http::Headers key;
  key.set("X-Display-Key", d1.key);
  testing::SseReader local(b.relay->url() + "/api/v2/displays/" + d1.id + "/control/stream", key);
  ASSERT_EQ(local.waitStatus(), 200);
  auto hello = local.next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->name, "reload");
  EXPECT_EQ(hello->data, R"({"immediate":true})");

  // A new default program: a local reload, then a new pre-cached version.
  b.playDefault("Second", b.media("second picture"));
  auto reload = local.waitFor("reload", 10s);
  ASSERT_TRUE(reload);
  EXPECT_TRUE(eventually([&] { return parse(b.manifest(d1).body).value("version", v1) != v1; }, 10s));

  // A command job: the display's capabilities reach CORE through the box.
  ASSERT_EQ(b.heartbeat(d1, R"({"manifestVersion":"v","capabilities":["restartApp"]})").status, 204);
  testing::HttpResponse job;
  ASSERT_TRUE(eventually(
      [&] {
        job = b.h.console().post("/api/v2/operator/jobs",
                                 fmt::format(R"({{"action":"restart_app","targetDisplayIds":["{}"],"reason":"test"}})", d1.id),
                                 b.h.core.consoleHeaders());
        return job.status == 202;
      },
      10s))
      << job.status << job.body;
  auto command = local.waitFor("command", 5s);
  ASSERT_TRUE(command);
  const auto cmd = parse(command->data);
  EXPECT_EQ(cmd.value("action", ""), "restart_app");
  EXPECT_EQ(cmd.value("displayId", ""), d1.id);
  EXPECT_EQ(cmd.value("jobId", ""), parse(job.body)["job"].value("id", "?"));

  // The upstream stream comes back after a freeze (stall), a cut and a black hole (head limit).
  int before = b.connectedLines();
  b.h.proxy.setMode(testing::TcpProxy::Mode::freeze);
  EXPECT_TRUE(b.relay->logged("HALVO: control stream: no line for 2s", 8s));
  b.h.proxy.setMode(testing::TcpProxy::Mode::pass);
  EXPECT_TRUE(eventually([&] { return b.connectedLines() > before; }, 10s));

  before = b.connectedLines();
  const auto cutAt = Clock::now();
  b.h.proxy.cut();
  EXPECT_TRUE(eventually([&] { return b.connectedLines() > before; }, 8s));
  EXPECT_GE(Clock::now() - cutAt, 1500ms);  // the 2 s pause after a session that connected

  before = b.connectedLines();
  b.h.proxy.setMode(testing::TcpProxy::Mode::blackHole);
  b.h.proxy.cut();
  std::this_thread::sleep_for(4500ms);  // past the 2 s pause and the 2 s head limit of the try
  b.h.proxy.setMode(testing::TcpProxy::Mode::pass);
  EXPECT_TRUE(eventually([&] { return b.connectedLines() > before; }, 10s));

  // The restart job: acknowledged at CORE, then the box ends with status 1.
  auto restart = b.h.console().post(
      "/api/v2/operator/jobs",
      fmt::format(R"({{"action":"restart_halvo_service","targetHalvoDeviceIds":["{}"],"reason":"update"}})", b.boxID),
      b.h.core.consoleHeaders());
  ASSERT_EQ(restart.status, 202) << restart.body;
  const auto sent = Clock::now();
  EXPECT_EQ(b.relay->child().wait(10s), std::optional<int>(1));
  EXPECT_GE(Clock::now() - sent, 900ms);
  const std::string jobID = parse(restart.body)["job"].value("id", "");
  auto state = parse(b.h.console().get("/api/v2/operator/jobs/" + jobID, b.h.core.consoleHeaders()).body);
  ASSERT_TRUE(state.contains("targets")) << state.dump();
  EXPECT_EQ(state["targets"][0].value("state", ""), "acknowledged") << state.dump();
}

TEST(RelayBox, KilledDuringWarmPassesTheBoxRestartsWithWholeStateFiles) {
  VELORA_REQUIRE_TEST_DATABASE();
  Box b(10, 5, {"-relay-precache-interval-sec", "1", "-relay-checkin-interval-sec", "60"});
  std::vector<Display> displays;
  for (int slot = 1; slot <= 50; ++slot) displays.push_back(b.bind(slot));
  b.playDefault("Wall of screens", b.media("fifty screens"));
  b.startPaired();
  ASSERT_FALSE(HasFatalFailure());
  const std::string manifests = b.h.relayData.file("halvo-display-manifests.json");
  ASSERT_TRUE(eventually([&] { return parse(testing::readFile(manifests)).size() == 50; }, 20s));

  std::mt19937 rng(20);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 700)(rng)));
    b.relay->child().signal(SIGKILL);
    ASSERT_TRUE(b.relay->child().wait(5s));
    b.h.proxy.setMode(testing::TcpProxy::Mode::refuse);
    b.startRelay();
    for (const auto& entry : fs::directory_iterator(b.h.relayData.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("halvo-", 0) != 0 || entry.path().extension() != ".json") continue;
      EXPECT_FALSE(json::Value::parse(testing::readFile(entry.path()), nullptr, false).is_discarded()) << name;
    }
    // Five screens at a time, each with its own connection.
    std::atomic<int> served{0};
    std::vector<std::thread> screens;
    for (int part = 0; part < 5; ++part) {
      screens.emplace_back([&, part] {
        testing::HttpClient c(b.relay->url());
        for (std::size_t i = part; i < displays.size(); i += 5) {
          http::Headers hd;
          hd.set("X-Display-Key", displays[i].key);
          served += c.get("/api/v2/displays/" + displays[i].id + "/manifest", hd).status == 200;
        }
      });
    }
    for (auto& t : screens) t.join();
    EXPECT_EQ(served.load(), 50);
    b.h.proxy.setMode(testing::TcpProxy::Mode::pass);
  }
}

}  // namespace
}  // namespace velora::process
