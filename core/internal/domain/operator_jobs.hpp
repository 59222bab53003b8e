#pragma once
// Records of the domain's operator jobs and fleet view: bulk commands sent
// to displays and relay boxes, each target with its own delivery state, and
// the organisation's bound displays at a glance.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/heartbeats.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::domain {

// One device addressed by a job: exactly one of DisplayID and HalvoDeviceID
// is set.
struct JobTarget {
  std::string ID;  // "jtgt_..."
  std::string JobID;
  std::string DisplayID;  // omitted when empty
  std::string HalvoDeviceID;  // omitted when empty
  // "queued", "sent", "acknowledged", "running", "succeeded", "failed",
  // "expired" (or "cancelled", which nothing writes)
  std::string State;
  std::string ErrorCode;  // omitted when empty
  timeutil::Instant UpdatedAt;
};
void to_json(nlohmann::ordered_json& j, const JobTarget& t);

// One command an operator sent to a set of targets.
struct Job {
  std::string ID;  // "job_..."
  std::string OrgID;
  std::string ActorUserID;  // empty for a request made with an API key
  std::string Action;
  std::string Reason;  // stored as given
  bool DeferUntilIdle = false;
  timeutil::Instant ExpiresAt;
  timeutil::Instant CreatedAt;
  std::vector<JobTarget> Targets;  // omitted when empty
};
void to_json(nlohmann::ordered_json& j, const Job& job);

// A new job and the requested devices that got no target, in request order.
struct JobCreated {
  Job job;
  std::vector<std::string> Excluded;
};

// The command waiting for a device: the job's identifier, organisation,
// action, reason, defer flag and expiry (no targets), and the device's target.
struct PendingJob {
  Job job;
  JobTarget target;
};

// One bound display in the fleet view (never stored).
struct FleetNode {
  std::string DisplayID;
  std::string ZoneID;
  std::string ZoneName;
  std::int64_t SlotNo = 0;
  std::string DisplayName;  // "<zone name> — slot <n>"
  bool Online = false;
  bool InSync = false;
  std::string SyncState;  // "unreachable", "failed", "current" or "syncing"
  std::string LastError;  // omitted when empty
  std::optional<timeutil::Instant> LastSeen;  // omitted when never seen
  std::vector<std::string> Capabilities;  // omitted when empty
  bool BypassingHalvo = false;  // omitted when false
};
void to_json(nlohmann::ordered_json& j, const FleetNode& n);

// The fleet-view entry of one display status of a zone; zoneHasActiveHalvo
// tells whether an active relay box serves the zone.
FleetNode fleetNodeFor(std::string_view zoneID, std::string_view zoneName, const DisplayStatus& st,
                       bool zoneHasActiveHalvo);

}  // namespace velora::domain
