// Operator jobs: eligibility of the targets, the job with its targets in one
// transaction, the command a device collects, its reports and the expiry
// sweep; and the fleet view.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "domain/heartbeats_service.hpp"
#include "domain/internal.hpp"
#include "domain/job_target_rows.hpp"
#include "domain/operator_jobs_service.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/sites_zones_service.hpp"
#include "json/json.hpp"
#include "pg/pg.hpp"
#include "json/record.hpp"
#include "text/text.hpp"

namespace velora::domain {

// Turns operator requests into rows that devices collect and report on, and builds the fleet view
// from zones and heartbeats. Creating a job checks the request, splits the devices into eligible
// and excluded, and writes the job with one target per eligible device. From then on the target
// row carries the delivery state: a poll moves it from "queued" to "sent", a report overwrites it,
// and the sweep expires targets still "queued" or "sent" once the job's time is up. Displays and
// relay boxes share the same helpers, told apart by the target column that holds their ID.
VELORA_JSON_WRITER(JobTarget, field("id", &R::ID), field("jobId", &R::JobID), omitEmpty("displayId", &R::DisplayID),
                   omitEmpty("halvoDeviceId", &R::HalvoDeviceID), field("state", &R::State),
                   omitEmpty("errorCode", &R::ErrorCode), field("updatedAt", &R::UpdatedAt))

VELORA_JSON_WRITER(Job, field("id", &R::ID), field("orgId", &R::OrgID), field("actorUserId", &R::ActorUserID),
                   field("action", &R::Action), field("reason", &R::Reason), field("deferUntilIdle", &R::DeferUntilIdle),
                   field("expiresAt", &R::ExpiresAt), field("createdAt", &R::CreatedAt), omitEmpty("targets", &R::Targets))

VELORA_JSON_WRITER(FleetNode, field("displayId", &R::DisplayID), field("zoneId", &R::ZoneID),
                   field("zoneName", &R::ZoneName), field("slotNo", &R::SlotNo), field("displayName", &R::DisplayName),
                   field("online", &R::Online), field("inSync", &R::InSync), field("syncState", &R::SyncState),
                   omitEmpty("lastError", &R::LastError), omitEmpty("lastSeen", &R::LastSeen),
                   omitEmpty("capabilities", &R::Capabilities), omitEmpty("bypassingHalvo", &R::BypassingHalvo))

FleetNode fleetNodeFor(std::string_view zoneID, std::string_view zoneName, const DisplayStatus& st,
                       bool zoneHasActiveHalvo) {
  FleetNode n;
  n.DisplayID = st.DisplayID;
  n.ZoneID = std::string(zoneID);
  n.ZoneName = std::string(zoneName);
  n.SlotNo = st.SlotNo;
  n.DisplayName = fmt::format("{} \u2014 slot {}", zoneName, st.SlotNo);
  n.Online = st.Online;
  n.InSync = st.InSync;
  // The first match wins, so being offline hides everything else: an offline display with an error
  // is "unreachable", while an online one with CacheStatus "error" is "failed" even when InSync is
  // true.
  if (!st.Online)
    n.SyncState = "unreachable";
  else if (!st.LastError.empty() || st.CacheStatus == "error")
    n.SyncState = "failed";
  else
    n.SyncState = st.InSync ? "current" : "syncing";
  // Copied whatever SyncState came out as, so an "unreachable" node can still show its last error,
  // and a node that is "failed" through CacheStatus alone has none.
  n.LastError = st.LastError;
  n.LastSeen = st.SeenAt;
  n.Capabilities = st.Capabilities;
  // Three conditions must hold: a box serves the zone, the display is online, and it does not come
  // through the box. An offline display is therefore never shown as bypassing.
  n.BypassingHalvo = zoneHasActiveHalvo && st.Online && !st.ViaHalvo;
  return n;
}

namespace {

// Applied by newJob when the caller gives no positive lifetime.
constexpr auto defaultJobLifetime = std::chrono::seconds(900);
// A command nobody collected within a month is of no use any more; the bound
// also keeps every expiry a valid instant shortly after its creation.
constexpr std::int64_t longestJobLifetimeSeconds = 30 * 24 * 3600;
// The same bound as a duration for comparisons; the plain number above (2592000) goes into the
// error message.
constexpr auto longestJobLifetime = std::chrono::seconds(longestJobLifetimeSeconds);
// Bounds of the texts a job carries to every target's stream and stores.
constexpr std::size_t longestJobReason = 1000;
// Counted in characters, not bytes, like the reason's bound.
constexpr std::size_t longestJobErrorCode = 200;
// The bound is inclusive: a heartbeat exactly 120 seconds old still counts as online.
constexpr auto jobOnlineWindow = std::chrono::seconds(120);

// scanJob reads these columns by name, so the two must change together. A job without a user has
// NULL in actor_user_id, which COALESCE turns into the empty string that Job uses for it.
constexpr std::string_view jobColumns = "id, org_id, COALESCE(actor_user_id, '') AS actor_user_id, action, "
                                        "reason, defer_until_idle, expires_at, created_at";
// Every query using this list must give operator_job_target the alias t; the prefix is needed
// because the joined operator_job has an id of its own. A target fills one of the two device
// columns, and COALESCE makes the other an empty string for scanTarget.
constexpr std::string_view targetColumns =
    "t.id, t.job_id, COALESCE(t.display_id, '') AS display_id, COALESCE(t.halvo_device_id, '') AS halvo_device_id, "
    "t.state, t.error_code, t.updated_at";

// Leaves Targets empty; GetJob and ListJobs fill them with a query of their own.
Job scanJob(const pg::Row& r) {
  Job j;
  j.ID = r.get<std::string>("id");
  j.OrgID = r.get<std::string>("org_id");
  j.ActorUserID = r.get<std::string>("actor_user_id");
  j.Action = r.get<std::string>("action");
  j.Reason = r.get<std::string>("reason");
  j.DeferUntilIdle = r.get<bool>("defer_until_idle");
  j.ExpiresAt = r.get<timeutil::Instant>("expires_at");
  j.CreatedAt = r.get<timeutil::Instant>("created_at");
  return j;
}

// Also reads the wider rows of scanPendingJob, since it picks its columns by name and ignores the
// rest.
JobTarget scanTarget(const pg::Row& r) {
  JobTarget t;
  t.ID = r.get<std::string>("id");
  t.JobID = r.get<std::string>("job_id");
  t.DisplayID = r.get<std::string>("display_id");
  t.HalvoDeviceID = r.get<std::string>("halvo_device_id");
  t.State = r.get<std::string>("state");
  t.ErrorCode = r.get<std::string>("error_code");
  t.UpdatedAt = r.get<timeutil::Instant>("updated_at");
  return t;
}

// The join is there for the organisation check, as the query takes the organisation from the job's
// row. Sorting uses the raw t.display_id rather than the COALESCE result, so box targets are NULL
// there and come after the displays; t.id settles ties and keeps the order stable.
std::vector<JobTarget> jobTargets(pg::Pool& db, std::string_view orgID, std::string_view jobID) {
  std::vector<JobTarget> out;
  pg::Result r = db.exec(fmt::format("SELECT {} FROM operator_job_target t JOIN operator_job j ON j.id = t.job_id "
                                     "WHERE t.job_id = $1 AND j.org_id = $2 "
                                     "ORDER BY t.display_id NULLS LAST, t.halvo_device_id, t.id",
                                     targetColumns),
                         {jobID, orgID});
  for (pg::Row row : r) out.push_back(scanTarget(row));
  return out;
}

// The display's reported capabilities and whether its last heartbeat is at
// most 120 seconds before the instant (a later heartbeat counts too).
std::pair<std::vector<std::string>, bool> displayCapabilitiesOnline(pg::Pool& db, std::string_view orgID,
                                                                    std::string_view displayID,
                                                                    timeutil::Instant at) {
  pg::Result r = db.exec("SELECT capabilities, seen_at FROM device_heartbeat WHERE display_id = $1 AND org_id = $2",
                         {displayID, orgID});
  // A display that never reported, or that has no heartbeat under this organisation, counts as
  // offline with no capabilities, so CreateJob excludes it.
  if (r.empty()) return {{}, false};
  std::string caps = r[0].get<std::string>("capabilities");
  timeutil::Instant seen = r[0].get<timeutil::Instant>("seen_at");
  std::vector<std::string> list;
  // Without this check an empty text would give a list holding one empty name instead of an empty
  // list.
  if (!caps.empty()) {
    std::size_t start = 0;
    for (;;) {
      // For "a,bc" the first pass finds the comma at 1, stores "a" and moves start to 2; the
      // second finds none, stores "bc" and ends. Names are not trimmed, so "a, bc" would give "
      // bc", which matches no capability named "bc".
      std::size_t comma = caps.find(',', start);
      list.push_back(caps.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return {std::move(list), at - seen <= jobOnlineWindow};
}

// The zones that at least one active relay box of the organisation serves.
std::set<std::string, std::less<>> zonesWithActiveHalvo(pg::Pool& db, std::string_view orgID) {
  std::set<std::string, std::less<>> out;
  for (pg::Row row : db.exec("SELECT DISTINCT dz.zone_id FROM halvo_device_zone dz "
                             "JOIN halvo_device d ON d.id = dz.halvo_device_id "
                             "WHERE d.org_id = $1 AND d.status = 'active'",
                             {orgID}))
    out.insert(row.get<std::string>("zone_id"));
  return out;
}

// The number of characters of a UTF-8 text (bytes that begin a character).
std::size_t characters(std::string_view s) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them
  // alone. "é" is C3 A9: C3 masks to C0 and is counted, A9 masks to 80 and is not, which makes one
  // character.
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The checks every new job's reason and lifetime pass, after the reason's
// presence.
void checkJobReasonAndLifetime(std::string_view reason, std::chrono::seconds ttl) {
  if (characters(reason) > longestJobReason)
    throw ValidationError(fmt::format("the reason can be at most {} characters", longestJobReason));
  // Only the upper bound is checked here; zero and negative lifetimes pass and become the default
  // in newJob.
  if (ttl > longestJobLifetime)
    throw ValidationError(
        fmt::format("ttlSeconds can be at most {} (30 days)", longestJobLifetimeSeconds));
}

// The IDs in their first order, each once.
std::vector<std::string> distinctInOrder(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  // Holds views into the strings of ids, which stay unchanged and alive for the whole call.
  std::set<std::string_view> seen;
  // insert reports true just for the first sighting, so b, a, b gives b, a.
  for (const std::string& id : ids)
    if (seen.insert(id).second) out.push_back(id);
  return out;
}

// The job record of a new job: identifier, times and the given members.
Job newJob(std::string_view orgID, std::string_view actorUserID, std::string_view action, std::string_view reason,
           bool deferUntilIdle, std::chrono::seconds ttl, timeutil::Instant at) {
  // The default goes in before the bound is checked and before the expiry is computed, so
  // ExpiresAt is always later than CreatedAt.
  if (ttl <= std::chrono::seconds(0)) ttl = defaultJobLifetime;
  if (ttl > longestJobLifetime) throw ValidationError("ttlSeconds is too large");
  Job job;
  job.ID = newID("job");
  job.OrgID = std::string(orgID);
  job.ActorUserID = std::string(actorUserID);
  job.Action = std::string(action);
  job.Reason = std::string(reason);
  job.DeferUntilIdle = deferUntilIdle;
  job.ExpiresAt = at + ttl;
  job.CreatedAt = at;
  return job;
}

// Stores the job and one queued target per device in one transaction.
// halvo tells whether the devices are relay boxes.
void storeJob(pg::Pool& db, Job& job, const std::vector<std::string>& devices, bool halvo) {
  // The commit comes after the last insert, so an exception on the way leaves before it and no job
  // is committed with part of its targets.
  pg::Tx tx = db.begin();
  // An unset optional stores NULL for a request without a user; jobColumns turns it back into an
  // empty string on reading.
  std::optional<std::string> actor;
  if (!job.ActorUserID.empty()) actor = job.ActorUserID;
  // $1 appears twice: the job's own new ID also serves as its idempotency_key, so each job gets a
  // different key.
  tx.exec(
      "INSERT INTO operator_job (id, org_id, actor_user_id, action, reason, defer_until_idle, expires_at, "
      "idempotency_key, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $1, $8)",
      {job.ID, job.OrgID, actor, job.Action, job.Reason, job.DeferUntilIdle, job.ExpiresAt, job.CreatedAt});
  // Expects each device once, which the callers ensure through distinctInOrder; a repeated ID
  // would give the device a second target.
  for (const std::string& device : devices) {
    JobTarget t;
    t.ID = newID("jtgt");
    t.JobID = job.ID;
    (halvo ? t.HalvoDeviceID : t.DisplayID) = device;
    t.State = "queued";
    t.UpdatedAt = job.CreatedAt;
    // The two statements differ just in the device column and take the same parameters in the same
    // order.
    tx.exec(halvo ? "INSERT INTO operator_job_target (id, job_id, halvo_device_id, state, updated_at) "
                    "VALUES ($1, $2, $3, $4, $5)"
                  : "INSERT INTO operator_job_target (id, job_id, display_id, state, updated_at) "
                    "VALUES ($1, $2, $3, $4, $5)",
            {t.ID, t.JobID, device, t.State, t.UpdatedAt});
    // Keeps the caller's job in step with the rows, so the created job can be returned with its
    // targets without reading them back.
    job.Targets.push_back(std::move(t));
  }
  tx.commit();
}

// The pending command of one device; column is "display_id" or
// "halvo_device_id" (a constant of this file, never outside input).
std::optional<PendingJob> pendingFor(pg::Pool& db, std::string_view column, std::string_view deviceID) {
  // "sent" targets are selected too, so a device that lost the answer can collect the command
  // again until it reports another state. Marking a target sent renews its updated_at and so moves
  // it back in the order: with A queued at 10:00 and B at 10:05, a poll at 10:06 returns A and the
  // next one returns B, even if A is still unreported.
  pg::Result r = db.exec(
      fmt::format("SELECT {} FROM operator_job_target t JOIN operator_job j ON j.id = t.job_id "
                  "WHERE t.{} = $1 AND t.state IN ('queued', 'sent') AND j.expires_at > now() "
                  "ORDER BY t.updated_at, j.created_at, t.id LIMIT 1",
                  pendingJobColumns(), column),
      {deviceID});
  if (r.empty()) return std::nullopt;
  PendingJob p = scanPendingJob(r[0]);
  if (p.target.State == "queued") {
    // The state is tested again inside the update because another poll, a report or the sweep may
    // have changed the row since the select; without that test their newer state would be
    // overwritten with "sent".
    pg::Result sent = db.exec(
        "UPDATE operator_job_target SET state = 'sent', updated_at = now() "
        "WHERE id = $1 AND state = 'queued' RETURNING state, updated_at",
        {p.target.ID});
    if (sent.empty()) {  // changed meanwhile: answer the target as it now stands
      refreshPendingTarget(db, p);
    } else {
      p.target.State = sent[0].get<std::string>("state");
      p.target.UpdatedAt = sent[0].get<timeutil::Instant>("updated_at");
    }
  }
  return p;
}

// A device's report on its target of an organisation's job.
void updateTarget(pg::Pool& db, std::string_view column, std::string_view orgID, std::string_view jobID,
                  std::string_view deviceID, std::string_view state, std::string_view errorCode) {
  if (characters(errorCode) > longestJobErrorCode)
    throw ValidationError(fmt::format("errorCode can be at most {} characters", longestJobErrorCode));
  // The device column comes in as text because a column name cannot be a bound parameter; all
  // values are bound. error_code is written on every report, so a later report with an empty code
  // clears an earlier one.
  pg::Result r = db.exec(fmt::format("UPDATE operator_job_target t SET state = $4, error_code = $5, "
                                     "updated_at = now() FROM operator_job j "
                                     "WHERE j.id = t.job_id AND t.job_id = $2 AND j.org_id = $1 AND t.{} = $3",
                                     column),
                         {orgID, jobID, deviceID, state, errorCode});
  // An unknown job, another organisation's job and a device the job does not target all end here
  // alike.
  if (r.rowsAffected() == 0) throw NotFound();
}

}  // namespace

// The query must alias operator_job_target as t and operator_job as j, and the list must cover
// every column scanPendingJob reads.
std::string pendingJobColumns() {
  return fmt::format("{}, j.org_id, j.action, j.reason, j.defer_until_idle, j.expires_at", targetColumns);
}

// Fills just the part of the job that a device needs; ActorUserID, CreatedAt and Targets keep
// their defaults.
PendingJob scanPendingJob(const pg::Row& row) {
  PendingJob p;
  p.target = scanTarget(row);
  p.job.ID = p.target.JobID;  // the key the join matched on
  p.job.OrgID = row.get<std::string>("org_id");
  p.job.Action = row.get<std::string>("action");
  p.job.Reason = row.get<std::string>("reason");
  p.job.DeferUntilIdle = row.get<bool>("defer_until_idle");
  p.job.ExpiresAt = row.get<timeutil::Instant>("expires_at");
  return p;
}

void refreshPendingTarget(pg::Pool& db, PendingJob& p) {
  pg::Result now = db.exec("SELECT state, updated_at FROM operator_job_target WHERE id = $1", {p.target.ID});
  // If the row is gone, the target keeps the values read earlier.
  if (now.empty()) return;
  p.target.State = now[0].get<std::string>("state");
  p.target.UpdatedAt = now[0].get<timeutil::Instant>("updated_at");
}

std::vector<FleetNode> OperatorJobs::ListFleetNodes(std::string_view orgID) {
  std::vector<Zone> zones = sites->ListZones(orgID);
  // Read once ahead of the loops, so each display needs just a set lookup instead of a query.
  std::set<std::string, std::less<>> servedByBox = zonesWithActiveHalvo(*db, orgID);
  // One instant for all zones, so every display's liveness is judged against the same moment.
  timeutil::Instant at = now();
  std::vector<FleetNode> out;
  for (const Zone& z : zones)
    for (const DisplayStatus& st : heartbeats->ZoneStatus(orgID, z.ID, at))
      if (st.Bound) out.push_back(fleetNodeFor(z.ID, z.Name, st, servedByBox.contains(z.ID)));
  return out;
}

JobCreated OperatorJobs::CreateJob(std::string_view orgID, std::string_view actorUserID, std::string_view action,
                                   std::string_view reason, const std::vector<std::string>& displayIDs,
                                   bool deferUntilIdle, std::chrono::seconds ttl) {
  // The map gives the capability a display must have reported to receive this action.
  auto capability = jobActionCapabilities.find(action);
  if (capability == jobActionCapabilities.end()) throw ValidationError("unknown action");
  if (displayIDs.empty()) throw ValidationError("at least one target display is required");
  if (text::trimSpace(reason).empty()) throw ValidationError("a reason is required");
  checkJobReasonAndLifetime(reason, ttl);

  timeutil::Instant at = now();
  JobCreated out;
  std::vector<std::string> eligible;
  // A display named twice is one target.
  for (const std::string& id : distinctInOrder(displayIDs)) {
    // A display that is offline, unknown to the organisation or lacking the capability is excluded
    // rather than failing the request. For d1, d2, d1 with d2 offline, d1 gets one target and
    // Excluded holds d2.
    auto [caps, online] = displayCapabilitiesOnline(*db, orgID, id, at);
    if (online && std::find(caps.begin(), caps.end(), capability->second) != caps.end())
      eligible.push_back(id);
    else
      out.Excluded.push_back(id);
  }
  // Thrown before anything is stored, so a job always has at least one target.
  if (eligible.empty()) throw ValidationError("no selected display supports this action");

  out.job = newJob(orgID, actorUserID, action, reason, deferUntilIdle, ttl, at);
  storeJob(*db, out.job, eligible, false);
  return out;
}

JobCreated OperatorJobs::CreateHalvoJob(std::string_view orgID, std::string_view actorUserID, std::string_view reason,
                                        std::chrono::seconds ttl, const std::vector<std::string>& halvoDeviceIDs) {
  if (halvoDeviceIDs.empty()) throw ValidationError("at least one target HALVO box is required");
  if (text::trimSpace(reason).empty()) throw ValidationError("a reason is required");
  checkJobReasonAndLifetime(reason, ttl);

  timeutil::Instant at = now();
  JobCreated out;
  std::vector<std::string> eligible;
  // A box named twice is one target.
  for (const std::string& id : distinctInOrder(halvoDeviceIDs)) {
    bool ok = false;
    // Just NotFound is absorbed, leaving ok false; any other error ends the request before the job
    // is stored. The lookup takes no organisation, so the comparison below is what keeps other
    // organisations' boxes out, and they appear in Excluded just like unknown ones.
    try {
      HalvoDevice d = relayBoxes->getHalvoDeviceByID(id);
      ok = d.OrgID == orgID && d.Status == "active";
    } catch (const NotFound&) {
    }
    (ok ? eligible : out.Excluded).push_back(id);
  }
  if (eligible.empty()) throw ValidationError("no selected HALVO box is eligible");

  // Boxes have a single fixed action and are never asked to wait until idle, hence the constant
  // false.
  out.job = newJob(orgID, actorUserID, "restart_halvo_service", reason, false, ttl, at);
  storeJob(*db, out.job, eligible, true);
  return out;
}

Job OperatorJobs::GetJob(std::string_view orgID, std::string_view jobID) {
  // The organisation is part of the lookup, so another organisation's job looks the same as a
  // missing one.
  pg::Result r =
      db->exec(fmt::format("SELECT {} FROM operator_job WHERE id = $1 AND org_id = $2", jobColumns), {jobID, orgID});
  if (r.empty()) throw NotFound();
  Job job = scanJob(r[0]);
  job.Targets = jobTargets(*db, orgID, job.ID);
  return job;
}

std::vector<Job> OperatorJobs::ListJobs(std::string_view orgID, int limit) {
  // An out-of-range limit is replaced, not clamped: 201 gives 50, not 200.
  if (limit < 1 || limit > 200) limit = 50;
  std::vector<Job> out;
  // The ID breaks ties between jobs created at the same instant, so the order and the cut at the
  // limit stay repeatable.
  pg::Result r = db->exec(
      fmt::format("SELECT {} FROM operator_job WHERE org_id = $1 ORDER BY created_at DESC, id DESC LIMIT $2",
                  jobColumns),
      {orgID, limit});
  for (pg::Row row : r) {
    Job job = scanJob(row);
    job.Targets = jobTargets(*db, orgID, job.ID);
    out.push_back(std::move(job));
  }
  return out;
}

void OperatorJobs::UpdateJobTargetState(std::string_view orgID, std::string_view jobID, std::string_view displayID,
                                        std::string_view state, std::string_view errorCode) {
  updateTarget(*db, "display_id", orgID, jobID, displayID, state, errorCode);
}

void OperatorJobs::UpdateHalvoJobTargetState(std::string_view orgID, std::string_view jobID,
                                             std::string_view halvoDeviceID, std::string_view state,
                                             std::string_view errorCode) {
  updateTarget(*db, "halvo_device_id", orgID, jobID, halvoDeviceID, state, errorCode);
}

// Not a plain read: a "queued" target is marked "sent", so call it when the command is really
// being handed to the device.
std::optional<PendingJob> OperatorJobs::PendingJobTargetForDisplay(std::string_view displayID) {
  return pendingFor(*db, "display_id", displayID);
}

std::optional<PendingJob> OperatorJobs::PendingJobTargetForHalvoDevice(std::string_view halvoDeviceID) {
  return pendingFor(*db, "halvo_device_id", halvoDeviceID);
}

void OperatorJobs::ExpireStaleJobTargets() {
  // The condition is the exact opposite of the one in pendingFor: at the instant of expiry a
  // command is no longer handed out and can already be swept. Targets in other states, such as
  // "running", are left alone, so a device that has begun can still finish after the expiry.
  db->exec(
      "UPDATE operator_job_target t SET state = 'expired', updated_at = now() FROM operator_job j "
      "WHERE j.id = t.job_id AND t.state IN ('queued', 'sent') AND j.expires_at <= now()");
}

std::string OperatorJobs::DisplayZoneID(std::string_view orgID, std::string_view displayID) {
  pg::Result r = db->exec("SELECT zone_id FROM display WHERE id = $1 AND org_id = $2", {displayID, orgID});
  if (r.empty()) throw NotFound();
  return r[0].get<std::string>("zone_id");
}

}  // namespace velora::domain
