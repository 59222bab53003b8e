#pragma once
// For domain tests: a fresh migrated database per test, a Service on it with
// a settable clock and manual review, and organisations to work in.
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "domain/moderator.hpp"
#include "domain/service.hpp"
#include "domain/wall_tiles.hpp"
#include "pg/pg.hpp"
#include "store/pg_test_support.hpp"

namespace velora::domain::testsupport {

// Threads for a service's background tasks, as the process's task group
// runs them: stop() (or the destructor) asks each to stop and joins it, and
// nothing starts afterwards.
class TestTasks {
 public:
  TestTasks() = default;
  TestTasks(const TestTasks&) = delete;
  TestTasks& operator=(const TestTasks&) = delete;
  ~TestTasks() { stop(); }

  TaskStarter starter() {
    return [this](std::function<void(std::stop_token)> task) {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      threads_.emplace_back([task = std::move(task)](std::stop_token stop) { task(stop); });
      return true;
    };
  }

  void stop() {
    std::list<std::jthread> running;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      running.swap(threads_);
    }
    running.clear();  // each jthread asks its task to stop and joins it
  }

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::list<std::jthread> threads_;
};

class DomainTest : public store::MigratedDatabase {
 protected:
  void SetUp() override {
    store::MigratedDatabase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pool = pg::Pool::open(databaseURL());
    svc = service(pool);
  }
  void TearDown() override {
    svc = service(nullptr);
    pool.reset();
    store::MigratedDatabase::TearDown();
  }

  // An active organisation with this ID (name = ID, time zone as given).
  std::string makeOrg(const std::string& id, const std::string& timezone = "UTC") {
    pool->exec("INSERT INTO organizations (id, name, status, timezone) VALUES ($1, $1, 'active', $2)", {id, timezone});
    return id;
  }

  // A service on the pool with manual review, the test clock and no storage.
  Service service(std::shared_ptr<pg::Pool> p) {
    return Service(std::move(p), std::make_shared<ManualReview>(), [this] { return clock; }, s3::Config{});
  }

  std::shared_ptr<pg::Pool> pool;
  Service svc = service(nullptr);
  // The service's clock; tests move it.
  timeutil::Instant clock = *timeutil::parseRFC3339("2026-06-01T08:00:00Z");
};

}  // namespace velora::domain::testsupport
