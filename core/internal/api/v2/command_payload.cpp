/*
 * Builds a job's command as a single JSON object and returns its encoded text.
 */
#include "api/v2/command_payload.hpp"

#include "json/json.hpp"

namespace velora::api::v2 {

std::string commandPayload(std::string_view jobID, std::string_view action, std::string_view reason,
                           timeutil::Instant expiresAt, std::string_view displayID) {
  json::Value c = json::Value::object();
  c["action"] = std::string(action);
  // An empty displayID leaves the member out instead of writing an empty string.
  if (!displayID.empty()) c["displayId"] = std::string(displayID);
  c["expiresAt"] = expiresAt.rfc3339();
  c["jobId"] = std::string(jobID);
  c["reason"] = std::string(reason);
  return json::encode(c);
}

}  // namespace velora::api::v2
