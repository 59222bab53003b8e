// Operator jobs (eligibility, storage, delivery, reports, expiry) against a
// real database, and the fleet-view entry of a display status.
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/domain_test_support.hpp"
#include "domain/errors.hpp"
#include "domain/manifests_service.hpp"
#include "domain/operator_jobs_service.hpp"
#include "json/json.hpp"

namespace velora::domain {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Shared ground for the database-backed tests. The helpers write rows straight through `pool`,
// while the operations under test go through `svc`, whose time is the fixture's `clock`. That
// clock stands still until a test moves it, which is why ages and expiry times can be compared
// exactly. A display must exist before its heartbeat, and a zone before its displays.
class OperatorJobTest : public testsupport::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A skip or fatal failure in the base set-up merely returns from that function, so without
    // this check the inserts below would run on a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    // Delivery and expiry compare with the database's clock, so the
    // service's clock runs close to it here.
    clock = timeutil::Instant::now();
    makeOrg("org_a");
    // The second organisation exists so that tests can show its rows staying out of reach of calls
    // made for org_a.
    makeOrg("org_b");
    makeZone("org_a", "zone_a");
    makeZone("org_b", "zone_b");
  }

  // A zone with a row of four slots, created at the given age.
  void makeZone(const std::string& org, const std::string& zone, std::chrono::seconds age = 0s) {
    // Zones of one organisation share one site, so the second zone made for org_a finds site_org_a
    // already there and must not fail on it.
    pool->exec("INSERT INTO site (id, org_id, name) VALUES ($1, $2, 'site') ON CONFLICT DO NOTHING",
               {"site_" + org, org});
    // $1 fills both id and name, so a zone's name equals its ID; the fleet view test relies on
    // that. A positive age moves created_at into the past, which decides the order in which zones
    // are listed.
    pool->exec("INSERT INTO zone (id, org_id, site_id, name, canvas, created_at) VALUES ($1, $2, $3, $1, $4, $5)",
               {zone, org, "site_" + org, pg::Json{json::encode(json::Value(GridCanvas(4, 1)))}, clock - age});
  }

  // A display (bound unless told) in the next free slot of the zone.
  void makeDisplay(const std::string& org, const std::string& zone, const std::string& id, bool bound = true) {
    // The slot is one more than the highest in use, or 1 in an empty zone, so the order of calls
    // fixes the slot numbers. Unbound displays use up a slot too. A bound display gets its own ID
    // as device ID.
    pool->exec(
        "INSERT INTO display (id, org_id, zone_id, slot_no, device_id, status, key_hash) "
        "VALUES ($1, $2, $3, (SELECT COALESCE(max(slot_no), 0) + 1 FROM display WHERE zone_id = $3), $4, $5, '')",
        {id, org, zone, bound ? id : "", bound ? "bound" : "unbound"});
  }

  void heartbeat(const std::string& org, const std::string& display, const std::string& caps,
                 std::chrono::seconds age) {
    // There is one heartbeat row per display, so a second call replaces the capabilities and the
    // time seen and leaves the other columns alone. The age counts back from the fixture's clock:
    // 10s means seen ten seconds before `clock`.
    pool->exec(
        "INSERT INTO device_heartbeat (display_id, org_id, capabilities, seen_at) VALUES ($1, $2, $3, $4) "
        "ON CONFLICT (display_id) DO UPDATE SET capabilities = EXCLUDED.capabilities, seen_at = EXCLUDED.seen_at",
        {display, org, caps, clock - age});
  }

  // An online display of org_a's zone that can do everything.
  void capableDisplay(const std::string& id) {
    makeDisplay("org_a", "zone_a", id);
    heartbeat("org_a", id, "restartApp,restartDevice,shutdown,syncCatalog", 10s);
  }

  void makeBox(const std::string& org, const std::string& id, const std::string& status = "active") {
    // The box is paired at the database's now(), not at the fixture's clock. The status is what
    // tests vary, since it decides whether a box can be given a job.
    pool->exec(
        "INSERT INTO halvo_device (id, org_id, key_hash, status, paired_at, created_at) "
        "VALUES ($1, $2, '', $3, now(), now())",
        {id, org, status});
  }

  std::string refusal(const std::function<void()>& f) {
    // An empty result means that nothing was thrown. As the expected messages are non-empty, a
    // call that wrongly succeeds fails the comparison, and an exception of another type escapes
    // and fails the test.
    try {
      f();
      return "";
    } catch (const ValidationError& e) {
      return e.Msg;
    }
  }

  std::int64_t count(const std::string& sql) { return pool->exec(sql)[0].get<std::int64_t>(0); }

  Strings targetDevices(const Job& job) {
    Strings out;
    // A target names either a display or a box, so the box ID is taken when the display ID is
    // empty. The order of the targets is kept, because tests check it.
    for (const auto& t : job.Targets) out.push_back(t.DisplayID.empty() ? t.HalvoDeviceID : t.DisplayID);
    return out;
  }

  // A restart_app job for the displays, created at the present clock.
  Job job(const Strings& displays, std::chrono::seconds ttl = 0s) {
    // A lifetime of 0s stands for the default of 900 seconds, so jobs made without a ttl stay
    // valid throughout a test.
    return svc.jobs()->CreateJob("org_a", "", "restart_app", "r", displays, true, ttl).job;
  }
};

// Asks for seven displays of which two qualify. Each of the others fails for one reason: too old a
// heartbeat, a missing capability, no heartbeat, the wrong organisation or no such display.
TEST_F(OperatorJobTest, DisplayEligibility) {
  capableDisplay("disp_1");
  makeDisplay("org_a", "zone_a", "disp_edge");
  heartbeat("org_a", "disp_edge", "restartApp", 120s);  // exactly 120 seconds: still online
  makeDisplay("org_a", "zone_a", "disp_late");
  heartbeat("org_a", "disp_late", "restartApp", 121s);
  makeDisplay("org_a", "zone_a", "disp_nocap");
  // restartAppX begins with the wanted name, so this display is wrongly accepted if the list is
  // searched as text instead of being compared entry by entry.
  heartbeat("org_a", "disp_nocap", "shutdown,restartAppX", 1s);
  makeDisplay("org_a", "zone_a", "disp_silent");
  makeDisplay("org_b", "zone_b", "disp_other");
  // This display is online and capable, so its organisation is the one thing that can exclude it.
  heartbeat("org_b", "disp_other", "restartApp", 1s);

  JobCreated c = svc.jobs()->CreateJob(
      "org_a", "", "restart_app", "  screen frozen ",
      {"disp_late", "disp_1", "disp_nocap", "disp_silent", "disp_other", "disp_missing", "disp_edge"}, true, 0s);
  // Excluded displays come back in the order requested, whatever the reason for leaving them out.
  EXPECT_EQ(c.Excluded, (Strings{"disp_late", "disp_nocap", "disp_silent", "disp_other", "disp_missing"}));
  const Job& j = c.job;
  EXPECT_TRUE(std::regex_match(j.ID, std::regex("job_[0-9a-f]{16}"))) << j.ID;
  EXPECT_EQ(j.OrgID, "org_a");
  EXPECT_EQ(j.ActorUserID, "");
  EXPECT_EQ(j.Action, "restart_app");
  // The reason is stored with its outer spaces, although a reason of nothing but white space is
  // refused.
  EXPECT_EQ(j.Reason, "  screen frozen ");
  EXPECT_TRUE(j.DeferUntilIdle);
  EXPECT_EQ(j.CreatedAt, clock);
  // The requested lifetime of 0s turns into 900 seconds, counted from the service's clock.
  EXPECT_EQ(j.ExpiresAt, clock + 900s);
  EXPECT_EQ(targetDevices(j), (Strings{"disp_1", "disp_edge"}));
  for (const JobTarget& t : j.Targets) {
    EXPECT_TRUE(std::regex_match(t.ID, std::regex("jtgt_[0-9a-f]{16}"))) << t.ID;
    EXPECT_EQ(t.JobID, j.ID);
    EXPECT_EQ(t.State, "queued");
    EXPECT_EQ(t.UpdatedAt, clock);
  }

  // An empty actor is stored as NULL and reads back as an empty string. The idempotency key of
  // such a job is its own ID.
  pg::Result row = pool->exec("SELECT actor_user_id IS NULL, idempotency_key FROM operator_job WHERE id = $1", {j.ID});
  EXPECT_TRUE(row[0].get<bool>(0));
  EXPECT_EQ(row[0].get<std::string>(1), j.ID);

  // What is stored reads back the same.
  Job back = svc.jobs()->GetJob("org_a", j.ID);
  // Comparing the encoded forms covers the serialised fields in one step. It also needs equal
  // target order, which holds because disp_1 sorts before disp_edge, the order in which they were
  // requested.
  EXPECT_EQ(json::encode(json::Value(back)), json::encode(json::Value(j)));
  json::Value w = j;
  EXPECT_EQ(w["actorUserId"], "");
  EXPECT_EQ(w["targets"][0]["displayId"], "disp_1");
  // An empty optional field is left out of the JSON altogether, while the empty actorUserId above
  // is still written.
  EXPECT_FALSE(w["targets"][0].contains("halvoDeviceId"));
  EXPECT_FALSE(w["targets"][0].contains("errorCode"));

  // Each action asks for its own capability.
  makeDisplay("org_a", "zone_a", "disp_sync");
  heartbeat("org_a", "disp_sync", "syncCatalog", 1s);
  // disp_edge is still online here, as the clock has not moved, but it reported restartApp alone
  // and so is excluded from a catalogue sync.
  JobCreated sync = svc.jobs()->CreateJob("org_a", "", "sync_catalog", "r", {"disp_sync", "disp_edge"}, false, 60s);
  EXPECT_EQ(targetDevices(sync.job), Strings{"disp_sync"});
  EXPECT_EQ(sync.Excluded, Strings{"disp_edge"});
  EXPECT_FALSE(sync.job.DeferUntilIdle);
  EXPECT_EQ(sync.job.ExpiresAt, clock + 60s);
  // A negative lifetime is treated like zero and gives the default 900 seconds, not a job that has
  // already expired.
  EXPECT_EQ(svc.jobs()->CreateJob("org_a", "", "shutdown", "r", {"disp_1"}, true, -5s).job.ExpiresAt, clock + 900s);
}

TEST_F(OperatorJobTest, CreateRefusalsAndFailures) {
  capableDisplay("disp_1");
  makeDisplay("org_a", "zone_a", "disp_old");
  // One hour is far beyond the 120 seconds that count as online, so the capability it reports does
  // not help.
  heartbeat("org_a", "disp_old", "restartApp", 1h);
  struct Case {
    std::string action, reason;
    Strings displays;
    std::string want;
  };
  // Rows with several faults pin the order of the checks. The first has a bad action, no reason
  // and no displays, and the action is reported; the fourth lacks both reason and displays, and
  // the displays are reported. Action names are case-sensitive, and the box action is unknown to
  // this call. The last row shows that a job with no eligible target is refused, not created
  // empty.
  for (const Case& c : std::vector<Case>{
           {"reboot", "", {}, "unknown action"},
           {"restart_halvo_service", "r", {"disp_1"}, "unknown action"},
           {"Restart_app", "r", {"disp_1"}, "unknown action"},
           {"restart_app", "", {}, "at least one target display is required"},
           {"restart_app", " \t\n", {"disp_1"}, "a reason is required"},
           {"restart_app", "r", {"disp_old", "disp_nowhere"}, "no selected display supports this action"},
       }) {
    EXPECT_EQ(refusal([&] { svc.jobs()->CreateJob("org_a", "", c.action, c.reason, c.displays, true, 0s); }), c.want)
        << c.action << " " << c.reason;
  }

  // A lifetime beyond thirty days is refused instead of wrapping around.
  EXPECT_THROW(svc.jobs()->CreateJob("org_a", "", "restart_app", "r", {"disp_1"}, true, std::chrono::seconds::max()),
               ValidationError);
  // No job has been accepted so far, so a count above zero means that a refused call left rows
  // behind.
  EXPECT_EQ(count("SELECT count(*) FROM operator_job"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM operator_job_target"), 0);

  pool->exec("INSERT INTO users (id, email) VALUES ('user_1', 'a@example.com')");
  // A named actor must survive the round trip, in contrast to the empty one that is stored as
  // NULL.
  JobCreated c = svc.jobs()->CreateJob("org_a", "user_1", "restart_app", "r", {"disp_1"}, true, 0s);
  EXPECT_EQ(svc.jobs()->GetJob("org_a", c.job.ID).ActorUserID, "user_1");
  EXPECT_TRUE(c.Excluded.empty());

  // A display named twice is one target.
  JobCreated twice = svc.jobs()->CreateJob("org_a", "", "restart_app", "r", {"disp_1", "disp_1"}, true, 0s);
  ASSERT_EQ(twice.job.Targets.size(), 1u);
  // Both the returned job and the stored one are checked, since the duplicate has to be dropped
  // before the targets are written. The repeated name does not count as excluded either.
  EXPECT_EQ(svc.jobs()->GetJob("org_a", twice.job.ID).Targets.size(), 1u);
  EXPECT_TRUE(twice.Excluded.empty());
}

// Boxes qualify by organisation and active status; no heartbeat is written for them here. Their
// jobs, collection and reports go through calls of their own, parallel to those for displays.
TEST_F(OperatorJobTest, RelayBoxJobs) {
  makeBox("org_a", "halvo_a");
  makeBox("org_a", "halvo_revoked", "revoked");
  makeBox("org_b", "halvo_b");
  makeBox("org_a", "halvo_a2");

  EXPECT_EQ(refusal([&] { svc.jobs()->CreateHalvoJob("org_a", "", "r", 0s, {}); }),
            "at least one target HALVO box is required");
  EXPECT_EQ(refusal([&] { svc.jobs()->CreateHalvoJob("org_a", "", " ", 0s, {"halvo_a"}); }), "a reason is required");
  // halvo_b is active, so belonging to org_b is what rules it out; the next check covers a revoked
  // box and an unknown one.
  EXPECT_EQ(refusal([&] { svc.jobs()->CreateHalvoJob("org_a", "", "r", 0s, {"halvo_b"}); }),
            "no selected HALVO box is eligible");
  EXPECT_EQ(refusal([&] {
              svc.jobs()->CreateHalvoJob("org_a", "", "r", 0s, {"halvo_revoked", "halvo_none"});
            }),
            "no selected HALVO box is eligible");

  JobCreated c = svc.jobs()->CreateHalvoJob("org_a", "", "update", 120s,
                                            {"halvo_b", "halvo_a2", "halvo_none", "halvo_revoked", "halvo_a"});
  EXPECT_EQ(c.Excluded, (Strings{"halvo_b", "halvo_none", "halvo_revoked"}));
  // The caller passes no action: a box job has this fixed one, and it does not wait for an idle
  // moment.
  EXPECT_EQ(c.job.Action, "restart_halvo_service");
  EXPECT_FALSE(c.job.DeferUntilIdle);
  EXPECT_EQ(c.job.ExpiresAt, clock + 120s);
  // The job just created keeps the requested order, so halvo_a2 comes first here and second once
  // read back.
  EXPECT_EQ(targetDevices(c.job), (Strings{"halvo_a2", "halvo_a"}));
  // Read back, targets come in box order.
  Job back = svc.jobs()->GetJob("org_a", c.job.ID);
  EXPECT_EQ(targetDevices(back), (Strings{"halvo_a", "halvo_a2"}));
  json::Value w = back.Targets[0];
  EXPECT_EQ(w["halvoDeviceId"], "halvo_a");
  // The mirror image of a display target: the box ID is written and the unused display ID is
  // omitted.
  EXPECT_FALSE(w.contains("displayId"));

  // The box collects its command once as "queued", then again as "sent".
  std::optional<PendingJob> p = svc.jobs()->PendingJobTargetForHalvoDevice("halvo_a");
  // Stops the test here if nothing was handed out, because the lines below dereference the
  // optional.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->job.ID, c.job.ID);
  EXPECT_EQ(p->job.Action, "restart_halvo_service");
  EXPECT_EQ(p->target.State, "sent");
  // Collecting does not finish the command: until the box reports, the same target is handed out
  // again, so a lost answer does not lose the job.
  EXPECT_EQ(svc.jobs()->PendingJobTargetForHalvoDevice("halvo_a")->target.State, "sent");
  EXPECT_THROW(svc.jobs()->UpdateHalvoJobTargetState("org_b", c.job.ID, "halvo_a", "succeeded", ""), NotFound);
  // halvo_b exists but has no target in this job, which is answered in the same way as a wrong
  // organisation.
  EXPECT_THROW(svc.jobs()->UpdateHalvoJobTargetState("org_a", c.job.ID, "halvo_b", "succeeded", ""), NotFound);
  // A box report does not touch a display target of the same identifier.
  EXPECT_THROW(svc.jobs()->UpdateJobTargetState("org_a", c.job.ID, "halvo_a", "succeeded", ""), NotFound);
  svc.jobs()->UpdateHalvoJobTargetState("org_a", c.job.ID, "halvo_a", "succeeded", "");
  // A final state ends delivery, and with no other job for this box the result is empty.
  EXPECT_FALSE(svc.jobs()->PendingJobTargetForHalvoDevice("halvo_a"));
  EXPECT_EQ(svc.jobs()->GetJob("org_a", c.job.ID).Targets[0].State, "succeeded");
}

TEST_F(OperatorJobTest, GetAndListJobs) {
  capableDisplay("disp_c");
  capableDisplay("disp_a");
  capableDisplay("disp_b");
  // The displays are named out of order on purpose, so the sorted result below cannot be mere
  // insertion order.
  Job first = job({"disp_c", "disp_a", "disp_b"});
  EXPECT_EQ(targetDevices(svc.jobs()->GetJob("org_a", first.ID)), (Strings{"disp_a", "disp_b", "disp_c"}));
  // A job of another organisation gives the same answer as one that does not exist, so its
  // existence is not revealed.
  EXPECT_THROW(svc.jobs()->GetJob("org_b", first.ID), NotFound);
  EXPECT_THROW(svc.jobs()->GetJob("org_a", "job_missing"), NotFound);
  EXPECT_TRUE(svc.jobs()->ListJobs("org_b", 10).empty());

  // Gives the second job a later creation time; with equal times, the newest-first order checked
  // below would not be determined.
  clock = clock + 1s;
  Job second = job({"disp_a"});
  std::vector<Job> list = svc.jobs()->ListJobs("org_a", 10);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, second.ID);
  EXPECT_EQ(list[1].ID, first.ID);
  EXPECT_EQ(targetDevices(list[1]), (Strings{"disp_a", "disp_b", "disp_c"}));

  // Limits outside 1 to 200 mean 50.
  pool->exec(
      "INSERT INTO operator_job (id, org_id, action, expires_at, idempotency_key, created_at) "
      "SELECT 'job_bulk_' || i, 'org_a', 'shutdown', now(), 'bulk_' || i, now() - i * interval '1 minute' "
      "FROM generate_series(1, 250) AS i");
  // With 250 bulk jobs and the two above there are 252, more than the largest limit, so the limit
  // alone decides each size. 201 falls back to 50 and is not cut down to 200.
  for (auto [limit, want] : std::vector<std::pair<int, std::size_t>>{{0, 50}, {-1, 50}, {500, 50}, {201, 50},
                                                                     {200, 200}, {1, 1}, {3, 3}})
    EXPECT_EQ(svc.jobs()->ListJobs("org_a", limit).size(), want) << limit;
  // The newest bulk job is dated one minute back, so it comes third, after the two jobs made
  // through the service.
  EXPECT_EQ(svc.jobs()->ListJobs("org_a", 3)[2].ID, "job_bulk_1");
}

TEST_F(OperatorJobTest, DeliveryOrderAndReports) {
  capableDisplay("disp_1");
  capableDisplay("disp_2");
  EXPECT_FALSE(svc.jobs()->PendingJobTargetForDisplay("disp_1"));
  Job older = svc.jobs()->CreateJob("org_a", "", "restart_app", "first", {"disp_1"}, true, 0s).job;
  // One millisecond is enough to make the first job strictly older, and delivery of queued
  // commands goes by that age.
  clock = clock + 1ms;
  Job newer = svc.jobs()->CreateJob("org_a", "", "shutdown", "second", {"disp_1", "disp_2"}, false, 0s).job;

  // The older queued command first; once both are sent, the one sent
  // longest ago keeps being handed out until it is reported on.
  std::optional<PendingJob> p = svc.jobs()->PendingJobTargetForDisplay("disp_1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->job.ID, older.ID);
  EXPECT_EQ(p->job.OrgID, "org_a");
  EXPECT_EQ(p->job.Action, "restart_app");
  EXPECT_EQ(p->job.Reason, "first");
  EXPECT_TRUE(p->job.DeferUntilIdle);
  EXPECT_EQ(p->job.ExpiresAt, older.ExpiresAt);
  // The job handed to a device comes without its target list; the device's own target travels
  // beside it in `target`.
  EXPECT_TRUE(p->job.Targets.empty());
  EXPECT_EQ(p->target.ID, older.Targets[0].ID);
  EXPECT_EQ(p->target.State, "sent");
  // Handing out a queued target stamps it with a new time, and that time later ranks the sent
  // targets.
  EXPECT_GT(p->target.UpdatedAt, older.Targets[0].UpdatedAt);
  // The first call took the older job and this one takes the newer, because a queued command goes
  // before a sent one. With none queued, the next call returns to the older job, which was sent
  // first.
  EXPECT_EQ(svc.jobs()->PendingJobTargetForDisplay("disp_1")->job.ID, newer.ID);
  EXPECT_EQ(svc.jobs()->PendingJobTargetForDisplay("disp_1")->job.ID, older.ID);
  std::optional<PendingJob> again = svc.jobs()->PendingJobTargetForDisplay("disp_1");
  // The older job comes up again because its time was not refreshed when it was repeated;
  // refreshing it would make the two jobs take turns.
  EXPECT_EQ(again->job.ID, older.ID);
  EXPECT_EQ(again->target.UpdatedAt, p->target.UpdatedAt);  // a sent target is answered unchanged

  // Reports: the organisation, the job and the display must all match.
  EXPECT_THROW(svc.jobs()->UpdateJobTargetState("org_b", older.ID, "disp_1", "running", ""), NotFound);
  // disp_2 is a real display of org_a, but it is a target of the newer job alone, so a report for
  // the older one finds nothing.
  EXPECT_THROW(svc.jobs()->UpdateJobTargetState("org_a", older.ID, "disp_2", "running", ""), NotFound);
  EXPECT_THROW(svc.jobs()->UpdateJobTargetState("org_a", "job_missing", "disp_1", "running", ""), NotFound);
  svc.jobs()->UpdateJobTargetState("org_a", older.ID, "disp_1", "running", "");
  // A running command is no longer handed out, which leaves the newer job, already sent and still
  // without a report.
  EXPECT_EQ(svc.jobs()->PendingJobTargetForDisplay("disp_1")->job.ID, newer.ID);
  svc.jobs()->UpdateJobTargetState("org_a", newer.ID, "disp_1", "failed", "E_BUSY");
  // A failed command is not retried: once both jobs have been reported on, nothing is pending for
  // this display.
  EXPECT_FALSE(svc.jobs()->PendingJobTargetForDisplay("disp_1"));
  Job reported = svc.jobs()->GetJob("org_a", newer.ID);
  EXPECT_EQ(reported.Targets[0].State, "failed");
  EXPECT_EQ(reported.Targets[0].ErrorCode, "E_BUSY");
  EXPECT_EQ(reported.Targets[1].State, "queued");  // the other display's target is its own
  // A later report overwrites a final one and clears the error code.
  svc.jobs()->UpdateJobTargetState("org_a", newer.ID, "disp_1", "succeeded", "");
  EXPECT_EQ(json::Value(svc.jobs()->GetJob("org_a", newer.ID).Targets[0]).contains("errorCode"), false);

  EXPECT_EQ(svc.jobs()->DisplayZoneID("org_a", "disp_1"), "zone_a");
  // The lookup is tied to the organisation, so a display that exists elsewhere is NotFound, just
  // like an unknown one.
  EXPECT_THROW(svc.jobs()->DisplayZoneID("org_b", "disp_1"), NotFound);
  EXPECT_THROW(svc.jobs()->DisplayZoneID("org_a", "disp_missing"), NotFound);
}

TEST_F(OperatorJobTest, ExpirySweep) {
  capableDisplay("disp_1");
  capableDisplay("disp_2");
  capableDisplay("disp_3");
  capableDisplay("disp_4");
  // A job whose minute ran out before now, next to one still running.
  timeutil::Instant start = clock;
  // Creating the job with the clock two minutes back and a lifetime of 60 seconds puts its expiry
  // one minute before `start`. The heartbeats, dated ten seconds before `start`, are then ahead of
  // the clock, and the displays still count as online.
  clock = start - 2min;
  Job stale = job({"disp_1", "disp_2", "disp_3", "disp_4"}, 60s);
  // The clock goes back to the present before the second job, whose default lifetime therefore
  // ends 900 seconds from now.
  clock = start;
  Job live = job({"disp_1"});
  // These reports put the four targets in four different states, with disp_1 left queued, so one
  // sweep shows which states it touches.
  svc.jobs()->UpdateJobTargetState("org_a", stale.ID, "disp_2", "sent", "");
  svc.jobs()->UpdateJobTargetState("org_a", stale.ID, "disp_3", "acknowledged", "");
  svc.jobs()->UpdateJobTargetState("org_a", stale.ID, "disp_4", "running", "");

  // An expired job's command is no longer handed out, even before the sweep.
  std::optional<PendingJob> p = svc.jobs()->PendingJobTargetForDisplay("disp_1");
  ASSERT_TRUE(p);
  // The stale command is older and still queued, so it would come first if its expiry were
  // ignored. This call also marks the live target as sent, which a later check expects.
  EXPECT_EQ(p->job.ID, live.ID);
  // The only target of disp_2 belongs to the stale job and was already sent; expiry stops repeats
  // as well as first deliveries.
  EXPECT_FALSE(svc.jobs()->PendingJobTargetForDisplay("disp_2"));

  svc.jobs()->ExpireStaleJobTargets();
  Strings states;
  for (const auto& t : svc.jobs()->GetJob("org_a", stale.ID).Targets) states.push_back(t.State);
  // Queued and sent targets expire, whereas work a display has acknowledged or begun is left to
  // its own reports. The states line up with disp_1 to disp_4 because targets are read in display
  // order.
  EXPECT_EQ(states, (Strings{"expired", "expired", "acknowledged", "running"}));
  // The live target is in the sent state too, so what spares it is its job's expiry time.
  EXPECT_EQ(svc.jobs()->GetJob("org_a", live.ID).Targets[0].State, "sent");

  // A report after the sweep still wins.
  svc.jobs()->UpdateJobTargetState("org_a", stale.ID, "disp_1", "acknowledged", "");
  EXPECT_EQ(svc.jobs()->GetJob("org_a", stale.ID).Targets[0].State, "acknowledged");
  svc.jobs()->ExpireStaleJobTargets();
  // Having left the expired state through the report, the target now counts as acknowledged, and a
  // second sweep does not take it back.
  EXPECT_EQ(svc.jobs()->GetJob("org_a", stale.ID).Targets[0].State, "acknowledged");
}

TEST_F(OperatorJobTest, FleetView) {
  // org_a already has a zone, but a zone without displays adds no entries.
  EXPECT_TRUE(svc.jobs()->ListFleetNodes("org_a").empty());
  makeZone("org_a", "zone_early", 1h);  // listed before zone_a
  makeDisplay("org_a", "zone_a", "disp_current");
  makeDisplay("org_a", "zone_a", "disp_behind");
  // Takes slot 3 and is missing from the result, since unbound displays are not listed. It also
  // pushes disp_cache to slot 4, the slot used for v4 below.
  makeDisplay("org_a", "zone_a", "disp_unbound", false);
  makeDisplay("org_a", "zone_a", "disp_cache");
  makeDisplay("org_a", "zone_early", "disp_far");
  makeDisplay("org_a", "zone_early", "disp_near");
  makeDisplay("org_b", "zone_b", "disp_other");

  // The version each slot of zone_a should play now.
  domain::ZoneManifest zm = svc.manifests()->ZoneManifest("org_a", "zone_a", clock);
  // The expected version is worked out per slot, so the heartbeat of slot 1 has to carry v1 and
  // that of slot 4 has to carry v4 to count as in sync.
  std::string v1 = svc.manifests()->ForDisplaySlot("org_a", "zone_a", 1, GridCanvas(4, 1), zm).Version;
  std::string v4 = svc.manifests()->ForDisplaySlot("org_a", "zone_a", 4, GridCanvas(4, 1), zm).Version;
  // Copies the organisation from the display's own row, so an unknown display would insert
  // nothing. It has no conflict clause and is meant for one beat per display.
  auto beat = [&](const std::string& display, const std::string& version, const std::string& cache,
                  const std::string& lastError, bool viaHalvo, std::chrono::seconds age) {
    pool->exec(
        "INSERT INTO device_heartbeat (display_id, org_id, manifest_version, cache_status, last_error, "
        "capabilities, via_halvo, seen_at) SELECT id, org_id, $2, $3, $4, 'restartApp,shutdown', $5, $6 "
        "FROM display WHERE id = $1",
        {display, version, cache, lastError, viaHalvo, clock - age});
  };
  beat("disp_current", v1, "ready", "", false, 5s);
  beat("disp_behind", "v-0000000000000000", "ready", "", true, 5s);
  beat("disp_cache", v4, "error", "", false, 5s);
  // Has an error as well as an old heartbeat; being offline must win, giving unreachable and not
  // failed.
  beat("disp_far", "", "", "gone dark", false, 1h);
  beat("disp_near", "", "", "", false, 5s);
  makeBox("org_a", "halvo_a");
  makeBox("org_a", "halvo_revoked", "revoked");
  // The revoked box is linked to zone_early, so a link by itself must not make that zone count as
  // served by a box.
  pool->exec("INSERT INTO halvo_device_zone VALUES ('halvo_a', 'zone_a'), ('halvo_revoked', 'zone_early')");

  std::vector<FleetNode> nodes = svc.jobs()->ListFleetNodes("org_a");
  Strings ids, states;
  for (const auto& n : nodes) {
    ids.push_back(n.DisplayID);
    states.push_back(n.SyncState);
  }
  // Zones come by age and displays by slot. By name, zone_a would precede zone_early and
  // disp_behind would precede disp_current, so neither order can arise from sorting names. The
  // unbound display and the one of org_b are absent.
  EXPECT_EQ(ids, (Strings{"disp_far", "disp_near", "disp_current", "disp_behind", "disp_cache"}));
  EXPECT_EQ(states, (Strings{"unreachable", "syncing", "current", "syncing", "failed"}));
  // Guards the indexing that follows: with fewer entries the test stops here instead of reading
  // past the end.
  ASSERT_EQ(nodes.size(), 5u);
  const FleetNode& cur = nodes[2];
  EXPECT_EQ(cur.ZoneID, "zone_a");
  EXPECT_EQ(cur.ZoneName, "zone_a");
  EXPECT_EQ(cur.SlotNo, 1);
  // The escapes are the UTF-8 bytes of an em dash. The space after \x94 ends the escape, which
  // would otherwise swallow any hex digits that followed.
  EXPECT_EQ(cur.DisplayName, "zone_a \xE2\x80\x94 slot 1");
  EXPECT_TRUE(cur.Online);
  EXPECT_TRUE(cur.InSync);
  EXPECT_EQ(cur.Capabilities, (Strings{"restartApp", "shutdown"}));
  ASSERT_TRUE(cur.LastSeen);
  EXPECT_EQ(*cur.LastSeen, clock - 5s);
  // Online and reached directly although an active box serves the zone.
  EXPECT_TRUE(cur.BypassingHalvo);
  EXPECT_FALSE(nodes[3].BypassingHalvo);  // came through the box
  EXPECT_TRUE(nodes[4].InSync);           // in sync, but its cache reports an error
  EXPECT_FALSE(nodes[1].BypassingHalvo);  // only a revoked box serves zone_early
  EXPECT_FALSE(nodes[0].Online);
  EXPECT_EQ(nodes[0].LastError, "gone dark");
  // disp_other has never sent a heartbeat, yet it is listed, because being bound is enough.
  EXPECT_EQ(svc.jobs()->ListFleetNodes("org_b").size(), 1u);
}

// Works on plain values without the fixture, so the rules for state and bypass can be tried in
// combinations that would be laborious to set up in the database.
TEST(FleetNode, SyncStateAndRelayBypass) {
  struct Case {
    const char* name;
    bool online, inSync, viaHalvo, zoneHalvo;
    std::string lastError, cacheStatus;
    std::string wantState;
    bool wantBypass;
  };
  // The state is settled in order: offline gives unreachable, then a last error or a cache status
  // of exactly "error" gives failed, then the version decides between current and syncing. A
  // bypass needs a display that is online, a box for the zone and a direct connection; the first
  // row has the last two but is offline, so it is not one.
  for (const Case& c : std::vector<Case>{
           {"offline with an error", false, false, false, true, "disk full", "error", "unreachable", false},
           {"online, cache error only", true, true, false, false, "", "error", "failed", false},
           {"online, last error", true, true, false, false, "decode", "ok", "failed", false},
           {"online, cache ERROR is not error", true, true, false, false, "", "ERROR", "current", false},
           {"in sync", true, true, false, false, "", "ready", "current", false},
           {"behind", true, false, false, false, "", "", "syncing", false},
           {"direct while a box serves the zone", true, true, false, true, "", "", "current", true},
           {"through the box", true, true, true, true, "", "", "current", false},
       }) {
    DisplayStatus st;
    st.DisplayID = "disp_1";
    st.SlotNo = 3;
    st.Bound = true;
    st.Online = c.online;
    st.InSync = c.inSync;
    st.ViaHalvo = c.viaHalvo;
    st.LastError = c.lastError;
    st.CacheStatus = c.cacheStatus;
    FleetNode n = fleetNodeFor("zone_1", "Lobby", st, c.zoneHalvo);
    EXPECT_EQ(n.SyncState, c.wantState) << c.name;
    EXPECT_EQ(n.BypassingHalvo, c.wantBypass) << c.name;
  }

  // Leaves the other fields at their defaults, to show the smallest JSON that an entry can have.
  DisplayStatus quiet;
  quiet.DisplayID = "disp_9";
  quiet.SlotNo = 12;
  quiet.Bound = true;
  json::Value j = fleetNodeFor("zone_1", "Lobby", quiet, false);
  // The whole text is compared, so the order of keys counts as well. The flags online and inSync
  // appear even when false, while lastError, lastSeen, capabilities and bypassingHalvo are omitted
  // when empty or false.
  EXPECT_EQ(json::encode(j),
            "{\"displayId\":\"disp_9\",\"zoneId\":\"zone_1\",\"zoneName\":\"Lobby\",\"slotNo\":12,"
            "\"displayName\":\"Lobby \xE2\x80\x94 slot 12\",\"online\":false,\"inSync\":false,"
            "\"syncState\":\"unreachable\"}");

  // Starts as a copy of the quiet display, so the extra keys checked below come from the fields
  // set here and from the box now serving the zone.
  DisplayStatus busy = quiet;
  busy.Online = true;
  busy.LastError = "x";
  busy.SeenAt = *timeutil::parseRFC3339("2026-06-01T08:00:00.5Z");
  busy.Capabilities = {"restartApp", "shutdown"};
  json::Value k = fleetNodeFor("zone_1", "Lobby", busy, true);
  EXPECT_EQ(k["lastError"], "x");
  // Half a second stays ".5" after the round trip, neither padded with zeros nor dropped.
  EXPECT_EQ(k["lastSeen"], "2026-06-01T08:00:00.5Z");
  EXPECT_EQ(k["capabilities"], json::Value::array({"restartApp", "shutdown"}));
  EXPECT_EQ(k["bypassingHalvo"], true);
}

}  // namespace
}  // namespace velora::domain
