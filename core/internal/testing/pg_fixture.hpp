#pragma once
// A fresh PostgreSQL database per test on the server that the environment
// variable VELORA_TEST_DATABASE_URL names. Without that variable the test is
// skipped, unless CI=true, where it fails.
//
// Databases are copied from a template: an empty one, or one that a setup
// function (for example "apply every migration") filled once. A filled
// template is kept on the server under a name derived from its key, so the
// setup runs once per server and key, not once per test or test process.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace velora::testing {

inline constexpr const char* kTestDatabaseEnv = "VELORA_TEST_DATABASE_URL";

// The connection string of the test server; empty when none is configured.
std::string testServerURL();

// The connection string `base` (a URL or key=value pairs) with its database
// replaced by dbname, as key=value pairs.
std::string withDatabase(const std::string& base, const std::string& dbname);

struct DatabaseTemplate {
  // Identifies what the setup puts in; a different key builds a new template.
  std::string key;
  // Fills the template database given by its connection string. It must
  // close every connection it opened before it returns.
  std::function<void(const std::string& url)> prepare;
};

// A database made for one test; dropped (with any sessions still on it) when
// destroyed.
class TestDatabase {
 public:
  TestDatabase(std::string server, std::string name);
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  ~TestDatabase();

  const std::string& name() const { return name_; }
  // Connection string of this database.
  const std::string& url() const { return url_; }

 private:
  std::string server_;
  std::string name_;
  std::string url_;
};

// Creates a new database on the test server: a copy of the template, or
// empty without one. Throws std::runtime_error when the server is not
// configured or refuses.
std::unique_ptr<TestDatabase> createTestDatabase(const DatabaseTemplate* tpl = nullptr);

// Runs one statement without parameters on the test server's maintenance
// database (for tests that look at server-wide state); throws on failure.
void serverExec(const std::string& sql);

// Base fixture: SetUp gives the test a fresh database (databaseURL()), TearDown
// drops it. Derived fixtures choose a template by overriding
// databaseTemplate(), and check IsSkipped()/HasFatalFailure() after calling
// PgFixture::SetUp() in their own SetUp.
class PgFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual const DatabaseTemplate* databaseTemplate() const { return nullptr; }
  const std::string& databaseURL() const { return db_->url(); }
  const std::string& databaseName() const { return db_->name(); }

  std::unique_ptr<TestDatabase> db_;
};

// Skips the current test (or fails it when CI=true) when no test server is
// configured; for use at the start of a test body or SetUp.
#define VELORA_REQUIRE_TEST_DATABASE()                                                   \
  do {                                                                                   \
    if (::velora::testing::testServerURL().empty()) {                                    \
      if (::velora::testing::ciRequiresDatabase()) {                                     \
        FAIL() << ::velora::testing::kTestDatabaseEnv << " is not set (required with CI=true)"; \
      }                                                                                  \
      GTEST_SKIP() << ::velora::testing::kTestDatabaseEnv << " is not set";              \
    }                                                                                    \
  } while (0)

// Whether CI=true is set, so that a missing test server is a failure.
bool ciRequiresDatabase();

}  // namespace velora::testing
