#pragma once
// Operator jobs sent to displays and relay boxes, and the fleet view.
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

#include "domain/operator_jobs.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::pg {
class Pool;
class Tx;
class Param;
template <class Value>
class BatchedReads;
}  // namespace velora::pg

namespace velora::domain {

class SitesZones;
class HeartbeatLog;
class RelayBoxes;

class OperatorJobs {
 public:
  // Every operation works on `db`; times come from `now`; zones come from
  // `sites`, liveness from `heartbeats` and boxes from `relayBoxes`.
  OperatorJobs(std::shared_ptr<pg::Pool> db, std::function<timeutil::Instant()> now, std::shared_ptr<SitesZones> sites,
               std::shared_ptr<HeartbeatLog> heartbeats, std::shared_ptr<RelayBoxes> relayBoxes)
      : db(std::move(db)),
        now(std::move(now)),
        sites(std::move(sites)),
        heartbeats(std::move(heartbeats)),
        relayBoxes(std::move(relayBoxes)) {}

  // Every bound display of the organisation's zones with its liveness, sync
  // state and relay bypass; an empty list when there is none.
  std::vector<FleetNode> ListFleetNodes(std::string_view orgID);
  // A display job (action a key of jobActionCapabilities) for the displays that
  // are online and report the action's capability; the others are excluded. A
  // ttl of zero or less means 15 minutes.
  JobCreated CreateJob(std::string_view orgID, std::string_view actorUserID, std::string_view action,
                       std::string_view reason, const std::vector<std::string>& displayIDs, bool deferUntilIdle,
                       std::chrono::seconds ttl);
  // A "restart_halvo_service" job for the organisation's active relay boxes.
  JobCreated CreateHalvoJob(std::string_view orgID, std::string_view actorUserID, std::string_view reason,
                            std::chrono::seconds ttl, const std::vector<std::string>& halvoDeviceIDs);
  Job GetJob(std::string_view orgID, std::string_view jobID);
  // Newest first, each with its targets; a limit outside 1 to 200 means 50.
  std::vector<Job> ListJobs(std::string_view orgID, int limit);
  // A device's report on its target; NotFound when the job is not the
  // organisation's or does not target that device.
  void UpdateJobTargetState(std::string_view orgID, std::string_view jobID, std::string_view displayID,
                            std::string_view state, std::string_view errorCode);
  void UpdateHalvoJobTargetState(std::string_view orgID, std::string_view jobID, std::string_view halvoDeviceID,
                                 std::string_view state, std::string_view errorCode);
  // The oldest undelivered or unreported command of a device whose job has not
  // expired; a "queued" target becomes "sent".
  std::optional<PendingJob> PendingJobTargetForDisplay(std::string_view displayID);
  std::optional<PendingJob> PendingJobTargetForHalvoDevice(std::string_view halvoDeviceID);
  // Marks every "queued" or "sent" target of an expired job "expired"; the
  // job-expiry sweeper calls it every minute.
  void ExpireStaleJobTargets();
  // The display's zone; NotFound when the organisation has no such display.
  std::string DisplayZoneID(std::string_view orgID, std::string_view displayID);

 private:
  std::shared_ptr<pg::Pool> db;
  std::function<timeutil::Instant()> now;
  std::shared_ptr<SitesZones> sites;
  std::shared_ptr<HeartbeatLog> heartbeats;
  std::shared_ptr<RelayBoxes> relayBoxes;
};

}  // namespace velora::domain
