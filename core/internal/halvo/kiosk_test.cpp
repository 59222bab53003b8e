// Kiosks behind the box: the menu, choices and stops, the local override
// records with their replay and expiry, and the manifests the box builds
// itself, against a scripted CORE on a loopback port.
#include <algorithm>
#include <atomic>
#include <openssl/evp.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "halvo/box.hpp"
#include "hub/hub.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_server.hpp"

namespace velora::halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each byte gives two lower-case digits, high four bits first, so 0xAF becomes "af". EVP_Digest
// sets n to the digest's real length, 32 for SHA-256, which is why the loop runs to n and not to
// the size of the buffer; the result has 64 characters.
std::string sha256Hex(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}
// The prefixed form is the identity of a file throughout these tests: snapshots, placements and
// manifests name files by it, and cacheFile derives the name on disk from it.
std::string checksumOf(std::string_view bytes) { return "sha256:" + sha256Hex(bytes); }

// A CORE whose answers the test sets; it records each request.
class ScriptedCore {
 public:
  // One request as CORE took it in; key is the X-Display-Key header, which lets a test check on
  // whose behalf the box called.
  struct Seen {
    std::string method, path, key, body;
  };
  using Script = std::function<void(http::ResponseWriter&, http::Request&, const std::string& body)>;
  // The request is recorded before the script runs, so a call that the script leaves hanging still
  // counts in seen(). The script is copied under the lock and run outside it: one that sleeps or
  // waits must not block set(), seen() or a second request. With no script set, CORE answers 500.
  ScriptedCore()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          std::string body = r.readBody();
          Script s;
          {
            std::lock_guard lk(mu_);
            seen_.push_back({r.method(), r.path(), r.header("X-Display-Key"), body});
            s = script_;
          }
          if (s) return s(w, r, body);
          w.writeHeader(500);
        }) {}
  // Applies to requests that reach the lock after it; one that is already running goes on with its
  // own copy of the earlier script.
  void set(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Filters a copy of the record by exact path, so it may be called while requests are still
  // coming in. The order of arrival is kept.
  std::vector<Seen> seen(const std::string& path) {
    std::vector<Seen> out;
    for (auto& s : seen())
      if (s.path == path) out.push_back(s);
    return out;
  }
  std::string url() const { return server_.url(); }

 private:
  std::mutex mu_;
  Script script_;
  std::vector<Seen> seen_;
  // Declared last on purpose: it is built after the lock, script and record that its handler uses,
  // and destroyed before them.
  testing::TestServer server_;
};

void answer(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(body);
}

const std::string kKey = "kiosk-key", kOtherKey = "other-key";
// As CORE gives it, without an "active" field; the box adds that field itself while a local choice
// runs.
const std::string kMenu = R"({"zoneId":"z1","programs":[{"id":"p1","title":"Dinos"}],"screens":2})";

// A zone z1 of two displays: d1 the kiosk (slot 1), d2 (slot 2); program
// p1 fully cached, p2 in the catalog with a file that is not.
struct KioskFixture {
  testing::TempDir dir{"velora-kiosk"};
  ScriptedCore core;
  std::unique_ptr<Box> relay;
  std::unique_ptr<testing::TestServer> box;
  std::unique_ptr<testing::HttpClient> client;
  hub::QueuePtr d1Events;
  // Both strings are 11 bytes long, the size that precache() records for their files; keep the two
  // in step.
  const std::string image = "image bytes", video = "video bytes";

  // Subscribes to d1's events before any request can be made, so no reload is missed.
  KioskFixture() {
    relay = newBox(core.url(), dir.file("cache"));
    relay->settings().DataDir = dir.file("data");
    relay->link().setIdentity("halvo_1", "boxkey");
    d1Events = relay->hub().Subscribe("d1");
    // A small router in place of the real one. In "/api/v2/displays/d1/kiosk-stop" the prefix is
    // 17 characters long and the next slash is at 19, so the id is the two characters "d1" and the
    // route is "kiosk-stop". Menu, select and stop go to the kiosks, the manifest to the road,
    // anything else is a 404.
    box = std::make_unique<testing::TestServer>([this](http::ResponseWriter& w, http::Request& r) {
      const std::string p = r.path();
      const std::string pre = "/api/v2/displays/";
      const auto slash = p.find('/', pre.size());
      const std::string id = p.substr(pre.size(), slash - pre.size());
      const std::string route = p.substr(slash + 1);
      if (route == "manifest") return relay->road().serve(w, r, id);
      if (route == "kiosk-menu") return relay->kiosks().serveMenu(w, r, id);
      if (route == "kiosk-select") return relay->kiosks().serveSelect(w, r, id);
      if (route == "kiosk-stop") return relay->kiosks().serveStop(w, r, id);
      w.writeHeader(404);
    });
    client = std::make_unique<testing::HttpClient>(box->url());
  }
  // Runs before any member is destroyed, so background calls to CORE finish while the box and the
  // scripted CORE still exist, also when an ASSERT leaves a test early.
  ~KioskFixture() { relay->kiosks().waitForwards(); }

  // Puts the box in the state a warm pass would leave, without a call to CORE: both displays' key
  // hashes and manifests with version core-1, the zone's menu with d1 as its kiosk, and two
  // programs. Tests that need a box which knows nothing yet leave it out or call it later.
  void precache() {
    relay->state().setDisplayManifest("d1", "z1", 1, hashDisplayKeyLocal(kKey), R"({"version":"core-1","zoneId":"z1"})");
    relay->state().setDisplayManifest("d2", "z1", 2, hashDisplayKeyLocal(kOtherKey), R"({"version":"core-1","zoneId":"z1"})");
    relay->state().setZoneKioskMenu("z1", true, "d1", kMenu);
    programSnapshot p1;
    p1.Title = "Dinos";
    p1.Files = {{checksumOf(image), "https://cdn/i.png", "image", "image/png", 11}};
    p1.Scenes = {{1, 10, "cut", {{1, checksumOf(image), "cover"}}}};
    relay->state().setCatalogEntry("z1", "p1", p1);
    cacheFile(image);
    // p2 starts as a copy of p1, so it needs the cached image as well as the video. Only the video
    // is absent on disk, and one absent file is enough to make the program incomplete.
    programSnapshot p2 = p1;
    p2.Title = "Whales";
    p2.Files.push_back({checksumOf(video), "https://cdn/v.mp4", "video", "video/mp4", 11});
    relay->state().setCatalogEntry("z1", "p2", p2);
  }
  // The name on disk must be made by safeChecksum from the prefixed checksum, as that is where the
  // box looks. The stream is a temporary, so the file is written and closed when the statement
  // ends.
  void cacheFile(const std::string& bytes) {
    std::ofstream(fs::path(relay->settings().CacheDir) / safeChecksum(checksumOf(bytes)), std::ios::binary) << bytes;
  }
  testing::HttpResponse call(const std::string& method, const std::string& id, const std::string& route,
                             const std::string& key, const std::string& body = "") {
    http::Headers h;
    h.set("X-Display-Key", key);
    if (!body.empty()) h.set("Content-Type", "application/json");
    return client->request(method, "/api/v2/displays/" + id + "/" + route, body, h);
  }
  testing::HttpResponse select(const std::string& body, const std::string& id = "d1", const std::string& key = kKey) {
    return call("POST", id, "kiosk-select", key, body);
  }
  overrideRef record(const std::string& id) {
    return relay->overrides().find(id);
  }
  // Empties d1's queue, so each call returns only what came since the last one. A test that calls
  // it twice must not expect the earlier events again.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto e = d1Events->tryPop()) out.push_back(e->Name + " " + e->Data);
    return out;
  }
  // CORE is out of reach by time, not by a refused connection: it sleeps 2 s while the box gives
  // up after 200 ms. The requests still arrive and are recorded, so counts from seen() include the
  // failed calls. A test that brings CORE back with set() keeps the short time-out unless it
  // raises it.
  void coreDown() {
    core.set([](http::ResponseWriter&, http::Request&, const std::string&) { std::this_thread::sleep_for(2s); });
    relay->settings().LiveCallTimeout = 200ms;
  }
};

// A running choice as the box would record it, neither stopped nor taken by CORE. The end is the
// start plus the length, so a start in the past gives a choice that is partly or wholly over.
overrideRef choice(const std::string& zone, const std::string& program, Clock::time_point start,
                          Clock::duration length, const std::string& key = kKey) {
  auto o = std::make_shared<localKioskOverride>();
  o->ZoneID = zone;
  o->ProgramID = program;
  o->ProgramTitle = "Dinos";
  o->StartedAtUTC = start;
  o->EndsAtUTC = start + length;
  o->DisplayKey = key;
  return o;
}

// ---- choices and stops ----

TEST(HalvoKioskSelect, CachedProgramPlaysLocallyWithCappedMinutesAndCoreHearsInTheBackground) {
  KioskFixture f;
  f.precache();
  f.core.set([](auto& w, auto&, auto&) { answer(w, 200, R"({"programId":"p1"})"); });
  struct Case {
    std::string body;
    std::chrono::minutes length;
  };
  // An absent, zero or negative length becomes 5 minutes, and a long one is cut to 10080, which is
  // 7 × 24 × 60, a week. The last number does not fit in 64 bits (the signed limit is about
  // 9.2e18) and must be capped like 20000, not refused or wrapped round.
  for (const auto& c : std::vector<Case>{{R"({"programId":"p1","durationMinutes":7})", 7min},
                                         {R"({"programId":"p1"})", 5min},
                                         {R"({"programId":"p1","durationMinutes":0})", 5min},
                                         {R"({"programId":"p1","durationMinutes":-3})", 5min},
                                         {R"({"programId":"p1","durationMinutes":20000})", 10080min},
                                         {R"({"programId":"p1","durationMinutes":99999999999999999999})", 10080min}}) {
    auto r = f.select(c.body);
    ASSERT_EQ(r.status, 200) << c.body << r.body;
    // "false" tells the display that the box answered by itself. A choice forwarded to CORE
    // carries "true".
    EXPECT_EQ(r.header("X-Velora-Live"), "false");
    auto rec = f.record("d1");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->EndsAtUTC - rec->StartedAtUTC, c.length) << c.body;
    EXPECT_EQ(rec->ProgramTitle, "Dinos");
    auto a = json::Value::parse(r.body);
    // Looks for the text at position 0 only, so this checks that endsAt comes first in the answer.
    EXPECT_EQ(r.body.rfind(R"({"endsAt":")", 0), 0u) << r.body;
    EXPECT_EQ(a["endsAt"], rfc3339(rec->EndsAtUTC));
    EXPECT_EQ(a["programTitle"], "Dinos");
  }
  // The syncs run after the display has its answer; without this wait the count below would depend
  // on timing.
  f.relay->kiosks().waitForwards();
  auto sent = f.core.seen("/api/v2/displays/d1/kiosk-select");
  ASSERT_EQ(sent.size(), 6u);
  // In the background, one after the other in the order they were made, as
  // the display sent them.
  EXPECT_EQ(sent[0].body, R"({"programId":"p1","durationMinutes":7})");
  EXPECT_EQ(sent[1].body, R"({"programId":"p1"})");
  EXPECT_EQ(sent[5].body, R"({"programId":"p1","durationMinutes":99999999999999999999})");
  EXPECT_EQ(sent[0].key, kKey);
  EXPECT_EQ(f.events().front(), R"(reload {"immediate":true})");
}

// p2's video is not on disk, so the display waits for CORE's own answer, which passes through byte
// for byte. The record is then built from that answer: the end is CORE's endsAt with its
// milliseconds, not the 3 minutes that were asked for.
TEST(HalvoKioskSelect, IncompleteProgramIsForwardedAndCoresChoiceRecorded) {
  KioskFixture f;
  f.precache();
  f.core.set([](auto& w, auto&, auto&) {
    answer(w, 200, R"({"programId":"p2","programTitle":"Whales","endsAt":"2030-01-02T03:04:05.678Z"})");
  });
  auto r = f.select(R"({"programId":"p2","durationMinutes":3})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("X-Velora-Live"), "true");
  EXPECT_EQ(r.body, R"({"programId":"p2","programTitle":"Whales","endsAt":"2030-01-02T03:04:05.678Z"})");
  auto rec = f.record("d1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ProgramID, "p2");
  EXPECT_EQ(rfc3339Nano(rec->EndsAtUTC), "2030-01-02T03:04:05.678Z");
  EXPECT_EQ(f.events(), std::vector<std::string>{R"(reload {"immediate":true})"});

  // CORE's refusals pass unchanged and leave no record.
  f.relay->overrides().clear("d1");
  f.core.set([](auto& w, auto&, auto&) { answer(w, 400, R"({"error":"this overlaps the override \"X\""})"); });
  r = f.select("not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"this overlaps the override \"X\""})");
  EXPECT_FALSE(f.record("d1"));
}

// With CORE out of reach the box must answer alone. A body without a usable programId is the
// display's mistake and gets 400; what the box merely does not have yet gets 503 with the reason.
TEST(HalvoKioskSelect, OfflineRefusals) {
  KioskFixture f;
  f.precache();
  f.coreDown();
  struct Case {
    std::string id, key, body;
    int status;
    std::string message;
  };
  // d9 is in no pre-cached manifest, so it is stopped before its program matters. p2 has a catalog
  // entry but lacks a file, p7 has no entry at all, and both give the same message.
  for (const auto& c : std::vector<Case>{
           {"d1", kKey, "not json", 400, "programId is required"},
           {"d1", kKey, R"({"durationMinutes":3})", 400, "programId is required"},
           {"d9", "k9", R"({"programId":"p1"})", 503,
            "not available offline yet: this screen has never connected while online"},
           {"d1", kKey, R"({"programId":"p2"})", 503,
            "not available offline yet: this program isn't fully cached on this LAN"},
           {"d1", kKey, R"({"programId":"p7"})", 503,
            "not available offline yet: this program isn't fully cached on this LAN"},
       }) {
    auto r = f.select(c.body, c.id, c.key);
    EXPECT_EQ(r.status, c.status) << c.body;
    // The box's own refusals are plain text with a line end, unlike CORE's JSON errors, so the
    // source of an error can be told from its form.
    EXPECT_EQ(r.body, c.message + "\n") << c.body;
  }
  EXPECT_FALSE(f.record("d1"));
}

// Two sources can vouch for a key: the pre-cached hash and what the box has seen or recorded. Once
// a hash exists it alone decides, or a rotated key would go on working through an old remembered
// manifest.
TEST(HalvoKioskSelect, KnownKeyIsThePrecachedHashAloneWhenOneExists) {
  KioskFixture f;
  f.coreDown();
  // Before the pre-cache knows d1, CORE served it a manifest for the old key.
  {
    // The zone comes from the zoneId in this remembered body, for this pair of display and key
    // only.
    f.relay->road().remember("d1", "old-key", 200, R"({"zoneId":"z1","slotNo":1})", Clock::now());
  }
  EXPECT_EQ(f.relay->road().zoneOf("d1", "old-key"), "z1");
  EXPECT_EQ(f.relay->road().zoneOf("d1", "other"), std::nullopt);
  // The key was rotated and the pre-cache holds the new hash.
  f.precache();
  EXPECT_EQ(f.relay->road().zoneOf("d1", kKey), "z1");
  EXPECT_EQ(f.relay->road().zoneOf("d1", "old-key"), std::nullopt);
  auto r = f.call("POST", "d1", "kiosk-stop", "old-key");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "unknown or revoked display key\n");
  EXPECT_FALSE(f.record("d1"));
  // A display the pre-cache does not hold is known by its local choice's key.
  f.relay->overrides().set("d7", choice("z1", "p1", Clock::now(), 5min, "k7"));
  EXPECT_EQ(f.relay->road().zoneOf("d7", "k7"), "z1");
  // Keys are compared exactly; a difference in case makes an unknown key.
  EXPECT_EQ(f.relay->road().zoneOf("d7", "K7"), std::nullopt);
}

// A stop must not wait for CORE: the display gets 204 and the reload at once. The forward then
// times out, so the record stays with PendingStop set as the reminder to send it later, and the
// link is marked offline.
TEST(HalvoKioskStop, AnsweredAtOnceAndPendingUntilCoreTakesIt) {
  KioskFixture f;
  f.precache();
  f.coreDown();
  f.relay->overrides().set("d1", choice("z1", "p1", Clock::now(), 5min));
  auto r = f.call("POST", "d1", "kiosk-stop", kKey);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("X-Velora-Live"), "false");
  EXPECT_EQ(f.events(), std::vector<std::string>{R"(reload {"immediate":true})"});
  f.relay->kiosks().waitForwards();
  auto rec = f.record("d1");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->PendingStop);
  EXPECT_FALSE(f.relay->link().online());
  // It survives a restart in the state file.
  auto again = newBox(f.core.url(), f.dir.file("cache"));
  again->settings().DataDir = f.relay->settings().DataDir;
  again->overrides().load();
  ASSERT_EQ((again->overrides().find("d1") ? 1u : 0u), 1u);
  EXPECT_TRUE(again->overrides().find("d1")->PendingStop);
  EXPECT_EQ(again->overrides().find("d1")->DisplayKey, kKey);
}

// If the stop overtook the choice's sync, CORE would start the program after it had been stopped.
// Forwards therefore go one at a time in the order of the decisions, which the test shows by
// holding the sync while the stop is made.
TEST(HalvoKioskStop, LeavesForCoreOnlyOnceTheChoiceMadeBeforeItWasAnswered) {
  // Before the fixture: its CORE may still answer the stop's re-warm as it goes.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> order;  // as CORE took them in and answered
  KioskFixture f;
  f.precache();
  f.relay->settings().LiveCallTimeout = 5s;  // the held sync must get its answer, however loaded the machine
  f.core.set([&](auto& w, http::Request& r, auto&) {
    const std::string route = r.path().substr(r.path().rfind('/') + 1);
    // Calls for the zone's manifests are answered here and kept out of the order, which is about
    // choices and stops alone.
    if (!route.starts_with("kiosk-")) return answer(w, 200, "{}");
    std::unique_lock lk(m);
    order.push_back(route + " in");
    cv.notify_all();
    // Waiting gives up the lock, so a stop that came too early could get in and would show up
    // between "in" and "answered". That is what makes the expected order below a real check.
    if (route == "kiosk-select") cv.wait_for(lk, 3s, [&] { return release; });
    // Noted before the answer is sent; otherwise the box could react to the answer, and the stop
    // be noted, before this entry.
    order.push_back(route + " answered");
    lk.unlock();
    if (route == "kiosk-stop") return w.writeHeader(204);
    answer(w, 200, R"({"programId":"p1"})");
  });
  ASSERT_EQ(f.select(R"({"programId":"p1"})").status, 200);
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return !order.empty(); }));  // the sync is at CORE
  }
  // The stop is made while CORE still works on the choice's sync.
  EXPECT_EQ(f.call("POST", "d1", "kiosk-stop", kKey).status, 204);
  {
    // Set under the same lock as the waiting condition, so the change cannot fall between the
    // script's test of it and its going to sleep, where the wake-up would be lost.
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  f.relay->kiosks().waitForwards();
  EXPECT_EQ(order, (std::vector<std::string>{"kiosk-select in", "kiosk-select answered", "kiosk-stop in",
                                             "kiosk-stop answered"}));
  EXPECT_FALSE(f.record("d1"));  // the stop settled
}

// A valid key is not enough: d2 belongs to the zone but is not its kiosk. The refusal must come
// before both roads, the local one for the cached p1 and the forwarded one for p2, and must be the
// same with CORE up or down.
TEST(HalvoKioskSelect, OnlyTheZonesKioskChoosesOrStops) {
  for (bool online : {true, false}) {
    KioskFixture f;
    f.precache();
    if (online) {
      // CORE would accept the choice here, so one that was forwarded by mistake would come back as
      // 200 and not as 403.
      f.core.set([](auto& w, auto&, auto&) { answer(w, 200, R"({"programId":"p2","endsAt":"2030-01-01T00:00:00Z"})"); });
    } else {
      f.coreDown();
    }
    struct Case {
      std::string id, key, route, body;
    };
    const std::vector<Case> refused{{"d2", kOtherKey, "kiosk-select", R"({"programId":"p1"})"},  // cached
                                    {"d2", kOtherKey, "kiosk-select", R"({"programId":"p2"})"},  // forwarded
                                    {"d2", kOtherKey, "kiosk-stop", ""}};
    // Beyond the status, nothing may have happened: no record, no reload, no call to CORE, and
    // both displays still get their stored manifest.
    auto check = [&](const std::vector<Case>& cases) {
      for (const auto& c : cases) {
        auto r = f.call("POST", c.id, c.route, c.key, c.body);
        EXPECT_EQ(r.status, 403) << online << " " << c.id << " " << c.route << " " << c.body;
        EXPECT_EQ(r.body, "this display is not set up as a touch kiosk\n");
      }
      EXPECT_FALSE(f.record("d1"));
      EXPECT_FALSE(f.record("d2"));
      EXPECT_TRUE(f.events().empty());
      EXPECT_TRUE(f.core.seen().empty());
      for (auto [id, key] : {std::pair{"d1", kKey}, std::pair{"d2", kOtherKey}})
        EXPECT_EQ(json::Value::parse(f.call("GET", id, "manifest", key).body)["version"], "core-1") << id;
    };
    check(refused);
    // A zone whose kiosk was unmarked: nobody chooses.
    f.relay->state().setZoneKioskMenu("z1", false, "", "null");
    check({{"d1", kKey, "kiosk-select", R"({"programId":"p1"})"}, {"d1", kKey, "kiosk-stop", ""}});
  }
}

// Without the stored menu the box cannot tell which display is the kiosk, so it must not decide
// either way. That outweighs the cached files: p1 is complete, yet the choice is not played
// locally.
TEST(HalvoKioskSelect, WithoutAStoredMenuCoreDecides) {
  KioskFixture f;
  f.precache();
  f.relay->state().dropZoneKioskMenu("z1");
  f.core.set([](auto& w, auto&, auto&) { answer(w, 403, R"({"error":"this display is not set up as a touch kiosk"})"); });
  // Even a fully cached program goes to CORE, whose refusal passes on.
  auto r = f.select(R"({"programId":"p1"})", "d2", kOtherKey);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("X-Velora-Live"), "true");
  EXPECT_EQ(r.body, R"({"error":"this display is not set up as a touch kiosk"})");
  EXPECT_FALSE(f.record("d2"));
  // One call, made while the display waits; no background sync follows a choice that CORE refused.
  EXPECT_EQ(f.core.seen("/api/v2/displays/d2/kiosk-select").size(), 1u);
  // A stop is held here until CORE answers; its refusal drops it.
  EXPECT_EQ(f.call("POST", "d2", "kiosk-stop", kOtherKey).status, 204);
  f.relay->kiosks().waitForwards();
  EXPECT_EQ(f.core.seen("/api/v2/displays/d2/kiosk-stop").size(), 1u);
  EXPECT_FALSE(f.record("d2"));
}

// ---- replay, expiry ----

TEST(HalvoKioskOverrides, ReplayMinutes) {
  struct Case {
    Clock::duration left;
    std::int64_t minutes;
  };
  for (const auto& c : std::vector<Case>{{29s, 1}, {1s, 1}, {60s, 1}, {10min + 59s, 10}, {2h, 120},
                                         {std::chrono::hours(24 * 365), 10080}})
    EXPECT_EQ(Kiosks::replayMinutes(c.left), c.minutes) << c.left.count();
}

TEST(HalvoKioskOverrides, ReconcileReplaysChoicesSendsStopsEvenOfflineAndDropsEnded) {
  KioskFixture f;
  f.precache();
  const auto t = Clock::now();
  // A clock that stands still makes the remaining times exact: a has 29 s left, b has 10 min 59 s,
  // and c ends at this very moment, which already counts as ended.
  f.relay->settings().now = [t] { return t; };
  f.relay->link().setOnline(false);  // a pending stop goes out all the same
  // A pending stop has no program and no times. It must be sent although its unset end lies far in
  // the past.
  auto stop = std::make_shared<localKioskOverride>();
  stop->ZoneID = "z1";
  stop->DisplayKey = kKey;
  stop->PendingStop = true;
  f.relay->overrides().set("d1", stop);
  f.relay->overrides().set("a", choice("z1", "p1", t - 1min, 1min + 29s, "ka"));
  f.relay->overrides().set("b", choice("z1", "p1", t, 10min + 59s, "kb"));
  f.relay->overrides().set("c", choice("z1", "p1", t - 10min, 10min, "kc"));       // ended
  f.relay->overrides().set("e", choice("z1", "p1", t, 3min, "ke"));                // refused
  f.core.set([](auto& w, http::Request& r, auto&) {
    if (r.path() == "/api/v2/halvo/zones/z1/manifests")
      return answer(w, 200, R"({"displays":[{"displayId":"d1","slotNo":1,"keyHash":"h2","manifest":{"v":2}}]})");
    if (r.path() == "/api/v2/displays/e/kiosk-select") return answer(w, 403, R"({"error":"no"})");
    if (r.path().ends_with("kiosk-stop")) return w.writeHeader(204);
    answer(w, 200, "{}");
  });
  // One pass over all five records, each with a different outcome. The re-warm that follows the
  // settled stop runs on its own, hence the second wait.
  f.relay->kiosks().reconcile();
  f.relay->warmer().waitPasses();

  // Gives body and key when there was exactly one call, otherwise the number of calls, so a failed
  // check shows what happened.
  auto body = [&](const std::string& id) {
    auto s = f.core.seen("/api/v2/displays/" + id + "/kiosk-select");
    return s.size() == 1 ? s[0].body + " " + s[0].key : "calls: " + std::to_string(s.size());
  };
  // The replay asks for the minutes that are left, not the original length, and uses the key
  // stored with the record, as no display is there to supply one.
  EXPECT_EQ(body("a"), R"({"durationMinutes":1,"programId":"p1"} ka)");
  EXPECT_EQ(body("b"), R"({"durationMinutes":10,"programId":"p1"} kb)");
  EXPECT_EQ(body("c"), "calls: 0");
  EXPECT_EQ(f.core.seen("/api/v2/displays/d1/kiosk-stop").size(), 1u);
  // Refused, ended and stopped leave; the taken stay the box's own, marked.
  auto left = f.relay->overrides().snapshot();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left["a"] && left["a"]->TakenByCore);
  EXPECT_TRUE(left["b"] && left["b"]->TakenByCore);
  // The settled stop re-warmed its zone and told the displays.
  EXPECT_EQ(f.relay->state().displayManifest("d1")->record.KeyHash, "h2");
}

// A record leaves or changes only on CORE's answer to that same record. The comparisons are of
// pointers, so an equal copy in its place would fail them.
TEST(HalvoKioskOverrides, ReplayWithoutAnswerKeepsTheRecordAndANewerDecisionWins) {
  KioskFixture f;
  f.precache();
  f.coreDown();
  auto old = choice("z1", "p1", Clock::now(), 5min);
  f.relay->overrides().set("d1", old);
  f.relay->kiosks().reconcile();
  EXPECT_EQ(f.record("d1"), old);

  // The display chooses again while its earlier choice is being replayed.
  auto newer = choice("z1", "p2", Clock::now(), 5min);
  f.relay->settings().LiveCallTimeout = 3s;  // this answer must arrive, however loaded the machine
  // Puts the new choice in place while the box waits for the answer about the old one. The late
  // 200 must then neither mark nor remove the newer record.
  f.core.set([&](auto& w, auto&, auto&) {
    f.relay->overrides().set("d1", newer);
    answer(w, 200, "{}");
  });
  f.relay->kiosks().reconcile();
  EXPECT_EQ(f.record("d1"), newer);
}

// The two roads treat failures differently. In the background sync 403, 404 and 409 end the local
// choice, while a 500 leaves it playing. In a replay any answer from 300 up ends it, 500 included.
TEST(HalvoKioskOverrides, ChoiceCoreRefusesEndsHereAndTheZoneReloads) {
  struct Case {
    int status;
    bool syncEnds;  // the background sync of a local choice; a replay ends on any refusal
  };
  for (const auto& c : std::vector<Case>{{403, true}, {404, true}, {409, true}, {500, false}, {200, false}}) {
    const bool refused = c.status >= 300;
    {
      KioskFixture f;
      f.precache();
      f.core.set([c](auto& w, auto&, auto&) { answer(w, c.status, R"({"error":"no"})"); });
      ASSERT_EQ(f.select(R"({"programId":"p1"})").status, 200);
      f.relay->kiosks().waitForwards();
      EXPECT_EQ(!f.record("d1"), c.syncEnds) << c.status;
      EXPECT_EQ(f.events().size(), c.syncEnds ? 2u : 1u) << c.status;  // the choice's reload, then the end's
    }
    {
      KioskFixture f;
      f.precache();
      f.relay->overrides().set("d1", choice("z1", "p1", Clock::now(), 5min));
      f.core.set([c](auto& w, auto&, auto&) { answer(w, c.status, R"({"error":"no"})"); });
      f.relay->kiosks().reconcile();
      EXPECT_EQ(f.record("d1") != nullptr, !refused) << c.status;  // a taken one stays
      // A choice CORE takes is reloaded by CORE's own push.
      EXPECT_EQ(f.events(), refused ? std::vector<std::string>{R"(reload {"immediate":true})"}
                                    : std::vector<std::string>{})
          << c.status;
    }
  }
}

// An unset time is the clock's zero value in memory but the year 1 in the file, so both directions
// need a translation. Set times keep their fraction: 10:00:00.5 plus 5 minutes is written as
// 10:05:00.5.
TEST(HalvoKioskOverrides, StateFileTimes) {
  auto stop = std::make_shared<localKioskOverride>();
  stop->ZoneID = "z1";
  stop->DisplayKey = kKey;
  stop->PendingStop = true;
  const auto start = parseRFC3339("2030-01-01T10:00:00.5Z").value();
  json::Value written = json::Value::object();
  written["s"] = *stop;
  written["c"] = *choice("z1", "p1", start, 5min);
  EXPECT_EQ(written["s"]["startedAtUtc"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(written["s"]["endsAtUtc"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(written["c"]["startedAtUtc"], "2030-01-01T10:00:00.5Z");
  EXPECT_EQ(written["c"]["endsAtUtc"], "2030-01-01T10:05:00.5Z");

  struct Case {
    std::string text;
    std::optional<Clock::time_point> read;  // nothing: the file is not taken
  };
  // Two spellings read as unset. Any other time must parse and fit the clock: one second past the
  // year-1 zero is no longer the unset mark and is refused. One bad time makes the box take
  // nothing from the file, not just skip that record.
  for (const auto& c : std::vector<Case>{{"0001-01-01T00:00:00Z", Clock::time_point{}},
                                         {"1970-01-01T00:00:00Z", Clock::time_point{}},  // an older box's
                                         {"2030-01-01T10:00:00.5Z", start},
                                         {"0001-01-01T00:00:01Z", std::nullopt},  // beyond the box's clock
                                         {"9999-12-31T23:59:59Z", std::nullopt},
                                         {"soon", std::nullopt}}) {
    testing::TempDir dir{"velora-kiosk-state"};
    auto relay = newBox("http://127.0.0.1:9", dir.file("cache"));
    relay->settings().DataDir = dir.path();
    fs::create_directories(dir.path());
    // Doubled braces come out of the format as single ones, and {0} puts the same text in both
    // times. The record is a pending stop, so it is kept whatever its times say.
    std::ofstream(fs::path(dir.path()) / std::string(kKioskStateFile))
        << fmt::format(R"({{"d1":{{"zoneId":"z1","programId":"","programTitle":"","startedAtUtc":"{0}",)"
                       R"("endsAtUtc":"{0}","displayKey":"k","pendingStop":true}}}})",
                       c.text);
    relay->overrides().load();
    if (!c.read) {
      EXPECT_TRUE(relay->overrides().empty()) << c.text;
      continue;
    }
    ASSERT_EQ((relay->overrides().find("d1") ? 1u : 0u), 1u) << c.text;
    EXPECT_EQ(relay->overrides().find("d1")->StartedAtUTC, *c.read) << c.text;
    EXPECT_EQ(relay->overrides().find("d1")->EndsAtUTC, *c.read) << c.text;
    EXPECT_TRUE(relay->overrides().find("d1")->PendingStop);
  }
}

// CORE's manifests for z1 as a warm pass fetches them: d2's, resolved as given.
void coreManifests(ScriptedCore& core, const std::string& source, const std::string& program) {
  core.set([=](auto& w, http::Request& r, auto&) {
    if (r.path() != "/api/v2/halvo/zones/z1/manifests") return answer(w, 200, R"({"programId":"p1"})");
    answer(w, 200,
           fmt::format(R"({{"displays":[{{"displayId":"d2","slotNo":2,"keyHash":"{}","manifest":)"
                       R"({{"version":"core-2","zoneId":"z1","resolution":{{"source":"{}","programId":"{}"}}}}}}]}})",
                       hashDisplayKeyLocal("rotated"), source, program));
  });
}

// The stored manifest is what the screens fall back to after a stop. While the box's choice plays
// at CORE too, CORE's manifest describes that choice; storing it would destroy the fallback. It is
// kept back only if CORE's override matches a choice that still runs in this zone and is in the
// catalog, or if a stop is still on its way.
TEST(HalvoKioskOverrides, WarmKeepsTheStoredManifestWhileTheBoxPlaysOrHasStoppedTheChoice) {
  auto stop = std::make_shared<localKioskOverride>();
  stop->ZoneID = "z1";
  stop->DisplayKey = kKey;
  stop->PendingStop = true;
  struct Case {
    std::string what;
    overrideRef rec;
    std::string source, program;
    bool kept;
  };
  const auto now = Clock::now();
  for (const auto& c : std::vector<Case>{
           {"the box plays it", choice("z1", "p1", now, 5min), "override", "p1", true},
           {"CORE plays another", choice("z1", "p1", now, 5min), "override", "p3", false},
           {"not in the box's catalog", choice("z1", "p9", now, 5min), "override", "p9", false},
           {"ended", choice("z1", "p1", now - 10min, 5min), "override", "p1", false},
           {"another zone's", choice("z2", "p1", now, 5min), "override", "p1", false},
           {"stopped here, not yet at CORE", stop, "override", "p1", true},
           {"stopped here, CORE on its schedule", stop, "schedule", "p3", false},
           {"no choice", nullptr, "override", "p1", false},
       }) {
    KioskFixture f;
    f.precache();
    // The record belongs to d1 but d2's manifest is examined: a choice holds for the whole zone.
    if (c.rec) f.relay->overrides().set("d1", c.rec);
    coreManifests(f.core, c.source, c.program);
    f.relay->warmer().rewarmZoneManifests("z1");
    const auto& e = f.relay->state().displayManifest("d2")->record;
    EXPECT_EQ(json::Value::parse(e.Manifest)["version"], c.kept ? "core-1" : "core-2") << c.what;
    EXPECT_EQ(e.KeyHash, hashDisplayKeyLocal("rotated")) << c.what;  // the key and slot are taken always
  }

  // The sequences that showed it: a local choice that CORE takes from its
  // background sync or from the replay after an outage, CORE's reload
  // re-warms the zone while the choice plays, then the kiosk stops it with
  // CORE gone: the screens fall back at once.
  for (bool replayed : {false, true}) {
    SCOPED_TRACE(replayed ? "replayed" : "synced");
    KioskFixture f;
    f.precache();
    // The outage makes the first sync fail, so that the later reconcile() is what CORE takes. In
    // the other round CORE takes the sync itself.
    if (replayed) f.coreDown();
    else coreManifests(f.core, "override", "p1");
    ASSERT_EQ(f.select(R"({"programId":"p1"})").status, 200);
    f.relay->kiosks().waitForwards();
    // In the replayed round this also brings CORE back.
    coreManifests(f.core, "override", "p1");
    if (replayed) {
      ASSERT_FALSE(f.record("d1")->TakenByCore);
      f.relay->kiosks().reconcile();
    }
    ASSERT_TRUE(f.record("d1"));
    EXPECT_TRUE(f.record("d1")->TakenByCore);
    f.relay->warmer().rewarmZoneManifests("z1");
    EXPECT_EQ(json::Value::parse(f.call("GET", "d2", "manifest", "rotated").body)["resolution"]["source"], "override");
    // Taken once, it is not replayed again.
    const auto replays = f.core.seen("/api/v2/displays/d1/kiosk-select").size();
    f.relay->kiosks().reconcile();
    EXPECT_EQ(f.core.seen("/api/v2/displays/d1/kiosk-select").size(), replays);
    f.coreDown();
    ASSERT_EQ(f.call("POST", "d1", "kiosk-stop", kKey).status, 204);
    f.relay->kiosks().waitForwards();
    ASSERT_TRUE(f.record("d1") && f.record("d1")->PendingStop);
    // Had the re-warm stored CORE's override manifest, this would be core-2 and d2 would go on
    // showing the stopped program.
    EXPECT_EQ(json::Value::parse(f.call("GET", "d2", "manifest", "rotated").body)["version"], "core-1");
  }
}

TEST(HalvoKioskOverrides, NaturalEndInvalidatesRewarmsAndReloads) {
  KioskFixture f;
  f.precache();
  auto t = Clock::now();
  // The clock reads t by reference, so adding to t below moves the box's time without waiting.
  f.relay->settings().now = [&t] { return t; };
  {
    // Gives d2 a live entry, so that the end of the choice has something to invalidate.
    f.relay->road().remember("d2", kOtherKey, 200, "{}", t);
  }
  f.relay->overrides().set("d1", choice("z1", "p1", t, 1min));
  f.core.set([](auto& w, auto&, auto&) {
    answer(w, 200, R"({"displays":[{"displayId":"d2","slotNo":2,"keyHash":"fresh","manifest":{"files":[]}}]})");
  });
  // One minute is still left, so the pass must do nothing: the record stays and CORE is not
  // called.
  f.relay->kiosks().expireEnded();
  EXPECT_TRUE(f.record("d1"));
  EXPECT_TRUE(f.core.seen().empty());
  f.events();

  // Now equals the end exactly, which is enough to count as ended.
  t += 1min;
  f.relay->settings().KioskWatchInterval = 50ms;
  std::stop_source stop;
  std::thread watcher([&] { f.relay->kiosks().runExpiryWatcher(stop.get_token()); });
  // Polls for at most 100 × 20 ms, 2 s, and stops as soon as the watcher has removed the record.
  // The watcher is joined before the checks, so no further pass can disturb them.
  for (int i = 0; i < 100 && f.record("d1"); ++i) std::this_thread::sleep_for(20ms);
  stop.request_stop();
  watcher.join();
  f.relay->warmer().waitPasses();
  EXPECT_FALSE(f.record("d1"));
  EXPECT_TRUE(f.core.seen("/api/v2/displays/d1/kiosk-stop").empty());  // CORE's entry ends by itself
  ASSERT_EQ(f.core.seen("/api/v2/halvo/zones/z1/manifests").size(), 1u);
  {
    // The entry is marked forced, not deleted: the next request must ask CORE, but the old copy is
    // still there if CORE fails.
    EXPECT_TRUE(f.relay->road().liveEntry("d2", kOtherKey)->forced);
  }
  {
    EXPECT_EQ(f.relay->state().displayManifest("d2")->record.KeyHash, "fresh");
  }
  // At once, and again once the zone's manifests came back changed.
  EXPECT_EQ(f.events(), (std::vector<std::string>{R"(reload {"immediate":true})", R"(reload {"immediate":true})"}));
}

TEST(HalvoKioskOverrides, AnEndedChoiceReloadsAtOnceAndTheWatcherKeepsItsPaceWhileCoreHangs) {
  KioskFixture f;
  f.precache();
  // CORE takes stops, but its answers for the box's zones hang for up to 30 s.
  std::atomic<bool> release{false};
  f.core.set([&](auto& w, http::Request& r, auto&) {
    if (r.path().ends_with("/kiosk-stop")) return w.writeHeader(204);
    // 1500 × 20 ms is 30 s, far beyond the box's 1 s time-out; release cuts it short at the end of
    // the test.
    for (int i = 0; i < 1500 && !release; ++i) std::this_thread::sleep_for(20ms);
    answer(w, 200, R"({"displays":[]})");
  });
  f.relay->settings().LiveCallTimeout = 1s;
  f.relay->settings().KioskWatchInterval = 50ms;
  const auto t = Clock::now();
  f.relay->overrides().set("d1", choice("z1", "p1", t - 5min, 5min));             // ended
  // Ends while the re-warm for d1's choice may still hang, so a watcher that did its re-warms
  // itself would be late for it.
  f.relay->overrides().set("d2", choice("z1", "p1", t, 500ms, kOtherKey));      // ends soon after
  std::stop_source stop;
  std::thread watcher([&] { f.relay->kiosks().runExpiryWatcher(stop.get_token()); });
  // Listens on d1's queue also for the end of d2's choice, because the reload goes to the whole
  // zone. Each call takes one event, so two calls need two separate reloads.
  auto reloadWithin = [&](std::chrono::milliseconds limit) {
    auto e = f.d1Events->nextFor(limit);
    return e && e->Name == "reload";
  };
  EXPECT_TRUE(reloadWithin(2s));  // d1's end
  EXPECT_TRUE(reloadWithin(2s));  // d2's end: the watcher did not wait for the first re-warm
  EXPECT_FALSE(f.record("d1"));
  EXPECT_FALSE(f.record("d2"));

  // A stop that CORE takes: the displays reload when it is settled, before any re-warm.
  f.relay->overrides().set("d1", choice("z1", "p1", Clock::now(), 5min));
  EXPECT_EQ(f.call("POST", "d1", "kiosk-stop", kKey).status, 204);
  EXPECT_TRUE(reloadWithin(2s));  // the stop itself
  EXPECT_TRUE(reloadWithin(2s));  // CORE took it
  EXPECT_FALSE(f.record("d1"));

  // The re-warms give up after the live time-out.
  const auto waitStart = std::chrono::steady_clock::now();
  f.relay->warmer().waitPasses();
  // CORE would hold each call for 30 s; finishing in less than 8 s shows that the passes end by
  // the box's own time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - waitStart, 8s);
  release = true;
  stop.request_stop();
  watcher.join();
}

// ---- the menu ----

TEST(HalvoKioskMenu, PrecachedMenuServesOfflineChecksKeyAndKioskAndShowsTheLocalChoice) {
  KioskFixture f;
  f.precache();
  f.coreDown();
  auto r = f.call("GET", "d1", "kiosk-menu", kKey);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("X-Velora-Live"), "true");
  // The box writes the keys in sorted order, so the expected text is the stored menu parsed and
  // sorted, not its original bytes.
  EXPECT_EQ(r.body, json::encode(json::Sorted(json::Value::parse(kMenu))));

  r = f.call("GET", "d1", "kiosk-menu", "wrong");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("X-Velora-Live"), "true");
  r = f.call("GET", "d2", "kiosk-menu", kOtherKey);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "this display is not set up as a touch kiosk\n");

  // The fraction shows the rounding: 14:00:00.75 plus 5 minutes appears in the menu as 14:05:00,
  // cut to whole seconds.
  const auto start = parseRFC3339("2030-03-01T14:00:00.75Z").value();
  f.relay->overrides().set("d1", choice("z1", "p1", start, 5min));
  f.relay->settings().now = [start] { return start + 1min; };
  r = f.call("GET", "d1", "kiosk-menu", kKey);
  auto menu = json::Value::parse(r.body);
  EXPECT_EQ(menu["active"].dump(), R"({"endsAt":"2030-03-01T14:05:00Z","programId":"p1","programTitle":"Dinos"})");
  // A minute past the end, with no watcher running to remove the record: the menu itself must
  // compare the end with the clock and leave "active" out.
  f.relay->settings().now = [start] { return start + 6min; };
  EXPECT_FALSE(json::Value::parse(f.call("GET", "d1", "kiosk-menu", kKey).body).contains("active"));
  // Holds for the whole test: menu, refusals and local choice all came from the pre-cache and the
  // records.
  EXPECT_TRUE(f.core.seen().empty());
}

// No pre-cache here, so the menu comes from CORE and the box keeps what it gets.
TEST(HalvoKioskMenu, LiveMenuCachesOnlySuccessAndInjectsTheChoice) {
  KioskFixture f;
  f.core.set([](auto& w, auto&, auto&) { answer(w, 403, R"({"error":"this display is not set up as a touch kiosk"})"); });
  for (int i = 0; i < 2; ++i) {
    auto r = f.call("GET", "d1", "kiosk-menu", kKey);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"this display is not set up as a touch kiosk"})");
    EXPECT_EQ(r.header("X-Velora-Live"), "true");
  }
  // The second is CORE's refusal given again from the box's short memory.
  EXPECT_EQ(f.core.seen().size(), 1u);

  f.core.set([](auto& w, auto&, auto&) { answer(w, 200, kMenu); });
  f.relay->overrides().set("d1", choice("z1", "p1", Clock::now(), 5min));
  auto r = f.call("GET", "d1", "kiosk-menu", kKey);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::Value::parse(r.body)["active"]["programId"], "p1");
  // Served from the cache now, also once CORE is gone.
  f.coreDown();
  r = f.call("GET", "d1", "kiosk-menu", kKey);
  EXPECT_EQ(r.status, 200);
  // One call for the two refusals and one for the menu; the read after CORE went away added none.
  EXPECT_EQ(f.core.seen().size(), 2u);
  // Marks the cached copies as due for a fresh call but keeps them. The next read tries CORE,
  // which is the third call, and falls back when it times out.
  f.relay->invalidateCaches();
  r = f.call("GET", "d1", "kiosk-menu", kKey);
  EXPECT_EQ(r.status, 200);  // the forced copy after the failed call
  EXPECT_EQ(f.core.seen().size(), 3u);
  // d9 has no copy to fall back on, and the failed call before has already marked the link
  // offline, so it gets the box's own error.
  EXPECT_EQ(f.call("GET", "d9", "kiosk-menu", kKey).body, "could not reach CORE: known offline\n");
}

// ---- synthesis ----

// Zone z1 of three slots in one row; program p1: scene 1 shows file A on
// slot 1 twice, scene 2 a wall over slots 1-2, scene 3 nothing.
struct SynthesisFixture : KioskFixture {
  const std::string A = checksumOf("A"), W = checksumOf("W"), T0 = checksumOf("T0"), T1 = checksumOf("T1");
  programSnapshot snap;
  SynthesisFixture(int audioSlot = 0) {
    snap.Title = "Dinos";
    snap.Loop = true;
    snap.EmptySlotPolicy = "black";
    snap.Files = {{A, "https://cdn/a.png", "image", "image/png", 1}};
    // Wall sources are kept apart from Files: screens play the tiles cut from them, so W must not
    // appear in a manifest or count for offline readiness.
    snap.WallSourceFiles = {{W, "https://cdn/w.mp4", "video", "video/mp4", 1}};
    // One row of two tiles starting at slot 1, with sound on. audioSlot says which slot carries
    // it; 0 leaves it to the first.
    precachePlacement wall{1, W, "cover", true, 1, 2, audioSlot};
    snap.Scenes = {{1, 10, "cut", {{1, A, "cover", true}, {1, A, "contain"}}},
                   {2, 12.5, "fade", {wall}},
                   {3, 7.5, "cut", {}}};
    relay->state().setCatalogEntry("z1", "p1", snap);
    zoneLayout l;
    l.Canvas = {3, 1, {{1, 0, 0, 1, 1}, {2, 1, 0, 1, 1}, {3, 2, 0, 1, 1}}};
    relay->state().setZoneLayout("z1", l);
    // The last part of the key picks the tile: 0 is T0 for slot 1, 1 is T1 for slot 2. The sizes 5
    // and 6 differ, so a mix-up would show in the file lists.
    relay->state().setWallTile("z1|p1|1|0|0", {T0, "", "video", "video/mp4", 5});
    relay->state().setWallTile("z1|p1|1|0|1", {T1, "", "video", "video/mp4", 6});
  }
  // The default start has half a second so that cutting to whole seconds is visible in the
  // results. On failure it returns an empty value, which keeps the test from reading an absent
  // manifest.
  json::Value synth(int slot, Clock::time_point start = parseRFC3339("2030-01-01T10:00:00.5Z").value()) {
    auto m = relay->catalog().synthesize("z1", slot, *choice("z1", "p1", start, 5min));
    EXPECT_TRUE(m);
    return m ? json::Value::parse(*m) : json::Value();
  }
};

TEST(HalvoSynthesis, SlotsGetTheirOwnPlacementsFilesOnceAndTheirWallTile) {
  for (int audioSlot : {0, 2}) {
    SynthesisFixture f(audioSlot);
    auto one = f.synth(1), two = f.synth(2), three = f.synth(3);
    for (auto* m : {&one, &two, &three}) {
      // The scenes last 10 + 12.5 + 7.5 seconds, and the empty third one counts too, for every
      // slot, or the screens would drift apart.
      EXPECT_EQ((*m)["cycleSeconds"], 30);
      EXPECT_EQ((*m)["anchorAt"], "2030-01-01T10:00:00Z");
      EXPECT_EQ((*m)["validUntil"], "2030-01-01T10:05:00Z");
      EXPECT_EQ((*m)["resolution"].dump(),
                R"({"programId":"p1","programTitle":"Dinos","since":"2030-01-01T10:00:00Z","source":"override","until":"2030-01-01T10:05:00Z"})");
      EXPECT_EQ((*m)["scenes"].size(), 3u);
      for (const char* absent : {"syncIntervalSec", "heartbeatSec", "showDebug"}) EXPECT_FALSE(m->contains(absent));
    }
    EXPECT_EQ(one["slotNo"], 1);
    EXPECT_EQ(one["scenes"][0]["placements"].dump(),
              "[" + fmt::format(R"({{"audio":true,"checksum":"{}","fit":"cover","slotNo":1}})", f.A) + "," +
                  fmt::format(R"({{"audio":false,"checksum":"{}","fit":"contain","slotNo":1}})", f.A) + "]");
    const bool audioOnOne = audioSlot == 0;
    // The tile takes the place of the wall's source, and "cover" turns into "contain": it is
    // already cut for its slot and must not be cropped again. The wall's sound goes to one slot
    // only, slot 1 for audioSlot 0 and slot 2 for 2.
    EXPECT_EQ(one["scenes"][1]["placements"].dump(),
              fmt::format(R"([{{"audio":{},"checksum":"{}","fit":"contain","slotNo":1}}])", audioOnOne, f.T0));
    EXPECT_EQ(two["scenes"][1]["placements"].dump(),
              fmt::format(R"([{{"audio":{},"checksum":"{}","fit":"contain","slotNo":2}}])", !audioOnOne, f.T1));
    EXPECT_EQ(two["scenes"][0]["placements"], json::Value::array());
    // Files: once per checksum, sorted; the local tile linked without an origin.
    std::vector<std::string> sums;
    for (auto& file : one["files"]) sums.push_back(file["checksum"]);
    std::vector<std::string> want{f.A, f.T0};
    // Which of the two hashes is smaller is not plain from the names, so the expected list is
    // sorted the same way.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sums, want);
    EXPECT_EQ(two["files"].dump(),
              fmt::format(R"([{{"bytes":6,"checksum":"{}","mime":"video/mp4","type":"video","url":"/halvo-media/{}?src=halvo-local%3A%2F%2F{}&mime=video%2Fmp4"}}])",
                          f.T1, safeChecksum(f.T1), queryEscape(f.T1)));
    // The unused slot: every scene, no placements, no files.
    EXPECT_EQ(three["files"], json::Value::array());
    for (auto& s : three["scenes"]) EXPECT_EQ(s["placements"], json::Value::array());
  }
}

// The version covers only what a screen plays: files, scenes, loop, policy and program. Start, end
// and server time stay out, so fetching the same choice again does not look like new content. The
// basis uses the halvo-local links from before they become /halvo-media/ ones.
TEST(HalvoSynthesis, VersionIsTheHashOfTheSortedBasisBeforeLinksAreRewritten) {
  SynthesisFixture f;
  auto m = f.synth(2);
  const std::string basis =
      fmt::format(R"({{"emptySlotPolicy":"black","files":[{{"bytes":6,"checksum":"{0}","mime":"video/mp4","type":"video","url":"halvo-local://{0}"}}],)"
                  R"("loop":true,"programId":"p1","scenes":[)"
                  R"({{"durationSec":10,"placements":[],"seq":1,"transition":"cut"}},)"
                  R"({{"durationSec":12.5,"placements":[{{"audio":false,"checksum":"{0}","fit":"contain","slotNo":2}}],"seq":2,"transition":"fade"}},)"
                  R"({{"durationSec":7.5,"placements":[],"seq":3,"transition":"cut"}}]}})",
                  f.T1);
  // The first 16 hex digits, so 8 bytes of the hash. Any change in key order, number format or
  // spacing of the basis would change every version.
  EXPECT_EQ(m["version"], "v-" + sha256Hex(basis).substr(0, 16));
  // The same choice later: same version, a new serverTime.
  f.relay->settings().now = [] { return Clock::now() + 1h; };
  auto later = f.synth(2);
  EXPECT_EQ(later["version"], m["version"]);
  EXPECT_NE(later["serverTime"], m["serverTime"]);
}

// Without a layout the box cannot tell which slot shows which tile. The wall's scene stays with no
// placements, so the cycle keeps its length, and plain placements are unaffected. An unknown
// program gives no manifest and a reason in err, which callers may leave out.
TEST(HalvoSynthesis, WithoutLayoutWallsAreLeftOutAndAMissingProgramFallsBack) {
  SynthesisFixture f;
  f.relay->state().dropZoneLayout("z1");
  auto one = f.synth(1);
  EXPECT_EQ(one["scenes"][0]["placements"].size(), 2u);
  EXPECT_EQ(one["scenes"][1]["placements"], json::Value::array());
  std::string err;
  EXPECT_FALSE(f.relay->catalog().synthesize("z1", 1, *choice("z1", "p9", Clock::now(), 1min), &err));
  EXPECT_EQ(err, "program p9 is not in this zone's local catalog");
}

// d1 and d2 are known from the pre-cache, d3 only from a remembered live answer whose body
// supplies its zone and slot. Both kinds must show d1's choice, since it is the zone's.
TEST(HalvoSynthesis, BothManifestRoadsServeTheLocalChoiceAndFallBackWithout) {
  SynthesisFixture f;
  f.precache();
  f.relay->state().setCatalogEntry("z1", "p1", f.snap);  // precache replaced it
  {
    f.relay->road().remember("d3", "k3", 200, R"({"zoneId":"z1","slotNo":3,"version":"core"})", Clock::now());
  }
  f.coreDown();
  f.relay->overrides().set("d1", choice("z1", "p1", Clock::now(), 5min));
  for (auto [id, key, slot] : std::vector<std::tuple<std::string, std::string, int>>{
           {"d1", kKey, 1}, {"d2", kOtherKey, 2}, {"d3", "k3", 3}}) {
    auto m = json::Value::parse(f.call("GET", id, "manifest", key).body);
    EXPECT_EQ(m["resolution"]["source"], "override") << id;
    EXPECT_EQ(m["slotNo"], slot);
  }
  // A program the catalog lacks: the stored manifests.
  f.relay->overrides().set("d1", choice("z1", "p9", Clock::now(), 5min));
  EXPECT_EQ(json::Value::parse(f.call("GET", "d2", "manifest", kOtherKey).body)["version"], "core-1");
  EXPECT_EQ(json::Value::parse(f.call("GET", "d3", "manifest", "k3").body)["version"], "core");
}

// A program with a wall is ready only when its plain files and all tiles are on disk. The files
// are added one by one, so each check but the last of them has exactly the next file lacking or
// more.
TEST(HalvoOfflineReady, WallsNeedEveryRecordedTileOnDisk) {
  SynthesisFixture f;
  f.cacheFile("A");
  EXPECT_FALSE(f.relay->catalog().isFullyCached("z1", "p1", f.snap));  // no tile files yet
  f.cacheFile("T0");
  EXPECT_FALSE(f.relay->catalog().isFullyCached("z1", "p1", f.snap));
  f.cacheFile("T1");
  EXPECT_TRUE(f.relay->catalog().isFullyCached("z1", "p1", f.snap));  // the wall source itself is not needed
  // T1's file is still on disk; without its record the box cannot know which file belongs to the
  // slot, so the program no longer counts as ready.
  f.relay->state().dropWallTile("z1|p1|1|0|1");
  EXPECT_FALSE(f.relay->catalog().isFullyCached("z1", "p1", f.snap));
}

}  // namespace
}  // namespace velora::halvo
