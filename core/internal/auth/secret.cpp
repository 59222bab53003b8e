/*
 * Compares two secrets without the running time showing where they first differ; empty ones never
 * match.
 */
#include <openssl/crypto.h>

#include "auth/auth.hpp"

namespace velora::auth {

bool secretMatches(std::string_view stored, std::string_view offered) {
  if (stored.empty() || offered.empty() || stored.size() != offered.size()) return false;
  return CRYPTO_memcmp(stored.data(), offered.data(), stored.size()) == 0;
}

}  // namespace velora::auth
