/*
 * Stores an organisation's media items in Postgres and reads them back with the programs that
 * place them. Creating checks the input, looks for a stored item with the same checksum, and only
 * then asks the moderator for a verdict and inserts. Reads turn rows into Media through scanMedia,
 * then fill UsedIn from a second query grouped by media ID. A review changes the item and, when it
 * blocks, the programs placing it in one transaction. Queries are bound to orgID, so another
 * organisation's item looks missing.
 */
#include "domain/media.hpp"

#include <fmt/format.h>

#include "domain/internal.hpp"
#include "domain/moderator.hpp"
#include "domain/programs_media_service.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "pg/pg.hpp"
#include "text/text.hpp"

namespace velora::domain {

// These records set the JSON keys. MediaTest compares an encoded Media, key order included, with
// an exact string.
VELORA_JSON_RECORD(ProgramRef, field("id", &R::ID), field("title", &R::Title), field("zoneId", &R::ZoneID))

VELORA_JSON_RECORD(Media, field("id", &R::ID), field("orgId", &R::OrgID), field("name", &R::Name),
                   field("type", &R::Type), field("fileUrl", &R::FileURL), field("checksum", &R::Checksum),
                   omitEmpty("mime", &R::Mime), field("bytes", &R::Bytes), field("durationSec", &R::DurationSec),
                   field("width", &R::Width), field("height", &R::Height),
                   field("moderationStatus", &R::ModerationStatus), omitEmpty("moderationNote", &R::ModerationNote),
                   field("createdAt", &R::CreatedAt), field("usedIn", &R::UsedIn))

Media scanMedia(const pg::Row& row) {
  // Columns are read by name, so their order in mediaColumns is free, but a column read here must
  // also be listed there.
  Media m;
  m.ID = row.get<std::string>("id");
  m.OrgID = row.get<std::string>("org_id");
  m.Name = row.get<std::string>("name");
  m.Type = row.get<std::string>("type");
  m.FileURL = row.get<std::string>("file_url");
  m.Checksum = row.get<std::string>("checksum");
  m.Mime = row.get<std::string>("mime");
  m.Bytes = row.get<std::int64_t>("bytes");
  m.DurationSec = row.get<double>("duration_sec");
  m.Width = row.get<int>("width");
  m.Height = row.get<int>("height");
  m.ModerationStatus = row.get<std::string>("moderation_status");
  m.ModerationNote = row.get<std::string>("moderation_note");
  m.CreatedAt = row.get<timeutil::Instant>("created_at");
  return m;
}

namespace {

// Programs placing media, one entry per (media, program), by program title
// then ID. Placements without a media item are left out.
constexpr const char* usageSQL =
    "SELECT DISTINCT pl.media_id, p.id, p.title, p.zone_id "
    "FROM placement pl JOIN scene s ON s.id = pl.scene_id JOIN program p ON p.id = s.program_id "
    "WHERE pl.org_id = $1 AND p.org_id = $1 AND pl.media_id IS NOT NULL "
    "ORDER BY p.title, p.id";
// The equality on $2 already drops placements with a null media_id. media_id stays in the list
// because collectUsage groups by it.
constexpr const char* usageOfOneSQL =
    "SELECT DISTINCT pl.media_id, p.id, p.title, p.zone_id "
    "FROM placement pl JOIN scene s ON s.id = pl.scene_id JOIN program p ON p.id = s.program_id "
    "WHERE pl.org_id = $1 AND p.org_id = $1 AND pl.media_id = $2 "
    "ORDER BY p.title, p.id";

// Appending keeps the query's title order within each item's list. An item that no program places
// gets no key, so callers use find and supply an empty list themselves.
std::map<std::string, std::vector<ProgramRef>> collectUsage(const pg::Result& res) {
  std::map<std::string, std::vector<ProgramRef>> out;
  for (pg::Row row : res)
    out[row.get<std::string>("media_id")].push_back(ProgramRef{.ID = row.get<std::string>("id"),
                                                               .Title = row.get<std::string>("title"),
                                                               .ZoneID = row.get<std::string>("zone_id")});
  return out;
}

}  // namespace

// One query covers the whole organisation, which spares ListMedia a query per item.
std::map<std::string, std::vector<ProgramRef>> ProgramsMedia::mediaUsage(std::string_view orgID) {
  return collectUsage(db->exec(usageSQL, {orgID}));
}

// Postgres sorts false before true, so a row whose name is not the tile name comes first. Throws
// NotFound when nothing matches, which CreateMedia takes as leave to insert.
Media ProgramsMedia::mediaByChecksum(std::string_view orgID, std::string_view checksum) {
  // Only generated wall tiles may share a checksum; an uploaded item wins
  // over them, then the oldest row.
  pg::Result res = db->exec(std::string("SELECT ") + mediaColumns +
                                " FROM media WHERE org_id = $1 AND checksum = $2 "
                                "ORDER BY (name = 'video wall tile'), created_at, id LIMIT 1",
                            {orgID, checksum});
  if (res.empty()) throw NotFound();
  return scanMedia(res[0]);
}

CreatedMedia ProgramsMedia::CreateMedia(std::string_view orgID, Media m) {
  // Trimming comes before the emptiness check, so a name of three spaces is refused. The first
  // failing check decides the message.
  m.Name = text::trimSpace(m.Name);
  if (m.Name.empty()) throw ValidationError("media needs a name");
  if (m.Type != "image" && m.Type != "video") throw ValidationError("type must be image or video");
  if (m.FileURL.empty()) throw ValidationError("media needs a file URL");
  if (!isChecksum(m.Checksum)) throw ValidationError("checksum must be sha256:<64 hex characters>");

  // A match returns the stored item as it is: the new name and URL are dropped and the moderator
  // is not asked. Errors other than NotFound pass through.
  try {
    return CreatedMedia{mediaByChecksum(orgID, m.Checksum), false};
  } catch (const NotFound&) {
  }

  // Values the caller put in these fields are overwritten. The ID must be set before Submit, which
  // receives the item.
  m.ID = newID("med");
  m.OrgID = std::string(orgID);
  m.CreatedAt = now();
  m.UsedIn.reset();
  // Submit runs before the INSERT, so if it throws, no row is stored.
  moderation::Verdict v = moderator_->Submit(orgID, m);
  m.ModerationStatus = v.status;
  m.ModerationNote = v.note;

  // Values are bound by position and must stay in the order of the column list.
  db->exec(
      "INSERT INTO media (id, org_id, name, type, file_url, checksum, mime, bytes, duration_sec, width, height, "
      "moderation_status, moderation_note, created_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)",
      {m.ID, m.OrgID, m.Name, m.Type, m.FileURL, m.Checksum, m.Mime, m.Bytes, m.DurationSec, m.Width, m.Height,
       m.ModerationStatus, m.ModerationNote, m.CreatedAt});
  return CreatedMedia{std::move(m), true};
}

std::vector<Media> ProgramsMedia::ListMedia(std::string_view orgID) {
  pg::Result res = db->exec(
      fmt::format("SELECT {} FROM media WHERE org_id = $1 ORDER BY created_at DESC, id DESC", mediaColumns), {orgID});
  std::vector<Media> out;
  // With no items there is nothing to attach usage to, so the second query is skipped.
  if (res.empty()) return out;
  auto usage = mediaUsage(orgID);
  out.reserve(res.rows());
  for (pg::Row row : res) {
    Media m = scanMedia(row);
    auto it = usage.find(m.ID);
    // An unused item gets an empty list rather than an unset one, so JSON shows [] and not null.
    // Moving is fine because the map is local to this call.
    m.UsedIn = it == usage.end() ? std::vector<ProgramRef>{} : std::move(it->second);
    out.push_back(std::move(m));
  }
  return out;
}

Media ProgramsMedia::GetMedia(std::string_view orgID, std::string_view mediaID) {
  pg::Result res =
      db->exec(std::string("SELECT ") + mediaColumns + " FROM media WHERE id = $2 AND org_id = $1", {orgID, mediaID});
  if (res.empty()) throw NotFound();
  Media m = scanMedia(res[0]);
  // The result holds at most one key, the requested item.
  auto usage = collectUsage(db->exec(usageOfOneSQL, {orgID, mediaID}));
  auto it = usage.find(m.ID);
  m.UsedIn = it == usage.end() ? std::vector<ProgramRef>{} : std::move(it->second);
  return m;
}

Media ProgramsMedia::ReviewMedia(std::string_view orgID, std::string_view mediaID, std::string_view decision,
                                 std::string_view note) {
  if (decision != "approved" && decision != "blocked") throw ValidationError("decision must be approved or blocked");
  std::string trimmed = text::trimSpace(note);
  // The trimmed note is tested, so blanks do not count as a reason. An approval may have an empty
  // note, which then replaces the old one.
  if (decision == "blocked" && trimmed.empty()) throw ValidationError("say why the media is blocked");

  // The item's status and the programs' return to draft are committed together.
  pg::Tx tx = db->begin();
  pg::Result upd = tx.exec(
      "UPDATE media SET moderation_status = $3, moderation_note = $4 WHERE id = $2 AND org_id = $1",
      {orgID, mediaID, decision, trimmed});
  // No row matches for an unknown ID or one of another organisation; both leave before any program
  // is touched.
  if (upd.rowsAffected() == 0) throw NotFound();
  if (decision == "blocked") {
    tx.exec(
        "UPDATE program SET needs_review = true, status = 'draft', updated_at = $3 "
        "WHERE org_id = $1 AND id IN (SELECT s.program_id FROM scene s JOIN placement pl ON pl.scene_id = s.id "
        "WHERE pl.org_id = $1 AND s.org_id = $1 AND pl.media_id = $2)",
        {orgID, mediaID, now()});
  }
  tx.commit();
  // Read after the commit, because GetMedia queries through db and not through tx; it also fills
  // UsedIn.
  return GetMedia(orgID, mediaID);
}

}  // namespace velora::domain
