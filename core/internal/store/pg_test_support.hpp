#pragma once
// For tests that need a database with every migration applied: the template
// of the PostgreSQL test fixture (testing/pg_fixture.hpp) built once per
// server and migration set.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "pg/pg.hpp"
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

// The deadlocks the server has broken on the database of `own` so far, read
// once every other session on it has ended (a session hands in its counts
// when it ends); -1 when they have not ended within 10 s.
inline std::int64_t deadlocksOnceAlone(pg::Pool& own) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (own.exec("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                  "AND pid <> pg_backend_pid()")[0].get<std::int64_t>(0) > 0) {
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pg::Result r = own.exec("SELECT deadlocks FROM pg_stat_database "
                          "WHERE datname = current_database()");
  return r[0].get<std::int64_t>("deadlocks");
}

}  // namespace velora::store
