#pragma once
// Test helpers for the api package: a Server over a fresh store (the JSON
// file store in a temporary directory, or PostgreSQL on a fresh migrated
// database), its rate limiters on a test clock, a mail sender that keeps
// what it is given, served on 127.0.0.1 with a cookie-keeping client.
//
//   class AccountsTest : public api::testfix::ApiTest {};
//   TEST_P(AccountsTest, Login) {
//     auto r = client().post("/api/v1/auth/login", body);
//     EXPECT_EQ(mail().all().size(), 1u);
//   }
//   VELORA_API_BOTH_STORES(AccountsTest);
//
// ApiTest serves srv().Routes() by default; override serveOnSetUp() to
// return false and call harness().serve(handler) with a router of your own.
// Override configure() to change the settings, and parts() to change the
// server's parts (clock, mailer, moderator, limiters, gates, intervals),
// before the server is built.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/server.hpp"
#include "api/task_group.hpp"
#include "api/wiring.hpp"
#include "auth/auth.hpp"
#include "config/config.hpp"
#include "domain/service.hpp"
#include "hub/hub.hpp"
#include "logging/logging.hpp"
#include "mail/mail.hpp"
#include "media/media.hpp"
#include "store/mem_store.hpp"
#include "store/pg_store.hpp"
#include "store/pg_test_support.hpp"
#include "store/test_dir.hpp"
#include "testing/http_client.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/test_server.hpp"
#include "timeutil/timeutil.hpp"
#include "v1rules/tile_work.hpp"

namespace velora::api::testfix {

// Polls every 2 ms until f holds; false once timeout has passed without it.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

enum class StoreKind { Mem, Postgres };

inline std::string storeKindName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::Mem ? "Mem" : "Postgres";
}

// One e-mail handed to the sender.
struct SentMail {
  std::string to, subject, body;
};

// Keeps every message; never fails unless told to.
class CapturingSender : public mail::Sender {
 public:
  void Send(const std::string& to, const std::string& subject, const std::string& body) override {
    std::lock_guard lk(mu_);
    if (fail_) throw std::runtime_error("mail: test sender refuses");
    sent_.push_back({to, subject, body});
  }
  std::vector<SentMail> all() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    sent_.clear();
  }
  // From now on Send throws.
  void failSends(bool fail = true) {
    std::lock_guard lk(mu_);
    fail_ = fail;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SentMail> sent_;
  bool fail_ = false;
};

// The server's clock in tests: real time shifted by an offset that tests can
// move forward (sessions, tokens and rate-limit windows all read it).
class TestClock {
 public:
  timeutil::Instant now() const {
    std::lock_guard lk(mu_);
    return (stoppedAt_ ? *stoppedAt_ : timeutil::Instant::now()) + offset_;
  }
  void advance(std::chrono::microseconds d) {
    std::lock_guard lk(mu_);
    offset_ += d;
  }
  // From now on the clock moves only by advance.
  void stop() {
    std::lock_guard lk(mu_);
    if (!stoppedAt_) stoppedAt_ = timeutil::Instant::now();
  }

 private:
  mutable std::mutex mu_;
  std::chrono::microseconds offset_{0};
  std::optional<timeutil::Instant> stoppedAt_;
};

// A Server over a fresh store; serve() puts it on a loopback port.
class Harness {
 public:
  // For StoreKind::Postgres the test database must be configured (see
  // ApiTest, which skips or fails first); throws otherwise. adjust changes
  // the harness's parts (its mailer, clock, tile works, HTTP client and kept
  // screen manifests) before wiring.
  explicit Harness(StoreKind kind, const std::function<void(config::Config&)>& configure = {},
                   const std::function<void(ServerParts&)>& adjust = {})
      : kind_(kind), clock_(std::make_shared<TestClock>()), mail_(std::make_shared<CapturingSender>()) {
    config::Config cfg;
    cfg.Mode = "core";
    cfg.Addr = "127.0.0.1:0";
    cfg.AllowOrigin = "*";
    cfg.DataDir = dir_.path();
    cfg.UploadDir = config::joinPath(dir_.path(), "uploads");
    if (configure) configure(cfg);

    if (kind == StoreKind::Postgres) {
      db_ = testing::createTestDatabase(&store::migratedTemplate());
      pgStore_ = store::NewPostgresStore(db_->url());
    }
    logging::mkdirAll(cfg.UploadDir, 0755);
    // With PostgreSQL the domain service is on the same pool, with manual
    // review and the test clock.
    ServerParts parts;
    parts.mailer = mail_;
    parts.clock = [c = clock_] { return c->now(); };
    parts.tiles = std::make_shared<v1rules::TileWorks>(tasks_);
    parts.tiles->maxImagePixels = media::pixelBudget(cfg.MaxImagePixels);
    parts.http = http_;
    parts.nodeManifests = nodeManifests_;
    tiles_ = parts.tiles;
    if (adjust) adjust(parts);
    srv_ = pgStore_ ? wire(cfg, pgStore_, std::move(parts))
                    : wire(cfg, std::shared_ptr<store::MemStore>(store::NewMemStore(cfg.DataDir)), std::move(parts));
    runDomainTasksIn(*srv_, tasks_);
  }

  ~Harness() {
    client_.reset();
    ts_.reset();  // stop serving before the server and store go
    tasks_.stop();  // then the tile generations
    srv_.reset();
    pgStore_.reset();
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Serves srv().Routes() as the entry point does, with the answers it may
  // give on the connection's own thread.
  void serve() {
    http::Handler routes = srv_->Routes();
    serve(std::move(routes), &Server::AnswersInline, srv_->InlineAnswers(), srv_->DeferredAnswers());
  }
  // Serves any handler (for example a router with test routes).
  void serve(http::Handler h, std::function<bool(const http::Request&)> runInline = {},
             http::InlineHandler tryInline = {}, http::DeferringHandler tryDeferred = {}) {
    client_.reset();
    ts_.reset();
    testing::TestServerOptions o;
    o.runInline = std::move(runInline);
    o.tryInline = std::move(tryInline);
    o.tryDeferred = std::move(tryDeferred);
    ts_ = std::make_unique<testing::TestServer>(std::move(h), o);
    client_ = newClient();
  }

  Server& srv() { return *srv_; }
  store::Store& store() { return *srv_->store(); }
  // The PostgreSQL store, or null with the JSON file store.
  store::PGStore* pg() { return pgStore_.get(); }
  StoreKind kind() const { return kind_; }
  CapturingSender& mail() { return *mail_; }
  const std::shared_ptr<CapturingSender>& mailer() const { return mail_; }
  TestClock& clock() { return *clock_; }
  // The tile works, HTTP client and kept screen manifests the harness made
  // for the server.
  const std::shared_ptr<v1rules::TileWorks>& tiles() const { return tiles_; }
  const std::shared_ptr<httpclient::Client>& http() const { return http_; }
  const std::shared_ptr<NodeManifestCache>& nodeManifests() const { return nodeManifests_; }
  const config::Config& cfg() const { return srv_->cfg(); }
  // The data directory (a temporary directory, removed at the end).
  const std::string& dir() const { return dir_.path(); }

  // After serve(): "http://127.0.0.1:<port>" + path, and a client with a
  // cookie jar.
  std::string url(std::string_view path = "") const { return ts_->url(path); }
  testing::HttpClient& client() { return *client_; }
  // Another client (its own cookie jar), for a second caller.
  std::unique_ptr<testing::HttpClient> newClient(bool cookies = true) const {
    testing::HttpClientOptions o;
    o.cookies = cookies;
    return std::make_unique<testing::HttpClient>(ts_->url(), o);
  }

 private:
  StoreKind kind_;
  std::unique_ptr<testing::TestDatabase> db_;  // outlives the store
  store::TempDir dir_;
  std::shared_ptr<TestClock> clock_;
  std::shared_ptr<CapturingSender> mail_;
  std::shared_ptr<store::PGStore> pgStore_;
  TaskGroup tasks_;
  std::shared_ptr<v1rules::TileWorks> tiles_;
  std::shared_ptr<httpclient::Client> http_ = std::make_shared<httpclient::Client>();
  std::shared_ptr<NodeManifestCache> nodeManifests_ = newNodeManifestCache();
  std::unique_ptr<Server> srv_;
  std::unique_ptr<testing::TestServer> ts_;
  std::unique_ptr<testing::HttpClient> client_;
};

// A parameterised fixture over the two stores (VELORA_API_BOTH_STORES).
// Without a test database the PostgreSQL cases are skipped (failed with
// CI=true).
class ApiTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::Postgres) VELORA_REQUIRE_TEST_DATABASE();
    h_ = std::make_unique<Harness>(
        GetParam(), [this](config::Config& c) { configure(c); }, [this](ServerParts& p) { parts(p); });
    if (serveOnSetUp()) h_->serve();
  }
  void TearDown() override { h_.reset(); }

  virtual void configure(config::Config&) {}
  virtual void parts(ServerParts&) {}
  virtual bool serveOnSetUp() const { return true; }

  Harness& harness() { return *h_; }
  Server& srv() { return h_->srv(); }
  store::Store& store() { return h_->store(); }
  CapturingSender& mail() { return h_->mail(); }
  TestClock& clock() { return h_->clock(); }
  testing::HttpClient& client() { return h_->client(); }
  std::string url(std::string_view path = "") const { return h_->url(path); }

  std::unique_ptr<Harness> h_;
};

}  // namespace velora::api::testfix

// Runs every TEST_P of the suite on the JSON file store and on PostgreSQL.
#define VELORA_API_BOTH_STORES(Suite)                                                              \
  INSTANTIATE_TEST_SUITE_P(Stores, Suite,                                                          \
                           ::testing::Values(::velora::api::testfix::StoreKind::Mem,               \
                                             ::velora::api::testfix::StoreKind::Postgres),         \
                           ::velora::api::testfix::storeKindName)
