/*
 * Fills a string in place from OpenSSL's RAND_bytes and throws when that does not report success,
 * so newID never builds an identifier from unfilled bytes.
 */
#include "text/random.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "text/hex.hpp"

namespace velora::text {

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("crypto/rand: random source failed");
  }
  return out;
}

std::string newID(std::string_view prefix) { return std::string(prefix) + "_" + hexEncode(randomBytes(8)); }

}  // namespace velora::text
