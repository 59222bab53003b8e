#pragma once
// MemStore: the Store kept in memory and in one JSON file, "store.json" in the
// data directory, rewritten in full after every change.
//
// The file is one object with a member per map (see mem_store.cpp for the
// layout). Secrets that the records' JSON form leaves out are kept in side
// members: "userPasswordHashes" (user ID -> hash), "nodeClaims" (tenant key
// -> claim token and expiry), "orgInviteTokens" (invitation ID -> token);
// e-mail confirmation and password reset tokens are the keys of their maps.
//
// Writing goes through "store.json.tmp" (mode 0600, synced to disk) that is
// renamed over "store.json", then the directory is synced, so the file always
// holds either the old or the new state in full. When a write fails, the
// change stays in memory, the operation throws WriteFailed (store.hpp: a
// store that cannot answer), and the next successful write carries the
// change into the file.
//
// The store is the folder's one writer: it holds the folder's lock
// (FolderLock, "store.json.lock") from its opening to its end, and a second
// store on the same folder, in this process or another, is refused.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "store/store.hpp"

namespace velora::store {

class FolderLock;

class MemStore final : public Store {
 public:
  // Use NewMemStore.
  MemStore(std::string path, std::string dir);
  ~MemStore() override;

  MemStore(const MemStore&) = delete;
  MemStore& operator=(const MemStore&) = delete;

  // The path of the store file.
  const std::string& path() const { return path_; }

  // With the store's one manifest change counter (for every tenant).
  CountedNode GetNodeCounted(const std::string& tenantID, const std::string& id) override;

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
  void ReplaceSlots(const std::string& tenantID, const std::string& groupID, const std::vector<model::Slot>& slots) override;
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

  struct Snapshot;

 private:
  friend std::unique_ptr<MemStore> NewMemStore(const std::string& dataDir);

  // Writes the whole snapshot to the file; the caller holds mu_ exclusively.
  void persist();

  // Released last, once everything else of the store is gone.
  std::unique_ptr<FolderLock> lock_;
  std::shared_mutex mu_;
  std::string path_;
  std::string dir_;
  std::unique_ptr<Snapshot> data_;
  // Moved on by every write a version-1 screen manifest depends on, under the
  // write lock and before the file is written, so a failed write still
  // counts. A screen's own reports of its state, accounts and sessions leave
  // it alone.
  std::atomic<std::int64_t> manifestCounter_{0};
  void manifestChanged() { manifestCounter_.fetch_add(1, std::memory_order_release); }
  // The schedule ticker's record (screen ID -> winner's assignment ID), in
  // memory only: the file store has one process, whose start looks afresh.
  std::mutex winnersMu_;
  std::map<std::string, std::string> winners_;
};

// Opens the store in dataDir (created with its parents when missing). A
// missing "store.json" gives an empty store; a file that cannot be read or
// decoded throws and is left untouched, and so does a folder whose lock
// another store holds (the message names the holder's process).
std::unique_ptr<MemStore> NewMemStore(const std::string& dataDir);

// The indented JSON text that the store file holds (two spaces per level,
// one member per line; values below the fourth level on one line). Exposed
// for tests.
std::string encodeIndented(const json::Value& v);

}  // namespace velora::store
