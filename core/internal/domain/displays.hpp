#pragma once
// Records of the domain's displays and display keys.
//
// A display is the screen in one slot of a zone's canvas. Binding a device
// to a slot issues the display's key; only its SHA-256 hex is stored, and
// the plain key appears once, in the answer that issued it.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "protocol/protocol.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::pg {
class Row;
}

namespace velora::domain {

struct Display {
  std::string ID;  // "disp_..."
  std::string OrgID;
  std::string ZoneID;
  int SlotNo = 0;
  std::string DeviceID;    // omitted when empty
  std::string Resolution;  // omitted when empty; free text, stored as given
  std::string Orientation;  // "landscape" or "portrait"
  std::string Status;       // "bound" or "unbound"
  timeutil::Instant CreatedAt;
  std::string DeviceKey;  // plain key, only in the answer that issued it; omitted when empty
  bool IsKiosk = false;
  std::string KioskActiveEntryID;  // never written to JSON
  int SyncIntervalSec = 0;         // omitted when 0
  int HeartbeatSec = 0;            // omitted when 0
};
void to_json(nlohmann::ordered_json& j, const Display& d);
void from_json(const nlohmann::ordered_json& j, Display& d);

// What a relay box needs to serve one display of a zone (no JSON form).
struct HalvoDisplaySync {
  std::string ID;
  int SlotNo = 0;
  std::string KeyHash;  // empty for an unbound display
  int SyncIntervalSec = 0;
  int HeartbeatSec = 0;
};

// 24 random bytes as 48 lowercase hex digits. A failing random source throws
// std::runtime_error ("domain: random key: ...").
std::string newDisplayKey();
// SHA-256 of the key's text as 64 lowercase hex digits, and the comparison
// of two such hashes in time that does not depend on where they differ.
using protocol::hashDisplayKey;
using protocol::sameKeyHash;

// The columns scanDisplay reads (by name), for "SELECT <these> FROM display
// ...". The key hash is not among them.
inline constexpr std::string_view displayColumns =
    "id, org_id, zone_id, slot_no, device_id, resolution, orientation, status, created_at, is_kiosk, "
    "COALESCE(kiosk_active_entry_id, '') AS kiosk_active_entry_id, sync_interval_sec, heartbeat_sec";
// Reads a display from a row that holds the columns of displayColumns
// (DeviceKey stays empty).
Display scanDisplay(const pg::Row& row);

}  // namespace velora::domain
