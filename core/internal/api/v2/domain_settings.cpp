// An organisation's label wording, debug overlay and default kiosk cover.
// Each write stores the setting and then answers with the setting's read.
#include <exception>
#include <string>

#include "api/v2/settings.hpp"

#include "api/answers.hpp"
#include "api/v2/answer.hpp"
#include "api/v2/unavailable.hpp"
#include "domain/errors.hpp"
#include "domain/org_settings_service.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace velora::api::v2 {

namespace {

// The label overrides: an object from term to {"singular", "plural"}; null
// counts as no overrides.
struct LabelsBody {
  domain::Labels Overrides;
};
void from_json(const json::Value& j, LabelsBody& b) {
  // Leaves Overrides default-constructed, so a null body reaches SetLabelOverrides as a value
  // instead of going through the Labels conversion below.
  if (j.is_null()) return;
  // A body of the wrong shape fails in this conversion, before any service call: [] or
  // {"zone":"Room"} ends as a 400 from putLabels.
  b.Overrides = j.get<domain::Labels>();
}

struct DebugOverlayBody {
  // An omitted key keeps this initial value, so a write always sets the flag: there is no way to
  // say "leave it as it is".
  bool Show = false;
};
VELORA_JSON_READER(DebugOverlayBody, field("show", &R::Show))

struct DefaultCoverBody {
  // Empty means no default cover; an omitted key therefore clears the setting.
  std::string MediaID;
};
VELORA_JSON_READER(DefaultCoverBody, field("mediaId", &R::MediaID))

}  // namespace

std::vector<Route> Settings::routes() {
  // Reads take Guard::apiKey and writes Guard::apiKeyNoEditor, so an editor can see all three
  // settings but gets a 403 on each PUT.
  return {
      VELORA_ROUTE("GET /api/v2/labels", Settings, getLabels, Guard::apiKey, kDomainNeedsPostgres),
      VELORA_ROUTE("PUT /api/v2/labels", Settings, putLabels, Guard::apiKeyNoEditor, kDomainNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/debug-overlay", Settings, getDebugOverlay, Guard::apiKey, kDomainNeedsPostgres),
      VELORA_ROUTE("PUT /api/v2/debug-overlay", Settings, putDebugOverlay, Guard::apiKeyNoEditor,
                   kDomainNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/kiosk-default-cover", Settings, getDefaultCover, Guard::apiKey, kDomainNeedsPostgres),
      VELORA_ROUTE("PUT /api/v2/kiosk-default-cover", Settings, putDefaultCover, Guard::apiKeyNoEditor,
                   kDomainNeedsPostgres),
  };
}

void Settings::getLabels(http::ResponseWriter& w, http::Request&, const Caller& c) {
  domainAnswer(w, 200, [&] { return json::Value(settings_->Labels(c.OrgID)); });
}

void Settings::putLabels(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto body = readJSON<LabelsBody>(w, r);
  if (!body) return;
  if (!domainCall(w, [&] { settings_->SetLabelOverrides(c.OrgID, body->Overrides); })) return;
  // Answers with the wording in effect, not the overrides as sent: after
  // {"zone":{"singular":"Room","plural":""}} the reply carries the profile's plural for zone.
  getLabels(w, r, c);
}

void Settings::getDebugOverlay(http::ResponseWriter& w, http::Request&, const Caller& c) {
  domainAnswer(w, 200, [&] {
    json::Value out = json::Value::object();
    out["show"] = settings_->ShowDebugOverlay(c.OrgID);
    return out;
  });
}

void Settings::putDebugOverlay(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto body = readJSON<DebugOverlayBody>(w, r);
  if (!body) return;
  // When this returns false the error answer is already written, so the read below must not run
  // and write a second one.
  if (!domainCall(w, [&] { settings_->SetShowDebugOverlay(c.OrgID, body->Show); })) return;
  getDebugOverlay(w, r, c);
}

void Settings::getDefaultCover(http::ResponseWriter& w, http::Request&, const Caller& c) {
  domainAnswer(w, 200, [&] {
    json::Value out = json::Value::object();
    out["mediaId"] = settings_->DefaultCoverMediaID(c.OrgID);
    return out;
  });
}

void Settings::putDefaultCover(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto body = readJSON<DefaultCoverBody>(w, r);
  if (!body) return;
  // The service refuses an unknown or unapproved item here; that becomes a 400 and the earlier
  // cover stays.
  if (!domainCall(w, [&] { settings_->SetDefaultCoverMediaID(c.OrgID, body->MediaID); })) return;
  getDefaultCover(w, r, c);
}

}  // namespace velora::api::v2
