#include "domain/schedules.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <string_view>

#include <fmt/format.h>

#include "domain/internal.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/schedules_service.hpp"
#include "domain/sites_zones_service.hpp"
#include "json/json.hpp"
#include "pg/pg.hpp"
#include "json/record.hpp"
#include "text/text.hpp"
#include "timeutil/periodic.hpp"

namespace velora::domain {

VELORA_JSON_RECORD(Entry, field("id", &R::ID), field("orgId", &R::OrgID), field("zoneId", &R::ZoneID),
                   field("programId", &R::ProgramID), field("programTitle", &R::ProgramTitle), field("kind", &R::Kind),
                   field("startsLocal", &R::StartsLocal), field("endsLocal", &R::EndsLocal),
                   field("recurrence", &R::Recurrence), omitEmpty("untilDate", &R::UntilDate),
                   field("timezone", &R::Timezone), field("status", &R::Status), field("enabled", &R::Enabled),
                   omitEmpty("grid", &R::Grid), field("createdAt", &R::CreatedAt),
                   omitEmpty("endsAtPrecise", &R::EndsAtPrecise))

namespace {

// The name under which a site's zone is loaded: its own when the time-zone
// database knows it, else UTC (which the lookup falls back to).
std::string loadedZoneName(std::string_view stored) {
  if (stored.empty() || !timeutil::knownZone(stored)) return "UTC";
  return std::string(stored);
}

GridSpec decodeGrid(std::string_view doc) {
  json::Value v = json::parseText(doc);
  GridSpec g;
  from_json(v, g);
  return g;
}

// Array literals of the occurrences' IDs, starts and ends, for unnest.
struct OccurrenceArrays {
  std::string IDs, Starts, Ends;
};
OccurrenceArrays occurrenceArrays(const std::vector<Occurrence>& occs, bool withIDs) {
  OccurrenceArrays a;
  auto append = [](std::string& to, std::string_view item) {
    to += to.empty() ? "{\"" : ",\"";
    to += item;
    to += '"';
  };
  for (const Occurrence& o : occs) {
    if (withIDs) append(a.IDs, newID("occ"));
    append(a.Starts, pg::timestampText(o.Start));
    append(a.Ends, pg::timestampText(o.End));
  }
  for (std::string* t : {&a.IDs, &a.Starts, &a.Ends}) *t += t->empty() ? "{}" : "}";
  return a;
}

// Stores the occurrences in one statement, whatever their number.
void insertOccurrences(pg::Tx& tx, std::string_view orgID, std::string_view zoneID, std::string_view entryID,
                       std::string_view kind, std::string_view programID, const std::vector<Occurrence>& occs) {
  if (occs.empty()) return;
  OccurrenceArrays a = occurrenceArrays(occs, true);
  tx.exec(
      "INSERT INTO schedule_occurrence (id, org_id, zone_id, entry_id, kind, program_id, during) "
      "SELECT u.id, $1, $2, $3, $4, $5, tstzrange(u.s, u.e, '[)') "
      "FROM unnest($6::text[], $7::timestamptz[], $8::timestamptz[]) AS u(id, s, e)",
      {orgID, zoneID, entryID, kind, programID, a.IDs, a.Starts, a.Ends});
}

// The refusal for occurrences that overlap one of the same kind, naming the
// first such occurrence stored (read outside the failed transaction).
ValidationError clashError(pg::Pool& db, std::string_view orgID, std::string_view zoneID, std::string_view kind,
                           const date::time_zone* loc, const std::vector<Occurrence>& occs) {
  try {
    OccurrenceArrays a = occurrenceArrays(occs, false);
    pg::Result res = db.exec(
        "SELECT p.title, lower(o.during) AS starts_at, upper(o.during) AS ends_at FROM schedule_occurrence o "
        "JOIN program p ON p.id = o.program_id AND p.org_id = o.org_id "
        "WHERE o.org_id = $1 AND o.zone_id = $2 AND o.kind = $3 AND EXISTS ("
        "SELECT 1 FROM unnest($4::timestamptz[], $5::timestamptz[]) AS u(s, e) "
        "WHERE o.during && tstzrange(u.s, u.e, '[)')) "
        "ORDER BY lower(o.during) LIMIT 1",
        {orgID, zoneID, kind, a.Starts, a.Ends});
    if (!res.empty()) {
      return ValidationError(fmt::format("this overlaps the {} {} ({}); choose another time or change that one first",
                                         kind == "override" ? "override" : "schedule",
                                         text::quote(res[0].get<std::string>("title")),
                                         describeWindow(res[0].get<timeutil::Instant>("starts_at"),
                                                        res[0].get<timeutil::Instant>("ends_at"), loc)));
    }
  } catch (const std::exception&) {
    // fall through to the general form
  }
  return ValidationError(fmt::format("this overlaps another {} on this zone", kind));
}

// Takes the zone's turn among the writers of its occurrences, for the rest of
// the transaction.
void lockZoneOccurrences(pg::Tx& tx, std::string_view orgID, std::string_view zoneID) {
  tx.exec("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))",
          {"zone_occurrences|" + std::string(orgID) + "|" + std::string(zoneID)});
}

// Inserts the occurrences; an overlap rolls the transaction back and is
// answered with the clash message, any other failure passes up.
void insertAll(pg::Pool& db, pg::Tx& tx, std::string_view orgID, std::string_view zoneID, std::string_view entryID,
               std::string_view kind, std::string_view programID, const std::vector<Occurrence>& occs,
               const date::time_zone* loc) {
  // Writers of one zone's occurrences take turns: two batches that overlap
  // would otherwise wait on each other's rows in the exclusion check and
  // end as a deadlock instead of one of them meeting the other's rows.
  lockZoneOccurrences(tx, orgID, zoneID);
  try {
    insertOccurrences(tx, orgID, zoneID, entryID, kind, programID, occs);
  } catch (const pg::Error& e) {
    if (!e.is(pg::ExclusionViolation)) throw;
    tx.rollback();
    throw clashError(db, orgID, zoneID, kind, loc, occs);
  }
}

std::optional<std::string> nullIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// One entry read for extension.
struct Pending {
  std::string ID, OrgID, ZoneID, ProgramID, Kind, StartsLocal, EndsLocal, Recurrence, UntilDate, Timezone;
  std::optional<std::string> Grid;
  timeutil::Instant Horizon;
};

// Extends one entry from its listed horizon; false when it was skipped
// because another pass (of this or another process) or a change got there
// first.
bool extendWith(pg::Pool& db, const Pending& p, std::string_view kind, const std::vector<Occurrence>& occs,
                timeutil::Instant newHorizon) {
  pg::Tx tx = db.begin();
  // Claimed and read again: the entry may have been extended, switched off
  // or removed since it was listed. One whose row is locked is being
  // extended by another pass (or changed) right now and is left to that.
  // The row lock comes before the zone's turn, in the order SetEntryEnabled
  // takes them.
  pg::Result cur = tx.exec(
      "SELECT horizon_until, status, enabled FROM schedule_entry WHERE id = $1 AND org_id = $2 "
      "FOR UPDATE SKIP LOCKED",
      {p.ID, p.OrgID});
  if (cur.empty() || cur[0].get<timeutil::Instant>("horizon_until") != p.Horizon ||
      cur[0].get<std::string>("status") != "active" || !cur[0].get<bool>("enabled"))
    return false;
  lockZoneOccurrences(tx, p.OrgID, p.ZoneID);
  // One that began before the old horizon is already stored.
  std::vector<Occurrence> fresh;
  for (const Occurrence& o : occs)
    if (!(o.Start < p.Horizon)) fresh.push_back(o);
  insertOccurrences(tx, p.OrgID, p.ZoneID, p.ID, kind, p.ProgramID, fresh);
  tx.exec("UPDATE schedule_entry SET horizon_until = $3 WHERE id = $1 AND org_id = $2", {p.ID, p.OrgID, newHorizon});
  tx.commit();
  return true;
}

bool extendOne(pg::Pool& db, const Pending& p, timeutil::Instant newHorizon) {
  const date::time_zone* loc = timeutil::findZone(p.Timezone);
  ScheduleSpec spec{p.StartsLocal, p.EndsLocal, p.Recurrence, p.UntilDate};
  return extendWith(db, p, p.Kind, Expand(spec, loc, p.Horizon, newHorizon), newHorizon);
}

bool extendGrid(pg::Pool& db, const Pending& p, timeutil::Instant newHorizon) {
  const date::time_zone* loc = timeutil::findZone(p.Timezone);
  GridSpec grid = decodeGrid(*p.Grid);
  return extendWith(db, p, "schedule", ExpandGrid(grid, loc, p.Horizon, newHorizon), newHorizon);
}

// Whether a failed extension may pass on a later try: the database could
// not answer (pg::isOutage: a lost or timed-out connection, a server or
// resource failure, a serialization failure or deadlock), or memory ran
// out. Everything else (a refusal of the entry's times, a clash, any other
// integrity violation, a document that does not read) fails again the same
// way on every pass.
bool transientFailure(const std::exception& e) {
  return dynamic_cast<const std::bad_alloc*>(&e) != nullptr || pg::isOutage(e);
}

ValidationError noTimesAhead() {
  return ValidationError(fmt::format("none of those times fall in the next {} days", kScheduleHorizonDays));
}

// The grid branch of CreateEntry: always a "schedule" entry with recurrence
// "grid"; e carries the members common to both branches.
Entry createGridEntry(pg::Pool& db, Entry e, const date::time_zone* loc, timeutil::Instant t, const GridSpec& grid) {
  const timeutil::Instant horizon = t + kScheduleHorizon;
  std::vector<Occurrence> occs = ExpandGrid(grid, loc, t, horizon);
  if (occs.empty()) throw noTimesAhead();
  e.ID = newID("sch");
  e.Kind = "schedule";
  e.Recurrence = "grid";
  e.Grid = grid;
  pg::Tx tx = db.begin();
  tx.exec(
      "INSERT INTO schedule_entry (id, org_id, zone_id, program_id, kind, starts_local, ends_local, recurrence, "
      "until_date, horizon_until, status, created_at, grid, enabled) "
      "VALUES ($1, $2, $3, $4, 'schedule', '', '', 'grid', '', $5, 'active', $6, $7, true)",
      {e.ID, e.OrgID, e.ZoneID, e.ProgramID, horizon, t, pg::Json{json::encode(json::Value(grid))}});
  insertAll(db, tx, e.OrgID, e.ZoneID, e.ID, "schedule", e.ProgramID, occs, loc);
  tx.commit();
  return e;
}

}  // namespace

ZoneClock ScheduleBook::zoneClock(std::string_view orgID, std::string_view zoneID) {
  ZoneClock zc;
  zc.zone = sites->GetZone(orgID, zoneID);
  Site site = sites->GetSite(orgID, zc.zone.SiteID);
  zc.Timezone = loadedZoneName(site.Timezone);
  zc.Loc = timeutil::findZone(zc.Timezone);
  return zc;
}

Program ScheduleBook::requireScheduable(std::string_view orgID, std::string_view zoneID, std::string_view programID) {
  Program p = programs->GetProgram(orgID, programID);
  if (p.ZoneID != zoneID) {
    Zone target = sites->GetZone(orgID, zoneID);
    Zone home = sites->GetZone(orgID, p.ZoneID);
    if (!sameLayout(target.Canvas, home.Canvas))
      throw ValidationError(fmt::format("{} has a different screen layout than {}, so this program can't be scheduled there",
                                        target.Name, home.Name));
  }
  if (p.Status == "published" && !p.NeedsReview) return p;
  if (p.Status == "published")
    throw ValidationError("this program needs review after a layout change; confirm it before scheduling");
  throw ValidationError("publish the program before scheduling it");
}

Entry ScheduleBook::CreateEntry(std::string_view orgID, std::string_view zoneID, std::string_view kind,
                                std::string_view programID, std::string_view startsLocal, std::string_view endsLocal,
                                std::string_view recurrence, std::string_view untilDate,
                                const std::optional<GridSpec>& grid, std::optional<timeutil::Instant> endsAtPrecise) {
  if (kind != "schedule" && kind != "override") throw ValidationError("kind must be schedule or override");
  ZoneClock zc = zoneClock(orgID, zoneID);
  Program prog = requireScheduable(orgID, zoneID, programID);
  const timeutil::Instant t = now();
  const timeutil::Instant horizon = t + kScheduleHorizon;

  Entry e;
  e.OrgID = std::string(orgID);
  e.ZoneID = zc.zone.ID;
  e.ProgramID = prog.ID;
  e.ProgramTitle = prog.Title;
  e.Timezone = zc.Timezone;
  e.Status = "active";
  e.Enabled = true;
  e.CreatedAt = t;

  if (grid) return createGridEntry(*db, std::move(e), zc.Loc, t, *grid);

  ScheduleSpec spec{std::string(startsLocal), std::string(endsLocal), std::string(recurrence), std::string(untilDate)};
  if (kind == "override") {
    spec.Recurrence = "none";
    spec.Until.clear();
    if (spec.Start.empty()) spec.Start = localMinuteText(t, zc.Loc);
  }
  std::vector<Occurrence> occs = Expand(spec, zc.Loc, t, horizon);
  if (occs.empty()) {
    // Either everything has ended already, or nothing falls before the
    // horizon (too far ahead, or no day that the recurrence takes).
    if (!Expand(spec, zc.Loc, timeutil::Instant{}, t).empty())
      throw ValidationError("that time has already passed");
    throw noTimesAhead();
  }

  e.ID = newID("sch");
  e.Kind = std::string(kind);
  e.StartsLocal = spec.Start;
  e.EndsLocal = spec.End;
  e.Recurrence = spec.Recurrence;
  e.UntilDate = spec.Until;
  e.EndsAtPrecise = endsAtPrecise;
  pg::Tx tx = db->begin();
  tx.exec(
      "INSERT INTO schedule_entry (id, org_id, zone_id, program_id, kind, starts_local, ends_local, recurrence, "
      "until_date, horizon_until, status, created_at, ends_at_precise) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, 'active', $11, $12)",
      {e.ID, orgID, e.ZoneID, e.ProgramID, e.Kind, e.StartsLocal, e.EndsLocal, e.Recurrence, e.UntilDate, horizon, t,
       endsAtPrecise});
  insertAll(*db, tx, orgID, e.ZoneID, e.ID, e.Kind, e.ProgramID, occs, zc.Loc);
  tx.commit();
  return e;
}

std::vector<Entry> ScheduleBook::ListEntries(std::string_view orgID, std::string_view zoneID) {
  ZoneClock zc = zoneClock(orgID, zoneID);
  pg::Result res = db->exec(
      "SELECT e.id, e.org_id, e.zone_id, e.program_id, p.title, e.kind, e.starts_local, e.ends_local, e.recurrence, "
      "e.until_date, e.status, e.enabled, e.grid, e.created_at, e.ends_at_precise FROM schedule_entry e "
      "JOIN program p ON p.id = e.program_id AND p.org_id = e.org_id "
      "WHERE e.zone_id = $1 AND e.org_id = $2 ORDER BY e.created_at DESC, e.id",
      {zoneID, orgID});
  std::vector<Entry> out;
  out.reserve(static_cast<std::size_t>(res.rows()));
  for (pg::Row row : res) {
    Entry e;
    e.ID = row.get<std::string>("id");
    e.OrgID = row.get<std::string>("org_id");
    e.ZoneID = row.get<std::string>("zone_id");
    e.ProgramID = row.get<std::string>("program_id");
    e.ProgramTitle = row.get<std::string>("title");
    e.Kind = row.get<std::string>("kind");
    e.StartsLocal = row.get<std::string>("starts_local");
    e.EndsLocal = row.get<std::string>("ends_local");
    e.Recurrence = row.get<std::string>("recurrence");
    e.UntilDate = row.get<std::string>("until_date");
    e.Status = row.get<std::string>("status");
    e.Enabled = row.get<bool>("enabled");
    if (auto g = row.get<std::optional<std::string>>("grid")) e.Grid = decodeGrid(*g);
    e.CreatedAt = row.get<timeutil::Instant>("created_at");
    e.EndsAtPrecise = row.get<std::optional<timeutil::Instant>>("ends_at_precise");
    e.Timezone = zc.Timezone;
    out.push_back(std::move(e));
  }
  return out;
}

std::string ScheduleBook::DeleteEntry(std::string_view orgID, std::string_view entryID) {
  pg::Result res =
      db->exec("DELETE FROM schedule_entry WHERE id = $1 AND org_id = $2 RETURNING zone_id", {entryID, orgID});
  if (res.empty()) throw NotFound();
  return res[0].get<std::string>("zone_id");
}

Zone ScheduleBook::SetDefaultProgram(std::string_view orgID, std::string_view zoneID, std::string_view programID) {
  sites->GetZone(orgID, zoneID);
  if (!programID.empty()) requireScheduable(orgID, zoneID, programID);
  pg::Result upd = db->exec("UPDATE zone SET default_program_id = $3 WHERE id = $1 AND org_id = $2",
                            {zoneID, orgID, nullIfEmpty(programID)});
  if (upd.rowsAffected() == 0) throw NotFound();
  return sites->GetZone(orgID, zoneID);
}

Entry ScheduleBook::SetEntryEnabled(std::string_view orgID, std::string_view entryID, bool on) {
  pg::Result res = db->exec(
      "SELECT e.zone_id, e.grid, s.timezone FROM schedule_entry e "
      "JOIN zone z ON z.id = e.zone_id AND z.org_id = e.org_id "
      "JOIN site s ON s.id = z.site_id AND s.org_id = z.org_id "
      "WHERE e.id = $1 AND e.org_id = $2",
      {entryID, orgID});
  if (res.empty()) throw NotFound();
  const std::string zoneID = res[0].get<std::string>("zone_id");
  const auto gridDoc = res[0].get<std::optional<std::string>>("grid");
  const std::string timezone = res[0].get<std::string>("timezone");
  if (!gridDoc) throw ValidationError("only grid schedules can be switched off and on");

  pg::Tx tx = db->begin();
  // Whether the entry is on is read under its row lock, so that of two
  // requests switching it on only the first expands it; the second finds it
  // on and keeps its occurrences.
  pg::Result cur = tx.exec("SELECT enabled, program_id FROM schedule_entry WHERE id = $1 AND org_id = $2 FOR UPDATE",
                           {entryID, orgID});
  if (cur.empty()) throw NotFound();
  const bool wasOn = cur[0].get<bool>("enabled");
  if (!on) {
    tx.exec("DELETE FROM schedule_occurrence WHERE entry_id = $1 AND org_id = $2", {entryID, orgID});
  } else if (!wasOn) {
    // An entry already on keeps its occurrences: expanding it again would
    // only collide with them.
    GridSpec grid = decodeGrid(*gridDoc);
    const date::time_zone* loc = timeutil::findZone(loadedZoneName(timezone));
    const timeutil::Instant t = now();
    const timeutil::Instant horizon = t + kScheduleHorizon;
    std::vector<Occurrence> occs = ExpandGrid(grid, loc, t, horizon);
    insertAll(*db, tx, orgID, zoneID, entryID, "schedule", cur[0].get<std::string>("program_id"), occs, loc);
    tx.exec("UPDATE schedule_entry SET horizon_until = $3 WHERE id = $1 AND org_id = $2", {entryID, orgID, horizon});
  }
  pg::Result upd =
      tx.exec("UPDATE schedule_entry SET enabled = $3 WHERE id = $1 AND org_id = $2", {entryID, orgID, on});
  if (upd.rowsAffected() == 0) throw NotFound();
  tx.commit();

  for (Entry& e : ListEntries(orgID, zoneID))
    if (e.ID == entryID) return std::move(e);
  throw NotFound();
}

void ScheduleBook::ExtendSchedules(std::stop_token stop) {
  const timeutil::Instant newHorizon = now() + kScheduleHorizon;
  pg::Result res = db->exec(
      "SELECT e.id, e.org_id, e.zone_id, e.program_id, e.kind, e.starts_local, e.ends_local, e.recurrence, "
      "e.until_date, s.timezone, e.grid, e.horizon_until FROM schedule_entry e "
      "JOIN zone z ON z.id = e.zone_id AND z.org_id = e.org_id "
      "JOIN site s ON s.id = z.site_id AND s.org_id = z.org_id "
      "WHERE e.horizon_until < $1 AND e.recurrence <> 'none' AND e.status = 'active' AND e.enabled "
      "ORDER BY e.horizon_until, e.id",
      {newHorizon});
  std::vector<Pending> pending;
  pending.reserve(static_cast<std::size_t>(res.rows()));
  for (pg::Row row : res) {
    Pending p;
    p.ID = row.get<std::string>("id");
    p.OrgID = row.get<std::string>("org_id");
    p.ZoneID = row.get<std::string>("zone_id");
    p.ProgramID = row.get<std::string>("program_id");
    p.Kind = row.get<std::string>("kind");
    p.StartsLocal = row.get<std::string>("starts_local");
    p.EndsLocal = row.get<std::string>("ends_local");
    p.Recurrence = row.get<std::string>("recurrence");
    p.UntilDate = row.get<std::string>("until_date");
    p.Timezone = loadedZoneName(row.get<std::string>("timezone"));
    p.Grid = row.get<std::optional<std::string>>("grid");
    p.Horizon = row.get<timeutil::Instant>("horizon_until");
    pending.push_back(std::move(p));
  }
  res = pg::Result();

  for (const Pending& p : pending) {
    if (stop.stop_requested()) return;
    try {
      if (p.Grid)
        extendGrid(*db, p, newHorizon);
      else
        extendOne(*db, p, newHorizon);
    } catch (const std::exception& e) {
      // A refusal that would come back on every pass is the entry's own
      // conflict; a database that could not answer is tried again on the
      // next pass.
      if (transientFailure(e)) continue;
      try {
        db->exec("UPDATE schedule_entry SET status = 'conflict' WHERE id = $1 AND org_id = $2 AND horizon_until = $3",
                 {p.ID, p.OrgID, p.Horizon});
      } catch (const std::exception&) {
        // the entry is tried again on the next pass
      }
    }
  }
}

void ScheduleBook::RunScheduleExtension(std::stop_token stop, std::chrono::milliseconds every,
                                        const std::function<bool()>& leading) {
  if (every <= std::chrono::milliseconds::zero()) every = kScheduleExtensionEvery;
  timeutil::RunEvery(stop, every, [&] {
    try {
      if (!leading || leading()) ExtendSchedules(stop);
    } catch (...) {
      // the next tick tries again
    }
  });
}

}  // namespace velora::domain
