#pragma once
// The slot-layout rules of a screen group.
#include <optional>
#include <string>
#include <vector>

#include "model/model.hpp"

namespace velora::api {

struct Server;

namespace v1 {

// Nothing when the layout is acceptable for the group, else the message
// shown to the user (the first rule that fails, slots in order).
std::optional<std::string> validateSlots(Server& s, const std::string& tenantID,
                                         const std::vector<model::Slot>& slots, const model::Group& group);

}  // namespace v1
}  // namespace velora::api
