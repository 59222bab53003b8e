// The body reader on hostile shapes: objects of very many members, repeated
// keys, deep or wide nesting, and text holding U+0000. Every body within the
// 4 MiB bound decodes (or is refused) in time linear in its size.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::json {
namespace {

using namespace std::chrono;

std::string distinctKeys(int n) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return s + "}";
}

std::string repeat(const std::string& part, std::size_t bytes, const std::string& open, const std::string& sep,
                   const std::string& close) {
  std::string s = open;
  while (s.size() + part.size() + sep.size() + close.size() < bytes) s += part + sep;
  if (s.size() > open.size()) s.resize(s.size() - sep.size());
  return s + close;
}

struct Small {
  std::string name;
  std::optional<int> count;
};
void from_json(const Value& j, Small& s) {
  read(j, "name", s.name);
  read(j, "count", s.count);
}

TEST(BodyReaderCost, HostileShapesDecodeQuickly) {
  constexpr std::size_t kBound = 4 << 20;
  // The filler shapes are a full body in optimised builds; a quarter of one
  // keeps an unoptimised sanitizer build within seconds.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kFill = kBound / 16;
#elif defined(NDEBUG)
  constexpr std::size_t kFill = kBound;
#else
  constexpr std::size_t kFill = kBound / 4;
#endif
  struct Case {
    const char* what;
    std::string body;
    bool decodes;
  } cases[] = {
      {"100,000 distinct keys", distinctKeys(100000), true},
      {"200,000 distinct keys", distinctKeys(200000), true},
      {"one key repeated", repeat(R"("k":1)", kFill, "{", ",", "}"), true},
      {"many small objects", repeat(R"({"a":1,"b":2})", kFill, "[", ",", "]"), true},
      {"many empty arrays", repeat("[]", kFill, "[", ",", "]"), true},
      {"objects of 1,000 keys", repeat(distinctKeys(1000), kFill, "[", ",", "]"), true},
      // The wide object comes first, and the small ones fill the filler's
      // size after it (the wide object alone is larger than the filler of an
      // unoptimised build).
      {"small objects beside one of 100,000 keys",
       [&] {
         const std::string wide = "[" + distinctKeys(100000) + ",";
         return repeat(R"({"a":1})", std::min(kBound, wide.size() + kFill), wide, ",", "]");
       }(),
       true},
      {"one long string", "\"" + std::string(kFill - 2, 'x') + "\"", true},
      {"nesting at the depth bound", std::string(10000, '[') + std::string(10000, ']'), true},
      {"nesting past the depth bound", std::string(kFill / 2, '['), false},
      {"unterminated many keys", distinctKeys(200000).substr(0, 3000000), false},
  };
#if defined(__SANITIZE_ADDRESS__)
  // Every allocation of a sanitizer build records its stack: 200,000 members
  // cost seconds there, still far from the quadratic reader's hours.
  constexpr auto kBoundTime = seconds(60);
#elif defined(NDEBUG)
  constexpr auto kBoundTime = milliseconds(900);
#else
  constexpr auto kBoundTime = seconds(20);
#endif
  std::vector<steady_clock::duration> keyTimes;
  for (const auto& c : cases) {
    ASSERT_LE(c.body.size(), kBound) << c.what;
    const auto start = steady_clock::now();
    bool decoded = true;
    try {
      Value v = parseBody(c.body);
    } catch (const InvalidBody&) {
      decoded = false;
    }
    const auto took = steady_clock::now() - start;
    EXPECT_EQ(decoded, c.decodes) << c.what;
    // Well under a second in an optimised build (the quadratic reader took
    // tens of seconds for 200,000 keys); unoptimised sanitizer builds on a
    // busy machine get a looser bound, and the linearity check below.
    EXPECT_LT(took, kBoundTime) << c.what << ": " << duration_cast<milliseconds>(took).count() << " ms";
    if (std::string_view(c.what).find("distinct keys") != std::string_view::npos) keyTimes.push_back(took);
  }
  // Twice the keys cost about twice the time, not four times.
  ASSERT_EQ(keyTimes.size(), 2u);
  EXPECT_LT(keyTimes[1], keyTimes[0] * 3 + milliseconds(100));
}

TEST(BodyReader, KeepsItsDocumentedBehaviour) {
  // Members keep their order; a repeated key keeps its first place and its
  // last value, also past the size where a hash index takes over.
  Value v = parseBody(R"({"b":1,"a":2,"b":3} trailing bytes {"ignored":true})");
  EXPECT_EQ(encode(v), R"({"b":3,"a":2})");
  std::string many = distinctKeys(40);
  many.insert(many.size() - 1, R"(,"k3":"again","k39":null)");
  v = parseBody(many);
  EXPECT_EQ(v.size(), 40u);
  EXPECT_EQ(v["k3"], "again");
  EXPECT_TRUE(v["k39"].is_null());
  EXPECT_EQ(std::next(v.begin(), 3).key(), "k3");
  // Each object of a level starts empty, after a large one as after a small.
  v = parseBody("[" + many + R"(,{"a":1,"a":2},{"k3":3},[{"b":1}]])");
  EXPECT_EQ(v[0].size(), 40u);
  EXPECT_EQ(encode(v[1]), R"({"a":2})");
  EXPECT_EQ(encode(v[2]), R"({"k3":3})");
  EXPECT_EQ(encode(v[3]), R"([{"b":1}])");

  // Null leaves a member unset, unknown keys are ignored, a wrong type is
  // the invalid body, invalid UTF-8 reads as U+FFFD.
  auto s = decodeBody<Small>(R"({"name":"x","count":null,"other":[1,{"z":2}]})");
  EXPECT_EQ(s.name, "x");
  EXPECT_FALSE(s.count);
  EXPECT_THROW(decodeBody<Small>(R"({"name":7})"), InvalidBody);
  EXPECT_EQ(parseBody("\"a\xff\"").get<std::string>(), "a\xEF\xBF\xBD");
  for (const char* bad : {"", "   ", "{", "{\"a\":}", "[1,]", "nul", "1e400"}) EXPECT_THROW(parseBody(bad), InvalidBody) << bad;

  // U+0000 in a string or a member name is refused with its own reason.
  for (const char* nul : {R"("\u0000")", R"({"name":"\u0000hidden"})", R"({"a\u0000b":1})", R"([["x\u0000"]])"}) {
    try {
      parseBody(nul);
      ADD_FAILURE() << nul;
    } catch (const NulInText& e) {
      EXPECT_STREQ(e.what(), "invalid JSON body: text must not contain U+0000") << nul;
    }
  }
  // Whole stored texts: strict about trailing bytes, NUL kept.
  EXPECT_EQ(parseText(R"( {"a":"\u0000","a":2} )"), Value::parse(R"({"a":2})"));
  EXPECT_THROW(parseText(R"({"a":1} x)"), nlohmann::json::parse_error);
}

struct Stamped {
  timeutil::Instant at;
  std::optional<timeutil::Instant> until;
};
void from_json(const Value& j, Stamped& s) {
  read(j, "at", s.at);
  read(j, "until", s.until);
}

// Time members read from their RFC 3339 text in every record reader.
TEST(BodyReader, ReadsTimeMembersFromTheirText) {
  auto s = decodeBody<Stamped>(R"({"at":"2024-06-01T08:00:00.5+02:00","until":"2024-06-02T00:00:00Z"})");
  EXPECT_EQ(s.at.rfc3339(), "2024-06-01T06:00:00.5Z");
  ASSERT_TRUE(s.until);
  EXPECT_EQ(s.until->rfc3339(), "2024-06-02T00:00:00Z");
  EXPECT_TRUE(decodeBody<Stamped>(R"({"at":null})").at.isZero());
  for (const char* bad : {R"({"at":"yesterday"})", R"({"at":17})", R"({"at":{}})", R"({"until":"2024-13-01T00:00:00Z"})"})
    EXPECT_THROW(decodeBody<Stamped>(bad), InvalidBody) << bad;
}

}  // namespace
}  // namespace velora::json
