/*
 * Checks password hashing and secret comparison from the outside. Hashes from HashPassword must
 * have the fixed form and verify, and hashes from the argon2 command-line tool, one fixed and some
 * made on the spot through a shell pipe, must verify too. Malformed texts must raise InvalidHash
 * rather than answer true or false. The last test covers secretMatches, empty secrets and embedded
 * zero bytes included.
 */
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "auth/auth.hpp"

namespace velora::auth {
namespace {

// Gives two characters a byte, so randomHex(12) is a 24-character password.
std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 0x80 up index the digits with 8 to 15 and not with a negative
  // number.
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The encoded hash the reference argon2 command-line tool makes. Password and
// salt are hex, so the shell line needs no quoting.
std::string argonTool(const std::string& password, const std::string& salt, const std::string& flags) {
  // printf %s adds no newline, which would otherwise be hashed as part of the password.
  std::string cmd = "printf %s " + password + " | argon2 " + salt + " -id " + flags + " -e 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  // The status is that of the last command in the pipe, argon2; when it fails, the caller gets an
  // empty string.
  int rc = pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return rc == 0 ? out : std::string{};
}

bool haveArgonTool() { return std::system("command -v argon2 >/dev/null 2>&1") == 0; }

TEST(Password, RoundTripInTheEncodedForm) {
  // The empty password is hashed like the others, and a '$' in a password cannot upset the field
  // split because the password is not part of the text.
  for (std::string pw : {"correct horse battery staple", "", "p\xC3\xA4ss$word"}) {
    std::string h = HashPassword(pw);
    // 97 is 31 for the prefix checked below, 22 for the salt, 1 for the '$' and 43 for the key.
    EXPECT_EQ(h.size(), 97u) << h;
    EXPECT_EQ(h.rfind("$argon2id$v=19$m=65536,t=1,p=4$", 0), 0u) << h;
    EXPECT_TRUE(VerifyPassword(pw, h));
    EXPECT_FALSE(VerifyPassword(pw + "x", h));
  }
}

TEST(Password, SamePasswordGetsDifferentSalts) {
  std::string a = HashPassword("secret"), b = HashPassword("secret");
  // With equal password and costs, only a different salt can make the texts differ.
  EXPECT_NE(a, b);
  EXPECT_TRUE(VerifyPassword("secret", a));
  EXPECT_TRUE(VerifyPassword("secret", b));
}

TEST(Password, HashesMadeByTheReferenceToolVerify) {
  // Made with: printf %s pw | argon2 somesalt -id -t 2 -m 15 -p 2 -e
  const std::string fixed = "$argon2id$v=19$m=32768,t=2,p=2$c29tZXNhbHQ$NjKldOoaaHreUmCBdNXCnYV+XznBSAa1bXIqt0oDn2c";
  // The tool's -m is a power of two, so 15 means the 32768 KiB in the text; the salt field decodes
  // to "somesalt".
  EXPECT_TRUE(VerifyPassword("pw", fixed));
  EXPECT_FALSE(VerifyPassword("pW", fixed));

  // The fixed hash has been checked by now. A missing tool only skips the rest, except in CI,
  // where it fails the test.
  if (!haveArgonTool()) {
    if (std::getenv("CI")) FAIL() << "the argon2 tool is missing (scripts/deps installs it)";
    GTEST_SKIP() << "argon2 tool not installed";
  }
  // Fresh password and salt each run; other passes, memory, lanes and key
  // lengths than ours.
  for (std::string flags : {"-t 2 -k 32768 -p 2", "-t 3 -k 4096 -p 1 -l 16", "-t 1 -k 8192 -p 3 -l 64"}) {
    std::string pw = randomHex(12), salt = randomHex(10);
    std::string h = argonTool(pw, salt, flags);
    // Also stops on the empty string argonTool returns on failure, before VerifyPassword would
    // throw on it.
    ASSERT_EQ(h.rfind("$argon2id$v=19$", 0), 0u) << flags << ": " << h;
    EXPECT_TRUE(VerifyPassword(pw, h)) << h;
    EXPECT_FALSE(VerifyPassword(pw.substr(1), h)) << h;
  }
}

TEST(Password, MalformedEncodedTextsAreRefused) {
  const std::string salt = "c29tZXNhbHQ", key = "NjKldOoaaHreUmCBdNXCnYV+XznBSAa1bXIqt0oDn2c";
  const std::string shape = "auth: invalid encoded hash";
  struct Case {
    std::string encoded;
    std::string message;  // exact text when it matters
  } cases[] = {
      {"", shape},
      {"plain-text-password", shape},
      {"$argon2id$v=19$m=32768,t=2,p=2$" + salt, shape},                      // five fields
      {"$argon2id$v=19$m=32768,t=2,p=2$" + salt + "$" + key + "$", shape},     // seven fields
      {"$argon2i$v=19$m=32768,t=2,p=2$" + salt + "$" + key, shape},            // argon2i
      {"$argon2d$v=19$m=32768,t=2,p=2$" + salt + "$" + key, shape},
      {"$ARGON2ID$v=19$m=32768,t=2,p=2$" + salt + "$" + key, shape},
      {"$argon2id$19$m=32768,t=2,p=2$" + salt + "$" + key, {}},
      {"$argon2id$v=$m=32768,t=2,p=2$" + salt + "$" + key, {}},
      {"$argon2id$v=19x$m=32768,t=2,p=2$" + salt + "$" + key, {}},
      {"$argon2id$v=19$m=32768,p=2,t=2$" + salt + "$" + key, {}},             // order
      {"$argon2id$v=19$m=32768,t=2$" + salt + "$" + key, {}},
      {"$argon2id$v=19$m=-1,t=2,p=2$" + salt + "$" + key, {}},
      {"$argon2id$v=19$m=4294967296,t=2,p=2$" + salt + "$" + key, {}},        // past 32 bits
      {"$argon2id$v=19$m=32768,t=2,p=256$" + salt + "$" + key, {}},           // past 8 bits
      {"$argon2id$v=19$m=0,t=2,p=2$" + salt + "$" + key, {}},
      {"$argon2id$v=19$m=32768,t=0,p=2$" + salt + "$" + key, {}},
      {"$argon2id$v=19$m=32768,t=2,p=0$" + salt + "$" + key, {}},
      {"$argon2id$v=19$m=4,t=2,p=2$" + salt + "$" + key, {}},                 // less than 8 KiB a lane
      {"$argon2id$v=19$m=32768,t=2,p=2$c29tZXNhbHQ=$" + key, {}},             // padding
      {"$argon2id$v=19$m=32768,t=2,p=2$c29tZX*hbHQ$" + key, {}},
      {"$argon2id$v=19$m=32768,t=2,p=2$c29tZXNhbHQA1$" + key, {}},            // length 4n+1
      {"$argon2id$v=19$m=32768,t=2,p=2$" + salt + "$" + key + "=", {}},
      {"$argon2id$v=19$m=32768,t=2,p=2$" + salt + "$", {}},                    // empty key
      {"$argon2id$v=19$m=32768,t=2,p=2$$" + key, {}},                          // empty salt
      {"$argon2id$v=19$m=32768,t=2,p=2$c2FsdA$" + key, {}},                    // 4-byte salt
  };
  // Salt and key belong to "pw", so a defect that went unnoticed would tend to answer true. The
  // cases with m=4 and with the 4-byte salt parse well and are refused by argon2 itself.
  for (const auto& c : cases) {
    try {
      bool ok = VerifyPassword("pw", c.encoded);
      // False is a failure here too: a damaged hash must not look like a wrong password.
      ADD_FAILURE() << c.encoded << ": answered " << ok << " instead of refusing";
    } catch (const InvalidHash& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message) << c.encoded;
      }
      // The prefix is checked in every case, also where the table gives no exact message.
      EXPECT_EQ(std::string(e.what()).rfind("auth: ", 0), 0u) << e.what();
    }
  }
}

// Two empty secrets do not match, so an unset secret cannot be met by offering nothing. The
// strings with a zero byte are built with their length, since a comparison stopping at the zero
// would call them equal.
TEST(Secret, ConstantTimeComparison) {
  struct Case {
    std::string stored, offered;
    bool match;
  } cases[] = {
      {"abc123", "abc123", true},
      {"abc123", "abc124", false},
      {"abc123", "abc12", false},
      {"abc12", "abc123", false},
      {"", "", false},
      {"", "x", false},
      {"x", "", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(secretMatches(c.stored, c.offered), c.match) << c.stored << " / " << c.offered;
}

}  // namespace
}  // namespace velora::auth
