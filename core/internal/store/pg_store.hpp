#pragma once
// PGStore: the Store in PostgreSQL, on the tables that core/migrations
// builds. Every operation is one statement with positional parameters, or one
// transaction where it changes several rows (ReplaceSlots, DeleteUser).
//
// Where it differs from MemStore (the contract suite's StoreTraits::postgres):
// rewriting a record keeps the creation time first stored; Update* keep the
// stored owner and creation time; an empty zone type reads back "other" and
// an empty moderation state "approved"; slots come back by row, then column;
// playlists in the database's text order; records must name existing tenants,
// users and organisations; a location that equipment names cannot be deleted;
// an equipment date that is no real date is stored as none; a repeated ID of
// Create* fails (AlreadyExists for users and memberships, the database's
// error otherwise).
//
// Beyond that:
// - UpsertZone never moves a zone between tenants: writing an ID that another
//   tenant's zone holds fails with AlreadyExists and changes nothing.
// - DeleteUser also removes the user's password reset tokens and the
//   invitations the user sent, and detaches the operator jobs the user started
//   (their actor becomes none), in the same transaction.
// - IsEmpty answers "not empty" (and logs) when the database cannot be asked,
//   so that start-up never seeds over existing data.
// - GetNodeByDeviceID with an empty device ID finds nothing.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "pg/batched_reads.hpp"
#include "pg/batched_writes.hpp"
#include "pg/pg.hpp"
#include "store/pg_migrate.hpp"
#include "store/store.hpp"

namespace velora::store {

class PGStore final : public Store {
 public:
  explicit PGStore(std::shared_ptr<pg::Pool> db);

  // The connection pool, shared with the domain service.
  const std::shared_ptr<pg::Pool>& db() const { return db_; }

  bool RecordNodeStatus(const NodeStatusReport& report) override;
  bool PostNodeStatus(NodeStatusReport report, NodeStatusDone done) override;
  // While the change feed listens on kNodeManifestChannel (NodeManifestFeed),
  // a screen read before answers from memory, with no statement, until the
  // feed tells of a change of its tenant.
  CountedNode GetNodeCounted(const std::string& tenantID, const std::string& id) override;
  void ManifestsChangedHere(const std::string& tenantID) override;
  std::shared_ptr<const CountedScreen> HeldNodeCounted(const std::string& tenantID,
                                                       const std::string& id) const override;
  // The screens held for GetNodeCounted, for the change feed's watch of
  // kNodeManifestChannel.
  const std::shared_ptr<HeldScreens>& NodeManifestFeed() const { return heldNodes_; }
  // Statements the key check of screens' manifest requests has made (for
  // tests).
  std::uint64_t nodeKeyReads() const { return nodeKeyReads_.load(std::memory_order_relaxed); }

  // The record operations of the Store interface.
#define VELORA_STORE_OPERATION(result, name, parameters) result name parameters override;
#include "store/record_operations.inc"
#undef VELORA_STORE_OPERATION

 private:
  std::shared_ptr<pg::Pool> db_;
  // Screens with their tenant's manifest counter, by ID: concurrent manifest
  // requests share statements.
  pg::BatchedReads<CountedScreen> countedNodes_;
  void screenChangedHere(const std::string& id, const std::string& tenantID);
  std::shared_ptr<HeldScreens> heldNodes_ = std::make_shared<HeldScreens>();
  std::atomic<std::uint64_t> nodeKeyReads_{0};
  // Screens' status reports: concurrent ones share statements.
  pg::BatchedWrites<NodeStatusReport, bool> nodeStatusWrites_;
};

// Opens a pool for the database URL (a URL or key=value connection string,
// handed to libpq unchanged), pings the server, applies the migrations and
// returns the store. Any failure is thrown unchanged.
std::shared_ptr<PGStore> NewPostgresStore(const std::string& databaseURL,
                                          const MigrationFolder& migrations = embeddedMigrations(),
                                          const pg::PoolOptions& options = {});

}  // namespace velora::store
