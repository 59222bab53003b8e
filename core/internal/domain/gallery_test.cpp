// Zone gallery settings: checks, storage and wire form.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/domain_test_support.hpp"
#include "domain/errors.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"
#include "json/json.hpp"

namespace velora::domain {
namespace {

// Runs f and returns the message of the ValidationError it throws. Other exceptions, NotFound
// among them, are not caught here and fail the test that called it.
template <class F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const ValidationError& e) {
    return e.Msg;
  }
  // Equals none of the expected messages, so settings that are accepted by mistake show up as a
  // readable mismatch.
  return "<no refusal>";
}

// Programs in four zones, one kind for each outcome of the id check: zone and twin share a 2 by 2
// layout, odd is 1 by 1, and the fourth zone belongs to another organisation.
class GallerySettingsTest : public testsupport::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A skip or fatal failure in the base SetUp ends only that function, so this one has to return
    // by itself before it uses what the base should have prepared.
    if (IsSkipped() || HasFatalFailure()) return;
    makeOrg("org_a");
    makeOrg("org_b");
    Site s;
    s.Name = "Site";
    std::string site = svc.sites()->CreateSite("org_a", s).ID;
    zone = svc.sites()->CreateZone("org_a", site, "Gallery", {}, GridCanvas(2, 2)).ID;
    twin = svc.sites()->CreateZone("org_a", site, "Twin", {}, GridCanvas(2, 2)).ID;
    odd = svc.sites()->CreateZone("org_a", site, "Odd", {}, GridCanvas(1, 1)).ID;
    // Has the same grid as zone, so the layout can't be the reason why its program is refused.
    std::string foreignZone =
        svc.sites()->CreateZone("org_b", svc.sites()->CreateSite("org_b", s).ID, "F", {}, GridCanvas(2, 2)).ID;
    own = addProgram("org_a", zone);
    own2 = addProgram("org_a", zone);
    twinProgram = addProgram("org_a", twin);
    oddProgram = addProgram("org_a", odd);
    foreignProgram = addProgram("org_b", foreignZone);
  }

  // Inserts the row directly, with the organisation and zone the checks look at, and returns the
  // new random id.
  std::string addProgram(const std::string& orgID, const std::string& zoneID) {
    std::string id = newID("prg");
    pool->exec("INSERT INTO program (id, org_id, zone_id, title, slot_count) VALUES ($1, $2, $3, 'p', 4)",
               {id, orgID, zoneID});
    return id;
  }

  // Settings that pass every check.
  GallerySettings valid() const {
    GallerySettings g;
    // The mode, one program and the three viewing times are the least that passes. Texts, colours
    // and timers stay empty or 0, which is accepted as not set.
    g.IdleMode = "fixed";
    g.IdleProgramIDs = {own};
    // Not needed in fixed mode, but it lets a case switch to rotate without failing on the
    // rotation time.
    g.IdleRotationSeconds = 30;
    g.GalleryDurationDefaultMin = 5;
    g.GalleryDurationMinMin = 1;
    g.GalleryDurationMaxMin = 15;
    return g;
  }

  // Applies one change to the valid settings and tries to store them in zone, so the returned
  // refusal can only come from that change.
  std::string refused(const std::function<void(GallerySettings&)>& change) {
    GallerySettings g = valid();
    change(g);
    return refusal([&] { svc.sites()->SetGallerySettings("org_a", zone, g); });
  }

  // Filled in SetUp with random ids, which is why the cases build their expected messages from
  // them.
  std::string zone, twin, odd, own, own2, twinProgram, oddProgram, foreignProgram;
};

// Most cases break one rule. Those that break two show which check comes first: with a bad mode
// and an empty list, the mode is reported.
TEST_F(GallerySettingsTest, RefusalsInCheckOrder) {
  struct Case {
    // Printed when the case fails, since the message alone would not tell which row it was.
    const char* what;
    std::function<void(GallerySettings&)> change;
    std::string want;
  };
  // Expected for a line feed, a return and a tab alike, even at an end of the text where trimming
  // would have removed them.
  const std::string line = "the venue name can't contain line breaks";
  // The rows follow the order of the checks: mode, ids, rotation, viewing times, texts, timers,
  // colours. Lambdas that need the fixture's ids capture by reference.
  std::vector<Case> cases = {
      {"mode", [](auto& g) { g.IdleMode = "Fixed"; }, R"(idleMode must be "fixed" or "rotate")"},
      {"mode before ids", [](auto& g) { g.IdleMode = ""; g.IdleProgramIDs.clear(); }, R"(idleMode must be "fixed" or "rotate")"},
      {"no ids", [](auto& g) { g.IdleProgramIDs.clear(); }, "pick at least one idle program"},
      {"fixed takes one", [&](auto& g) { g.IdleProgramIDs = {own, own2}; },
       "a fixed idle gallery takes one program; use rotate for more than one"},
      {"twice in rotate", [&](auto& g) { g.IdleMode = "rotate"; g.IdleProgramIDs = {own, own2, own}; },
       "the idle gallery lists " + own + " twice"},
      {"unknown program", [](auto& g) { g.IdleProgramIDs = {"prg_missing"}; }, "idle program prg_missing was not found"},
      {"other organisation", [&](auto& g) { g.IdleProgramIDs = {foreignProgram}; },
       "idle program " + foreignProgram + " was not found"},
      {"other layout", [&](auto& g) { g.IdleProgramIDs = {oddProgram}; },
       "idle program " + oddProgram + " belongs to a different zone with a different screen layout"},
      {"ids before rotation", [&](auto& g) { g.IdleMode = "rotate"; g.IdleRotationSeconds = 0; g.IdleProgramIDs = {own, "prg_x"}; },
       "idle program prg_x was not found"},
      {"rotation", [](auto& g) { g.IdleMode = "rotate"; g.IdleRotationSeconds = 0; }, "the rotation needs at least 1 second"},
      {"minimum", [](auto& g) { g.GalleryDurationMinMin = 0; g.GalleryDurationDefaultMin = 0; },
       "the minimum viewing time must be at least 1 minute"},
      {"max below min", [](auto& g) { g.GalleryDurationMinMin = 6; g.GalleryDurationMaxMin = 5; },
       "the maximum viewing time can't be less than the minimum"},
      {"default 0", [](auto& g) { g.GalleryDurationDefaultMin = 0; },
       "the default viewing time must be between the minimum and the maximum"},
      {"default above max", [](auto& g) { g.GalleryDurationDefaultMin = 16; },
       "the default viewing time must be between the minimum and the maximum"},
      {"max 1441", [](auto& g) { g.GalleryDurationMaxMin = 1441; }, "the maximum viewing time can't be more than 24 hours"},
      {"venue 41", [](auto& g) { g.VenueName = std::string(41, 'v'); }, "the venue name can be at most 40 characters"},
      {"venue 42 bytes", [](auto& g) {
         // 14 signs of 3 bytes make 42 bytes, so a text of 14 characters breaks the limit of 40.
         g.VenueName.clear();
         for (int i = 0; i < 14; ++i) g.VenueName += "\xE2\x82\xAC";  // € takes 3 bytes
       },
       "the venue name can be at most 40 characters"},
      {"venue 40 + space", [](auto& g) {
         // The 40 letters alone would pass. The blank makes 41 bytes, as the length is taken
         // before trimming.
         g.VenueName = std::string(40, 'v');
         g.VenueName += ' ';
       },
       "the venue name can be at most 40 characters"},
      {"venue line feed", [](auto& g) { g.VenueName = "Museum\n"; }, line},
      {"venue return", [](auto& g) { g.VenueName = "Mus\reum"; }, line},
      {"venue tab", [](auto& g) { g.VenueName = "\tMuseum"; }, line},
      {"text order", [](auto& g) { g.OfflineRetryLabel = "a\nb"; g.TermSingular = std::string(25, 't'); },
       "the singular term can be at most 24 characters"},
      {"end body", [](auto& g) { g.EndBody = std::string(161, 'b'); }, "the end confirm body can be at most 160 characters"},
      {"retry label", [](auto& g) { g.OfflineRetryLabel = "x\ty"; }, "the try-again button can't contain line breaks"},
      {"texts before timers", [](auto& g) { g.DetailsCta = std::string(25, 'd'); g.IdleWarningSeconds = 4; },
       "the details launch button can be at most 24 characters"},
      {"warning 4", [](auto& g) { g.IdleWarningSeconds = 4; },
       "the idle warning countdown must be between 5 and 600 seconds (or 0 to use the default)"},
      {"warning 601", [](auto& g) { g.IdleWarningSeconds = 601; },
       "the idle warning countdown must be between 5 and 600 seconds (or 0 to use the default)"},
      {"timeout negative", [](auto& g) { g.IdleTimeoutSeconds = -5; },
       "the idle inactivity timeout must be between 5 and 600 seconds (or 0 to use the default)"},
      {"timers before colours", [](auto& g) { g.IdleTimeoutSeconds = 700; g.ThemePrimary = "red"; },
       "the idle inactivity timeout must be between 5 and 600 seconds (or 0 to use the default)"},
      {"primary five digits", [](auto& g) { g.ThemePrimary = "#1a5b4"; }, "the primary theme color must be a hex color like #1A5B4A"},
      {"accent", [](auto& g) { g.ThemeAccent = "1a5b4a"; }, "the accent theme color must be a hex color like #1A5B4A"},
  };
  // EXPECT rather than ASSERT, so that one failing row doesn't hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(refused(c.change), c.want) << c.what;

  // Nothing of a refused set was stored.
  Zone z = svc.sites()->GetZone("org_a", zone);
  // Every case but those that clear the list carries a program id, so an empty list here shows
  // that no such set reached the row.
  EXPECT_TRUE(z.Gallery.IdleProgramIDs.empty());
  EXPECT_EQ(z.Gallery.VenueName, "");
}

// Takes values on the accepted side of the limits and compares the settings whole. None has blanks
// at an end, as trimming would make the stored set differ from the given one.
TEST_F(GallerySettingsTest, AcceptedEdgesAreStoredAsGiven) {
  struct Case {
    const char* what;
    std::function<void(GallerySettings&)> change;
  };
  // All cases save to the same zone in turn, so the comparison would also catch a value left over
  // from the case before.
  std::vector<Case> cases = {
      {"fixed rotation 0", [](auto& g) { g.IdleRotationSeconds = 0; }},
      {"fixed negative rotation", [](auto& g) { g.IdleRotationSeconds = -3; }},
      {"rotate", [&](auto& g) { g.IdleMode = "rotate"; g.IdleRotationSeconds = 1; g.IdleProgramIDs = {twinProgram, own}; }},
      {"viewing 1 1 1", [](auto& g) { g.GalleryDurationMinMin = g.GalleryDurationDefaultMin = g.GalleryDurationMaxMin = 1; }},
      {"max 1440", [](auto& g) { g.GalleryDurationMaxMin = 1440; g.GalleryDurationDefaultMin = 1440; }},
      {"timers 5 and 600", [](auto& g) { g.IdleWarningSeconds = 5; g.IdleTimeoutSeconds = 600; }},
      {"venue 40", [](auto& g) { g.VenueName = std::string(40, 'v'); }},
      {"venue 13 euro signs", [](auto& g) {
         // 13 * 3 = 39 bytes, the most euro signs that fit into 40.
         for (int i = 0; i < 13; ++i) g.VenueName += "\xE2\x82\xAC";
       }},
      {"other zone of the same layout", [&](auto& g) { g.IdleProgramIDs = {twinProgram}; }},
  };
  for (const auto& c : cases) {
    GallerySettings g = valid();
    c.change(g);
    Zone z;
    // ASSERT, because after a refusal z would still be a default zone and the comparisons below
    // would mean nothing.
    ASSERT_NO_THROW(z = svc.sites()->SetGallerySettings("org_a", zone, g)) << c.what;
    EXPECT_EQ(z.Gallery, g) << c.what;
    // A separate read, so that the row itself is compared and not just the answer of the save.
    EXPECT_EQ(svc.sites()->GetZone("org_a", zone).Gallery, g) << c.what;
  }
}

// First shows what trimming does to a stored set, then that a second save replaces the first
// instead of merging with it.
TEST_F(GallerySettingsTest, TextsAndColoursAreTrimmedAndEverythingReplaced) {
  GallerySettings g = valid();
  g.VenueName = "  City Museum ";
  g.TermSingular = "exhibit";
  g.OfflineBody = " back soon ";
  g.ThemePrimary = " #1a5b4a ";
  // Together with the lower-case primary colour this shows that the letters of a colour are stored
  // in the case given.
  g.ThemeAccent = "#FFAA00";
  g.IdleWarningSeconds = 10;
  Zone z = svc.sites()->SetGallerySettings("org_a", zone, g);
  EXPECT_EQ(z.Gallery.VenueName, "City Museum");
  EXPECT_EQ(z.Gallery.OfflineBody, "back soon");
  EXPECT_EQ(z.Gallery.ThemePrimary, "#1a5b4a");
  EXPECT_EQ(z.Gallery.ThemeAccent, "#FFAA00");
  EXPECT_EQ(z.Name, "Gallery");  // the rest of the zone is untouched

  // Searched for as one piece, so omitted members leave no gap: the plural term is empty, and
  // themePrimary follows termSingular directly. The closing brace shows that nothing comes after
  // offlineBody.
  std::string out = json::encode(json::Value(z));
  EXPECT_NE(out.find(R"("galleryDurationMaxMin":15,"venueName":"City Museum","termSingular":"exhibit",)"
                     R"("themePrimary":"#1a5b4a","themeAccent":"#FFAA00","idleWarningSeconds":10,"offlineBody":"back soon"})"),
            std::string::npos)
      << out;

  // A member left out counts as empty or 0: a second set replaces all.
  GallerySettings next = valid();
  // Another program than before, so the id list has to be replaced as well.
  next.IdleProgramIDs = {own2};
  z = svc.sites()->SetGallerySettings("org_a", zone, next);
  EXPECT_EQ(z.Gallery, next);
  // The texts, colours and timer of the first save are gone from the JSON, while the mode, the
  // ids, the rotation and the viewing times are written in full.
  EXPECT_EQ(json::encode(json::Value(z.Gallery)),
            R"({"idleMode":"fixed","idleProgramIds":[")" + own2 +
                R"("],"idleRotationSeconds":30,"galleryDurationDefaultMin":5,"galleryDurationMinMin":1,"galleryDurationMaxMin":15})");
}

// The first call has both a missing zone and bad settings, and NotFound rather than
// ValidationError proves the order. The second has good settings but the wrong organisation, and
// gets the same answer.
TEST_F(GallerySettingsTest, UnknownZoneIsNotFoundBeforeAnyCheck) {
  GallerySettings g;  // would fail every check
  EXPECT_THROW(svc.sites()->SetGallerySettings("org_a", "zone_missing", g), NotFound);
  EXPECT_THROW(svc.sites()->SetGallerySettings("org_b", zone, valid()), NotFound);
}

// Needs no database, hence no fixture.
TEST(GallerySettingsJSON, ReadsFlatMembers) {
  // Leaves out several members, and adds "name", which is no setting and is passed over.
  auto v = json::parseBody(
      R"({"idleMode":"rotate","idleProgramIds":["a","b"],"idleRotationSeconds":12,"galleryDurationMaxMin":20,)"
      R"("venueName":"V","themeAccent":"#000000","idleTimeoutSeconds":30,"offlineRetryLabel":"R","name":"ignored"})");
  GallerySettings g;
  from_json(v, g);
  EXPECT_EQ(g.IdleMode, "rotate");
  EXPECT_EQ(g.IdleProgramIDs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(g.IdleRotationSeconds, 12);
  EXPECT_EQ(g.GalleryDurationMaxMin, 20);
  // Absent from the text, so the field keeps the 0 it was constructed with.
  EXPECT_EQ(g.GalleryDurationMinMin, 0);
  EXPECT_EQ(g.VenueName, "V");
  EXPECT_EQ(g.ThemeAccent, "#000000");
  EXPECT_EQ(g.IdleTimeoutSeconds, 30);
  EXPECT_EQ(g.OfflineRetryLabel, "R");
  // And back again, in wire order.
  GallerySettings round;
  // Members omitted for being empty come back as empty because round starts out
  // default-constructed, so the two are equal although the JSON doesn't hold every member.
  from_json(json::Value(g), round);
  EXPECT_EQ(round, g);
}

}  // namespace
}  // namespace velora::domain
