#pragma once
// Start-up operations that put the first records into a store. Each throws
// what failed; a failure part-way leaves what was written before.
#include <string>
#include <string_view>

namespace velora::api {
struct Server;
}  // namespace velora::api

namespace velora::api::accounts {

// The address's account (created when missing) becomes an approved platform
// administrator with a new temporary password that must be changed, signed
// out everywhere; gives the password.
std::string BootstrapMaster(Server& s, std::string_view email);

// A tenant with that ID and a new admin API key; gives the key.
std::string BootstrapAdmin(Server& s, std::string_view tenantID);

// The keys the demo seed wrote, for the console.
struct SeededKeys {
  std::string APIKey;
  std::string NodeKey;
};
// The demo tenant, its admin key, zone, screen, three slides and playlist.
// The keys are the configuration's DemoAPIKey and DemoNodeKey, each a new
// random secret when empty.
SeededKeys Seed(Server& s);

}  // namespace velora::api::accounts
