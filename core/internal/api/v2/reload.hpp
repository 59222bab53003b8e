#pragma once
// The reload of a zone's devices after a change to what the zone plays.
#include <string_view>

namespace velora::domain {
class DisplayKeys;
class RelayBoxes;
}  // namespace velora::domain

namespace velora::hub {
class Hub;
}  // namespace velora::hub

namespace velora::api::v2 {

// Publishes "reload" with {"immediate":<flag>} to every display of the zone
// and to every active relay box that serves it. Does nothing without the
// domain service (displays or boxes null) or for an empty zone ID; lookup
// failures only skip their part. Never blocks.
void pushReloadToZone(domain::DisplayKeys* displays, domain::RelayBoxes* boxes, hub::Hub& hub, std::string_view orgID,
                      std::string_view zoneID, bool immediate);

// Publishes "reload" with {"immediate":false} to every active relay box that
// serves the zone, and to nothing else. Sent when a display key of the zone
// was replaced or dropped: the box refreshes what it keeps for its zones at
// once, so the old key stops working on its LAN. Does nothing without the
// domain service (displays or boxes null) or for an empty zone ID. Never
// blocks.
void pushReloadToZoneBoxes(domain::DisplayKeys* displays, domain::RelayBoxes* boxes, hub::Hub& hub,
                           std::string_view orgID, std::string_view zoneID);

}  // namespace velora::api::v2
