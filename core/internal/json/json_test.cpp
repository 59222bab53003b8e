/*
 * Checks the exact text that the JSON encoder gives and what the body reader accepts, refuses or
 * leaves alone. Doc has only a writer and Body only a reader, so each record goes one way: Doc
 * through to_json into encode, Body from text through decodeBody into from_json. The piecewise
 * encoder is compared with encode itself, the other encoding tests with literal text.
 */
#include "json/json.hpp"
#include "json/pieces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace velora::json {
namespace {

struct Doc {
  std::string programId;
  bool loop = false;
  std::string emptySlotPolicy;
  std::vector<std::string> scenes;
  std::vector<std::string> files;
};

// The order of these assignments is the order of the members in the text, which the first test
// compares byte for byte.
void to_json(Value& j, const Doc& d) {
  j = Value::object();
  j["programId"] = d.programId;
  j["loop"] = d.loop;
  j["emptySlotPolicy"] = d.emptySlotPolicy;
  j["scenes"] = d.scenes;
  j["files"] = d.files;
}

struct Body {
  std::string name;
  // Not zero, so that a null or missing count can be told from one set to 0.
  int count = 7;
  double ratio = 0;
  std::optional<bool> flag;
  std::vector<int> items;
};

void from_json(const Value& j, Body& b) {
  read(j, "name", b.name);
  read(j, "count", b.count);
  read(j, "ratio", b.ratio);
  read(j, "flag", b.flag);
  read(j, "items", b.items);
}

TEST(Encode, RecordMembersInOrderByteForByte) {
  Value v = Doc{};
  EXPECT_EQ(encode(v), R"({"programId":"","loop":false,"emptySlotPolicy":"","scenes":[],"files":[]})");
}

TEST(Encode, MapsSortedAndAdHocSortedObjects) {
  std::map<std::string, double> m{{"zeta", 1}, {"alpha", 2.5}};
  Value v;
  v["z"] = m;
  EXPECT_EQ(encode(v), R"({"z":{"alpha":2.5,"zeta":1}})");
  // Given as status, mode, protocol but written sorted; a Value made from it must keep that order
  // too.
  Sorted s = {{"status", "ok"}, {"mode", "core"}, {"protocol", 1}};
  EXPECT_EQ(encode(s), R"({"mode":"core","protocol":1,"status":"ok"})");
  EXPECT_EQ(encode(Value(s)), R"({"mode":"core","protocol":1,"status":"ok"})");
}

// A text given out in pieces is the whole encoding, byte for byte, and a
// large list is never held much beyond one piece and one element.
TEST(Encode, InPiecesIsTheWholeTextAndHoldsAboutAPiece) {
  Value big = Value::object();
  big["items"] = Value::array();
  for (int i = 0; i < 500; ++i) big["items"].push_back(Value{{"id", i}, {"note", std::string(100, 'a' + i % 26) + "<&>"}});
  big["tail"] = nullptr;
  const std::vector<Value> values = {Value(), Value(1.5), Value("x\x01<"), Value::array(), Value::object(),
                                     Value{{"a", Value::array({1, 2, Value::object()})}, {"b", "c"}}, big};
  for (const Value& v : values)
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
      std::string out, whole;
      std::size_t held = 0;
      encodeInPieces(out, v, piece, [&](std::string& p) {
        held = std::max(held, p.size());
        whole += p;
        p.clear();
      });
      // The end of the text stays in out without a flush, so it is added here.
      held = std::max(held, out.size());
      whole += out;
      EXPECT_EQ(whole, encode(v)) << encode(v) << " in pieces of " << piece;
      // Compared by address, so only big is measured. Its longest element takes 138 characters, as
      // each of the three symbols after the letters becomes a six-character escape; 200 leaves
      // room for that and a comma.
      if (&v == &values.back() && piece == 4096) {
        EXPECT_LT(held, piece + 200);
      }
    }
}

// Valid UTF-8 passes through unchanged, except U+2028, which is escaped. Each byte that cannot be
// decoded gives its own replacement, so the cut-off sequence E2 82 yields two.
TEST(Encode, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\there\nnl\\", R"("tab\there\nnl\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xff" "byte", R"("bad\ufffdbyte")"},
      {"trunc\xE2\x82", R"("trunc\ufffd\ufffd")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(Value(c.in)), c.out) << c.in;
}

// Exponents begin between 1e20, written with all its digits, and 1e21, and at the small end
// between 0.000001 and 1e-7. NaN has no JSON number and becomes null.
TEST(Encode, FloatsShortestWithoutPointZero) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{10.0, "10"}, {0.1, "0.1"}, {1.5, "1.5"},       {-2.25, "-2.25"},  {1e21, "1e+21"},
               {1e20, "100000000000000000000"}, {1e-7, "1e-7"}, {0.000001, "0.000001"}, {0.0, "0"},
               {123456789.125, "123456789.125"}, {52.5200066, "52.5200066"}};
  for (const auto& c : cases) EXPECT_EQ(encode(Value(c.in)), c.out) << c.in;
  EXPECT_EQ(encode(Value(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(Body, FirstValueTrailingIgnoredNullLeavesUnset) {
  auto b = decodeBody<Body>(R"({"name":"a","count":null,"flag":true,"unknown":1} trailing {garbage)");
  EXPECT_EQ(b.name, "a");
  EXPECT_EQ(b.count, 7);
  EXPECT_EQ(b.flag, true);
  b = decodeBody<Body>(R"({"ratio":3,"items":[1,2]})");
  EXPECT_EQ(b.ratio, 3.0);
  EXPECT_EQ(b.items, (std::vector<int>{1, 2}));
}

// Besides broken text and wrong member types, this covers a top level that is no object and a
// whole number too large for an int.
TEST(Body, Refusals) {
  const char* bad[] = {"",          "   ",           "{",           "nope",           R"({"name":5})",
                       R"({"count":"5"})", R"({"count":1.5})", R"({"flag":"true"})", R"({"items":{}})", "[1,2]",
                       R"({"count":99999999999})"};
  for (const char* b : bad) EXPECT_THROW(decodeBody<Body>(b), InvalidBody) << b;
}

// Deeper nesting would overflow the stack of the recursive walks (encoding,
// copying) and crash the server; bytes after the first value do not count.
TEST(Body, NestingIsBounded) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_NO_THROW(parseBody(nested(10000)));
  EXPECT_THROW(parseBody(nested(10001)), InvalidBody);
  EXPECT_THROW(parseBody(R"({"a":)" + nested(100000) + "}"), InvalidBody);
  EXPECT_NO_THROW(parseBody("[] " + nested(10001)));
  // Brackets inside a string are not nesting, and in the next case the escaped quote must not be
  // taken for the string's end.
  EXPECT_NO_THROW(parseBody(R"("[[[" )" + nested(10001)));
  EXPECT_EQ(encode(parseBody(R"({"a":"]]}}[{\"]"} )" + nested(10001))), R"({"a":"]]}}[{\"]"})");
}

TEST(Body, InvalidUTF8ReadsAsReplacement) {
  auto b = decodeBody<Body>("{\"name\":\"a\xff\"}");
  EXPECT_EQ(b.name, "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velora::json
