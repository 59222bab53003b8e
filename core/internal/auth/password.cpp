/*
 * Turns passwords into argon2id strings of the form $argon2id$v=..$m=..,t=..,p=..$salt$key and
 * checks passwords against such strings. HashPassword draws a fresh salt, derives a key at the
 * fixed costs and encodes both. VerifyPassword takes the costs, salt and key length from the text,
 * derives again and compares. Both derive through deriveKey, whose Running guard keeps the
 * process-wide counters behind hashingPeak. Text that cannot be used raises InvalidHash, while a
 * wrong password is a plain false.
 */
#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "auth/auth.hpp"

namespace velora::auth {
namespace {

constexpr std::string_view kB64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 without padding.
std::string encodeB64(const unsigned char* p, std::size_t n) {
  std::string out;
  // The exact unpadded length: 16 bytes give (64 + 2) / 3 = 22 characters, 32 bytes give 43.
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += kB64Alphabet[(v >> 18) & 63];
    out += kB64Alphabet[(v >> 12) & 63];
    out += kB64Alphabet[(v >> 6) & 63];
    out += kB64Alphabet[v & 63];
  }
  // One byte left over fills two characters and two bytes fill three; the unused low bits of the
  // last character are zero.
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t(p[i]) << 16;
    out += kB64Alphabet[(v >> 18) & 63];
    out += kB64Alphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
    out += kB64Alphabet[(v >> 18) & 63];
    out += kB64Alphabet[(v >> 12) & 63];
    out += kB64Alphabet[(v >> 6) & 63];
  }
  return out;
}

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes standard base64 without padding; a character outside the alphabet
// ("=" included) or a length that cannot be whole bytes is refused.
std::vector<unsigned char> decodeB64(std::string_view s, const char* what) {
  // A single character beyond whole groups of four carries 6 bits, too few for a byte.
  if (s.size() % 4 == 1) throw InvalidHash(std::string("auth: ") + what + ": illegal base64 length");
  std::vector<unsigned char> out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int v = b64Value(s[i]);
    if (v < 0) throw InvalidHash(std::string("auth: ") + what + ": illegal base64 data at input byte " + std::to_string(i));
    // The accumulator is never masked: the bits shifted out at the top belong to bytes already
    // written. For "c2", 28 and 54 make 1846 with 12 bits held, and 1846 >> 4 is 115, the letter
    // s.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// Reads `prefix` then a decimal number that fits T from the front of s.
template <class T>
T readNumber(std::string_view& s, std::string_view prefix, std::string_view field) {
  auto fail = [&](const char* why) {
    return InvalidHash("auth: reading " + std::string(field) + ": " + why);
  };
  if (s.substr(0, prefix.size()) != prefix) throw fail("input does not match format");
  s.remove_prefix(prefix.size());
  std::uint64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b == e || *b < '0' || *b > '9') throw fail("expected integer");
  auto [p, ec] = std::from_chars(b, e, v);
  // Parsing goes through 64 bits, so 256 for an 8-bit field is caught by the comparison instead of
  // being cut to 0; from_chars itself reports numbers too long for 64 bits.
  if (ec == std::errc::result_out_of_range || v > std::numeric_limits<T>::max()) throw fail("value out of range");
  if (ec != std::errc()) throw fail("expected integer");
  // Leaves s at the first character after the digits, so calls chain: "m=32768,t=2,p=2" becomes
  // ",t=2,p=2", then ",p=2", then empty.
  s.remove_prefix(static_cast<std::size_t>(p - b));
  return static_cast<T>(v);
}

// Goes after the last readNumber of a field, which stops at the first non-digit; without it
// "v=19x" would pass.
void expectEnd(std::string_view rest, std::string_view field) {
  if (!rest.empty()) throw InvalidHash("auth: reading " + std::string(field) + ": unexpected text after the numbers");
}

std::string argonError(int rc) { return argon2_error_message(rc); }

// Derivations under way now, and the most seen at once since the last reset. Atomic because
// callers may hash on several threads.
std::atomic<int> running{0};
std::atomic<int> peak{0};

// Counts one derivation while it runs, for hashingPeak.
struct Running {
  Running() {
    const int now = ++running;
    int seen = peak.load();
    // A failed exchange reloads seen, so the loop ends once this count is stored or another thread
    // has stored one at least as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  ~Running() { --running; }
  // A copy would take one derivation off the count twice.
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

// argon2id_hash_raw, counted.
int deriveKey(std::uint32_t passes, std::uint32_t memory, std::uint32_t lanes, std::string_view password,
              const unsigned char* salt, std::size_t saltLen, unsigned char* out, std::size_t outLen) {
  Running counted;
  return argon2id_hash_raw(passes, memory, lanes, password.data(), password.size(), salt, saltLen, out, outLen);
}

}  // namespace

int hashingPeak() { return peak.load(); }

// Starts from the derivations still running, not from zero, since those count towards the next
// peak too.
void resetHashingPeak() { peak.store(running.load()); }

std::string HashPassword(std::string_view password) {
  std::array<unsigned char, kArgonSaltBytes> salt{};
  // RAND_bytes returns 1 only on success; going on otherwise would hash with the zero-filled salt.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string("auth: random source: ") + buf);
  }
  std::array<unsigned char, kArgonKeyBytes> key{};
  int rc = deriveKey(kArgonPasses, kArgonMemoryKiB, kArgonLanes, password, salt.data(), salt.size(), key.data(),
                     key.size());
  if (rc != ARGON2_OK) throw std::runtime_error("auth: argon2id: " + argonError(rc));
  // The order of the fields and of m, t and p is the one VerifyPassword insists on.
  std::string out = "$argon2id$v=" + std::to_string(ARGON2_VERSION_13) + "$m=" + std::to_string(kArgonMemoryKiB) +
                    ",t=" + std::to_string(kArgonPasses) + ",p=" + std::to_string(kArgonLanes) + "$";
  out += encodeB64(salt.data(), salt.size());
  out += '$';
  out += encodeB64(key.data(), key.size());
  return out;
}

bool VerifyPassword(std::string_view password, std::string_view encoded) {
  std::vector<std::string_view> fields;
  // Empty pieces are kept. The leading '$' makes the first of the six pieces empty, and a '$' at
  // the end would make a seventh.
  for (std::size_t start = 0;;) {
    std::size_t d = encoded.find('$', start);
    fields.push_back(encoded.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
    if (d == std::string_view::npos) break;
    start = d + 1;
  }
  if (fields.size() != 6 || fields[1] != "argon2id") throw InvalidHash("auth: invalid encoded hash");

  std::string_view version = fields[2];
  readNumber<std::uint32_t>(version, "v=", "version");  // read, not compared
  expectEnd(version, "version");

  std::string_view params = fields[3];
  auto memory = readNumber<std::uint32_t>(params, "m=", "parameters");
  auto passes = readNumber<std::uint32_t>(params, ",t=", "parameters");
  auto lanes = readNumber<std::uint8_t>(params, ",p=", "parameters");
  expectEnd(params, "parameters");

  std::vector<unsigned char> salt = decodeB64(fields[4], "salt");
  std::vector<unsigned char> stored = decodeB64(fields[5], "key");

  // Never written by HashPassword; refused rather than derived.
  if (memory == 0 || passes == 0 || lanes == 0) throw InvalidHash("auth: invalid hash parameters");
  if (stored.empty()) throw InvalidHash("auth: empty stored key");

  // The stored key sets the length to derive, so hashes with 16-byte or 64-byte keys verify as
  // well.
  std::vector<unsigned char> derived(stored.size());
  int rc = deriveKey(passes, memory, lanes, password, salt.data(), salt.size(), derived.data(), derived.size());
  // Costs or salts that parse but that argon2 rejects, such as 4 KiB for two lanes, end here as
  // InvalidHash.
  if (rc != ARGON2_OK) throw InvalidHash("auth: argon2id: " + argonError(rc));
  // The time taken does not depend on where the keys first differ.
  bool match = CRYPTO_memcmp(derived.data(), stored.data(), stored.size()) == 0;
  OPENSSL_cleanse(derived.data(), derived.size());
  return match;
}

}  // namespace velora::auth
