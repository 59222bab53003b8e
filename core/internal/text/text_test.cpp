/*
 * Checks quoting, cutting, repair and e-mail folding on fixed inputs, with non-ASCII characters
 * spelled out as UTF-8 bytes.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

namespace velora::text {
namespace {

TEST(Quote, GoStyleEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\t", R"("line\nnext\t")"},
      {std::string("\x00\x7f", 2), R"("\x00\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xE2\x80\x8B", R"("\u200b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out);
}

TEST(UTF8, CutAtBoundaryAndRepair) {
  // The accented letter fills bytes 1 and 2, so a limit of 2 falls inside it and a limit of 3 just
  // behind it.
  EXPECT_EQ(cutUTF8("h\xC3\xA9llo", 2), "h");
  EXPECT_EQ(cutUTF8("h\xC3\xA9llo", 3), "h\xC3\xA9");
  EXPECT_EQ(cutUTF8("abc", 10), "abc");
  EXPECT_TRUE(validUTF8("h\xC3\xA9"));
  EXPECT_FALSE(validUTF8("h\xC3"));
  // C3 calls for a continuation byte and z is none: only C3 is replaced, and z stays.
  EXPECT_EQ(toValidUTF8("a\xC3z"), "a\xEF\xBF\xBDz");
}

TEST(Email, TrimmedAndLowerCasedAcrossScripts) {
  EXPECT_EQ(normalizeEmail("  Alice@Example.COM \n"), "alice@example.com");
  EXPECT_EQ(normalizeEmail("\xC3\x96ZG\xC3\x9CR@X.DE"), "\xC3\xB6zg\xC3\xBCr@x.de");
  EXPECT_EQ(normalizeEmail("\xCE\xA3\xCE\x91@x.gr"), "\xCF\x83\xCE\xB1@x.gr");
}

}  // namespace
}  // namespace velora::text
