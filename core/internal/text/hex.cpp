/*
 * Turns bytes into hex text by table lookup; reading them as unsigned keeps both indexes within
 * 0..15.
 */
#include "text/hex.hpp"

namespace velora::text {

std::string hexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace velora::text
