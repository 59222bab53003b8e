#pragma once
// The "command" event of an operator job, as displays and relay boxes read it.
#include <string>
#include <string_view>

#include "timeutil/timeutil.hpp"

namespace velora::api::v2 {

// {"action","expiresAt","jobId","reason"}, with "displayId" between
// "action" and "expiresAt" when displayID is set (the copy forwarded to
// relay boxes). Keys in alphabetical order.
std::string commandPayload(std::string_view jobID, std::string_view action, std::string_view reason,
                           timeutil::Instant expiresAt, std::string_view displayID = {});

}  // namespace velora::api::v2
