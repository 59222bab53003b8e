// The handler groups of the API, each built from the server's members that
// its handlers use.
#include <memory>
#include <vector>

#include "api/accounts/accounts.hpp"
#include "api/accounts/locations.hpp"
#include "api/accounts/notices.hpp"
#include "api/accounts/orgs.hpp"
#include "api/accounts/platform.hpp"
#include "api/server.hpp"
#include "api/v2/settings.hpp"

namespace velora::api {

std::vector<std::unique_ptr<HandlerGroup>> Server::makeGroups() {
  std::vector<std::unique_ptr<HandlerGroup>> out;
  out.push_back(std::make_unique<v2::Settings>(Domain));
  // The tests put their own mailer, rate limiters, hash gate and clock in
  // place once the routes are built: each is read here at every request.
  const accounts::Notices notices(Store, Cfg, [this] { return Mailer; }, [this] { return nowFunc(); });
  out.push_back(std::make_unique<accounts::Accounts>(
      Store,
      accounts::AccountGates{[this] { return registerLimiter; }, [this] { return loginLimiter; },
                             [this] { return forgotLimiter; }, [this] { return hashGate; }},
      notices, [this] { return nowFunc(); }));
  out.push_back(std::make_unique<accounts::Organisations>(Store, notices, [this] { return nowFunc(); }));
  out.push_back(std::make_unique<accounts::Platform>(Store, notices, [this] { return nowFunc(); }));
  out.push_back(std::make_unique<accounts::Locations>(Store, [this] { return nowFunc(); }));
  return out;
}

}  // namespace velora::api
