// The executable and its PostgreSQL database: several processes starting on
// one empty database, and a database server that stops answering (frozen with
// SIGSTOP) and comes back.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "pg/pg.hpp"
#include "process_test/child.hpp"
#include "store/pg_migrate.hpp"
#include "testing/http_client.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/standin.hpp"
#include "testing/temp_dir.hpp"

namespace velora::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kKey = "db-test-admin-key-5e81c0";

http::Headers keyHeader() {
  http::Headers h;
  h.set("X-API-Key", kKey);
  return h;
}

struct Running {
  std::uint16_t port = freePort();
  std::string addr = fmt::format("127.0.0.1:{}", port);
  std::unique_ptr<Child> child;
  Running(const std::string& dataDir, const std::vector<std::string>& env, bool seed = true) {
    std::vector<std::string> args{"-data", dataDir, "-addr", addr};
    if (seed) args.push_back("-seed");
    child = std::make_unique<Child>(veloraBinary(), args, env);
  }
  bool started() { return waitServing(*child, port, 30s); }
  ~Running() {
    child->signal(SIGTERM);
    if (!child->wait(10s)) child->signal(SIGKILL), child->wait(5s);
  }
};

TEST(Database, ProcessesStartingTogetherOnAnEmptyDatabaseApplyEachMigrationOnce) {
  VELORA_REQUIRE_TEST_DATABASE();
  auto db = testing::createTestDatabase();
  testing::TempDir tmp("velora-dbstart");
  std::vector<std::unique_ptr<Running>> runs;
  for (int i = 0; i < 3; ++i) {
    runs.push_back(std::make_unique<Running>(tmp.path() + "/data" + std::to_string(i),
                                             std::vector<std::string>{"VELORA_DATABASE_URL=" + db->url()},
                                             false));
  }
  for (auto& r : runs) {
    ASSERT_TRUE(r->started()) << ::testing::PrintToString(r->child->lines());
    testing::HttpClient c("http://" + r->addr);
    EXPECT_EQ(c.get("/healthz").status, 200);
  }
  auto pool = pg::Pool::open(db->url());
  auto rows = pool->exec("SELECT count(*), count(DISTINCT version) FROM schema_migrations");
  EXPECT_EQ(rows[0].get<std::int64_t>(0), static_cast<std::int64_t>(store::embeddedMigrations().size()));
  EXPECT_EQ(rows[0].get<std::int64_t>(1), static_cast<std::int64_t>(store::embeddedMigrations().size()));
}

// A database that holds migrations this build has no file for (a newer
// build's, during a rolling upgrade) is served all the same, with a warning
// that names them.
TEST(Database, MigrationsThisBuildDoesNotKnowAreNamedAtStart) {
  VELORA_REQUIRE_TEST_DATABASE();
  auto db = testing::createTestDatabase();
  testing::TempDir tmp("velora-dbnewer");
  const std::vector<std::string> env{"VELORA_DATABASE_URL=" + db->url()};
  const std::string warning = "store: the database holds migrations this build does not know: ";
  // The line comes before the one that says where the server listens.
  auto warned = [&](Running& r) {
    EXPECT_TRUE(r.child->waitForLine([](const std::string& l) { return l.find(" listening on http://") != std::string::npos; }, 5s));
    for (const auto& l : r.child->lines())
      if (auto at = l.find(warning); at != std::string::npos) return l.substr(at + warning.size());
    return std::string();
  };
  {
    Running first(tmp.path() + "/a", env, false);
    ASSERT_TRUE(first.started()) << ::testing::PrintToString(first.child->lines());
    EXPECT_EQ(warned(first), "");
  }
  pg::Pool::open(db->url())->exec("INSERT INTO schema_migrations (version) VALUES (98765), (98764)");
  Running second(tmp.path() + "/b", env, false);
  ASSERT_TRUE(second.started()) << ::testing::PrintToString(second.child->lines());
  EXPECT_EQ(warned(second), "98764, 98765 (applied by a newer build?); this build serves on with the schema it knows")
      << ::testing::PrintToString(second.child->lines());
  testing::HttpClient c("http://" + second.addr);
  EXPECT_EQ(c.get("/readyz").status, 200);
}

// Two processes on one database count sign-in attempts together: of 16
// attempts from one address, half through each, 10 are heard (a wrong
// password) and 6 refused.
TEST(Database, TwoProcessesShareTheSignInLimit) {
  VELORA_REQUIRE_TEST_DATABASE();
  auto db = testing::createTestDatabase();
  testing::TempDir tmp("velora-dblimit");
  const std::vector<std::string> env{"VELORA_DATABASE_URL=" + db->url()};
  Running a(tmp.path() + "/a", env, false);
  Running b(tmp.path() + "/b", env, false);
  ASSERT_TRUE(a.started()) << ::testing::PrintToString(a.child->lines());
  ASSERT_TRUE(b.started()) << ::testing::PrintToString(b.child->lines());
  testing::HttpClient ca("http://" + a.addr), cb("http://" + b.addr);
  std::map<int, int> statuses;
  for (int i = 0; i < 16; ++i) {
    auto r = (i % 2 ? cb : ca).post("/api/v1/auth/login", R"({"email":"nobody@example.com","password":"wrong"})");
    statuses[r.status]++;
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{401, 10}, {429, 6}}));
}

// A PostgreSQL cluster of this test's own, which it may freeze.
class PrivateCluster {
 public:
  PrivateCluster() : tmp_("velora-frozen") {
    const std::string bin = "/usr/lib/postgresql/15/bin";
    data_ = tmp_.path() + "/pgdata";
    fs::create_directory(data_);
    std::vector<std::string> as;
    if (::geteuid() == 0) {
      // The server refuses to run as root: hand the folder to postgres.
      ::chmod(tmp_.path().c_str(), 0755);
      auto r = testing::runProgram({"chown", "postgres", data_});
      if (r.exitCode != 0) throw std::runtime_error("chown: " + r.err);
      as = {"runuser", "-u", "postgres", "--"};
    }
    auto run = [as](std::vector<std::string> argv) {
      argv.insert(argv.begin(), as.begin(), as.end());
      auto r = testing::runProgram(argv);
      if (r.exitCode != 0) throw std::runtime_error(argv[as.size()] + ": " + r.err + r.out);
    };
    run({bin + "/initdb", "-D", data_, "-A", "trust", "-U", "velora", "-E", "UTF8", "--no-sync"});
    port_ = freePort();
    run({bin + "/pg_ctl", "-D", data_, "-w", "-l", data_ + "/server.log", "-o",
         fmt::format("-c listen_addresses=127.0.0.1 -p {} -k {} -c fsync=off", port_, data_), "start"});
    stop_ = [this, run] {
      run({"/usr/lib/postgresql/15/bin/pg_ctl", "-D", data_, "-m", "immediate", "stop"});
    };
    std::ifstream pidFile(data_ + "/postmaster.pid");
    pidFile >> pid_;
  }
  ~PrivateCluster() {
    thaw();
    try {
      stop_();
    } catch (...) {
    }
  }
  std::string url() const { return fmt::format("postgres://velora@127.0.0.1:{}/postgres?sslmode=disable", port_); }
  // Stops (or resumes) the server and every backend: the postmaster and the
  // processes it forked (it need not lead a process group of its own). A
  // stopped postmaster forks no new backend.
  void freeze() { signalAll(SIGSTOP); }
  void thaw() { signalAll(SIGCONT); }

 private:
  testing::TempDir tmp_;
  std::string data_;
  std::uint16_t port_ = 0;
  pid_t pid_ = 0;
  std::function<void()> stop_ = [] {};

  void signalAll(int sig) const {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(e.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // pid (comm) state ppid ...: the command may hold spaces, so read after its ")".
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == pid_) ::kill(static_cast<pid_t>(std::stol(name)), sig);
    }
  }
};

TEST(Database, AFrozenServerCostsARequestAtMostTheTimeOutAndIsLeftBehindWhenItReturns) {
  if (::access("/usr/lib/postgresql/15/bin/initdb", X_OK) != 0) {
    if (testing::ciRequiresDatabase()) FAIL() << "PostgreSQL 15 server binaries are missing";
    GTEST_SKIP() << "PostgreSQL 15 server binaries are missing";
  }
  PrivateCluster cluster;
  testing::TempDir tmp("velora-frozen-data");
  Running r(tmp.path() + "/data", {"VELORA_DATABASE_URL=" + cluster.url(), "VELORA_DEMO_API_KEY=" + kKey,
                                   "VELORA_DATABASE_STATEMENT_TIMEOUT_MS=1000",
                                   "VELORA_DATABASE_CONNECT_TIMEOUT_MS=1000"});
  ASSERT_TRUE(r.started()) << ::testing::PrintToString(r.child->lines());
  const http::Headers key = keyHeader();
  const std::string base = "http://" + r.addr;

  // Several connections in the pool before the freeze.
  {
    std::vector<std::future<int>> warm;
    for (int i = 0; i < 4; ++i)
      warm.push_back(std::async(std::launch::async, [&] {
        testing::HttpClient c(base);
        return c.get("/api/v1/admin/groups", key).status;
      }));
    for (auto& f : warm) ASSERT_EQ(f.get(), 200);
  }

  cluster.freeze();
  const auto frozenAt = Clock::now();
  // Requests in waves while the server stays frozen well past the statement
  // time-out: each is answered (as a store failure) within it plus a second.
  int answered = 0;
  while (Clock::now() - frozenAt < 4s) {
    std::vector<std::future<std::pair<int, Clock::duration>>> wave;
    for (int i = 0; i < 6; ++i)
      wave.push_back(std::async(std::launch::async, [&] {
        testing::HttpClient c(base, {.timeout = 10s});
        auto t0 = Clock::now();
        int status = c.get("/api/v1/admin/groups", key).status;
        return std::pair(status, Clock::now() - t0);
      }));
    for (auto& f : wave) {
      auto [status, took] = f.get();
      EXPECT_NE(status, 200);
      EXPECT_GE(status, 400);
      EXPECT_LE(took, 2500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      ++answered;
    }
  }
  EXPECT_GE(answered, 12);

  cluster.thaw();
  // Back to normal by itself: broken connections were dropped.
  int status = 0;
  const auto thawedAt = Clock::now();
  while (Clock::now() - thawedAt < 10s) {
    testing::HttpClient c(base, {.timeout = 5s});
    status = c.get("/api/v1/admin/groups", key).status;
    if (status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
  for (int i = 0; i < 10; ++i) {
    testing::HttpClient c(base);
    EXPECT_EQ(c.get("/api/v1/admin/groups", key).status, 200);
  }
}

}  // namespace
}  // namespace velora::process
