#include "api/wiring.hpp"

#include <utility>

#include "auth/auth.hpp"
#include "auth/pg_attempts.hpp"
#include "domain/service.hpp"
#include "feed/feed.hpp"
#include "hub/hub.hpp"
#include "store/pg_store.hpp"

namespace velora::api {

std::unique_ptr<Server> wire(const config::Config& cfg, std::shared_ptr<store::Store> store, ServerParts parts) {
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
  auto pgStore = std::dynamic_pointer_cast<store::PGStore>(srv->Store);
  std::shared_ptr<auth::SharedAttempts> shared;
  if (pgStore) shared = std::make_shared<auth::PGAttempts>(pgStore->db());
  auto limiter = [&](auth::RateLimits limits, const char* name) {
    if (shared) return std::make_shared<auth::RateLimiter>(limits, clock, shared, name);
    return std::make_shared<auth::RateLimiter>(limits, clock);
  };
  srv->registerLimiter = limiter(auth::kRegistrationLimits, "registration");
  srv->loginLimiter = limiter(auth::kLoginLimits, "login");
  srv->forgotLimiter = limiter(auth::kForgotPasswordLimits, "forgot_password");
  srv->pairingClaimLimiter = limiter(auth::kPairingClaimLimits, "pairing_claim");
  srv->nowFunc = clock;
  srv->Mailer = std::move(parts.mailer);
  srv->Moderator = parts.moderator;
  srv->Relay = parts.relay;
  // The domain model lives in PostgreSQL only.
  if (auto pg = pgStore) {
    std::shared_ptr<domain::Moderator> moderator = parts.moderator;
    if (!moderator) moderator = std::make_shared<domain::ManualReview>();
    srv->Domain = std::make_shared<domain::Service>(pg->db(), std::move(moderator), clock, storageSettings(cfg));
    srv->Feed = std::make_shared<feed::Feed>(pg->db(), srv->Hub);
    // The display rows of the key check are held in memory while the feed
    // tells of every change of their organisations.
    auto watch = srv->Domain->ManifestFeed();
    srv->Feed->watch(std::string(domain::kManifestChannel),
                     {.listening = [watch] { watch->listening(); },
                      .lost = [watch] { watch->lost(); },
                      .heard = [watch](const std::string& org) { watch->changed(org); }});
  }
  return srv;
}

}  // namespace velora::api
