#pragma once
// Start-up operations that put the first records into a store. Each throws
// what failed; a failure part-way leaves what was written before.
#include <functional>
#include <string>
#include <string_view>

#include "timeutil/timeutil.hpp"

namespace velora::store {
class Store;
}  // namespace velora::store

namespace velora::config {
struct Config;
}  // namespace velora::config

namespace velora::api::accounts {

// The address's account (created when missing) becomes an approved platform
// administrator with a new temporary password that must be changed, signed
// out everywhere; gives the password.
std::string BootstrapMaster(store::Store& st, const std::function<timeutil::Instant()>& clock,
                            std::string_view email);

// A tenant with that ID and a new admin API key; gives the key.
std::string BootstrapAdmin(store::Store& st, const std::function<timeutil::Instant()>& clock,
                           std::string_view tenantID);

// The keys the demo seed wrote, for the console.
struct SeededKeys {
  std::string APIKey;
  std::string NodeKey;
};
// The demo tenant, its admin key, zone, screen, three slides and playlist.
// The keys are the configuration's DemoAPIKey and DemoNodeKey, each a new
// random secret when empty; the slide files go to its upload directory.
SeededKeys Seed(store::Store& st, const config::Config& cfg, const std::function<timeutil::Instant()>& clock);

}  // namespace velora::api::accounts
