// Concurrent display heartbeats against the real server and PostgreSQL: the
// ones that come while a write is in flight share the next statement, and
// each is answered as it would be alone.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/people_test_support.hpp"
#include "api/test_fixture.hpp"
#include "domain/displays_service.hpp"
#include "domain/domain_test_support.hpp"
#include "domain/errors.hpp"
#include "domain/heartbeat_write.hpp"
#include "domain/heartbeats_service.hpp"
#include "domain/operator_jobs_service.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"
#include "pg/pg.hpp"

namespace velora::api {
namespace {

using namespace std::chrono_literals;
using testfix::bodyOf;
using testfix::errorOf;

// What a heartbeat is, and so how it must be answered.
enum class Kind {
  Plain,         // 204, written
  Pending,       // 200 with the display's command, now sent; written
  BadKey,        // 401, nothing written
  BadKeyJob,     // 401, its display's command stays queued
  Removed,       // the display is gone: 401
  Forwarded,     // through the relay box: 204, written as forwarded
  WrongBoxKey,   // through the box with a wrong box key: refused as alone
  NotUTF8,       // a display ID that is no UTF-8: 401
  Rejected,      // a report the database refuses: 500, nothing written
};

struct Beat {
  Kind kind;
  std::string path;
  http::Headers headers;
  std::string displayID;
  std::string version;  // the report's manifestVersion, one per request
};

// One zone of 200 bound displays and a relay box serving it.
class HeartbeatBatchTest : public testfix::ApiTest {
 protected:
  static constexpr int kDisplays = 200;

  void SetUp() override {
    testfix::ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    svc = srv().domain().get();
    db = svc->db();
    org = testfix::makeOrg(store(), clock(), "Fleet").ID;
    domain::Site site;
    site.Name = "Depot";
    site.Timezone = "UTC";
    zone = svc->sites()
               ->CreateZone(org, svc->sites()->CreateSite(org, site).ID, "Hall", {}, domain::GridCanvas(20, 10))
               .ID;
    for (int slot = 1; slot <= kDisplays; ++slot) {
      const auto d = svc->displays()->BindDisplay(org, zone, slot, fmt::format("player-{}", slot), "", "");
      ids.push_back(d.ID);
      keys.push_back(d.DeviceKey);
    }
    const auto pairing = svc->relayBoxes()->StartHalvoPairing("box", "aa:bb:cc:dd:ee:ff");
    boxID = svc->relayBoxes()->ClaimHalvoDevice(org, zone, pairing.Code).ID;
    boxKey = svc->relayBoxes()->PollHalvoPairing(pairing.Token).Key;
  }

  std::size_t waiting() const { return svc->heartbeats()->heartbeatsWaiting(); }
  std::size_t statements() const { return svc->heartbeats()->heartbeatStatements(); }

  Beat beat(Kind kind, int i, const std::string& version) {
    Beat b{kind, "/api/v2/displays/" + ids[i] + "/heartbeat", {}, ids[i], version};
    b.headers.set("X-Display-Key", keys[i]);
    switch (kind) {
      case Kind::BadKey:
      case Kind::BadKeyJob:
        b.headers.set("X-Display-Key", keys[(i + 1) % kDisplays]);
        break;
      case Kind::Forwarded:
      case Kind::WrongBoxKey:
        b.headers.set("X-Halvo-Device-Id", boxID);
        b.headers.set("X-Halvo-Key", kind == Kind::Forwarded ? boxKey : boxKey + "x");
        break;
      case Kind::NotUTF8:
        b.path = "/api/v2/displays/disp_%ff/heartbeat";
        b.displayID.clear();
        break;
      case Kind::Rejected:
        b.version = "refused";
        break;
      default:
        break;
    }
    return b;
  }

  static std::string body(const Beat& b) {
    return fmt::format(R"({{"manifestVersion":"{}","cacheStatus":"ok","freeBytes":7}})", b.version);
  }

  // The display's command, queued once the display has said it can restart.
  std::string queueCommand(int i) {
    http::Headers h;
    h.set("X-Display-Key", keys[i]);
    testing::HttpClient c(url());
    EXPECT_EQ(c.post("/api/v2/displays/" + ids[i] + "/heartbeat",
                     R"({"manifestVersion":"before","capabilities":["restartApp"]})", h)
                  .status,
              204);
    return svc->jobs()->CreateJob(org, "", "restart_app", "stuck", {ids[i]}, false, 600s).job.ID;
  }

  // Sends the first beats, one for each lane and each once the one before
  // waits, while their displays' report rows are locked, so that their
  // writes stay in flight; then the rest, all at once, and releases the rows
  // once every one of them waits for the next write. Answers each beat's
  // response, in order.
  std::vector<testing::HttpResponse> burst(const std::vector<Beat>& beats) {
    constexpr std::size_t held = domain::kHeartbeatWriteLanes;
    std::vector<testing::HttpResponse> out(beats.size());
    pg::Tx hold = db->begin();
    for (std::size_t i = 0; i < held; ++i)
      hold.exec("SELECT 1 FROM device_heartbeat WHERE display_id = $1 FOR UPDATE", {beats[i].displayID});
    std::vector<std::thread> threads;
    auto send = [&](std::size_t i) {
      threads.emplace_back([&, i] {
        testing::HttpClient c(url());
        out[i] = c.post(beats[i].path, body(beats[i]), beats[i].headers);
      });
    };
    // One at a time: beats that arrive together may share one write.
    for (std::size_t i = 0; i < held; ++i) {
      send(i);
      EXPECT_TRUE(testfix::eventually([&] {
        return db->exec("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                        "AND wait_event_type = 'Lock'")[0]
                   .get<std::int64_t>(0) == static_cast<std::int64_t>(i + 1);
      }, 20s)) << "write " << i << " of the first never waited for its row";
    }
    for (std::size_t i = held; i < beats.size(); ++i) send(i);
    EXPECT_TRUE(testfix::eventually([&] { return waiting() == beats.size() - held; }, 20s)) << "waiting: " << waiting();
    hold.rollback();
    for (auto& t : threads) t.join();
    return out;
  }

  // Sends a report for each held display alone, so that it has a row to lock.
  void seedHeld(const std::vector<Beat>& beats) {
    testing::HttpClient c(url());
    for (std::size_t i = 0; i < domain::kHeartbeatWriteLanes; ++i) {
      http::Headers h;
      h.set("X-Display-Key", keys[i]);
      ASSERT_EQ(c.post(beats[i].path, R"({"manifestVersion":"before"})", h).status, 204);
    }
  }

  void expectAnswer(const Beat& b, const testing::HttpResponse& r, const std::map<std::string, std::string>& jobs,
                    const testing::HttpResponse& wrongBoxAlone) {
    const std::string what = b.displayID + " " + b.version;
    switch (b.kind) {
      case Kind::Plain:
      case Kind::Forwarded:
        EXPECT_EQ(r.status, 204) << what << " " << r.body;
        EXPECT_TRUE(r.body.empty()) << what;
        break;
      case Kind::Pending: {
        ASSERT_EQ(r.status, 200) << what << " " << r.body;
        auto j = bodyOf(r);
        EXPECT_EQ(j["command"]["jobId"], jobs.at(b.displayID)) << what;
        EXPECT_EQ(j["command"]["action"], "restart_app") << what;
        EXPECT_EQ(j["targetState"], "sent") << what;
        break;
      }
      case Kind::BadKey:
      case Kind::BadKeyJob:
      case Kind::Removed:
      case Kind::NotUTF8:
        EXPECT_EQ(r.status, 401) << what;
        EXPECT_EQ(errorOf(r), "unknown or revoked display key") << what;
        break;
      case Kind::Rejected:
        EXPECT_EQ(r.status, 500) << what;
        EXPECT_EQ(errorOf(r), "could not record the heartbeat") << what;
        break;
      case Kind::WrongBoxKey:
        EXPECT_EQ(r.status, wrongBoxAlone.status) << what;
        EXPECT_EQ(r.body, wrongBoxAlone.body) << what;
        break;
    }
  }

  // display -> "manifest version|via halvo" of every stored report.
  std::map<std::string, std::string> reports() {
    std::map<std::string, std::string> out;
    for (pg::Row row : db->exec("SELECT display_id, manifest_version || '|' || via_halvo::text FROM device_heartbeat"))
      out[row.get<std::string>(0)] = row.get<std::string>(1);
    return out;
  }

  domain::Service* svc = nullptr;
  std::shared_ptr<pg::Pool> db;
  std::string org, zone, boxID, boxKey;
  std::vector<std::string> ids, keys;
};

TEST_P(HeartbeatBatchTest, EachHeartbeatOfASharedWriteIsAnsweredAsAlone) {
  // The first displays hold the first writes; the others cycle through the
  // kinds.
  const Kind cycle[] = {Kind::Plain,  Kind::Pending,   Kind::BadKey,      Kind::Plain,
                        Kind::Removed, Kind::Forwarded, Kind::BadKeyJob, Kind::WrongBoxKey};
  std::map<std::string, std::string> jobs;  // display -> its queued job
  std::vector<Beat> beats;
  std::set<std::string> removed;
  for (int i = 0; i < kDisplays; ++i) {
    const Kind k = i < static_cast<int>(domain::kHeartbeatWriteLanes) ? Kind::Plain : cycle[i % 8];
    if (k == Kind::Pending || k == Kind::BadKeyJob) jobs[ids[i]] = queueCommand(i);
    if (k == Kind::Removed) removed.insert(ids[i]);
    beats.push_back(beat(k, i, fmt::format("v-{}", i)));
  }
  seedHeld(beats);
  for (const auto& id : removed) db->exec("DELETE FROM display WHERE id = $1", {id});
  // How a heartbeat through the box with a wrong box key is answered alone
  // (on a display that takes no other part).
  testing::HttpClient alone(url());
  Beat ref = beat(Kind::WrongBoxKey, 7, "ref");
  const auto wrongBoxAlone = alone.post(ref.path, body(ref), ref.headers);
  EXPECT_GE(wrongBoxAlone.status, 400);
  beats.erase(beats.begin() + 7);  // that display's beat is the reference's
  const auto before = reports();

  const std::size_t statementsBefore = statements();
  const auto answers = burst(beats);
  // The held writes, then one for all the others.
  EXPECT_EQ(statements() - statementsBefore, domain::kHeartbeatWriteLanes + 1);
  for (std::size_t i = 0; i < beats.size(); ++i) expectAnswer(beats[i], answers[i], jobs, wrongBoxAlone);

  // The database holds exactly the accepted reports.
  std::map<std::string, std::string> want = before;
  for (const auto& b : beats)
    if (b.kind == Kind::Plain || b.kind == Kind::Pending || b.kind == Kind::Forwarded)
      want[b.displayID] = b.version + (b.kind == Kind::Forwarded ? "|true" : "|false");
  EXPECT_EQ(reports(), want);
  for (const auto& [display, job] : jobs) {
    const auto state = db->exec("SELECT state FROM operator_job_target WHERE job_id = $1", {job})[0].get<std::string>(0);
    const bool refused = std::any_of(beats.begin(), beats.end(),
                                     [&](const Beat& b) { return b.displayID == display && b.kind == Kind::BadKeyJob; });
    EXPECT_EQ(state, refused ? "queued" : "sent") << display;
  }
}

TEST_P(HeartbeatBatchTest, ABadRowFailsNoOtherOfItsWrite) {
  // A report the database refuses fails the shared statement; each of its
  // heartbeats is then written alone, and only the refused one fails (its
  // handler then tries once more step by step, as alone).
  db->exec("ALTER TABLE device_heartbeat ADD CONSTRAINT test_refused CHECK (manifest_version <> 'refused')");
  const Kind kinds[] = {Kind::Plain,   Kind::Plain,  Kind::Plain,    Kind::Plain,     Kind::NotUTF8, Kind::Pending,
                        Kind::BadKey, Kind::Plain,  Kind::Rejected, Kind::Forwarded, Kind::Plain,   Kind::Plain};
  std::map<std::string, std::string> jobs;
  std::vector<Beat> beats;
  constexpr std::size_t held = domain::kHeartbeatWriteLanes;  // the first ones are held
  static_assert(held <= 4, "the held beats are the plain ones");
  for (int i = 0; i < 12; ++i) {
    if (kinds[i] == Kind::Pending) jobs[ids[i]] = queueCommand(i);
    beats.push_back(beat(kinds[i], i, fmt::format("w-{}", i)));
  }
  seedHeld(beats);
  const auto before = reports();
  const std::size_t statementsBefore = statements();
  const auto answers = burst(beats);
  // The held writes, the shared one that failed, each of its items alone,
  // and the refused report's own second try.
  EXPECT_EQ(statements() - statementsBefore, held + 1 + (beats.size() - held) + 1);
  for (std::size_t i = 0; i < beats.size(); ++i) expectAnswer(beats[i], answers[i], jobs, {});
  std::map<std::string, std::string> want = before;
  for (const auto& b : beats)
    if (b.kind == Kind::Plain || b.kind == Kind::Pending || b.kind == Kind::Forwarded)
      want[b.displayID] = b.version + (b.kind == Kind::Forwarded ? "|true" : "|false");
  EXPECT_EQ(reports(), want);
}

TEST_P(HeartbeatBatchTest, ABoxBatchIsWrittenTogetherInItsOrder) {
  // Entries of one display follow each other as they would one by one: the
  // later report wins and keeps the detected values the earlier one gave.
  http::Headers box;
  box.set("X-Halvo-Device-Id", boxID);
  box.set("X-Halvo-Key", boxKey);
  const std::string batch = fmt::format(
      R"({{"heartbeats":[{{"displayId":"{0}","manifestVersion":"v-a","resolution":"1920x1080"}},)"
      R"({{"displayId":"{1}","manifestVersion":"v-c"}},{{"displayId":"disp_unknown"}},)"
      R"({{"displayId":"{0}","manifestVersion":"v-b"}}]}})",
      ids[0], ids[1]);
  const std::size_t before = statements();
  EXPECT_EQ(client().post("/api/v2/halvo/heartbeats", batch, box).status, 204);
  EXPECT_EQ(statements() - before, 2u);  // the second report of ids[0] waits for the next
  EXPECT_EQ(reports(), (std::map<std::string, std::string>{{ids[0], "v-b|true"}, {ids[1], "v-c|true"}}));
  const auto st = svc->heartbeats()->ZoneStatus(org, zone, clock().now());
  EXPECT_EQ(st.at(0).DetectedResolution, "1920x1080");
}

INSTANTIATE_TEST_SUITE_P(Stores, HeartbeatBatchTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);

}  // namespace
}  // namespace velora::api
