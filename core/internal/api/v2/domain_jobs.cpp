// Operator jobs: the fleet view, job creation with live delivery to the
// targets' control streams (and to the relay boxes serving a display's
// zone), the console's job reads and event stream, and the devices'
// acknowledgements.
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "api/v2/answer.hpp"
#include "api/v2/command_payload.hpp"
#include "api/v2/streams.hpp"
#include "api/v2/unavailable.hpp"
#include "domain/service.hpp"

namespace velora::api {

namespace {

constexpr std::string_view kBadDisplayKey = "unknown or revoked display key";

// The body of POST /api/v2/operator/jobs.
struct createJobRequest {
  std::string Action;
  std::vector<std::string> TargetDisplayIDs;
  std::vector<std::string> TargetHalvoDeviceIDs;
  std::string Reason;
  bool DeferUntilIdle = false;
  std::int64_t TTLSeconds = 0;
};

void from_json(const json::Value& j, createJobRequest& b) {
  json::read(j, "action", b.Action);
  json::read(j, "targetDisplayIds", b.TargetDisplayIDs);
  json::read(j, "targetHalvoDeviceIds", b.TargetHalvoDeviceIDs);
  json::read(j, "reason", b.Reason);
  json::read(j, "deferUntilIdle", b.DeferUntilIdle);
  json::read(j, "ttlSeconds", b.TTLSeconds);
}

// The body of both acknowledgement routes.
struct jobAck {
  std::string JobID;
  std::string Result;
  std::string ErrorCode;
};

void from_json(const json::Value& j, jobAck& a) {
  json::read(j, "jobId", a.JobID);
  json::read(j, "result", a.Result);
  json::read(j, "errorCode", a.ErrorCode);
}

bool knownResult(std::string_view r) {
  return r == "acknowledged" || r == "running" || r == "succeeded" || r == "failed";
}

std::string jobKey(std::string_view jobID) { return "job:" + std::string(jobID); }
std::string halvoKey(std::string_view boxID) { return "halvo:" + std::string(boxID); }

std::string payloadOf(const domain::Job& job, std::string_view displayID = {}) {
  return v2::commandPayload(job.ID, job.Action, job.Reason, job.ExpiresAt, displayID);
}

// Pushes a display's command to every active relay box of the organisation
// that serves the display's zone; any failed lookup leaves it out.
void forwardCommandToHalvo(Server& s, const std::string& displayID, const domain::Job& job) {
  if (!s.Domain) return;
  std::vector<domain::HalvoDevice> boxes;
  std::string zoneID;
  try {
    zoneID = s.Domain->DisplayZoneID(job.OrgID, displayID);
    if (zoneID.empty()) return;
    boxes = s.Domain->ListHalvoDevices(job.OrgID);
  } catch (const std::exception&) {
    return;
  }
  const std::string payload = payloadOf(job, displayID);
  for (const auto& b : boxes) {
    if (b.Status != "active") continue;
    if (std::find(b.ZoneIDs.begin(), b.ZoneIDs.end(), zoneID) == b.ZoneIDs.end()) continue;
    s.Hub->Publish(halvoKey(b.ID), "command", payload);
  }
}

// Pushes the job's command to one target's stream; the target's stored state
// stays as it is.
void deliverJobTarget(Server& s, const domain::Job& job, const domain::JobTarget& t) {
  const std::string payload = payloadOf(job);
  if (!t.HalvoDeviceID.empty()) {
    s.Hub->Publish(halvoKey(t.HalvoDeviceID), "command", payload);
    return;
  }
  s.Hub->Publish(t.DisplayID, "command", payload);
  forwardCommandToHalvo(s, t.DisplayID, job);
}

// The "target" event of a job's stream.
std::string targetEvent(std::string_view idKey, std::string_view id, const jobAck& a) {
  json::Sorted e = json::Sorted::object();
  e[std::string(idKey)] = std::string(id);
  e["errorCode"] = a.ErrorCode;
  e["state"] = a.Result;
  return json::encode(e);
}

// The user ID of the request's session cookie; empty without a cookie or
// when the session cannot be read.
std::string actorUserID(Server& s, http::Request& r) {
  auto sid = r.cookie(kSessionCookie);
  if (!sid || sid->empty()) return "";
  try {
    return s.Store->GetSession(*sid).UserID;
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

std::optional<Server::DomainCaller> Server::domainOperatorRequest(http::ResponseWriter& w, http::Request& r) {
  auto key = requireAdmin(w, r, v2::kDeviceNeedsPostgres);
  if (!key) return std::nullopt;
  if (!Domain) {
    v2::writeDeviceUnavailable(w);
    return std::nullopt;
  }
  return DomainCaller{Domain, key->TenantID, key->Role};
}

void Server::domainOperatorNodes(http::ResponseWriter& w, http::Request& r) {
  auto caller = domainOperatorRequest(w, r);
  if (!caller) return;
  v2::domainAnswer(w, 200, [&] {
    auto nodes = caller->Svc->ListFleetNodes(caller->OrgID);
    json::Value out = json::Value::object();
    out["nodes"] = listOrNull(nodes);
    return out;
  });
}

void Server::domainOperatorCreateJob(http::ResponseWriter& w, http::Request& r) {
  auto caller = domainOperatorRequest(w, r);
  if (!caller) return;
  auto body = readJSON<createJobRequest>(w, r);
  if (!body) return;
  if ((body->Action == "restart_device" || body->Action == "shutdown") && caller->Role != "admin") {
    return writeErr(w, 403, "restarting or shutting down a device needs an org admin");
  }
  if (body->Action == "restart_halvo_service" && caller->Role != "admin")
    return writeErr(w, 403, "restarting an HALVO box needs an org admin");
  const std::chrono::seconds ttl(body->TTLSeconds);
  domain::JobCreated created;
  const bool done = domainCall(w, [&] {
    if (body->Action == "restart_halvo_service") {
      created = caller->Svc->CreateHalvoJob(caller->OrgID, actorUserID(*this, r), body->Reason, ttl,
                                            body->TargetHalvoDeviceIDs);
    } else {
      created = caller->Svc->CreateJob(caller->OrgID, actorUserID(*this, r), body->Action, body->Reason,
                                       body->TargetDisplayIDs, body->DeferUntilIdle, ttl);
    }
  });
  if (!done) return;
  for (const auto& t : created.job.Targets) deliverJobTarget(*this, created.job, t);
  json::Value out = json::Value::object();
  out["excluded"] = listOrNull(created.Excluded);
  out["job"] = created.job;
  writeJSON(w, 202, out);
}

void Server::domainOperatorListJobs(http::ResponseWriter& w, http::Request& r) {
  auto caller = domainOperatorRequest(w, r);
  if (!caller) return;
  v2::domainAnswer(w, 200, [&] {
    auto jobs = caller->Svc->ListJobs(caller->OrgID, 50);
    json::Value out = json::Value::object();
    out["jobs"] = listOrNull(jobs);
    return out;
  });
}

void Server::domainOperatorGetJob(http::ResponseWriter& w, http::Request& r) {
  auto caller = domainOperatorRequest(w, r);
  if (!caller) return;
  v2::domainAnswer(w, 200, [&] { return json::Value(caller->Svc->GetJob(caller->OrgID, r.pathValue("jobId"))); });
}

void Server::domainOperatorJobEvents(http::ResponseWriter& w, http::Request& r) {
  auto caller = domainOperatorRequest(w, r);
  if (!caller) return;
  const std::string jobID = r.pathValue("jobId");
  if (!domainCall(w, [&] { caller->Svc->GetJob(caller->OrgID, jobID); })) return;
  v2::serveDomainStream(*Hub, domainStreamPing, w, jobKey(jobID), "snapshot", "{}", {});
}

void Server::domainJobAck(http::ResponseWriter& w, http::Request& r) {
  if (!Domain) return v2::writeDeviceUnavailable(w);
  auto svc = Domain;
  std::optional<domain::Display> display;
  try {
    display = svc->DisplayForKey(r.pathValue("displayId"), r.header("X-Display-Key"));
  } catch (const domain::Unauthorized&) {
    return writeErr(w, 401, kBadDisplayKey);
  } catch (const std::exception&) {
    return v2::writeDeviceUnavailable(w);
  }
  if (!checkHalvoZoneAccess(w, r, display->OrgID, display->ZoneID)) return;
  auto ack = readJSON<jobAck>(w, r);
  if (!ack) return;
  if (!knownResult(ack->Result)) return writeErr(w, 400, "unknown result");
  if (!domainCall(w, [&] { svc->UpdateJobTargetState(display->OrgID, ack->JobID, display->ID, ack->Result, ack->ErrorCode); })) return;
  Hub->Publish(jobKey(ack->JobID), "target", targetEvent("displayId", display->ID, *ack));
  w.writeHeader(204);
}

void Server::domainHalvoJobAck(http::ResponseWriter& w, http::Request& r) {
  if (!Domain) return v2::writeDeviceUnavailable(w);
  auto svc = Domain;
  std::optional<domain::HalvoDevice> box;
  try {
    box = svc->HalvoDeviceForKey(r.pathValue("halvoDeviceId"), r.header("X-Halvo-Key"));
  } catch (const std::exception&) {
  }
  if (!box) return writeErr(w, 401, kBoxKeyRefused);
  auto ack = readJSON<jobAck>(w, r);
  if (!ack) return;
  if (!knownResult(ack->Result)) return writeErr(w, 400, "unknown result");
  if (!domainCall(w, [&] { svc->UpdateHalvoJobTargetState(box->OrgID, ack->JobID, box->ID, ack->Result, ack->ErrorCode); })) return;
  Hub->Publish(jobKey(ack->JobID), "target", targetEvent("halvoDeviceId", box->ID, *ack));
  w.writeHeader(204);
}

}  // namespace velora::api
