#include "api/wiring.hpp"

#include <utility>

#include "auth/auth.hpp"
#include "auth/pg_attempts.hpp"
#include "domain/displays_service.hpp"
#include "domain/moderator.hpp"
#include "domain/service.hpp"
#include "domain/wall_tiles_service.hpp"
#include "feed/feed.hpp"
#include "hub/hub.hpp"
#include "media/media.hpp"
#include "store/mem_store.hpp"
#include "store/pg_store.hpp"

namespace velora::api {

namespace {

// The wiring of both stores; db is the PostgreSQL store's pool, none with
// the file store.
std::unique_ptr<Server> wireOn(const config::Config& cfg, std::shared_ptr<store::Store> store,
                               const std::shared_ptr<pg::Pool>& db, ServerParts parts) {
  auto clock = parts.clock ? std::move(parts.clock) : std::function<timeutil::Instant()>([] {
    return timeutil::Instant::now();
  });
  auto srv = std::make_unique<Server>();
  srv->Store = std::move(store);
  srv->Hub = std::make_shared<hub::Hub>();
  srv->Cfg = cfg;
  // With PostgreSQL the limiters count in the database, so that every
  // process on it allows the same attempts together; the file store (one
  // process) counts in memory.
  std::shared_ptr<auth::SharedAttempts> shared;
  if (db) shared = std::make_shared<auth::PGAttempts>(db);
  auto limiter = [&](auth::RateLimits limits, const char* name) {
    if (shared) return std::make_shared<auth::RateLimiter>(limits, clock, shared, name);
    return std::make_shared<auth::RateLimiter>(limits, clock);
  };
  srv->registerLimiter = limiter(auth::kRegistrationLimits, "registration");
  srv->loginLimiter = limiter(auth::kLoginLimits, "login");
  srv->forgotLimiter = limiter(auth::kForgotPasswordLimits, "forgot_password");
  srv->pairingClaimLimiter = limiter(auth::kPairingClaimLimits, "pairing_claim");
  srv->pairingStartLimiter = limiter(auth::kPairingStartLimits, "pairing_start");
  srv->nowFunc = clock;
  srv->Mailer = std::move(parts.mailer);
  srv->Moderator = parts.moderator;
  srv->Relay = parts.relay;
  // The domain model lives in PostgreSQL only.
  if (db) {
    std::shared_ptr<domain::Moderator> moderator = parts.moderator;
    if (!moderator) moderator = std::make_shared<domain::ManualReview>();
    srv->Domain =
        std::make_shared<domain::Service>(db, std::move(moderator), clock, storageSettings(cfg, srv->Http),
                                          media::pixelBudget(cfg.MaxImagePixels));
    srv->Feed = std::make_shared<feed::Feed>(db, srv->Hub);
    // The display rows of the key check are held in memory while the feed
    // tells of every change of their organisations.
    auto watch = srv->Domain->displays()->ManifestFeed();
    srv->Feed->watch(std::string(domain::kManifestChannel),
                     {.listening = [watch] { watch->listening(); },
                      .lost = [watch] { watch->lost(); },
                      .heard = [watch](const std::string& org) { watch->changed(org); }});
    // So are the screen rows of the version-1 manifests' key check, for
    // every change of their tenants.
    if (auto pgStore = std::dynamic_pointer_cast<store::PGStore>(srv->Store)) {
      auto screens = pgStore->NodeManifestFeed();
      srv->Feed->watch(std::string(store::kNodeManifestChannel),
                       {.listening = [screens] { screens->listening(); },
                        .lost = [screens] { screens->lost(); },
                        .heard = [screens](const std::string& tenant) { screens->changed(tenant); }});
    }
  }
  return srv;
}

}  // namespace

std::unique_ptr<Server> wire(const config::Config& cfg, std::shared_ptr<store::PGStore> store, ServerParts parts) {
  std::shared_ptr<pg::Pool> db = store->db();
  return wireOn(cfg, std::move(store), db, std::move(parts));
}

std::unique_ptr<Server> wire(const config::Config& cfg, std::shared_ptr<store::MemStore> store, ServerParts parts) {
  return wireOn(cfg, std::move(store), nullptr, std::move(parts));
}

void runDomainTasksIn(Server& srv, TaskGroup& tasks) {
  if (!srv.Domain) return;
  srv.Domain->wallTiles()->runWallTileGenerationsIn(
      [&tasks](std::function<void(std::stop_token)> task) { return tasks.start(std::move(task)); });
}

}  // namespace velora::api
