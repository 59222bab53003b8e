/*
 * Runs SQL through libpq and turns text results into C++ values and failures into Error. A Conn
 * sends a command without blocking, waits on the socket up to the deadline that holds, and reads
 * the results to their end, so that the next command can be sent. A Pool lends connections as
 * Leases, which give them back when destroyed; a Tx keeps one Lease from BEGIN to COMMIT or
 * ROLLBACK. The pool and its connections share one Cutoff, after which waits end and new commands
 * are refused. A process-wide table of Prepared texts decides what runs by name.
 */
#include "pg/pg.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include <libpq-events.h>
#include <libpq-fe.h>

#include "pg/prepared.hpp"
#include "pg/round_trips.hpp"

namespace velora::pg {

namespace {

// libpq's texts may run over several lines ("...failed: Connection
// refused\n\tIs the server running..."); one log line reads better, so the
// lines are joined with a blank and the trailing line break dropped.
std::string trimMessage(const char* m) {
  std::string in = m ? m : "";
  std::string s;
  s.reserve(in.size());
  // A break is only remembered here and written as one blank once a visible character follows, so
  // "a\n\tb" gives "a b" and a break at the very end or start leaves nothing.
  bool pendingBreak = false;
  for (char c : in) {
    if (c == '\n' || c == '\r') {
      pendingBreak = true;
      continue;
    }
    if (pendingBreak) {
      if (c == '\t' || c == ' ') continue;
      if (!s.empty()) s.push_back(' ');
      pendingBreak = false;
    }
    s.push_back(c);
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

// Does not close the connection: it stays with its owner, and broken() tells whether it can still
// be used. libpq may have no text to give, so there is a fixed one to fall back on.
[[noreturn]] void throwConnError(PGconn* c, const char* what) {
  std::string m = trimMessage(c ? PQerrorMessage(c) : nullptr);
  if (m.empty()) m = "connection failure";
  throw Error(Error::Connection{}, std::string("pg: ") + what + m);
}

// Turns a failed result into an Error (and frees it).
[[noreturn]] void throwResultError(PGconn* c, PGresult* r) {
  // The fields point into the result, so they are copied into strings before PQclear frees it.
  std::string state = field(r, PG_DIAG_SQLSTATE);
  std::string primary = field(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string constraint = field(r, PG_DIAG_CONSTRAINT_NAME);
  std::string table = field(r, PG_DIAG_TABLE_NAME);
  std::string detail = field(r, PG_DIAG_MESSAGE_DETAIL);
  // The server's primary message is preferred; an error that libpq made up itself may lack the
  // separate fields and has only its whole text.
  if (primary.empty()) primary = trimMessage(PQresultErrorMessage(r));
  if (primary.empty() && c) primary = trimMessage(PQerrorMessage(c));
  if (primary.empty()) primary = "statement failed";
  PQclear(r);
  std::string msg = "pg: " + primary;
  if (!state.empty()) msg += " (SQLSTATE " + state + ")";
  throw Error(msg, state, constraint, table, detail);
}

void ignoreNotice(void*, const char*) {}

// Returns how many digits were read, 0 on failure. On failure out is left alone, but i may already
// have moved, so callers give up on the text instead of trying something else at i.
int digitsAt(std::string_view s, std::size_t& i, std::size_t n, std::int64_t& out) {
  // Reads exactly n digits (or, with n == 0, one or more).
  std::size_t start = i;
  std::int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && (n == 0 || i - start < n)) {
    v = v * 10 + (s[i] - '0');
    // Bounds the value long before the multiplication by ten could overflow, however many digits
    // the text has.
    if (v > 100000000) return 0;
    ++i;
  }
  std::size_t got = i - start;
  if (got == 0 || (n != 0 && got != n)) return 0;
  out = v;
  return static_cast<int>(got);
}

// Steps over c when it comes next; otherwise leaves i where it is, so it also serves to test for
// optional parts.
bool expect(std::string_view s, std::size_t& i, char c) {
  if (i < s.size() && s[i] == c) {
    ++i;
    return true;
  }
  return false;
}

}  // namespace

// The outermost Error that carries a state wins; one without a state is passed over and the
// exceptions nested in it are searched. Empty when none has a state.
std::string sqlstateOf(const std::exception& e) {
  if (auto* pe = dynamic_cast<const Error*>(&e)) {
    if (!pe->sqlstate().empty()) return pe->sqlstate();
  }
  try {
    // Does nothing when e carries no nested exception, and the empty string below is the answer. A
    // nested object that is no std::exception ends the search as well.
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return sqlstateOf(inner);
  } catch (...) {
  }
  return {};
}

// Says whether the failure lies in the state of the database and not in the statement's data. A
// unique violation, 23505, is no outage; a statement cancelled by its time limit, 57014, is one
// through its class 57.
bool Error::outage() const {
  if (connection_) return true;
  if (sqlstate_.size() != 5) return false;
  const std::string_view cls = std::string_view(sqlstate_).substr(0, 2);
  // These classes are connection exceptions, insufficient resources, operator intervention and
  // system errors.
  if (cls == "08" || cls == "53" || cls == "57" || cls == "58") return true;
  // Single codes whose classes also hold plain statement errors, so the class alone cannot decide:
  // serialization failure, deadlock, undefined table and insufficient privilege.
  return sqlstate_ == "40001" || sqlstate_ == "40P01" || sqlstate_ == "42P01" || sqlstate_ == "42501";
}

// Unlike sqlstateOf, this does not stop at the first Error with a state: an outer Error that is no
// outage still has its nested causes looked at.
bool isOutage(const std::exception& e) {
  if (auto* pe = dynamic_cast<const Error*>(&e); pe && pe->outage()) return true;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return isOutage(inner);
  } catch (...) {
  }
  return false;
}

// --- Params -----------------------------------------------------------------

namespace {

// The shortest text that reads back as the same double, in float8's words
// for the values that have no digits.
std::string floatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Without a precision, to_chars picks the shortest exact form, so 0.1 goes out as "0.1"; such a
  // form fits the buffer with room to spare.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace

// The type sent along is float8's OID, so the server need not infer the parameter's type from the
// statement.
Param::Param(double v) : value_(floatText(v)), type_(701) {}

// Typed as timestamptz, which fits the explicit +00 offset that timestampText writes. An instant
// that it cannot write throws here, before anything is sent.
Param::Param(timeutil::Instant t) : value_(timestampText(t)), type_(1184) {}

// Builds an array literal for a text[] value. Each item is quoted, so a comma, a brace, an empty
// string or the word NULL stays plain text: the items a,b and NULL give {"a,b","NULL"}. No items
// give {}.
std::string textArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const auto& item : items) {
    // More than the opening brace is there, so an item came before this one.
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : item) {
      // Inside the quotes only these two characters have a meaning; a"b becomes "a\"b".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// --- COPY rows ------------------------------------------------------------------

void CopyRows::startValue() {
  // The tab goes before each value but the row's first, so no row ends in a stray separator, which
  // COPY would read as one more column.
  if (inRow_) data_ += '\t';
  inRow_ = true;
}

CopyRows& CopyRows::text(std::string_view s) {
  // Checked before startValue, so a refused value leaves the row as it was.
  if (s.find('\0') != std::string_view::npos)
    throw std::invalid_argument("pg: a COPY value contains U+0000, which PostgreSQL text cannot hold");
  startValue();
  for (char c : s) {
    // COPY's text format gives these characters a meaning: tab ends a value, line breaks end a
    // row, backslash starts an escape. Since the backslash is doubled, a string that reads \N
    // arrives as those two characters and not as NULL.
    switch (c) {
      case '\\': data_ += "\\\\"; break;
      case '\t': data_ += "\\t"; break;
      case '\n': data_ += "\\n"; break;
      case '\r': data_ += "\\r"; break;
      default: data_ += c;
    }
  }
  return *this;
}

CopyRows& CopyRows::integer(std::int64_t v) {
  startValue();
  // An int64 needs at most 20 characters, sign included, so the conversion cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  data_.append(buf, res.ptr);
  return *this;
}

CopyRows& CopyRows::number(double v) {
  startValue();
  data_ += floatText(v);
  return *this;
}

CopyRows& CopyRows::null() {
  startValue();
  // COPY's default mark for NULL; text() cannot produce it, because it doubles each backslash.
  data_ += "\\N";
  return *this;
}

void CopyRows::endRow() {
  data_ += '\n';
  // The next value then starts a row and gets no tab before it.
  inRow_ = false;
  ++rows_;
}

std::string timestampText(timeutil::Instant t) {
  using namespace std::chrono;
  // Rounds toward the past, so the time of day is never negative: one microsecond before 1970
  // gives 1969-12-31 and 23:59:59.999999.
  auto day = floor<days>(t.tp);
  auto tod = t.tp - day;
  year_month_day ymd{day};
  // year_month_day holds years -32767..32767 and wraps beyond them.
  if (!ymd.ok() || sys_days(ymd) != day) throw std::out_of_range("pg: instant outside the years a timestamp can be written in");
  int y = static_cast<int>(ymd.year());
  // The calendar type has a year 0, PostgreSQL's text does not: year 0 is written as 1 BC and year
  // -43 as 44 BC. parseTimestamp undoes this with the same formula.
  bool bc = y <= 0;
  if (bc) y = 1 - y;
  auto us = tod.count();
  int hh = static_cast<int>(us / 3600000000LL);
  int mm = static_cast<int>(us / 60000000LL % 60);
  int ss = static_cast<int>(us / 1000000LL % 60);
  int frac = static_cast<int>(us % 1000000LL);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%06d+00%s", y, static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), hh, mm, ss, frac, bc ? " BC" : "");
  return buf;
}

// Reads the ISO form that the session settings made in Conn's constructor ask for: a date, then
// optionally a time, a fraction and an offset. Nullopt for anything else, including text left over
// at the end; a text without an offset is taken as UTC.
std::optional<timeutil::Instant> parseTimestamp(std::string_view s) {
  using namespace std::chrono;
  // The two infinities become the ends of the range, so they still compare as later or earlier
  // than ordinary instants.
  if (s == "infinity") return timeutil::Instant(timeutil::SysMicros::max());
  if (s == "-infinity") return timeutil::Instant(timeutil::SysMicros::min());
  bool bc = false;
  // Cut off first, since the era stands at the very end, behind the offset.
  if (s.size() > 3 && s.substr(s.size() - 3) == " BC") {
    bc = true;
    s.remove_suffix(3);
  }
  std::size_t i = 0;
  std::int64_t y, mo, d, h = 0, mi = 0, sec = 0;
  // The year may have any number of digits from one up, as years past 9999 are written longer;
  // month and day need exactly two.
  if (!digitsAt(s, i, 0, y) || !expect(s, i, '-') || !digitsAt(s, i, 2, mo) || !expect(s, i, '-') ||
      !digitsAt(s, i, 2, d))
    return std::nullopt;
  std::int64_t micros = 0;
  if (i < s.size() && (s[i] == ' ' || s[i] == 'T')) {
    ++i;
    if (!digitsAt(s, i, 2, h) || !expect(s, i, ':') || !digitsAt(s, i, 2, mi) || !expect(s, i, ':') ||
        !digitsAt(s, i, 2, sec))
      return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      ++i;
      std::size_t start = i;
      // The first digit counts 100000 microseconds, the next 10000, and so on: ".5" gives 500000.
      // After six digits the scale is 0, and further digits are read but add nothing.
      std::int64_t scale = 100000;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (scale > 0) micros += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
      // A point with no digit after it is refused.
      if (i == start) return std::nullopt;
    }
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    std::int64_t oh, om = 0, os = 0;
    if (!digitsAt(s, i, 2, oh)) return std::nullopt;
    // Minutes and seconds of the offset are optional, as the server leaves out parts that are
    // zero: "+02", "+05:30" and "+00:19:32" are all read.
    if (expect(s, i, ':')) {
      if (!digitsAt(s, i, 2, om)) return std::nullopt;
      if (expect(s, i, ':') && !digitsAt(s, i, 2, os)) return std::nullopt;
    }
    offset = sign * (oh * 3600 + om * 60 + os);
  } else if (i < s.size() && s[i] == 'Z') {
    ++i;
  }
  if (i != s.size()) return std::nullopt;
  // 1 BC is the calendar's year 0, and 44 BC is -43.
  if (bc) y = 1 - y;
  year_month_day ymd{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Hour 24 and second 60 are let through and roll over in the sum below: 24:00:00 becomes
  // midnight of the next day.
  if (!ymd.ok() || h > 24 || mi > 59 || sec > 60) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00:00+02 has an offset of 7200 seconds and becomes
  // 10:00:00.
  auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + microseconds(micros) - seconds(offset);
  return timeutil::Instant(time_point_cast<microseconds>(tp));
}

// --- Result and Row -----------------------------------------------------------

struct detail::ColumnIndex {
  struct Entry {
    std::string name;
    int col;
    int count;  // how many columns of the result carry the name
  };
  std::vector<Entry> byName;  // sorted by name, one entry per name

  explicit ColumnIndex(const pg_result* r) {
    const int n = PQnfields(r);
    byName.reserve(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) byName.push_back({PQfname(r, c), c, 1});
    // Stable, so among columns of one name the leftmost comes first and gives the merged entry its
    // col.
    std::stable_sort(byName.begin(), byName.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    std::vector<Entry> merged;
    merged.reserve(byName.size());
    for (Entry& e : byName) {
      if (!merged.empty() && merged.back().name == e.name)
        ++merged.back().count;
      else
        merged.push_back(std::move(e));
    }
    byName = std::move(merged);
  }

  const Entry* find(std::string_view name) const {
    // Works because the entries are sorted by name and hold each name once; a missing name lands
    // on the next greater one or the end, which the check below tells apart.
    auto it = std::lower_bound(byName.begin(), byName.end(), name,
                               [](const Entry& e, std::string_view n) { return std::string_view(e.name) < n; });
    if (it == byName.end() || it->name != name) return nullptr;
    return &*it;
  }
};

// The result is shared, not copied, and PQclear runs when the last holder lets go. The name index
// is built once here, so looking up columns row by row does not scan the names again.
Result::Result(pg_result* r) : res_(r, [](pg_result* p) { PQclear(p); }) {
  if (r) names_ = std::make_shared<const detail::ColumnIndex>(r);
}

int Result::rows() const { return res_ ? PQntuples(res_.get()) : 0; }
int Result::columns() const { return res_ ? PQnfields(res_.get()) : 0; }

// libpq gives the count as text, and an empty one for commands that have none, such as CREATE
// TABLE; those count as 0.
std::int64_t Result::rowsAffected() const {
  if (!res_) return 0;
  const char* t = PQcmdTuples(res_.get());
  if (!t || !*t) return 0;
  return std::strtoll(t, nullptr, 10);
}

// The tag tells what the server really did; Tx::commit relies on it to notice a COMMIT that ended
// as a rollback.
std::string Result::commandTag() const {
  const char* t = res_ ? PQcmdStatus(res_.get()) : nullptr;
  return t ? t : "";
}

std::string Result::columnName(int col) const {
  const char* n = res_ ? PQfname(res_.get(), col) : nullptr;
  return n ? n : "";
}

// Throws on a name that is missing, listing the columns there are, and on one that several columns
// share, since picking one of them would hide a mistake in the query.
int Row::column(std::string_view name) const {
  const detail::ColumnIndex::Entry* e = names_ ? names_->find(name) : nullptr;
  if (!e) {
    std::string has;
    for (int c = 0; res_ && c < PQnfields(res_.get()); ++c) has += (c ? ", " : "") + columnName(c);
    throw Error("pg: the result has no column \"" + std::string(name) + "\" (its columns: " +
                (has.empty() ? std::string("none") : has) + ")");
  }
  if (e->count > 1)
    throw Error("pg: the result has " + std::to_string(e->count) + " columns named \"" + std::string(name) + "\"");
  return e->col;
}

namespace {

// Type OIDs of the built-in types the conversions distinguish or name.
constexpr Oid boolOid = 16, byteaOid = 17, nameOid = 19, int8Oid = 20, int2Oid = 21, int4Oid = 23, textOid = 25,
              oidOid = 26, jsonOid = 114, float4Oid = 700, float8Oid = 701, bpcharOid = 1042, varcharOid = 1043,
              dateOid = 1082, timeOid = 1083, timestampOid = 1114, timestamptzOid = 1184, numericOid = 1700,
              uuidOid = 2950, jsonbOid = 3802;

std::string typeName(Oid t) {
  switch (t) {
    case boolOid: return "boolean";
    case byteaOid: return "bytea";
    case nameOid: return "name";
    case int8Oid: return "bigint";
    case int2Oid: return "smallint";
    case int4Oid: return "integer";
    case textOid: return "text";
    case oidOid: return "oid";
    case jsonOid: return "json";
    case float4Oid: return "real";
    case float8Oid: return "double precision";
    case bpcharOid: return "character";
    case varcharOid: return "character varying";
    case dateOid: return "date";
    case timeOid: return "time";
    case timestampOid: return "timestamp";
    case timestamptzOid: return "timestamptz";
    case numericOid: return "numeric";
    case uuidOid: return "uuid";
    case jsonbOid: return "jsonb";
    default: return "oid " + std::to_string(t);
  }
}

// Whether a column of this type may be read as the wanted kind. numeric reads as a number but not
// as an integer, since its text may hold a fraction; a date is neither and reads as text.
bool reads(detail::ColumnKind kind, Oid t) {
  using detail::ColumnKind;
  const bool integer = t == int2Oid || t == int4Oid || t == int8Oid;
  const bool number = integer || t == float4Oid || t == float8Oid || t == numericOid;
  const bool instant = t == timestampOid || t == timestamptzOid;
  switch (kind) {
    // Any type whose text is the value itself; the others have readers of
    // their own (or, for bytes, an escaped form nobody wants as text).
    case ColumnKind::Text: return !number && !instant && t != boolOid && t != byteaOid && t != oidOid;
    case ColumnKind::Integer: return integer;
    case ColumnKind::Boolean: return t == boolOid;
    case ColumnKind::Number: return number;
    case ColumnKind::Instant: return instant;
  }
  return false;
}

const char* kindName(detail::ColumnKind kind) {
  using detail::ColumnKind;
  switch (kind) {
    case ColumnKind::Text: return "text";
    case ColumnKind::Integer: return "an integer";
    case ColumnKind::Boolean: return "a boolean";
    case ColumnKind::Number: return "a number";
    case ColumnKind::Instant: return "a timestamp";
  }
  return "?";
}

}  // namespace

// Judges the column's declared type and not the value, so a wrong pairing shows on the first row
// whatever it holds, even NULL.
void Row::expectKind(int col, detail::ColumnKind kind) const {
  check(col);
  const Oid t = PQftype(res_.get(), col);
  if (reads(kind, t)) return;
  throw Error("pg: column \"" + columnName(col) + "\" is of type " + typeName(t) + " and cannot be read as " +
              kindName(kind));
}

// Called before each access by index, so libpq is never asked for a cell outside the result; a Row
// without a result fails here too.
void Row::check(int col) const {
  if (!res_ || row_ < 0 || row_ >= PQntuples(res_.get()) || col < 0 || col >= PQnfields(res_.get()))
    throw Error("pg: no value at row " + std::to_string(row_) + ", column " + std::to_string(col));
}

std::string Row::columnName(int col) const {
  const char* n = res_ ? PQfname(res_.get(), col) : nullptr;
  return n ? n : "";
}

bool Row::isNull(int col) const {
  check(col);
  return PQgetisnull(res_.get(), row_, col) != 0;
}

std::string_view Row::raw(int col) const {
  check(col);
  // A view into the result's own memory: it is valid while something still holds the result. For
  // NULL libpq gives an empty text, so isNull is what tells NULL from an empty string.
  return std::string_view(PQgetvalue(res_.get(), row_, col), static_cast<std::size_t>(PQgetlength(res_.get(), row_, col)));
}

namespace {
[[noreturn]] void badValue(const Row& r, int col, const char* type, std::string_view text) {
  throw Error("pg: column " + r.columnName(col) + ": cannot read \"" + std::string(text) + "\" as " + type);
}
// The typed readers below start here, so NULL is an error for them and never turns into 0, false
// or an empty string.
std::string_view notNull(const Row& row, int col) {
  if (row.isNull(col)) throw Error("pg: column " + row.columnName(col) + " is NULL");
  return row.raw(col);
}
}  // namespace

template <>
std::string Row::get<std::string>(int col) const {
  return std::string(notNull(*this, col));
}

template <>
std::int64_t Row::get<std::int64_t>(int col) const {
  auto t = notNull(*this, col);
  std::int64_t v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text has to be the number: "12.5" stops at the point and is refused, as is a value
  // too large for the type.
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) badValue(*this, col, "an integer", t);
  return v;
}

template <>
int Row::get<int>(int col) const {
  auto t = notNull(*this, col);
  int v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  // A bigint that does not fit an int, such as 3000000000, ends here as an error instead of being
  // cut down.
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) badValue(*this, col, "an integer", t);
  return v;
}

template <>
bool Row::get<bool>(int col) const {
  auto t = notNull(*this, col);
  // Results come in text format, where the server writes a boolean as a single letter.
  if (t == "t") return true;
  if (t == "f") return false;
  badValue(*this, col, "a boolean", t);
}

template <>
double Row::get<double>(int col) const {
  auto t = notNull(*this, col);
  // float8's words for the values without digits, the same ones floatText sends.
  if (t == "NaN") return std::nan("");
  if (t == "Infinity") return HUGE_VAL;
  if (t == "-Infinity") return -HUGE_VAL;
  double v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) badValue(*this, col, "a number", t);
  return v;
}

template <>
timeutil::Instant Row::get<timeutil::Instant>(int col) const {
  auto t = notNull(*this, col);
  auto v = parseTimestamp(t);
  if (!v) badValue(*this, col, "a timestamp", t);
  return *v;
}

// --- Conn ---------------------------------------------------------------------

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string millisText(std::chrono::milliseconds d) { return std::to_string(d.count()); }

// Keep-alive settings that notice a peer gone from the network within about
// a minute; the connection string may set its own.
constexpr std::pair<const char*, const char*> kKeepAliveDefaults[] = {
    {"keepalives", "1"},
    {"keepalives_idle", "30"},
    {"keepalives_interval", "10"},
    {"keepalives_count", "3"},
};

constexpr const char* kGivenUp = "stopped waiting for the database: the process is shutting down";

}  // namespace

namespace detail {

// A moment kept as a steady-clock count (the greatest one while unset) and
// an eventfd that wakes every wait once it is set.
class Cutoff {
 public:
  // Non-blocking, so that set() can never hang in its write.
  Cutoff() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Cutoff() {
    if (wake_ >= 0) ::close(wake_);
  }
  Cutoff(const Cutoff&) = delete;
  Cutoff& operator=(const Cutoff&) = delete;

  // The moment can only move closer: after a cutoff in 10 seconds, one in 30 changes nothing and
  // one in 5 replaces it. It is stored before the eventfd is written, so a wait woken by the
  // eventfd finds it set.
  void set(SteadyClock::time_point at) {
    const SteadyClock::rep want = at.time_since_epoch().count();
    SteadyClock::rep was = at_.load();
    // A failed exchange reloads was, so the comparison is made again against what another thread
    // stored meanwhile.
    while (want < was && !at_.compare_exchange_weak(was, want)) {
    }
    if (wake_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }
  }
  bool isSet() const { return at_.load() != kUnset; }
  SteadyClock::time_point at() const { return SteadyClock::time_point(SteadyClock::duration(at_.load())); }
  bool passed() const { return isSet() && SteadyClock::now() >= at(); }
  // Readable from the first set() on (never read, so it stays so); -1 when
  // the system gave none.
  int wakeFD() const { return wake_; }

 private:
  static constexpr SteadyClock::rep kUnset = std::numeric_limits<SteadyClock::rep>::max();
  std::atomic<SteadyClock::rep> at_{kUnset};
  int wake_;
};

}  // namespace detail

// Throws when the connection cannot be made and set up. A constructor that throws gets no
// destructor call, so each way out after the start of the connection has to close it here.
Conn::Conn(const std::string& conninfo, const Timeouts& timeouts, std::shared_ptr<const detail::Cutoff> cutoff)
    : timeouts_(timeouts), cutoff_(std::move(cutoff)) {
  if (cutOff()) throw Error(Error::Connection{}, std::string("pg: connect: ") + kGivenUp);
  // The connection string's own settings come after the defaults, so they
  // win.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (!opts) {
    std::string m = trimMessage(err);
    if (err) PQfreemem(err);
    throw Error(Error::Connection{}, "pg: connect: " + (m.empty() ? std::string("invalid connection string") : m));
  }
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : kKeepAliveDefaults) {
    keys.push_back(k);
    values.push_back(v);
  }
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    // Options that the string does not name have no value; skipping them leaves the defaults above
    // in force.
    if (!o->val) continue;
    keys.push_back(o->keyword);
    values.push_back(o->val);
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // Only starts the connection; the loop below drives it, which keeps the wait under this code's
  // own deadline and cutoff.
  conn_ = PQconnectStartParams(keys.data(), values.data(), 0);
  // The values array points into these options, so they may be freed only after libpq has taken
  // them over.
  PQconninfoFree(opts);
  if (!conn_) throw Error(Error::Connection{}, "pg: connect: out of memory");

  // One deadline for the whole exchange, so a server that answers in many slow steps gets no more
  // time than one that is silent.
  const auto deadline = SteadyClock::now() + timeouts_.connect;
  auto fail = [&](const std::string& m) {
    PQfinish(conn_);
    conn_ = nullptr;
    throw Error(Error::Connection{}, "pg: connect: " + m);
  };
  if (PQstatus(conn_) == CONNECTION_BAD) fail(trimMessage(PQerrorMessage(conn_)));
  // libpq asks that the first wait be for writing, as if a poll had just said so.
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) fail(trimMessage(PQerrorMessage(conn_)));
    if (!waitSocket(st == PGRES_POLLING_WRITING, deadline))
      fail(cutOff() ? std::string(kGivenUp) : "no answer from the server within " + millisText(timeouts_.connect) + " ms");
    st = PQconnectPoll(conn_);
  }
  // From here on a send may leave data in libpq's buffer instead of blocking, which is why each
  // send is followed by flushOut.
  if (PQsetnonblocking(conn_, 1) != 0) fail(trimMessage(PQerrorMessage(conn_)));
  PQsetNoticeProcessor(conn_, ignoreNotice, nullptr);
  try {
    // Instants come back with an offset whatever the session says; UTC and ISO
    // keep the texts uniform, and extra_float_digits the shortest exact floats.
    execScript(
        "SET TimeZone TO 'UTC'; SET DateStyle TO 'ISO, YMD'; SET IntervalStyle TO 'postgres'; "
        "SET extra_float_digits TO 3; SET client_encoding TO 'UTF8'; SET statement_timeout TO " +
        millisText(timeouts_.statement));
  } catch (...) {
    // A timeout inside execScript has already closed the connection through abandon and cleared
    // conn_; closing it again would free it twice.
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    throw;
  }
}

Conn::~Conn() {
  if (conn_) PQfinish(conn_);
}

// A connection made without a cutoff is never cut off.
bool Conn::cutOff() const { return cutoff_ && cutoff_->passed(); }

// True when the socket has something to do or is in error, false when the deadline or the cutoff
// has passed. Errors count as ready so that the libpq call made next reports them in its own
// words.
bool Conn::waitSocket(bool forWrite, SteadyClock::time_point deadline) {
  pollfd p[2]{};
  // Asked anew on each call, because libpq may change sockets while it connects, for instance when
  // it goes on to another address.
  p[0].fd = PQsocket(conn_);
  if (p[0].fd < 0) return true;  // libpq reports the failure on its next call
  // While writing, input counts as well: a server that is itself stuck sending reads nothing more
  // until its data is taken.
  p[0].events = static_cast<short>(forWrite ? POLLOUT | POLLIN : POLLIN);
  for (;;) {
    // Until the pool's cutoff is set, its eventfd wakes the wait when it is;
    // from then on the cutoff is a deadline like the caller's.
    auto until = deadline;
    nfds_t n = 1;
    // Upper bound of one poll in milliseconds. It keeps the value within poll's int even when the
    // deadline is the greatest time point; the loop simply polls again.
    long long most = 60000;
    if (cutoff_) {
      if (cutoff_->isSet()) {
        // The eventfd is left out of the poll from now on: it stays readable, and would make each
        // poll return at once.
        until = std::min(until, cutoff_->at());
      } else if (cutoff_->wakeFD() >= 0) {
        p[1] = pollfd{cutoff_->wakeFD(), POLLIN, 0};
        n = 2;
      } else {
        // Without an eventfd nothing can wake the wait, so the cutoff is looked at ten times a
        // second.
        most = 100;
      }
    }
    const auto now = SteadyClock::now();
    if (now >= until) return false;
    // Rounded up, so 0.4 ms left sleeps 1 ms; rounded down it would be 0, and the loop would spin
    // until the deadline.
    const long long left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    p[0].revents = 0;
    int r = ::poll(p, n, static_cast<int>(std::min<long long>(left, most)));
    // When only the eventfd fired, the loop goes round and takes the cutoff into its deadline.
    if (r > 0 && p[0].revents != 0) return true;
    if (r < 0 && errno != EINTR) return true;
  }
}

void Conn::abandon(const char* what) {
  // The server may still be working on it (or frozen); the only safe state
  // is no connection at all.
  PQfinish(conn_);
  // Marks the connection as closed: broken() is true from now on, later commands throw, and
  // Pool::release does not keep it.
  conn_ = nullptr;
  throw Error(Error::Connection{}, std::string("pg: ") + what);
}

// The server has the same statement limit and should cancel first, which arrives as an ordinary
// error on a usable connection. The grace leaves time for that: with a limit of 30000 ms and a
// grace of 5000 ms, the wait ends after 35000 ms. A limit of 0 means no deadline.
SteadyClock::time_point Conn::answerDeadline() const {
  return timeouts_.statement.count() > 0 ? SteadyClock::now() + timeouts_.statement + timeouts_.grace
                                         : SteadyClock::time_point::max();
}

void Conn::abandonLate() {
  // waitSocket returns false for both reasons, so the cutoff is asked first to give the right
  // message.
  if (cutOff()) abandon(kGivenUp);
  const std::string late =
      "no answer from the database within " + millisText(timeouts_.statement + timeouts_.grace) + " ms";
  abandon(late.c_str());
}

// PQflush gives 0 once all is sent and 1 while data remains. Input is consumed before each new
// try, because a server blocked on its own output would never read the rest.
void Conn::flushOut(SteadyClock::time_point deadline) {
  for (;;) {
    int f = PQflush(conn_);
    if (f == 0) return;
    if (f < 0) throwConnError(conn_, "");
    if (!waitSocket(true, deadline)) abandonLate();
    if (!PQconsumeInput(conn_)) throwConnError(conn_, "");
  }
}

// PQgetResult blocks while libpq is busy, so input is read under the deadline until it is not.
// Null means that the current command has no more results.
pg_result* Conn::nextResult(SteadyClock::time_point deadline) {
  while (PQisBusy(conn_)) {
    if (!waitSocket(false, deadline)) abandonLate();
    if (!PQconsumeInput(conn_)) throwConnError(conn_, "");
  }
  return PQgetResult(conn_);
}

// Reads the results up to the closing null, which libpq needs before it takes another command.
// Gives the last successful result, or throws the first error; the caller owns what is returned.
pg_result* Conn::collect() {
  const auto deadline = answerDeadline();
  flushOut(deadline);
  PGresult* last = nullptr;
  PGresult* firstError = nullptr;
  auto drop = [&] {
    if (last) PQclear(last);
    if (firstError) PQclear(firstError);
  };
  for (;;) {
    PGresult* r = nullptr;
    try {
      r = nextResult(deadline);
    } catch (...) {
      // The results held so far are plain pointers, and nothing else would free them on the way
      // out.
      drop();
      throw;
    }
    if (!r) break;
    switch (PQresultStatus(r)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        if (firstError) {
          // After an error, later results are read only to be dropped; the error decides the
          // outcome.
          PQclear(r);
        } else {
          if (last) PQclear(last);
          last = r;
        }
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // A COPY outside copyIn; the connection cannot be used further.
        PQclear(r);
        drop();
        abandon("COPY is not supported here");
      default:
        if (firstError) PQclear(r);
        else firstError = r;
        break;
    }
  }
  if (firstError) {
    if (last) PQclear(last);
    // Frees firstError itself, which is why only last is cleared here.
    throwResultError(conn_, firstError);
  }
  if (!last) throwConnError(conn_, "");
  return last;
}

namespace {

// Counts sends and not statements: a script is one, and so is a preparation sent together with its
// first run. The session settings of each new connection count as well.
std::atomic<std::uint64_t> sentCount{0};

// The statements kept prepared (Prepared): each one's text, by its address
// and length, and its number, which names it on a connection. A slot is
// filled once, before it is counted in use, and read without a lock by every
// statement run; a statement gone only clears its address.
struct PreparedSlot {
  // Null once the statement is gone, so that another string placed at the same address is not
  // taken for it.
  std::atomic<const char*> text{nullptr};
  std::size_t size = 0;
  std::uint64_t id = 0;
};
constexpr std::size_t kPreparedSlots = 64;  // statements made beyond run unprepared
PreparedSlot preparedSlots[kPreparedSlots];
std::atomic<std::size_t> preparedSlotsUsed{0};
std::mutex preparedMu;  // making and ending statements

// The number of the Prepared statement whose text this is, or 0.
std::uint64_t preparedID(std::string_view sql) {
  // Pairs with the release store in Prepared's constructor: whoever sees the raised count also
  // sees the slot's size and number.
  const std::size_t used = preparedSlotsUsed.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < used; ++i) {
    const PreparedSlot& s = preparedSlots[i];
    // Compares addresses, not contents, which keeps the look-up cheap for each statement run. The
    // same words in another string do not match and run unprepared.
    if (s.text.load(std::memory_order_acquire) == sql.data() && s.size == sql.size()) return s.id;
  }
  return 0;
}

std::string preparedName(std::uint64_t id) { return "velora_" + std::to_string(id); }

// The numbers of the statements a connection's session holds prepared,
// sorted; libpq frees them with the connection.
using HeldStatements = std::vector<std::uint64_t>;

int heldStatementEvents(PGEventId event, void* info, void*) {
  if (event == PGEVT_CONNDESTROY) {
    // The list was handed to libpq by heldStatements, and this is where it is freed, whichever
    // path closes the connection.
    auto* e = static_cast<PGEventConnDestroy*>(info);
    delete static_cast<HeldStatements*>(PQinstanceData(e->conn, heldStatementEvents));
  }
  return 1;
}

// The connection's list, made at its first use; none when libpq cannot keep
// one (the statement then runs unprepared).
HeldStatements* heldStatements(PGconn* c) {
  // The event procedure's address is the key under which libpq keeps the list, so reading and
  // storing have to name the same function.
  if (auto* held = static_cast<HeldStatements*>(PQinstanceData(c, heldStatementEvents))) return held;
  if (!PQregisterEventProc(c, heldStatementEvents, "velora prepared statements", nullptr)) return nullptr;
  auto held = std::make_unique<HeldStatements>();
  if (!PQsetInstanceData(c, heldStatementEvents, held.get())) return nullptr;
  // Given up only after libpq has stored the pointer; before that, the unique_ptr frees it on
  // failure.
  return held.release();
}

}  // namespace

// Takes the next free slot. Slots and numbers are not reused when a statement ends, so a name such
// as velora_3 never stands for two texts on a connection that still holds it; in exchange, the
// table serves 64 statements in the life of the process.
Prepared::Prepared(std::string text) : text_(std::move(text)) {
  std::lock_guard lock(preparedMu);
  const std::size_t used = preparedSlotsUsed.load(std::memory_order_relaxed);
  if (used == kPreparedSlots) return;
  PreparedSlot& slot = preparedSlots[used];
  slot.size = text_.size();
  // Numbers start at 1, as preparedID answers 0 for a text that is not in the table.
  slot.id = used + 1;
  slot.text.store(text_.data(), std::memory_order_release);
  // Raised last, since readers look at slots below this count without taking the lock.
  preparedSlotsUsed.store(used + 1, std::memory_order_release);
}

Prepared::~Prepared() {
  std::lock_guard lock(preparedMu);
  for (PreparedSlot& s : preparedSlots)
    if (s.text.load(std::memory_order_relaxed) == text_.data()) s.text.store(nullptr, std::memory_order_release);
}

// A relaxed count: it is exact as a total but puts nothing else in order between threads.
std::uint64_t roundTrips() { return sentCount.load(std::memory_order_relaxed); }

// Sends one statement and returns its result. A text from the Prepared table is prepared on this
// connection at its first run and then run by name; any other goes out whole each time. params has
// to stay alive during the call, as the values are passed by pointer.
Result Conn::run(std::string_view sql, const Param* params, std::size_t n) {
  if (!conn_) throw Error(Error::Connection{}, "pg: the connection is closed");
  if (cutOff()) throw Error(Error::Connection{}, std::string("pg: ") + kGivenUp);
  std::vector<const char*> values(n);
  std::vector<Oid> types(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Values go out as C strings: a NUL would silently end the value there.
    if (params[i].value() && params[i].value()->find('\0') != std::string::npos)
      throw std::invalid_argument("pg: parameter $" + std::to_string(i + 1) +
                                  " contains U+0000, which PostgreSQL text cannot hold");
    // A null pointer is how libpq is told NULL; an empty string stays an empty string.
    values[i] = params[i].value() ? params[i].value()->c_str() : nullptr;
    types[i] = params[i].type();
  }
  const std::uint64_t id = preparedID(sql);
  HeldStatements* held = id != 0 ? heldStatements(conn_) : nullptr;
  if (held == nullptr) {
    // A string_view need not end in a NUL, which libpq expects of the text.
    std::string text(sql);
    if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(n), n ? types.data() : nullptr,
                           n ? values.data() : nullptr, nullptr, nullptr, 0))
      throwConnError(conn_, "");
    sentCount.fetch_add(1, std::memory_order_relaxed);
    return Result(collect());
  }

  // A statement kept prepared.
  const std::string name = preparedName(id);
  // The list is sorted, and the position is kept: when the number is missing, this is where it is
  // inserted after the preparation.
  const auto known = std::lower_bound(held->begin(), held->end(), id);
  if (known != held->end() && *known == id) {
    // No types are passed here: they were fixed when the statement was prepared.
    if (!PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(n), n ? values.data() : nullptr, nullptr, nullptr,
                             0))
      throwConnError(conn_, "");
    sentCount.fetch_add(1, std::memory_order_relaxed);
    return Result(collect());
  }
  // Its first run here: the preparation and the run in one pipeline,
  // answered by the preparation's result, the run's, then the pipeline's end.
  std::string text(sql);
  // The pipeline lets both commands go out before either is answered, so the first run costs one
  // round trip, not two.
  if (!PQenterPipelineMode(conn_)) throwConnError(conn_, "");
  // If one of these fails, part of the pipeline may already be queued and its answers could not be
  // matched up any more, so the connection is given up.
  if (!PQsendPrepare(conn_, name.c_str(), text.c_str(), static_cast<int>(n), n ? types.data() : nullptr) ||
      !PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(n), n ? values.data() : nullptr, nullptr, nullptr,
                           0) ||
      !PQpipelineSync(conn_))
    abandon("sending a statement failed");
  sentCount.fetch_add(1, std::memory_order_relaxed);
  const auto deadline = answerDeadline();
  flushOut(deadline);
  using Owned = std::unique_ptr<PGresult, decltype(&PQclear)>;
  auto resultOf = [&] {  // one command's first result; the rest, up to its end, dropped
    Owned first(nextResult(deadline), PQclear);
    if (!first) abandon("the server's answer ended early");
    // Each command's results end with a null of their own, which has to be read before those of
    // the next command come.
    for (PGresult* r; (r = nextResult(deadline));) PQclear(r);
    return first;
  };
  Owned prepared = resultOf();
  Owned ran = resultOf();
  // The sync marker is a single result with no null after it, so it is read directly and not
  // through resultOf.
  Owned end(nextResult(deadline), PQclear);
  if (!end || PQresultStatus(end.get()) != PGRES_PIPELINE_SYNC) abandon("the server's answer ended early");
  // libpq leaves the mode only when the results are all read. It is done before any statement
  // error is thrown, so the connection stays usable for the next command.
  if (!PQexitPipelineMode(conn_)) abandon("leaving pipeline mode failed");
  // Looked at before the run: when the preparation fails, the server skips the run, whose result
  // then says only that the pipeline was aborted.
  if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) throwResultError(conn_, prepared.release());
  // Noted even if the run failed: the preparation stands by itself and also outlives a rollback,
  // and preparing the same name again would be an error.
  held->insert(known, id);
  switch (PQresultStatus(ran.get())) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
      return Result(ran.release());
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
    case PGRES_COPY_BOTH:
      abandon("COPY is not supported here");
    default:
      throwResultError(conn_, ran.release());
  }
}

Result Conn::exec(std::string_view sql, Params params) { return run(sql, params.begin(), params.size()); }

Result Conn::exec(std::string_view sql, const std::vector<Param>& params) {
  return run(sql, params.data(), params.size());
}

// Uses libpq's simple query, which takes several statements in one text but no parameters. The
// server stops at the first one that fails, and collect throws that error.
void Conn::execScript(std::string_view sql) {
  if (!conn_) throw Error(Error::Connection{}, "pg: the connection is closed");
  if (cutOff()) throw Error(Error::Connection{}, std::string("pg: ") + kGivenUp);
  std::string text(sql);
  if (!PQsendQuery(conn_, text.c_str())) throwConnError(conn_, "");
  sentCount.fetch_add(1, std::memory_order_relaxed);
  PQclear(collect());
}

// Sends the rows of one COPY ... FROM STDIN and returns its result. One deadline covers the start
// and the sending of the data; collect sets a new one for the final answer. Without rows the copy
// is still opened and ended, and copies nothing.
Result Conn::copyIn(std::string_view sql, const CopyRows& rows) {
  if (!conn_) throw Error(Error::Connection{}, "pg: the connection is closed");
  if (cutOff()) throw Error(Error::Connection{}, std::string("pg: ") + kGivenUp);
  std::string text(sql);
  if (!PQsendQueryParams(conn_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) throwConnError(conn_, "");
  sentCount.fetch_add(1, std::memory_order_relaxed);
  const auto deadline = answerDeadline();
  flushOut(deadline);
  PGresult* start = nextResult(deadline);
  if (!start) throwConnError(conn_, "");
  switch (PQresultStatus(start)) {
    case PGRES_COPY_IN:
      PQclear(start);
      break;
    case PGRES_COPY_OUT:
    case PGRES_COPY_BOTH:
      PQclear(start);
      abandon("only COPY ... FROM STDIN is supported here");
    default: {
      // Refused before any row (no such table or column, ...): the server's
      // error, once the statement's results are all read.
      std::unique_ptr<PGresult, decltype(&PQclear)> first(start, PQclear);
      // Read to the end even though the answer is already known, so that the connection can take
      // its next command.
      for (PGresult* r; (r = nextResult(deadline));) PQclear(r);
      if (PQresultStatus(first.get()) == PGRES_FATAL_ERROR) throwResultError(conn_, first.release());
      throw Error("pg: not a COPY ... FROM STDIN statement");
    }
  }

  // A row the server refuses fails the statement there: the server reads and
  // drops the rest of the data, and its error is the result collected below.
  // libpq refuses data only once no copy is in progress; what ended it is
  // then the result as well.
  auto awaitRoom = [&] {
    // libpq's buffer is full. The wait also ends on input, which is read so that a server
    // reporting something does not stall the sending.
    if (!waitSocket(true, deadline)) abandonLate();
    if (!PQconsumeInput(conn_)) throwConnError(conn_, "");
  };
  const std::string& data = rows.data();
  constexpr std::size_t kChunk = 256 * 1024;
  bool copying = true;
  for (std::size_t at = 0; copying && at < data.size();) {
    // Sent in pieces, which also keeps each length within an int: 600 KiB go out as 256, 256 and
    // 88 KiB.
    const std::size_t n = std::min(kChunk, data.size() - at);
    int r = PQputCopyData(conn_, data.data() + at, static_cast<int>(n));
    if (r > 0) {
      // Moves on only when libpq took the piece; after a 0 the same piece is offered again.
      at += n;
    } else if (r < 0) {
      // Skips PQputCopyEnd as well; collect then reads the error that ended the copy.
      copying = false;
    } else {
      awaitRoom();
    }
  }
  while (copying && PQputCopyEnd(conn_, nullptr) == 0) awaitRoom();
  // A lost connection is told apart here from a copy that the server refused, which collect
  // reports.
  if (PQstatus(conn_) == CONNECTION_BAD) throwConnError(conn_, "");
  return Result(collect());
}

// Knows only what libpq has noticed so far; healthy() also looks at the socket.
bool Conn::broken() const { return !conn_ || PQstatus(conn_) != CONNECTION_OK; }

// Outside any transaction and with no command running; a failed transaction that waits for its
// ROLLBACK is not idle.
bool Conn::idle() const { return conn_ && PQtransactionStatus(conn_) == PQTRANS_IDLE; }

int Conn::backendPID() const { return conn_ ? PQbackendPID(conn_) : 0; }

int Conn::socket() const { return conn_ ? PQsocket(conn_) : -1; }

// Takes what has arrived and does not wait; the vector is empty when nothing has. To wait, a
// caller polls socket() first.
std::vector<Notification> Conn::takeNotifications() {
  if (!conn_) throw Error(Error::Connection{}, "pg: connection closed");
  if (!PQconsumeInput(conn_) || PQstatus(conn_) != CONNECTION_OK) {
    std::string m = trimMessage(PQerrorMessage(conn_));
    // Closed here, so socket() gives -1 and later calls throw at once.
    PQfinish(conn_);
    conn_ = nullptr;
    throw Error(Error::Connection{}, "pg: " + (m.empty() ? std::string("connection lost") : m));
  }
  std::vector<Notification> out;
  while (PGnotify* n = PQnotifies(conn_)) {
    // Copied, because the texts belong to the notification that PQfreemem frees next.
    out.push_back(Notification{n->relname ? n->relname : "", n->extra ? n->extra : "", n->be_pid});
    PQfreemem(n);
  }
  return out;
}

// Asked by Pool::acquire before a kept connection is lent again. It costs no round trip: the poll
// has a timeout of 0 and only looks at the socket.
bool Conn::healthy() {
  if (broken() || !idle()) return false;
  // An idle connection has nothing to read; a backend that was terminated
  // leaves its last message and the end of the stream behind.
  pollfd p{};
  p.fd = PQsocket(conn_);
  if (p.fd < 0) return false;
  p.events = POLLIN;
  int n = ::poll(&p, 1, 0);
  if (n < 0) return false;
  if (n == 0) return true;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  // Something arrived while idle: read it; a notice keeps the connection
  // usable, a closed stream does not. Treat any surprise as a reason to drop.
  if (!PQconsumeInput(conn_)) return false;
  return false;
}

// --- Lease, Tx ------------------------------------------------------------------

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The connection held until now goes back first, or overwriting conn_ would close it without
    // the pool's count going down.
    giveBack();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() { giveBack(); }

void Lease::giveBack() {
  // A lease that was moved from holds neither, and gives nothing back. The shared pointer to the
  // pool keeps the pool alive as long as a lease is out.
  if (pool_ && conn_) pool_->release(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

// If BEGIN throws, the transaction's destructor does not run, but the lease is already a member
// and returns the connection.
Tx::Tx(Lease lease) : lease_(std::move(lease)) { (*lease_)->exec("BEGIN"); }

Tx::~Tx() { rollback(); }

Conn& Tx::conn() {
  // Without this check, a statement after the end would run outside the transaction or on a
  // connection that someone else has by now.
  if (done_ || !lease_) throw Error("pg: transaction has already been committed or rolled back");
  return **lease_;
}

Result Tx::exec(std::string_view sql, Params params) { return conn().exec(sql, params); }

Result Tx::exec(std::string_view sql, const std::vector<Param>& params) { return conn().exec(sql, params); }

void Tx::execScript(std::string_view sql) { conn().execScript(sql); }

Result Tx::copyIn(std::string_view sql, const CopyRows& rows) { return conn().copyIn(sql, rows); }

void Tx::commit() {
  Conn& c = conn();
  // Set before COMMIT is sent: whatever comes of it, the destructor must not send a ROLLBACK
  // afterwards.
  done_ = true;
  Result r;
  try {
    r = c.exec("COMMIT");
  } catch (...) {
    lease_.reset();
    throw;
  }
  // PostgreSQL answers COMMIT in a failed transaction with success and the tag ROLLBACK, so
  // without this look at the tag lost work would pass for saved.
  bool rolledBack = r.commandTag() == "ROLLBACK";
  lease_.reset();
  if (rolledBack) throw Error("pg: commit unexpectedly resulted in rollback");
}

// Called by the destructor too, so it must not throw. If ROLLBACK fails, the lease still goes
// back, and Pool::release closes the connection unless it can end the transaction itself.
void Tx::rollback() noexcept {
  if (done_) return;
  done_ = true;
  if (lease_) {
    try {
      if (!(*lease_)->broken()) (*lease_)->exec("ROLLBACK");
    } catch (...) {
    }
    lease_.reset();
  }
}

// --- Pool -----------------------------------------------------------------------

std::shared_ptr<Pool> Pool::open(const std::string& conninfo, PoolOptions options) {
  // Only checks that the string can be parsed; no connection is made until one is needed, so an
  // unreachable server does not show here.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (!opts) {
    std::string m = trimMessage(err);
    if (err) PQfreemem(err);
    throw Error("pg: invalid connection string: " + (m.empty() ? std::string("out of memory") : m));
  }
  PQconninfoFree(opts);
  // Has to be owned by a shared_ptr, because acquire hands each lease one through
  // shared_from_this.
  return std::make_shared<Pool>(Private{}, conninfo, options);
}

Pool::Pool(Private, std::string conninfo, PoolOptions options)
    : conninfo_(std::move(conninfo)), options_(options), cutoff_(std::make_shared<detail::Cutoff>()) {}

// No lease is out at this point, since each one holds the pool alive; only idle connections are
// left to close.
Pool::~Pool() { closeIdle(); }

// Gives the connection returned last, else opens one, else waits for a place. open_ counts
// connections idle, lent and being opened. Throws once the cutoff has passed.
Lease Pool::acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (cutoff_->passed()) throw Error(Error::Connection{}, std::string("pg: ") + kGivenUp);
    while (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      if (c->healthy()) return Lease(shared_from_this(), std::move(c));
      // The dead connection's place is given up, and closing it happens without the lock so that
      // others need not wait for it. The list may have changed meanwhile, so the loop looks at it
      // again.
      --open_;
      lock.unlock();
      c.reset();
      lock.lock();
    }
    // A limit of 0 means no limit.
    if (options_.maxOpen == 0 || open_ < options_.maxOpen) break;
    if (cutoff_->isSet()) {
      // Either wait may end with no connection to be had, so the loop checks the cutoff, the idle
      // list and the limit from the start.
      freed_.wait_until(lock, cutoff_->at());
    } else {
      freed_.wait(lock);
    }
  }
  // The place is taken before the lock is let go: with a limit of 10 and 9 open, the first of two
  // callers makes it 10 and the second waits, even though no connection is made yet.
  ++open_;
  lock.unlock();
  try {
    auto c = std::make_unique<Conn>(conninfo_, options_.timeouts, cutoff_);
    return Lease(shared_from_this(), std::move(c));
  } catch (...) {
    lock.lock();
    // Returns the place, and wakes one waiter that can try in its stead.
    --open_;
    lock.unlock();
    freed_.notify_one();
    throw;
  }
}

void Pool::release(std::unique_ptr<Conn> conn) {
  if (!conn->broken() && !conn->idle()) {
    // Left inside a transaction: end it before the next user sees it.
    try {
      // Sent without the pool's lock, as it waits for the server. If it fails, the connection is
      // not idle afterwards and is closed below.
      conn->exec("ROLLBACK");
    } catch (...) {
    }
  }
  // Declared outside the locked block, so the connection is closed only after the lock is
  // released.
  std::unique_ptr<Conn> drop;
  {
    std::lock_guard lock(mu_);
    if (!conn->broken() && conn->idle() && idle_.size() < options_.maxIdle) {
      // open_ stays as it is, since an idle connection still counts as open.
      idle_.push_back(std::move(conn));
    } else {
      --open_;
      drop = std::move(conn);
    }
  }
  // One waiter is enough: it finds either the idle connection or the free place.
  freed_.notify_one();
}

void Pool::ping() { exec("SELECT 1"); }

std::unique_ptr<Conn> Pool::connect() { return connect(options_.timeouts); }

// The connection belongs to the caller and is outside the pool's count and limit. It shares the
// cutoff, which it keeps alive even past the pool.
std::unique_ptr<Conn> Pool::connect(const Timeouts& timeouts) {
  return std::make_unique<Conn>(conninfo_, timeouts, cutoff_);
}

void Pool::giveUpAt(std::chrono::steady_clock::time_point at) {
  // Comes before the lock below: a caller in acquire that saw no cutoff while holding the lock is
  // then either already waiting, and gets the notice, or looks later and sees it.
  cutoff_->set(at);
  // Callers waiting for a free connection wait until the cutoff at most.
  { std::lock_guard lock(mu_); }
  freed_.notify_all();
}

Result Pool::exec(std::string_view sql, Params params) {
  // The lease lasts for this one statement, so two calls in a row may use different connections;
  // what has to share a session or a transaction needs begin() or acquire(). The result owns its
  // data and stays valid after the connection is back.
  Lease l = acquire();
  return l->exec(sql, params);
}

Result Pool::exec(std::string_view sql, const std::vector<Param>& params) {
  Lease l = acquire();
  return l->exec(sql, params);
}

void Pool::execScript(std::string_view sql) {
  Lease l = acquire();
  l->execScript(sql);
}

// If BEGIN fails, the connection has gone back to the pool by the time the caller sees the error.
Tx Pool::begin() { return Tx(acquire()); }

void Pool::closeIdle() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lock(mu_);
    // The places are given up at once, while the connections themselves close at the end of the
    // function, without the lock.
    open_ -= idle_.size();
    drop.swap(idle_);
  }
  // Several places may have come free, so all waiters are woken and not just one.
  freed_.notify_all();
}

std::size_t Pool::idleCount() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

// Includes connections lent out and those still being opened, but not those made by connect().
std::size_t Pool::openCount() {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace velora::pg
