#include "protocol/protocol.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"

namespace velora::protocol {
namespace {

template <class T>
std::string reencoded(const std::string& text) {
  return json::encode(json::Value(json::decodeBody<T>(text)));
}

// A relay box decodes what CORE sends into these records and serves or
// stores them again: the text it writes must be the text it read.
TEST(ProtocolJSON, CoreTextReencodesToTheSameBytes) {
  const std::string snapshot =
      R"({"scenes":[{"seq":1,"durationSec":7.5,"transition":"fade","placements":[)"
      R"({"slotNo":1,"checksum":"sha256:aa","fit":"fill"},)"
      R"({"slotNo":2,"checksum":"sha256:bb","fit":"fit","rowSpan":2,"colSpan":3,"audioSlotNo":4}]},)"
      R"({"seq":2,"durationSec":10,"transition":"cut","placements":[]}],)"
      R"("files":[{"checksum":"sha256:aa","url":"https://cdn.example/a?x=1\u0026y=2","type":"image","mime":"image/png","bytes":12},)"
      R"({"checksum":"sha256:cc","url":"u","type":"video","bytes":0}],)"
      R"("loop":true,"emptySlotPolicy":"hold","title":"\u003cLobby\u003e",)"
      R"("wallSourceFiles":[{"checksum":"sha256:bb","url":"w","type":"video","mime":"video/mp4","bytes":9007199254740993}]})";
  EXPECT_EQ(reencoded<ProgramSnapshot>(snapshot), snapshot);

  const std::string bare = R"({"scenes":[],"files":[],"loop":false,"emptySlotPolicy":"","title":""})";
  EXPECT_EQ(reencoded<ProgramSnapshot>(bare), bare);

  const std::string display =
      R"({"zoneId":"zone_1","version":"v-0123456789abcdef","resolution":{"source":"override","programId":"prog_1",)"
      R"("programTitle":"T","entryId":"ovr_1","since":"2024-03-01T10:00:00.5Z","until":"2024-03-01T11:00:00Z"},)"
      R"("programId":"prog_1","loop":true,"emptySlotPolicy":"blank","validUntil":"2024-03-01T11:00:00Z",)"
      R"("serverTime":"2024-03-01T10:30:00.123456Z","anchorAt":"2024-03-01T10:00:00Z","cycleSeconds":17.5,)"
      R"("scenes":[{"seq":1,"durationSec":17.5,"transition":"cut","placements":[)"
      R"({"slotNo":3,"checksum":"sha256:dd","fit":"contain","audio":true}]}],)"
      R"("files":[{"checksum":"sha256:dd","url":"t","type":"video","bytes":5}],"showDebug":true})";
  EXPECT_EQ(reencoded<ZoneManifest>(display), display);

  const std::string logo =
      R"({"zoneId":"z","version":"v-0000000000000000","resolution":{"source":"logo"},"loop":false,)"
      R"("emptySlotPolicy":"","serverTime":"2024-03-01T10:30:00Z","cycleSeconds":0,"scenes":[],"files":[]})";
  EXPECT_EQ(reencoded<ZoneManifest>(logo), logo);
}

// CORE's zone layout answer, as a relay box keeps it in its state file.
TEST(ProtocolJSON, ZoneLayoutReencodesAndASlotWithoutSpansCoversOneCell) {
  const std::string layout =
      R"({"canvas":{"columns":2,"rows":1,"slots":[{"no":1,"col":0,"row":0,"colSpan":2,"rowSpan":1}]},)"
      R"("slots":[{"slotNo":1,"resolution":"1920x1080"}]})";
  EXPECT_EQ(reencoded<ZoneLayout>(layout), layout);
  EXPECT_EQ(reencoded<ZoneLayout>("{}"), R"({"canvas":{"columns":0,"rows":0,"slots":[]},"slots":[]})");
  const auto l = json::decodeBody<ZoneLayout>(R"({"canvas":{"slots":[{"no":2,"col":1}]},"slots":[{"slotNo":2,"resolution":"640x360"}]})");
  EXPECT_EQ(l.Canvas.Slots.at(0), (CanvasSlot{2, 1, 0, 1, 1}));
  EXPECT_EQ(l.resolutionFor(2), "640x360");
  EXPECT_EQ(l.resolutionFor(1), "");
}

TEST(ProtocolJSON, NullMembersLeaveDefaultsAndWrongTypesAreInvalid) {
  const auto p = json::decodeBody<ManifestPlacement>(R"({"slotNo":2,"checksum":null,"audio":null,"rowSpan":2})");
  EXPECT_EQ(p, (ManifestPlacement{2, "", "", false, 2, 0, 0}));
  EXPECT_TRUE(p.isWall());
  EXPECT_FALSE((ManifestPlacement{1, "c", "fill", true, 1, 1, 0}).isWall());
  const auto s = json::decodeBody<ManifestScene>(R"({"seq":1,"placements":null})");
  EXPECT_TRUE(s.Placements.empty());

  for (const char* body : {
           R"({"slotNo":"1"})",
           R"({"slotNo":1.5})",
           R"({"audio":1})",
           R"({"slotNo":4294967297})",
           R"({"rowSpan":2147483648})",
       })
    EXPECT_THROW(json::decodeBody<ManifestPlacement>(body), json::InvalidBody) << body;
  for (const char* body : {
           R"({"scenes":{}})",
           R"({"scenes":[{"placements":[{"fit":false}]}]})",
           R"({"files":[{"bytes":"12"}]})",
           R"({"wallSourceFiles":[1]})",
           R"({"scenes":[{"seq":-2147483649}]})",
       })
    EXPECT_THROW(json::decodeBody<ProgramSnapshot>(body), json::InvalidBody) << body;
}

}  // namespace
}  // namespace velora::protocol
