#pragma once
// Digests written as text.
#include <string>
#include <string_view>

namespace velora::text {

// SHA-256 of data as 64 lowercase hex digits. Throws std::runtime_error when
// the digest cannot be computed.
std::string sha256Hex(std::string_view data);

}  // namespace velora::text
