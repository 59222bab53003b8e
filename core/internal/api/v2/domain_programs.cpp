// Version-2 programs and media: thin handlers over the domain service, and
// the check that a declared media upload really lies in object storage.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/v2/programs.hpp"

#include "api/answers.hpp"
#include "api/support.hpp"
#include "api/upload_check.hpp"
#include "api/v2/answer.hpp"
#include "api/v2/reload.hpp"
#include "api/v2/unavailable.hpp"
#include "config/config.hpp"
#include "domain/displays_service.hpp"
#include "domain/errors.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/schedules_service.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "media/media.hpp"
#include "s3/s3.hpp"

namespace velora::api::v2 {

namespace {

struct createProgramRequest {
  std::string Title;
};
VELORA_JSON_READER(createProgramRequest, field("title", &R::Title))

struct copyProgramRequest {
  std::string ZoneID;  // the target zone
};
VELORA_JSON_READER(copyProgramRequest, field("zoneId", &R::ZoneID))

struct reviewMediaRequest {
  std::string Decision;
  std::string Note;
};
VELORA_JSON_READER(reviewMediaRequest, field("decision", &R::Decision), field("note", &R::Note))

// The body of a new media item: a Media record. Identifier, organisation,
// creation time and moderation are set by the service and the MIME type by
// the storage check; they are read only so that a member of the wrong type
// is refused like any other.
struct mediaRequest {
  domain::Media m;
};
// Read with the record's own field list.
VELORA_JSON_READER(mediaRequest, splice(&R::m))

constexpr std::string_view kSHA256Prefix = "sha256:";

// Whether the zone has a schedule entry of the program, has it as default
// program or among its idle programs.
bool homeZoneUses(domain::ScheduleBook& schedules, std::string_view orgID, const domain::Zone& zone,
                  const std::string& programID) {
  if (zone.DefaultProgramID == programID) return true;
  const auto& idle = zone.Gallery.IdleProgramIDs;
  if (std::find(idle.begin(), idle.end(), programID) != idle.end()) return true;
  for (const auto& e : schedules.ListEntries(orgID, zone.ID))
    if (e.ProgramID == programID) return true;
  return false;
}

}  // namespace

std::vector<Route> Programs::routes() {
  return {
      VELORA_ROUTE("GET /api/v2/zones/{zoneId}/programs", Programs, listPrograms, Guard::apiKey, kDomainNeedsPostgres),
      VELORA_ROUTE("POST /api/v2/zones/{zoneId}/programs", Programs, createProgram, Guard::apiKey,
                   kDomainNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/programs/{programId}", Programs, getProgram, Guard::apiKey, kDomainNeedsPostgres),
      VELORA_ROUTE("PUT /api/v2/programs/{programId}", Programs, putProgram, Guard::apiKey, kDomainNeedsPostgres),
      VELORA_ROUTE("DELETE /api/v2/programs/{programId}", Programs, deleteProgram, Guard::apiKey,
                   kDomainNeedsPostgres),
      VELORA_ROUTE("POST /api/v2/programs/{programId}/publish", Programs, publishProgram, Guard::apiKey,
                   kDomainNeedsPostgres),
      VELORA_ROUTE("POST /api/v2/programs/{programId}/confirm-review", Programs, confirmReview, Guard::apiKey,
                   kDomainNeedsPostgres),
      VELORA_ROUTE("POST /api/v2/programs/{programId}/copy", Programs, copyProgram, Guard::apiKey,
                   kDomainNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/programs/{programId}/zones", Programs, programZones, Guard::apiKey,
                   kDomainNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/media", Programs, listMedia, Guard::apiKey, kDomainNeedsPostgres),
      VELORA_ROUTE("POST /api/v2/media", Programs, createMedia, Guard::apiKey, kDomainNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/media/{mediaId}", Programs, getMedia, Guard::apiKey, kDomainNeedsPostgres),
      VELORA_ROUTE("POST /api/v2/media/{mediaId}/review", Programs, reviewMedia, Guard::apiKey, kDomainNeedsPostgres),
  };
}

// Proves that a declared media upload lies in object storage: the file URL
// must be under the public base, the stored object must have the declared
// SHA-256 (and size, when above 0), and its first bytes must match the
// name's extension and the declared type ("image" or "video"). On success
// sets mime to the detected MIME type and gives true; otherwise the
// refusal (503 without S3 settings or when object storage cannot answer,
// else 400) has been written.
bool Programs::verifyMedia(http::ResponseWriter& w, const std::string& fileURL, const std::string& checksum,
                           std::int64_t bytes, const std::string& type, std::string& mime) const {
  const s3::Config s3cfg = storageSettings(cfg_, http_);
  if (!s3cfg.Configured()) {
    refuse(w, RefusalKind::Unavailable, "media can't be recorded: S3 is not configured on this server");
    return false;
  }
  const auto key = s3cfg.KeyFromURL(fileURL);
  if (!key) {
    refuse(w, RefusalKind::BadInput, "fileUrl must be a file uploaded through the upload screen");
    return false;
  }
  if (!std::string_view(checksum).starts_with(kSHA256Prefix)) {
    refuse(w, RefusalKind::BadInput, "checksum must be sha256:<64 hex characters>");
    return false;
  }
  std::string detected;
  try {
    if (auto refused = verifyStoredObject(*key, std::string_view(checksum).substr(kSHA256Prefix.size()), bytes, cfg_)) {
      refuse(w, RefusalKind::BadInput, *refused);
      return false;
    }
    const std::string head = readUploadHead(s3cfg, *key);
    detected = checkUpload(*key, head);
    checkImagePixels(detected, head, media::pixelBudget(cfg_.MaxImagePixels));
  } catch (const StorageUnavailable& e) {
    refuse(w, RefusalKind::Unavailable, e.what());
    return false;
  } catch (const UploadRefused& e) {
    refuse(w, RefusalKind::BadInput, e.what());
    return false;
  }
  const std::string kind = std::string_view(detected).starts_with("video/") ? "video" : "image";
  if (kind != type) {
    refuse(w, RefusalKind::BadInput, fmt::format("the file is a {}, not a {}", kind, type));
    return false;
  }
  mime = detected;
  return true;
}

namespace {

// Answers the program that change gives and has the boxes of its zone
// reload: what the zone's kiosk menu lists may have changed.
template <typename F>
void answerProgramAndTellBoxes(http::ResponseWriter& w, domain::DisplayKeys* displays, domain::RelayBoxes* boxes,
                               hub::Hub& hub, std::string_view orgID, F&& change) {
  domain::Program p;
  if (!domainCall(w, [&] { p = change(); })) return;
  pushReloadToZoneBoxes(displays, boxes, hub, orgID, p.ZoneID);
  writeJSON(w, 200, p);
}

}  // namespace

void Programs::listPrograms(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string zoneID = r.pathValue("zoneId");
  if (auto programs = domainCall(w, [&] { return programs_->ListPrograms(c.OrgID, zoneID); }))
    writeListJSON(w, 200, "programs", std::move(*programs), true);
}

void Programs::createProgram(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string zoneID = r.pathValue("zoneId");
  auto req = readJSON<createProgramRequest>(w, r);
  if (!req) return;
  domainAnswer(w, 201, [&] { return programs_->CreateProgram(c.OrgID, zoneID, req->Title); });
}

void Programs::getProgram(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string programID = r.pathValue("programId");
  domainAnswer(w, 200, [&] { return programs_->GetProgram(c.OrgID, programID); });
}

void Programs::putProgram(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string programID = r.pathValue("programId");
  auto doc = readJSON<domain::ProgramDoc>(w, r);
  if (!doc) return;
  // Saving makes the program a draft again: it leaves the kiosk menu.
  answerProgramAndTellBoxes(w, displays_.get(), relayBoxes_.get(), *hub_, c.OrgID,
                            [&] { return programs_->SaveProgram(c.OrgID, programID, std::move(*doc)); });
}

void Programs::deleteProgram(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string programID = r.pathValue("programId");
  std::string zoneID;
  if (!domainCall(w, [&] {
        zoneID = programs_->GetProgram(c.OrgID, programID).ZoneID;
        programs_->DeleteProgram(c.OrgID, programID);
      }))
    return;
  pushReloadToZoneBoxes(displays_.get(), relayBoxes_.get(), *hub_, c.OrgID, zoneID);
  w.writeHeader(204);
}

void Programs::publishProgram(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string programID = r.pathValue("programId");
  answerProgramAndTellBoxes(w, displays_.get(), relayBoxes_.get(), *hub_, c.OrgID,
                            [&] { return programs_->PublishProgram(c.OrgID, programID); });
}

void Programs::confirmReview(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string programID = r.pathValue("programId");
  answerProgramAndTellBoxes(w, displays_.get(), relayBoxes_.get(), *hub_, c.OrgID,
                            [&] { return programs_->ConfirmReview(c.OrgID, programID); });
}

void Programs::copyProgram(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string programID = r.pathValue("programId");
  auto req = readJSON<copyProgramRequest>(w, r);
  if (!req) return;
  domainAnswer(w, 201, [&] { return programs_->CopyProgram(c.OrgID, programID, req->ZoneID); });
}

void Programs::programZones(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string programID = r.pathValue("programId");
  domainAnswer(w, 200, [&] {
    const auto eligible = programs_->EligibleZones(c.OrgID, programID);
    const auto assigned = programs_->ProgramAssignedZones(c.OrgID, programID);
    // The service counts the program's own zone as assigned in any case;
    // here it is assigned only when it schedules the program, has it as
    // default or among its idle programs.
    const std::string homeZoneID = programs_->GetProgram(c.OrgID, programID).ZoneID;
    json::Value zones = nullptr;
    for (const auto& z : eligible) {
      json::Value opt = z;
      bool isAssigned = std::find(assigned.begin(), assigned.end(), z.ID) != assigned.end();
      if (z.ID == homeZoneID) isAssigned = homeZoneUses(*schedules_, c.OrgID, z, programID);
      opt["assigned"] = isAssigned;
      zones.push_back(std::move(opt));
    }
    return json::Value{{"zones", std::move(zones)}};
  });
}

void Programs::listMedia(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  if (auto media = domainCall(w, [&] { return programs_->ListMedia(c.OrgID); }))
    writeListJSON(w, 200, "media", std::move(*media), true);
}

void Programs::createMedia(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto req = readJSONWithin<mediaRequest>(w, r, {{"width", kInt32Min, kInt32Max}, {"height", kInt32Min, kInt32Max}});
  if (!req) return;
  domain::Media& m = req->m;
  if (!verifyMedia(w, m.FileURL, m.Checksum, m.Bytes, m.Type, m.Mime)) return;
  auto created = domainCall(w, [&] { return programs_->CreateMedia(c.OrgID, std::move(m)); });
  if (created) writeJSON(w, created->created ? 201 : 200, created->media);
}

void Programs::getMedia(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string mediaID = r.pathValue("mediaId");
  domainAnswer(w, 200, [&] { return programs_->GetMedia(c.OrgID, mediaID); });
}

void Programs::reviewMedia(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string mediaID = r.pathValue("mediaId");
  auto req = readJSON<reviewMediaRequest>(w, r);
  if (!req) return;
  domainAnswer(w, 200, [&] { return programs_->ReviewMedia(c.OrgID, mediaID, req->Decision, req->Note); });
}

}  // namespace velora::api::v2
