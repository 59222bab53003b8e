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
  void AddContent(const model::Content& c) override;
  void CreateAPIKey(const model::APIKey& k) override;
  void CreateAssignment(const model::Assignment& a) override;
  void CreateEmailVerifyToken(const model::EmailVerifyToken& t) override;
  void CreateEquipment(const model::Equipment& e) override;
  void CreateLocation(const model::Location& l) override;
  void CreateMembership(const model::Membership& m) override;
  void CreateOrg(const model::Organization& o) override;
  void CreateOrgInvite(const model::OrgInvite& i) override;
  void CreatePasswordResetToken(const model::PasswordResetToken& t) override;
  void CreateSession(const model::Session& s) override;
  void CreateTenant(const model::Tenant& t) override;
  void CreateUser(const model::User& u) override;
  void DeleteAssignment(const std::string& id) override;
  void DeleteContent(const std::string& tenantID, const std::string& id) override;
  void DeleteEmailVerifyToken(const std::string& token) override;
  void DeleteEquipment(const std::string& id) override;
  void DeleteGroup(const std::string& tenantID, const std::string& id) override;
  void DeleteLocation(const std::string& id) override;
  void DeleteNode(const std::string& tenantID, const std::string& id) override;
  std::size_t RemoveExpiredUnclaimedNodes(timeutil::Instant before) override;
  void DeleteOrgInvite(const std::string& id) override;
  void DeletePasswordResetToken(const std::string& token) override;
  void DeletePlaylist(const std::string& tenantID, const std::string& id) override;
  void DeleteSession(const std::string& id) override;
  void DeleteSessionsForUser(const std::string& userID) override;
  void DeleteUser(const std::string& id) override;
  void DeleteZone(const std::string& tenantID, const std::string& id) override;
  model::APIKey GetAPIKey(const std::string& key) override;
  model::Assignment GetAssignment(const std::string& id) override;
  model::Content GetContent(const std::string& tenantID, const std::string& id) override;
  model::EmailVerifyToken GetEmailVerifyToken(const std::string& token) override;
  model::Equipment GetEquipment(const std::string& id) override;
  model::Group GetGroup(const std::string& tenantID, const std::string& id) override;
  model::Location GetLocation(const std::string& id) override;
  model::Membership GetMembership(const std::string& id) override;
  model::Membership GetMembershipByUserOrg(const std::string& userID, const std::string& orgID) override;
  model::Node GetNode(const std::string& tenantID, const std::string& id) override;
  model::Node GetNodeByClaimToken(const std::string& token) override;
  model::Node GetNodeByDeviceID(const std::string& deviceID) override;
  model::Node GetNodeByID(const std::string& id) override;
  model::Organization GetOrg(const std::string& id) override;
  model::OrgInvite GetOrgInviteByToken(const std::string& token) override;
  model::PasswordResetToken GetPasswordResetToken(const std::string& token) override;
  model::Playlist GetPlaylist(const std::string& tenantID, const std::string& id) override;
  model::Session GetSession(const std::string& id) override;
  model::Tenant GetTenant(const std::string& id) override;
  model::User GetUser(const std::string& id) override;
  model::User GetUserByEmail(const std::string& email) override;
  model::Zone GetZone(const std::string& tenantID, const std::string& id) override;
  bool IsEmpty() override;
  List<model::Assignment> ListAssignmentsByOrg(const std::string& orgID) override;
  List<model::Assignment> ListAssignmentsForTarget(const std::string& targetType, const std::string& targetID) override;
  List<model::Content> ListContent(const std::string& tenantID) override;
  List<model::Equipment> ListEquipmentByOrg(const std::string& orgID) override;
  List<model::Group> ListGroups(const std::string& tenantID) override;
  List<model::Location> ListLocationsByOrg(const std::string& orgID) override;
  List<model::Membership> ListMembershipsByOrg(const std::string& orgID, const std::string& status) override;
  List<model::Membership> ListMembershipsByUser(const std::string& userID) override;
  List<model::Node> ListNodes(const std::string& tenantID) override;
  List<model::OrgInvite> ListOrgInvitesByOrg(const std::string& orgID) override;
  List<model::Organization> ListOrgs(const std::string& status) override;
  List<model::Playlist> ListPlaylists(const std::string& tenantID) override;
  List<model::Slot> ListSlots(const std::string& tenantID, const std::string& groupID) override;
  List<model::Tenant> ListTenants() override;
  List<model::User> ListUsers(const std::string& status) override;
  List<model::Zone> ListZones(const std::string& tenantID) override;
  void MoveNode(const std::string& fromTenantID, const model::Node& n) override;
  model::Zone PublishZone(const std::string& tenantID, const std::string& zoneID,
                          const std::string& playlistID) override;
  std::vector<std::string> RecordScheduleWinners(const std::vector<ScheduleWinner>& winners) override;
  std::optional<std::string> RecordedScheduleWinner(const std::string& screenID) override;
  void ReplaceSlots(const std::string& tenantID, const std::string& groupID,
                    const std::vector<model::Slot>& slots) override;
  model::User ResetPasswordWithToken(const std::string& token, const std::string& passwordHash) override;
  void SavePlaylist(const model::Playlist& p) override;
  void SetAssignmentPaused(const std::string& id, bool paused) override;
  void UpdateEquipment(const model::Equipment& e) override;
  void UpdateLocation(const model::Location& l) override;
  void UpdateMembership(const model::Membership& m) override;
  void UpdateOrg(const model::Organization& o) override;
  void UpdateUser(const model::User& u) override;
  void UpsertGroup(const model::Group& g) override;
  void UpsertNode(const model::Node& n) override;
  void UpsertZone(const model::Zone& z) override;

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
