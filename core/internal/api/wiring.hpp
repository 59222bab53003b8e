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

// The optional pieces of a server are its ServerParts (api/server.hpp).

// A Server with every dependency set: the store, a new hub, cfg and the
// parts, each one left empty with its default; the rate limiters left empty
// count on the clock. Over PostgreSQL also the domain Service on the
// store's pool (with the clock, the moderator or manual review, and the
// storage settings of cfg over the parts' http client) and the change feed
// on the same pool (not opened: the entry point opens it and runs its
// tasks); the limiters count in the database then. Over the JSON file store
// (one process) there is neither, and the limiters count in memory.
std::unique_ptr<Server> wire(const config::Config& cfg, std::shared_ptr<store::PGStore> store, ServerParts parts = {});
std::unique_ptr<Server> wire(const config::Config& cfg, std::shared_ptr<store::MemStore> store, ServerParts parts = {});

// Runs the server's domain background work (its video-wall tile
// generations) in tasks, which stops and joins it.
void runDomainTasksIn(Server& srv, TaskGroup& tasks);

}  // namespace velora::api
