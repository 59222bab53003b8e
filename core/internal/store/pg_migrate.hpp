#pragma once
// Schema migrations: numbered SQL files ("NNNN_name.sql") embedded into the
// executable at build time, applied in name order, each in a transaction of
// its own together with its row in schema_migrations.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velora::pg {
class Pool;
}

namespace velora::store {

struct MigrationFile {
  std::string name;  // "0001_core.sql"
  std::string sql;   // the whole script
};

// A folder of migration files (any order; they are applied in name order).
using MigrationFolder = std::vector<MigrationFile>;

// The files of core/migrations, in name order.
const MigrationFolder& embeddedMigrations();

// The number before the first "_" of a migration file name. Throws
// std::runtime_error "expected NNNN_name.sql, got %q" without "_", or the
// parser's error for a number that does not parse.
std::int64_t migrationVersion(const std::string& name);

// Applies every file whose version schema_migrations does not yet hold, and
// gives the versions it holds that the folder has no file for (ascending):
// migrations of a newer build, as when old and new processes share the
// database during an upgrade. Errors: "schema_migrations: ..." when the table cannot be made,
// "migration file <name>: ..." for a bad name, "applying <name>: ..." when a
// script fails (its transaction rolled back); database errors of the other
// steps pass unchanged. Wrapped errors keep the original as a nested
// exception (pg::sqlstateOf finds its SQLSTATE).
std::vector<std::int64_t> runMigrations(pg::Pool& db, const MigrationFolder& folder);

namespace detail {
struct EmbeddedMigration {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};
// Defined by the generated embedded_migrations.cpp.
const EmbeddedMigration* embeddedMigrationTable(std::size_t& count);
}  // namespace detail

}  // namespace velora::store
