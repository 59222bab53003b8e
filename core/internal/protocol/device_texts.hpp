#pragma once
// What a device may store with its reports: every text a display heartbeat
// or a version-1 registration or status report keeps has a byte bound here,
// and so do the capabilities they carry, beside their member count. Devices
// send them without an operator's say (a registration without any
// credential), and every zone status, fleet view and screen list answers
// them again, so their size is what those listings cost. The bounds are
// generous for real players: identifiers, versions, model names,
// resolutions and hardware addresses are tens of bytes, an error message a
// line or a short paragraph, a heartbeat's capabilities a handful of
// command names, and a registration's capabilities the tens (a few hundred
// at the richest) of named facts a device tells of itself (codecs, display
// modes, storage, features, a user-agent text).
//
// A report with a text beyond its bound is refused before anything of it is
// stored, with a text that names the member ("lastError is longer than 4096
// bytes", "capabilities[17] is longer than 256 bytes"). Rows stored before
// the bounds held are cut to them where listings show them.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velora::protocol {

// Each reported text not named below: IDs, versions, cache status,
// resolution, orientation, platform, model, OS version, MAC, current item.
inline constexpr std::size_t kMaxDeviceTextBytes = 256;
// A heartbeat's last error: room for a message with its context, short of a
// whole log.
inline constexpr std::size_t kMaxLastErrorBytes = 4096;
// A heartbeat's capabilities: the remote commands a player can carry out
// (four are known today), each a short name.
inline constexpr std::size_t kMaxHeartbeatCapabilities = 64;
inline constexpr std::size_t kMaxHeartbeatCapabilityBytes = kMaxDeviceTextBytes;  // each
inline constexpr std::size_t kMaxHeartbeatCapabilitiesBytes = 4096;               // all, joined with ","
// A registration's capabilities (a free JSON object): members and array
// elements, nested ones included; each text in it (key or string value);
// and all its texts together.
inline constexpr std::size_t kMaxCapabilityMembers = 1000;
inline constexpr std::size_t kMaxCapabilityTextBytes = 1024;
inline constexpr std::size_t kMaxCapabilityObjectBytes = 64 << 10;

// The texts of a display heartbeat as it reports them.
struct HeartbeatTexts {
  std::string_view manifestVersion, cacheStatus, lastError, resolution, orientation;
  const std::vector<std::string>* capabilities = nullptr;
};

// Why the heartbeat's texts are refused, naming the member ("lastError is
// longer than 4096 bytes", "capabilities[3] is longer than 256 bytes",
// "capabilities has more than 64 members", "capabilities is longer than
// 4096 bytes in all"); nothing when they are within their bounds. prefix
// goes before the member's name (a batch entry: "heartbeats[2].").
std::optional<std::string> heartbeatRefusal(const HeartbeatTexts& t, std::string_view prefix = {});

// Why a registration's capabilities are refused, naming the member
// ("capabilities.codecs[2] is longer than 1024 bytes"); nothing when they
// are within their bounds. Walks the value without recursion and stops at
// the first fault, so a wide or deep value costs no more than its reading.
std::optional<std::string> capabilityObjectRefusal(const nlohmann::ordered_json& capabilities);

// The message for a text beyond its bound.
std::string overlongText(std::string_view member, std::size_t maxBytes);

// A stored heartbeat's capabilities (joined with ",") as listings show them:
// at most kMaxHeartbeatCapabilitiesBytes of the text, in whole members, at
// most kMaxHeartbeatCapabilities of them, each at most
// kMaxHeartbeatCapabilityBytes; none for an empty text.
std::vector<std::string> listedCapabilities(std::string_view stored);

}  // namespace velora::protocol
