#pragma once
// The reload of the version-1 screens an assignment target covers.
#include <string>
#include <string_view>
#include <vector>

#include "model/model.hpp"

namespace velora::store {
class Store;
}  // namespace velora::store

namespace velora::hub {
class Hub;
}  // namespace velora::hub

namespace velora::api::v1 {

// Sends "reload" with {"manifestVersion":N} (N the screen's own version) to
// every screen of the tenant that the assignment target covers: "screen" the
// screen with that ID, "group" the screens of the group, "zone" the screens
// of the zone, "location" the screens whose zone lies at the location, "org"
// every screen; any other kind none. Store failures count as no screens.
// Gives the screens it reloaded.
std::vector<model::Node> pushReloadForTarget(store::Store& store, hub::Hub& hub, const std::string& tenantID,
                         std::string_view targetType, std::string_view targetID);

}  // namespace velora::api::v1
