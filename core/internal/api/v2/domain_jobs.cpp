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

#include "api/v2/jobs.hpp"

#include "api/answers.hpp"
#include "api/support.hpp"
#include "api/v2/answer.hpp"
#include "api/v2/command_payload.hpp"
#include "api/v2/streams.hpp"
#include "api/v2/unavailable.hpp"
#include "domain/displays.hpp"
#include "domain/errors.hpp"
#include "domain/operator_jobs_service.hpp"
#include "domain/relay_boxes_service.hpp"
#include "hub/hub.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "store/store.hpp"

namespace velora::api::v2 {

namespace {

// The body of POST /api/v2/operator/jobs.
struct createJobRequest {
  std::string Action;
  std::vector<std::string> TargetDisplayIDs;
  std::vector<std::string> TargetHalvoDeviceIDs;
  std::string Reason;
  bool DeferUntilIdle = false;
  std::int64_t TTLSeconds = 0;
};

VELORA_JSON_READER(createJobRequest, field("action", &R::Action), field("targetDisplayIds", &R::TargetDisplayIDs),
                   field("targetHalvoDeviceIds", &R::TargetHalvoDeviceIDs),
                   field("reason", &R::Reason), field("deferUntilIdle", &R::DeferUntilIdle),
                   field("ttlSeconds", &R::TTLSeconds))

// The body of both acknowledgement routes.
struct jobAck {
  std::string JobID;
  std::string Result;
  std::string ErrorCode;
};

VELORA_JSON_READER(jobAck, field("jobId", &R::JobID), field("result", &R::Result), field("errorCode", &R::ErrorCode))

bool knownResult(std::string_view r) {
  return r == "acknowledged" || r == "running" || r == "succeeded" || r == "failed";
}

std::string jobKey(std::string_view jobID) { return "job:" + std::string(jobID); }
std::string halvoKey(std::string_view boxID) { return "halvo:" + std::string(boxID); }

std::string payloadOf(const domain::Job& job, std::string_view displayID = {}) {
  return commandPayload(job.ID, job.Action, job.Reason, job.ExpiresAt, displayID);
}

// Pushes a display's command to every active relay box of the organisation
// that serves the display's zone; any failed lookup leaves it out.
void forwardCommandToHalvo(domain::OperatorJobs& jobs, domain::RelayBoxes& boxesOf, hub::Hub& hub,
                           const std::string& displayID, const domain::Job& job) {
  std::vector<domain::HalvoDevice> boxes;
  std::string zoneID;
  try {
    zoneID = jobs.DisplayZoneID(job.OrgID, displayID);
    if (zoneID.empty()) return;
    boxes = boxesOf.ListHalvoDevices(job.OrgID);
  } catch (const std::exception&) {
    return;
  }
  const std::string payload = payloadOf(job, displayID);
  for (const auto& b : boxes) {
    if (b.Status != "active") continue;
    if (std::find(b.ZoneIDs.begin(), b.ZoneIDs.end(), zoneID) == b.ZoneIDs.end()) continue;
    hub.Publish(halvoKey(b.ID), "command", payload);
  }
}

// Pushes the job's command to one target's stream; the target's stored state
// stays as it is.
void deliverJobTarget(domain::OperatorJobs& jobs, domain::RelayBoxes& boxes, hub::Hub& hub, const domain::Job& job,
                      const domain::JobTarget& t) {
  const std::string payload = payloadOf(job);
  if (!t.HalvoDeviceID.empty()) {
    hub.Publish(halvoKey(t.HalvoDeviceID), "command", payload);
    return;
  }
  hub.Publish(t.DisplayID, "command", payload);
  forwardCommandToHalvo(jobs, boxes, hub, t.DisplayID, job);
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
// for a session that is not there. A session that cannot be read throws its
// error, so that no job is recorded without the person who made it.
std::string actorUserID(store::Store& store, http::Request& r) {
  auto sid = r.cookie(kSessionCookie);
  if (!sid || sid->empty()) return "";
  try {
    return store.GetSession(*sid).UserID;
  } catch (const store::NotFound&) {
    return "";
  }
}

}  // namespace

// Without the domain service the operator routes answer with the devices'
// shorter text, as the acknowledgements do.
std::vector<Route> Jobs::routes() {
  return {
      VELORA_ROUTE("POST /api/v2/displays/{displayId}/job-ack", Jobs, displayJobAck, Guard::displayKey,
                   kDeviceNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/operator/nodes", Jobs, operatorNodes, Guard::apiKey, kDeviceNeedsPostgres),
      VELORA_ROUTE("POST /api/v2/operator/jobs", Jobs, createJob, Guard::apiKey, kDeviceNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/operator/jobs", Jobs, listJobs, Guard::apiKey, kDeviceNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/operator/jobs/{jobId}", Jobs, getJob, Guard::apiKey, kDeviceNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/operator/jobs/{jobId}/events", Jobs, jobEvents, Guard::apiKey, kDeviceNeedsPostgres),
      // The box is the path's, with only its key from "X-Halvo-Key".
      VELORA_ROUTE("POST /api/v2/halvo-devices/{halvoDeviceId}/job-ack", Jobs, halvoJobAck, Guard::none,
                   kDeviceNeedsPostgres),
  };
}

void Jobs::operatorNodes(http::ResponseWriter& w, http::Request&, const Caller& c) {
  domainAnswer(w, 200, [&] {
    auto nodes = jobs_->ListFleetNodes(c.OrgID);
    json::Value out = json::Value::object();
    out["nodes"] = listOrNull(nodes);
    return out;
  });
}

void Jobs::createJob(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto body = readJSON<createJobRequest>(w, r);
  if (!body) return;
  if ((body->Action == "restart_device" || body->Action == "shutdown") && c.Role != "admin") {
    return refuse(w, RefusalKind::Forbidden, "restarting or shutting down a device needs an org admin");
  }
  if (body->Action == "restart_halvo_service" && c.Role != "admin")
    return refuse(w, RefusalKind::Forbidden, "restarting an HALVO box needs an org admin");
  const std::chrono::seconds ttl(body->TTLSeconds);
  domain::JobCreated created;
  const bool done = domainCall(w, [&] {
    if (body->Action == "restart_halvo_service") {
      created = jobs_->CreateHalvoJob(c.OrgID, actorUserID(*store_, r), body->Reason, ttl, body->TargetHalvoDeviceIDs);
    } else {
      created = jobs_->CreateJob(c.OrgID, actorUserID(*store_, r), body->Action, body->Reason, body->TargetDisplayIDs,
                                 body->DeferUntilIdle, ttl);
    }
  });
  if (!done) return;
  for (const auto& t : created.job.Targets) deliverJobTarget(*jobs_, *relayBoxes_, *hub_, created.job, t);
  json::Value out = json::Value::object();
  out["excluded"] = listOrNull(created.Excluded);
  out["job"] = created.job;
  writeJSON(w, 202, out);
}

void Jobs::listJobs(http::ResponseWriter& w, http::Request&, const Caller& c) {
  domainAnswer(w, 200, [&] {
    auto jobs = jobs_->ListJobs(c.OrgID, 50);
    json::Value out = json::Value::object();
    out["jobs"] = listOrNull(jobs);
    return out;
  });
}

void Jobs::getJob(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  domainAnswer(w, 200, [&] { return json::Value(jobs_->GetJob(c.OrgID, r.pathValue("jobId"))); });
}

void Jobs::jobEvents(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string jobID = r.pathValue("jobId");
  if (!domainCall(w, [&] { jobs_->GetJob(c.OrgID, jobID); })) return;
  serveDomainStream(*hub_, ping_, w, jobKey(jobID), "snapshot", "{}", {});
}

void Jobs::displayJobAck(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const domain::Display& display = *c.Display;
  auto ack = readJSON<jobAck>(w, r);
  if (!ack) return;
  if (!knownResult(ack->Result)) return refuse(w, RefusalKind::BadInput, "unknown result");
  if (!domainCall(
          w, [&] { jobs_->UpdateJobTargetState(display.OrgID, ack->JobID, display.ID, ack->Result, ack->ErrorCode); }))
    return;
  hub_->Publish(jobKey(ack->JobID), "target", targetEvent("displayId", display.ID, *ack));
  w.writeHeader(204);
}

void Jobs::halvoJobAck(http::ResponseWriter& w, http::Request& r, const Caller&) {
  auto box = guards_.requireRelayBox(w, r, r.pathValue("halvoDeviceId"));
  if (!box) return;
  auto ack = readJSON<jobAck>(w, r);
  if (!ack) return;
  if (!knownResult(ack->Result)) return refuse(w, RefusalKind::BadInput, "unknown result");
  if (!domainCall(
          w, [&] { jobs_->UpdateHalvoJobTargetState(box->OrgID, ack->JobID, box->ID, ack->Result, ack->ErrorCode); }))
    return;
  hub_->Publish(jobKey(ack->JobID), "target", targetEvent("halvoDeviceId", box->ID, *ack));
  w.writeHeader(204);
}

}  // namespace velora::api::v2
