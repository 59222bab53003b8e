/*
 * Computes SHA-256 in one OpenSSL call and passes the len bytes it wrote to hexEncode for the text
 * form.
 */
#include "text/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "text/hex.hpp"

namespace velora::text {

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  return hexEncode(md, len);
}

}  // namespace velora::text
