// Identifiers, value sets and the canvas checks.
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "domain/canvas.hpp"
#include "domain/errors.hpp"
#include "domain/internal.hpp"
#include "domain/service.hpp"
#include "json/json.hpp"

namespace velora::domain {
namespace {

TEST(Identifiers, PrefixAndSixteenHexDigits) {
  std::set<std::string> seen;
  // A repeated identifier would not grow the set, so any collision among the 100 leaves its size
  // below 100.
  for (int i = 0; i < 100; ++i) {
    std::string id = newID("zone");
    EXPECT_TRUE(std::regex_match(id, std::regex("zone_[0-9a-f]{16}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ValueSets, RecurrencesColoursChecksums) {
  EXPECT_TRUE(acceptedRecurrence("weekly"));
  // "grid" is in the map with a false flag, while the other three are not keys at all; "Weekly"
  // shows that the lookup is case-sensitive.
  for (const char* r : {"grid", "", "Weekly", "monthly"}) EXPECT_FALSE(acceptedRecurrence(r)) << r;
  EXPECT_TRUE(isHexColor("#1A5b4a"));
  // In turn: one digit short, no leading #, a seventh character after a valid colour, and a letter
  // outside A to F.
  for (const char* c : {"#1A5B4", "1A5B4A", "#1A5B4AZ", "#1A5B4G"}) EXPECT_FALSE(isHexColor(c)) << c;
  std::string hex(64, 'a');
  EXPECT_TRUE(isChecksum("sha256:" + hex));
  EXPECT_FALSE(isChecksum("sha256:" + std::string(64, 'A')));
  // 65 digits: a valid checksum followed by one more character must not pass as a prefix match.
  EXPECT_FALSE(isChecksum("sha256:" + hex + "0"));
  EXPECT_FALSE(isChecksum(hex));
  EXPECT_EQ(jobActionCapabilities.at("sync_catalog"), "syncCatalog");
  EXPECT_EQ(jobActionCapabilities.count("reboot"), 0u);
}

TEST(Errors, NotFoundTexts) {
  EXPECT_STREQ(NotFound().what(), "not found");
  EXPECT_STREQ(NotFound("zone").what(), "not found: zone");
  EXPECT_STREQ(Unauthorized().what(), "unauthorized");
}

// Gives the refusal text, or an empty string when the canvas is accepted. Other exception types
// are not caught and fail the calling test.
std::string refusal(const Canvas& c) {
  try {
    validateCanvas(c);
    return "";
  } catch (const ValidationError& e) {
    return e.Msg;
  }
}

TEST(Canvas, GridCanvas) {
  Canvas one = GridCanvas(1, 1);
  ASSERT_EQ(one.SlotCount(), 1);
  EXPECT_EQ(one.Slots[0], (Slot{1, 0, 0, 1, 1}));
  Canvas six = GridCanvas(3, 2);
  // Slots are numbered row by row from 1: with 3 columns, index 3 is slot 4, the first cell of the
  // second row (column 0, row 1).
  EXPECT_EQ(six.Slots[3], (Slot{4, 0, 1, 1, 1}));
  EXPECT_EQ(GridCanvas(50, 50).SlotCount(), 2500);
  EXPECT_EQ(refusal(GridCanvas(50, 50)), "");
  // Each pair puts one side just outside the range 1 to 50 and keeps the other valid, so each
  // bound is tested on its own.
  for (auto [c, r] : {std::pair{0, 1}, {51, 1}, {1, 0}, {1, 51}}) {
    try {
      GridCanvas(c, r);
      ADD_FAILURE() << c << "x" << r;
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.Msg, "columns and rows must each be 1 to 50");
    }
  }
  // ordered_json keeps insertion order, so this comparison also fixes the order of the members in
  // the text.
  EXPECT_EQ(json::encode(nlohmann::ordered_json(one)),
            R"({"columns":1,"rows":1,"slots":[{"no":1,"col":0,"row":0,"colSpan":1,"rowSpan":1}]})");
}

TEST(Canvas, ValidateRefusals) {
  auto expect = [](const Canvas& canvas, const std::string& want) { EXPECT_EQ(refusal(canvas), want) << want; };
  expect({0, 1, {{1, 0, 0, 1, 1}}}, "canvas columns and rows must each be 1 to 50");
  expect({2, 51, {{1, 0, 0, 1, 1}}}, "canvas columns and rows must each be 1 to 50");
  expect({2, 2, {}}, "a canvas needs at least one slot");
  // Three slots must be numbered 1, 2 and 3, so 4 is reported as the number out of range.
  expect({3, 1, {{1, 0, 0, 1, 1}, {2, 1, 0, 1, 1}, {4, 2, 0, 1, 1}}}, "slot numbers must run 1 to 3 with no gaps (found 4)");
  expect({2, 1, {{1, 0, 0, 1, 1}, {1, 1, 0, 1, 1}}}, "slot 1 appears more than once");
  // Slot 1 spans columns 0 and 1 of row 0, so slot 2 at column 1 lands on a taken cell.
  expect({2, 2, {{1, 0, 0, 2, 1}, {2, 1, 0, 1, 1}}}, "slot 2 overlaps another slot");
  // Column 1 plus a span of 2 ends at 3, past the 2 columns.
  expect({2, 2, {{1, 1, 0, 2, 1}}}, "slot 1 is outside the 2 \u00d7 2 grid");
  expect({2, 2, {{1, -1, 0, 1, 1}}}, "slot 1 is outside the 2 \u00d7 2 grid");
  expect({2, 2, {{1, 0, 0, 0, 1}}}, "slot 1 is outside the 2 \u00d7 2 grid");
  // Row 1 plus this span exceeds a 32-bit int, so the bounds check must refuse it without relying
  // on a wrapped sum.
  expect({2, 2, {{1, 0, 1, 1, 2147483647}}}, "slot 1 is outside the 2 \u00d7 2 grid");
  expect({2, 2, {{1, 0, 0, 2, 1}}}, "");  // the span reaches the last column; cells left uncovered
  expect({2, 2, {{1, 0, 0, 2, 2}}}, "");
}

// The same slots listed in another order are a different layout, so ReplaceCanvas treats a mere
// reordering as a change.
TEST(Canvas, SameLayoutCountsSlotOrder) {
  Canvas a{2, 1, {{1, 0, 0, 1, 1}, {2, 1, 0, 1, 1}}};
  Canvas b{2, 1, {{2, 1, 0, 1, 1}, {1, 0, 0, 1, 1}}};
  EXPECT_TRUE(sameLayout(a, a));
  EXPECT_FALSE(sameLayout(a, b));
  EXPECT_FALSE(sameLayout(a, GridCanvas(1, 2)));
}

}  // namespace
}  // namespace velora::domain
