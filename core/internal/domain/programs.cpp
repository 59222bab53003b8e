#include "domain/internal.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/sites_zones_service.hpp"
#include "pg/pg.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "text/text.hpp"

namespace velora::domain {

namespace {

// The program query's columns, which scanProgramRow reads by name. The
// scene count is counted on every read, never stored, by the program's
// index alone (the organisation as a filter), so stale statistics cannot
// make it scan the organisation's scenes.
constexpr std::string_view programColumns =
    "p.id, p.org_id, p.zone_id, p.title, p.status, p.loop, p.empty_slot_policy, "
    "COALESCE(p.cover_media_id, '') AS cover_media_id, p.category, p.summary, "
    "(SELECT count(*) FILTER (WHERE s.org_id = p.org_id) FROM scene s WHERE s.program_id = p.id) AS scene_count, "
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

// A span as the placement table keeps it: at least 1.
std::int64_t storedSpan(std::int64_t span) { return std::max<std::int64_t>(span, 1); }

// A scene's placements in the order reads give them: by slot number.
void sortBySlot(std::vector<Placement>& placements) {
  std::sort(placements.begin(), placements.end(),
            [](const Placement& x, const Placement& y) { return x.SlotNo < y.SlotNo; });
}

// The program's scenes by seq, each with its placements by slot number. A
// program without scenes gets an empty list, a scene without placements an
// empty one. One statement per table, each able to use only the index on
// the key it asks by (scenes by program, placements by scene; the
// organisation is checked here), joined here: the cost stays linear
// whatever the planner's statistics say. (A join planned on statistics from
// before a long program was written scanned the organisation's placements
// once per scene.) Both statements read one snapshot.
std::vector<Scene> loadScenes(pg::Pool& db, std::string_view programID, std::string_view orgID) {
  pg::Tx tx = db.begin();
  tx.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
  pg::Result sceneRows = tx.exec(
      "SELECT id, org_id, seq, duration_sec, transition FROM scene WHERE program_id = $1 ORDER BY program_id, seq",
      {programID});
  std::vector<Scene> scenes;
  scenes.reserve(static_cast<std::size_t>(sceneRows.rows()));
  std::vector<std::string> ids;
  ids.reserve(scenes.capacity());
  std::unordered_map<std::string, std::size_t> at;
  at.reserve(scenes.capacity());
  for (const pg::Row& r : sceneRows) {
    if (r.get<std::string>("org_id") != orgID) continue;
    Scene sc;
    sc.Seq = r.get<std::int64_t>("seq");
    sc.DurationSec = r.get<double>("duration_sec");
    sc.Transition = r.get<std::string>("transition");
    scenes.push_back(std::move(sc));
    ids.push_back(r.get<std::string>("id"));
    at.emplace(ids.back(), scenes.size() - 1);
  }
  if (scenes.empty()) {
    tx.commit();
    return scenes;
  }
  pg::Result placementRows = tx.exec(
      "SELECT scene_id, org_id, slot_no, COALESCE(media_id, '') AS media_id, fit, row_span, col_span, audio_slot_no "
      "FROM placement WHERE scene_id = ANY($1::text[])",
      {pg::textArray(ids)});
  tx.commit();
  for (const pg::Row& r : placementRows) {
    if (r.get<std::string>("org_id") != orgID) continue;
    auto it = at.find(r.get<std::string>("scene_id"));
    if (it == at.end()) continue;
    Placement p;
    p.SlotNo = r.get<std::int64_t>("slot_no");
    p.MediaID = r.get<std::string>("media_id");
    p.Fit = r.get<std::string>("fit");
    p.RowSpan = r.get<std::int64_t>("row_span");
    p.ColSpan = r.get<std::int64_t>("col_span");
    p.AudioSlotNo = r.get<std::int64_t>("audio_slot_no");
    scenes[it->second].Placements.push_back(std::move(p));
  }
  for (Scene& sc : scenes) sortBySlot(sc.Placements);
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

// n new identifiers of newID's form for the rows of one statement:
// consecutive values from one random start, so the rows' keys sort in the
// order they are written. Each index on such a key then takes a save's rows
// at one place, page after page, instead of at a random page of the whole
// index for every row (which made inserting 30,000 placements cost twice
// what the rows themselves do).
std::vector<std::string> newIDRun(std::string_view prefix, std::size_t n) {
  std::uint64_t start = 0;
  for (unsigned char c : text::randomBytes(8)) start = start << 8 | c;
  if (start > std::numeric_limits<std::uint64_t>::max() - n) start -= n;  // the run never wraps
  std::vector<std::string> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) ids.push_back(fmt::format("{}_{:016x}", prefix, start + i));
  return ids;
}

// Inserts the scenes and their placements with new identifiers: one COPY
// for all scenes, then one for all placements, which send the rows as data
// the server reads straight into the tables (no statement texts or arrays
// to parse per save); the first failing statement ends it with its error.
void insertScenes(pg::Tx& tx, std::string_view orgID, std::string_view programID, const std::vector<Scene>& scenes) {
  if (scenes.empty()) return;
  const std::vector<std::string> sceneIDs = newIDRun("scn", scenes.size());
  pg::CopyRows sceneRows;
  std::size_t placements = 0;
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const Scene& sc = scenes[i];
    sceneRows.text(sceneIDs[i]).text(orgID).text(programID).integer(sc.Seq).number(sc.DurationSec).text(sc.Transition);
    sceneRows.endRow();
    placements += sc.Placements.size();
  }
  tx.copyIn("COPY scene (id, org_id, program_id, seq, duration_sec, transition) FROM STDIN", sceneRows);
  if (placements == 0) return;

  const std::vector<std::string> ids = newIDRun("plc", placements);
  pg::CopyRows placementRows;
  std::size_t n = 0;
  for (std::size_t i = 0; i < scenes.size(); ++i)
    for (const Placement& p : scenes[i].Placements) {
      placementRows.text(ids[n++]).text(orgID).text(sceneIDs[i]).integer(p.SlotNo);
      if (p.MediaID.empty()) placementRows.null();  // none yet
      else placementRows.text(p.MediaID);
      placementRows.text(p.Fit).integer(storedSpan(p.RowSpan)).integer(storedSpan(p.ColSpan)).integer(p.AudioSlotNo);
      placementRows.endRow();
    }
  tx.copyIn(
      "COPY placement (id, org_id, scene_id, slot_no, media_id, fit, row_span, col_span, audio_slot_no) FROM STDIN",
      placementRows);
}

void insertScenes(pg::Tx& tx, const Program& p) {
  if (p.Scenes) insertScenes(tx, p.OrgID, p.ID, *p.Scenes);
}

// Placed media and the cover must exist in the organisation and be approved.
// The states of every media item the document names are read in one
// statement; the first offending placement in document order, then the
// cover, gives the error.
void checkMediaApproved(pg::Pool& db, std::string_view orgID, const ProgramDoc& doc) {
  std::set<std::string, std::less<>> named;
  if (doc.Scenes)
    for (const Scene& sc : *doc.Scenes)
      for (const Placement& p : sc.Placements)
        if (!p.MediaID.empty()) named.insert(p.MediaID);
  if (!doc.CoverMediaID.empty()) named.insert(doc.CoverMediaID);
  if (named.empty()) return;
  std::unordered_map<std::string, std::string> states;  // absent: no such item in the organisation
  pg::Result rows = db.exec("SELECT id, moderation_status FROM media WHERE org_id = $1 AND id = ANY($2::text[])",
                            {orgID, pg::textArray({named.begin(), named.end()})});
  for (const pg::Row& r : rows) states.emplace(r.get<std::string>("id"), r.get<std::string>("moderation_status"));
  auto stateOf = [&](const std::string& id) -> std::string_view {
    auto it = states.find(id);
    return it == states.end() ? std::string_view() : std::string_view(it->second);
  };

  if (doc.Scenes)
    for (const Scene& sc : *doc.Scenes)
      for (const Placement& p : sc.Placements) {
        if (p.MediaID.empty()) continue;
        std::string_view state = stateOf(p.MediaID);
        if (state == "approved") continue;
        if (state.empty())
          throw ValidationError(fmt::format("scene {} slot {} uses media that doesn't exist", sc.Seq, p.SlotNo));
        if (state == "blocked")
          throw ValidationError(fmt::format("scene {} slot {} uses media that was blocked in review", sc.Seq, p.SlotNo));
        throw ValidationError(
            fmt::format("scene {} slot {} uses media that is still waiting for review", sc.Seq, p.SlotNo));
      }
  if (doc.CoverMediaID.empty()) return;
  std::string_view state = stateOf(doc.CoverMediaID);
  if (state == "approved") return;
  if (state.empty()) throw ValidationError("the cover image doesn't exist");
  if (state == "blocked") throw ValidationError("the cover image was blocked in review");
  throw ValidationError("the cover image is still waiting for review");
}

}  // namespace

Program ProgramsMedia::CreateProgram(std::string_view orgID, std::string_view zoneID, std::string_view title) {
  Zone zone = sites->GetZone(orgID, zoneID);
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

std::vector<Program> readZonePrograms(pg::Pool& db, std::string_view orgID, std::string_view zoneID) {
  readZone(db, orgID, zoneID);
  pg::Result res =
      db.exec(programQuery("p.zone_id = $1 AND p.org_id = $2 ORDER BY p.created_at, p.id"), {zoneID, orgID});
  std::vector<Program> out;
  out.reserve(static_cast<std::size_t>(res.rows()));
  for (const pg::Row& r : res) out.push_back(scanProgramRow(r));
  return out;
}

std::vector<Program> ProgramsMedia::ListPrograms(std::string_view orgID, std::string_view zoneID) {
  return readZonePrograms(*db, orgID, zoneID);
}

Program readProgram(pg::Pool& db, std::string_view orgID, std::string_view programID) {
  pg::Result res = db.exec(programQuery("p.id = $1 AND p.org_id = $2"), {programID, orgID});
  if (res.empty()) throw NotFound();
  Program p = scanProgramRow(res[0]);
  p.Scenes = loadScenes(db, p.ID, orgID);
  return p;
}

Program ProgramsMedia::GetProgram(std::string_view orgID, std::string_view programID) {
  return readProgram(*db, orgID, programID);
}

Program ProgramsMedia::SaveProgram(std::string_view orgID, std::string_view programID, ProgramDoc doc) {
  // The program's zone alone: its scenes are replaced below.
  pg::Result found = db->exec("SELECT zone_id FROM program WHERE id = $1 AND org_id = $2", {programID, orgID});
  if (found.empty()) throw NotFound();
  Zone zone = sites->GetZone(orgID, found[0].get<std::string>("zone_id"));
  doc.Normalize();
  doc.Validate(zone.Canvas);
  checkMediaApproved(*db, orgID, doc);

  Program p;
  p.UpdatedAt = now();
  pg::Tx tx = db->begin();
  pg::Result upd = tx.exec(
      "UPDATE program SET title = $3, loop = $4, empty_slot_policy = $5, cover_media_id = $6, category = $7, "
      "summary = $8, status = 'draft', updated_at = $9 WHERE id = $1 AND org_id = $2 "
      "RETURNING id, zone_id, status, slot_count, needs_review, created_at",
      {programID, orgID, doc.Title, doc.Loop, doc.EmptySlotPolicy, nullIfEmpty(doc.CoverMediaID), doc.Category,
       doc.Summary, p.UpdatedAt});
  // Deleted since it was read.
  if (upd.empty()) throw NotFound();
  tx.exec("DELETE FROM scene WHERE program_id = $1 AND org_id = $2", {programID, orgID});
  insertScenes(tx, orgID, programID, *doc.Scenes);
  tx.commit();

  // The answer is the program as the transaction wrote it, as a read would
  // give it back: scenes in seq order (which Validate holds the document
  // to), each one's placements by slot number, spans as stored.
  const pg::Row& r = upd[0];
  p.ID = r.get<std::string>("id");
  p.OrgID = std::string(orgID);
  p.ZoneID = r.get<std::string>("zone_id");
  p.Status = r.get<std::string>("status");
  p.SlotCount = r.get<std::int64_t>("slot_count");
  p.NeedsReview = r.get<bool>("needs_review");
  p.CreatedAt = r.get<timeutil::Instant>("created_at");
  p.SceneCount = static_cast<std::int64_t>(doc.Scenes->size());
  for (Scene& sc : *doc.Scenes) {
    for (Placement& pl : sc.Placements) {
      pl.RowSpan = storedSpan(pl.RowSpan);
      pl.ColSpan = storedSpan(pl.ColSpan);
    }
    sortBySlot(sc.Placements);
  }
  p.doc() = std::move(doc);
  return p;
}

Program ProgramsMedia::PublishProgram(std::string_view orgID, std::string_view programID) {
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

Program ProgramsMedia::ConfirmReview(std::string_view orgID, std::string_view programID) {
  updateProgramFlag(*db, now(), orgID, programID,
                    "UPDATE program SET needs_review = false, updated_at = $3 WHERE id = $1 AND org_id = $2");
  return GetProgram(orgID, programID);
}

Program ProgramsMedia::CopyProgram(std::string_view orgID, std::string_view programID, std::string_view targetZoneID) {
  Program src = GetProgram(orgID, programID);
  Zone home = sites->GetZone(orgID, src.ZoneID);
  Zone target = sites->GetZone(orgID, targetZoneID);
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

std::vector<std::string> ProgramsMedia::ProgramAssignedZones(std::string_view orgID, std::string_view programID) {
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

std::vector<Zone> ProgramsMedia::EligibleZones(std::string_view orgID, std::string_view programID) {
  Program p = GetProgram(orgID, programID);
  Zone home = sites->GetZone(orgID, p.ZoneID);
  std::vector<Zone> out;
  for (Zone& z : sites->ListZones(orgID))
    if (z.ID == home.ID || sameLayout(z.Canvas, home.Canvas)) out.push_back(std::move(z));
  return out;
}

void ProgramsMedia::DeleteProgram(std::string_view orgID, std::string_view programID) {
  Program p = GetProgram(orgID, programID);
  Zone home = sites->GetZone(orgID, p.ZoneID);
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
