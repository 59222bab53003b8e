// Version-2 programs and media: thin handlers over the domain service, and
// the check that a declared media upload really lies in object storage.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/server.hpp"
#include "api/v2/answer.hpp"
#include "api/upload_check.hpp"
#include "domain/service.hpp"
#include "s3/s3.hpp"

namespace velora::api {

namespace {

struct createProgramRequest {
  std::string Title;
};
void from_json(const json::Value& j, createProgramRequest& r) { json::read(j, "title", r.Title); }

struct copyProgramRequest {
  std::string ZoneID;  // the target zone
};
void from_json(const json::Value& j, copyProgramRequest& r) { json::read(j, "zoneId", r.ZoneID); }

struct reviewMediaRequest {
  std::string Decision;
  std::string Note;
};
void from_json(const json::Value& j, reviewMediaRequest& r) {
  json::read(j, "decision", r.Decision);
  json::read(j, "note", r.Note);
}

// The body of a new media item: a Media record. Identifier, organisation,
// creation time and moderation are set by the service and the MIME type by
// the storage check; they are read only so that a member of the wrong type
// is refused like any other.
struct mediaRequest {
  domain::Media m;
};
void from_json(const json::Value& j, mediaRequest& r) {
  json::read(j, "id", r.m.ID);
  json::read(j, "orgId", r.m.OrgID);
  json::read(j, "name", r.m.Name);
  json::read(j, "type", r.m.Type);
  json::read(j, "fileUrl", r.m.FileURL);
  json::read(j, "checksum", r.m.Checksum);
  json::read(j, "mime", r.m.Mime);
  json::read(j, "bytes", r.m.Bytes);
  json::read(j, "durationSec", r.m.DurationSec);
  json::read(j, "width", r.m.Width);
  json::read(j, "height", r.m.Height);
  json::read(j, "moderationStatus", r.m.ModerationStatus);
  json::read(j, "moderationNote", r.m.ModerationNote);
}

constexpr std::string_view kSHA256Prefix = "sha256:";

// Whether the zone has a schedule entry of the program, has it as default
// program or among its idle programs.
bool homeZoneUses(domain::Service& svc, std::string_view orgID, const domain::Zone& zone,
                  const std::string& programID) {
  if (zone.DefaultProgramID == programID) return true;
  const auto& idle = zone.Gallery.IdleProgramIDs;
  if (std::find(idle.begin(), idle.end(), programID) != idle.end()) return true;
  for (const auto& e : svc.ListEntries(orgID, zone.ID))
    if (e.ProgramID == programID) return true;
  return false;
}

// Proves that a declared media upload lies in object storage: the file URL
// must be under the public base, the stored object must have the declared
// SHA-256 (and size, when above 0), and its first bytes must match the
// name's extension and the declared type ("image" or "video"). On success
// sets mime to the detected MIME type and gives true; otherwise the
// refusal (503 without S3 settings, else 400) has been written.
bool verifyDomainMedia(Server& s, http::ResponseWriter& w, const std::string& fileURL, const std::string& checksum,
                       std::int64_t bytes, const std::string& type, std::string& mime) {
  const s3::Config s3cfg = storageSettings(s.Cfg, s.Http);
  if (!s3cfg.Configured()) {
    writeErr(w, 503, "media can't be recorded: S3 is not configured on this server");
    return false;
  }
  const auto key = s3cfg.KeyFromURL(fileURL);
  if (!key) {
    writeErr(w, 400, "fileUrl must be a file uploaded through the upload screen");
    return false;
  }
  if (!std::string_view(checksum).starts_with(kSHA256Prefix)) {
    writeErr(w, 400, "checksum must be sha256:<64 hex characters>");
    return false;
  }
  if (auto refused = verifyStoredObject(*key, std::string_view(checksum).substr(kSHA256Prefix.size()), bytes,
                                                s.Cfg)) {
    writeErr(w, 400, *refused);
    return false;
  }
  std::string head;
  try {
    head = s3cfg.GetObjectRange(*key, static_cast<std::int64_t>(kUploadSniffBytes));
  } catch (const std::exception&) {
    writeErr(w, 400, "could not read the uploaded file");
    return false;
  }
  std::string detected;
  try {
    detected = checkUpload(*key, head);
  } catch (const UploadRefused& e) {
    writeErr(w, 400, e.what());
    return false;
  }
  const std::string kind = std::string_view(detected).starts_with("video/") ? "video" : "image";
  if (kind != type) {
    writeErr(w, 400, fmt::format("the file is a {}, not a {}", kind, type));
    return false;
  }
  mime = detected;
  return true;
}

}  // namespace

void Server::domainListPrograms(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  const std::string zoneID = r.pathValue("zoneId");
  v2::domainAnswer(w, 200, [&] {
    auto programs = c->Svc->ListPrograms(c->OrgID, zoneID);
    return json::Value{{"programs", listOrNull(programs)}};
  });
}

void Server::domainCreateProgram(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  const std::string zoneID = r.pathValue("zoneId");
  auto req = readJSON<createProgramRequest>(w, r);
  if (!req) return;
  v2::domainAnswer(w, 201, [&] { return c->Svc->CreateProgram(c->OrgID, zoneID, req->Title); });
}

void Server::domainGetProgram(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  const std::string programID = r.pathValue("programId");
  v2::domainAnswer(w, 200, [&] { return c->Svc->GetProgram(c->OrgID, programID); });
}

void Server::domainPutProgram(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  const std::string programID = r.pathValue("programId");
  auto doc = readJSON<domain::ProgramDoc>(w, r);
  if (!doc) return;
  v2::domainAnswer(w, 200, [&] { return c->Svc->SaveProgram(c->OrgID, programID, std::move(*doc)); });
}

void Server::domainDeleteProgram(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  const std::string programID = r.pathValue("programId");
  v2::domainAnswer(w, 204, [&] { c->Svc->DeleteProgram(c->OrgID, programID); });
}

void Server::domainPublishProgram(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  const std::string programID = r.pathValue("programId");
  v2::domainAnswer(w, 200, [&] { return c->Svc->PublishProgram(c->OrgID, programID); });
}

void Server::domainConfirmReview(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  const std::string programID = r.pathValue("programId");
  v2::domainAnswer(w, 200, [&] { return c->Svc->ConfirmReview(c->OrgID, programID); });
}

void Server::domainCopyProgram(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  const std::string programID = r.pathValue("programId");
  auto req = readJSON<copyProgramRequest>(w, r);
  if (!req) return;
  v2::domainAnswer(w, 201, [&] { return c->Svc->CopyProgram(c->OrgID, programID, req->ZoneID); });
}

void Server::domainProgramZones(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  const std::string programID = r.pathValue("programId");
  v2::domainAnswer(w, 200, [&] {
    const auto eligible = c->Svc->EligibleZones(c->OrgID, programID);
    const auto assigned = c->Svc->ProgramAssignedZones(c->OrgID, programID);
    // The service counts the program's own zone as assigned in any case;
    // here it is assigned only when it schedules the program, has it as
    // default or among its idle programs.
    const std::string homeZoneID = c->Svc->GetProgram(c->OrgID, programID).ZoneID;
    json::Value zones = nullptr;
    for (const auto& z : eligible) {
      json::Value opt = z;
      bool isAssigned = std::find(assigned.begin(), assigned.end(), z.ID) != assigned.end();
      if (z.ID == homeZoneID) isAssigned = homeZoneUses(*c->Svc, c->OrgID, z, programID);
      opt["assigned"] = isAssigned;
      zones.push_back(std::move(opt));
    }
    return json::Value{{"zones", std::move(zones)}};
  });
}

void Server::domainListMedia(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  v2::domainAnswer(w, 200, [&] {
    auto media = c->Svc->ListMedia(c->OrgID);
    return json::Value{{"media", listOrNull(media)}};
  });
}

void Server::domainCreateMedia(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  auto req = readJSONWithin<mediaRequest>(w, r, {{"width", kInt32Min, kInt32Max}, {"height", kInt32Min, kInt32Max}});
  if (!req) return;
  domain::Media& m = req->m;
  if (!verifyDomainMedia(*this, w, m.FileURL, m.Checksum, m.Bytes, m.Type, m.Mime)) return;
  auto created = domainCall(w, [&] { return c->Svc->CreateMedia(c->OrgID, std::move(m)); });
  if (created) writeJSON(w, created->created ? 201 : 200, created->media);
}

void Server::domainGetMedia(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  const std::string mediaID = r.pathValue("mediaId");
  v2::domainAnswer(w, 200, [&] { return c->Svc->GetMedia(c->OrgID, mediaID); });
}

void Server::domainReviewMedia(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  const std::string mediaID = r.pathValue("mediaId");
  auto req = readJSON<reviewMediaRequest>(w, r);
  if (!req) return;
  v2::domainAnswer(w, 200, [&] { return c->Svc->ReviewMedia(c->OrgID, mediaID, req->Decision, req->Note); });
}

}  // namespace velora::api
