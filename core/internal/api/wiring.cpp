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
  if (!parts.clock) parts.clock = [] { return timeutil::Instant::now(); };
  if (!parts.http) parts.http = std::make_shared<httpclient::Client>();
  const std::function<timeutil::Instant()>& clock = parts.clock;
  ServerCore core{.cfg = cfg, .store = std::move(store), .hub = std::make_shared<hub::Hub>()};
  // With PostgreSQL the limiters count in the database, so that every
  // process on it allows the same attempts together; the file store (one
  // process) counts in memory.
  std::shared_ptr<auth::SharedAttempts> shared;
  if (db) shared = std::make_shared<auth::PGAttempts>(db);
  auto limiter = [&](std::shared_ptr<auth::RateLimiter>& given, auth::RateLimits limits, const char* name) {
    if (given) return;
    if (shared) {
      given = std::make_shared<auth::RateLimiter>(limits, clock, shared, name);
    } else {
      given = std::make_shared<auth::RateLimiter>(limits, clock);
    }
  };
  RateLimiters& l = parts.limiters;
  limiter(l.registration, auth::kRegistrationLimits, "registration");
  limiter(l.login, auth::kLoginLimits, "login");
  limiter(l.forgot, auth::kForgotPasswordLimits, "forgot_password");
  limiter(l.pairingClaim, auth::kPairingClaimLimits, "pairing_claim");
  limiter(l.pairingStart, auth::kPairingStartLimits, "pairing_start");
  // The domain model lives in PostgreSQL only.
  if (db) {
    std::shared_ptr<domain::Moderator> moderator = parts.moderator;
    if (!moderator) moderator = std::make_shared<domain::ManualReview>();
    core.domain =
        std::make_shared<domain::Service>(db, std::move(moderator), clock, storageSettings(cfg, parts.http),
                                          media::pixelBudget(cfg.MaxImagePixels));
    core.feed = std::make_shared<feed::Feed>(db, core.hub);
    // The display rows of the key check are held in memory while the feed
    // tells of every change of their organisations.
    auto watch = core.domain->displays()->ManifestFeed();
    core.feed->watch(std::string(domain::kManifestChannel),
                     {.listening = [watch] { watch->listening(); },
                      .lost = [watch] { watch->lost(); },
                      .heard = [watch](const std::string& org) { watch->changed(org); }});
    // So are the screen rows of the version-1 manifests' key check, for
    // every change of their tenants.
    if (auto pgStore = std::dynamic_pointer_cast<store::PGStore>(core.store)) {
      auto screens = pgStore->NodeManifestFeed();
      core.feed->watch(std::string(store::kNodeManifestChannel),
                       {.listening = [screens] { screens->listening(); },
                        .lost = [screens] { screens->lost(); },
                        .heard = [screens](const std::string& tenant) { screens->changed(tenant); }});
    }
  }
  return std::make_unique<Server>(std::move(core), std::move(parts));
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
  if (!srv.domain()) return;
  srv.domain()->wallTiles()->runWallTileGenerationsIn(
      [&tasks](std::function<void(std::stop_token)> task) { return tasks.start(std::move(task)); });
}

}  // namespace velora::api
