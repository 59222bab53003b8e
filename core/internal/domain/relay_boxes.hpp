#pragma once
// Records of the domain's relay-box pairing and devices: a relay box that
// paired with a code, the zones it serves and its last check-in.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "timeutil/timeutil.hpp"

namespace velora::domain {

// A paired relay box as the server knows it. Its key is kept only as a hash
// and never travels in this record.
struct HalvoDevice {
  std::string ID;
  std::string OrgID;
  std::string Mac;  // omitted when empty; informational only
  std::string Kind;  // always "pairing-code"
  std::string Status;  // "active" or "revoked"
  std::string MdnsName;  // omitted when empty
  std::int64_t ManifestCacheTTLSec = 0;  // omitted when 0
  timeutil::Instant PairedAt;
  timeutil::Instant CreatedAt;
  std::vector<std::string> ZoneIDs;  // written as null when it serves none
  std::optional<timeutil::Instant> LastSeenAt;  // omitted before the first check-in
  std::int64_t CacheBytes = 0;  // omitted when 0
  std::int64_t CacheFileCount = 0;  // omitted when 0
  bool OfflineReady = false;
};
void to_json(nlohmann::ordered_json& j, const HalvoDevice& d);
void from_json(const nlohmann::ordered_json& j, HalvoDevice& d);

// What a box gets when it asks for a pairing code.
struct HalvoPairingStart {
  std::string Code;
  std::string Token;  // the plain pairing token; only its hash is stored
  timeutil::Instant ExpiresAt;
};

// The answer to a box's poll with its pairing token.
struct HalvoPairingPoll {
  std::string Status;  // "waiting", "expired" or "paired"
  std::string DeviceID;  // set when paired
  std::string Key;  // the box's key, on the collecting poll only
};

}  // namespace velora::domain
