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

  // What the version-1 schedule ticker last told a screen: the ID of the
  // assignment that won on it ("" for none).
  struct ScheduleWinner {
    std::string TenantID;
    std::string ScreenID;
    std::string AssignmentID;
  };

  // The record operations, listed once for the interface and its
  // implementations.
#define VELORA_STORE_OPERATION(result, name, parameters) virtual result name parameters = 0;
#include "store/record_operations.inc"
#undef VELORA_STORE_OPERATION
};

}  // namespace velora::store
