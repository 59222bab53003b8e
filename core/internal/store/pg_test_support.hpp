#pragma once
// For tests that need a database with every migration applied: the template
// of the PostgreSQL test fixture (testing/pg_fixture.hpp) built once per
// server and migration set.
#include <string>

#include "store/pg_migrate.hpp"
#include "store/pg_store.hpp"
#include "testing/pg_fixture.hpp"

namespace velora::store {

inline const testing::DatabaseTemplate& migratedTemplate() {
  static const testing::DatabaseTemplate tpl = [] {
    std::string key = "migrations";
    for (const auto& f : embeddedMigrations()) key += "\n" + f.name + "\n" + f.sql;
    return testing::DatabaseTemplate{key, [](const std::string& url) { NewPostgresStore(url); }};
  }();
  return tpl;
}

// A fixture whose database has every migration applied.
class MigratedDatabase : public testing::PgFixture {
 protected:
  const testing::DatabaseTemplate* databaseTemplate() const override { return &migratedTemplate(); }
};

}  // namespace velora::store
