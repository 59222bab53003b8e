/*
 * The table-driven tests send values at a limit and just past it, then compare the status and
 * error text with what the database holds. Requests go through the HTTP clients with the admin key
 * or a device's own headers, while svc() prepares state and reads it back without HTTP and db()
 * reads the tables directly. SetUp gives each test its own organisation, zone and two displays to
 * work on. A refusal has to leave stored rows as they were, which is why counts are taken around
 * the requests.
 */
#include <algorithm>
// Bounds of what one version-2 request can make the server store or do,
// through the real server on PostgreSQL: job lifetimes and texts, repeated
// job targets, pairing-start texts, long programs, and parallel kiosk
// choices on one display.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/test_support.hpp"
#include "domain/displays_service.hpp"
#include "domain/errors.hpp"
#include "domain/heartbeats_service.hpp"
#include "domain/operator_jobs_service.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/schedules_service.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"
#include "hub/hub.hpp"
#include "testing/timing.hpp"

namespace velora::api {
namespace {

using namespace std::chrono_literals;
using testfix::ApiTest;
using testfix::bodyOf;
using testfix::errorOf;
using testfix::StoreKind;

// n copies of a text.
std::string times(const std::string& s, std::size_t n) {
  // Counts run up to 4,000,000, so the space is taken once. The count is of copies, not bytes:
  // 1000 copies of a two-byte character make 2000 bytes.
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// An organisation with an admin API key and a zone of two bound displays.
class DomainBoundsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure in the base SetUp doesn't end this function by itself, so it is
    // checked before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    org = testfix::makeOrg(store(), clock(), "Bounds").ID;
    store().CreateAPIKey({adminKey, org, "admin", "ops"});
    domain::Site s;
    s.Name = "HQ";
    s.Timezone = "Europe/Berlin";
    // zone holds the site's ID for one line, as the parent that CreateZone needs, and the zone's
    // own ID from then on.
    zone = svc().sites()->CreateSite(org, s).ID;
    // Two columns and one row give slots 1 and 2, which the binds below fill. The refusal texts in
    // IntegerMembersBeyondTheirColumns name this same canvas and slot range.
    zone = svc().sites()->CreateZone(org, zone, "Hall", {}, domain::GridCanvas(2, 1)).ID;
    displays.push_back(svc().displays()->BindDisplay(org, zone, 1, "left", "", ""));
    displays.push_back(svc().displays()->BindDisplay(org, zone, 2, "right", "", ""));
  }

  domain::Service& svc() { return *srv().domain(); }
  pg::Pool& db() { return *harness().pg()->db(); }
  // Reads the first column of the first row, so the query must return a row with an integer there.
  // The last test also uses it for a plain column value.
  std::int64_t count(const std::string& sql) { return db().exec(sql)[0].get<std::int64_t>(0); }

  http::Headers admin() const { return testfix::apiKeyHeaders(adminKey); }
  static http::Headers displayKey(const domain::Display& d) {
    http::Headers h;
    h.set("X-Display-Key", d.DeviceKey);
    return h;
  }

  std::string approvedMedia(const std::string& name) {
    // 63 zeros and one digit make up the 64 digits after the prefix. The digit is the name's
    // length modulo 10, so "Poster" ends in 6, and names of equal length share a checksum.
    const std::string checksum = "sha256:" + std::string(63, '0') + std::to_string(name.size() % 10);
    return testfix::approvedMedia(svc(), org, testfix::imageMedia(name, "https://cdn.example/" + name + ".png", checksum));
  }

  const std::string adminKey = "bounds-admin-key";
  std::string org, zone;
  // In the order of binding: index 0 is slot 1 and index 1 is slot 2. Each keeps its DeviceKey for
  // displayKey().
  std::vector<domain::Display> displays;
};

// Posts one job per case. A refused one is checked by unchanged row counts and an empty hub queue,
// an accepted one by the job as stored, its lifetime and its targets.
TEST_P(DomainBoundsTest, JobLifetimeReasonAndTargets) {
  // Both displays report the restartApp capability before a job is posted; the accepted cases
  // expect the answer to exclude no display.
  for (const auto& d : displays) {
    domain::Heartbeat hb;
    hb.Capabilities = {"restartApp"};
    svc().heartbeats()->RecordHeartbeat(false, d, hb);
  }
  const std::string d1 = displays[0].ID, d2 = displays[1].ID;
  const std::string tooLongReason = "the reason can be at most 1000 characters";
  const std::string tooLongTTL = "ttlSeconds can be at most 2592000 (30 days)";
  struct Case {
    const char* name;
    json::Value body;
    int status;
    std::string error{};                // for refusals
    std::chrono::seconds lifetime{0};   // for accepted jobs
    std::vector<std::string> targets{};  // for accepted jobs
  };
  // Members of extra replace those of the default body by name, so each case states just what it
  // changes.
  auto job = [&](json::Value extra) {
    json::Value b = {{"action", "restart_app"}, {"targetDisplayIds", {d1}}, {"reason", "stuck"}};
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
  };
  // The limit is 30 x 86,400 = 2,592,000 seconds, accepted at that value and refused one above. A
  // negative lifetime gives the default of 900 seconds. The reason is counted in characters: 1000
  // two-byte letters are accepted although they take 2000 bytes.
  const std::vector<Case> cases = {
      {"thirty days", job({{"ttlSeconds", 2'592'000}}), 202, "", 2'592'000s, {d1}},
      {"a second beyond", job({{"ttlSeconds", 2'592'001}}), 400, tooLongTTL},
      {"10^12", job({{"ttlSeconds", 1'000'000'000'000}}), 400, tooLongTTL},
      {"2x10^12", job({{"ttlSeconds", 2'000'000'000'000}}), 400, tooLongTTL},
      {"9x10^12", job({{"ttlSeconds", 9'000'000'000'000}}), 400, tooLongTTL},
      {"negative is the default", job({{"ttlSeconds", -5}}), 202, "", 900s, {d1}},
      {"reason of 1000 characters", job({{"reason", times("\u00e9", 1000)}}), 202, "", 900s, {d1}},
      {"reason of 1001", job({{"reason", times("a", 1001)}}), 400, tooLongReason},
      {"reason of 3 MB", job({{"reason", times("x", 3'000'000)}}), 400, tooLongReason},
      {"a display named twice", job({{"targetDisplayIds", {d1, d2, d1, d1}}}), 202, "", 900s, {d1, d2}},
  };
  // Subscribed before the first post, so that a push made for a refused job would be found in this
  // queue.
  auto q1 = srv().hub()->Subscribe(d1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto jobsBefore = count("SELECT count(*) FROM operator_job");
    const auto targetsBefore = count("SELECT count(*) FROM operator_job_target");
    auto res = client().post("/api/v2/operator/jobs", json::encode(c.body), admin());
    ASSERT_EQ(res.status, c.status) << res.body.substr(0, 300);
    if (c.status != 202) {
      EXPECT_EQ(errorOf(res), c.error);
      EXPECT_EQ(count("SELECT count(*) FROM operator_job"), jobsBefore);
      EXPECT_EQ(count("SELECT count(*) FROM operator_job_target"), targetsBefore);
      EXPECT_FALSE(q1->tryPop()) << "a refused job was pushed";
      continue;
    }
    auto j = bodyOf(res)["job"];
    auto stored = svc().jobs()->GetJob(org, j["id"].get<std::string>());
    // Matched exactly, without a tolerance: 900 s must appear as a difference of 900,000,000
    // microseconds between the two stored times.
    EXPECT_EQ(stored.ExpiresAt - stored.CreatedAt, std::chrono::microseconds(c.lifetime));
    EXPECT_EQ(j["expiresAt"], json::Value(stored.ExpiresAt));
    std::vector<std::string> targets;
    for (const auto& t : stored.Targets) targets.push_back(t.DisplayID);
    std::vector<std::string> want = c.targets;
    // Both lists are sorted because the order of targets isn't part of the check. Repeats still
    // are: d1, d2, d1, d1 must leave exactly d1 and d2.
    std::sort(targets.begin(), targets.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(targets, want);
    EXPECT_EQ(j["targets"].size(), c.targets.size());
    EXPECT_TRUE(bodyOf(res)["excluded"].is_null());
    EXPECT_EQ(stored.Reason, c.body["reason"].get<std::string>());
    // Emptied after each accepted job, or its push would be taken for one from a refused job in a
    // later case.
    while (q1->tryPop()) {
    }
  }

  // A relay box named twice is one target.
  auto start = svc().relayBoxes()->StartHalvoPairing("box", "");
  const std::string box = svc().relayBoxes()->ClaimHalvoDevice(org, zone, start.Code).ID;
  auto res = client().post("/api/v2/operator/jobs",
                           json::encode(json::Value{{"action", "restart_halvo_service"},
                                                    {"targetHalvoDeviceIds", {box, box}},
                                                    {"reason", "update"}}),
                           admin());
  ASSERT_EQ(res.status, 202) << res.body;
  EXPECT_EQ(svc().jobs()->GetJob(org, bodyOf(res)["job"]["id"].get<std::string>()).Targets.size(), 1u);
  // The lifetime limit applies to jobs for relay boxes as it does to those for displays.
  res = client().post("/api/v2/operator/jobs",
                      json::encode(json::Value{{"action", "restart_halvo_service"},
                                               {"targetHalvoDeviceIds", {box}},
                                               {"reason", "update"},
                                               {"ttlSeconds", 2'000'000'000'000}}),
                      admin());
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(errorOf(res), tooLongTTL);
}

// A display may report its result again, and the newest accepted error code replaces the one
// before. A refused report must neither change the stored code nor send an event.
TEST_P(DomainBoundsTest, JobAcknowledgementErrorCode) {
  domain::Heartbeat hb;
  hb.Capabilities = {"restartApp"};
  svc().heartbeats()->RecordHeartbeat(false, displays[0], hb);
  auto created = svc().jobs()->CreateJob(org, "", "restart_app", "why", {displays[0].ID}, false, 0s);
  const std::string jobID = created.job.ID;
  // Job events are subscribed to under "job:" and the job's ID, apart from the queue of a display,
  // which goes by the bare display ID.
  auto events = srv().hub()->Subscribe("job:" + jobID);
  struct Case {
    std::string code;
    int status;
  };
  // 200 characters of two bytes each are 400 bytes in UTF-8, so accepting them shows that the
  // limit counts characters.
  const std::string longest = times("\u00fc", 200);
  const Case cases[] = {
      {"E_DISK", 204},
      {longest, 204},
      {times("e", 201), 400},
      {times("e", 3'000'000), 400},
  };
  // The last accepted code. After the two refusals at the end of the table the target must still
  // hold the 200-character one.
  std::string kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.size());
    json::Value body = {{"jobId", jobID}, {"result", "failed"}, {"errorCode", c.code}};
    auto res = client().post("/api/v2/displays/" + displays[0].ID + "/job-ack", json::encode(body),
                             displayKey(displays[0]));
    ASSERT_EQ(res.status, c.status) << res.body.substr(0, 300);
    if (c.status == 204) {
      kept = c.code;
      // One event is taken for each accepted report, and the refused cases that follow must find
      // the queue empty, so two acceptances account for exactly two events.
      EXPECT_TRUE(events->tryPop());
    } else {
      EXPECT_EQ(errorOf(res), "errorCode can be at most 200 characters");
      EXPECT_FALSE(events->tryPop());
    }
    EXPECT_EQ(svc().jobs()->GetJob(org, jobID).Targets.at(0).ErrorCode, kept);
  }
}

// Sends pairing starts for displays and relay boxes without any key headers. Accepted texts are
// read back by the code in the answer; refused ones must add no row.
TEST_P(DomainBoundsTest, PairingStartTexts) {
  struct Case {
    const char* path;
    const char* table;
    json::Value body;
    int status;
    std::string error{};
    std::string storedName{};
  };
  const std::string name200 = times("\u00e4", 200);
  const std::string mac64 = times("a", 64);
  // Outer spaces are cut before the length is judged: 2 + 200 + 2 characters are accepted and
  // stored as 200. One more letter inside the name is refused. The mac has its own limit of 64 and
  // is checked even when no name is sent.
  const std::vector<Case> cases = {
      {"/api/v2/pairing", "pairing", {{"deviceName", "  " + name200 + "  "}}, 201, "", name200},
      {"/api/v2/pairing", "pairing", {{"deviceName", name200 + "x"}}, 400, "deviceName can be at most 200 characters"},
      {"/api/v2/pairing", "pairing", {{"deviceName", times("n", 4'000'000)}}, 400,
       "deviceName can be at most 200 characters"},
      {"/api/v2/halvo-pairing", "halvo_pairing", {{"deviceName", name200}, {"mac", mac64}}, 201, "", name200},
      {"/api/v2/halvo-pairing", "halvo_pairing", {{"deviceName", name200 + "x"}}, 400,
       "deviceName can be at most 200 characters"},
      {"/api/v2/halvo-pairing", "halvo_pairing", {{"deviceName", "box"}, {"mac", mac64 + "b"}}, 400,
       "mac can be at most 64 characters"},
      {"/api/v2/halvo-pairing", "halvo_pairing", {{"mac", times("m", 100'000)}}, 400,
       "mac can be at most 64 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.error);
    // A table name can't be a bound parameter, so it is joined in from the constants of the cases.
    // The code, which comes from the answer, is bound as $1 below.
    const std::string countSQL = std::string("SELECT count(*) FROM ") + c.table;
    const auto before = count(countSQL);
    auto res = client().post(c.path, json::encode(c.body));
    ASSERT_EQ(res.status, c.status) << res.body.substr(0, 300);
    if (c.status != 201) {
      EXPECT_EQ(errorOf(res), c.error);
      EXPECT_EQ(count(countSQL), before);
      continue;
    }
    const std::string code = bodyOf(res)["code"];
    auto row = db().exec(std::string("SELECT device_name FROM ") + c.table + " WHERE code = $1", {code});
    ASSERT_EQ(row.rows(), 1);
    EXPECT_EQ(row[0].get<std::string>(0), c.storedName);
    if (std::string(c.table) == "halvo_pairing") {
      // The single accepted relay-box case sent mac64, so the stored value can be compared with
      // that constant.
      EXPECT_EQ(db().exec("SELECT mac FROM halvo_pairing WHERE code = $1", {code})[0].get<std::string>(0), mac64);
    }
  }
}

// Saves, reads, publishes and saves again a program of 30,000 scenes, each call under the same
// time bound, and then compares the rows left behind with what was sent.
TEST_P(DomainBoundsTest, LongProgramSavesQuickly) {
  const std::string media = approvedMedia("Poster");
  auto p = svc().programs()->CreateProgram(org, zone, "Long");
  // Statistics taken while the tables hold one scene: the reads after the
  // long save must not depend on them being fresh.
  db().exec("ANALYZE scene");
  db().exec("ANALYZE placement");
  json::Value scenes = json::Value::array();
  constexpr int kScenes = 30'000;
  // Each scene follows from its number, so check() can work out what to expect: every seventh
  // lasts 2.5 s and the others 5 s, odd ones cut and even ones fade.
  for (int i = 1; i <= kScenes; ++i)
    scenes.push_back({{"seq", i},
                      {"durationSec", i % 7 == 0 ? 2.5 : 5.0},
                      {"transition", i % 2 ? "cut" : "fade"},
                      {"placements",
                       {{{"slotNo", 1}, {"mediaId", media}, {"fit", "fit"}, {"rowSpan", 1}, {"colSpan", 1},
                         {"audioSlotNo", 1}}}}});
  // A scene with both slots (listed out of order) and one with none.
  scenes[1]["placements"] = {{{"slotNo", 2}, {"mediaId", media}, {"fit", "fill"}},
                             {{"slotNo", 1}, {"mediaId", media}, {"fit", "blank"}}};
  scenes[2]["placements"] = json::Value::array();
  const std::string body =
      json::encode(json::Value{{"title", "Long"}, {"loop", true}, {"emptySlotPolicy", "blank"}, {"scenes", scenes}});
  // In its full form (every placement with its spans and audio slot) the
  // program is well over 4 MiB: within the JSON bound.
  ASSERT_GT(body.size(), 4u << 20);
  ASSERT_LT(body.size(), http::kMaxJSONBody);
  // About a second each in an optimised build. The sanitizers slow this
  // process (the JSON of 30,000 scenes) but not the database, so the bound
  // widens less than timeBound's: a read planned on the stale statistics
  // above takes minutes.
  const auto bound = velora::testing::kSlowBuildFactor > 1 ? 30s : 5s;
  // The client waits past the bound, so a slow call fails on the bound
  // (with its figure) rather than on the client's own time-out.
  testing::HttpClientOptions slow;
  slow.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(velora::testing::timeBound(12s));
  testing::HttpClient patient(url(), slow);
  // Measures the call alone and hands its answer back, so that decoding 30,000 scenes in check()
  // stays out of the figure. The bound is a non-fatal expectation: a slow step is reported and the
  // later ones still run.
  auto timed = [&](const char* what, auto call) {
    const auto t0 = std::chrono::steady_clock::now();
    auto res = call();
    const auto took = std::chrono::steady_clock::now() - t0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_LT(took, bound) << what << ": " << ms << " ms";
    std::cout << kScenes << " scenes: " << what << " in " << ms << " ms\n";
    return res;
  };
  // The fatal assertions in here leave the lambda only, so the test goes on to its next step after
  // a failed check.
  auto check = [&](const testing::HttpResponse& res, const char* status) {
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
    const json::Value got = bodyOf(res);
    EXPECT_EQ(got["status"], status);
    ASSERT_EQ(got["scenes"].size(), static_cast<std::size_t>(kScenes));
    // Indexes are one below the scene numbers. 1 and 2 are the scenes with special placements, 6
    // is scene 7, the first of 2.5 s, and the last is scene 30,000, which lasts 5 s (30,000 % 7 is
    // 5) and fades.
    for (int i : {0, 1, 2, 6, kScenes - 1}) {
      SCOPED_TRACE(i);
      const json::Value& sc = got["scenes"][i];
      EXPECT_EQ(sc["seq"], i + 1);
      EXPECT_EQ(sc["durationSec"].get<double>(), (i + 1) % 7 == 0 ? 2.5 : 5.0);
      EXPECT_EQ(sc["transition"], (i + 1) % 2 ? "cut" : "fade");
    }
    // Scene 2 was sent with slot 2 first; the answer must list its placements by slot number, each
    // with its own fit.
    ASSERT_EQ(got["scenes"][1]["placements"].size(), 2u);
    EXPECT_EQ(got["scenes"][1]["placements"][0]["slotNo"], 1);
    EXPECT_EQ(got["scenes"][1]["placements"][0]["fit"], "blank");
    EXPECT_EQ(got["scenes"][1]["placements"][1]["slotNo"], 2);
    EXPECT_EQ(got["scenes"][1]["placements"][1]["fit"], "fill");
    EXPECT_TRUE(got["scenes"][2]["placements"].empty());
    EXPECT_EQ(got["scenes"][kScenes - 1]["placements"][0]["mediaId"], media);
  };
  auto res = timed("saved", [&] { return patient.put("/api/v2/programs/" + p.ID, body, admin()); });
  check(res, "draft");
  res = timed("read", [&] { return patient.get("/api/v2/programs/" + p.ID, admin()); });
  check(res, "draft");
  res = timed("published", [&] { return patient.post("/api/v2/programs/" + p.ID + "/publish", "", admin()); });
  check(res, "published");
  // Saved again: the 30,000 scenes written above are replaced.
  res = timed("saved again", [&] { return patient.put("/api/v2/programs/" + p.ID, body, admin()); });
  // Saving a published program turns it back into a draft.
  check(res, "draft");
  // The check's own join is planned on fresh statistics: on the stale ones
  // it takes longer than everything above.
  db().exec("ANALYZE scene");
  db().exec("ANALYZE placement");
  EXPECT_EQ(count("SELECT count(*) FROM scene WHERE program_id = '" + p.ID + "'"), kScenes);
  // The total equals the number of scenes although not every scene has one placement: 29,998
  // ordinary scenes give one each, scene 2 gives two and scene 3 none, which makes 30,000.
  EXPECT_EQ(count("SELECT count(*) FROM placement pl JOIN scene s ON s.id = pl.scene_id WHERE s.program_id = '" +
                  p.ID + "' AND pl.media_id = '" + media + "'"),
            kScenes);
  // Nothing is left of the first save's placements.
  EXPECT_EQ(count("SELECT count(*) FROM placement"), kScenes);

  // A failing batch leaves the program as it was: a repeated scene number.
  scenes[kScenes - 1]["seq"] = 1;
  res = client().put("/api/v2/programs/" + p.ID,
                     json::encode(json::Value{{"title", "Long"}, {"loop", true}, {"emptySlotPolicy", "blank"},
                                              {"scenes", scenes}}),
                     admin());
  // The exact status is left open. It has to be a refusal and not a server error, so a repeated
  // number may not surface as a failed insert.
  EXPECT_NE(res.status, 200);
  EXPECT_LT(res.status, 500) << res.body.substr(0, 300);
  // Had the save removed the old scenes and then failed without undoing that, this count would be
  // lower.
  EXPECT_EQ(count("SELECT count(*) FROM scene WHERE program_id = '" + p.ID + "'"), kScenes);
}

// A program body over the JSON bound is answered 413 with the bound in its
// text, declared or sent chunked, and the program stays as it was.
TEST_P(DomainBoundsTest, ProgramBodyOverTheBoundIs413) {
  auto p = svc().programs()->CreateProgram(org, zone, "Kept");
  // The summary alone is as long as the whole bound, so the members around it take the body past
  // it.
  const std::string over = R"({"title":"Lost","loop":true,"emptySlotPolicy":"blank","summary":")" +
                           std::string(http::kMaxJSONBody, 's') + R"(","scenes":[]})";
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared");
    http::Headers h = admin();
    h.set("Expect", "100-continue");  // a declared body over the bound is answered before it is sent
    if (chunked) h.set("Transfer-Encoding", "chunked");
    // Each pass has a new client, apart from the shared client() that reads the program back
    // afterwards.
    auto res = harness().newClient(false)->put("/api/v2/programs/" + p.ID, over, h);
    ASSERT_EQ(res.status, 413) << res.body.substr(0, 300);
    EXPECT_EQ(errorOf(res), "request body too large: at most 16 MiB (16777216 bytes) are read");
  }
  auto got = client().get("/api/v2/programs/" + p.ID, admin());
  ASSERT_EQ(got.status, 200);
  // The refused body carried the title "Lost", so finding "Kept" shows that it wasn't applied.
  EXPECT_EQ(bodyOf(got)["title"], "Kept");
}

// Ten clients send the same choice at the same moment, in four rounds. Whichever of them succeed,
// each round must end with one schedule entry and the chosen program active in the kiosk's menu.
TEST_P(DomainBoundsTest, ParallelKioskSelectsOnOneDisplay) {
  const std::string media = approvedMedia("Dino");
  const auto p = testfix::publishedProgram(svc(), org, zone, "Dinosaurs", media, "fit");
  const auto& kiosk = displays[0];
  // The display is made a kiosk before any choice is sent to it.
  ASSERT_EQ(client().put("/api/v2/displays/" + kiosk.ID + "/kiosk", R"({"isKiosk":true})", admin()).status, 200);
  const std::string body = R"({"programId":")" + p.ID + R"(","durationMinutes":5})";

  constexpr int kParallel = 10;
  // One client for each thread, made before the threads start and kept for all rounds, so creating
  // them doesn't spread the requests out in time.
  std::vector<std::unique_ptr<testing::HttpClient>> clients;
  for (int i = 0; i < kParallel; ++i) clients.push_back(harness().newClient(false));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Sized before the threads start, so each writes to its own element and no lock is needed. The
    // elements are read only after the joins.
    std::vector<testing::HttpResponse> answers(kParallel);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kParallel; ++i)
      threads.emplace_back([&, i] {
        // Each thread counts itself in and then yields until all ten have arrived, so that the
        // posts leave as close together as possible.
        ready.fetch_add(1);
        while (ready.load() < kParallel) std::this_thread::yield();
        answers[i] = clients[i]->post("/api/v2/displays/" + kiosk.ID + "/kiosk-select", body, displayKey(kiosk));
      });
    for (auto& t : threads) t.join();
    int chosen = 0;
    for (const auto& a : answers) {
      if (a.status == 200) {
        ++chosen;
        continue;
      }
      EXPECT_EQ(a.status, 400) << a.body;
      // rfind with position 0 can match only at the start, so this checks the beginning of the
      // text and leaves the rest open.
      EXPECT_EQ(errorOf(a).rfind("this overlaps", 0), 0u) << a.body;
    }
    // How many succeed depends on timing, so one is enough. The single entry required below also
    // holds from the second round on, which means a new choice takes the place of the previous
    // round's instead of being added to it.
    EXPECT_GE(chosen, 1);
    // One running choice, and it is the display's.
    auto entries = svc().schedules()->ListEntries(org, zone);
    ASSERT_EQ(entries.size(), 1u);
    auto menu = client().get("/api/v2/displays/" + kiosk.ID + "/kiosk-menu", displayKey(kiosk));
    ASSERT_EQ(menu.status, 200);
    EXPECT_EQ(bodyOf(menu)["active"]["programId"], p.ID);
  }
}

// Integer members whose columns hold 32 bits: a value beyond the column is
// a 400 naming the member (or the program check's own refusal), never a
// failed insert; the column's limit itself is kept.
TEST_P(DomainBoundsTest, IntegerMembersBeyondTheirColumns) {
  auto st = svc().relayBoxes()->StartHalvoPairing("box", "");
  const auto box = svc().relayBoxes()->ClaimHalvoDevice(org, zone, st.Code);
  http::Headers boxKey;
  boxKey.set("X-Halvo-Device-Id", box.ID);
  // The key comes last in the pairing: the start gives a code and a token, the claim above uses
  // the code, and polling with the token then returns the key.
  boxKey.set("X-Halvo-Key", svc().relayBoxes()->PollHalvoPairing(st.Token).Key);
  const std::string media = approvedMedia("Wall");
  const std::string program = svc().programs()->CreateProgram(org, zone, "Bounds").ID;
  // seq and placement are inserted as raw JSON text, so a case can write a number of any size.
  // placement must be complete members without a comma at the end.
  const auto programBody = [&](const std::string& seq, const std::string& placement) {
    return R"({"title":"Bounds","scenes":[{"seq":)" + seq + R"(,"durationSec":10,"placements":[{"mediaId":")" +
           media + "\"," + placement + "}]}]}";
  };
  const std::string sync = "/api/v2/zones/" + zone + "/displays/1/sync";
  const std::string gallery = "/api/v2/zones/" + zone + "/gallery-settings";
  // Left open after a comma: each case adds its last member and the closing brace.
  const std::string mediaBody = R"({"name":"M","type":"image","fileUrl":"https://cdn.example/m.png","checksum":"sha256:)" +
                                std::string(64, 'a') + "\",";
  // 2147483648 is one past the largest signed 32-bit value. 4294967297 is 2^32 + 1: cut to 32 bits
  // it would become 1, a valid scene number or slot, so a check made after narrowing would let it
  // through. In the same way 4294967298 would become 2 and 4294967301 would become 5. The
  // twenty-digit number and 1e30 don't fit 64 bits either.
  struct Case {
    std::string method, path, body;
    bool relayBox;
    std::string error;
  } cases[] = {
      {"PUT", sync, R"({"syncIntervalSec":2147483648})", false, "syncIntervalSec must be between 0 and 2147483647"},
      {"PUT", sync, R"({"syncIntervalSec":-1,"heartbeatSec":30})", false,
       "syncIntervalSec and heartbeatSec must be 0 or positive"},
      {"PUT", sync, R"({"heartbeatSec":99999999999999999999})", false, "heartbeatSec must be between 0 and 2147483647"},
      {"POST", "/api/v2/media", mediaBody + R"("width":2147483648})", false,
       "width must be between -2147483648 and 2147483647"},
      {"POST", "/api/v2/media", mediaBody + R"("height":-2147483649})", false,
       "height must be between -2147483648 and 2147483647"},
      {"POST", "/api/v2/halvo-devices/checkin", R"({"cacheFileCount":4294967296})", true,
       "cacheFileCount must be between -2147483648 and 2147483647"},
      {"PUT", gallery, R"({"idleMode":"fixed","idleRotationSeconds":2147483648})", false,
       "idleRotationSeconds must be between -2147483648 and 2147483647"},
      {"PUT", gallery, R"({"galleryDurationDefaultMin":4294967301})", false,
       "galleryDurationDefaultMin must be between -2147483648 and 2147483647"},
      {"PUT", gallery, R"({"galleryDurationMinMin":-4294967296})", false,
       "galleryDurationMinMin must be between -2147483648 and 2147483647"},
      {"PUT", gallery, R"({"galleryDurationMaxMin":2147483648})", false,
       "galleryDurationMaxMin must be between -2147483648 and 2147483647"},
      {"PUT", gallery, R"({"idleWarningSeconds":2147483653})", false,
       "idleWarningSeconds must be between -2147483648 and 2147483647"},
      {"PUT", gallery, R"({"idleTimeoutSeconds":1e30})", false,
       "idleTimeoutSeconds must be between -2147483648 and 2147483647"},
      {"PUT", "/api/v2/programs/" + program, programBody("4294967297", R"("slotNo":1)"), false,
       "scene sequence must run 1 to 1 in order (scene 1 has seq 4294967297)"},
      {"PUT", "/api/v2/programs/" + program, programBody("1", R"("slotNo":4294967297)"), false,
       "scene 1 places slot 4294967297, but the zone has slots 1 to 2"},
      {"PUT", "/api/v2/programs/" + program, programBody("1", R"("slotNo":1,"audioSlotNo":4294967298)"), false,
       "scene 1 slot 1's audio slot 4294967298 isn't one of the slots this placement covers"},
      {"PUT", "/api/v2/programs/" + program, programBody("1", R"("slotNo":1,"colSpan":4294967298)"), false,
       "scene 1 slot 1's 1\u00d74294967298 span runs off the 2\u00d71 canvas"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    // Check-ins carry the box's own ID and key; the other routes here take the admin key.
    const http::Headers h = c.relayBox ? boxKey : admin();
    auto res = c.method == "PUT" ? client().put(c.path, c.body, h) : client().post(c.path, c.body, h);
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(errorOf(res), c.error);
  }
  // The one row is the image made by approvedMedia above, so neither refused media post added
  // another.
  EXPECT_EQ(count("SELECT count(*) FROM media"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM halvo_device_status"), 0);

  // The columns' own limits are kept.
  auto res = client().put(sync, R"({"syncIntervalSec":2147483647,"heartbeatSec":2147483647})", admin());
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(bodyOf(res)["syncIntervalSec"], 2147483647);
  res = client().post("/api/v2/halvo-devices/checkin", R"({"cacheFileCount":2147483647})", boxKey);
  EXPECT_EQ(res.status, 204) << res.body;
  // The accepted check-in has made the table's only row, so reading the column without a condition
  // finds the value just sent.
  EXPECT_EQ(count("SELECT cache_file_count FROM halvo_device_status"), 2147483647);
}

// Runs on PostgreSQL alone, as db() and the SQL in these tests need the harness's PostgreSQL
// store.
INSTANTIATE_TEST_SUITE_P(Stores, DomainBoundsTest, ::testing::Values(StoreKind::Postgres), testfix::storeKindName);

}  // namespace
}  // namespace velora::api
