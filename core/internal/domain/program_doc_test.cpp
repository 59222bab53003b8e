// Program documents: normalising, the validation rules in their order, and
// the JSON forms of the program records.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "domain/errors.hpp"
#include "domain/program_doc.hpp"
#include "domain/service.hpp"
#include "json/json.hpp"

namespace velora::domain {
namespace {

// Builds small program documents in memory and compares exact results: normalised fields, the
// message of the first broken rule, and JSON text or decoded members. The refusal cases start from
// the valid document of docWith, change or place one thing, and pass it through refusal, which
// turns Validate's outcome into a string, empty when the document passes. Messages are compared
// whole, so a change of wording or of rule order in Validate shows up here. Each test builds its
// own values and needs no database.
Placement at(std::int64_t slot, std::int64_t rowSpan = 1, std::int64_t colSpan = 1, std::int64_t audio = 0) {
  // Filled in member order: slot, media, fit, row span, column span, audio slot. Swapping two of
  // the integer members in Placement would still compile and change the meaning of every call.
  return Placement{slot, "", "fit", rowSpan, colSpan, audio};
}

// A valid document with one 10-second scene holding the given placements.
ProgramDoc docWith(std::vector<Placement> placements = {}) {
  ProgramDoc d;
  // The fields are already in normalised form because refusal calls Validate without Normalize; an
  // empty policy or transition would be refused and hide the rule under test.
  d.Title = "Morning";
  d.Loop = true;
  d.EmptySlotPolicy = "blank";
  d.Scenes = std::vector<Scene>{Scene{1, 10, "cut", std::move(placements)}};
  return d;
}

// The message Validate throws, or "" when the document passes.
std::string refusal(const ProgramDoc& d, const Canvas& c = GridCanvas(2, 2)) {
  try {
    // Only ValidationError becomes a message. An exception of another type leaves the helper and
    // fails the test.
    d.Validate(c);
    return "";
  } catch (const ValidationError& e) {
    return e.Msg;
  }
}

TEST(ProgramDocNormalize, TrimsAndFillsDefaults) {
  ProgramDoc d;
  d.Title = "  Evening \t";
  d.Category = " art ";
  d.Summary = "\nshort ";
  // The first placement leaves fit and both spans to be filled in. The second has a fit, a
  // negative span and a span of 3, none of which may change.
  d.Scenes = std::vector<Scene>{Scene{1, 5, "", {Placement{1, "", "", 0, 0, 0}, Placement{2, "m", "fill", -2, 3, 0}}}};
  d.Normalize();
  EXPECT_EQ(d.Title, "Evening");
  EXPECT_EQ(d.Category, "art");
  EXPECT_EQ(d.Summary, "short");
  EXPECT_EQ(d.EmptySlotPolicy, "blank");
  const Scene& sc = d.Scenes->at(0);
  EXPECT_EQ(sc.Transition, "cut");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(sc.Placements[0], (Placement{1, "", "fit", 1, 1, 0}));
  // Negative spans are left for Validate, which takes them as 1.
  EXPECT_EQ(sc.Placements[1], (Placement{2, "m", "fill", -2, 3, 0}));

  // Spaces alone trim to an empty title, so the refusal comes only after Normalize, the order
  // SaveProgram uses too. The borrowed scene keeps the rest of the document valid.
  ProgramDoc blank;
  blank.Title = "   ";
  blank.Scenes = docWith().Scenes;
  blank.Normalize();
  EXPECT_EQ(refusal(blank), "a program needs a title");
}

// The scene rules include a NaN duration: every ordered comparison with NaN is false, so a check
// that only looks for values <= 0 or > 3600 would let it through.
TEST(ProgramDocValidate, DocumentRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(ProgramDoc&)> change;
    std::string want;
  };
  // Shows that the title limit counts bytes: 61 of these make 122 bytes, over 120, though only 61
  // characters. The case's lambda holds it by reference, so it must outlive the table.
  const std::string e2 = "\xc3\xa9";  // two bytes, one character
  const Case cases[] = {
      {"valid", [](ProgramDoc&) {}, ""},
      {"empty title", [](ProgramDoc& d) { d.Title.clear(); }, "a program needs a title"},
      {"title of 120 bytes", [](ProgramDoc& d) { d.Title = std::string(120, 'x'); }, ""},
      {"title of 121 bytes", [](ProgramDoc& d) { d.Title = std::string(121, 'x'); },
       "the title is longer than 120 characters"},
      {"61 two-byte characters", [&](ProgramDoc& d) { d.Title.clear(); for (int i = 0; i < 61; ++i) d.Title += e2; },
       "the title is longer than 120 characters"},
      {"empty policy", [](ProgramDoc& d) { d.EmptySlotPolicy.clear(); }, "emptySlotPolicy must be blank, logo or hold"},
      {"policy hold", [](ProgramDoc& d) { d.EmptySlotPolicy = "hold"; }, ""},
      {"policy Logo", [](ProgramDoc& d) { d.EmptySlotPolicy = "Logo"; }, "emptySlotPolicy must be blank, logo or hold"},
      {"category of 30 bytes", [](ProgramDoc& d) { d.Category = std::string(30, 'c'); }, ""},
      {"category of 31 bytes", [](ProgramDoc& d) { d.Category = std::string(31, 'c'); },
       "the category can be at most 30 characters"},
      // The line-break rule comes before the length rule.
      {"long category with CR", [](ProgramDoc& d) {
         // At 41 bytes with a CR the category breaks both rules, so the message tells which is
         // checked first.
         d.Category = std::string(40, 'c');
         d.Category += '\r';
       },
       "the category can't contain line breaks"},
      {"summary with a tab", [](ProgramDoc& d) { d.Summary = "a\tb"; }, "the summary can't contain line breaks"},
      {"summary with LF", [](ProgramDoc& d) { d.Summary = "a\nb"; }, "the summary can't contain line breaks"},
      {"summary of 1000 bytes", [](ProgramDoc& d) { d.Summary = std::string(1000, 's'); }, ""},
      {"summary of 1001 bytes", [](ProgramDoc& d) { d.Summary = std::string(1001, 's'); },
       "the summary can be at most 1000 characters"},
      {"no scene list", [](ProgramDoc& d) { d.Scenes.reset(); }, "a program needs at least one scene"},
      {"empty scene list", [](ProgramDoc& d) { d.Scenes->clear(); }, "a program needs at least one scene"},
      {"seq 1 and 3", [](ProgramDoc& d) { d.Scenes->push_back(Scene{3, 10, "cut", {}}); },
       "scene sequence must run 1 to 2 in order (scene 2 has seq 3)"},
      {"first seq 0", [](ProgramDoc& d) { d.Scenes->at(0).Seq = 0; },
       "scene sequence must run 1 to 1 in order (scene 1 has seq 0)"},
      {"duration 3600", [](ProgramDoc& d) { d.Scenes->at(0).DurationSec = 3600; }, ""},
      {"duration 0", [](ProgramDoc& d) { d.Scenes->at(0).DurationSec = 0; },
       "scene 1 must last more than 0 and at most 3600 seconds"},
      {"negative duration", [](ProgramDoc& d) { d.Scenes->at(0).DurationSec = -5; },
       "scene 1 must last more than 0 and at most 3600 seconds"},
      {"duration 3600.5", [](ProgramDoc& d) { d.Scenes->at(0).DurationSec = 3600.5; },
       "scene 1 must last more than 0 and at most 3600 seconds"},
      {"duration NaN", [](ProgramDoc& d) { d.Scenes->at(0).DurationSec = std::numeric_limits<double>::quiet_NaN(); },
       "scene 1 must last more than 0 and at most 3600 seconds"},
      {"transition fade", [](ProgramDoc& d) { d.Scenes->at(0).Transition = "fade"; }, ""},
      {"transition wipe", [](ProgramDoc& d) { d.Scenes->at(0).Transition = "wipe"; },
       "scene 1 transition must be cut or fade"},
      {"second scene's transition",
       [](ProgramDoc& d) { d.Scenes->push_back(Scene{2, 10, "", {}}); }, "scene 2 transition must be cut or fade"},
  };
  for (const Case& c : cases) {
    // A fresh document for each case, so one change can't reach the next.
    ProgramDoc d = docWith();
    c.change(d);
    EXPECT_EQ(refusal(d), c.want) << c.name;
  }
}

// The canvas numbers its slots row by row, 1 2 above 3 4. A 1×2 placement at slot 1 thus covers 1
// and 2, which is why audio slot 3 is refused there while the 2×2 wall accepts 4. An audio slot of
// 0 means none, but -1 does not.
TEST(ProgramDocValidate, PlacementsOnTwoByTwoCanvas) {
  // A span this large has to be refused by its bounds; visiting its cells one by one would not
  // finish in any useful time.
  constexpr auto big = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::vector<Placement> placements;
    std::string want;
  };
  const Case cases[] = {
      {"one of each slot", {at(1), at(2), at(3), at(4)}, ""},
      {"empty media id", {Placement{1, "", "blank", 1, 1, 0}}, ""},
      {"slot 0", {at(0)}, "scene 1 places slot 0, but the zone has slots 1 to 4"},
      {"slot 5", {at(5)}, "scene 1 places slot 5, but the zone has slots 1 to 4"},
      {"fit stretch", {Placement{2, "m", "stretch", 1, 1, 0}}, "scene 1 slot 2 fit must be fill, fit or blank"},
      {"whole wall", {at(1, 2, 2)}, ""},
      {"wall then slot 4", {at(1, 2, 2), at(4)}, "scene 1 slot 4's span overlaps slot 1"},
      {"slot 4 then wall", {at(4), at(1, 2, 2)}, "scene 1 slot 1's span overlaps slot 4"},
      {"slot 2 two columns wide", {at(2, 1, 2)}, "scene 1 slot 2's 1\u00d72 span runs off the 2\u00d72 canvas"},
      {"slot 3 two rows high", {at(3, 2, 1)}, "scene 1 slot 3's 2\u00d71 span runs off the 2\u00d72 canvas"},
      {"huge span", {at(1, 1, big)},
       "scene 1 slot 1's 1\u00d79223372036854775807 span runs off the 2\u00d72 canvas"},
      {"negative spans count as 1", {at(4, -2, -2)}, ""},
      {"slot 3 twice", {at(3), at(3)}, "scene 1 places slot 3 twice"},
      {"audio slot 4 of the wall", {at(1, 2, 2, 4)}, ""},
      {"audio slot 5", {at(1, 2, 2, 5)}, "scene 1 slot 1's audio slot 5 isn't one of the slots this placement covers"},
      {"audio slot outside a row", {at(1, 1, 2, 3)},
       "scene 1 slot 1's audio slot 3 isn't one of the slots this placement covers"},
      {"audio slot of its own slot", {at(2, 1, 1, 2)}, ""},
      {"negative audio slot", {at(2, 1, 1, -1)},
       "scene 1 slot 2's audio slot -1 isn't one of the slots this placement covers"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(docWith(c.placements)), c.want) << c.name;

  // Every scene starts with a free canvas.
  ProgramDoc d = docWith({at(1, 2, 2)});
  // Slot 4 lies under the first scene's wall, yet is free again here.
  d.Scenes->push_back(Scene{2, 10, "fade", {at(4)}});
  EXPECT_EQ(refusal(d), "");
  // Rules of a scene are checked before the next scene's.
  d.Scenes->at(0).Placements.push_back(at(9));
  // Both scenes are now wrong. The message names slot 9 of scene 1, so sequence numbers are not
  // checked in a pass of their own ahead of the placements, and the slot range comes before the
  // overlap with the wall.
  d.Scenes->at(1).Seq = 7;
  EXPECT_EQ(refusal(d), "scene 1 places slot 9, but the zone has slots 1 to 4");
}

TEST(ProgramDocValidate, CanvasWithSpanningAndMissingCells) {
  // Slot 1 covers the whole top row of a 2 x 2 grid; cell (1,1) has no slot.
  Canvas c{2, 2, {Slot{1, 0, 0, 2, 1}, Slot{2, 0, 1, 1, 1}}};
  // Run first so that a fault in the hand-built canvas isn't mistaken for a refusal of the
  // document.
  validateCanvas(c);
  EXPECT_EQ(refusal(docWith({at(1), at(2)}), c), "");
  EXPECT_EQ(refusal(docWith({at(3)}), c), "scene 1 places slot 3, but the zone has slots 1 to 2");
  // The span counts from the anchor slot's top-left cell.
  EXPECT_EQ(refusal(docWith({at(1, 2, 2, 2)}), c), "");
  // Two rows by one column from slot 1's top-left cell takes in the cell below it, which is slot
  // 2's, hence the overlap.
  EXPECT_EQ(refusal(docWith({at(1, 2, 1), at(2)}), c), "scene 1 slot 2's span overlaps slot 1");
}

TEST(ProgramJSON, MembersInOrderAndOmittedWhenEmpty) {
  Program p;
  p.ID = "prg_1";
  p.OrgID = "org";
  p.ZoneID = "zone_1";
  p.Status = "draft";
  p.SlotCount = 4;
  p.CreatedAt = *timeutil::parseRFC3339("2026-06-01T08:00:00.25Z");
  p.UpdatedAt = *timeutil::parseRFC3339("2026-06-01T09:00:00Z");
  // Differs from the two scenes below on purpose or not, the JSON carries this member as it stands
  // and doesn't count the list.
  p.SceneCount = 1;
  p.Title = "A<b>";
  p.Loop = true;
  p.EmptySlotPolicy = "blank";
  // The audio slot of 0 is left out of the JSON, while the empty media ID is still written. Whole
  // durations appear without a fraction: 10, but 2.5.
  p.Scenes = std::vector<Scene>{Scene{1, 10, "cut", {}}, Scene{2, 2.5, "fade", {Placement{1, "", "fit", 1, 2, 0}}}};
  EXPECT_EQ(json::encode(json::Value(p)),
            R"({"id":"prg_1","orgId":"org","zoneId":"zone_1","status":"draft","slotCount":4,"needsReview":false,)"
            R"("createdAt":"2026-06-01T08:00:00.25Z","updatedAt":"2026-06-01T09:00:00Z","sceneCount":1,)"
            R"("title":"A\u003cb\u003e","loop":true,"emptySlotPolicy":"blank","scenes":[)"
            R"({"seq":1,"durationSec":10,"transition":"cut","placements":[]},)"
            R"({"seq":2,"durationSec":2.5,"transition":"fade","placements":[)"
            R"({"slotNo":1,"mediaId":"","fit":"fit","rowSpan":1,"colSpan":2}]}]})");

  p.CoverMediaID = "med_1";
  p.Category = "art";
  p.Summary = "s";
  p.Scenes.reset();  // a listed program
  json::Value j = p;
  EXPECT_EQ(j["coverMediaId"], "med_1");
  EXPECT_EQ(j["category"], "art");
  EXPECT_EQ(j["summary"], "s");
  // An unset list is written as null rather than left out, unlike the empty cover, category and
  // summary.
  EXPECT_TRUE(j["scenes"].is_null());

  // And back.
  Program back = j.get<Program>();
  EXPECT_EQ(back.ID, p.ID);
  EXPECT_EQ(back.CreatedAt, p.CreatedAt);
  EXPECT_EQ(back.UpdatedAt, p.UpdatedAt);
  // Equality comes from ProgramDoc and looks at the document members alone, so the program's own
  // members need the separate checks above.
  EXPECT_EQ(back.doc(), p.doc());
}

TEST(ProgramJSON, DocumentBody) {
  // The unknown member "extra" is ignored, and members not sent keep their defaults.
  auto d = json::decodeBody<ProgramDoc>(
      R"({"title":"T","emptySlotPolicy":"hold","coverMediaId":"med_9","scenes":[{"seq":1,"durationSec":30,)"
      R"("placements":[{"slotNo":2,"mediaId":"med_2","rowSpan":2,"audioSlotNo":4}]}],"extra":1})");
  EXPECT_EQ(d.Title, "T");
  EXPECT_FALSE(d.Loop);  // as sent: absent
  EXPECT_EQ(d.CoverMediaID, "med_9");
  // Stops the test here if the list is unset, since the next lines dereference it.
  ASSERT_TRUE(d.Scenes);
  EXPECT_EQ(d.Scenes->at(0).DurationSec, 30);
  // Decoding doesn't normalise: the missing fit stays empty and the missing column span stays 0
  // until Normalize makes them "fit" and 1.
  EXPECT_EQ(d.Scenes->at(0).Placements.at(0), (Placement{2, "med_2", "", 2, 0, 4}));

  EXPECT_FALSE(json::decodeBody<ProgramDoc>(R"({"title":"T","scenes":null})").Scenes);
  // A string where a number or a flag belongs is refused while decoding, with InvalidBody and not
  // ValidationError; nothing is converted.
  EXPECT_THROW(json::decodeBody<ProgramDoc>(R"({"scenes":[{"seq":"1"}]})"), json::InvalidBody);
  EXPECT_THROW(json::decodeBody<ProgramDoc>(R"({"loop":"yes"})"), json::InvalidBody);
}

}  // namespace
}  // namespace velora::domain
