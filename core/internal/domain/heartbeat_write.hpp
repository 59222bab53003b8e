#pragma once
// A display's heartbeat, its own or one a relay box forwards, checked and
// written in one statement, which the heartbeats that come while another is
// being written share.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "domain/heartbeats.hpp"
#include "domain/operator_jobs.hpp"

namespace velora::domain {

class HeartbeatLog;

// What the heartbeat came to: whether the key was the display's, whether
// the report was stored, and the command now waiting for the display.
struct HeartbeatReceipt {
  bool KeyMatched = false;
  bool Recorded = false;
  std::optional<PendingJob> Pending;
};

// Heartbeat statements that may run at once (each for every heartbeat that
// came meanwhile). Each costs the database a round trip and a commit,
// whatever its rows, so few large statements cost it least; two keep a
// second one going while the first is answered.
inline constexpr std::size_t kHeartbeatWriteLanes = 2;

// The relay box a heartbeat came through, with the box's key.
struct ForwardingBox {
  std::string_view deviceID, key;
};

// The key check of DisplayKeys::CheckDisplayKey, the write of
// HeartbeatLog::RecordHeartbeat and, once written,
// OperatorJobs::PendingJobTargetForDisplay, in one statement (shared with the
// concurrent heartbeats of other displays; each is answered as if alone,
// and a shared statement that fails is taken again for each heartbeat
// alone). With a box, the box's own check is part of it: an active box of
// the display's organisation serving its zone, with that key; the report is
// then written as forwarded. Nothing is written, and KeyMatched stays false, when a check
// fails (which one is not told). Storage failures throw.
HeartbeatReceipt RecordKeyedHeartbeat(HeartbeatLog& log, std::string_view displayID, std::string_view key,
                                      const Heartbeat& heartbeat, const ForwardingBox* box = nullptr);

// What a posted heartbeat (PostKeyedHeartbeat) came to: the receipt, or
// the error of its write. When pendingStale is set, the waiting command in
// the receipt changed while it was written and must be read again
// (RefreshPendingCommand) before it is answered.
struct PostedHeartbeat {
  HeartbeatReceipt receipt;
  bool pendingStale = false;
  std::exception_ptr error;
};

// RecordKeyedHeartbeat without waiting for the write: done gets what it came
// to, once, on the thread that ran the write (it must not throw or block).
// The report is the caller's, kept until done is called. False, with done
// never called, when the display key is empty: nothing can match it.
bool PostKeyedHeartbeat(HeartbeatLog& log, std::string_view displayID, std::string_view key,
                        std::shared_ptr<const Heartbeat> heartbeat, const ForwardingBox* box,
                        std::function<void(PostedHeartbeat)> done);

// Reads the receipt's waiting command again (PostedHeartbeat::pendingStale).
// Storage failures throw.
void RefreshPendingCommand(HeartbeatLog& log, HeartbeatReceipt& receipt);

}  // namespace velora::domain
