#pragma once
// Bytes written as hexadecimal digits and read back.
#include <string>
#include <string_view>

namespace velora::text {

// Each byte as two lowercase hex digits, high half first.
std::string hexEncode(std::string_view bytes);
inline std::string hexEncode(const unsigned char* bytes, std::size_t n) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

// The value of one hex digit of either case, or -1 for any other character.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace velora::text
