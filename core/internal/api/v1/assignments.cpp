// Assignments: a playlist on a screen, group, zone, location or the whole
// organisation, with a priority and an optional schedule. Creating one and
// resuming a paused one are refused when the schedule would play at the same
// time as another schedule of the organisation on a shared screen.
#include <algorithm>

#include "api/server.hpp"
#include "api/v1/schedule_math.hpp"
#include "api/v1/schedule_ticker.hpp"
#include "api/v1/reload.hpp"

namespace velora::api {

namespace {

struct assignmentRequest {
  std::string PlaylistID, TargetType, TargetID;
  std::int64_t Priority = 0;
  std::vector<std::int64_t> Days;
  std::string StartTime, EndTime, StartDate, EndDate, StartAt, EndAt, Timezone;
};
void from_json(const json::Value& j, assignmentRequest& r) {
  json::read(j, "playlistId", r.PlaylistID);
  json::read(j, "targetType", r.TargetType);
  json::read(j, "targetId", r.TargetID);
  json::read(j, "priority", r.Priority);
  json::read(j, "days", r.Days);
  json::read(j, "startTime", r.StartTime);
  json::read(j, "endTime", r.EndTime);
  json::read(j, "startDate", r.StartDate);
  json::read(j, "endDate", r.EndDate);
  json::read(j, "startAt", r.StartAt);
  json::read(j, "endAt", r.EndAt);
  json::read(j, "timezone", r.Timezone);
}

struct pauseRequest {
  std::optional<bool> Paused;
};
void from_json(const json::Value& j, pauseRequest& r) { json::read(j, "paused", r.Paused); }

// The first rule the request breaks, checked in order, or nothing.
std::optional<std::string> assignmentFieldError(const assignmentRequest& q) {
  if (q.PlaylistID.empty() || !assignmentTargetKinds.contains(q.TargetType) || q.TargetID.empty())
    return "playlistId, a valid targetType (screen/group/zone/location/org), and targetId are required";
  if (q.Priority < -2147483648LL || q.Priority > 2147483647LL)
    return "priority must be between -2147483648 and 2147483647";
  if (std::any_of(q.Days.begin(), q.Days.end(), [](std::int64_t d) { return d < 0 || d > 6; }))
    return "days must be 0 (Sunday) through 6 (Saturday)";
  auto badClock = [](const std::string& s) { return !s.empty() && !v1::scheduleClock(s); };
  if (badClock(q.StartTime) || badClock(q.EndTime)) return R"(startTime/endTime must be "HH:MM")";
  auto badDate = [](const std::string& s) { return !s.empty() && !v1::scheduleDate(s); };
  if (badDate(q.StartDate) || badDate(q.EndDate)) return "startDate/endDate must be YYYY-MM-DD";
  if (!q.StartDate.empty() && !q.EndDate.empty() && q.EndDate < q.StartDate)
    return "endDate must not be before startDate";
  auto badDateTime = [](const std::string& s) { return !s.empty() && !v1::scheduleDateTime(s); };
  if (badDateTime(q.StartAt) || badDateTime(q.EndAt)) return "startAt/endAt must be YYYY-MM-DDTHH:MM";
  if (q.StartAt.empty() != q.EndAt.empty()) return "startAt and endAt must be set together";
  if (!q.StartAt.empty() && !(q.EndAt > q.StartAt)) return "endAt must be after startAt";
  if (!q.Timezone.empty() && !timeutil::knownZone(q.Timezone))
    return "timezone must be a timezone name such as Asia/Dubai";
  return std::nullopt;
}

// The routines shared by the organisation routes and their console twins;
// the tenant is already resolved.
void createAssignmentFor(Server& s, http::ResponseWriter& w, http::Request& r, const std::string& tenantID) {
  auto q = readJSON<assignmentRequest>(w, r);
  if (!q) return;
  if (auto bad = assignmentFieldError(*q)) return writeErr(w, 400, *bad);
  if (!store::attempt([&] { return s.Store->GetPlaylist(tenantID, q->PlaylistID); }).ok())
    return writeErr(w, 400, "unknown playlist");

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
  a.CreatedAt = s.nowFunc();

  if (auto other = v1::findScheduleConflict(s, tenantID, a))
    return writeErr(w, 409, v1::scheduleConflictMessage(s, tenantID, *other));
  if (!store::attempt([&] { s.Store->CreateAssignment(a); }).ok())
    return writeErr(w, 500, "could not create assignment");
  v1::pushReloadForTarget(s, tenantID, a.TargetType, a.TargetID);
  writeJSON(w, 201, a);
}

void listAssignmentsFor(Server& s, http::ResponseWriter& w, const std::string& tenantID) {
  auto list = store::attempt([&] { return s.Store->ListAssignmentsByOrg(tenantID); });
  if (!list.ok()) return writeErr(w, 500, "could not list assignments");
  json::Value out = json::Value::object();
  out["assignments"] = list.value;
  writeJSON(w, 200, out);
}

void deleteAssignmentFor(Server& s, http::ResponseWriter& w, const std::string& tenantID,
                         const std::string& assignmentID) {
  auto a = store::attempt([&] { return s.Store->GetAssignment(assignmentID); });
  if (!a.ok() || a.value.OrgID != tenantID) return writeErr(w, 404, "assignment not found");
  if (!store::attempt([&] { s.Store->DeleteAssignment(a.value.ID); }).ok())
    return writeErr(w, 500, "could not delete assignment");
  // The screens follow at the schedule ticker's next look.
  w.writeHeader(204);
}

void setAssignmentPausedFor(Server& s, http::ResponseWriter& w, http::Request& r, const std::string& tenantID,
                            const std::string& assignmentID) {
  std::optional<bool> paused;
  try {
    paused = json::decodeBody<pauseRequest>(r.readBody()).Paused;
  } catch (const json::InvalidBody&) {
  } catch (const http::BodyError&) {
  }
  if (!paused) return writeErr(w, 400, R"(body must be {"paused": true} or {"paused": false})");

  auto a = store::attempt([&] { return s.Store->GetAssignment(assignmentID); });
  if (!a.ok() || a.value.OrgID != tenantID) return writeErr(w, 404, "assignment not found");
  model::Assignment updated = a.value;
  updated.Paused = *paused;
  if (a.value.Paused && !*paused) {
    if (auto other = v1::findScheduleConflict(s, tenantID, updated))
      return writeErr(w, 409, v1::scheduleConflictMessage(s, tenantID, *other));
  }
  if (!store::attempt([&] { s.Store->SetAssignmentPaused(updated.ID, *paused); }).ok())
    return writeErr(w, 500, "could not update assignment");
  v1::pushReloadForTarget(s, tenantID, updated.TargetType, updated.TargetID);
  writeJSON(w, 200, updated);
}

}  // namespace

void Server::createAssignment(http::ResponseWriter& w, http::Request& r) {
  const std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "editor")) return;
  createAssignmentFor(*this, w, r, orgID);
}

void Server::listAssignments(http::ResponseWriter& w, http::Request& r) {
  const std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "viewer")) return;
  listAssignmentsFor(*this, w, orgID);
}

void Server::deleteAssignment(http::ResponseWriter& w, http::Request& r) {
  const std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "editor")) return;
  deleteAssignmentFor(*this, w, orgID, r.pathValue("assignmentId"));
}

void Server::setAssignmentPaused(http::ResponseWriter& w, http::Request& r) {
  const std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "editor")) return;
  setAssignmentPausedFor(*this, w, r, orgID, r.pathValue("assignmentId"));
}

void Server::adminListAssignments(http::ResponseWriter& w, http::Request& r) {
  auto key = requireAdmin(w, r);
  if (!key) return;
  listAssignmentsFor(*this, w, key->TenantID);
}

void Server::adminCreateAssignment(http::ResponseWriter& w, http::Request& r) {
  auto key = requireAdmin(w, r);
  if (!key) return;
  createAssignmentFor(*this, w, r, key->TenantID);
}

void Server::adminDeleteAssignment(http::ResponseWriter& w, http::Request& r) {
  auto key = requireAdmin(w, r);
  if (!key) return;
  deleteAssignmentFor(*this, w, key->TenantID, r.pathValue("assignmentId"));
}

void Server::adminSetAssignmentPaused(http::ResponseWriter& w, http::Request& r) {
  auto key = requireAdmin(w, r);
  if (!key) return;
  setAssignmentPausedFor(*this, w, r, key->TenantID, r.pathValue("assignmentId"));
}

}  // namespace velora::api
