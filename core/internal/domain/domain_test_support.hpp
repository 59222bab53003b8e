#pragma once
// For domain tests: a fresh migrated database per test, a Service on it with
// a settable clock and manual review, and organisations to work in.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "domain/service.hpp"
#include "pg/pg.hpp"
#include "store/pg_test_support.hpp"

namespace velora::domain::testsupport {

class DomainTest : public store::MigratedDatabase {
 protected:
  void SetUp() override {
    store::MigratedDatabase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pool = pg::Pool::open(databaseURL());
    svc.db = pool;
    svc.moderator = std::make_shared<ManualReview>();
    svc.now = [this] { return clock; };
  }
  void TearDown() override {
    svc.db.reset();
    pool.reset();
    store::MigratedDatabase::TearDown();
  }

  // An active organisation with this ID (name = ID, time zone as given).
  std::string makeOrg(const std::string& id, const std::string& timezone = "UTC") {
    pool->exec("INSERT INTO organizations (id, name, status, timezone) VALUES ($1, $1, 'active', $2)", {id, timezone});
    return id;
  }

  std::shared_ptr<pg::Pool> pool;
  Service svc;
  // The service's clock; tests move it.
  timeutil::Instant clock = *timeutil::parseRFC3339("2026-06-01T08:00:00Z");
};

}  // namespace velora::domain::testsupport
