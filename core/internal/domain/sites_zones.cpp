/*
 * Stores and reads the sites and zones of an organisation in PostgreSQL. Input is trimmed and
 * checked first, then written with the organisation's ID in the statement, and rows come back
 * through scanSite and scanZone, which look columns up by name. Lists and canvases pass through
 * JSON text: encodeZoneJSON on the way in, decodeColumn on the way out. Deleting a zone and
 * replacing its canvas touch several tables, so each makes its changes in one transaction that
 * first locks the zone's row.
 */
#include "domain/sites_zones.hpp"

#include <fmt/format.h>

#include "domain/internal.hpp"
#include "domain/sites_zones_service.hpp"
#include "json/json.hpp"
#include "pg/pg.hpp"
#include "json/record.hpp"
#include "text/text.hpp"

namespace velora::domain {

namespace {

// These are the names scanSite looks up, so a column read there must also be listed here.
constexpr std::string_view siteColumns = "id, org_id, name, address, timezone, created_at";

Site scanSite(const pg::Row& r) {
  Site s;
  s.ID = r.get<std::string>("id");
  s.OrgID = r.get<std::string>("org_id");
  s.Name = r.get<std::string>("name");
  s.Address = r.get<std::string>("address");
  s.Timezone = r.get<std::string>("timezone");
  s.CreatedAt = r.get<timeutil::Instant>("created_at");
  return s;
}

// Empty means "UTC"; a name the time-zone database does not know is refused.
std::string checkedTimezone(std::string_view tz) {
  // The default is filled in before the check, so "UTC" goes through the same lookup as a given
  // name.
  std::string out = tz.empty() ? std::string("UTC") : std::string(tz);
  if (!timeutil::knownZone(out)) throw ValidationError("timezone must be an IANA name such as Asia/Kolkata");
  return out;
}

// Decodes one stored JSON column; a value that does not decode fails the read.
template <class T>
void decodeColumn(const pg::Row& r, const char* name, T& out) {
  try {
    json::Value v = json::parseText(r.get<std::string>(name));
    // A canvas must be a JSON object before its own from_json runs; an array or a number stored
    // there is refused here with a clear reason.
    if constexpr (std::is_same_v<T, Canvas>) {
      if (!v.is_object()) throw std::runtime_error("not an object");
      from_json(v, out);
    } else {
      json::readValue(v, out);
    }
  } catch (const pg::Error&) {
    // Database errors leave unchanged, so callers can still catch them as pg::Error; other
    // failures are wrapped with the column's name.
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("domain: zone {}: {}", name, e.what()));
  }
}

// The tail goes into the SQL text as it stands, so it must hold only fixed clauses with $n
// placeholders; values travel as parameters.
std::string zoneSelect(std::string_view tail) { return fmt::format("SELECT {} FROM zone {}", zoneColumns, tail); }

}  // namespace

// ---- records ----

VELORA_JSON_RECORD(Site, field("id", &R::ID), field("orgId", &R::OrgID), field("name", &R::Name),
                   omitEmpty("address", &R::Address), field("timezone", &R::Timezone), field("createdAt", &R::CreatedAt))

VELORA_JSON_RECORD(Zone, field("id", &R::ID), field("orgId", &R::OrgID), field("siteId", &R::SiteID),
                   field("name", &R::Name), field("tags", &R::Tags), field("canvas", &R::Canvas),
                   omitEmpty("defaultProgramId", &R::DefaultProgramID), field("createdAt", &R::CreatedAt),
                   splice(&R::Gallery))

// ---- helpers ----

std::vector<std::string> normalizeTags(const std::vector<std::string>& tags) {
  // Trimming comes before the comparison, so {" a ", "b", "a", ""} becomes {"a", "b"}. The
  // comparison is exact, so "A" and "a" both stay. Each tag is compared with all those kept so
  // far, which preserves the order without a second container.
  std::vector<std::string> out;
  for (const auto& t : tags) {
    std::string s = text::trimSpace(t);
    if (s.empty()) continue;
    bool seen = false;
    for (const auto& k : out)
      if (k == s) {
        seen = true;
        break;
      }
    if (!seen) out.push_back(std::move(s));
  }
  return out;
}

ZoneJSON encodeZoneJSON(const Zone& z) {
  ZoneJSON out;
  // Starting from an explicit array makes a zone without tags encode as "[]"; a default JSON value
  // would be null. The idle program list below is built the same way.
  json::Value tags = json::Value::array();
  for (const auto& t : z.Tags) tags.push_back(t);
  out.Tags = json::encode(tags);
  out.Canvas = json::encode(json::Value(z.Canvas));
  json::Value ids = json::Value::array();
  for (const auto& id : z.Gallery.IdleProgramIDs) ids.push_back(id);
  out.IdleProgramIDs = json::encode(ids);
  return out;
}

// Every column read here must be in the query's column list, so a new setting needs a line here
// and an entry in zoneColumns and zoneColumnsZ, with zoneColumnCount raised to match. Only
// default_program_id is read as optional; a failure in one of the JSON columns stops the whole
// read.
Zone scanZone(const pg::Row& r) {
  Zone z;
  z.ID = r.get<std::string>("id");
  z.OrgID = r.get<std::string>("org_id");
  z.SiteID = r.get<std::string>("site_id");
  z.Name = r.get<std::string>("name");
  decodeColumn(r, "tags", z.Tags);
  decodeColumn(r, "canvas", z.Canvas);
  z.DefaultProgramID = r.get<std::optional<std::string>>("default_program_id").value_or("");
  GallerySettings& g = z.Gallery;
  g.IdleMode = r.get<std::string>("idle_mode");
  decodeColumn(r, "idle_program_ids", g.IdleProgramIDs);
  g.IdleRotationSeconds = r.get<int>("idle_rotation_seconds");
  g.GalleryDurationDefaultMin = r.get<int>("gallery_duration_default_min");
  g.GalleryDurationMinMin = r.get<int>("gallery_duration_min_min");
  g.GalleryDurationMaxMin = r.get<int>("gallery_duration_max_min");
  g.VenueName = r.get<std::string>("venue_name");
  g.TermSingular = r.get<std::string>("term_singular");
  g.TermPlural = r.get<std::string>("term_plural");
  g.AttractTitle = r.get<std::string>("attract_title");
  g.BrowseHeader = r.get<std::string>("browse_header");
  g.ThemePrimary = r.get<std::string>("theme_primary");
  g.ThemeAccent = r.get<std::string>("theme_accent");
  g.SearchPlaceholder = r.get<std::string>("search_placeholder");
  g.DetailsCta = r.get<std::string>("details_cta");
  g.EndBody = r.get<std::string>("end_body");
  g.EndKeepLabel = r.get<std::string>("end_keep_label");
  g.EndConfirmLabel = r.get<std::string>("end_confirm_label");
  g.CompleteBody = r.get<std::string>("complete_body");
  g.CompleteMoreLabel = r.get<std::string>("complete_more_label");
  g.CompleteFinishLabel = r.get<std::string>("complete_finish_label");
  g.IdleContinueLabel = r.get<std::string>("idle_continue_label");
  g.IdleRestartLabel = r.get<std::string>("idle_restart_label");
  g.IdleWarningSeconds = r.get<int>("idle_warning_seconds");
  g.IdleTimeoutSeconds = r.get<int>("idle_timeout_seconds");
  g.OfflineHeadline = r.get<std::string>("offline_headline");
  g.OfflineBody = r.get<std::string>("offline_body");
  g.OfflineRetryLabel = r.get<std::string>("offline_retry_label");
  z.CreatedAt = r.get<timeutil::Instant>("created_at");
  return z;
}

// ---- sites ----

Site SitesZones::CreateSite(std::string_view orgID, const Site& in) {
  // Only the name, address and time zone are taken from the input; an ID, organisation or creation
  // time set by the caller is ignored. Both checks run before the insert, so a refused site leaves
  // no row. The result is the value built here, not a row read back.
  Site s;
  s.Name = text::trimSpace(in.Name);
  if (s.Name.empty()) throw ValidationError("a site needs a name");
  s.Timezone = checkedTimezone(in.Timezone);
  s.ID = newID("site");
  s.OrgID = std::string(orgID);
  s.Address = in.Address;
  s.CreatedAt = now();
  db->exec("INSERT INTO site (id, org_id, name, address, timezone, created_at) VALUES ($1, $2, $3, $4, $5, $6)",
           {s.ID, s.OrgID, s.Name, s.Address, s.Timezone, s.CreatedAt});
  return s;
}

std::vector<Site> SitesZones::ListSites(std::string_view orgID) {
  // The ID breaks ties between sites created at the same instant, so the order stays the same from
  // call to call.
  auto res = db->exec(fmt::format("SELECT {} FROM site WHERE org_id = $1 ORDER BY created_at, id", siteColumns), {orgID});
  std::vector<Site> out;
  out.reserve(static_cast<std::size_t>(res.rows()));
  for (auto row : res) out.push_back(scanSite(row));
  return out;
}

Site SitesZones::GetSite(std::string_view orgID, std::string_view siteID) {
  auto res = db->exec(fmt::format("SELECT {} FROM site WHERE id = $1 AND org_id = $2", siteColumns), {siteID, orgID});
  if (res.empty()) throw NotFound();
  return scanSite(res[0]);
}

Site SitesZones::UpdateSite(std::string_view orgID, std::string_view siteID, std::string_view name,
                            std::string_view timezone) {
  // This lookup comes first so that an unknown site gives NotFound even when the new name or time
  // zone is also invalid.
  GetSite(orgID, siteID);
  std::string n = text::trimSpace(name);
  if (n.empty()) throw ValidationError("a site needs a name");
  std::string tz = checkedTimezone(timezone);
  db->exec("UPDATE site SET name = $3, timezone = $4 WHERE id = $1 AND org_id = $2", {siteID, orgID, n, tz});
  // Reading the row again fills in the address and creation time, which the update does not touch.
  // If the site was deleted in between, the update changed nothing and this read throws NotFound.
  return GetSite(orgID, siteID);
}

void SitesZones::DeleteSite(std::string_view orgID, std::string_view siteID) {
  GetSite(orgID, siteID);
  // ListZones treats an empty site ID as the whole organisation, but the lookup above has already
  // shown that this ID names a site.
  auto zones = ListZones(orgID, siteID);
  if (!zones.empty())
    throw ValidationError(fmt::format("this site still has {} zone(s); delete them first", zones.size()));
  auto res = db->exec("DELETE FROM site WHERE id = $1 AND org_id = $2", {siteID, orgID});
  // Zero rows means the site disappeared after the lookup above, for instance through another
  // delete, and is reported like any missing site.
  if (res.rowsAffected() == 0) throw NotFound();
}

// ---- zones ----

Zone SitesZones::CreateZone(std::string_view orgID, std::string_view siteID, std::string_view name,
                            const std::vector<std::string>& tags, const Canvas& canvas) {
  Zone z;
  z.Name = text::trimSpace(name);
  if (z.Name.empty()) throw ValidationError("a zone needs a name");
  // Only the check matters here: it throws unless the site exists in this organisation, so a zone
  // cannot be attached to another organisation's site.
  GetSite(orgID, siteID);
  validateCanvas(canvas);
  z.ID = newID("zone");
  z.OrgID = std::string(orgID);
  z.SiteID = std::string(siteID);
  z.Tags = normalizeTags(tags);
  z.Canvas = canvas;
  z.CreatedAt = now();
  // The idle program list is encoded too but not inserted; only the tags and canvas texts are used
  // below.
  ZoneJSON enc = encodeZoneJSON(z);
  // The gallery columns take their defaults; RETURNING reads the row back
  // exactly as stored.
  auto res = db->exec(fmt::format("INSERT INTO zone (id, org_id, site_id, name, tags, canvas, created_at) "
                                  "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING {}",
                                  zoneColumns),
                      {z.ID, z.OrgID, z.SiteID, z.Name, pg::Json{enc.Tags}, pg::Json{enc.Canvas}, z.CreatedAt});
  return scanZone(res[0]);
}

std::vector<Zone> SitesZones::ListZones(std::string_view orgID, std::string_view siteID) {
  pg::Result res = siteID.empty()
                       ? db->exec(zoneSelect("WHERE org_id = $1 ORDER BY created_at, id"), {orgID})
                       : db->exec(zoneSelect("WHERE org_id = $1 AND site_id = $2 ORDER BY created_at, id"),
                                  {orgID, siteID});
  std::vector<Zone> out;
  out.reserve(static_cast<std::size_t>(res.rows()));
  for (auto row : res) out.push_back(scanZone(row));
  return out;
}

// A free function so that code holding just a pool can read a zone; SitesZones::GetZone passes its
// own pool to it.
Zone readZone(pg::Pool& db, std::string_view orgID, std::string_view zoneID) {
  auto res = db.exec(zoneSelect("WHERE id = $1 AND org_id = $2"), {zoneID, orgID});
  if (res.empty()) throw NotFound();
  return scanZone(res[0]);
}

Zone SitesZones::GetZone(std::string_view orgID, std::string_view zoneID) { return readZone(*db, orgID, zoneID); }

Zone SitesZones::UpdateZone(std::string_view orgID, std::string_view zoneID, std::string_view name,
                            const std::vector<std::string>& tags) {
  GetZone(orgID, zoneID);
  // A scratch zone that only carries the name and tags to the encoder. Its canvas is the default
  // one, so enc.Canvas must not be written to the row; the statement below sets just the name and
  // tags.
  Zone z;
  z.Name = text::trimSpace(name);
  if (z.Name.empty()) throw ValidationError("a zone needs a name");
  z.Tags = normalizeTags(tags);
  ZoneJSON enc = encodeZoneJSON(z);
  db->exec("UPDATE zone SET name = $3, tags = $4 WHERE id = $1 AND org_id = $2",
           {zoneID, orgID, z.Name, pg::Json{enc.Tags}});
  return GetZone(orgID, zoneID);
}

void SitesZones::DeleteZone(std::string_view orgID, std::string_view zoneID) {
  // Throws NotFound for an unknown zone before the checks below, whose empty results would
  // otherwise look like a zone free to delete.
  GetZone(orgID, zoneID);
  // Because of the slot order, the message names the lowest bound slot. Displays that are not
  // bound do not block the delete; their rows are removed in the transaction below.
  for (const Display& d : readZoneDisplays(*db, orgID, zoneID))  // in slot order
    if (d.Status == "bound")
      throw ValidationError(fmt::format("this zone still has a bound display in slot {}; unbind it first", d.SlotNo));
  auto programs = readZonePrograms(*db, orgID, zoneID);
  if (!programs.empty())
    throw ValidationError(fmt::format("this zone still has {} program(s); delete them first", programs.size()));

  pg::Tx tx = db->begin();
  // The zone's row is locked first: a relay box assigned to the zone
  // meanwhile has either committed (and is seen below) or waits and then
  // finds the zone gone.
  if (tx.exec("SELECT id FROM zone WHERE id = $1 AND org_id = $2 FOR UPDATE", {zoneID, orgID}).empty())
    throw NotFound();
  // A box that serves the zone keeps it: the box relays for the zone and is
  // unassigned from it on purpose, which tells the box. A revoked box serves
  // nothing; its leftover assignment goes with the zone.
  auto boxes = tx.exec(
      "SELECT d.id FROM halvo_device_zone dz JOIN halvo_device d ON d.id = dz.halvo_device_id "
      "WHERE dz.zone_id = $1 AND d.org_id = $2 AND d.status = 'active' ORDER BY d.id",
      {zoneID, orgID});
  // The query sorts by ID, so the box named is the one with the lowest ID. With three active boxes
  // the text names the first "and 2 more". The throw leaves the transaction uncommitted, so
  // nothing has changed.
  if (!boxes.empty()) {
    const std::string first = boxes[0].get<std::string>("id");
    throw Conflict(boxes.rows() == 1
                       ? fmt::format("relay box {} still serves this zone; unassign the zone from it first", first)
                       : fmt::format("relay boxes {} and {} more still serve this zone; unassign the zone from them "
                                     "first",
                                     first, boxes.rows() - 1));
  }
  // The status condition keeps this from silently removing an active box's assignment; only
  // leftovers of inactive boxes go.
  tx.exec(
      "DELETE FROM halvo_device_zone dz USING halvo_device d "
      "WHERE dz.zone_id = $1 AND d.id = dz.halvo_device_id AND d.status <> 'active'",
      {zoneID});
  // Heartbeat rows go with their displays (ON DELETE CASCADE).
  tx.exec("DELETE FROM display WHERE zone_id = $1 AND org_id = $2", {zoneID, orgID});
  // The zone's row goes last, after the assignments and displays that refer to it by zone_id.
  auto res = tx.exec("DELETE FROM zone WHERE id = $1 AND org_id = $2", {zoneID, orgID});
  if (res.rowsAffected() == 0) throw NotFound();
  tx.commit();
}

Zone SitesZones::ReplaceCanvas(std::string_view orgID, std::string_view zoneID, const Canvas& canvas) {
  // Checked before the transaction opens, so an invalid canvas takes no lock and is reported even
  // if the zone does not exist. The slot comparisons below also rely on it: an accepted canvas
  // numbers its slots 1 to n without gaps.
  validateCanvas(canvas);
  {
    pg::Tx tx = db->begin();
    // The lock makes two replacements of the same zone run one after the other, so the second
    // compares its canvas with what the first committed.
    auto cur = tx.exec("SELECT canvas FROM zone WHERE id = $1 AND org_id = $2 FOR UPDATE", {zoneID, orgID});
    if (cur.empty()) throw NotFound();
    Canvas stored;
    decodeColumn(cur[0], "canvas", stored);
    // Saving an unchanged layout ends here, which leaves the zone's programs published instead of
    // sending them back to draft.
    if (sameLayout(stored, canvas)) {
      // Ends the transaction and releases the row lock before GetZone reads through the pool.
      tx.rollback();
      return GetZone(orgID, zoneID);
    }

    // Slots run from 1 to n, so a slot_no above n has no place in the new layout. Going from 6
    // slots to 4, a display bound to slot 5 is refused with "has no slot 5".
    const int n = canvas.SlotCount();
    // Returns the exception instead of throwing it, so the throw stays visible at each check.
    auto noSlot = [](int slot, std::string_view reason) {
      return ValidationError(
          fmt::format("the new layout has no slot {}, but {} it; move or unbind it first", slot, reason));
    };
    // An aggregate without GROUP BY returns one row even when nothing matches, so bound[0] exists;
    // its value is then NULL, and the empty optional means no conflict. PostgreSQL names the
    // column "min".
    auto bound = tx.exec(
        "SELECT min(slot_no) FROM display WHERE zone_id = $1 AND org_id = $2 AND status = 'bound' AND slot_no > $3",
        {zoneID, orgID, n});
    if (auto slot = bound[0].get<std::optional<int>>("min")) throw noSlot(*slot, "a display is bound to");

    // A placement reaches its zone only through its scene and program, hence the joins. The
    // organisation is compared on each of the three tables, and the lowest missing slot is
    // reported.
    auto placed = tx.exec(
        "SELECT min(pl.slot_no) FROM placement pl "
        "JOIN scene s ON s.id = pl.scene_id AND s.org_id = $2 "
        "JOIN program p ON p.id = s.program_id AND p.org_id = $2 "
        "WHERE p.zone_id = $1 AND pl.org_id = $2 AND pl.slot_no > $3",
        {zoneID, orgID, n});
    if (auto slot = placed[0].get<std::optional<int>>("min")) throw noSlot(*slot, "a program places content in");

    // Looks for a program that belongs to another zone but is used here by a schedule entry, as
    // the default or in the idle list. The program update below selects by the program's own zone,
    // so it would not send such a program back to review. The ? operator tests whether a jsonb
    // array contains the ID as a string; a NULL default matches nothing.
    auto foreign = tx.exec(
        "SELECT p.id FROM program p, zone z "
        "WHERE z.id = $1 AND z.org_id = $2 AND p.org_id = $2 AND p.zone_id <> $1 AND ("
        "  p.id IN (SELECT e.program_id FROM schedule_entry e WHERE e.zone_id = $1 AND e.org_id = $2)"
        "  OR p.id = z.default_program_id"
        "  OR z.idle_program_ids ? p.id) "
        "ORDER BY p.id LIMIT 1",
        {zoneID, orgID});
    if (!foreign.empty())
      throw ValidationError(fmt::format(
          "a program from another zone ({}) is scheduled, defaulted or idled on this zone; unassign it first before "
          "changing the layout",
          foreign[0].get<std::string>("id")));

    std::string enc = json::encode(json::Value(canvas));
    // Written in the same transaction as the program update that follows, so the new layout is
    // never committed while the zone's programs still count as reviewed for the old one.
    tx.exec("UPDATE zone SET canvas = $3 WHERE id = $1 AND org_id = $2", {zoneID, orgID, pg::Json{enc}});
    // A new layout invalidates every program of the zone until it is
    // reviewed and published again.
    tx.exec("UPDATE program SET needs_review = true, status = 'draft', updated_at = $3 "
            "WHERE zone_id = $1 AND org_id = $2",
            {zoneID, orgID, now()});
    tx.commit();
  }
  // GetZone reads through the pool and not through tx, so it has to come after the commit to see
  // the new canvas.
  return GetZone(orgID, zoneID);
}

}  // namespace velora::domain
