#include "domain/service.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "domain/service.hpp"
#include "text/text.hpp"

namespace velora::domain {

namespace {

// The program query's columns, which scanProgramRow reads by name. The
// scene count is counted on every read, never stored.
constexpr std::string_view programColumns =
    "p.id, p.org_id, p.zone_id, p.title, p.status, p.loop, p.empty_slot_policy, "
    "COALESCE(p.cover_media_id, '') AS cover_media_id, p.category, p.summary, "
    "(SELECT count(*) FROM scene s WHERE s.program_id = p.id AND s.org_id = p.org_id) AS scene_count, "
    "p.slot_count, p.needs_review, p.created_at, p.updated_at";

std::string programQuery(std::string_view where) {
  return fmt::format("SELECT {} FROM program p WHERE {}", programColumns, where);
}

// One row of the program query; the scenes are left unset.
Program scanProgramRow(const pg::Row& r) {
  Program p;
  p.ID = r.get<std::string>("id");
  p.OrgID = r.get<std::string>("org_id");
  p.ZoneID = r.get<std::string>("zone_id");
  p.Title = r.get<std::string>("title");
  p.Status = r.get<std::string>("status");
  p.Loop = r.get<bool>("loop");
  p.EmptySlotPolicy = r.get<std::string>("empty_slot_policy");
  p.CoverMediaID = r.get<std::string>("cover_media_id");
  p.Category = r.get<std::string>("category");
  p.Summary = r.get<std::string>("summary");
  p.SceneCount = r.get<std::int64_t>("scene_count");
  p.SlotCount = r.get<std::int64_t>("slot_count");
  p.NeedsReview = r.get<bool>("needs_review");
  p.CreatedAt = r.get<timeutil::Instant>("created_at");
  p.UpdatedAt = r.get<timeutil::Instant>("updated_at");
  return p;
}

// The program's scenes by seq, each with its placements by slot number, read
// in one statement so that they come from one snapshot. A program without
// scenes gets an empty list, a scene without placements an empty one.
template <class DB>
std::vector<Scene> loadScenes(DB& db, std::string_view programID, std::string_view orgID) {
  pg::Result res = db.exec(
      "SELECT s.id, s.seq, s.duration_sec, s.transition, "
      "pl.slot_no, COALESCE(pl.media_id, '') AS media_id, pl.fit, pl.row_span, pl.col_span, pl.audio_slot_no "
      "FROM scene s LEFT JOIN placement pl ON pl.scene_id = s.id AND pl.org_id = s.org_id "
      "WHERE s.program_id = $1 AND s.org_id = $2 ORDER BY s.seq, pl.slot_no",
      {programID, orgID});
  std::vector<Scene> scenes;
  std::string lastScene;
  for (const pg::Row& r : res) {
    std::string sceneID = r.get<std::string>("id");
    if (scenes.empty() || sceneID != lastScene) {
      Scene sc;
      sc.Seq = r.get<std::int64_t>("seq");
      sc.DurationSec = r.get<double>("duration_sec");
      sc.Transition = r.get<std::string>("transition");
      scenes.push_back(std::move(sc));
      lastScene = std::move(sceneID);
    }
    if (r.isNull("slot_no")) continue;  // a scene without placements
    Placement p;
    p.SlotNo = r.get<std::int64_t>("slot_no");
    p.MediaID = r.get<std::string>("media_id");
    p.Fit = r.get<std::string>("fit");
    p.RowSpan = r.get<std::int64_t>("row_span");
    p.ColSpan = r.get<std::int64_t>("col_span");
    p.AudioSlotNo = r.get<std::int64_t>("audio_slot_no");
    scenes.back().Placements.push_back(std::move(p));
  }
  return scenes;
}

std::optional<std::string> nullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

void insertProgram(pg::Tx& tx, const Program& p) {
  tx.exec(
      "INSERT INTO program (id, org_id, zone_id, title, status, loop, empty_slot_policy, slot_count, needs_review, "
      "created_at, updated_at, cover_media_id, category, summary) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)",
      {p.ID, p.OrgID, p.ZoneID, p.Title, p.Status, p.Loop, p.EmptySlotPolicy, p.SlotCount, p.NeedsReview, p.CreatedAt,
       p.UpdatedAt, nullIfEmpty(p.CoverMediaID), p.Category, p.Summary});
}

// Rows of a multi-row INSERT: each statement carries up to rowsPerInsert
// rows, so a long program costs a few round trips rather than one per row.
class BatchInsert {
 public:
  static constexpr std::size_t rowsPerInsert = 1000;

  BatchInsert(pg::Tx& tx, std::string_view head, std::size_t columns) : tx_(tx), head_(head), columns_(columns) {}

  void add(std::initializer_list<pg::Param> row) {
    params_.insert(params_.end(), row.begin(), row.end());
    if (params_.size() >= rowsPerInsert * columns_) flush();
  }

  // Sends the rows not yet sent; the statement's error is the caller's.
  void flush() {
    if (params_.empty()) return;
    std::string sql(head_);
    sql += " VALUES ";
    for (std::size_t i = 0; i < params_.size(); ++i) {
      if (i % columns_ == 0) sql += i == 0 ? "(" : "), (";
      else sql += ", ";
      sql += fmt::format("${}", i + 1);
    }
    sql += ")";
    std::vector<pg::Param> params = std::move(params_);
    params_.clear();
    tx_.exec(sql, params);
  }

 private:
  pg::Tx& tx_;
  std::string_view head_;
  std::size_t columns_;
  std::vector<pg::Param> params_;
};

// Inserts the scenes and their placements with new identifiers, in batches
// (scenes before their placements); the first failing statement ends it with
// its error.
void insertScenes(pg::Tx& tx, std::string_view orgID, std::string_view programID, const std::vector<Scene>& scenes) {
  BatchInsert sceneRows(tx, "INSERT INTO scene (id, org_id, program_id, seq, duration_sec, transition)", 6);
  BatchInsert placementRows(
      tx, "INSERT INTO placement (id, org_id, scene_id, slot_no, media_id, fit, row_span, col_span, audio_slot_no)", 9);
  std::vector<std::string> sceneIDs;
  sceneIDs.reserve(scenes.size());
  for (const Scene& sc : scenes) {
    sceneIDs.push_back(newID("scn"));
    sceneRows.add({sceneIDs.back(), orgID, programID, sc.Seq, sc.DurationSec, sc.Transition});
  }
  sceneRows.flush();
  for (std::size_t i = 0; i < scenes.size(); ++i)
    for (const Placement& p : scenes[i].Placements)
      placementRows.add({newID("plc"), orgID, sceneIDs[i], p.SlotNo, nullIfEmpty(p.MediaID), p.Fit,
                         std::max<std::int64_t>(p.RowSpan, 1), std::max<std::int64_t>(p.ColSpan, 1), p.AudioSlotNo});
  placementRows.flush();
}

void insertScenes(pg::Tx& tx, const Program& p) {
  if (p.Scenes) insertScenes(tx, p.OrgID, p.ID, *p.Scenes);
}

// The moderation state of a media item of the organisation; empty when the
// organisation has no such item.
std::string moderationState(pg::Pool& db, std::string_view orgID, std::string_view mediaID) {
  pg::Result r = db.exec("SELECT moderation_status FROM media WHERE id = $1 AND org_id = $2", {mediaID, orgID});
  if (r.empty()) return {};
  return r[0].get<std::string>("moderation_status");
}

// Placed media and the cover must exist in the organisation and be approved.
// Each media item is looked up once, however many placements show it.
void checkMediaApproved(pg::Pool& db, std::string_view orgID, const ProgramDoc& doc) {
  std::set<std::string, std::less<>> approved;
  if (doc.Scenes)
    for (const Scene& sc : *doc.Scenes)
      for (const Placement& p : sc.Placements) {
        if (p.MediaID.empty() || approved.contains(p.MediaID)) continue;
        std::string state = moderationState(db, orgID, p.MediaID);
        if (state == "approved") {
          approved.insert(p.MediaID);
          continue;
        }
        if (state.empty())
          throw ValidationError(fmt::format("scene {} slot {} uses media that doesn't exist", sc.Seq, p.SlotNo));
        if (state == "blocked")
          throw ValidationError(fmt::format("scene {} slot {} uses media that was blocked in review", sc.Seq, p.SlotNo));
        throw ValidationError(
            fmt::format("scene {} slot {} uses media that is still waiting for review", sc.Seq, p.SlotNo));
      }
  if (doc.CoverMediaID.empty()) return;
  std::string state = moderationState(db, orgID, doc.CoverMediaID);
  if (state == "approved") return;
  if (state.empty()) throw ValidationError("the cover image doesn't exist");
  if (state == "blocked") throw ValidationError("the cover image was blocked in review");
  throw ValidationError("the cover image is still waiting for review");
}

}  // namespace

Program Service::CreateProgram(std::string_view orgID, std::string_view zoneID, std::string_view title) {
  Zone zone = GetZone(orgID, zoneID);
  std::string t = text::trimSpace(title);
  if (t.empty()) throw ValidationError("a program needs a title");

  Program p;
  p.Title = std::move(t);
  p.Loop = true;
  p.EmptySlotPolicy = "blank";
  p.Scenes = std::vector<Scene>{Scene{1, 10, "cut", {}}};
  p.doc().Validate(zone.Canvas);

  p.ID = newID("prg");
  p.CreatedAt = now();
  p.UpdatedAt = now();
  p.OrgID = std::string(orgID);
  p.ZoneID = zone.ID;
  p.Status = "draft";
  p.NeedsReview = false;
  p.SlotCount = zone.Canvas.SlotCount();
  p.SceneCount = 1;

  pg::Tx tx = db->begin();
  insertProgram(tx, p);
  insertScenes(tx, p);
  tx.commit();
  return p;
}

std::vector<Program> Service::ListPrograms(std::string_view orgID, std::string_view zoneID) {
  GetZone(orgID, zoneID);
  pg::Result res = db->exec(programQuery("p.zone_id = $1 AND p.org_id = $2 ORDER BY p.created_at, p.id"),
                            {zoneID, orgID});
  std::vector<Program> out;
  out.reserve(static_cast<std::size_t>(res.rows()));
  for (const pg::Row& r : res) out.push_back(scanProgramRow(r));
  return out;
}

Program Service::GetProgram(std::string_view orgID, std::string_view programID) {
  pg::Result res = db->exec(programQuery("p.id = $1 AND p.org_id = $2"), {programID, orgID});
  if (res.empty()) throw NotFound();
  Program p = scanProgramRow(res[0]);
  p.Scenes = loadScenes(*db, p.ID, orgID);
  return p;
}

Program Service::SaveProgram(std::string_view orgID, std::string_view programID, ProgramDoc doc) {
  Program cur = GetProgram(orgID, programID);
  Zone zone = GetZone(orgID, cur.ZoneID);
  doc.Normalize();
  doc.Validate(zone.Canvas);
  checkMediaApproved(*db, orgID, doc);

  pg::Tx tx = db->begin();
  pg::Result upd = tx.exec(
      "UPDATE program SET title = $3, loop = $4, empty_slot_policy = $5, cover_media_id = $6, category = $7, "
      "summary = $8, status = 'draft', updated_at = $9 WHERE id = $1 AND org_id = $2",
      {cur.ID, orgID, doc.Title, doc.Loop, doc.EmptySlotPolicy, nullIfEmpty(doc.CoverMediaID), doc.Category,
       doc.Summary, now()});
  // Deleted since it was read.
  if (upd.rowsAffected() == 0) throw NotFound();
  tx.exec("DELETE FROM scene WHERE program_id = $1 AND org_id = $2", {cur.ID, orgID});
  insertScenes(tx, orgID, cur.ID, *doc.Scenes);
  tx.commit();
  return GetProgram(orgID, cur.ID);
}

Program Service::PublishProgram(std::string_view orgID, std::string_view programID) {
  Program p = GetProgram(orgID, programID);
  if (p.NeedsReview)
    throw ValidationError("this program needs review after a layout change; confirm it before publishing");
  if (p.Scenes->empty()) throw ValidationError("a program needs at least one scene");
  for (const Scene& sc : *p.Scenes)
    for (const Placement& pl : sc.Placements)
      if (pl.MediaID.empty())
        throw ValidationError(fmt::format("scene {} slot {} still needs content", sc.Seq, pl.SlotNo));
  db->exec("UPDATE program SET status = 'published', updated_at = $3 WHERE id = $1 AND org_id = $2",
           {p.ID, orgID, now()});
  return GetProgram(orgID, p.ID);
}

namespace {

// One update of a program row whose parameters are the program, the
// organisation and the time `at`; NotFound when it changes no row.
void updateProgramFlag(pg::Pool& db, timeutil::Instant at, std::string_view orgID, std::string_view programID,
                       std::string_view sql) {
  pg::Result r = db.exec(sql, {programID, orgID, at});
  if (r.rowsAffected() == 0) throw NotFound();
}

}  // namespace

Program Service::ConfirmReview(std::string_view orgID, std::string_view programID) {
  updateProgramFlag(*db, now(), orgID, programID,
                    "UPDATE program SET needs_review = false, updated_at = $3 WHERE id = $1 AND org_id = $2");
  return GetProgram(orgID, programID);
}

Program Service::CopyProgram(std::string_view orgID, std::string_view programID, std::string_view targetZoneID) {
  Program src = GetProgram(orgID, programID);
  Zone home = GetZone(orgID, src.ZoneID);
  Zone target = GetZone(orgID, targetZoneID);
  if (!sameLayout(home.Canvas, target.Canvas))
    throw ValidationError(fmt::format("{} has a different layout, so this program can't be copied there", target.Name));

  Program copy;
  copy.doc() = src.doc();
  copy.Title += " (copy)";
  copy.ID = newID("prg");
  copy.OrgID = std::string(orgID);
  copy.ZoneID = target.ID;
  copy.Status = "draft";
  copy.NeedsReview = false;
  copy.SlotCount = src.SlotCount;
  copy.CreatedAt = now();
  copy.UpdatedAt = now();

  pg::Tx tx = db->begin();
  insertProgram(tx, copy);
  insertScenes(tx, copy);
  tx.commit();
  return GetProgram(orgID, copy.ID);
}

std::vector<std::string> Service::ProgramAssignedZones(std::string_view orgID, std::string_view programID) {
  Program p = GetProgram(orgID, programID);
  std::set<std::string> zones{p.ZoneID};
  pg::Result res = db->exec(
      "SELECT zone_id FROM schedule_entry WHERE org_id = $1 AND program_id = $2 "
      "UNION SELECT id FROM zone WHERE org_id = $1 "
      "AND (default_program_id = $2 OR idle_program_ids @> jsonb_build_array($2::text))",
      {orgID, p.ID});
  for (const pg::Row& r : res) zones.insert(r.get<std::string>("zone_id"));  // the union's first column name
  return {zones.begin(), zones.end()};
}

std::vector<Zone> Service::EligibleZones(std::string_view orgID, std::string_view programID) {
  Program p = GetProgram(orgID, programID);
  Zone home = GetZone(orgID, p.ZoneID);
  std::vector<Zone> out;
  for (Zone& z : ListZones(orgID))
    if (z.ID == home.ID || sameLayout(z.Canvas, home.Canvas)) out.push_back(std::move(z));
  return out;
}

void Service::DeleteProgram(std::string_view orgID, std::string_view programID) {
  Program p = GetProgram(orgID, programID);
  Zone home = GetZone(orgID, p.ZoneID);
  if (home.DefaultProgramID == p.ID)
    throw ValidationError("this program is the zone's default; set a different default first");
  if (std::find(home.Gallery.IdleProgramIDs.begin(), home.Gallery.IdleProgramIDs.end(), p.ID) != home.Gallery.IdleProgramIDs.end())
    throw ValidationError(
        "this program is in the zone's touch-kiosk gallery; remove it from the gallery settings first");
  pg::Result cnt =
      db->exec("SELECT count(*) FROM schedule_entry WHERE org_id = $1 AND program_id = $2", {orgID, p.ID});
  std::int64_t n = cnt[0].get<std::int64_t>("count");
  if (n > 0)
    throw ValidationError(
        fmt::format("this program is scheduled {} time(s); remove those schedules or overrides first", n));
  pg::Result del = db->exec("DELETE FROM program WHERE id = $1 AND org_id = $2", {p.ID, orgID});
  if (del.rowsAffected() == 0) throw NotFound();
}

}  // namespace velora::domain
