#pragma once
// Zone IDs made from the names people type.
#include <string>
#include <string_view>

namespace velora::v1rules {

// A zone ID made from a name: trimmed, lower-cased, keeping 0-9 and a-z,
// each blank, "-" and "_" as one "-", everything else dropped, "-" trimmed
// from both ends; a new "zone" ID when nothing is left.
std::string slug(std::string_view name);

}  // namespace velora::v1rules
