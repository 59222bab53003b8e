#pragma once
// What the version-1 screen files share: a screen's console form, the check
// of its cell in a screen group, the claim a token holds and the address of
// its event stream.
#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "model/model.hpp"

namespace velora::api {
struct Server;
}  // namespace velora::api

namespace velora::api::v1 {

// A screen in its console form: the Node JSON without its "key" member.
json::Value screenJSON(const model::Node& n);

// Whether a screen may sit in cell (row, col) of the tenant's group: an
// empty group ID passes; otherwise the message to show ("unknown group", or
// the out-of-range message when the cell lies outside the group's grid).
std::optional<std::string> validateGroupPosition(Server& s, const std::string& tenantID, const std::string& groupID,
                                                 std::int64_t row, std::int64_t col);

// The screen holding the token while its claim is still valid (a non-empty
// token whose expiry has not passed), or nothing.
std::optional<model::Node> findValidClaim(Server& s, const std::string& token);

// The path and query of a screen's event stream, with its credentials.
std::string nodeControlURL(const model::Node& n);

}  // namespace velora::api::v1
