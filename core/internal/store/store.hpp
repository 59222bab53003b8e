#pragma once
// The Store interface: the one seam through which accounts, tenants and the
// version-1 records are read and written. Implementations: MemStore (one JSON
// file, mem_store.hpp) and PGStore (PostgreSQL).
//
// Errors. Every operation reports failure by throwing. Two kinds are
// distinguished and thrown as themselves, never wrapped:
//   NotFound       ("not found")      the addressed record does not exist, or
//                                     an update/delete that must find a
//                                     record changed nothing;
//   AlreadyExists  ("already exists") CreateUser with an e-mail in use by
//                                     another user; CreateMembership on
//                                     PostgreSQL for an existing pair;
//                                     UpsertZone of a new zone with an ID
//                                     another tenant's zone holds.
// A store that cannot answer is a kind of its own (ErrorKind::Unavailable):
// a database outage (pg::Error::outage: no connection, no answer in time,
// too many clients, a table that is not there or may not be read) or a
// change the JSON file store could not write (WriteFailed). Everything else
// (integrity violations, data and decode errors) is thrown unchanged as a
// std::exception; callers treat it as internal (ErrorKind::Other).
// errorKind() tells the cases apart; attempt() gives the result and error
// together (the empty record on failure) for callers that want that form.
//
// Lists. Every list operation returns a List<T>: a std::vector whose JSON form
// is null when it holds nothing (an "absent list"), so answers that encode a
// list that found nothing write null. Lists are complete and ordered by ID
// unless an operation says otherwise.
//
// Records are passed and returned by value; nothing stored changes until a
// record is written back. Implementations are safe for concurrent use and
// each operation is atomic on its own (ReplaceSlots and DeleteUser included).
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "feed/held_rows.hpp"
#include "json/json.hpp"
#include "model/model.hpp"

namespace velora::store {

struct NotFound : std::runtime_error {
  NotFound() : std::runtime_error("not found") {}
};

struct AlreadyExists : std::runtime_error {
  AlreadyExists() : std::runtime_error("already exists") {}
};

// A delete the store refuses because other records still name the record
// (PostgreSQL's references; the JSON file store keeps none). what() says
// which records name it, in words a person can act on. Its kind is Other:
// a caller that does not look for it treats it as any other failure.
struct StillNamed : std::runtime_error {
  explicit StillNamed(const std::string& what) : std::runtime_error(what) {}
};

// The JSON file store could not write its file: the change is kept in
// memory but is not on disk (see mem_store.hpp). code() is the errno of the
// step that failed; what() names the step and the file.
struct WriteFailed : std::system_error {
  WriteFailed(int err, const std::string& what) : std::system_error(err, std::generic_category(), what) {}
};

enum class ErrorKind { None, NotFound, AlreadyExists, Unavailable, Other };

// The kind of a caught error; None for a null pointer. Unavailable is also
// found nested inside another error (std::throw_with_nested).
ErrorKind errorKind(const std::exception_ptr& e) noexcept;
// Whether a call of that kind failed for another reason than the record's
// absence or presence: the store could not answer, or another failure.
inline bool failed(ErrorKind k) noexcept { return k == ErrorKind::Unavailable || k == ErrorKind::Other; }
inline bool isNotFound(const std::exception_ptr& e) noexcept { return errorKind(e) == ErrorKind::NotFound; }
inline bool isAlreadyExists(const std::exception_ptr& e) noexcept { return errorKind(e) == ErrorKind::AlreadyExists; }
// The text of the StillNamed refusal e, if e is one.
std::optional<std::string> stillNamed(const std::exception_ptr& e);

// A list result; empty means "no list" and encodes as JSON null.
template <class T>
struct List : std::vector<T> {
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> v) : std::vector<T>(std::move(v)) {}
};

template <class T>
void to_json(json::Value& j, const List<T>& l) {
  if (l.empty()) {
    j = nullptr;
    return;
  }
  j = json::Value::array();
  for (const auto& e : l) j.push_back(json::Value(e));
}

// The outcome of one store call: the value (the empty record when the call
// failed), the error kind and the error itself.
template <class T>
struct Result {
  T value{};
  ErrorKind kind = ErrorKind::None;
  std::exception_ptr error;
  bool ok() const { return kind == ErrorKind::None; }
};

template <>
struct Result<void> {
  ErrorKind kind = ErrorKind::None;
  std::exception_ptr error;
  bool ok() const { return kind == ErrorKind::None; }
};

// Runs f and catches what it throws: attempt([&] { return s.GetUser(id); }).
template <class F>
auto attempt(F&& f) -> Result<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  Result<T> r;
  try {
    if constexpr (std::is_void_v<T>) {
      f();
    } else {
      r.value = f();
    }
  } catch (...) {
    r.error = std::current_exception();
    r.kind = errorKind(r.error);
    if constexpr (!std::is_void_v<T>) r.value = T{};
  }
  return r;
}

// The 77 operations, in the alphabetical order of the interface.
// A screen's status report as the one-step write takes it.
struct NodeStatusReport {
  std::string TenantID;  // empty: any tenant
  std::string ID;
  std::string Key;  // the key offered
  model::Instant LastSeen;
  std::string CurrentItemID;
  std::string IP;
  std::int64_t ManifestVersion = 0;  // 0: keep the stored one
  std::string OSVersion;             // empty: keep the stored one
  std::string Orientation;           // empty: keep the stored one
  std::string MAC;                   // empty: keep the stored one
};

// A screen as the key check of its manifest requests reads it, with its
// tenant's manifest change counter read in the same step.
struct CountedScreen {
  model::Node node;
  std::int64_t counter = 0;
};
// Such screens held in memory, each owned by its tenant, while a watch tells
// of every change of their tenants (PGStore: the change feed on
// kNodeManifestChannel; MemStore: the store's own writes).
using HeldScreens = feed::HeldRows<CountedScreen>;

// The channel on which the database tells each bump of a tenant's
// version-1 manifest change counter (the tenant's ID; empty for every
// tenant).
inline constexpr std::string_view kNodeManifestChannel = "velora_node_manifest";

class Store {
 public:
  virtual ~Store() = default;

  // The report of an enabled screen whose key is the one offered, written in
  // one step where the store has one: online, last seen, item and address
  // set, and the version, OS version, orientation and MAC where given; every
  // other field as it stands. False when nothing was written (no such screen,
  // another key, a disabled screen, or a store without the one-step form):
  // the caller then reads the screen, checks it and writes it back. Storage
  // failures throw.
  virtual bool RecordNodeStatus(const NodeStatusReport&) { return false; }
  // RecordNodeStatus without waiting for it, where the store can: true when
  // it took the report, and done then gets what RecordNodeStatus would have
  // answered (written, or the failure it would have thrown), once, on
  // another thread and never inside this call; false when it cannot (done
  // is never called): the caller then uses RecordNodeStatus.
  using NodeStatusDone = std::function<void(bool written, std::exception_ptr failure)>;
  virtual bool PostNodeStatus(NodeStatusReport, NodeStatusDone) { return false; }

  // A screen as its manifest request reads it, with its tenant's manifest
  // change counter read at the same time (none for a store that keeps none).
  // The counter moves forward with every write a version-1 screen manifest
  // can depend on (zones, screens, groups and slots, content, playlists,
  // assignments, locations), visible no later than the write itself;
  // PostgreSQL keeps one per tenant, moved in the writer's transaction
  // whichever process writes. An empty tenantID takes the screen of that ID
  // in any tenant. NotFound as GetNode and GetNodeByID.
  struct CountedNode {
    model::Node node;
    std::optional<std::int64_t> counter;
  };
  virtual CountedNode GetNodeCounted(const std::string& tenantID, const std::string& id);
  // A change made here to what the tenant's screen manifests are built
  // from, committed: a store that holds screens read by GetNodeCounted in
  // memory reads them again, before any word of the change from elsewhere,
  // so that a reload pushed after it is answered with the change.
  virtual void ManifestsChangedHere(const std::string& tenantID) { (void)tenantID; }
  // The screen as GetNodeCounted would answer it when memory holds it (no
  // read of the store, no store lock); none otherwise.
  virtual std::shared_ptr<const CountedScreen> HeldNodeCounted(const std::string& tenantID,
                                                               const std::string& id) const {
    (void)tenantID, (void)id;
    return nullptr;
  }

  // Adds the item or replaces the one with its ID.
  virtual void AddContent(const model::Content& c) = 0;
  // Adds the key; an existing key text gets the new tenant, role and label.
  virtual void CreateAPIKey(const model::APIKey& k) = 0;
  virtual void CreateAssignment(const model::Assignment& a) = 0;
  virtual void CreateEmailVerifyToken(const model::EmailVerifyToken& t) = 0;
  virtual void CreateEquipment(const model::Equipment& e) = 0;
  virtual void CreateLocation(const model::Location& l) = 0;
  virtual void CreateMembership(const model::Membership& m) = 0;
  virtual void CreateOrg(const model::Organization& o) = 0;
  // Adds the invitation with its token.
  virtual void CreateOrgInvite(const model::OrgInvite& i) = 0;
  virtual void CreatePasswordResetToken(const model::PasswordResetToken& t) = 0;
  // NotFound (nothing stored) when no user has the session's user ID, also
  // when the user is deleted at the same moment.
  virtual void CreateSession(const model::Session& s) = 0;
  // Adds the tenant; an existing ID gets the new name.
  virtual void CreateTenant(const model::Tenant& t) = 0;
  // Adds the user with its password hash; AlreadyExists when another user has
  // the e-mail (compared without regard to case).
  virtual void CreateUser(const model::User& u) = 0;
  virtual void DeleteAssignment(const std::string& id) = 0;  // NotFound
  virtual void DeleteContent(const std::string& tenantID, const std::string& id) = 0;
  virtual void DeleteEmailVerifyToken(const std::string& token) = 0;
  virtual void DeleteEquipment(const std::string& id) = 0;  // NotFound
  // Removes the group; its slots stay stored.
  virtual void DeleteGroup(const std::string& tenantID, const std::string& id) = 0;
  // NotFound; StillNamed while equipment names the location (PostgreSQL).
  virtual void DeleteLocation(const std::string& id) = 0;
  virtual void DeleteNode(const std::string& tenantID, const std::string& id) = 0;
  // Removes the unclaimed screens (in no tenant) whose claim expired before
  // `before`; how many went.
  virtual std::size_t RemoveExpiredUnclaimedNodes(timeutil::Instant before) = 0;
  virtual void DeleteOrgInvite(const std::string& id) = 0;
  virtual void DeletePasswordResetToken(const std::string& token) = 0;
  virtual void DeletePlaylist(const std::string& tenantID, const std::string& id) = 0;  // NotFound
  virtual void DeleteSession(const std::string& id) = 0;
  virtual void DeleteSessionsForUser(const std::string& userID) = 0;
  // Removes the user with its sessions, e-mail confirmation tokens and
  // memberships in one step; NotFound (nothing removed) for an unknown ID.
  virtual void DeleteUser(const std::string& id) = 0;
  virtual void DeleteZone(const std::string& tenantID, const std::string& id) = 0;
  virtual model::APIKey GetAPIKey(const std::string& key) = 0;
  virtual model::Assignment GetAssignment(const std::string& id) = 0;
  virtual model::Content GetContent(const std::string& tenantID, const std::string& id) = 0;
  virtual model::EmailVerifyToken GetEmailVerifyToken(const std::string& token) = 0;
  virtual model::Equipment GetEquipment(const std::string& id) = 0;
  virtual model::Group GetGroup(const std::string& tenantID, const std::string& id) = 0;
  virtual model::Location GetLocation(const std::string& id) = 0;
  virtual model::Membership GetMembership(const std::string& id) = 0;
  virtual model::Membership GetMembershipByUserOrg(const std::string& userID, const std::string& orgID) = 0;
  // Only within the given tenant.
  virtual model::Node GetNode(const std::string& tenantID, const std::string& id) = 0;
  // Any tenant; the claim's expiry is not looked at.
  virtual model::Node GetNodeByClaimToken(const std::string& token) = 0;
  // Any tenant, claimed or not.
  virtual model::Node GetNodeByDeviceID(const std::string& deviceID) = 0;
  // Any tenant.
  virtual model::Node GetNodeByID(const std::string& id) = 0;
  virtual model::Organization GetOrg(const std::string& id) = 0;
  virtual model::OrgInvite GetOrgInviteByToken(const std::string& token) = 0;
  virtual model::PasswordResetToken GetPasswordResetToken(const std::string& token) = 0;
  virtual model::Playlist GetPlaylist(const std::string& tenantID, const std::string& id) = 0;
  virtual model::Session GetSession(const std::string& id) = 0;
  virtual model::Tenant GetTenant(const std::string& id) = 0;
  virtual model::User GetUser(const std::string& id) = 0;
  // The e-mail is compared without regard to letter case.
  virtual model::User GetUserByEmail(const std::string& email) = 0;
  virtual model::Zone GetZone(const std::string& tenantID, const std::string& id) = 0;
  // True when no tenant exists. Reports no error.
  virtual bool IsEmpty() = 0;
  virtual List<model::Assignment> ListAssignmentsByOrg(const std::string& orgID) = 0;
  // Every organisation's assignments on the target, highest priority first.
  virtual List<model::Assignment> ListAssignmentsForTarget(const std::string& targetType, const std::string& targetID) = 0;
  // Newest first.
  virtual List<model::Content> ListContent(const std::string& tenantID) = 0;
  virtual List<model::Equipment> ListEquipmentByOrg(const std::string& orgID) = 0;
  virtual List<model::Group> ListGroups(const std::string& tenantID) = 0;
  virtual List<model::Location> ListLocationsByOrg(const std::string& orgID) = 0;
  // status "" means any.
  virtual List<model::Membership> ListMembershipsByOrg(const std::string& orgID, const std::string& status) = 0;
  virtual List<model::Membership> ListMembershipsByUser(const std::string& userID) = 0;
  virtual List<model::Node> ListNodes(const std::string& tenantID) = 0;
  // Oldest first.
  virtual List<model::OrgInvite> ListOrgInvitesByOrg(const std::string& orgID) = 0;
  // status "" means any.
  virtual List<model::Organization> ListOrgs(const std::string& status) = 0;
  // By name ascending.
  virtual List<model::Playlist> ListPlaylists(const std::string& tenantID) = 0;
  // The implementation's order.
  virtual List<model::Slot> ListSlots(const std::string& tenantID, const std::string& groupID) = 0;
  // No order promised.
  virtual List<model::Tenant> ListTenants() = 0;
  // status "" means any.
  virtual List<model::User> ListUsers(const std::string& status) = 0;
  virtual List<model::Zone> ListZones(const std::string& tenantID) = 0;
  // Writes the screen under its own tenant and removes the one with its ID
  // under fromTenantID, in one step (a claim): it is never under both or
  // under neither.
  virtual void MoveNode(const std::string& fromTenantID, const model::Node& n) = 0;
  // A publish in one step: the zone gets the playlist as its active one ("" clears it)
  // and its manifest version goes one above the stored one; gives the zone as
  // stored then. Concurrent calls on one zone each get a version of their
  // own. NotFound, nothing changed, for a zone the tenant does not have.
  virtual model::Zone PublishZone(const std::string& tenantID, const std::string& zoneID,
                                  const std::string& playlistID) = 0;
  // What the version-1 schedule ticker last told a screen: the ID of the
  // assignment that won on it ("" for none).
  struct ScheduleWinner {
    std::string TenantID;
    std::string ScreenID;
    std::string AssignmentID;
  };
  // Records each screen's winner and gives the IDs of the screens whose
  // recorded winner this call changed, in the order given; a screen recorded
  // for the first time is not among them. Of calls that meet with the same
  // change of a screen, exactly one gives it. PostgreSQL keeps the record for
  // every process on the database; the JSON store in memory.
  virtual std::vector<std::string> RecordScheduleWinners(const std::vector<ScheduleWinner>& winners) = 0;
  // The recorded winner of a screen; nothing when none is recorded.
  virtual std::optional<std::string> RecordedScheduleWinner(const std::string& screenID) = 0;
  // The group's slot set becomes exactly the list, in one step.
  virtual void ReplaceSlots(const std::string& tenantID, const std::string& groupID, const std::vector<model::Slot>& slots) = 0;
  // A password reset through its token, in one step: the token is removed
  // and its user gets the password hash and no longer has to change the
  // password; gives the user as stored then. NotFound, with nothing changed,
  // when the token is not stored (so of concurrent calls with one token
  // exactly one succeeds) or names no user.
  virtual model::User ResetPasswordWithToken(const std::string& token, const std::string& passwordHash) = 0;
  // Adds the playlist or replaces the one with its ID.
  virtual void SavePlaylist(const model::Playlist& p) = 0;
  virtual void SetAssignmentPaused(const std::string& id, bool paused) = 0;  // NotFound
  virtual void UpdateEquipment(const model::Equipment& e) = 0;                // NotFound
  virtual void UpdateLocation(const model::Location& l) = 0;                  // NotFound
  virtual void UpdateMembership(const model::Membership& m) = 0;              // NotFound
  virtual void UpdateOrg(const model::Organization& o) = 0;                   // NotFound
  virtual void UpdateUser(const model::User& u) = 0;                          // NotFound
  // Adds the record or replaces every field of the one with its ID.
  virtual void UpsertGroup(const model::Group& g) = 0;
  // Claim token and claim expiry included.
  virtual void UpsertNode(const model::Node& n) = 0;
  // A zone's ID is held by one tenant: a zone that is new to its tenant with
  // an ID that another tenant's zone holds is AlreadyExists, nothing changed.
  virtual void UpsertZone(const model::Zone& z) = 0;
};

}  // namespace velora::store
