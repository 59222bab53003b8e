#pragma once
// Builds the Server and the domain Service from a configuration, a store and
// the optional pieces. The entry point and the test harness both call it, so
// they differ only in what they pass.
#include <functional>
#include <memory>

#include "api/server.hpp"
#include "api/task_group.hpp"

namespace velora::store {
class MemStore;
class PGStore;
}  // namespace velora::store

namespace velora::api {

// The optional pieces of a server; what is left empty gets its default.
struct ServerParts {
  // The e-mail sender; none: notices are only written to the console.
  std::shared_ptr<mail::Sender> mailer;
  // The automatic moderator of new media (Server::Moderator and the
  // service's); none: every new item waits for a person's review.
  std::shared_ptr<domain::Moderator> moderator;
  // The clock of the server, its rate limiters and the service; none: the
  // system clock.
  std::function<timeutil::Instant()> clock;
  // The relay in relay mode; none in CORE.
  halvo::Box* relay = nullptr;
};

// A Server with every dependency set: the store, a new hub, cfg, the four
// rate limiters and nowFunc on the clock, the mailer, moderator and relay
// as given. Over PostgreSQL also the domain Service on the store's pool
// (with the clock, the moderator or manual review, and the storage settings
// of cfg) as Server::Domain and the change feed on the same pool as
// Server::Feed (not opened: the entry point opens it and runs its tasks);
// the limiters count in the database then. Over the JSON file store (one
// process) there is neither, and the limiters count in memory.
std::unique_ptr<Server> wire(const config::Config& cfg, std::shared_ptr<store::PGStore> store, ServerParts parts = {});
std::unique_ptr<Server> wire(const config::Config& cfg, std::shared_ptr<store::MemStore> store, ServerParts parts = {});

// Runs the server's domain background work (its video-wall tile
// generations) in tasks, which stops and joins it.
void runDomainTasksIn(Server& srv, TaskGroup& tasks);

}  // namespace velora::api
