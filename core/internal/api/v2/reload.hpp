#pragma once
// The reload of a zone's devices after a change to what the zone plays.
#include <string_view>

namespace velora::api {
struct Server;
}  // namespace velora::api

namespace velora::api::v2 {

// Publishes "reload" with {"immediate":<flag>} to every display of the zone
// and to every active relay box that serves it. Does nothing without the
// domain service or for an empty zone ID; lookup failures only skip their
// part. Never blocks.
void pushReloadToZone(Server& s, std::string_view orgID, std::string_view zoneID, bool immediate);

}  // namespace velora::api::v2
