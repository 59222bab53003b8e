// Displays: binding, keys and their check, settings, intervals, rotation.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "domain/displays_service.hpp"
#include "domain/domain_test_support.hpp"
#include "domain/errors.hpp"
#include "domain/service.hpp"
#include "json/json.hpp"

namespace velora::domain {
namespace {

// The hash is compared with a fixed digest because stored hashes must keep matching keys already
// handed out. Adding a salt or changing the letter case would turn away devices that hold a valid
// key.
TEST(DisplayKeys, FormHashAndComparison) {
  std::string a = newDisplayKey(), b = newDisplayKey();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{48}"))) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(hashDisplayKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(sameKeyHash(hashDisplayKey(a), hashDisplayKey(a)));
  EXPECT_FALSE(sameKeyHash(hashDisplayKey(a), hashDisplayKey(b)));
  // One text is a prefix of the other, so a comparison that stopped at the shorter length would
  // wrongly call them equal.
  EXPECT_FALSE(sameKeyHash("abc", "abcd"));
  EXPECT_FALSE(sameKeyHash("", "a"));
}

TEST(DisplayJSON, OmitsEmptyMembersAndKeepsOrder) {
  // Aggregate initialisation fills the first four members in declaration order (ID, OrgID, ZoneID,
  // SlotNo), so reordering the fields of Display would silently change what this builds.
  Display d{"disp_1", "org", "zone_1", 2};
  d.Orientation = "landscape";
  d.Status = "unbound";
  // Set on purpose although it is missing from both expected texts: this shows that the kiosk
  // entry never reaches the JSON, even when it holds a value.
  d.KioskActiveEntryID = "sch_1";
  // The whole text is compared, so member order counts too. Empty texts and zero intervals drop
  // out, while a false isKiosk and an unset creation time are still written.
  EXPECT_EQ(json::encode(json::Value(d)),
            R"({"id":"disp_1","orgId":"org","zoneId":"zone_1","slotNo":2,"orientation":"landscape",)"
            R"("status":"unbound","createdAt":"0001-01-01T00:00:00Z","isKiosk":false})");
  d.DeviceID = "dev";
  d.Resolution = "1920x1080";
  d.DeviceKey = "k";
  d.IsKiosk = true;
  d.SyncIntervalSec = 30;
  d.HeartbeatSec = 60;
  // With the optional members filled, each must appear in its fixed place, for example deviceId
  // between slotNo and resolution, not appended at the end.
  EXPECT_EQ(json::encode(json::Value(d)),
            R"({"id":"disp_1","orgId":"org","zoneId":"zone_1","slotNo":2,"deviceId":"dev",)"
            R"("resolution":"1920x1080","orientation":"landscape","status":"unbound",)"
            R"("createdAt":"0001-01-01T00:00:00Z","deviceKey":"k","isKiosk":true,)"
            R"("syncIntervalSec":30,"heartbeatSec":60})");
}

// An organisation with one site and a 2-by-2 zone (slots 1 to 4).
class DisplaysTest : public testsupport::DomainTest {
 protected:
  // The return in the base SetUp leaves just that function, so the skip or failure has to be
  // checked again here. Without it makeOrg would run on a pool that was never opened.
  void SetUp() override {
    DomainTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = makeOrg("org_a");
    other = makeOrg("org_b");
    zone = makeZone(org, "zone_a");
  }

  // The site ID is derived from the organisation, so a second zone of the same organisation meets
  // an existing site row; ON CONFLICT DO NOTHING lets both share it. The default grid of 2 columns
  // and 2 rows gives 2 x 2 = 4 slots.
  std::string makeZone(const std::string& orgID, const std::string& id, int cols = 2, int rows = 2) {
    pool->exec("INSERT INTO site (id, org_id, name) VALUES ($1, $2, 'site') ON CONFLICT DO NOTHING",
               {"site_" + orgID, orgID});
    pool->exec("INSERT INTO zone (id, org_id, site_id, name, canvas) VALUES ($1, $2, $3, 'zone', $4)",
               {id, orgID, "site_" + orgID, pg::Json{json::encode(json::Value(GridCanvas(cols, rows)))}});
    return id;
  }

  // Reads the column directly because Display does not carry the hash. The row must exist, since
  // the first result row is taken unchecked.
  std::string storedHash(const std::string& displayID) {
    return pool->exec("SELECT key_hash FROM display WHERE id = $1", {displayID})[0].get<std::string>(0);
  }

  // Turns just Unauthorized into false. Other errors, such as a failed database read, pass through
  // and fail the test instead of looking like a refused key.
  bool keyWorks(const std::string& displayID, const std::string& key) {
    try {
      return svc.displays()->DisplayForKey(displayID, key).ID == displayID;
    } catch (const Unauthorized&) {
      return false;
    }
  }

  // IDs filled by SetUp. The zone belongs to org; other starts without a zone, so its calls on
  // this zone stand for access from outside the organisation.
  std::string org, other, zone;
};

TEST_F(DisplaysTest, BindRefusals) {
  struct Case {
    int slot;
    std::string orientation;
    std::string message;
  };
  // Slots count from 1, so 0 and 5 are the nearest values outside a four-slot canvas. "Landscape"
  // shows that the orientation is matched with its case.
  const Case cases[] = {
      {0, "", "slot 0 is not on this zone's canvas (slots 1 to 4)"},
      {5, "", "slot 5 is not on this zone's canvas (slots 1 to 4)"},
      {1, "Landscape", "orientation must be landscape or portrait"},
      {1, "upright", "orientation must be landscape or portrait"},
  };
  for (const Case& c : cases) {
    try {
      // A call that wrongly succeeds is recorded as a failure without ending the test, so the
      // remaining cases still run.
      svc.displays()->BindDisplay(org, zone, c.slot, "dev", "", c.orientation);
      ADD_FAILURE() << "slot " << c.slot << " " << c.orientation << " accepted";
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.Msg, c.message);
    }
  }
  EXPECT_THROW(svc.displays()->BindDisplay(org, "zone_missing", 1, "dev", "", ""), NotFound);
  // A zone of another organisation gives the same error as a missing one, so the caller cannot
  // tell that it exists.
  EXPECT_THROW(svc.displays()->BindDisplay(other, zone, 1, "dev", "", ""), NotFound);
  // None of the refused calls may leave a row behind.
  EXPECT_EQ(pool->exec("SELECT count(*) FROM display")[0].get<int>(0), 0);
}

TEST_F(DisplaysTest, BindIssuesKeyStoredOnlyAsHash) {
  // The orientation is left empty here, and the landscape expected below is the default that
  // replaces it.
  Display d = svc.displays()->BindDisplay(org, zone, 2, "lobby-tv", "1920x1080", "");
  EXPECT_TRUE(std::regex_match(d.ID, std::regex("disp_[0-9a-f]{16}"))) << d.ID;
  EXPECT_EQ(d.OrgID, org);
  EXPECT_EQ(d.ZoneID, zone);
  EXPECT_EQ(d.SlotNo, 2);
  EXPECT_EQ(d.DeviceID, "lobby-tv");
  EXPECT_EQ(d.Resolution, "1920x1080");
  EXPECT_EQ(d.Orientation, "landscape");
  EXPECT_EQ(d.Status, "bound");
  EXPECT_EQ(d.CreatedAt, clock);
  ASSERT_TRUE(std::regex_match(d.DeviceKey, std::regex("[0-9a-f]{48}"))) << d.DeviceKey;
  EXPECT_EQ(storedHash(d.ID), hashDisplayKey(d.DeviceKey));
  // The one parameter is compared with both columns, so a plain key written in place of its hash,
  // or into the device ID, would be counted.
  EXPECT_EQ(pool->exec("SELECT count(*) FROM display WHERE key_hash = $1 OR device_id = $1", {d.DeviceKey})[0]
                .get<int>(0),
            0);

  // The check returns the display as read from its row, which has no plain key, so DeviceKey comes
  // back empty even though the caller just presented it.
  Display seen = svc.displays()->DisplayForKey(d.ID, d.DeviceKey);
  EXPECT_EQ(seen.ID, d.ID);
  EXPECT_EQ(seen.DeviceKey, "");
  EXPECT_EQ(seen.DeviceID, "lobby-tv");

  // The check works whatever organisation asks, but only with the exact key.
  std::string upper = d.DeviceKey;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Four near misses: the key in upper case, no key, one character too many (49) and one too few
  // (47). The key's text is hashed as given, so none may be normalised into a match.
  for (const std::string& wrong : {upper, std::string(), d.DeviceKey + "0", d.DeviceKey.substr(1)})
    EXPECT_FALSE(keyWorks(d.ID, wrong)) << wrong;
  EXPECT_FALSE(keyWorks("disp_missing", d.DeviceKey));
}

TEST_F(DisplaysTest, RebindKeepsIdentityAndReplacesKey) {
  Display first = svc.displays()->BindDisplay(org, zone, 1, "dev-1", "", "portrait");
  // Moving the clock gives the CreatedAt comparison its meaning: if rebinding wrote a new creation
  // time, it would now be an hour later than the first.
  clock = clock + std::chrono::hours(1);
  Display second = svc.displays()->BindDisplay(org, zone, 1, "dev-2", "800x600", "");
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.CreatedAt, first.CreatedAt);
  EXPECT_EQ(second.DeviceID, "dev-2");
  // An empty orientation on a rebind means landscape again; the earlier portrait is not kept.
  EXPECT_EQ(second.Orientation, "landscape");
  EXPECT_NE(second.DeviceKey, first.DeviceKey);
  EXPECT_FALSE(keyWorks(first.ID, first.DeviceKey));
  EXPECT_TRUE(keyWorks(first.ID, second.DeviceKey));

  // Unbinding: no device, no key, and the last key fails at once.
  Display unbound = svc.displays()->BindDisplay(org, zone, 1, "", "", "");
  // Unbinding keeps the row and its ID, so a later bind of the slot continues the same display.
  EXPECT_EQ(unbound.ID, first.ID);
  EXPECT_EQ(unbound.Status, "unbound");
  EXPECT_EQ(unbound.DeviceID, "");
  EXPECT_EQ(unbound.DeviceKey, "");
  EXPECT_EQ(storedHash(first.ID), "");
  EXPECT_FALSE(keyWorks(first.ID, second.DeviceKey));
  // The stored hash is now empty as well, so an empty key must not be accepted as equal to it.
  EXPECT_FALSE(keyWorks(first.ID, ""));
}

TEST_F(DisplaysTest, BindKeepsKioskAndIntervals) {
  Display d = svc.displays()->BindDisplay(org, zone, 3, "dev", "", "");
  // Written by SQL so that the rebind below starts from kiosk values it did not set itself.
  // BindDisplay has to leave them and the intervals alone.
  pool->exec("UPDATE display SET is_kiosk = true, kiosk_active_entry_id = 'sch_x' WHERE id = $1", {d.ID});
  svc.displays()->SetDisplaySyncIntervals(org, zone, 3, 30, 15);
  Display again = svc.displays()->BindDisplay(org, zone, 3, "dev-b", "", "");
  EXPECT_TRUE(again.IsKiosk);
  EXPECT_EQ(again.KioskActiveEntryID, "sch_x");
  EXPECT_EQ(again.SyncIntervalSec, 30);
  EXPECT_EQ(again.HeartbeatSec, 15);
  EXPECT_TRUE(svc.displays()->DisplayForKey(d.ID, again.DeviceKey).IsKiosk);
}

TEST_F(DisplaysTest, AnotherOrganisationsRowIsNotFound) {
  // A row of another organisation in this zone's slot (the zone checks
  // alone would never let one in) is neither changed nor shown.
  pool->exec(
      "INSERT INTO display (id, org_id, zone_id, slot_no, device_id, status, key_hash) "
      "VALUES ('disp_b', $1, $2, 1, 'theirs', 'bound', 'h')",
      {other, zone});
  // The zone itself belongs to org, so the zone check passes and the refusal has to come from the
  // organisation on the display row.
  EXPECT_THROW(svc.displays()->BindDisplay(org, zone, 1, "mine", "", ""), NotFound);
  EXPECT_THROW(svc.displays()->SetDisplaySettings(org, zone, 1, "1x1", ""), NotFound);
  EXPECT_THROW(svc.displays()->SetDisplaySyncIntervals(org, zone, 1, 1, 1), NotFound);
  EXPECT_THROW(svc.displays()->RotateDisplayKey(org, zone, 1), NotFound);
  EXPECT_TRUE(svc.displays()->ListDisplays(org, zone).empty());
  EXPECT_TRUE(svc.displays()->ListDisplaysForHalvoSync(org, zone).empty());
  auto row = pool->exec("SELECT device_id, key_hash FROM display WHERE id = 'disp_b'")[0];
  EXPECT_EQ(row.get<std::string>(0), "theirs");
  EXPECT_EQ(row.get<std::string>(1), "h");
}

TEST_F(DisplaysTest, ListsInSlotOrder) {
  EXPECT_TRUE(svc.displays()->ListDisplays(org, zone).empty());
  EXPECT_THROW(svc.displays()->ListDisplays(org, "zone_missing"), NotFound);
  EXPECT_THROW(svc.displays()->ListDisplays(other, zone), NotFound);
  // The list for relay boxes treats an unknown zone as empty, whereas ListDisplays throws NotFound
  // for it.
  EXPECT_TRUE(svc.displays()->ListDisplaysForHalvoSync(org, "zone_missing").empty());

  // Slots are filled in the order 4, 2, 1, so a list in order of creation would fail. Slot 2 gets
  // its row from settings alone and is listed unbound; slot 3 never gets one, which leaves three
  // entries.
  Display four = svc.displays()->BindDisplay(org, zone, 4, "d4", "", "");
  svc.displays()->SetDisplaySettings(org, zone, 2, "", "portrait");
  Display one = svc.displays()->BindDisplay(org, zone, 1, "d1", "", "");
  svc.displays()->SetDisplaySyncIntervals(org, zone, 1, 10, 20);
  // Slot 1 of a second zone in the same organisation is bound too, and must not show up in the
  // first zone's lists.
  std::string zoneB = makeZone(org, "zone_b");
  svc.displays()->BindDisplay(org, zoneB, 1, "elsewhere", "", "");

  std::vector<Display> all = svc.displays()->ListDisplays(org, zone);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].SlotNo, 1);
  EXPECT_EQ(all[1].SlotNo, 2);
  EXPECT_EQ(all[1].Status, "unbound");
  EXPECT_EQ(all[2].SlotNo, 4);
  for (const Display& d : all) EXPECT_EQ(d.DeviceKey, "");

  std::vector<HalvoDisplaySync> sync = svc.displays()->ListDisplaysForHalvoSync(org, zone);
  ASSERT_EQ(sync.size(), 3u);
  EXPECT_EQ(sync[0].ID, one.ID);
  // The relay list carries the hash of the key issued at binding, so a presented key can be
  // checked against it without the plain key.
  EXPECT_EQ(sync[0].KeyHash, hashDisplayKey(one.DeviceKey));
  EXPECT_EQ(sync[0].SyncIntervalSec, 10);
  EXPECT_EQ(sync[0].HeartbeatSec, 20);
  EXPECT_EQ(sync[1].KeyHash, "");
  EXPECT_EQ(sync[2].ID, four.ID);
  EXPECT_EQ(sync[2].SlotNo, 4);
  EXPECT_TRUE(svc.displays()->ListDisplaysForHalvoSync(other, zone).empty());
}

TEST_F(DisplaysTest, SettingsCreateUnboundRowOrChangeOnlyTheirFields) {
  Display fresh = svc.displays()->SetDisplaySettings(org, zone, 2, "3840x2160", "portrait");
  EXPECT_EQ(fresh.Status, "unbound");
  EXPECT_EQ(fresh.DeviceID, "");
  EXPECT_EQ(fresh.Resolution, "3840x2160");
  EXPECT_EQ(fresh.Orientation, "portrait");
  // The settings call created this row, so its creation time comes from the test clock.
  EXPECT_EQ(fresh.CreatedAt, clock);
  EXPECT_EQ(storedHash(fresh.ID), "");

  Display bound = svc.displays()->BindDisplay(org, zone, 1, "dev", "", "portrait");
  // Both settings are written on each call: the empty orientation turns the bound portrait into
  // landscape. Device, status and key stay, which the old key still working confirms.
  Display changed = svc.displays()->SetDisplaySettings(org, zone, 1, "1280x720", "");
  EXPECT_EQ(changed.ID, bound.ID);
  EXPECT_EQ(changed.Status, "bound");
  EXPECT_EQ(changed.DeviceID, "dev");
  EXPECT_EQ(changed.Resolution, "1280x720");
  EXPECT_EQ(changed.Orientation, "landscape");
  EXPECT_EQ(changed.DeviceKey, "");
  EXPECT_TRUE(keyWorks(bound.ID, bound.DeviceKey));

  try {
    svc.displays()->SetDisplaySettings(org, zone, 5, "", "");
    ADD_FAILURE() << "slot 5 accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.Msg, "slot 5 is not on this zone's canvas (slots 1 to 4)");
  }
  EXPECT_THROW(svc.displays()->SetDisplaySettings(org, zone, 1, "", "sideways"), ValidationError);
  EXPECT_THROW(svc.displays()->SetDisplaySettings(other, zone, 1, "", ""), NotFound);
}

TEST_F(DisplaysTest, SyncIntervals) {
  // Unlike the settings, intervals do not create a row for an empty slot.
  EXPECT_THROW(svc.displays()->SetDisplaySyncIntervals(org, zone, 1, 30, 30), NotFound);
  svc.displays()->BindDisplay(org, zone, 1, "dev", "", "");
  // A year in seconds (86400 x 365 = 31,536,000) is stored as given, so large values are not cut
  // down or refused.
  Display set = svc.displays()->SetDisplaySyncIntervals(org, zone, 1, 30, 86400 * 365);
  EXPECT_EQ(set.SyncIntervalSec, 30);
  EXPECT_EQ(set.HeartbeatSec, 86400 * 365);
  json::Value j = set;
  EXPECT_EQ(j["syncIntervalSec"], 30);

  // Zero is a valid value that returns to the player's default, and the JSON then drops both
  // members instead of writing 0.
  Display cleared = svc.displays()->SetDisplaySyncIntervals(org, zone, 1, 0, 0);
  j = cleared;
  EXPECT_FALSE(j.contains("syncIntervalSec"));
  EXPECT_FALSE(j.contains("heartbeatSec"));

  // Each pair has one negative value and one valid zero, so both arguments must be checked on
  // their own.
  for (auto [s, h] : {std::pair{-1, 0}, std::pair{0, -1}}) {
    try {
      svc.displays()->SetDisplaySyncIntervals(org, zone, 1, s, h);
      ADD_FAILURE() << s << " " << h << " accepted";
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.Msg, "syncIntervalSec and heartbeatSec must be 0 or positive");
    }
  }
  EXPECT_THROW(svc.displays()->SetDisplaySyncIntervals(other, zone, 1, 5, 5), NotFound);
}

TEST_F(DisplaysTest, RotateReplacesOnlyTheKey) {
  EXPECT_THROW(svc.displays()->RotateDisplayKey(org, zone, 1), NotFound);
  EXPECT_THROW(svc.displays()->RotateDisplayKey(org, "zone_missing", 1), NotFound);
  // Creates a row without a device, so the refusal changes from NotFound (no row) to a
  // ValidationError (a row with nothing bound).
  svc.displays()->SetDisplaySettings(org, zone, 1, "", "");
  try {
    svc.displays()->RotateDisplayKey(org, zone, 1);
    ADD_FAILURE() << "unbound slot rotated";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.Msg, "slot 1 has no device bound; nothing to rotate");
  }
  // The refused rotation must not have stored a hash; otherwise the unbound display would have a
  // key.
  EXPECT_EQ(storedHash(svc.displays()->ListDisplays(org, zone)[0].ID), "");

  Display bound = svc.displays()->BindDisplay(org, zone, 2, "dev", "640x480", "portrait");
  // The device and settings given at binding must come back unchanged, and the old key stops
  // working as soon as the new one is issued, with no overlap.
  Display rotated = svc.displays()->RotateDisplayKey(org, zone, 2);
  EXPECT_EQ(rotated.ID, bound.ID);
  EXPECT_EQ(rotated.DeviceID, "dev");
  EXPECT_EQ(rotated.Resolution, "640x480");
  EXPECT_EQ(rotated.Orientation, "portrait");
  EXPECT_EQ(rotated.Status, "bound");
  ASSERT_TRUE(std::regex_match(rotated.DeviceKey, std::regex("[0-9a-f]{48}")));
  EXPECT_NE(rotated.DeviceKey, bound.DeviceKey);
  EXPECT_FALSE(keyWorks(bound.ID, bound.DeviceKey));
  EXPECT_TRUE(keyWorks(bound.ID, rotated.DeviceKey));
  EXPECT_THROW(svc.displays()->RotateDisplayKey(other, zone, 2), NotFound);
}

}  // namespace
}  // namespace velora::domain
