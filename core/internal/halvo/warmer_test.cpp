// The pre-cache warmer, offline readiness, the heartbeat relay and the
// check-in against a scripted CORE.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "halvo/box.hpp"
#include "halvo/scripted_core_test.hpp"
#include "testing/http_client.hpp"

namespace velora::halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testcore::PairedRelay;

// The text is 13 bytes long, the size written by hand in the file record that Warm scripts. A
// different text needs that number changed as well, while the checksum follows by itself.
const std::string kContent = "picture bytes";
// SHA-256 of kContent.
std::string contentSum() { return hashDisplayKeyLocal(kContent); }

// The stored key hash is that of "key-" plus the display id, so d1 is expected under the hash of
// "key-d1". The manifest goes in as raw JSON, which lets a caller pass something other than an
// object, as is done for d2.
std::string manifestEntry(const std::string& id, const std::string& manifest) {
  return R"({"displayId":")" + id + R"(","slotNo":1,"keyHash":")" + hashDisplayKeyLocal("key-" + id) +
         R"(","manifest":)" + manifest + "}";
}

// A CORE with two zones that fail in different ways: in z1 one of two manifests is unusable, while
// in z2 the layout call fails and the listed program has no snapshot. One pass over both shows
// that a failed part does not stop the rest.
struct Warm : PairedRelay {
  Warm() {
    core.on("/media/a", [](http::ResponseWriter& w, http::Request&) { w.write(kContent); });
    const std::string file = R"({"checksum":"sha256:)" + contentSum() + R"(","url":")" + core.url("/media/a") +
                             R"(","type":"image","mime":"image/png","bytes":13})";
    core.json("/api/v2/halvo/zones", R"({"zoneIds":["z1","z2"]})");
    core.json("/api/v2/halvo/zones/z1/layout",
              R"({"canvas":{"columns":1,"rows":1,"slots":[{"no":1,"col":0,"row":0,"colSpan":1,"rowSpan":1}]},)"
              R"("slots":[{"slotNo":1,"resolution":"1920x1080"}]})");
    core.json("/api/v2/halvo/zones/z1/manifests",
              R"({"displays":[)" + manifestEntry("d1", R"({"version":"v1","files":[)" + file + "]}") + "," +
                  manifestEntry("d2", R"("not an object")") + "]}");
    core.json("/api/v2/halvo/zones/z1/kiosk-menu", R"({"hasKiosk":false})");
    core.json("/api/v2/halvo/zones/z1/kiosk-programs", R"({"programIds":["p1"]})");
    // p1 lists the same file as d1's manifest, so one cached file serves both the display and the
    // kiosk program. The test that deletes this file relies on that.
    core.json("/api/v2/programs/p1/manifest-files",
              R"({"scenes":[{"seq":1,"durationSec":10,"transition":"cut","placements":[]}],"files":[)" + file +
                  R"(],"loop":true,"emptySlotPolicy":"blank","title":"P1"})");
    core.on("/api/v2/halvo/zones/z2/layout", [](http::ResponseWriter& w, http::Request&) {
      http::plainError(w, "boom", 500);
    });
    core.json("/api/v2/halvo/zones/z2/manifests", R"({"displays":[)" + manifestEntry("d3", R"({"version":"v3"})") + "]}");
    core.json("/api/v2/halvo/zones/z2/kiosk-menu", R"({"hasKiosk":true,"kioskDisplayId":"d3","menu":{"programs":[]}})");
    core.json("/api/v2/halvo/zones/z2/kiosk-programs", R"({"programIds":["p2"]})");
    // p2's snapshot answers 404 (unscripted).
  }
  // Gathers the ids into a set so that the comparisons do not depend on the order in which the
  // store lists them.
  std::set<std::string> displays() {
    std::set<std::string> out;
    for (const auto& id : relay->state().displayIDs()) out.insert(id);
    return out;
  }
};

// The first pass fills empty stores. The second runs against shorter lists and must remove what
// they no longer name, and the third gets an error in place of a list and must remove nothing.
TEST(HalvoWarmer, APassFillsTheStoresAndALaterListDropsWhatTheBoxNoLongerServes) {
  Warm f;
  // warmOnce does its work in the calling task, so the stores can be checked as soon as it
  // returns, without waitPasses.
  f.relay->warmer().warmOnce();
  EXPECT_EQ(f.displays(), (std::set<std::string>{"d1", "d3"}));  // d2's manifest did not parse
  {
    const auto& d1 = f.relay->state().displayManifest("d1")->record;
    EXPECT_EQ(d1.ZoneID, "z1");
    EXPECT_EQ(d1.KeyHash, hashDisplayKeyLocal("key-d1"));
    // CORE's own address for the file has become a path on the box. The colon of "sha256:" turns
    // into an underscore, which gives the same name the file has in the cache directory.
    EXPECT_NE(d1.Manifest.find(R"("url":"/halvo-media/sha256_)" + contentSum() + "?src="), std::string::npos)
        << d1.Manifest;
  }
  EXPECT_EQ(testing::readFile(f.dir.file("cache/sha256_" + contentSum())), kContent);
  EXPECT_TRUE(f.relay->state().zoneLayoutFor("z1"));
  EXPECT_FALSE(f.relay->state().zoneLayoutFor("z2"));  // its layout failed; the zone was warmed all the same
  EXPECT_TRUE(f.relay->state().catalogEntry("z1", "p1"));
  EXPECT_FALSE(f.relay->state().catalogEntry("z2", "p2"));
  EXPECT_FALSE(f.relay->catalog().offlineReady());  // p2 has no snapshot
  // The files on disk are read as well as the stores in memory, since both must follow a pass.
  const std::string file = testing::readFile(f.dir.file("data/halvo-display-manifests.json"));
  EXPECT_NE(file.find(R"("d3":{"ZoneID":"z2")"), std::string::npos) << file;
  EXPECT_NE(testing::readFile(f.dir.file("data/halvo-zone-kiosk-menus.json")).find("z2"), std::string::npos);

  // z2 leaves the box, d1 leaves z1 and d4 joins it.
  f.core.json("/api/v2/halvo/zones", R"({"zoneIds":["z1"]})");
  // The list for z1 now names d4 alone, so d1 goes because its zone's answer omits it, while d3
  // goes because its whole zone is gone. An empty object is enough of a manifest for d4 to be
  // stored.
  f.core.json("/api/v2/halvo/zones/z1/manifests", R"({"displays":[)" + manifestEntry("d4", "{}") + "]}");
  f.relay->warmer().warmOnce();
  EXPECT_EQ(f.displays(), (std::set<std::string>{"d4"}));
  EXPECT_EQ(testing::readFile(f.dir.file("data/halvo-display-manifests.json")).find("d3"), std::string::npos);
  EXPECT_EQ(testing::readFile(f.dir.file("data/halvo-zone-kiosk-menus.json")).find("z2"), std::string::npos);
  // z2's program list stays recorded but no longer counts against readiness.
  EXPECT_TRUE(f.relay->catalog().offlineReady());
  // This is the one file p1 needs. Deleting it directly, with no pass in between, must change the
  // next answer, so readiness has to look at the cache directory and not at a result remembered
  // from the last pass.
  fs::remove(f.dir.file("cache/sha256_" + contentSum()));
  EXPECT_FALSE(f.relay->catalog().offlineReady());

  // A failed manifests answer prunes nothing; an unreachable CORE changes nothing.
  f.core.on("/api/v2/halvo/zones/z1/manifests", [](http::ResponseWriter& w, http::Request&) {
    http::plainError(w, "boom", 500);
  });
  // The zone list still answers and only the manifests call fails. d4 staying shows that an error
  // is not taken for an empty list, which would have dropped it.
  f.relay->warmer().warmOnce();
  EXPECT_EQ(f.displays(), (std::set<std::string>{"d4"}));
}

// The first request starts a pass that stays 150 ms in the zone list call. The other four arrive
// in that time and fold into one pending pass, so five requests give two passes.
TEST(HalvoWarmer, PassesNeverOverlapAndRequestsDuringAPassRunItOnceMore) {
  PairedRelay f;
  std::atomic<int> inside{0}, most{0}, passes{0};
  f.core.on("/api/v2/halvo/zones", [&](http::ResponseWriter& w, http::Request&) {
    // Counts the calls inside the handler at the same time; two overlapping passes would raise the
    // highest value to 2.
    most = std::max(most.load(), ++inside);
    ++passes;
    std::this_thread::sleep_for(150ms);
    --inside;
    w.header().set("Content-Type", "application/json");
    // With no zones listed there is nothing further to warm, so one call to this handler stands
    // for one pass.
    w.write(R"({"zoneIds":[]})");
  });
  for (int i = 0; i < 5; ++i) f.relay->warmer().requestPass();
  f.relay->warmer().waitPasses();
  EXPECT_EQ(passes.load(), 2);
  EXPECT_EQ(most.load(), 1);
}

// A zone refresh (keys and kiosk menu) runs beside a full pass that is stuck
// in a call, and the pass's answer, older than the refresh's, does not put
// the old keys back.
TEST(HalvoWarmer, AZoneRefreshRunsBesideABusyPassAndItsNewerAnswerStays) {
  PairedRelay f;
  std::mutex mu;
  std::condition_variable cv;
  bool passInside = false, release = false;
  std::atomic<int> manifestCalls{0};
  std::atomic<bool> moved{false};  // the kiosk role went from d1 to d2
  const auto answer = [](http::ResponseWriter& w, const std::string& body) {
    w.header().set("Content-Type", "application/json");
    w.write(body);
  };
  // The pass's manifests call (the first one) waits until released and
  // then gives what CORE held when it was made.
  const auto holdFirst = [&](std::atomic<int>& calls) {
    // Only the first call is held. The refresh's later call must get through at once, or it could
    // not store its answer while the pass is still stuck.
    if (++calls > 1) return false;
    std::unique_lock lk(mu);
    passInside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return true;
  };
  f.core.json("/api/v2/halvo/zones", R"({"zoneIds":["z1"]})");
  f.core.on("/api/v2/halvo/zones/z1/manifests", [&](http::ResponseWriter& w, http::Request&) {
    // The key is chosen by the order of the calls, not of the answers: the held first call gives
    // "old-key" even though its answer leaves last.
    const std::string key = holdFirst(manifestCalls) ? "old-key" : "new-key";
    answer(w, R"({"displays":[{"displayId":"d1","slotNo":1,"keyHash":")" + hashDisplayKeyLocal(key) +
                  R"(","manifest":{"version":"v"}}]})");
  });
  f.core.on("/api/v2/halvo/zones/z1/kiosk-menu", [&](http::ResponseWriter& w, http::Request&) {
    const std::string kiosk = moved ? "d2" : "d1";
    answer(w, R"({"hasKiosk":true,"kioskDisplayId":")" + kiosk + R"(","menu":{"programs":[]}})");
  });
  f.core.json("/api/v2/halvo/zones/z1/kiosk-programs", R"({"programIds":[]})");
  // Gives an empty string while nothing is stored, so the polling loop below can compare before
  // the first answer has arrived.
  const auto storedHash = [&] {
    auto e = f.relay->state().displayManifest("d1");
    return e ? e->record.KeyHash : std::string();
  };
  const auto storedKiosk = [&] {
    auto m = f.relay->state().zoneKioskMenu("z1");
    return m ? m->KioskDisplayID : std::string();
  };
  // The wait is limited to ten seconds so that a pass that never makes its call fails the test
  // instead of hanging it.
  auto waitInside = [&] {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return passInside; });
  };

  // requestKnownZonesWarm goes by the zones last listed for the box, so z1 is put on record here
  // and the refresh has a zone to work on.
  f.relay->state().noteZonesSeen({"z1"});
  f.relay->warmer().requestPass();
  ASSERT_TRUE(waitInside());  // the pass waits on its manifests call
  // Must be set before the refresh is asked for, as its menu call reads the flag to name d2.
  moved = true;
  f.relay->warmer().requestKnownZonesWarm();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The stores are polled because waitPasses would also wait for the full pass, which cannot end
  // until release is set further down.
  while ((storedHash() != hashDisplayKeyLocal("new-key") || storedKiosk() != "d2") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(storedHash(), hashDisplayKeyLocal("new-key"));
  EXPECT_EQ(storedKiosk(), "d2");
  // The pass's manifests answer, given now, is older than the stored one.
  {
    // The flag changes under the mutex the handler waits with, so the change cannot fall between
    // its check of the flag and its sleep and leave it unwoken.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  f.relay->warmer().waitPasses();
  // One call came from the pass and one from the refresh. The outdated answer is dropped without
  // asking CORE again.
  EXPECT_EQ(manifestCalls.load(), 2);
  EXPECT_EQ(storedHash(), hashDisplayKeyLocal("new-key"));
  EXPECT_EQ(storedKiosk(), "d2");
  EXPECT_NE(testing::readFile(f.dir.file("data/halvo-display-manifests.json")).find(hashDisplayKeyLocal("new-key")),
            std::string::npos);
}

// Takes readiness through its conditions one at a time by writing to the state directly, with no
// pass and no scripted answers.
TEST(HalvoReadiness, SummaryFollowsTheRecordedListsAndTheCache) {
  PairedRelay f;
  EXPECT_FALSE(f.relay->catalog().offlineReady());  // never warmed
  // An empty list on record differs from no list at all: the zone is known to need no programs, so
  // nothing is lacking.
  f.relay->state().setZoneProgramIDs("z1", {});
  EXPECT_TRUE(f.relay->catalog().offlineReady());  // zones without kiosk programs
  f.relay->state().setZoneProgramIDs("z1", {"p1"});
  EXPECT_FALSE(f.relay->catalog().offlineReady());  // listed, never stored
  programSnapshot snap;
  snap.Files.push_back({"sha256:" + std::string(64, 'a'), "u", "image", "", 1});
  f.relay->state().setCatalogEntry("z1", "p1", snap);
  EXPECT_FALSE(f.relay->catalog().offlineReady());
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next check. Its content does not hash to its name, so readiness does not verify the checksum.
  std::ofstream(f.dir.file("cache/sha256_" + std::string(64, 'a'))) << "x";
  EXPECT_TRUE(f.relay->catalog().offlineReady());
  // A wall needs its cut tiles, and those need the zone's layout.
  snap.Scenes.push_back({1, 10, "cut", {precachePlacement{1, "sha256:" + std::string(64, 'b'), "cover", false, 1, 2, 0}}});
  // This replaces the entry stored before. The first file is still in the cache, so the added
  // placement alone turns the answer back to false.
  f.relay->state().setCatalogEntry("z1", "p1", snap);
  EXPECT_FALSE(f.relay->catalog().offlineReady());
}

// The box starts with the hash of "old" while CORE already accepts only "new". The first request
// with "new" therefore fails the local check, is settled by CORE, and sets off a refresh of the
// zone's manifests.
TEST(HalvoManifest, ARotatedKeyThatCoreTakesIsServedAndTheZoneWarmedAgain) {
  PairedRelay f;
  f.relay->state().setDisplayManifest("d1", "z1", 1, hashDisplayKeyLocal("old"), R"({"version":"v1"})");
  f.core.on("/api/v2/displays/d1/manifest", [](http::ResponseWriter& w, http::Request& r) {
    if (r.header("X-Display-Key") != "new") return http::plainError(w, "nope", 401);
    w.header().set("Content-Type", "application/json");
    w.write(R"({"version":"v2","zoneId":"z1","files":[]})");
  });
  f.core.json("/api/v2/halvo/zones/z1/manifests",
              R"({"displays":[{"displayId":"d1","slotNo":1,"keyHash":")" + hashDisplayKeyLocal("new") +
                  R"(","manifest":{"version":"v2"}}]})");
  testing::TestServer box([&](http::ResponseWriter& w, http::Request& r) { f.relay->road().serve(w, r, "d1"); });
  testing::HttpClient c(box.url());
  auto get = [&](const char* key) {
    http::Headers h;
    h.set("X-Display-Key", key);
    return c.get("/m", h);
  };
  auto fresh = get("new");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_NE(fresh.body.find("v2"), std::string::npos);
  // The refresh runs in the background. Until it has replaced the stored hash, "old" could still
  // match and be served from the box.
  f.relay->waitBackground();
  EXPECT_EQ(get("old").status, 401);
  EXPECT_EQ(get("new").status, 200);
  {
    EXPECT_EQ(f.relay->state().displayManifest("d1")->record.KeyHash, hashDisplayKeyLocal("new"));
  }
  // While CORE counts as unreachable a mismatch is refused without asking it.
  const int asked = f.core.count("/api/v2/displays/d1/manifest");
  // The call count was taken just before, so an unchanged count afterwards shows that the 401 for
  // "other" was decided on the box.
  f.relay->link().setOnline(false);
  EXPECT_EQ(get("other").status, 401);
  EXPECT_EQ(f.core.count("/api/v2/displays/d1/manifest"), asked);
}

// ---- heartbeats and check-ins ----

struct Beats : PairedRelay {
  // Members are destroyed in reverse order and before the base, so the client goes first, then the
  // server, and last the relay that the server's handler uses.
  std::unique_ptr<testing::TestServer> box;
  std::unique_ptr<testing::HttpClient> client;
  Beats() {
    // Only d1 has a stored key. Any other display is unknown to the box until a test adds it,
    // which decides whether its heartbeat is kept or passed on.
    relay->state().setDisplayManifest("d1", "z1", 1, hashDisplayKeyLocal("k1"), "{}");
    box = std::make_unique<testing::TestServer>(
        [this](http::ResponseWriter& w, http::Request& r) { relay->heartbeats().serve(w, r, r.queryValue("d")); });
    client = std::make_unique<testing::HttpClient>(box->url());
  }
  testing::HttpResponse beat(const std::string& display, const std::string& key, const std::string& body) {
    http::Headers h;
    h.set("X-Display-Key", key);
    h.set("Content-Type", "application/json");
    return client->post("/hb?d=" + display, body, h);
  }
};

TEST(HalvoHeartbeat, KnownKeysStayOnTheBoxOthersGoToCore) {
  Beats f;
  f.core.on("/api/v2/displays/d2/heartbeat", [](http::ResponseWriter& w, http::Request& r) {
    if (r.header("X-Display-Key") != "k2") return http::plainError(w, "unknown or revoked display key", 401);
    w.write(R"({"command":{"jobId":"j"}})");
  });
  EXPECT_EQ(f.beat("d1", "k1", R"({"manifestVersion":"v0"})").status, 204);
  EXPECT_EQ(f.beat("d1", "k1", R"({"manifestVersion":"v1","sceneSeq":2,"extra":true})").status, 204);
  // The key is right but the body is not valid JSON. It is refused and must not disturb the
  // heartbeat kept just before, which is checked below.
  EXPECT_EQ(f.beat("d1", "k1", "{").status, 400);
  auto wrong = f.beat("d2", "bad", "{}");
  EXPECT_EQ(wrong.status, 401);
  auto passed = f.beat("d2", "k2", "{}");
  EXPECT_EQ(passed.status, 200);
  EXPECT_EQ(passed.body, R"({"command":{"jobId":"j"}})");
  auto kept = f.relay->heartbeats().recent();
  // Only d1 is kept, and only its latest heartbeat. Those of d2 were answered by CORE and leave no
  // record on the box.
  ASSERT_EQ(kept.size(), 1u);
  // The record has a fixed set of fields: "extra" is dropped, and fields the display did not send
  // appear as zero or empty.
  EXPECT_EQ(json::encode(json::Value(kept["d1"])),
            R"({"manifestVersion":"v1","sceneSeq":2,"cacheStatus":"","freeBytes":0,"lastError":""})");

  // Unpaired, every heartbeat goes through; unreachable CORE is not success.
  f.relay->link().setIdentity("", "");
  // d1 and k1 are still a known pair that got 204 above; now the same heartbeat has to leave the
  // box and ends in 502.
  f.relay->settings().CoreURL = "http://127.0.0.1:1";
  auto lost = f.beat("d1", "k1", "{}");
  EXPECT_EQ(lost.status, 502);
  EXPECT_EQ(lost.body, "could not reach CORE\n");
}

TEST(HalvoCheckin, ReportsCacheAndForwardsHeartbeatsOfTheLastNinetySeconds) {
  Beats f;
  std::vector<std::string> batches, checkins;
  // The handlers run on the scripted server's threads, so the lists they fill are guarded.
  std::mutex m;
  f.core.on("/api/v2/halvo/heartbeats", [&](http::ResponseWriter& w, http::Request& r) {
    EXPECT_EQ(r.header("X-Halvo-Device-Id"), "hb1");
    std::lock_guard lk(m);
    batches.push_back(r.readBody());
    w.writeHeader(204);
  });
  f.core.on("/api/v2/halvo-devices/checkin", [&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lk(m);
    checkins.push_back(r.readBody());
    w.writeHeader(204);
  });
  CheckinReporter& rep = f.relay->checkins();

  rep.report();  // nothing kept yet: no batch, and an empty cache
  ASSERT_EQ(checkins.size(), 1u);
  EXPECT_TRUE(batches.empty());
  EXPECT_EQ(checkins[0], R"({"cacheBytes":0,"cacheFileCount":0,"offlineReady":false})");

  auto t0 = Clock::now();
  // Replacing the clock lets the test set the age of each heartbeat exactly, without waiting.
  f.relay->settings().now = [&] { return t0; };
  ASSERT_EQ(f.beat("d1", "k1", R"({"manifestVersion":"v1"})").status, 204);
  // Without a stored key for d2 its heartbeat would go to CORE and would not be kept for the
  // batch.
  f.relay->state().setDisplayManifest("d2", "z1", 2, hashDisplayKeyLocal("k2"), "{}");
  f.relay->settings().now = [&] { return t0 + 1s; };
  ASSERT_EQ(f.beat("d2", "k2", R"({"manifestVersion":"v2"})").status, 204);
  std::ofstream(f.dir.file("cache/sha256_x")) << "12345";
  f.relay->settings().now = [&] { return t0 + 91s; };  // d1 is 91 s old, d2 exactly 90 s
  rep.report();
  ASSERT_EQ(batches.size(), 1u);
  // The limit includes its own value: d2, received at 1 s and reported at 91 s, is still sent,
  // while d1 at 91 s of age is left out.
  EXPECT_EQ(batches[0],
            R"({"heartbeats":[{"displayId":"d2","manifestVersion":"v2","sceneSeq":0,"cacheStatus":"","freeBytes":0,)"
            R"("lastError":""}]})");
  // The five bytes written to the cache directory above are counted. Readiness stays false because
  // no zone's program list was ever recorded.
  EXPECT_EQ(checkins.back(), R"({"cacheBytes":5,"cacheFileCount":1,"offlineReady":false})");

  f.core.on("/api/v2/halvo-devices/checkin", [](http::ResponseWriter& w, http::Request&) {
    http::plainError(w, "this HALVO box's key was refused", 401);
  });
  try {
    rep.report();
    ADD_FAILURE() << "a refused check-in is an error";
  } catch (const std::runtime_error& e) {
    // The message carries the path and the status but not the text CORE sent with the refusal.
    EXPECT_STREQ(e.what(), "halvo-devices/checkin: status 401");
  }
  // A directory that does not exist counts as an empty cache and is not an error.
  EXPECT_EQ(cacheStats(f.dir.file("missing")).files, 0);
}

}  // namespace
}  // namespace velora::halvo
