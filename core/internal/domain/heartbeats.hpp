#pragma once
// Displays' health reports (the latest one per display) and a zone's live
// status built from them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "timeutil/timeutil.hpp"

namespace velora::domain {

// What a display reports. Unknown members are ignored when reading.
struct Heartbeat {
  std::string ManifestVersion;
  std::int64_t SceneSeq = 0;
  std::string CacheStatus;
  std::int64_t FreeBytes = 0;
  std::string LastError;
  std::string Resolution;                 // omitted when empty ("1920x1080")
  std::string Orientation;                // omitted when empty
  std::vector<std::string> Capabilities;  // omitted when empty
  bool operator==(const Heartbeat&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Heartbeat& h);
void from_json(const nlohmann::ordered_json& j, Heartbeat& h);

// Why the heartbeat is refused for a text beyond the device bounds
// (protocol/device_texts.hpp), naming the member after prefix; nothing when
// every text is within them.
std::optional<std::string> overlongMember(const Heartbeat& h, std::string_view prefix = {});

// How a display slot of a zone stands now.
struct DisplayStatus {
  std::string DisplayID;
  int SlotNo = 0;
  std::string DeviceID;
  bool Bound = false;
  bool Online = false;  // a heartbeat at most 120 seconds before the instant asked
  bool InSync = false;  // online and reporting the version of its display manifest
  std::string ManifestVersion;
  std::int64_t SceneSeq = 0;
  std::string CacheStatus;
  std::int64_t FreeBytes = 0;
  std::string LastError;
  std::optional<timeutil::Instant> SeenAt;  // omitted when absent
  std::string DetectedResolution;           // omitted when empty
  std::string DetectedOrientation;          // omitted when empty
  std::vector<std::string> Capabilities;    // omitted when empty
  bool ViaHalvo = false;
};
void to_json(nlohmann::ordered_json& j, const DisplayStatus& s);

// One display's heartbeat of several written together (the display of an
// organisation, by its ID).
struct OrgHeartbeat {
  std::string_view displayID;
  const Heartbeat* beat = nullptr;
};

// A display counts as online while its last heartbeat is at most this old.
inline constexpr std::int64_t kOnlineWindowSeconds = 120;

}  // namespace velora::domain
