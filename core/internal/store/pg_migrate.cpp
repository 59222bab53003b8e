/*
 * Brings a database schema up to date from a folder of SQL scripts and reports recorded versions
 * the folder lacks. runMigrations takes an advisory lock on one connection, lets applyAll do the
 * work on it and unlocks on both the normal and the failing path. applyAll sorts the files, gets
 * each version from migrationVersion and runs the scripts not yet recorded, each in its own
 * transaction. The lock belongs to the database session, so lock, scripts and unlock must go over
 * the same connection.
 */
#include "store/pg_migrate.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "pg/pg.hpp"
#include "text/text.hpp"

namespace velora::store {

const MigrationFolder& embeddedMigrations() {
  // Built on the first call; C++ makes the initialisation of a local static thread-safe, and later
  // calls return the same vector.
  static const MigrationFolder files = [] {
    std::size_t n = 0;
    const detail::EmbeddedMigration* table = detail::embeddedMigrationTable(n);
    MigrationFolder out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      out.push_back({table[i].name, std::string(reinterpret_cast<const char*>(table[i].data), table[i].size)});
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
  }();
  return files;
}

std::int64_t migrationVersion(const std::string& name) {
  auto cut = name.find('_');
  if (cut == std::string::npos) throw std::runtime_error("expected NNNN_name.sql, got " + text::quote(name));
  std::string part = name.substr(0, cut);
  std::string_view digits = part;
  // from_chars takes no leading plus, so one is dropped here: "+12_x.sql" gives 12, while
  // "++1_x.sql" is invalid syntax.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (res.ec == std::errc::result_out_of_range)
    throw std::runtime_error("parsing " + text::quote(part) + ": value out of range");
  // from_chars succeeds as soon as some digits parse, so the end pointer is checked as well:
  // "12a_x.sql" stops after 12 and is refused.
  if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size())
    throw std::runtime_error("parsing " + text::quote(part) + ": invalid syntax");
  return v;
}

namespace {

// The advisory lock that serialises migration runs of every process on one
// database (an arbitrary constant of this code base).
constexpr std::int64_t kMigrationLock = 0x76656c6f72616d67;  // "veloramg"

// Waits for the migration lock on c. A wait longer than the statement
// time-out is cancelled by the server; the lock is then asked for again.
void takeMigrationLock(pg::Conn& c) {
  for (;;) {
    try {
      c.exec("SELECT pg_advisory_lock($1)", {kMigrationLock});
      return;
    } catch (const pg::Error& e) {
      if (!e.is("57014")) throw;  // query_canceled: another process still migrates
    }
  }
}

std::vector<std::int64_t> applyAll(pg::Conn& c, const MigrationFolder& folder) {
  try {
    c.exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations ("
        "version INTEGER PRIMARY KEY, "
        "applied_at TIMESTAMPTZ NOT NULL DEFAULT now())");
  } catch (const std::exception& e) {
    std::throw_with_nested(std::runtime_error(fmt::format("schema_migrations: {}", e.what())));
  }

  std::vector<const MigrationFile*> files;
  files.reserve(folder.size());
  for (const auto& f : folder) files.push_back(&f);
  // Names compare as text, so numbers need equal padding: "0009_a.sql" comes before "0010_b.sql",
  // but "10_b.sql" would come before "9_a.sql". Sorting pointers leaves the caller's folder as it
  // is and copies no script.
  std::sort(files.begin(), files.end(), [](const auto* a, const auto* b) { return a->name < b->name; });

  std::vector<std::int64_t> known;
  for (const MigrationFile* f : files) {
    std::int64_t version = 0;
    try {
      version = migrationVersion(f->name);
    } catch (const std::exception& e) {
      std::throw_with_nested(std::runtime_error(fmt::format("migration file {}: {}", f->name, e.what())));
    }
    // Noted before the skip below, so that versions applied earlier also count as having a file.
    known.push_back(version);
    if (c.exec("SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE version = $1)", {version})[0].get<bool>("exists"))
      continue;
    c.exec("BEGIN");
    try {
      try {
        c.execScript(f->sql);
      } catch (const std::exception& e) {
        std::throw_with_nested(std::runtime_error(fmt::format("applying {}: {}", f->name, e.what())));
      }
      // Shares the script's transaction, so the changes and the version row are committed together
      // or not at all, as long as the script does not end the transaction itself.
      c.exec("INSERT INTO schema_migrations (version) VALUES ($1)", {version});
      c.exec("COMMIT");
    } catch (...) {
      try {
        // An error from the rollback is swallowed so that the caller gets the one that stopped the
        // migration.
        if (!c.broken()) c.exec("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
  }
  // binary_search needs numeric order, which the name order of the files does not guarantee.
  std::sort(known.begin(), known.end());
  std::vector<std::int64_t> unknown;
  for (const auto& row : c.exec("SELECT version FROM schema_migrations ORDER BY version")) {
    auto v = row.get<std::int64_t>("version");
    if (!std::binary_search(known.begin(), known.end(), v)) unknown.push_back(v);
  }
  return unknown;
}

}  // namespace

std::vector<std::int64_t> runMigrations(pg::Pool& db, const MigrationFolder& folder) {
  // One connection holds the lock for the whole run and applies every file,
  // so that processes starting together on one database apply each file once.
  pg::Lease lease = db.acquire();
  pg::Conn& c = *lease;
  takeMigrationLock(c);
  std::vector<std::int64_t> unknown;
  try {
    unknown = applyAll(c, folder);
  } catch (...) {
    try {
      // This lock outlives transactions, so the rollback in applyAll does not release it; an open
      // session would go on blocking other runs.
      if (!c.broken()) c.exec("SELECT pg_advisory_unlock($1)", {kMigrationLock});
    } catch (...) {
    }
    throw;
  }
  c.exec("SELECT pg_advisory_unlock($1)", {kMigrationLock});
  return unknown;
}

}  // namespace velora::store
