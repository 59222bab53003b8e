/*
 * Gives each test a PostgreSQL database of its own, created on the server named by the environment
 * and dropped when its TestDatabase is destroyed. With a template, ensureTemplate() first builds a
 * prepared database once per key and later ones are copied from it, which spares repeating the
 * setup. Administrative statements go over short-lived connections to the server's own conninfo,
 * while tests use the URL that withDatabase() derives from it. Failures travel as exceptions until
 * SetUp() turns them into a test failure.
 */
#include "testing/pg_fixture.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include <libpq-fe.h>

namespace velora::testing {

namespace {

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnCloser>;

std::string trimmed(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

ConnPtr connect(const std::string& conninfo) {
  ConnPtr c(PQconnectdb(conninfo.c_str()));
  if (!c || PQstatus(c.get()) != CONNECTION_OK)
    throw std::runtime_error("pg fixture: connect: " + trimmed(c ? PQerrorMessage(c.get()) : "out of memory"));
  // Drops server notices, such as the one DROP DATABASE IF EXISTS sends when there is nothing to
  // drop.
  PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
  return c;
}

void run(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  // Copied before PQclear, which frees the result's message.
  std::string err = r ? trimmed(PQresultErrorMessage(r)) : trimmed(PQerrorMessage(c));
  if (r) PQclear(r);
  // Rows count as success too, since the advisory lock calls are SELECTs.
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
    throw std::runtime_error("pg fixture: " + sql + ": " + err);
}

bool databaseExists(PGconn* c, const std::string& name) {
  const char* values[] = {name.c_str()};
  PGresult* r = PQexecParams(c, "SELECT 1 FROM pg_database WHERE datname = $1", 1, nullptr, values, nullptr,
                             nullptr, 0);
  bool ok = r && PQresultStatus(r) == PGRES_TUPLES_OK;
  bool found = ok && PQntuples(r) > 0;
  std::string err = r ? trimmed(PQresultErrorMessage(r)) : "no result";
  if (r) PQclear(r);
  if (!ok) throw std::runtime_error("pg fixture: looking up database: " + err);
  return found;
}

// The result must be the same in every process: template names and lock keys are derived from it,
// and processes find each other's templates that way.
std::uint64_t fnv1a(const std::string& s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::string hex16(std::uint64_t v) {
  // Sixteen digits and the closing null byte; 42 becomes 000000000000002a.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Quotes a value for a conninfo string, where a backslash escapes quotes and backslashes: a'b
// becomes 'a\'b'.
std::string quoteValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += "'";
  return out;
}

// Names made here are letters, digits and "_" only, so quoting is enough.
std::string ident(const std::string& name) { return "\"" + name + "\""; }

// New databases are UTF-8 with a Unicode-aware character classification
// (lower() and upper() beyond ASCII) whatever locale the cluster was made with.
const std::string emptyOptions = "ENCODING 'UTF8' LC_COLLATE 'C.UTF-8' LC_CTYPE 'C.UTF-8'";

std::mutex templatesMu;
std::set<std::string> readyTemplates;  // built or found by this process

// Makes sure the filled template for tpl exists and returns its name. The
// advisory lock serialises test processes that start at the same time.
std::string ensureTemplate(const std::string& server, const DatabaseTemplate& tpl) {
  std::string name = "velora_tpl_" + hex16(fnv1a(tpl.key));
  // Held through the whole build, so threads of this process wait for one another here. prepare()
  // must not ask for a template itself, as it would block on this mutex.
  std::lock_guard guard(templatesMu);
  if (readyTemplates.count(name)) return name;
  ConnPtr c = connect(server);
  std::uint64_t lockKey = fnv1a("velora-test-template:" + name);
  run(c.get(), "SELECT pg_advisory_lock(" + std::to_string(static_cast<std::int64_t>(lockKey)) + ")");
  try {
    if (!databaseExists(c.get(), name)) {
      // The template is filled under another name and renamed only when complete, so a database
      // called name is always a finished one. A build left by a process that died is dropped
      // first.
      std::string build = name + "_build";
      run(c.get(), "DROP DATABASE IF EXISTS " + ident(build) + " WITH (FORCE)");
      // PostgreSQL accepts an encoding or locale that differs from the source only when copying
      // template0.
      run(c.get(), "CREATE DATABASE " + ident(build) + " TEMPLATE template0 " + emptyOptions);
      try {
        tpl.prepare(withDatabase(server, build));
        // Sessions left behind by the setup would block the copy.
        run(c.get(), "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE datname = '" + build + "'");
        run(c.get(), "ALTER DATABASE " + ident(build) + " RENAME TO " + ident(name));
      } catch (...) {
        // A failing cleanup is swallowed so that the caller sees the error that stopped the build.
        try {
          run(c.get(), "DROP DATABASE IF EXISTS " + ident(build) + " WITH (FORCE)");
        } catch (...) {
        }
        throw;
      }
    }
  } catch (...) {
    try {
      // The lock belongs to the session, so even if this fails it goes when c is closed during the
      // unwinding.
      run(c.get(), "SELECT pg_advisory_unlock_all()");
    } catch (...) {
    }
    throw;
  }
  run(c.get(), "SELECT pg_advisory_unlock_all()");
  readyTemplates.insert(name);
  return name;
}

std::string newDatabaseName() {
  static std::atomic<unsigned> counter{0};
  static const std::uint64_t salt = std::random_device{}();
  // The process id separates processes, the counter separates calls within one, and the salt
  // guards against a reused id. hex16 gives 16 digits, of which substr(10) keeps the last six.
  return "velora_t_" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1)) + "_" +
         hex16(salt).substr(10);
}

}  // namespace

std::string testServerURL() {
  const char* v = std::getenv(kTestDatabaseEnv);
  return v ? v : "";
}

bool ciRequiresDatabase() {
  const char* v = std::getenv("CI");
  return v && std::string(v) == "true";
}

std::string withDatabase(const std::string& base, const std::string& dbname) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(base.c_str(), &err);
  if (!opts) {
    std::string m = trimmed(err);
    if (err) PQfreemem(err);
    throw std::runtime_error("pg fixture: bad connection string: " + m);
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val || std::string(o->keyword) == "dbname") continue;
    if (!out.empty()) out += ' ';
    out += std::string(o->keyword) + "=" + quoteValue(o->val);
  }
  PQconninfoFree(opts);
  if (!out.empty()) out += ' ';
  out += "dbname=" + quoteValue(dbname);
  return out;
}

void serverExec(const std::string& sql) {
  std::string server = testServerURL();
  if (server.empty()) throw std::runtime_error(std::string("pg fixture: ") + kTestDatabaseEnv + " is not set");
  ConnPtr c = connect(server);
  run(c.get(), sql);
}

TestDatabase::TestDatabase(std::string server, std::string name)
    : server_(std::move(server)), name_(std::move(name)), url_(withDatabase(server_, name_)) {}

TestDatabase::~TestDatabase() {
  // An exception must not leave a destructor, so a failed drop is only printed and the database
  // stays on the server.
  try {
    ConnPtr c = connect(server_);
    run(c.get(), "DROP DATABASE IF EXISTS " + ident(name_) + " WITH (FORCE)");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
}

std::unique_ptr<TestDatabase> createTestDatabase(const DatabaseTemplate* tpl) {
  std::string server = testServerURL();
  if (server.empty()) throw std::runtime_error(std::string("pg fixture: ") + kTestDatabaseEnv + " is not set");
  std::string name = newDatabaseName();
  if (tpl) {
    std::string source = ensureTemplate(server, *tpl);
    // The copy needs a source without other sessions, so this connects to the server's database
    // and not to the template.
    ConnPtr c = connect(server);
    run(c.get(), "CREATE DATABASE " + ident(name) + " TEMPLATE " + ident(source));
  } else {
    ConnPtr c = connect(server);
    run(c.get(), "CREATE DATABASE " + ident(name) + " TEMPLATE template0 " + emptyOptions);
  }
  return std::make_unique<TestDatabase>(server, name);
}

void PgFixture::SetUp() {
  VELORA_REQUIRE_TEST_DATABASE();
  try {
    db_ = createTestDatabase(databaseTemplate());
  } catch (const std::exception& e) {
    // Reports a setup error as this test's failure, with the message of the step that threw.
    FAIL() << e.what();
  }
}

void PgFixture::TearDown() { db_.reset(); }

}  // namespace velora::testing
