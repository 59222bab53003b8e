// Kiosks behind the relay box end to end: CORE and the relay run from the
// built executable with the TCP proxy between them. The box's pre-cached
// stores are filled from CORE's relay-facing answers by a relay object in
// this test, on the box's data folder, before the box starts.
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/errors.hpp"
#include "domain/kiosk_service.hpp"
#include "domain/moderator.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/service.hpp"
#include "halvo/box.hpp"
#include "process_test/relay_harness.hpp"
#include "store/pg_store.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string checksumOf(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out = "sha256:";
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

http::Headers displayKey(const std::string& key) {
  http::Headers h;
  h.set("X-Display-Key", key);
  h.set("Content-Type", "application/json");
  return h;
}

// A zone of two displays (the first is the kiosk) served by a paired box,
// with two published programs: "cached" (its file is on the box) and
// "uncached" (its file is not).
class KioskSite {
 public:
  RelayHarness h;
  std::string zone, org, kiosk, kioskKey, other, otherKey, cached, uncached;
  const std::string bytesA = "the cached picture", bytesB = "a picture the box never got";

  KioskSite() {
    auto& c = h.console();
    auto site = c.post("/api/v2/sites", R"({"name":"Museum"})", h.core.consoleHeaders());
    const std::string siteID = json::Value::parse(site.body).at("id").get<std::string>();
    auto z = c.post("/api/v2/sites/" + siteID + "/zones", R"({"name":"Hall","columns":2,"rows":1})",
                    h.core.consoleHeaders());
    if (z.status != 201) throw std::runtime_error("zone: " + z.body);
    zone = json::Value::parse(z.body).at("id").get<std::string>();
    auto bind = [&](int slot, std::string& id, std::string& key) {
      auto d = c.put(fmt::format("/api/v2/zones/{}/displays/{}", zone, slot),
                     fmt::format(R"({{"deviceId":"player-{}"}})", slot), h.core.consoleHeaders());
      if (d.status != 200) throw std::runtime_error("bind: " + d.body);
      auto v = json::Value::parse(d.body);
      id = v.at("id").get<std::string>();
      key = v.at("deviceKey").get<std::string>();
      org = v.at("orgId").get<std::string>();
    };
    bind(1, kiosk, kioskKey);
    bind(2, other, otherKey);

    // Media records need an upload check over HTTP; the service records
    // them directly on CORE's database.
    store_ = store::NewPostgresStore(h.core.databaseURL());
    svc_.emplace(store_->db(), std::make_shared<domain::ManualReview>(), [] { return timeutil::Instant::now(); },
                 s3::Config{});
    cached = program("Dinosaurs", bytesA);
    uncached = program("Whales", bytesB);
    svc_->kiosks()->SetKiosk(org, kiosk, true);
  }

  // Pairs a first run of the box, then fills its stores as a warm pass
  // would and puts the cached program's file into its media cache.
  void pairAndPrecache() {
    {
      auto relay = h.startRelay();
      auto code = relay->pairingCode(15s);
      if (!code) throw std::runtime_error("no pairing code");
      if (h.claim(zone, *code).status != 200) throw std::runtime_error("claim failed");
      if (!relay->logged("HALVO: paired as device halvo_", 10s)) throw std::runtime_error("not paired");
    }
    auto id = json::Value::parse(testing::readFile(h.relayData.file("halvo-device.json")));
    auto box = halvo::newBox(h.proxy.url(), h.relayData.file("halvo-cache"));
    box->settings().DataDir = h.relayData.path();
    box->link().setIdentity(id.at("deviceId").get<std::string>(), id.at("key").get<std::string>());
    box->warmer().rewarmZoneManifests(zone);
    testing::HttpClient core(h.proxy.url());
    http::Headers auth;
    auth.set("X-Halvo-Device-Id", box->link().identity().first);
    auth.set("X-Halvo-Key", box->link().identity().second);
    auto menu = json::Value::parse(core.get("/api/v2/halvo/zones/" + zone + "/kiosk-menu", auth).body);
    box->state().setZoneKioskMenu(zone, menu.at("hasKiosk").get<bool>(), menu.at("kioskDisplayId").get<std::string>(),
                          menu.at("menu").dump());
    auto ids = json::Value::parse(core.get("/api/v2/halvo/zones/" + zone + "/kiosk-programs", auth).body);
    for (const auto& p : ids.at("programIds")) {
      const std::string pid = p.get<std::string>();
      auto snap = core.get("/api/v2/programs/" + pid + "/manifest-files", auth);
      if (snap.status != 200) throw std::runtime_error("snapshot: " + snap.body);
      halvo::programSnapshot s;
      json::readValue(json::Value::parse(snap.body), s);
      box->state().setCatalogEntry(zone, pid, s);
    }
    std::ofstream(fs::path(box->settings().CacheDir) / halvo::safeChecksum(checksumOf(bytesA)), std::ios::binary) << bytesA;
    if (box->state().displayIDs().size() != 2) throw std::runtime_error("display manifests were not pre-cached");
  }

  // The box's state as a relay object of this test sees it (the box run
  // stopped), with the box's identity.
  std::unique_ptr<halvo::Box> boxState() {
    auto id = json::Value::parse(testing::readFile(h.relayData.file("halvo-device.json")));
    auto box = halvo::newBox(h.proxy.url(), h.relayData.file("halvo-cache"));
    box->settings().DataDir = h.relayData.path();
    box->link().setIdentity(id.at("deviceId").get<std::string>(), id.at("key").get<std::string>());
    box->loadState();
    return box;
  }

  // When CORE last took the box's check-in ("" before the first).
  std::string lastCheckin() {
    auto r = h.console().get("/api/v2/halvo-devices", h.core.consoleHeaders());
    for (const auto& b : json::Value::parse(r.body).value("halvoDevices", json::Value::array()))
      return b.value("lastSeenAt", "");
    return "";
  }
  bool zoneStatusHas(const std::string& text) {
    return h.console().get("/api/v2/zones/" + zone + "/status", h.core.consoleHeaders()).body.find(text) !=
           std::string::npos;
  }

  json::Value nowPlaying() {
    auto r = h.console().get("/api/v2/zones/" + zone + "/now", h.core.consoleHeaders());
    return json::Value::parse(r.body).at("plays");
  }
  // Waits until CORE's now-playing source is (or is no longer) "override".
  bool waitOverride(bool want, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      if ((nowPlaying().value("source", "") == "override") == want) return true;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

 private:
  std::string program(const std::string& title, const std::string& bytes) {
    domain::Media m;
    m.Name = title;
    m.Type = "image";
    m.Mime = "image/png";
    m.FileURL = "http://127.0.0.1:9/" + title + ".png";  // never fetched: the box has it or does without
    m.Checksum = checksumOf(bytes);
    m.Bytes = static_cast<std::int64_t>(bytes.size());
    const std::string mediaID = svc_->programs()->CreateMedia(org, m).media.ID;
    svc_->programs()->ReviewMedia(org, mediaID, "approved", "");
    auto p = svc_->programs()->CreateProgram(org, zone, title);
    domain::ProgramDoc d = p.doc();
    d.Scenes->at(0).Placements.push_back(domain::Placement{.SlotNo = 1, .MediaID = mediaID, .Fit = "fit"});
    d.Scenes->at(0).Placements.push_back(domain::Placement{.SlotNo = 2, .MediaID = mediaID, .Fit = "fit"});
    svc_->programs()->SaveProgram(org, p.ID, d);
    svc_->programs()->PublishProgram(org, p.ID);
    return p.ID;
  }
  std::shared_ptr<store::PGStore> store_;
  std::optional<domain::Service> svc_;
};

TEST(RelayKiosk, OfflineChoicePlaysOnEveryDisplayOfTheZoneAndIsReplayedWithItsRemainingMinutes) {
  VELORA_REQUIRE_TEST_DATABASE();
  KioskSite s;
  s.pairAndPrecache();
  const std::string select = "/api/v2/displays/" + s.kiosk + "/kiosk-select";
  {
    auto relay = s.h.startRelay();
    ASSERT_TRUE(relay->logged("HALVO: resuming as a previously paired device", 10s));
    testing::HttpClient lan(relay->url());
    s.h.proxy.setMode(testing::TcpProxy::Mode::refuse);
    s.h.proxy.cut();  // kept-alive connections too

    auto r = lan.post(select, fmt::format(R"({{"programId":"{}","durationMinutes":12}})", s.cached),
                      displayKey(s.kioskKey));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("X-Velora-Live"), "false");
    EXPECT_EQ(json::Value::parse(r.body)["programTitle"], "Dinosaurs");

    std::string version;
    for (auto [id, key, slot] : std::vector<std::tuple<std::string, std::string, int>>{
             {s.kiosk, s.kioskKey, 1}, {s.other, s.otherKey, 2}}) {
      auto m = lan.get("/api/v2/displays/" + id + "/manifest", displayKey(key));
      ASSERT_EQ(m.status, 200) << m.body;
      auto v = json::Value::parse(m.body);
      EXPECT_EQ(v["resolution"]["source"], "override") << m.body;
      EXPECT_EQ(v["programId"], s.cached);
      EXPECT_EQ(v["slotNo"], slot);
      ASSERT_EQ(v["files"].size(), 1u) << m.body;
      EXPECT_EQ(v["files"][0]["checksum"], checksumOf(s.bytesA));
      EXPECT_EQ(v["version"].get<std::string>().rfind("v-", 0), 0u);
      // The linked file is served from the box's cache.
      auto file = lan.get(v["files"][0]["url"].get<std::string>());
      EXPECT_EQ(file.body, s.bytesA);
    }
    auto menu = json::Value::parse(lan.get("/api/v2/displays/" + s.kiosk + "/kiosk-menu", displayKey(s.kioskKey)).body);
    EXPECT_EQ(menu["active"]["programId"], s.cached);

    r = lan.post(select, fmt::format(R"({{"programId":"{}"}})", s.uncached), displayKey(s.kioskKey));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "not available offline yet: this program isn't fully cached on this LAN\n");
  }
  EXPECT_FALSE(s.waitOverride(true, 0ms));  // CORE never heard of the choice

  // The upstream stream connects again: the choice is replayed with the
  // whole minutes it has left (11 of 12; the zone allows up to 15).
  s.h.proxy.setMode(testing::TcpProxy::Mode::pass);
  auto box = s.boxState();
  ASSERT_EQ(box->overrides().snapshot().size(), 1u);
  const auto before = s.h.proxy.requests(select);
  box->kiosks().reconcile();
  EXPECT_EQ(s.h.proxy.requests(select), before + 1);
  // CORE has it now, and it stays the box's to end.
  ASSERT_EQ(box->overrides().snapshot().size(), 1u);
  EXPECT_TRUE(box->overrides().find(s.kiosk)->TakenByCore);
  auto plays = s.nowPlaying();
  ASSERT_EQ(plays.value("source", ""), "override") << plays.dump();
  EXPECT_EQ(plays["programId"], s.cached);
  auto until = halvo::parseRFC3339(plays["until"].get<std::string>());
  ASSERT_TRUE(until);
  const auto left = *until - halvo::Clock::now();
  EXPECT_GT(left, 10min);
  EXPECT_LE(left, 11min);
}

TEST(RelayKiosk, StopWhileOfflineStaysPendingAndReachesCoreOnceTrafficPasses) {
  VELORA_REQUIRE_TEST_DATABASE();
  KioskSite s;
  s.pairAndPrecache();
  // The box's upstream connect replays what it holds. A stop for no display
  // in its state file marks that replay pass: gone from the file once it ran.
  const std::string state = s.h.relayData.file("halvo-kiosk-state.json");
  std::ofstream(state) << R"({"no-such-display":{"zoneId":"","programId":"","programTitle":"",)"
                          R"("startedAtUtc":"0001-01-01T00:00:00Z","endsAtUtc":"0001-01-01T00:00:00Z",)"
                          R"("displayKey":"none","pendingStop":true}})";
  {
    // Warm passes every second, so that one runs while the choice plays.
    auto relay = s.h.startRelay({"-relay-precache-interval-sec", "1"});
    ASSERT_TRUE(relay->logged("HALVO: resuming as a previously paired device", 10s));
    ASSERT_TRUE(waitFor([&] { return testing::readFile(state).find("no-such-display") == std::string::npos; }, 20s));
    testing::HttpClient lan(relay->url());
    // Online: played at once on the box, and CORE hears of it in the background.
    auto r = lan.post("/api/v2/displays/" + s.kiosk + "/kiosk-select",
                      fmt::format(R"({{"programId":"{}","durationMinutes":20}})", s.cached), displayKey(s.kioskKey));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("X-Velora-Live"), "false");
    ASSERT_TRUE(s.waitOverride(true));
    // A whole warm pass begun after CORE took the choice: passes run one at
    // a time, so the pass after it has begun once it has ended. That pass
    // fetched the display manifests CORE builds while the choice plays.
    const int passes = s.h.proxy.requests("/api/v2/halvo/zones");
    ASSERT_TRUE(waitFor([&] { return s.h.proxy.requests("/api/v2/halvo/zones") >= passes + 2; }, 20s));

    s.h.proxy.setMode(testing::TcpProxy::Mode::refuse);
    s.h.proxy.cut();  // kept-alive connections too
    r = lan.post("/api/v2/displays/" + s.kiosk + "/kiosk-stop", "", displayKey(s.kioskKey));
    EXPECT_EQ(r.status, 204);
    auto m = json::Value::parse(lan.get("/api/v2/displays/" + s.other + "/manifest", displayKey(s.otherKey)).body);
    EXPECT_NE(m["resolution"].value("source", ""), "override") << m.dump();  // back to the stored manifest
  }
  EXPECT_TRUE(s.waitOverride(true, 0ms));  // CORE still plays the choice

  auto box = s.boxState();
  ASSERT_EQ(box->overrides().snapshot().size(), 1u);
  EXPECT_TRUE(box->overrides().snapshot().begin()->second->PendingStop);
  s.h.proxy.setMode(testing::TcpProxy::Mode::pass);
  box->link().setOnline(false);  // the stop goes out all the same
  box->kiosks().reconcile();
  EXPECT_TRUE(box->overrides().empty());
  EXPECT_TRUE(s.waitOverride(false));
}

TEST(RelayKiosk, ChoicesThatEndWhileCoreIsBlackHoledReloadTheDisplaysAtOnceAndTheWatcherKeepsItsPace) {
  VELORA_REQUIRE_TEST_DATABASE();
  KioskSite s;
  s.pairAndPrecache();
  {
    // Two local choices that end five seconds apart once the box runs.
    auto box = s.boxState();
    const auto t = halvo::Clock::now();
    auto choice = [&](const std::string& key, std::chrono::seconds left) {
      auto o = std::make_shared<halvo::localKioskOverride>();
      o->ZoneID = s.zone;
      o->ProgramID = s.cached;
      o->ProgramTitle = "Dinosaurs";
      o->StartedAtUTC = t - 1min;
      o->EndsAtUTC = t + left;
      o->DisplayKey = key;
      return o;
    };
    box->overrides().set(s.kiosk, choice(s.kioskKey, 8s));
    box->overrides().set(s.other, choice(s.otherKey, 13s));
  }
  s.h.proxy.setMode(testing::TcpProxy::Mode::blackHole);
  auto relay = s.h.startRelay();
  ASSERT_TRUE(relay->logged("HALVO: resuming as a previously paired device", 10s));
  http::Headers key;
  key.set("X-Display-Key", s.otherKey);
  testing::SseReader local(relay->url() + "/api/v2/displays/" + s.other + "/control/stream", key);
  ASSERT_EQ(local.waitStatus(), 200);
  auto first = local.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "reload");

  const std::string ended = "HALVO: local kiosk override for display {} ended naturally";
  ASSERT_TRUE(relay->logged(fmt::format(fmt::runtime(ended), s.kiosk), 20s));
  const auto firstEnd = std::chrono::steady_clock::now();
  auto reload = local.waitFor("reload", 2s);  // not after CORE's 20-s client limit
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->data, R"({"immediate":true})");
  // The watcher did not wait for CORE: the second end comes a tick later.
  ASSERT_TRUE(relay->logged(fmt::format(fmt::runtime(ended), s.other), 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - firstEnd, 12s);
  EXPECT_TRUE(local.waitFor("reload", 2s));
}

TEST(RelayKiosk, APendingStopReachesCoreWhenCheckInsSucceedAgainNotAfterTheStreamsBackOff) {
  VELORA_REQUIRE_TEST_DATABASE();
  KioskSite s;
  s.pairAndPrecache();
  auto relay = s.h.startRelay({"-relay-checkin-interval-sec", "1"});
  ASSERT_TRUE(relay->logged("HALVO: resuming as a previously paired device", 10s));
  ASSERT_TRUE(relay->logged("HALVO: control stream connected", 10s));
  testing::HttpClient lan(relay->url());
  auto r = lan.post("/api/v2/displays/" + s.kiosk + "/kiosk-select",
                    fmt::format(R"({{"programId":"{}","durationMinutes":20}})", s.cached), displayKey(s.kioskKey));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(s.waitOverride(true));

  s.h.proxy.setMode(testing::TcpProxy::Mode::refuse);
  s.h.proxy.cut();  // the upstream stream too: its tries now follow 2, 4, 8 and 16 s apart
  r = lan.post("/api/v2/displays/" + s.kiosk + "/kiosk-stop", "", displayKey(s.kioskKey));
  EXPECT_EQ(r.status, 204);
  // An outage of 18 s: the stream then sits in its 16-s pause, which ends
  // about 12 s after CORE is back.
  std::this_thread::sleep_for(18s);
  const std::string stopPath = "/api/v2/displays/" + s.kiosk + "/kiosk-stop";
  const std::string streamPath = "/api/v2/halvo/control/stream";
  EXPECT_EQ(s.h.proxy.requests(stopPath), 0);
  const int streams = s.h.proxy.requests(streamPath);
  s.h.proxy.setMode(testing::TcpProxy::Mode::pass);
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.waitOverride(false, 5s));  // the first check-in (within a second) brought the stop
  EXPECT_GE(s.h.proxy.requests(stopPath), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - back, 5s);
  EXPECT_GT(s.h.proxy.requests(streamPath), streams);  // the stream reconnected without its pause
  EXPECT_TRUE(relay->logged("HALVO: kiosk-stop for display " + s.kiosk + " confirmed by CORE", 1s));
}

// An outage of a minute, refused, black-holed or frozen: a heartbeat kept on
// the box, the check-in and a kiosk stop made meanwhile are at CORE within
// seconds of the link's return, however long the box's other calls back off;
// and a stop made after CORE took the box's replayed choice ends it on the
// screens at once.
class RelayKioskOutage : public ::testing::TestWithParam<testing::TcpProxy::Mode> {
 public:
  static std::string name(testing::TcpProxy::Mode m) {
    switch (m) {
      case testing::TcpProxy::Mode::refuse:
        return "refuse";
      case testing::TcpProxy::Mode::blackHole:
        return "black-hole";
      case testing::TcpProxy::Mode::freeze:
        return "freeze";
      case testing::TcpProxy::Mode::pass:
        break;
    }
    return "pass";
  }
};

TEST_P(RelayKioskOutage, WhatHappenedOfflineReachesCoreWithinSecondsOfItsReturnAndAStopAfterAReplayEndsAtOnce) {
  VELORA_REQUIRE_TEST_DATABASE();
  using Mode = testing::TcpProxy::Mode;
  const Mode mode = GetParam();
  const std::string name = RelayKioskOutage::name(mode);
  // Longer than the stream's longest back-off and than the stall limit, and
  // short enough that the heartbeat kept at its start is still recent (90 s).
  constexpr auto kOutage = 60s;
  KioskSite s;
  s.pairAndPrecache();
  // No check-in tick within the test: only CORE's return sends one.
  auto relay = s.h.startRelay({"-relay-checkin-interval-sec", "3600"});
  ASSERT_TRUE(relay->logged("HALVO: resuming as a previously paired device", 10s));
  ASSERT_TRUE(relay->logged("HALVO: control stream connected", 10s));
  testing::HttpClient lan(relay->url());
  const std::string state = s.h.relayData.file("halvo-kiosk-state.json");
  const auto source = [&](const std::string& id, const std::string& key) {
    auto m = lan.get("/api/v2/displays/" + id + "/manifest", displayKey(key));
    return m.status == 200 ? json::Value::parse(m.body)["resolution"].value("source", "") : m.body;
  };

  // A choice made while CORE is refused, which CORE takes from the replay
  // once it answers again.
  s.h.proxy.setMode(Mode::refuse);
  s.h.proxy.cut();
  auto r = lan.post("/api/v2/displays/" + s.kiosk + "/kiosk-select",
                    fmt::format(R"({{"programId":"{}","durationMinutes":30}})", s.cached), displayKey(s.kioskKey));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string checkinBefore = s.lastCheckin();
  s.h.proxy.setMode(Mode::pass);
  ASSERT_TRUE(s.waitOverride(true));
  ASSERT_TRUE(waitFor([&] { return testing::readFile(state).find("\"takenByCore\":true") != std::string::npos; }, 10s));
  // The check-in that CORE's return brought has landed.
  ASSERT_TRUE(waitFor([&] { return s.lastCheckin() != checkinBefore; }, 10s));
  const std::string checkinOnline = s.lastCheckin();

  // CORE goes away: a heartbeat is kept, and the stop ends the replayed
  // choice on every screen at once. A frozen link keeps its connections
  // open and silent; the other outages end them.
  s.h.proxy.setMode(mode);
  if (mode != Mode::freeze) s.h.proxy.cut();
  const auto began = std::chrono::steady_clock::now();
  const std::string version = fmt::format("while-{}", name);
  EXPECT_EQ(lan.post("/api/v2/displays/" + s.other + "/heartbeat",
                     fmt::format(R"({{"manifestVersion":"{}"}})", version), displayKey(s.otherKey))
                .status,
            204);
  EXPECT_EQ(lan.post("/api/v2/displays/" + s.kiosk + "/kiosk-stop", "", displayKey(s.kioskKey)).status, 204);
  EXPECT_NE(source(s.kiosk, s.kioskKey), "override");
  EXPECT_NE(source(s.other, s.otherKey), "override");
  std::this_thread::sleep_until(began + kOutage);       // the outage itself, not a wait for the box
  EXPECT_NE(source(s.other, s.otherKey), "override");  // and it stays ended
  EXPECT_TRUE(s.waitOverride(true, 0ms));               // CORE has not heard of the stop
  EXPECT_FALSE(s.zoneStatusHas(fmt::format(R"("manifestVersion":"{}")", version)));

  s.h.proxy.setMode(Mode::pass);
  const auto back = std::chrono::steady_clock::now();
  const auto outage = std::chrono::duration<double>(back - began);
  bool beat = false, checkedIn = false, stopped = false;
  EXPECT_TRUE(waitFor(
      [&] {
        beat = beat || s.zoneStatusHas(fmt::format(R"("manifestVersion":"{}")", version));
        checkedIn = checkedIn || s.lastCheckin() != checkinOnline;
        stopped = stopped || s.nowPlaying().value("source", "") != "override";
        return beat && checkedIn && stopped;
      },
      15s))
      << beat << checkedIn << stopped;
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - back);
  std::printf(
      "[ %s outage of %.1f s ] CORE held the heartbeat, the check-in and the stop %.2f s after the link returned\n",
      name.c_str(), outage.count(), took.count());
  EXPECT_LT(took, 5s);
}

INSTANTIATE_TEST_SUITE_P(Modes, RelayKioskOutage,
                         ::testing::Values(testing::TcpProxy::Mode::refuse, testing::TcpProxy::Mode::blackHole,
                                           testing::TcpProxy::Mode::freeze),
                         [](const auto& info) {
                           std::string n = RelayKioskOutage::name(info.param);
                           std::erase(n, '-');
                           return n;
                         });

// A choice and its stop made on the box while the link is frozen: the stop
// leaves after the choice's sync, whether that sync is answered once the
// link moves again or gave up first (the stop then goes with the replay).
TEST(RelayKiosk, AChoiceAndItsStopMadeWhileTheLinkIsFrozenEndWithTheStopAtCore) {
  VELORA_REQUIRE_TEST_DATABASE();
  KioskSite s;
  s.pairAndPrecache();
  auto relay = s.h.startRelay({"-relay-checkin-interval-sec", "3600"});
  ASSERT_TRUE(relay->logged("HALVO: resuming as a previously paired device", 10s));
  ASSERT_TRUE(relay->logged("HALVO: control stream connected", 10s));
  testing::HttpClient lan(relay->url());
  const std::string confirmed = "HALVO: kiosk-stop for display " + s.kiosk + " confirmed by CORE";
  int round = 0;
  // Shorter than the sync's 3-s limit, and longer.
  for (auto frozen : {1000ms, 4500ms}) {
    SCOPED_TRACE(frozen.count());
    const auto stops = [&] {
      int n = 0;
      for (const auto& l : relay->child().lines()) n += l.find(confirmed) != std::string::npos;
      return n;
    };
    const int stopsBefore = stops();
    s.h.proxy.setMode(testing::TcpProxy::Mode::freeze);
    auto r = lan.post("/api/v2/displays/" + s.kiosk + "/kiosk-select",
                      fmt::format(R"({{"programId":"{}","durationMinutes":{}}})", s.cached, 10 + round++),
                      displayKey(s.kioskKey));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(lan.post("/api/v2/displays/" + s.kiosk + "/kiosk-stop", "", displayKey(s.kioskKey)).status, 204);
    std::this_thread::sleep_for(frozen);
    s.h.proxy.setMode(testing::TcpProxy::Mode::pass);
    ASSERT_TRUE(waitFor([&] { return stops() > stopsBefore; }, 15s));
    // Whatever reached CORE late did not bring the choice back.
    EXPECT_FALSE(s.waitOverride(true, 2s)) << s.nowPlaying().dump();
  }
}

TEST(RelayKiosk, OnlyTheZonesKioskChoosesOrStopsOnlineAndOffline) {
  VELORA_REQUIRE_TEST_DATABASE();
  KioskSite s;
  s.pairAndPrecache();
  {
    auto relay = s.h.startRelay();
    ASSERT_TRUE(relay->logged("HALVO: resuming as a previously paired device", 10s));
    testing::HttpClient lan(relay->url());
    auto sources = [&] {
      std::vector<std::string> out;
      for (auto [id, key] : {std::pair{s.kiosk, s.kioskKey}, std::pair{s.other, s.otherKey}}) {
        auto m = lan.get("/api/v2/displays/" + id + "/manifest", displayKey(key));
        out.push_back(m.status == 200 ? json::Value::parse(m.body)["resolution"].value("source", "") : m.body);
      }
      return out;
    };
    const auto before = sources();
    ASSERT_NE(before[0], "override");
    using Mode = testing::TcpProxy::Mode;
    for (Mode mode : {Mode::pass, Mode::refuse, Mode::blackHole}) {
      s.h.proxy.setMode(mode);
      if (mode != Mode::pass) s.h.proxy.cut();
      for (const std::string& program : {s.cached, s.uncached}) {
        auto r = lan.post("/api/v2/displays/" + s.other + "/kiosk-select",
                          fmt::format(R"({{"programId":"{}","durationMinutes":10}})", program), displayKey(s.otherKey));
        EXPECT_EQ(r.status, 403) << static_cast<int>(mode) << " " << r.body;
        EXPECT_EQ(r.body, "this display is not set up as a touch kiosk\n");
      }
      auto r = lan.post("/api/v2/displays/" + s.other + "/kiosk-stop", "", displayKey(s.otherKey));
      EXPECT_EQ(r.status, 403) << static_cast<int>(mode) << " " << r.body;
      EXPECT_EQ(sources(), before) << static_cast<int>(mode);
    }
    s.h.proxy.setMode(Mode::pass);
  }
  EXPECT_EQ(s.h.proxy.requests("/api/v2/displays/" + s.other + "/kiosk-select"), 0);
  EXPECT_EQ(s.h.proxy.requests("/api/v2/displays/" + s.other + "/kiosk-stop"), 0);
  EXPECT_FALSE(s.waitOverride(true, 0ms));
  EXPECT_TRUE(s.boxState()->overrides().empty());
}

// The kiosk role moved to another display at CORE while the box holds the
// zone's menu naming the first one: within seconds, and long before the
// box's next periodic pass, the new kiosk's menu and choices work through
// the box and the old kiosk is refused.
TEST(RelayKiosk, AKioskMovedAtCoreWorksThroughTheBoxWithinSeconds) {
  VELORA_REQUIRE_TEST_DATABASE();
  KioskSite s;
  s.pairAndPrecache();
  auto relay = s.h.startRelay();
  ASSERT_TRUE(relay->logged("HALVO: resuming as a previously paired device", 10s));
  const auto passes = [&] {
    int n = 0;
    for (const auto& l : relay->child().lines()) n += l.find("HALVO: pre-cache: pass over 1 zone(s) done") != std::string::npos;
    return n;
  };
  // The pass at start and the one after the stream's first reload: none is due for 300 s.
  ASSERT_TRUE(waitFor([&] { return passes() >= 2; }, 20s));
  testing::HttpClient lan(relay->url());
  const auto menu = [&](const std::string& id, const std::string& key) {
    return lan.get("/api/v2/displays/" + id + "/kiosk-menu", displayKey(key));
  };
  ASSERT_EQ(menu(s.kiosk, s.kioskKey).status, 200);
  ASSERT_EQ(menu(s.other, s.otherKey).status, 403);

  const auto at = std::chrono::steady_clock::now();
  auto off = s.h.console().put("/api/v2/displays/" + s.kiosk + "/kiosk", R"({"isKiosk":false})", s.h.core.consoleHeaders());
  ASSERT_EQ(off.status, 200) << off.body;
  auto on = s.h.console().put("/api/v2/displays/" + s.other + "/kiosk", R"({"isKiosk":true})", s.h.core.consoleHeaders());
  ASSERT_EQ(on.status, 200) << on.body;
  testing::HttpResponse last;
  EXPECT_TRUE(waitFor([&] { return (last = menu(s.other, s.otherKey)).status == 200; }, 5s)) << last.status << last.body;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at);
  std::printf("the moved kiosk's menu answered 200 through the box %lld ms after the move at CORE\n",
              static_cast<long long>(took.count()));
  EXPECT_LT(took, 5s);
  EXPECT_EQ(json::Value::parse(last.body).value("zoneId", ""), s.zone) << last.body;
  EXPECT_EQ(menu(s.kiosk, s.kioskKey).status, 403);
  auto r = lan.post("/api/v2/displays/" + s.other + "/kiosk-select",
                    fmt::format(R"({{"programId":"{}","durationMinutes":10}})", s.uncached), displayKey(s.otherKey));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(s.waitOverride(true));
}

TEST(RelayKiosk, ParallelChoicesOnOneKioskNeverFail) {
  VELORA_REQUIRE_TEST_DATABASE();
  KioskSite s;
  s.pairAndPrecache();
  auto relay = s.h.startRelay();
  ASSERT_TRUE(relay->logged("HALVO: resuming as a previously paired device", 10s));
  for (const std::string& program : {s.uncached, s.cached}) {
    std::vector<std::future<testing::HttpResponse>> calls;
    for (int i = 0; i < 8; ++i) {
      calls.push_back(std::async(std::launch::async, [&, program] {
        testing::HttpClient lan(relay->url());
        return lan.post("/api/v2/displays/" + s.kiosk + "/kiosk-select",
                        fmt::format(R"({{"programId":"{}","durationMinutes":10}})", program), displayKey(s.kioskKey));
      }));
    }
    int ok = 0;
    for (auto& c : calls) {
      auto r = c.get();
      if (r.status == 200) {
        ++ok;
        continue;
      }
      EXPECT_TRUE(r.status == 400 || r.status == 409) << r.status << " " << r.body;
      // The clash is named when it is still stored as the refusal is
      // written; a choice made meanwhile may have replaced it.
      EXPECT_TRUE(r.body.find("this overlaps the override") != std::string::npos ||
                  r.body.find("this overlaps another override on this zone") != std::string::npos)
          << r.body;
    }
    EXPECT_GE(ok, 1) << program;
    if (program == s.cached) {
      EXPECT_EQ(ok, 8);  // answered on the box
    }
  }
}

}  // namespace
}  // namespace velora::process
