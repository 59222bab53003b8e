// An organisation's label wording, debug overlay and default kiosk cover.
// Each write stores the setting and then answers with the setting's read.
#include <exception>
#include <string>

#include "api/server.hpp"
#include "domain/service.hpp"
#include "json/json.hpp"

namespace velora::api {

namespace {

// The label overrides: an object from term to {"singular", "plural"}; null
// counts as no overrides.
struct LabelsBody {
  domain::Labels Overrides;
};
void from_json(const json::Value& j, LabelsBody& b) {
  // Returning here leaves Overrides as default-constructed, so a PUT whose body is null still
  // reaches SetLabelOverrides, with that default value.
  if (j.is_null()) return;
  b.Overrides = j.get<domain::Labels>();
}

struct DebugOverlayBody {
  bool Show = false;
};
void from_json(const json::Value& j, DebugOverlayBody& b) { json::read(j, "show", b.Show); }

struct DefaultCoverBody {
  std::string MediaID;
};
void from_json(const json::Value& j, DefaultCoverBody& b) { json::read(j, "mediaId", b.MediaID); }

}  // namespace

// Also runs as the last step of domainPutLabels, on a request whose body is already consumed, so
// it must not read the body.
void Server::domainGetLabels(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  try {
    writeJSON(w, 200, json::Value(c->Svc->Labels(c->OrgID)));
  } catch (...) {
    domainFail(w, std::current_exception());
  }
}

void Server::domainPutLabels(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  auto body = readJSON<LabelsBody>(w, r);
  // readJSON has already written the 400 or 413 by now; writing anything more would be a second
  // answer.
  if (!body) return;
  try {
    c->Svc->SetLabelOverrides(c->OrgID, body->Overrides);
  } catch (...) {
    // Leaving here keeps a failed write from going on to the read below, which would answer again.
    return domainFail(w, std::current_exception());
  }
  // Answers with what the service now gives, not an echo of the body. If this read fails, the
  // caller gets an error although the overrides were stored.
  domainGetLabels(w, r);
}

void Server::domainGetDebugOverlay(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  try {
    json::Value out = json::Value::object();
    // The member matches the one DebugOverlayBody reads: a PUT of {"show": true} is answered
    // {"show": true} once stored.
    out["show"] = c->Svc->ShowDebugOverlay(c->OrgID);
    writeJSON(w, 200, out);
  } catch (...) {
    domainFail(w, std::current_exception());
  }
}

void Server::domainPutDebugOverlay(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  auto body = readJSON<DebugOverlayBody>(w, r);
  if (!body) return;
  try {
    c->Svc->SetShowDebugOverlay(c->OrgID, body->Show);
  } catch (...) {
    return domainFail(w, std::current_exception());
  }
  domainGetDebugOverlay(w, r);
}

void Server::domainGetDefaultCover(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  try {
    json::Value out = json::Value::object();
    out["mediaId"] = c->Svc->DefaultCoverMediaID(c->OrgID);
    writeJSON(w, 200, out);
  } catch (...) {
    domainFail(w, std::current_exception());
  }
}

void Server::domainPutDefaultCover(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  // The request check comes before readJSON, so a caller turned away here never has its body
  // decoded.
  if (!c) return;
  auto body = readJSON<DefaultCoverBody>(w, r);
  if (!body) return;
  try {
    c->Svc->SetDefaultCoverMediaID(c->OrgID, body->MediaID);
  } catch (...) {
    return domainFail(w, std::current_exception());
  }
  domainGetDefaultCover(w, r);
}

}  // namespace velora::api
