#pragma once
// Values from the system's cryptographic generator.
#include <cstddef>
#include <string>
#include <string_view>

namespace velora::text {

// n bytes from the generator; throws std::runtime_error when it fails.
std::string randomBytes(std::size_t n);

// A record identifier: prefix + "_" + 16 lowercase hex digits of 8 random
// bytes.
std::string newID(std::string_view prefix);

}  // namespace velora::text
