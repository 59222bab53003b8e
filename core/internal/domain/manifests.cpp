/*
 * Works out what a zone plays at an instant and turns that program into a hashed manifest, first
 * for the whole zone and then for one display cell. The path runs from resolution through the
 * program and its media to scenes and files; the version comes last because it hashes the finished
 * content. Narrowing to a display starts from a copy of the zone manifest but builds the
 * placements from the program again, since wall placements have to be exchanged for tiles. The
 * relay snapshot shares the scene building and skips resolution and narrowing.
 */
#include "domain/manifests.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "domain/internal.hpp"
#include "domain/manifests_service.hpp"
#include "domain/org_settings_service.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/sites_zones_service.hpp"
#include "domain/wall_tiles_service.hpp"
#include "json/json.hpp"
#include "pg/pg.hpp"
#include "text/hex.hpp"

namespace velora::domain {

namespace {

template <class T>
nlohmann::ordered_json listOf(const std::vector<T>& items) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& e : items) a.push_back(e);
  return a;
}

}  // namespace

// ---- versions ----

std::string versionInput(const ZoneManifest& m) {
  // Key order is part of the hashed text, so the object has to keep insertion order; moving or
  // renaming a key would change the version of unchanged content.
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["programId"] = m.ProgramID;
  v["loop"] = m.Loop;
  v["emptySlotPolicy"] = m.EmptySlotPolicy;
  v["scenes"] = listOf(m.Scenes);
  v["files"] = listOf(m.Files);
  return json::encode(v);
}

std::string versionOf(const ZoneManifest& m) {
  std::string text = versionInput(m);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The length check guards the next step, which reads exactly 8 bytes of the digest.
  if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) != 1 || n < 8)
    throw std::runtime_error("domain: sha256 failed");
  return "v-" + text::hexEncode(digest, 8);
}

// ---- resolution and manifests ----

namespace {

const Slot* slotByNo(const Canvas& canvas, std::int64_t no) {
  for (const auto& s : canvas.Slots)
    if (s.No == no) return &s;
  return nullptr;
}

// Appends the file of m unless its checksum is listed already.
void addFile(std::vector<ManifestFile>& files, std::set<std::string>& seen, const Media& m) {
  // Media items with equal checksums give one file entry, carrying the URL and type of the first
  // one met.
  if (!seen.insert(m.Checksum).second) return;
  files.push_back(ManifestFile{m.Checksum, m.FileURL, m.Type, m.Mime, m.Bytes});
}

const std::vector<Scene>& scenesOf(const Program& p) {
  // Static, so that the returned reference stays valid when the program has no scene list.
  static const std::vector<Scene> none;
  return p.Scenes ? *p.Scenes : none;
}

}  // namespace

Resolution Manifests::Resolve(std::string_view orgID, std::string_view zoneID, timeutil::Instant at) {
  return resolveIn(orgID, sites->GetZone(orgID, zoneID), at);
}

// The status and review filters apply before LIMIT 1, so an override whose program cannot play
// leaves the row to the schedule beneath it.
Resolution Manifests::resolveIn(std::string_view orgID, const Zone& zone, timeutil::Instant at) {
  // At most one occurrence of each kind contains an instant; an override
  // wins over a schedule.
  auto occ = db->exec(
      "SELECT o.kind, o.program_id, p.title, o.entry_id, lower(o.during) AS starts_at, upper(o.during) AS ends_at "
      "FROM schedule_occurrence o "
      "JOIN program p ON p.id = o.program_id AND p.org_id = o.org_id "
      "WHERE o.org_id = $1 AND o.zone_id = $2 AND o.during @> $3::timestamptz "
      "AND p.status = 'published' AND NOT p.needs_review "
      "ORDER BY CASE o.kind WHEN 'override' THEN 0 ELSE 1 END, lower(o.during) "
      "LIMIT 1",
      {orgID, zone.ID, at});
  if (!occ.empty()) {
    auto row = occ[0];
    Resolution r;
    r.Source = row.get<std::string>("kind");
    r.ProgramID = row.get<std::string>("program_id");
    r.ProgramTitle = row.get<std::string>("title");
    r.EntryID = row.get<std::string>("entry_id");
    r.Since = row.get<timeutil::Instant>("starts_at").rfc3339();
    // Whole seconds only: an end at 09:00:00.75 becomes 09:00:00, while Since keeps its fraction.
    r.Until = row.get<timeutil::Instant>("ends_at").rfc3339Seconds();
    return r;
  }

  if (!zone.DefaultProgramID.empty()) {
    auto def = db->exec(
        "SELECT title FROM program WHERE id = $1 AND org_id = $2 AND status = 'published' AND NOT needs_review",
        {zone.DefaultProgramID, orgID});
    if (!def.empty()) {
      Resolution r;
      r.Source = "default";
      r.ProgramID = zone.DefaultProgramID;
      r.ProgramTitle = def[0].get<std::string>("title");
      // A default program has no occurrence to start from, so the zone's creation time gives a
      // fixed start; Until stays empty.
      r.Since = zone.CreatedAt.rfc3339();
      return r;
    }
  }
  Resolution logo;
  logo.Source = "logo";
  return logo;
}

std::map<std::string, Media, std::less<>> Manifests::placedMedia(std::string_view orgID, const Program& program) {
  // A set, so that an item placed several times counts once; the size comparison below depends on
  // that.
  std::set<std::string> ids;
  for (const auto& sc : scenesOf(program))
    for (const auto& pl : sc.Placements) ids.insert(pl.MediaID);
  std::map<std::string, Media, std::less<>> out;
  if (ids.empty()) return out;
  pg::Result res = db->exec(std::string("SELECT ") + mediaColumns + " FROM media WHERE org_id = $1 AND id = ANY($2::text[])",
                            {orgID, pg::textArray({ids.begin(), ids.end()})});
  for (pg::Row row : res) {
    Media m = scanMedia(row);
    // Copied out first, so that the map key does not depend on an item being moved from.
    std::string id = m.ID;
    out.emplace(std::move(id), std::move(m));
  }
  // Three distinct IDs but two rows mean that one item is gone or belongs to another organisation,
  // and the whole read fails.
  if (out.size() != ids.size()) throw NotFound();
  return out;
}

namespace {

const Media& placed(const std::map<std::string, Media, std::less<>>& media, std::string_view id) {
  auto it = media.find(id);
  if (it == media.end()) throw NotFound();
  return it->second;
}

}  // namespace

ManifestContent Manifests::programScenesAndFiles(const Program& program,
                                                 const std::map<std::string, Media, std::less<>>& media) {
  ManifestContent out;
  std::set<std::string> seen;
  for (const auto& sc : scenesOf(program)) {
    ManifestScene ms{sc.Seq, sc.DurationSec, sc.Transition, {}};
    for (const auto& pl : sc.Placements) {
      const Media& m = placed(media, pl.MediaID);
      // Skipped before addFile, so the item appears neither as a placement nor as a file; the
      // scene itself is still added.
      if (m.ModerationStatus != "approved") continue;
      ManifestPlacement mp;
      mp.SlotNo = pl.SlotNo;
      mp.Checksum = m.Checksum;
      mp.Fit = pl.Fit;
      // A single-cell placement keeps the default spans and drops its audio slot here;
      // forDisplaySlot takes the audio slot from the program instead.
      if (pl.RowSpan > 1 || pl.ColSpan > 1) {
        mp.RowSpan = pl.RowSpan;
        mp.ColSpan = pl.ColSpan;
        mp.AudioSlotNo = pl.AudioSlotNo;
      }
      ms.Placements.push_back(std::move(mp));
      addFile(out.Files, seen, m);
    }
    out.Scenes.push_back(std::move(ms));
  }
  return out;
}

Manifests::ZoneBuild Manifests::buildZoneManifest(std::string_view orgID, std::string_view zoneID,
                                                  timeutil::Instant at) {
  ZoneBuild b;
  b.zone = sites->GetZone(orgID, zoneID);
  Resolution res = resolveIn(orgID, b.zone, at);

  domain::ZoneManifest& m = b.manifest;
  m.ZoneID = std::string(zoneID);
  m.Resolution = res;
  m.ValidUntil = res.Until;
  m.AnchorAt = res.Since;
  m.ServerTime = at.rfc3339();
  // A failed settings read costs only the debug flag, and complete records that the result is
  // partial.
  try {
    m.ShowDebug = settings->ShowDebugOverlay(orgID);
  } catch (const std::exception&) {
    m.ShowDebug = false;
    b.complete = false;
  }

  if (res.Source != "logo") {
    b.program = programs->GetProgram(orgID, res.ProgramID);
    const Program& p = *b.program;
    b.media = placedMedia(orgID, p);
    m.ProgramID = p.ID;
    m.Loop = p.Loop;
    m.EmptySlotPolicy = p.EmptySlotPolicy;
    ManifestContent c = programScenesAndFiles(p, b.media);
    m.Scenes = std::move(c.Scenes);
    m.Files = std::move(c.Files);
    // Summed over the program's scenes, so one whose placements were all dropped still counts: 7.5
    // + 10 + 2.5 gives 20.
    for (const auto& sc : scenesOf(p)) m.CycleSeconds += sc.DurationSec;
  }
  m.Version = versionOf(m);
  return b;
}

domain::ZoneManifest Manifests::ZoneManifest(std::string_view orgID, std::string_view zoneID, timeutil::Instant at) {
  return buildZoneManifest(orgID, zoneID, at).manifest;
}

domain::ZoneManifest Manifests::ForDisplaySlot(std::string_view orgID, std::string_view zoneID, int slotNo,
                                               const Canvas& canvas, const domain::ZoneManifest& zoneManifest,
                                               bool* tilesComplete) {
  std::optional<Program> p;
  std::map<std::string, Media, std::less<>> media;
  // The logo and a slot missing from the canvas need no program; the null pointer passed on then
  // yields no scenes.
  if (!zoneManifest.ProgramID.empty() && slotByNo(canvas, slotNo) != nullptr) {
    p = programs->GetProgram(orgID, zoneManifest.ProgramID);
    media = placedMedia(orgID, *p);
  }
  return forDisplaySlot(orgID, zoneID, slotNo, canvas, zoneManifest, p ? &*p : nullptr, media, tilesComplete);
}

domain::ZoneManifest Manifests::forDisplaySlot(std::string_view orgID, const ZoneBuild& build, int slotNo,
                                               bool* tilesComplete) {
  const Program* p = build.program ? &*build.program : nullptr;
  return forDisplaySlot(orgID, build.zone.ID, slotNo, build.zone.Canvas, build.manifest, p, build.media,
                        tilesComplete);
}

domain::ZoneManifest Manifests::forDisplaySlot(std::string_view orgID, std::string_view zoneID, int slotNo,
                                               const Canvas& canvas, const domain::ZoneManifest& zoneManifest,
                                               const Program* program,
                                               const std::map<std::string, Media, std::less<>>& media,
                                               bool* tilesComplete) {
  // The copy carries over the resolution, times and CycleSeconds of the zone; only scenes, files
  // and version are made anew.
  domain::ZoneManifest out = zoneManifest;
  out.Scenes.clear();
  out.Files.clear();

  const Slot* own = slotByNo(canvas, slotNo);
  if (!out.ProgramID.empty() && own != nullptr && program != nullptr) {
    const Program& p = *program;
    const int col = own->Col;
    const int row = own->Row;
    std::set<std::string> seen;
    for (const auto& sc : scenesOf(p)) {
      ManifestScene ms{sc.Seq, sc.DurationSec, sc.Transition, {}};
      for (const auto& pl : sc.Placements) {
        const Slot* anchor = slotByNo(canvas, pl.SlotNo);
        if (anchor == nullptr) continue;
        // A stored span of 0 counts as one cell.
        const std::int64_t rowSpan = std::max<std::int64_t>(pl.RowSpan, 1);
        const std::int64_t colSpan = std::max<std::int64_t>(pl.ColSpan, 1);
        // The covered rectangle excludes its far edges: a 2x2 wall anchored at column 0, row 0
        // covers column 1, row 1, but not column 2, because 2 >= 0 + 2.
        if (col < anchor->Col || col >= anchor->Col + colSpan || row < anchor->Row || row >= anchor->Row + rowSpan)
          continue;

        // A copy, because a wall tile may take its place further down.
        Media m = placed(media, pl.MediaID);
        if (m.ModerationStatus != "approved") continue;

        ManifestPlacement mp;
        mp.SlotNo = slotNo;
        if (rowSpan * colSpan == 1) {
          mp.Fit = pl.Fit;
          // For a single cell a nonzero audio slot turns the sound on, whichever slot it names.
          mp.Audio = pl.AudioSlotNo != 0;
        } else {
          // Without an audio slot the anchor cell carries the sound. An audio slot that is not on
          // the canvas ends up there too, since the offsets then stay 0.
          const std::int64_t audioNo = pl.AudioSlotNo != 0 ? pl.AudioSlotNo : pl.SlotNo;
          int audioRowOff = 0;
          int audioColOff = 0;
          if (const Slot* a = slotByNo(canvas, audioNo)) {
            audioRowOff = a->Row - anchor->Row;
            audioColOff = a->Col - anchor->Col;
          }
          const int rowOff = row - anchor->Row;
          const int colOff = col - anchor->Col;
          std::optional<Media> tile =
              wallTiles->resolveWallTile(orgID, zoneID, anchor->No, rowOff, colOff, static_cast<int>(rowSpan), canvas,
                                         static_cast<int>(colSpan), m, audioRowOff, audioColOff);
          if (!tile) {
            // The flag is only ever cleared here, so the caller has to start it at true.
            if (tilesComplete != nullptr) *tilesComplete = false;
            continue;
          }
          // From here on the checksum and the listed file are the tile's, and the source file is
          // not added for this placement.
          m = std::move(*tile);
          mp.Fit = "contain";
          mp.Audio = rowOff == audioRowOff && colOff == audioColOff;
        }
        mp.Checksum = m.Checksum;
        ms.Placements.push_back(std::move(mp));
        addFile(out.Files, seen, m);
      }
      out.Scenes.push_back(std::move(ms));
    }
  }
  // Replaces the zone's version that came along with the copy.
  out.Version = versionOf(out);
  return out;
}

ProgramSnapshot Manifests::ProgramManifestFiles(std::string_view orgID, std::string_view programID) {
  Program p = programs->GetProgram(orgID, programID);
  const auto media = placedMedia(orgID, p);
  ManifestContent c = programScenesAndFiles(p, media);

  std::set<std::string> wallSources;
  for (const auto& sc : scenesOf(p)) {
    for (const auto& pl : sc.Placements) {
      if (pl.RowSpan <= 1 && pl.ColSpan <= 1) continue;
      wallSources.insert(placed(media, pl.MediaID).Checksum);
    }
  }

  ProgramSnapshot s;
  s.Scenes = std::move(c.Scenes);
  // A file goes to exactly one list. If any spanning placement uses its checksum it counts as a
  // wall source, even when a single cell shows it as well; the order of first use is kept within
  // each list.
  for (auto& f : c.Files) (wallSources.count(f.Checksum) ? s.WallSourceFiles : s.Files).push_back(std::move(f));
  s.Loop = p.Loop;
  s.EmptySlotPolicy = p.EmptySlotPolicy;
  s.Title = p.Title;
  return s;
}

}  // namespace velora::domain
