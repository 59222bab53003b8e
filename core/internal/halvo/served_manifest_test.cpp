// A stored manifest served by a splice gives the bytes a full freshen of its
// server time gives, and keeps its zone and slot.
#include <gtest/gtest.h>

#include "halvo/served_manifest.hpp"

namespace velora::halvo {
namespace {

TEST(ServedManifest, TheSpliceGivesWhatAFreshenGives) {
  const auto now = Clock::time_point(std::chrono::microseconds(1700000000123456));
  const std::string cases[] = {
      R"({"serverTime":"old","version":"v1","zoneId":"z1","slotNo":2,"files":[]})",
      // Unsorted members and a time that is no text are written sorted, the time as text.
      R"({"zoneId":"z","serverTime":5,"b":{"serverTime":"inner"},"a":[1,2]})",
      // The mark's own text elsewhere in the body does not confuse the place.
      "{\"serverTime\":\"x\",\"note\":\"\\u0001halvo-server-time\\u0001\"}",
      // Escaped and non-ASCII text, as the encoder writes it.
      R"({"serverTime":"x","title":"<b>&","name":"Café"})",
      // Nothing to freshen: served as stored.
      R"({"version":"v1"})",
      R"([1,2,3])",
      "not json",
      "",
  };
  for (const auto& body : cases) {
    ServedManifest m(body);
    EXPECT_EQ(m.at(now), freshenServerTime(body, now)) << body;
  }
}

TEST(ServedManifest, ZoneAndSlotAreKeptWhenUsable) {
  struct Case {
    const char* body;
    std::optional<std::string> zone;
    std::optional<int> slot;
  } cases[] = {
      {R"({"zoneId":"z1","slotNo":3})", "z1", 3},
      {R"({"zoneId":"z1","slotNo":3.7})", "z1", 3},
      {R"({"zoneId":"","slotNo":1})", std::nullopt, 1},
      {R"({"zoneId":7,"slotNo":"1"})", std::nullopt, std::nullopt},
      {R"({"zoneId":"z","slotNo":1e12})", "z", std::nullopt},
      {"[]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ServedManifest m(c.body);
    EXPECT_EQ(m.zone(), c.zone) << c.body;
    EXPECT_EQ(m.slot(), c.slot) << c.body;
  }
}

}  // namespace
}  // namespace velora::halvo
