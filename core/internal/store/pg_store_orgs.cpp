// PGStore: locations, equipment and assignments of an organisation.
#include <charconv>
#include <chrono>

#include "pg/pg.hpp"
#include "store/pg_store.hpp"
#include "store/pg_store_util.hpp"

namespace velora::store {

using namespace pgutil;
using model::Instant;

namespace {

// Moves location, equipment and assignment records between their model types and PostgreSQL
// through parameterised SQL. On the way in, small helpers turn a zero coordinate, an empty
// optional text or an unusable equipment date into NULL; on the way out, the scan functions read
// NULL back as zero or empty text. The reads of one record type share a column list or SELECT
// constant, whose names must match those its scan function asks for. Updates and deletes pass
// their result through requireRowsAffected, and database errors reach the caller unchanged, except
// for one foreign key violation that DeleteLocation translates.
std::optional<double> nullIfZeroCoord(double v) {
  if (v == 0) return std::nullopt;
  return v;
}

// A calendar date "YYYY-MM-DD" that exists, as the text to store; nothing for
// the empty text or anything else.
std::optional<std::string> nullDate(const std::string& s) {
  // The size test comes first so that indexes 4 and 7 exist. Unpadded dates fail here: "2024-1-01"
  // has only nine characters.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // Digits are checked by hand because from_chars would accept a leading minus and stop quietly at
  // the first non-digit. With at most four digits the value cannot overflow, so its result is not
  // examined.
  auto number = [&](std::size_t from, std::size_t len, int& out) {
    for (std::size_t i = from; i < from + len; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    std::from_chars(s.data() + from, s.data() + from + len, out);
    return true;
  };
  int y = 0, m = 0, d = 0;
  if (!number(0, 4, y) || !number(5, 2, m) || !number(8, 2, d)) return std::nullopt;
  if (y < 1) return std::nullopt;  // no year 0 in the database's calendar
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 and 2024-02-30 do not.
  if (!ymd.ok()) return std::nullopt;
  return s;
}

// {1, 3} becomes "1,3". An empty list becomes the empty text, which CreateAssignment passes on as
// NULL.
std::string joinDays(const std::vector<std::int64_t>& days) {
  std::string out;
  for (std::size_t i = 0; i < days.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(days[i]);
  }
  return out;
}

// Reverses joinDays but tolerates foreign content: "1,x,3," gives {1, 3}. Empty text makes one
// pass with an empty piece and gives an empty list.
std::vector<std::int64_t> splitDays(const std::string& joined) {
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = joined.find(',', start);
    std::string_view piece(joined.data() + start, (end == std::string::npos ? joined.size() : end) - start);
    std::int64_t v = 0;
    auto res = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // The parse must consume the whole piece: "3x" yields 3 but stops at the x, so it is dropped,
    // as is a number too large for 64 bits.
    if (!piece.empty() && res.ec == std::errc() && res.ptr == piece.data() + piece.size()) out.push_back(v);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Serves the INSERT as well as the reads, so its order fixes the meaning of $1 to $10 in
// CreateLocation. A new column needs its placeholder and parameter at the same position there.
constexpr const char* locationColumns = "id, org_id, name, address, city, country, timezone, lat, lng, created_at";

model::Location scanLocation(const pg::Row& r) {
  model::Location l;
  l.ID = r.get<std::string>("id");
  l.OrgID = r.get<std::string>("org_id");
  l.Name = r.get<std::string>("name");
  l.Address = r.get<std::string>("address");
  l.City = r.get<std::string>("city");
  l.Country = r.get<std::string>("country");
  l.Timezone = r.get<std::string>("timezone");
  // A NULL coordinate reads as 0, so callers cannot tell a missing latitude from one of exactly 0.
  l.Lat = r.get<std::optional<double>>("lat").value_or(0);
  l.Lng = r.get<std::optional<double>>("lng").value_or(0);
  l.CreatedAt = r.get<Instant>("created_at");
  return l;
}

// to_char keeps NULL as NULL, which is why scanEquipment reads the dates with textOr. The trailing
// space matters, since callers append "WHERE" directly.
constexpr const char* equipmentSelect =
    "SELECT id, org_id, location_id, screen_id, kind, make, model, serial, "
    "to_char(purchase_date, 'YYYY-MM-DD') AS purchase_date, to_char(warranty_until, 'YYYY-MM-DD') AS warranty_until, "
    "vendor, notes, created_at FROM equipment ";

model::Equipment scanEquipment(const pg::Row& r) {
  model::Equipment e;
  e.ID = r.get<std::string>("id");
  e.OrgID = r.get<std::string>("org_id");
  e.LocationID = textOr(r, "location_id");
  e.ScreenID = textOr(r, "screen_id");
  e.Kind = r.get<std::string>("kind");
  e.Make = r.get<std::string>("make");
  e.Model = r.get<std::string>("model");
  e.Serial = r.get<std::string>("serial");
  e.PurchaseDate = textOr(r, "purchase_date");
  e.WarrantyUntil = textOr(r, "warranty_until");
  e.Vendor = r.get<std::string>("vendor");
  e.Notes = r.get<std::string>("notes");
  e.CreatedAt = r.get<Instant>("created_at");
  return e;
}

// COALESCE lets scanAssignment read the optional columns as plain strings. Times are cut to the
// minute, so a stored 08:00:45 reads back as "08:00".
constexpr const char* assignmentSelect =
    "SELECT id, org_id, playlist_id, target_type, target_id, priority, created_at, "
    "COALESCE(array_to_string(days, ','), '') AS days, COALESCE(to_char(start_time, 'HH24:MI'), '') AS start_time, "
    "COALESCE(to_char(end_time, 'HH24:MI'), '') AS end_time, "
    "COALESCE(to_char(start_date, 'YYYY-MM-DD'), '') AS start_date, "
    "COALESCE(to_char(end_date, 'YYYY-MM-DD'), '') AS end_date, COALESCE(starts_at, '') AS starts_at, "
    "COALESCE(ends_at, '') AS ends_at, COALESCE(schedule_tz, '') AS schedule_tz, paused FROM assignments ";

model::Assignment scanAssignment(const pg::Row& r) {
  model::Assignment a;
  a.ID = r.get<std::string>("id");
  a.OrgID = r.get<std::string>("org_id");
  a.PlaylistID = r.get<std::string>("playlist_id");
  a.TargetType = r.get<std::string>("target_type");
  a.TargetID = r.get<std::string>("target_id");
  a.Priority = r.get<std::int64_t>("priority");
  a.CreatedAt = r.get<Instant>("created_at");
  a.Days = splitDays(r.get<std::string>("days"));
  a.StartTime = r.get<std::string>("start_time");
  a.EndTime = r.get<std::string>("end_time");
  a.StartDate = r.get<std::string>("start_date");
  a.EndDate = r.get<std::string>("end_date");
  a.StartAt = r.get<std::string>("starts_at");
  a.EndAt = r.get<std::string>("ends_at");
  a.Timezone = r.get<std::string>("schedule_tz");
  a.Paused = r.get<bool>("paused");
  return a;
}

}  // namespace

// ---- locations ----

void PGStore::CreateLocation(const model::Location& l) {
  db_->exec(std::string("INSERT INTO locations (") + locationColumns +
                ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
            {l.ID, l.OrgID, l.Name, l.Address, l.City, l.Country, l.Timezone, nullIfZeroCoord(l.Lat),
             nullIfZeroCoord(l.Lng), l.CreatedAt});
}

model::Location PGStore::GetLocation(const std::string& id) {
  return scanLocation(
      single(db_->exec(std::string("SELECT ") + locationColumns + " FROM locations WHERE id = $1", {id})));
}

List<model::Location> PGStore::ListLocationsByOrg(const std::string& orgID) {
  return listOf<model::Location>(
      db_->exec(std::string("SELECT ") + locationColumns + " FROM locations WHERE org_id = $1 ORDER BY id", {orgID}),
      scanLocation);
}

// The owner and creation time are not in the SET list, so differing values in l are ignored.
void PGStore::UpdateLocation(const model::Location& l) {
  requireRowsAffected(db_->exec(
      "UPDATE locations SET name = $2, address = $3, city = $4, country = $5, timezone = $6, lat = $7, lng = $8 "
      "WHERE id = $1",
      {l.ID, l.Name, l.Address, l.City, l.Country, l.Timezone, nullIfZeroCoord(l.Lat), nullIfZeroCoord(l.Lng)}));
}

void PGStore::DeleteLocation(const std::string& id) {
  try {
    requireRowsAffected(db_->exec("DELETE FROM locations WHERE id = $1", {id}));
  } catch (const pg::Error& e) {
    // The constraint name is compared too, so that only this reference gets the equipment message.
    // It must stay equal to the name in the schema, or the plain pg::Error comes through instead.
    if (e.is(pg::ForeignKeyViolation) && e.constraint() == "equipment_location_id_fkey")
      throw StillNamed("equipment still names this location; move or delete that equipment first");
    throw;
  }
}

// ---- equipment ----

void PGStore::CreateEquipment(const model::Equipment& e) {
  // An impossible date does not fail the insert: "2024-02-30" is stored as NULL and reads back
  // empty.
  db_->exec(
      "INSERT INTO equipment (id, org_id, location_id, screen_id, kind, make, model, serial, purchase_date, "
      "warranty_until, vendor, notes, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)",
      {e.ID, e.OrgID, nullIfEmpty(e.LocationID), nullIfEmpty(e.ScreenID), e.Kind, e.Make, e.Model, e.Serial,
       nullDate(e.PurchaseDate), nullDate(e.WarrantyUntil), e.Vendor, e.Notes, e.CreatedAt});
}

model::Equipment PGStore::GetEquipment(const std::string& id) {
  return scanEquipment(single(db_->exec(std::string(equipmentSelect) + "WHERE id = $1", {id})));
}

List<model::Equipment> PGStore::ListEquipmentByOrg(const std::string& orgID) {
  return listOf<model::Equipment>(
      db_->exec(std::string(equipmentSelect) + "WHERE org_id = $1 ORDER BY id", {orgID}), scanEquipment);
}

// Rewrites all the listed columns, so an empty location, screen or date in e clears the stored
// one. Callers should pass the complete record.
void PGStore::UpdateEquipment(const model::Equipment& e) {
  requireRowsAffected(db_->exec(
      "UPDATE equipment SET location_id = $2, screen_id = $3, kind = $4, make = $5, model = $6, serial = $7, "
      "purchase_date = $8, warranty_until = $9, vendor = $10, notes = $11 WHERE id = $1",
      {e.ID, nullIfEmpty(e.LocationID), nullIfEmpty(e.ScreenID), e.Kind, e.Make, e.Model, e.Serial,
       nullDate(e.PurchaseDate), nullDate(e.WarrantyUntil), e.Vendor, e.Notes}));
}

void PGStore::DeleteEquipment(const std::string& id) {
  requireRowsAffected(db_->exec("DELETE FROM equipment WHERE id = $1", {id}));
}

// ---- assignments ----

void PGStore::CreateAssignment(const model::Assignment& a) {
  // Unlike equipment dates, times and dates here go to the database's casts, so "25:00" or
  // "2024-02-30" raises an error and no row is stored. NULL days stay NULL through
  // string_to_array.
  db_->exec(
      "INSERT INTO assignments (id, org_id, playlist_id, target_type, target_id, priority, created_at, days, "
      "start_time, end_time, start_date, end_date, starts_at, ends_at, schedule_tz, paused) VALUES ($1, $2, $3, $4, "
      "$5, $6, $7, string_to_array($8, ','), $9::time, $10::time, $11::date, $12::date, $13, $14, $15, $16)",
      {a.ID, a.OrgID, a.PlaylistID, a.TargetType, a.TargetID, a.Priority, a.CreatedAt, nullIfEmpty(joinDays(a.Days)),
       nullIfEmpty(a.StartTime), nullIfEmpty(a.EndTime), nullIfEmpty(a.StartDate), nullIfEmpty(a.EndDate),
       nullIfEmpty(a.StartAt), nullIfEmpty(a.EndAt), nullIfEmpty(a.Timezone), a.Paused});
}

model::Assignment PGStore::GetAssignment(const std::string& id) {
  return scanAssignment(single(db_->exec(std::string(assignmentSelect) + "WHERE id = $1", {id})));
}

List<model::Assignment> PGStore::ListAssignmentsByOrg(const std::string& orgID) {
  return listOf<model::Assignment>(
      db_->exec(std::string(assignmentSelect) + "WHERE org_id = $1 ORDER BY id", {orgID}), scanAssignment);
}

// Highest priority first, with id settling ties: ids a, b, c with priorities 1, 5, 5 come back as
// b, c, a.
List<model::Assignment> PGStore::ListAssignmentsForTarget(const std::string& targetType, const std::string& targetID) {
  return listOf<model::Assignment>(
      db_->exec(std::string(assignmentSelect) + "WHERE target_type = $1 AND target_id = $2 ORDER BY priority DESC, id",
                {targetType, targetID}),
      scanAssignment);
}

// Setting the value a row already has still counts as an affected row in PostgreSQL, so repeating
// a pause succeeds.
void PGStore::SetAssignmentPaused(const std::string& id, bool paused) {
  requireRowsAffected(db_->exec("UPDATE assignments SET paused = $2 WHERE id = $1", {id, paused}));
}

void PGStore::DeleteAssignment(const std::string& id) {
  requireRowsAffected(db_->exec("DELETE FROM assignments WHERE id = $1", {id}));
}

}  // namespace velora::store
