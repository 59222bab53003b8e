// Object keys taken from outside: no empty, "." or ".." segment, escaped or
// not, reaches storage.
#include <gtest/gtest.h>

#include "s3/s3.hpp"

namespace velora::s3 {
namespace {

// Dots matter only when they make up a whole segment, so "t/..png", "t/.hidden" and "t/..." pass
// while "t/.." does not.
TEST(ObjectKeys, RefuseSegmentsThatMoveThePath) {
  struct Case {
    const char* key;
    bool valid;
  } cases[] = {
      {"t/0123.png", true}, {"t/a/b.c", true}, {"t/..png", true}, {"t/.hidden", true}, {"t/...", true},
      {"", false},          {"/t/x", false},   {"t/x/", false},    {"t//x", false},     {"t/./x", false},
      {"t/../u/x", false},  {".", false},      {"..", false},      {"t/..", false},     {"../t/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidKey(c.key), c.valid) << c.key;

  Config cfg{"http://127.0.0.1:1", "eu-west-1", "media", "AK", "SK", ""};
  const std::string base = cfg.publicBase() + "/";
  EXPECT_EQ(cfg.KeyFromURL(base + "t/clip%20one.mov"), "t/clip one.mov");
  // Escapes are decoded before the key is checked: "%2e%2e" is refused as "..", and
  // "t%2f..%2fu/x.png" shows that an escaped slash separates segments just like a plain one.
  for (const char* rest : {"t/%2e%2e/u/x.png", "t%2f..%2fu/x.png", "t/%2E/x.png", "t/../u/x.png", "t//x.png", "t/x.png/",
                           "%2e%2e"})
    EXPECT_FALSE(cfg.KeyFromURL(base + rest)) << rest;
}

}  // namespace
}  // namespace velora::s3
