#pragma once
// The displays' heartbeats and the live status of a zone.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/displays.hpp"
#include "domain/heartbeats.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::pg {
class Pool;
class Tx;
class Param;
template <class Value>
class BatchedReads;
}  // namespace velora::pg

namespace velora::domain {

class Manifests;

struct HeartbeatReceipt;
struct ForwardingBox;
struct PostedHeartbeat;
class HeartbeatWrites;

class HeartbeatLog {
 public:
  // Every write works on `db`; a zone's status compares what plays with
  // the manifests of `manifests`.
  HeartbeatLog(std::shared_ptr<pg::Pool> db, std::shared_ptr<Manifests> manifests);

  // Stores the heartbeat as the display's one latest report (only the display's
  // ID and OrgID are read). Empty resolution, orientation and capabilities keep
  // the stored ones; seen_at is the database's clock. NotFound when the display
  // is not one of that organisation's.
  // Concurrent heartbeats are written together (heartbeat_write.hpp).
  void RecordHeartbeat(bool viaHalvo, const Display& display, const Heartbeat& heartbeat);
  // RecordHeartbeat for several displays of the organisation at once: what
  // each entry's write came to, in their order (none when written, else its
  // error: NotFound for a display that is not one of the organisation's).
  std::vector<std::exception_ptr> RecordHeartbeats(bool viaHalvo, std::string_view orgID,
                                                   const std::vector<OrgHeartbeat>& beats);
  // The zones of those displays that are the organisation's, by display ID,
  // in one statement (a relay box's batch keeps the entries of its zones).
  std::map<std::string, std::string, std::less<>> DisplayZoneIDs(std::string_view orgID,
                                                                 const std::vector<std::string>& displayIDs);
  // Every display of the zone in slot order with its latest heartbeat, whether
  // it is online at the instant and whether it plays its manifest of that
  // instant. NotFound for an unknown zone.
  std::vector<DisplayStatus> ZoneStatus(std::string_view orgID, std::string_view zoneID, timeutil::Instant at);

  // Heartbeats waiting for a write, and the heartbeat statements run so far.
  std::size_t heartbeatsWaiting() const;
  std::size_t heartbeatStatements() const;

 private:
  // The one-statement display heartbeat (heartbeat_write.hpp) runs on the
  // log's pool.
  friend HeartbeatReceipt RecordKeyedHeartbeat(HeartbeatLog& log, std::string_view displayID, std::string_view key,
                                               const Heartbeat& heartbeat, const ForwardingBox* box);
  friend bool PostKeyedHeartbeat(HeartbeatLog& log, std::string_view displayID, std::string_view key,
                                 std::shared_ptr<const Heartbeat> heartbeat, const ForwardingBox* box,
                                 std::function<void(PostedHeartbeat)> done);
  friend void RefreshPendingCommand(HeartbeatLog& log, HeartbeatReceipt& receipt);

  std::shared_ptr<pg::Pool> db;
  std::shared_ptr<Manifests> manifests;
  // Heartbeat writes: concurrent ones share statements.
  std::shared_ptr<HeartbeatWrites> heartbeatWrites;
  static std::shared_ptr<HeartbeatWrites> heartbeatWritesOn(std::shared_ptr<pg::Pool> db);
};

}  // namespace velora::domain
