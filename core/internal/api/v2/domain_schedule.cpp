// What a zone plays over time: schedule entries and overrides, the default
// program, the touch-kiosk gallery settings, and the console's view of what
// plays at an instant. Every change that can alter a zone's manifest reloads
// the zone's displays and relay boxes without the immediate flag.
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "api/v2/schedules.hpp"

#include "api/answers.hpp"
#include "api/v2/answer.hpp"
#include "api/v2/reload.hpp"
#include "api/v2/unavailable.hpp"
#include "domain/displays_service.hpp"
#include "domain/errors.hpp"
#include "domain/manifests_service.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/schedules_service.hpp"
#include "domain/sites_zones_service.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace velora::api::v2 {

namespace {

// POST /api/v2/zones/{zoneId}/entries.
struct entryCreateRequest {
  // A missing or empty kind becomes "schedule" in createEntry, so a caller may leave it out.
  std::string Kind;
  std::string ProgramID;
  std::string StartsLocal;
  std::string EndsLocal;
  std::string Recurrence;
  std::string UntilDate;
  // Empty when the body has no "grid". A grid body may leave out startsLocal and endsLocal, since
  // its rows carry their own start and end times.
  std::optional<domain::GridSpec> Grid;
};
VELORA_JSON_READER(entryCreateRequest, field("kind", &R::Kind), field("programId", &R::ProgramID),
                   field("startsLocal", &R::StartsLocal), field("endsLocal", &R::EndsLocal),
                   field("recurrence", &R::Recurrence), field("untilDate", &R::UntilDate),
                   field("grid", &R::Grid))

// PATCH /api/v2/entries/{entryId}: "enabled" must be given.
struct entryEnableRequest {
  // Optional so that a missing or null value can be told apart from false; with a plain bool, an
  // empty body would switch the entry off.
  std::optional<bool> Enabled;
};
VELORA_JSON_READER(entryEnableRequest, field("enabled", &R::Enabled))

// PUT /api/v2/zones/{zoneId}/default.
struct defaultProgramRequest {
  // An empty string is a valid value here: it clears the zone's default program.
  std::string ProgramID;
};
VELORA_JSON_READER(defaultProgramRequest, field("programId", &R::ProgramID))

// An RFC 3339 time with the UTC offset it was written in (in seconds).
struct offsetInstant {
  timeutil::Instant at;
  // Local time minus UTC, so east of Greenwich is positive. It affects how the time is written
  // back, while the instant in "at" is what gets resolved.
  std::chrono::seconds offset{0};
};

// Parses an RFC 3339 time and keeps its offset ("Z" is 0).
std::optional<offsetInstant> parseWithOffset(std::string_view text) {
  // The full parse comes first because the code below reads characters by position and relies on
  // the text having been accepted as a time.
  auto at = timeutil::parseRFC3339(text);
  if (!at) return std::nullopt;
  offsetInstant out{*at};
  const char last = text.back();
  if (last == 'Z' || last == 'z') return out;
  // A parsed time that does not end in Z ends in "+HH:MM" or "-HH:MM".
  if (text.size() < 6) return std::nullopt;
  // For "2026-10-07T12:00:00+02:00" the tail is "+02:00": the sign at index 0, hours at 1 and 2,
  // the colon at 3, minutes at 4 and 5.
  const auto tail = text.substr(text.size() - 6);
  if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':') return std::nullopt;
  // The digits are converted without a check of their own; this relies on the parser having
  // accepted them.
  const int hh = (tail[1] - '0') * 10 + (tail[2] - '0');
  const int mm = (tail[4] - '0') * 10 + (tail[5] - '0');
  out.offset = std::chrono::seconds(hh * 3600 + mm * 60);
  // The sign is applied to the finished sum so that it covers the minutes too: "-04:30" gives 4 *
  // 3600 + 30 * 60 = 16200, then -16200 seconds.
  if (tail[0] == '-') out.offset = -out.offset;
  return out;
}

// The instant in its offset with whole seconds: 2026-10-07T12:00:00+02:00, or
// with "Z" when the offset is zero.
std::string formatWithOffset(const offsetInstant& t) {
  // Adding the offset to the UTC time gives the wall clock the caller wrote: 10:00:00.75 UTC is
  // floored to 10:00:00 and with +7200 seconds prints as 12:00:00.
  const auto local = date::floor<std::chrono::seconds>(t.at.tp) + t.offset;
  std::string out = timeutil::formatSeconds("%Y-%m-%dT%H:%M:%S", local);
  if (t.offset == std::chrono::seconds(0)) return out + "Z";
  // The sign is printed separately, so the division must work on a positive number: -16200 becomes
  // 16200, which gives 4 hours and 1800 / 60 = 30 minutes, printed as "-04:30".
  const auto total = std::chrono::abs(t.offset).count();
  return out + fmt::format("{}{:02}:{:02}", t.offset.count() < 0 ? '-' : '+', total / 3600, (total % 3600) / 60);
}

}  // namespace

// Gallery settings carry the stricter guard, which answers an editor with 403; the other routes
// here accept editors as well as admins.
std::vector<Route> Schedules::routes() {
  return {
      VELORA_ROUTE("GET /api/v2/zones/{zoneId}/entries", Schedules, listEntries, Guard::apiKey, kDomainNeedsPostgres),
      VELORA_ROUTE("POST /api/v2/zones/{zoneId}/entries", Schedules, createEntry, Guard::apiKey,
                   kDomainNeedsPostgres),
      VELORA_ROUTE("DELETE /api/v2/entries/{entryId}", Schedules, deleteEntry, Guard::apiKey, kDomainNeedsPostgres),
      VELORA_ROUTE("PATCH /api/v2/entries/{entryId}", Schedules, setEntryEnabled, Guard::apiKey,
                   kDomainNeedsPostgres),
      VELORA_ROUTE("PUT /api/v2/zones/{zoneId}/default", Schedules, setDefault, Guard::apiKey, kDomainNeedsPostgres),
      VELORA_ROUTE("PUT /api/v2/zones/{zoneId}/gallery-settings", Schedules, setGallerySettings,
                   Guard::apiKeyNoEditor, kDomainNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/zones/{zoneId}/now", Schedules, now, Guard::apiKey, kDomainNeedsPostgres),
  };
}

// A zone without entries is answered as {"entries":null}, not as an empty array, and clients have
// to accept that.
void Schedules::listEntries(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  domainAnswer(w, 200, [&] {
    json::Value out = json::Value::object();
    out["entries"] = listOrNull(schedules_->ListEntries(c.OrgID, r.pathValue("zoneId")));
    return out;
  });
}

void Schedules::createEntry(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto body = readJSON<entryCreateRequest>(w, r);
  if (!body) return;
  if (body->Kind.empty()) body->Kind = "schedule";
  if (body->Recurrence.empty()) body->Recurrence = "none";
  domain::Entry entry;
  // When the service refuses, domainCall has already written the error answer and returns false.
  // The handler must then return at once, or it would send a reload for a change that was not made
  // and write a second answer.
  if (!domainCall(w, [&] {
    entry = schedules_->CreateEntry(c.OrgID, r.pathValue("zoneId"), body->Kind, body->ProgramID,
                                     body->StartsLocal, body->EndsLocal, body->Recurrence, body->UntilDate,
                                     body->Grid, std::nullopt);
  }))
    return;
  // The reload follows the successful call, so displays are not told to fetch a manifest before
  // the change is made.
  pushReloadToZone(displays_.get(), relayBoxes_.get(), *hub_, c.OrgID, entry.ZoneID, false);
  writeJSON(w, 201, entry);
}

void Schedules::deleteEntry(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  std::string zoneID;
  // The path names just the entry, so the zone to reload has to come from the service's return
  // value; once the entry is deleted it could not be looked up by its id.
  if (!domainCall(w, [&] { zoneID = schedules_->DeleteEntry(c.OrgID, r.pathValue("entryId")); })) return;
  pushReloadToZone(displays_.get(), relayBoxes_.get(), *hub_, c.OrgID, zoneID, false);
  w.writeHeader(204);
}

void Schedules::setEntryEnabled(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto body = readJSON<entryEnableRequest>(w, r);
  if (!body) return;
  // This tests whether a value was given, not what it is: {"enabled":false} passes, while {} and
  // {"enabled":null} are refused.
  if (!body->Enabled) {
    refuse(w, RefusalKind::BadInput, R"(body must be {"enabled": true} or {"enabled": false})");
    return;
  }
  domain::Entry entry;
  // The service refuses entries that are not grids with a 400, and that path sends no reload.
  if (!domainCall(w, [&] { entry = schedules_->SetEntryEnabled(c.OrgID, r.pathValue("entryId"), *body->Enabled); })) return;
  pushReloadToZone(displays_.get(), relayBoxes_.get(), *hub_, c.OrgID, entry.ZoneID, false);
  writeJSON(w, 200, entry);
}

void Schedules::setDefault(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto body = readJSON<defaultProgramRequest>(w, r);
  if (!body) return;
  domain::Zone zone;
  if (!domainCall(w, [&] { zone = schedules_->SetDefaultProgram(c.OrgID, r.pathValue("zoneId"), body->ProgramID); })) return;
  pushReloadToZone(displays_.get(), relayBoxes_.get(), *hub_, c.OrgID, zone.ID, false);
  writeJSON(w, 200, zone);
}

void Schedules::setGallerySettings(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  // The six numbers are held to the 32-bit range while the body is read. Rules about their
  // content, such as needing at least one idle program, are left to the service call below.
  auto body = readJSONWithin<domain::GallerySettings>(w, r,
                                                       {{"idleRotationSeconds", kInt32Min, kInt32Max},
                                                        {"galleryDurationDefaultMin", kInt32Min, kInt32Max},
                                                        {"galleryDurationMinMin", kInt32Min, kInt32Max},
                                                        {"galleryDurationMaxMin", kInt32Min, kInt32Max},
                                                        {"idleWarningSeconds", kInt32Min, kInt32Max},
                                                        {"idleTimeoutSeconds", kInt32Min, kInt32Max}});
  if (!body) return;
  domain::Zone zone;
  if (!domainCall(w, [&] { zone = sites_->SetGallerySettings(c.OrgID, r.pathValue("zoneId"), *body); })) return;
  pushReloadToZone(displays_.get(), relayBoxes_.get(), *hub_, c.OrgID, zone.ID, false);
  writeJSON(w, 200, zone);
}

void Schedules::now(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  // Without "at" the server's clock is used with a zero offset, so the answer's time ends in "Z".
  offsetInstant at{now_()};
  // An empty "at=" counts as not given. A plus sign in the offset must arrive as %2B, because a
  // bare one is decoded as a space and the time is then refused.
  if (const auto text = r.queryValue("at"); !text.empty()) {
    auto parsed = parseWithOffset(text);
    if (!parsed) {
      refuse(w, RefusalKind::BadInput, "at must be an RFC 3339 time, such as 2026-10-07T10:00:00Z");
      return;
    }
    at = *parsed;
  }
  domainAnswer(w, 200, [&] {
    json::Value out = json::Value::object();
    // The time is echoed in the caller's offset, but the zone is resolved at the instant itself:
    // 12:00+02:00 is looked up as 10:00 UTC.
    out["at"] = formatWithOffset(at);
    out["plays"] = manifests_->Resolve(c.OrgID, r.pathValue("zoneId"), at.at);
    return out;
  });
}

}  // namespace velora::api::v2
