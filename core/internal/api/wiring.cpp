#include "api/wiring.hpp"

#include <utility>

#include "auth/auth.hpp"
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
  srv->registerLimiter = std::make_shared<auth::RateLimiter>(auth::kRegistrationLimits, clock);
  srv->loginLimiter = std::make_shared<auth::RateLimiter>(auth::kLoginLimits, clock);
  srv->forgotLimiter = std::make_shared<auth::RateLimiter>(auth::kForgotPasswordLimits, clock);
  srv->pairingClaimLimiter = std::make_shared<auth::RateLimiter>(auth::kPairingClaimLimits, clock);
  srv->nowFunc = clock;
  srv->Mailer = std::move(parts.mailer);
  srv->Moderator = parts.moderator;
  srv->Relay = parts.relay;
  // The domain model lives in PostgreSQL only.
  if (auto pg = std::dynamic_pointer_cast<store::PGStore>(srv->Store)) {
    std::shared_ptr<domain::Moderator> moderator = parts.moderator;
    if (!moderator) moderator = std::make_shared<domain::ManualReview>();
    srv->Domain = std::make_shared<domain::Service>(pg->db(), std::move(moderator), clock, storageSettings(cfg));
    srv->Feed = std::make_shared<feed::Feed>(pg->db(), srv->Hub);
  }
  return srv;
}

}  // namespace velora::api
