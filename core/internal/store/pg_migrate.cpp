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
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (res.ec == std::errc::result_out_of_range)
    throw std::runtime_error("parsing " + text::quote(part) + ": value out of range");
  if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size())
    throw std::runtime_error("parsing " + text::quote(part) + ": invalid syntax");
  return v;
}

void runMigrations(pg::Pool& db, const MigrationFolder& folder) {
  try {
    db.exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations ("
        "version INTEGER PRIMARY KEY, "
        "applied_at TIMESTAMPTZ NOT NULL DEFAULT now())");
  } catch (const std::exception& e) {
    std::throw_with_nested(std::runtime_error(fmt::format("schema_migrations: {}", e.what())));
  }

  std::vector<const MigrationFile*> files;
  files.reserve(folder.size());
  for (const auto& f : folder) files.push_back(&f);
  std::sort(files.begin(), files.end(), [](const auto* a, const auto* b) { return a->name < b->name; });

  for (const MigrationFile* f : files) {
    std::int64_t version = 0;
    try {
      version = migrationVersion(f->name);
    } catch (const std::exception& e) {
      std::throw_with_nested(std::runtime_error(fmt::format("migration file {}: {}", f->name, e.what())));
    }
    if (db.exec("SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE version = $1)", {version})[0].get<bool>(0))
      continue;
    pg::Tx tx = db.begin();
    try {
      tx.execScript(f->sql);
    } catch (const std::exception& e) {
      tx.rollback();
      std::throw_with_nested(std::runtime_error(fmt::format("applying {}: {}", f->name, e.what())));
    }
    tx.exec("INSERT INTO schema_migrations (version) VALUES ($1)", {version});
    tx.commit();
  }
}

}  // namespace velora::store
