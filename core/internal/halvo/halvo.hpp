#pragma once
// The display-protocol records the relay keeps in its caches and state
// files, with their JSON forms.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/common.hpp"
#include "json/json.hpp"
#include "protocol/protocol.hpp"

namespace velora::halvo {

// ---- records of the caches and state files ----

// One live-cached answer of CORE.
struct cachedManifest {
  int status = 0;
  std::string body;  // the JSON text as it is served
  Clock::time_point fetched;
  bool forced = false;  // marked stale: not served while CORE answers
};

// The display-protocol records, under the names the relay's code uses.
using precacheManifestFile = protocol::ManifestFile;
using precachePlacement = protocol::ManifestPlacement;
using precacheScene = protocol::ManifestScene;
// A kiosk program as the relay keeps it.
using programSnapshot = protocol::ProgramSnapshot;

// One display's ready manifest; the members carry the field names.
struct precacheDisplayManifest {
  std::string ZoneID;
  int SlotNo = 0;
  std::string KeyHash;
  std::string Manifest;  // JSON text; embedded in the file as an object
  bool operator==(const precacheDisplayManifest&) const = default;
};
void to_json(json::Value& j, const precacheDisplayManifest& m);
void from_json(const json::Value& j, precacheDisplayManifest& m);

// One zone's kiosk menu; the members carry the field names.
struct precacheZoneKioskMenu {
  bool HasKiosk = false;
  std::string KioskDisplayID;
  std::string Menu = "null";  // JSON text as CORE sent it
  bool operator==(const precacheZoneKioskMenu&) const = default;
};
void to_json(json::Value& j, const precacheZoneKioskMenu& m);
void from_json(const json::Value& j, precacheZoneKioskMenu& m);

// A zone's canvas with the resolution of each slot, as CORE hands it out.
using localCanvasSlot = protocol::CanvasSlot;
using localCanvas = protocol::Canvas;
using zoneLayoutSlot = protocol::ZoneLayoutSlot;
using zoneLayout = protocol::ZoneLayout;

// Lowercase hex SHA-256 of the key, as CORE keeps display keys.
std::string hashDisplayKeyLocal(std::string_view key);

}  // namespace velora::halvo
