// Organisation settings: label profiles and overrides, the debug overlay and
// the default kiosk cover.
#include <gtest/gtest.h>

#include "domain/domain_test_support.hpp"
#include "domain/errors.hpp"
#include "domain/org_settings_service.hpp"
#include "domain/programs_media_service.hpp"
#include "json/json.hpp"

namespace velora::domain {
namespace {

// Two organisations exist for each test, so a change made to org_a can be checked for leaving
// org_b alone.
class OrgSettingsTest : public testsupport::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // tested here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    makeOrg("org_a");
    makeOrg("org_b");
  }
  // Creates an item through the service and then sets its moderation status directly in the table.
  // The character c fills the 64 digits of the checksum, so items made with different letters have
  // different checksums.
  std::string media(const std::string& org, char c, const std::string& status) {
    Media m{.Name = "Cover", .Type = "image", .FileURL = "https://cdn.example/c.png",
            .Checksum = "sha256:" + std::string(64, c)};
    std::string id = svc.programs()->CreateMedia(org, m).media.ID;
    // No update is made for "pending", which relies on CreateMedia leaving a new item in that
    // state.
    if (status != "pending")
      pool->exec("UPDATE media SET moderation_status = $2 WHERE id = $1", {id, status});
    return id;
  }
};

// Turns a ValidationError into its message so that refusals compare as strings; an empty result
// means the call went through. Other exceptions, NotFound included, pass out and fail the test.
std::string refusalOf(const std::function<void()>& f) {
  try {
    f();
    return "";
  } catch (const ValidationError& e) {
    return e.Msg;
  }
}

TEST_F(OrgSettingsTest, GenericProfileWithOverridesMergedIn) {
  Profile p = svc.settings()->Labels("org_a");
  EXPECT_EQ(p.ID, "generic");
  EXPECT_EQ(p.Name, "Generic");
  // Compares the whole encoded text, which fixes the member order too: the label kinds come out
  // alphabetically, from display to zone.
  EXPECT_EQ(json::encode(json::Value(p)),
            R"({"id":"generic","name":"Generic","labels":{"display":{"singular":"Display","plural":"Displays"},)"
            R"("program":{"singular":"Program","plural":"Programs"},"site":{"singular":"Site","plural":"Sites"},)"
            R"("zone":{"singular":"Zone","plural":"Zones"}}})");

  // An empty half of an override keeps the profile's word: {"Room", ""} over {"Zone", "Zones"}
  // reads back as Room and Zones.
  svc.settings()->SetLabelOverrides("org_a", {{"zone", {"Room", ""}}, {"site", {" Campus ", "Campuses"}}});
  p = svc.settings()->Labels("org_a");
  EXPECT_EQ(p.Labels.at("zone"), (Term{"Room", "Zones"}));
  EXPECT_EQ(p.Labels.at("site"), (Term{" Campus ", "Campuses"}));  // stored as given
  EXPECT_EQ(p.Labels.at("display"), (Term{"Display", "Displays"}));
  EXPECT_EQ(svc.settings()->Labels("org_b").Labels.at("zone"), (Term{"Zone", "Zones"}));

  // New overrides replace the old ones entirely.
  svc.settings()->SetLabelOverrides("org_a", {{"program", {"", "Shows"}}});
  p = svc.settings()->Labels("org_a");
  EXPECT_EQ(p.Labels.at("zone"), (Term{"Zone", "Zones"}));
  EXPECT_EQ(p.Labels.at("program"), (Term{"Program", "Shows"}));
  // An empty map clears the overrides, and the column then holds an empty JSON object rather than
  // NULL.
  svc.settings()->SetLabelOverrides("org_a", {});
  EXPECT_EQ(svc.settings()->Labels("org_a").Labels, svc.settings()->Labels("org_b").Labels);
  EXPECT_EQ(pool->exec("SELECT label_overrides::text FROM organizations WHERE id = 'org_a'")[0].get<std::string>(0),
            "{}");

  // A chosen profile; the overrides still apply over it.
  svc.settings()->SetLabelProfile("org_a", "museum");
  // Only the singular is replaced here, so the plural "Screens" read back below must come from the
  // museum profile, not from generic's "Displays".
  svc.settings()->SetLabelOverrides("org_a", {{"display", {"Panel", ""}}});
  p = svc.settings()->Labels("org_a");
  EXPECT_EQ(p.ID, "museum");
  EXPECT_EQ(p.Labels.at("zone"), (Term{"Gallery", "Galleries"}));
  EXPECT_EQ(p.Labels.at("display"), (Term{"Panel", "Screens"}));
  EXPECT_EQ(refusalOf([&] { svc.settings()->SetLabelProfile("org_a", "airport"); }),
            "there is no label profile \"airport\"");
  // An empty profile ID is accepted and goes back to generic, unlike an unknown one.
  svc.settings()->SetLabelProfile("org_a", "");
  EXPECT_EQ(svc.settings()->Labels("org_a").ID, "generic");
}

// Each case holds a set of overrides and the expected refusal, with an empty string for
// acceptance. Keys are case-sensitive, so "Zone" is refused like "screen", and the length limit
// applies to singular and plural alike.
TEST_F(OrgSettingsTest, OverrideRefusals) {
  std::string forty(40, 'w');
  std::string fortyOne(41, 'w');
  std::string twentyTwoByte;  // 20 two-byte characters = 40 bytes, then one more
  // The limit counts bytes: these 20 characters fill it exactly, and adding "x" makes 41 bytes and
  // a refusal at only 21 characters.
  for (int i = 0; i < 20; ++i) twentyTwoByte += "é";
  struct Case {
    domain::Labels labels;
    std::string want;
  } cases[] = {
      {{{"screen", {"Screen", "Screens"}}}, "only site, zone, display, program can be relabelled (got \"screen\")"},
      {{{"Zone", {"Room", "Rooms"}}}, "only site, zone, display, program can be relabelled (got \"Zone\")"},
      {{{"zone", {fortyOne, ""}}}, "a label is longer than 40 characters"},
      {{{"site", {"", fortyOne}}}, "a label is longer than 40 characters"},
      {{{"site", {twentyTwoByte + "x", ""}}}, "a label is longer than 40 characters"},
      {{{"zone", {forty, forty}}, {"site", {twentyTwoByte, ""}}}, ""},
  };
  // The cases share org_a and only the last is accepted, so the label read after the loop is the
  // one that case stored.
  for (const auto& c : cases)
    EXPECT_EQ(refusalOf([&] { svc.settings()->SetLabelOverrides("org_a", c.labels); }), c.want);
  EXPECT_EQ(svc.settings()->Labels("org_a").Labels.at("zone").Singular, forty);
}

TEST_F(OrgSettingsTest, DebugOverlayAndUnknownOrganisation) {
  EXPECT_FALSE(svc.settings()->ShowDebugOverlay("org_a"));
  svc.settings()->SetShowDebugOverlay("org_a", true);
  EXPECT_TRUE(svc.settings()->ShowDebugOverlay("org_a"));
  EXPECT_FALSE(svc.settings()->ShowDebugOverlay("org_b"));
  svc.settings()->SetShowDebugOverlay("org_a", false);
  EXPECT_FALSE(svc.settings()->ShowDebugOverlay("org_a"));

  // Reads and writes alike must report an unknown organisation. The empty overrides and empty
  // cover ID are values org_a accepts in other tests, so the organisation is what gets refused.
  EXPECT_THROW(svc.settings()->Labels("org_x"), NotFound);
  EXPECT_THROW(svc.settings()->ShowDebugOverlay("org_x"), NotFound);
  EXPECT_THROW(svc.settings()->DefaultCoverMediaID("org_x"), NotFound);
  EXPECT_THROW(svc.settings()->SetShowDebugOverlay("org_x", true), NotFound);
  EXPECT_THROW(svc.settings()->SetLabelOverrides("org_x", {}), NotFound);
  EXPECT_THROW(svc.settings()->SetLabelProfile("org_x", "retail"), NotFound);
  EXPECT_THROW(svc.settings()->SetDefaultCoverMediaID("org_x", ""), NotFound);
}

TEST_F(OrgSettingsTest, DefaultCoverMustBeAnApprovedItemOfTheOrganisation) {
  std::string pending = media("org_a", 'a', "pending");
  std::string blocked = media("org_a", 'b', "blocked");
  std::string approved = media("org_a", 'c', "approved");
  // Approved on purpose: ownership is then the only ground for refusing it to org_a.
  std::string theirs = media("org_b", 'd', "approved");
  EXPECT_EQ(svc.settings()->DefaultCoverMediaID("org_a"), "");

  EXPECT_EQ(refusalOf([&] { svc.settings()->SetDefaultCoverMediaID("org_a", pending); }),
            "only approved media can be set as the default cover image");
  EXPECT_EQ(refusalOf([&] { svc.settings()->SetDefaultCoverMediaID("org_a", blocked); }),
            "only approved media can be set as the default cover image");
  // Another organisation's item gets the same words as a missing one, so the refusal does not
  // reveal that it exists.
  EXPECT_EQ(refusalOf([&] { svc.settings()->SetDefaultCoverMediaID("org_a", theirs); }),
            "that media item was not found in this organization");
  EXPECT_EQ(refusalOf([&] { svc.settings()->SetDefaultCoverMediaID("org_a", "med_missing"); }),
            "that media item was not found in this organization");
  // Four refusals in a row must have stored nothing.
  EXPECT_EQ(svc.settings()->DefaultCoverMediaID("org_a"), "");

  svc.settings()->SetDefaultCoverMediaID("org_a", approved);
  EXPECT_EQ(svc.settings()->DefaultCoverMediaID("org_a"), approved);
  EXPECT_EQ(svc.settings()->DefaultCoverMediaID("org_b"), "");
  // An empty ID removes the cover. It reads back as an empty string but is stored as NULL, as the
  // last check shows.
  svc.settings()->SetDefaultCoverMediaID("org_a", "");
  EXPECT_EQ(svc.settings()->DefaultCoverMediaID("org_a"), "");
  EXPECT_TRUE(pool->exec("SELECT default_cover_media_id FROM organizations WHERE id = 'org_a'")[0].isNull(0));
}

}  // namespace
}  // namespace velora::domain
