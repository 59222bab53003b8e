// An organisation's label wording, debug overlay and default kiosk cover.
// Each write stores the setting and then answers with the setting's read.
#include <exception>
#include <string>

#include "api/server.hpp"
#include "api/v2/answer.hpp"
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

void Server::domainGetLabels(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  v2::domainAnswer(w, 200, [&] { return json::Value(c->Svc->Labels(c->OrgID)); });
}

void Server::domainPutLabels(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  auto body = readJSON<LabelsBody>(w, r);
  if (!body) return;
  if (!domainCall(w, [&] { c->Svc->SetLabelOverrides(c->OrgID, body->Overrides); })) return;
  domainGetLabels(w, r);
}

void Server::domainGetDebugOverlay(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  v2::domainAnswer(w, 200, [&] {
    json::Value out = json::Value::object();
    out["show"] = c->Svc->ShowDebugOverlay(c->OrgID);
    return out;
  });
}

void Server::domainPutDebugOverlay(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  auto body = readJSON<DebugOverlayBody>(w, r);
  if (!body) return;
  if (!domainCall(w, [&] { c->Svc->SetShowDebugOverlay(c->OrgID, body->Show); })) return;
  domainGetDebugOverlay(w, r);
}

void Server::domainGetDefaultCover(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  v2::domainAnswer(w, 200, [&] {
    json::Value out = json::Value::object();
    out["mediaId"] = c->Svc->DefaultCoverMediaID(c->OrgID);
    return out;
  });
}

void Server::domainPutDefaultCover(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  auto body = readJSON<DefaultCoverBody>(w, r);
  if (!body) return;
  if (!domainCall(w, [&] { c->Svc->SetDefaultCoverMediaID(c->OrgID, body->MediaID); })) return;
  domainGetDefaultCover(w, r);
}

}  // namespace velora::api
