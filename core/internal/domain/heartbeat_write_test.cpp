// A display's own heartbeat checked and written in one statement, next to
// the same steps taken one by one (key check, write, command lookup).
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/displays_service.hpp"
#include "domain/domain_test_support.hpp"
#include "domain/errors.hpp"
#include "domain/heartbeat_write.hpp"
#include "domain/heartbeats_service.hpp"
#include "domain/operator_jobs_service.hpp"
#include "json/json.hpp"
#include "pg/pg.hpp"
#include "pg/round_trips.hpp"

namespace velora::domain {
namespace {

using namespace std::chrono_literals;

// Compares two paths on twin displays of one zone: disp_one goes through RecordKeyedHeartbeat,
// disp_steps through the separate calls with the same input. The third display has no key, for the
// refusals.
class KeyedHeartbeatTest : public testsupport::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    makeOrg("org_a");
    makeOrg("org_b");
    pool->exec("INSERT INTO site (id, org_id, name) VALUES ('site_a', 'org_a', 'Site')");
    pool->exec("INSERT INTO zone (id, org_id, site_id, name, canvas) VALUES ('zone_a', 'org_a', 'site_a', 'Zone', $1)",
               {pg::Json{json::encode(json::Value(GridCanvas(4, 1)))}});
    makeDisplay("disp_one", 1, "key-one");   // written in one statement
    makeDisplay("disp_steps", 2, "key-steps");  // written step by step
    makeDisplay("disp_nokey", 3, "");
  }

  // Stores the hash of the key, not the key. A display without a key gets an empty column rather
  // than the hash of an empty text. The id serves as device_id too.
  void makeDisplay(const std::string& id, int slot, const std::string& key) {
    pool->exec(
        "INSERT INTO display (id, org_id, zone_id, slot_no, device_id, status, key_hash) "
        "VALUES ($1, 'org_a', 'zone_a', $2, $1, 'bound', $3)",
        {id, slot, key.empty() ? std::string() : hashDisplayKey(key)});
  }

  // A command for the display, queued the given time ago.
  void queue(const std::string& job, const std::string& display, const std::string& action,
             std::chrono::seconds age) {
    // The row is written directly so that its age can be chosen. The command expires in an hour,
    // its reason is "why " and the action, and only a shutdown is deferred until idle.
    pool->exec(
        "INSERT INTO operator_job (id, org_id, action, reason, defer_until_idle, expires_at, idempotency_key, "
        "created_at) VALUES ($1, 'org_a', $2, 'why ' || $2, $3, now() + interval '1 hour', $1, "
        "now() - $4 * interval '1 second')",
        {job, action, action == "shutdown", static_cast<std::int64_t>(age.count())});
    // One target for each command, with the command's id and "_t" as its own. It gets the same
    // age, so the order of commands depends on the test and not on the speed of the inserts.
    pool->exec(
        "INSERT INTO operator_job_target (id, job_id, display_id, state, updated_at) "
        "VALUES ($1 || '_t', $1, $2, 'queued', now() - $3 * interval '1 second')",
        {job, display, static_cast<std::int64_t>(age.count())});
  }

  // The stored report of the display, every column but its identifier.
  std::string stored(const std::string& display) {
    // concat_ws skips NULL but keeps empty text, so "org_a|v-9|4|ok|10|||||t" holds four empty
    // columns between the free bytes and the relay flag: last error, resolution, orientation and
    // capabilities.
    auto r = pool->exec(
        "SELECT concat_ws('|', org_id, manifest_version, scene_seq, cache_status, free_bytes, last_error, "
        "detected_resolution, detected_orientation, capabilities, via_halvo) FROM device_heartbeat "
        "WHERE display_id = $1",
        {display});
    // Tells a display that never had a report stored from one whose report is empty.
    return r.empty() ? "(none)" : r[0].get<std::string>(0);
  }

  // Takes the first row without a check, so the job must have been made by queue, which gives it
  // one target.
  std::string targetState(const std::string& job) {
    return pool->exec("SELECT state FROM operator_job_target WHERE job_id = $1", {job})[0].get<std::string>(0);
  }

  // The steps the one statement stands for, with their round trips.
  std::optional<PendingJob> bySteps(const Heartbeat& hb, std::uint64_t& trips) {
    // The count is a running total, so the trips of these calls are the difference between two
    // readings.
    const std::uint64_t before = pg::roundTrips();
    Display d = svc.displays()->CheckDisplayKey("disp_steps", "key-steps").display;
    // false marks the report as the display's own, not one forwarded by a relay box.
    svc.heartbeats()->RecordHeartbeat(false, d, hb);
    auto p = svc.jobs()->PendingJobTargetForDisplay(d.ID);
    trips = pg::roundTrips() - before;
    return p;
  }

  // By default the right key of disp_one; the refusals pass their own pair. No box is given, so
  // the report counts as the display's own.
  HeartbeatReceipt inOne(const Heartbeat& hb, std::uint64_t& trips, const std::string& display = "disp_one",
                         const std::string& key = "key-one") {
    const std::uint64_t before = pg::roundTrips();
    HeartbeatReceipt r = RecordKeyedHeartbeat(*svc.heartbeats(), display, key, hb);
    trips = pg::roundTrips() - before;
    return r;
  }
};

// Whatever is wrong with the key, the receipt looks the same and neither table changes.
TEST_F(KeyedHeartbeatTest, RefusedKeyWritesNothing) {
  // With a command waiting for both displays, an empty Pending means that it was held back, not
  // that there was none.
  queue("job_1", "disp_one", "restart_app", 5s);
  queue("job_2", "disp_nokey", "restart_app", 5s);
  struct Case {
    const char* display;
    const char* key;
  } cases[] = {
      {"disp_one", "key-steps"},   // another display's key
      {"disp_one", "key-on"},      // a prefix of its key
      {"disp_one", ""},            // none
      {"disp_nokey", ""},          // a display without a key, no key offered
      {"disp_nokey", "anything"},  // and some key
      {"disp_gone", "key-one"},    // no such display
  };
  for (const auto& c : cases) {
    std::uint64_t trips = 0;
    HeartbeatReceipt r = inOne(Heartbeat{"v-1", 1, "ok", 10, ""}, trips, c.display, c.key);
    EXPECT_FALSE(r.KeyMatched) << c.display << " " << c.key;
    EXPECT_FALSE(r.Recorded);
    EXPECT_FALSE(r.Pending);
    // An upper bound and not an exact count, which leaves room for refusing an empty key without a
    // statement.
    EXPECT_LE(trips, 1u);
    EXPECT_THROW(svc.displays()->CheckDisplayKey(c.display, c.key), Unauthorized);  // the step path refuses it too
  }
  EXPECT_EQ(stored("disp_one"), "(none)");
  EXPECT_EQ(stored("disp_nokey"), "(none)");
  EXPECT_EQ(targetState("job_1"), "queued");
  EXPECT_EQ(targetState("job_2"), "queued");
}

// Only the last case has the right box, box key and display key together. It must stay last,
// because the refused ones are checked against a display with no stored report.
TEST_F(KeyedHeartbeatTest, AForwardedHeartbeatChecksTheBoxInTheSameStatement) {
  pool->exec("INSERT INTO zone (id, org_id, site_id, name, canvas) VALUES ('zone_a2', 'org_a', 'site_a', 'Other', $1)",
             {pg::Json{json::encode(json::Value(GridCanvas(1, 1)))}});
  // Makes a box that serves one zone. Its key is "box-key-" and its id, so a case can offer one
  // box the key of another.
  auto box = [&](const std::string& id, const std::string& org, const std::string& status, const std::string& zone) {
    pool->exec(
        "INSERT INTO halvo_device (id, org_id, key_hash, status, paired_at, created_at) "
        "VALUES ($1, $2, $3, $4, now(), now())",
        {id, org, hashDisplayKey("box-key-" + id), status});
    pool->exec("INSERT INTO halvo_device_zone (halvo_device_id, zone_id) VALUES ($1, $2)", {id, zone});
  };
  box("hd_good", "org_a", "active", "zone_a");
  box("hd_revoked", "org_a", "revoked", "zone_a");
  box("hd_elsewhere", "org_a", "active", "zone_a2");
  pool->exec("INSERT INTO site (id, org_id, name) VALUES ('site_b', 'org_b', 'Site')");
  pool->exec("INSERT INTO zone (id, org_id, site_id, name, canvas) VALUES ('zone_b', 'org_b', 'site_b', 'Zone', $1)",
             {pg::Json{json::encode(json::Value(GridCanvas(1, 1)))}});
  box("hd_other_org", "org_b", "active", "zone_b");
  queue("job_1", "disp_one", "restart_app", 5s);
  struct Case {
    const char* box;
    std::string key;
    const char* displayKey;
    // Expected for KeyMatched and for Recorded alike: here a heartbeat is either refused or
    // stored.
    bool written;
  } cases[] = {
      {"hd_revoked", "box-key-hd_revoked", "key-one", false},
      {"hd_elsewhere", "box-key-hd_elsewhere", "key-one", false},  // does not serve the display's zone
      {"hd_other_org", "box-key-hd_other_org", "key-one", false},
      {"hd_good", "box-key-hd_revoked", "key-one", false},  // another box's key
      {"hd_good", "", "key-one", false},
      {"hd_gone", "box-key-hd_good", "key-one", false},
      {"hd_good", "box-key-hd_good", "key-steps", false},  // the box is right, the display key is not
      {"hd_good", "box-key-hd_good", "key-one", true},
  };
  for (const auto& c : cases) {
    // Holds string views only, so the texts must outlive the call; they belong to the case.
    const ForwardingBox fwd{c.box, c.key};
    const std::uint64_t before = pg::roundTrips();
    HeartbeatReceipt r =
        RecordKeyedHeartbeat(*svc.heartbeats(), "disp_one", c.displayKey, Heartbeat{"v-9", 4, "ok", 10, ""}, &fwd);
    // The check of the box may not cost a round trip of its own.
    EXPECT_LE(pg::roundTrips() - before, 1u) << c.box;
    EXPECT_EQ(r.KeyMatched, c.written) << c.box << " " << c.key << " " << c.displayKey;
    EXPECT_EQ(r.Recorded, c.written) << c.box;
    if (!c.written) {
      EXPECT_EQ(stored("disp_one"), "(none)") << c.box;
      EXPECT_EQ(targetState("job_1"), "queued") << c.box;
    }
  }
  // The t at the end is the relay flag, set because a box forwarded the report.
  EXPECT_EQ(stored("disp_one"), "org_a|v-9|4|ok|10|||||t");
  // Storing the report also handed out the waiting command.
  EXPECT_EQ(targetState("job_1"), "sent");
}

// Sends the same reports down both paths and compares the rows after each one.
TEST_F(KeyedHeartbeatTest, StoresWhatTheStepsStore) {
  // A row left by a relay box loses its relay flag; empty detected values
  // keep the stored ones; the rest is replaced.
  Heartbeat viaBox{"v-0", 0, "", 0, "", "1280x720", "portrait", {"shutdown"}};
  // Gives both displays the same earlier row, with the relay flag set and detected values present,
  // so that there is something to clear and something to keep.
  svc.heartbeats()->RecordHeartbeat(true, svc.displays()->CheckDisplayKey("disp_one", "key-one").display, viaBox);
  svc.heartbeats()->RecordHeartbeat(true, svc.displays()->CheckDisplayKey("disp_steps", "key-steps").display, viaBox);
  // Includes numbers at the edges: free bytes beyond 32 bits, a negative scene number and the
  // largest signed 32-bit one.
  const std::vector<Heartbeat> beats = {
      {"v-1", 3, "ok", 5000000000, "", "1920x1080", "", {"restartApp", "shutdown"}},
      {"v-2", -7, "partial", 0, "disk full"},
      {"v-2", 2147483647, "ok", 1, "", "", "landscape", {}},
  };
  for (const Heartbeat& hb : beats) {
    std::uint64_t oneTrips = 0, stepTrips = 0;
    HeartbeatReceipt r = inOne(hb, oneTrips);
    bySteps(hb, stepTrips);
    EXPECT_TRUE(r.KeyMatched);
    EXPECT_TRUE(r.Recorded);
    EXPECT_FALSE(r.Pending);
    EXPECT_EQ(stored("disp_one"), stored("disp_steps")) << hb.ManifestVersion;
    // One trip against three for the key check, the write and the lookup. No command waits here,
    // so the steps need no fourth to mark one as sent.
    EXPECT_EQ(oneTrips, 1u);
    EXPECT_EQ(stepTrips, 3u);
  }
  // The resolution comes from the first report and the orientation from the third, each kept where
  // the other was empty. The capabilities of the first survive two reports without them, while the
  // error of the second is cleared.
  EXPECT_EQ(stored("disp_one"), "org_a|v-2|2147483647|ok|1||1920x1080|landscape|restartApp,shutdown|f");

  // A stored row of another organisation is left alone and no command is
  // handed out, as the step path's write refuses it.
  pool->exec("UPDATE device_heartbeat SET org_id = 'org_b' WHERE display_id = 'disp_one'");
  // Queued so that there is something to hand out; the command must stay queued when the report
  // isn't stored.
  queue("job_1", "disp_one", "restart_app", 5s);
  std::uint64_t trips = 0;
  HeartbeatReceipt r = inOne(beats[0], trips);
  // The key is right and yet nothing is recorded, so a caller can tell this from a refused key.
  EXPECT_TRUE(r.KeyMatched);
  EXPECT_FALSE(r.Recorded);
  EXPECT_FALSE(r.Pending);
  EXPECT_EQ(trips, 1u);
  EXPECT_EQ(targetState("job_1"), "queued");
  // Apart from the organisation, which the test changed itself, the row is as it was before the
  // call.
  EXPECT_EQ(stored("disp_one"), "org_b|v-2|2147483647|ok|1||1920x1080|landscape|restartApp,shutdown|f");
}

// Four heartbeats in a row show the order in which commands are handed out, and that both paths
// agree on it.
TEST_F(KeyedHeartbeatTest, HandsOutCommandsAsTheStepsDo) {
  // The same two commands for each display: the older one first, then the
  // newer queued one, then the one sent longest ago again; an expired or
  // reported one never.
  for (const char* d : {"disp_one", "disp_steps"}) {
    // The display's id ends each job id, which keeps the ids of the two displays apart.
    const std::string s(d);
    queue("job_old_" + s, s, "restart_app", 20s);
    queue("job_new_" + s, s, "shutdown", 10s);
    // Older than the two good commands, as is the expired one below, so either would come first if
    // its state or expiry were ignored.
    queue("job_done_" + s, s, "restart_device", 30s);
    pool->exec("UPDATE operator_job_target SET state = 'succeeded' WHERE job_id = $1", {"job_done_" + s});
    queue("job_expired_" + s, s, "restart_device", 40s);
    // queue sets the expiry an hour ahead, so it is moved into the past here, while the target
    // stays queued.
    pool->exec("UPDATE operator_job SET expires_at = now() - interval '1 second' WHERE id = $1",
               {"job_expired_" + s});
  }
  const Heartbeat hb{"v-1", 1, "ok", 10, ""};
  // Rounds one and two take the queued commands, oldest first. Then both are sent, and job_old_
  // has waited longest. Sending it again takes no marking statement, so its time doesn't move and
  // round four gets it once more.
  struct Step {
    const char* action;
    const char* job;
    std::uint64_t stepTrips;  // a queued command is marked sent in a statement of its own
  } steps[] = {{"restart_app", "job_old_", 4}, {"shutdown", "job_new_", 4}, {"restart_app", "job_old_", 3},
               {"restart_app", "job_old_", 3}};
  for (const auto& [want, job, wantTrips] : steps) {
    std::uint64_t oneTrips = 0, stepTrips = 0;
    HeartbeatReceipt r = inOne(hb, oneTrips);
    // The local variable hides the method of the same name, so the call needs this->.
    std::optional<PendingJob> bySteps = this->bySteps(hb, stepTrips);
    // ASSERT, since both optionals are dereferenced below.
    ASSERT_TRUE(r.Pending) << want;
    ASSERT_TRUE(bySteps) << want;
    const PendingJob& p = *r.Pending;
    EXPECT_EQ(p.job.Action, want);
    EXPECT_EQ(p.job.ID, std::string(job) + "disp_one");
    EXPECT_EQ(bySteps->job.ID, std::string(job) + "disp_steps");
    EXPECT_EQ(p.job.OrgID, "org_a");
    EXPECT_EQ(p.job.Reason, bySteps->job.Reason);
    EXPECT_EQ(p.job.DeferUntilIdle, bySteps->job.DeferUntilIdle);
    EXPECT_EQ(p.job.Action, bySteps->job.Action);
    EXPECT_EQ(p.target.State, "sent");
    EXPECT_EQ(p.target.State, bySteps->target.State);
    EXPECT_EQ(p.target.ID, p.job.ID + "_t");
    EXPECT_EQ(p.target.DisplayID, "disp_one");
    const auto row = pool->exec("SELECT state, updated_at FROM operator_job_target WHERE id = $1", {p.target.ID});
    EXPECT_EQ(row[0].get<std::string>("state"), "sent");
    // The receipt must carry the time stored when the command was marked as sent, not the one from
    // before.
    EXPECT_EQ(p.target.UpdatedAt, row[0].get<timeutil::Instant>("updated_at"));
    // Marking the command is part of the one statement, so a queued command costs no more than one
    // that was already sent.
    EXPECT_EQ(oneTrips, 1u);
    EXPECT_EQ(stepTrips, wantTrips);
  }
  // Passing over a command leaves its state alone: the reported one stays succeeded and the
  // expired one stays queued.
  EXPECT_EQ(targetState("job_done_disp_one"), "succeeded");
  EXPECT_EQ(targetState("job_expired_disp_one"), "queued");
}

}  // namespace
}  // namespace velora::domain
