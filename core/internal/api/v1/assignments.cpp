// Assignments: a playlist on a screen, group, zone, location or the whole
// organisation, with a priority and an optional schedule. Creating one and
// resuming a paused one are refused when the schedule would play at the same
// time as another schedule of the organisation on a shared screen.
#include <algorithm>
#include <optional>

#include "api/v1/assignments.hpp"

#include "api/answers.hpp"
#include "api/support.hpp"
#include "api/v1/reload.hpp"
#include "hub/hub.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "store/store.hpp"
#include "timeutil/timeutil.hpp"
#include "v1rules/schedule_math.hpp"
#include "v1rules/schedule_ticker.hpp"

namespace velora::api::v1 {

namespace {

// The body of an assignment's create and update: the record itself, of which
// the handlers take the members a client sets.
using assignmentRequest = model::Assignment;

// Body of the two PATCH routes, decoded in setPausedFor.
struct pauseRequest {
  // Stays empty when the member is absent or null, which setPausedFor refuses; a plain bool would
  // turn {} into a resume.
  std::optional<bool> Paused;
};
VELORA_JSON_READER(pauseRequest, field("paused", &R::Paused))

// The first rule the request breaks, checked in order, or nothing.
std::optional<std::string> assignmentFieldError(const assignmentRequest& q) {
  // Comes first because the later rules mean little without a target: a targetType of "tag"
  // together with days [9] is answered with this text, not with the one about days.
  if (q.PlaylistID.empty() || !assignmentTargetKinds.contains(q.TargetType) || q.TargetID.empty())
    return "playlistId, a valid targetType (screen/group/zone/location/org), and targetId are required";
  // Both ends of the signed 32-bit range are accepted. The request holds a wider number, so a
  // larger value gets this far and is refused instead of being cut down.
  if (q.Priority < -2147483648LL || q.Priority > 2147483647LL)
    return "priority must be between -2147483648 and 2147483647";
  // An empty list passes, since any_of finds nothing in it; 0 and 6 are the outermost days
  // accepted.
  if (std::any_of(q.Days.begin(), q.Days.end(), [](std::int64_t d) { return d < 0 || d > 6; }))
    return "days must be 0 (Sunday) through 6 (Saturday)";
  // An empty string means the member was not set and passes. The date and date-time checks below
  // treat empty in the same way.
  auto badClock = [](const std::string& s) { return !s.empty() && !v1rules::scheduleClock(s); };
  if (badClock(q.StartTime) || badClock(q.EndTime)) return R"(startTime/endTime must be "HH:MM")";
  auto badDate = [](const std::string& s) { return !s.empty() && !v1rules::scheduleDate(s); };
  if (badDate(q.StartDate) || badDate(q.EndDate)) return "startDate/endDate must be YYYY-MM-DD";
  // Comparing text works because both dates have passed the format check: with zero-padded,
  // year-first dates, "2027-02-01" sorts before "2027-02-02". Equal dates pass and give a range of
  // one day.
  if (!q.StartDate.empty() && !q.EndDate.empty() && q.EndDate < q.StartDate)
    return "endDate must not be before startDate";
  auto badDateTime = [](const std::string& s) { return !s.empty() && !v1rules::scheduleDateTime(s); };
  if (badDateTime(q.StartAt) || badDateTime(q.EndAt)) return "startAt/endAt must be YYYY-MM-DDTHH:MM";
  // True when exactly one of the two is empty; both empty means no such window and passes.
  if (q.StartAt.empty() != q.EndAt.empty()) return "startAt and endAt must be set together";
  // The line above guarantees that EndAt is set here too. Unlike the dates, equal values are
  // refused: 10:00 to 10:00 fails, 10:00 to 10:01 passes.
  if (!q.StartAt.empty() && !(q.EndAt > q.StartAt)) return "endAt must be after startAt";
  if (!q.Timezone.empty() && !timeutil::knownZone(q.Timezone))
    return "timezone must be a timezone name such as Asia/Dubai";
  return std::nullopt;
}

}  // namespace

// Both families lead to the same four routines. On the organisation routes reading takes orgViewer
// and changing takes orgEditor, while the console routes all name Guard::apiKey, which itself
// turns a viewer key away from changes.
std::vector<Route> Assignments::routes() {
  return {
      VELORA_ROUTE("GET /api/v1/admin/assignments", Assignments, adminListAssignments, Guard::apiKey),
      VELORA_ROUTE("POST /api/v1/admin/assignments", Assignments, adminCreateAssignment, Guard::apiKey),
      VELORA_ROUTE("DELETE /api/v1/admin/assignments/{assignmentId}", Assignments, adminDeleteAssignment,
                   Guard::apiKey),
      VELORA_ROUTE("PATCH /api/v1/admin/assignments/{assignmentId}", Assignments, adminSetAssignmentPaused,
                   Guard::apiKey),
      VELORA_ROUTE("POST /api/v1/orgs/{id}/assignments", Assignments, createAssignment, Guard::orgEditor),
      VELORA_ROUTE("GET /api/v1/orgs/{id}/assignments", Assignments, listAssignments, Guard::orgViewer),
      VELORA_ROUTE("DELETE /api/v1/orgs/{id}/assignments/{assignmentId}", Assignments, deleteAssignment,
                   Guard::orgEditor),
      VELORA_ROUTE("PATCH /api/v1/orgs/{id}/assignments/{assignmentId}", Assignments, setAssignmentPaused,
                   Guard::orgEditor),
  };
}

// Checks everything before it writes: the body, the playlist, then the schedule. Each early return
// follows an answer already written to w, so nothing may be written after one. The reload goes out
// only once the record is stored.
void Assignments::createFor(http::ResponseWriter& w, http::Request& r, const std::string& tenantID) {
  auto q = readJSON<assignmentRequest>(w, r);
  if (!q) return;
  if (auto bad = assignmentFieldError(*q)) return refuse(w, RefusalKind::BadInput, *bad);
  // Looked up only to learn that it exists for this tenant; the record itself is not used. Another
  // organisation's playlist is answered as unknown, like one that does not exist.
  auto playlist = store::attempt([&] { return store_->GetPlaylist(tenantID, q->PlaylistID); });
  if (storeFailed(
          w, playlist,
          {.invalid = "unknown playlist", .unavailable = kStoreUnavailable, .other = "could not create assignment"}))
    return;

  // Copied member by member so that an id, orgId, paused or createdAt in the body has no effect. A
  // new member a client may set has to be added here as well, or it is dropped without an error.
  model::Assignment a;
  a.ID = newID("asn");
  a.OrgID = tenantID;
  a.PlaylistID = q->PlaylistID;
  a.TargetType = q->TargetType;
  a.TargetID = q->TargetID;
  a.Priority = q->Priority;
  a.Days = q->Days;
  a.StartTime = q->StartTime;
  a.EndTime = q->EndTime;
  a.StartDate = q->StartDate;
  a.EndDate = q->EndDate;
  a.StartAt = q->StartAt;
  a.EndAt = q->EndAt;
  a.Timezone = q->Timezone;
  a.Paused = false;
  a.CreatedAt = now_();

  constexpr FailureTexts kCreateFailed{.unavailable = kStoreUnavailable, .other = "could not create assignment"};
  // The result has two layers: an empty outer one means the check failed and domainCall has
  // answered, while the inner one holds the clashing schedule, if there is one.
  auto conflict =
      domainCall(w, kCreateFailed, [&] { return v1rules::findScheduleConflict(*store_, now_(), tenantID, a); });
  if (!conflict) return;
  if (auto& other = *conflict)
    return refuse(w, RefusalKind::Conflict, v1rules::scheduleConflictMessage(*store_, tenantID, *other));
  auto created = store::attempt([&] { store_->CreateAssignment(a); });
  if (storeFailed(w, created, {.other = "could not create assignment"})) return;
  // The screens are told here; the ticker's next look finds them told.
  v1rules::recordToldWinners(*store_, now_, tenantID,
                             pushReloadForTarget(*store_, *hub_, tenantID, a.TargetType, a.TargetID));
  writeJSON(w, 201, a);
}

void Assignments::listFor(http::ResponseWriter& w, const std::string& tenantID) {
  auto list = store::attempt([&] { return store_->ListAssignmentsByOrg(tenantID); });
  if (storeFailed(w, list, {.unavailable = kStoreUnavailable, .other = "could not list assignments"})) return;
  json::Value out = json::Value::object();
  // With no records this goes out as null, not as an empty array; clients have to accept both.
  out["assignments"] = list.value;
  writeJSON(w, 200, out);
}

// Reads the record before deleting it, because DeleteAssignment takes only an ID and would not
// notice another tenant's record.
void Assignments::deleteFor(http::ResponseWriter& w, const std::string& tenantID, const std::string& assignmentID) {
  auto a = store::attempt([&] { return store_->GetAssignment(assignmentID); });
  // The last argument makes a record of another organisation answer 404 like a missing one, so its
  // existence is not revealed. It is evaluated before the call, even after a failed read, so
  // a.value must be readable then too.
  if (storeFailed(w, a,
                  {.notFound = "assignment not found",
                   .unavailable = kStoreUnavailable,
                   .other = "could not delete assignment"},
                  a.value.OrgID == tenantID))
    return;
  // One deleted since it was read is answered as the read would.
  auto deleted = store::attempt([&] { store_->DeleteAssignment(a.value.ID); });
  if (storeFailed(w, deleted,
                  {.notFound = "assignment not found",
                   .unavailable = kStoreUnavailable,
                   .other = "could not delete assignment"}))
    return;
  // The screens follow at the schedule ticker's next look.
  w.writeHeader(204);
}

void Assignments::setPausedFor(http::ResponseWriter& w, http::Request& r, const std::string& tenantID,
                               const std::string& assignmentID) {
  std::optional<bool> paused;
  try {
    // A body that cannot be read and one that does not decode both leave paused empty, so the
    // single refusal below answers them all.
    paused = json::decodeBody<pauseRequest>(r.readBody()).Paused;
  } catch (const json::InvalidBody&) {
  } catch (const http::BodyError&) {
  }
  if (!paused) return refuse(w, RefusalKind::BadInput, R"(body must be {"paused": true} or {"paused": false})");

  constexpr FailureTexts kUpdate{
      .notFound = "assignment not found", .unavailable = kStoreUnavailable, .other = "could not update assignment"};
  auto a = store::attempt([&] { return store_->GetAssignment(assignmentID); });
  if (storeFailed(w, a, kUpdate, a.value.OrgID == tenantID)) return;
  // A copy with the new flag, so the conflict check judges the assignment as it would be after the
  // change, and the answer shows it that way.
  model::Assignment updated = a.value;
  updated.Paused = *paused;
  // Only going from paused to running can bring a schedule back into play. Pausing, or sending the
  // flag it already has, skips the check.
  if (a.value.Paused && !*paused) {
    auto conflict = domainCall(w, {.unavailable = kStoreUnavailable, .other = kUpdate.other},
                               [&] { return v1rules::findScheduleConflict(*store_, now_(), tenantID, updated); });
    if (!conflict) return;
    if (auto& other = *conflict)
      return refuse(w, RefusalKind::Conflict, v1rules::scheduleConflictMessage(*store_, tenantID, *other));
  }
  // One deleted since it was read is answered as the read would.
  auto saved = store::attempt([&] { store_->SetAssignmentPaused(updated.ID, *paused); });
  if (storeFailed(w, saved, kUpdate)) return;
  // The push is an argument, so the reloads are sent before their result is recorded for the
  // ticker. This also happens when the flag did not change.
  v1rules::recordToldWinners(*store_, now_, tenantID,
                             pushReloadForTarget(*store_, *hub_, tenantID, updated.TargetType, updated.TargetID));
  writeJSON(w, 200, updated);
}

// This handler and those below only take the tenant from the caller and the ID from the path; the
// rules live in the shared routines.
void Assignments::createAssignment(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  createFor(w, r, c.OrgID);
}

void Assignments::listAssignments(http::ResponseWriter& w, http::Request&, const Caller& c) { listFor(w, c.OrgID); }

void Assignments::deleteAssignment(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  // The name has to match the {assignmentId} placeholder in routes().
  deleteFor(w, c.OrgID, r.pathValue("assignmentId"));
}

void Assignments::setAssignmentPaused(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  setPausedFor(w, r, c.OrgID, r.pathValue("assignmentId"));
}

// The console twins use c.OrgID just as the organisation handlers do; the two families differ in
// path and guard.
void Assignments::adminListAssignments(http::ResponseWriter& w, http::Request&, const Caller& c) {
  listFor(w, c.OrgID);
}

void Assignments::adminCreateAssignment(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  createFor(w, r, c.OrgID);
}

void Assignments::adminDeleteAssignment(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  deleteFor(w, c.OrgID, r.pathValue("assignmentId"));
}

void Assignments::adminSetAssignmentPaused(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  setPausedFor(w, r, c.OrgID, r.pathValue("assignmentId"));
}

}  // namespace velora::api::v1
