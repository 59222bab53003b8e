#pragma once
// A display's own heartbeat (not one a relay box forwards) checked and
// written in one statement.
#include <optional>
#include <string_view>

#include "domain/heartbeats.hpp"
#include "domain/operator_jobs.hpp"

namespace velora::domain {

class Service;

// What the heartbeat came to: whether the key was the display's, whether
// the report was stored, and the command now waiting for the display.
struct HeartbeatReceipt {
  bool KeyMatched = false;
  bool Recorded = false;
  std::optional<PendingJob> Pending;
};

// The key check of Service::CheckDisplayKey, the write of
// Service::RecordHeartbeat (not via a relay box) and, once written,
// Service::PendingJobTargetForDisplay, in one statement. Nothing is written
// when the key is not the display's. Storage failures throw.
HeartbeatReceipt RecordKeyedHeartbeat(Service& svc, std::string_view displayID, std::string_view key,
                                      const Heartbeat& heartbeat);

}  // namespace velora::domain
