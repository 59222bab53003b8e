// The touch kiosk: the kiosk flag, the menu, choices and stops.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/domain_test_support.hpp"
#include "domain/errors.hpp"
#include "domain/kiosk_service.hpp"
#include "domain/schedules_service.hpp"
#include "domain/service.hpp"
#include "json/json.hpp"

namespace velora::domain {
namespace {


// Checks the touch kiosk through svc.kiosks(): the flag, the menu, choosing and stopping. A test
// first calls makeZones, whose rows the other helpers refer to; it stays out of SetUp so that a
// test can pick the time zone. It then flags a kiosk, adds programs and sets `clock`, the time the
// service reads, to move through a choice. Outcomes are checked in the answers and in the display
// and schedule rows. The `at` helper dereferences the parsed time, so it needs valid text.
timeutil::Instant at(const char* rfc3339) { return *timeutil::parseRFC3339(rfc3339); }

// Runs f and gives the text of its ValidationError, or "" when f finishes. Other exceptions,
// NotFound among them, pass through and fail the test, so comparing with a text also proves the
// kind of refusal.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValidationError& e) {
    return e.Msg;
  }
  return "";
}

// Organisation "org1" with site "site_1" (time zone as given) and zone
// "zone_1" (two slots): display "disp_1" bound on slot 1, "disp_2" unbound
// on slot 2. "org2" has its own site, zone and display.
class KioskTest : public testsupport::DomainTest {
 protected:
  void SetUp() override {
    testsupport::DomainTest::SetUp();
    // Without this check the inserts would run even after the base had skipped or failed, as that
    // ends just the base's function.
    if (IsSkipped() || HasFatalFailure()) return;
    makeOrg("org1");
    makeOrg("org2");
  }

  // Sites come before zones and zones before displays, because each row names the one before. The
  // display of org2 lets tests ask for something that exists but belongs to someone else.
  void makeZones(const std::string& timezone = "UTC") {
    addSite("site_1", "org1", timezone);
    addZone("zone_1", "org1", "site_1");
    addDisplay("disp_1", "org1", "zone_1", 1, true);
    addDisplay("disp_2", "org1", "zone_1", 2, false);
    addSite("site_2", "org2", "UTC");
    addZone("zone_2", "org2", "site_2");
    addDisplay("disp_9", "org2", "zone_2", 1, true);
  }

  // The ID doubles as the name: $1 fills both columns.
  void addSite(const std::string& id, const std::string& org, const std::string& tz) {
    pool->exec("INSERT INTO site (id, org_id, name, timezone) VALUES ($1, $2, $1, $3)", {id, org, tz});
  }
  void addZone(const std::string& id, const std::string& org, const std::string& site) {
    pool->exec("INSERT INTO zone (id, org_id, site_id, name, canvas) VALUES ($1, $2, $3, $1, $4)",
               {id, org, site, pg::Json{json::encode(json::Value(GridCanvas(2, 1)))}});
  }
  // A bound display gets a device ID and a key hash of 64 characters, an unbound one empty text
  // for both.
  void addDisplay(const std::string& id, const std::string& org, const std::string& zone, int slot, bool bound) {
    pool->exec(
        "INSERT INTO display (id, org_id, zone_id, slot_no, device_id, status, key_hash) VALUES ($1, $2, $3, $4, $5, "
        "$6, $7)",
        {id, org, zone, slot, bound ? "dev-" + id : "", bound ? "bound" : "unbound", bound ? std::string(64, 'a') : ""});
  }
  // A program of zone_1 with `scenes` scenes, created at minute `minute` of
  // 2026-06-01 07:00 UTC (so that creation order is fixed).
  void addProgram(const std::string& id, const std::string& title, const std::string& status, bool needsReview = false,
                  int scenes = 1, const std::string& cover = "", const std::string& category = "",
                  const std::string& summary = "", const std::string& zone = "zone_1", const std::string& org = "org1") {
    // The counter is static and runs on across tests in one process, so later programs are always
    // newer; tests can rely on the order but not on the exact minute.
    static int minute = 0;
    ++minute;
    // An empty cover is stored as NULL rather than as an empty ID, and $10 sets both the creation
    // and the update time.
    pool->exec(
        "INSERT INTO program (id, org_id, zone_id, title, status, slot_count, needs_review, cover_media_id, category, "
        "summary, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, 2, $6, $7, $8, $9, $10, $10)",
        {id, org, zone, title, status, needsReview, cover.empty() ? pg::Param(std::nullopt) : pg::Param(cover),
         category, summary, at("2026-06-01T07:00:00Z") + std::chrono::minutes(minute)});
    // Scene IDs derive from the program's, as in "prg_a_s1", and their number is what the menu
    // shows as itemCount.
    for (int s = 1; s <= scenes; ++s)
      pool->exec("INSERT INTO scene (id, org_id, program_id, seq, duration_sec) VALUES ($1, $2, $3, $4, 10)",
                 {id + "_s" + std::to_string(s), org, id, s});
  }
  void addMedia(const std::string& id, const std::string& org, const std::string& status = "approved") {
    // Gives each media item its own checksum: the count is padded with zeros to 64 digits, so item
    // 12 has 62 zeros before "12". Decimal digits are valid hex, which keeps the usual checksum
    // form.
    static int n = 0;
    ++n;
    std::string hex = std::to_string(n);
    hex = std::string(64 - hex.size(), '0') + hex;
    pool->exec(
        "INSERT INTO media (id, org_id, name, type, file_url, checksum, moderation_status) VALUES ($1, $2, $1, "
        "'image', $3, $4, $5)",
        {id, org, "https://cdn.example/" + id + ".png", "sha256:" + hex, status});
  }
  // The column is NULL when no choice is stored; COALESCE turns that into "", so tests can compare
  // plain strings.
  std::string activeEntry(const std::string& display) {
    pg::Result r = pool->exec("SELECT COALESCE(kiosk_active_entry_id, '') FROM display WHERE id = $1", {display});
    return r[0].get<std::string>(0);
  }
  // Counts the entries of every zone and organisation, so leftovers anywhere would show.
  int entryCount() {
    return static_cast<int>(pool->exec("SELECT count(*) FROM schedule_entry")[0].get<std::int64_t>(0));
  }
};

TEST_F(KioskTest, OneKioskPerZone) {
  makeZones();
  addZone("zone_3", "org1", "site_1");
  addDisplay("disp_3", "org1", "zone_3", 1, true);

  Display d = svc.kiosks()->SetKiosk("org1", "disp_1", true);
  EXPECT_EQ(d.ID, "disp_1");
  EXPECT_TRUE(d.IsKiosk);
  EXPECT_EQ(d.Status, "bound");
  // Read with a default of false, so a missing member fails the comparison instead of throwing.
  EXPECT_EQ(json::Value(d).value("isKiosk", false), true);
  // Setting it again changes nothing and is no conflict with itself.
  EXPECT_TRUE(svc.kiosks()->SetKiosk("org1", "disp_1", true).IsKiosk);

  // The database's unique rule refuses the second kiosk, and SetKiosk turns that error into this
  // text. The read that follows shows the flag was not stored.
  EXPECT_EQ(refusal([&] { svc.kiosks()->SetKiosk("org1", "disp_2", true); }),
            "this zone already has a touch kiosk; turn that one off first");
  EXPECT_FALSE(svc.kiosks()->getDisplayByID("org1", "disp_2").IsKiosk);
  // A kiosk in another zone does not collide.
  EXPECT_TRUE(svc.kiosks()->SetKiosk("org1", "disp_3", true).IsKiosk);

  // Another organisation's display, or none at all, is not found.
  EXPECT_THROW(svc.kiosks()->SetKiosk("org1", "disp_9", true), NotFound);
  // Clearing a flag is held to the organisation just as setting one is.
  EXPECT_THROW(svc.kiosks()->SetKiosk("org2", "disp_1", false), NotFound);
  EXPECT_THROW(svc.kiosks()->SetKiosk("org1", "disp_nope", true), NotFound);
  EXPECT_THROW(svc.kiosks()->getDisplayByID("org2", "disp_1"), NotFound);

  // Clearing the flag keeps a running choice; then the other display may be the kiosk.
  pool->exec("UPDATE display SET kiosk_active_entry_id = 'sch_x' WHERE id = 'disp_1'");
  // SetKiosk updates the flag alone and reads the row again, so the reference planted above comes
  // back unchanged although no such entry exists.
  d = svc.kiosks()->SetKiosk("org1", "disp_1", false);
  EXPECT_FALSE(d.IsKiosk);
  EXPECT_EQ(d.KioskActiveEntryID, "sch_x");
  EXPECT_TRUE(svc.kiosks()->SetKiosk("org1", "disp_2", true).IsKiosk);
}

TEST_F(KioskTest, OnlyKioskDisplaysServeKioskOperations) {
  makeZones();
  addProgram("prg_a", "A", "published");
  const std::string msg = "this display is not set up as a touch kiosk";
  // The display exists but lacks the flag. All three operations check that before anything else,
  // which is why no entry may be left behind.
  EXPECT_EQ(refusal([&] { svc.kiosks()->KioskMenu("org1", "disp_1"); }), msg);
  EXPECT_EQ(refusal([&] { svc.kiosks()->KioskSelect("org1", "disp_1", "prg_a", 5); }), msg);
  EXPECT_EQ(refusal([&] { svc.kiosks()->KioskStop("org1", "disp_1"); }), msg);
  EXPECT_EQ(entryCount(), 0);

  // Here the display is a proper kiosk of org2, so NotFound can come only from asking on behalf of
  // org1.
  svc.kiosks()->SetKiosk("org2", "disp_9", true);
  EXPECT_THROW(svc.kiosks()->KioskMenu("org1", "disp_9"), NotFound);
  EXPECT_THROW(svc.kiosks()->KioskSelect("org1", "disp_9", "prg_a", 5), NotFound);
  EXPECT_THROW(svc.kiosks()->KioskStop("org1", "disp_9"), NotFound);
}

TEST_F(KioskTest, MenuShowsReadyProgramsWithCovers) {
  makeZones();
  svc.kiosks()->SetKiosk("org1", "disp_1", true);
  addMedia("med_cover", "org1");
  addMedia("med_default", "org1");
  addMedia("med_pending", "org1", "pending");
  // Belongs to org2, so reading it for org1 fails; prg_d uses it as its cover.
  addMedia("med_other", "org2");
  addProgram("prg_a", "Alpha", "published", false, 3, "med_cover", "Art", "Old masters");
  // This draft and the published program still awaiting review must both be missing from the menu.
  addProgram("prg_draft", "Draft", "draft");
  addProgram("prg_review", "Review", "published", true);
  addProgram("prg_b", "Beta", "published");
  // The cover's own review state is not consulted.
  addProgram("prg_c", "Gamma", "published", false, 1, "med_pending");
  // A cover that the organisation can't read falls back to the default cover.
  addProgram("prg_d", "Delta", "published", false, 2, "med_other");
  // Only the maximum viewing time is changed, so the minimum of 1 checked further down is the
  // stored default.
  pool->exec("UPDATE zone SET venue_name = 'North Wing', gallery_duration_max_min = 20 WHERE id = 'zone_1'");
  pool->exec("UPDATE organizations SET default_cover_media_id = 'med_default' WHERE id = 'org1'");

  domain::KioskMenu m = svc.kiosks()->KioskMenu("org1", "disp_1");
  EXPECT_EQ(m.ZoneID, "zone_1");
  EXPECT_EQ(m.ScreenCount, 2);  // the unbound display row counts
  EXPECT_EQ(m.Gallery.VenueName, "North Wing");
  EXPECT_EQ(m.Gallery.GalleryDurationMaxMin, 20);
  EXPECT_FALSE(m.Active);
  // Six programs were added and four remain, in creation order. Asserted, because the lines below
  // index into the list.
  ASSERT_EQ(m.Programs.size(), 4u);
  EXPECT_EQ(m.Programs[0], (KioskMenuProgram{"prg_a", "Alpha", "Art", "Old masters", 3,
                                             "https://cdn.example/med_cover.png"}));
  // Without a cover of its own the card takes the organisation's default cover.
  EXPECT_EQ(m.Programs[1], (KioskMenuProgram{"prg_b", "Beta", "", "", 1, "https://cdn.example/med_default.png"}));
  EXPECT_EQ(m.Programs[2].ID, "prg_c");
  EXPECT_EQ(m.Programs[2].CoverFileURL, "https://cdn.example/med_pending.png");
  EXPECT_EQ(m.Programs[3].ID, "prg_d");
  EXPECT_EQ(m.Programs[3].ItemCount, 2);
  // The failed read of org2's item gives an empty link, which the default cover then fills; the
  // menu as a whole does not fail.
  EXPECT_EQ(m.Programs[3].CoverFileURL, "https://cdn.example/med_default.png");

  json::Value j = m;
  std::vector<std::string> keys;
  // The JSON object keeps insertion order, so the keys can be checked by position.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(keys.front(), "zoneId");
  // The gallery settings are spliced in at the menu's own level, directly after zoneId, not nested
  // under a member of their own.
  EXPECT_EQ(keys[1], "idleMode");
  EXPECT_EQ(keys[keys.size() - 2], "screenCount");
  // With no running choice "active" is left out, which makes "programs" the last key.
  EXPECT_EQ(keys.back(), "programs");
  EXPECT_EQ(j["venueName"], "North Wing");
  EXPECT_EQ(j["galleryDurationMinMin"], 1);
  EXPECT_EQ(json::encode(j["programs"][1]),
            R"({"id":"prg_b","title":"Beta","itemCount":1,"coverFileUrl":"https://cdn.example/med_default.png"})");

  // Without a default cover a program without its own shows none.
  pool->exec("UPDATE organizations SET default_cover_media_id = NULL WHERE id = 'org1'");
  m = svc.kiosks()->KioskMenu("org1", "disp_1");
  EXPECT_EQ(m.Programs[1].CoverFileURL, "");
  // A card without any cover drops the member altogether rather than writing an empty link.
  EXPECT_EQ(json::encode(json::Value(m.Programs[1])), R"({"id":"prg_b","title":"Beta","itemCount":1})");
}

TEST_F(KioskTest, MenuOfZoneWithoutReadyProgramsHasEmptyList) {
  makeZones();
  svc.kiosks()->SetKiosk("org1", "disp_1", true);
  addProgram("prg_draft", "Draft", "draft");
  // Clients can count on "programs" being a list even with nothing to show, while "active" is
  // absent rather than null.
  json::Value j = svc.kiosks()->KioskMenu("org1", "disp_1");
  ASSERT_TRUE(j.contains("programs"));
  EXPECT_TRUE(j["programs"].is_array());
  EXPECT_TRUE(j["programs"].empty());
  EXPECT_FALSE(j.contains("active"));
}

TEST_F(KioskTest, SelectClampsToTheZoneLimitsAndReplacesTheChoice) {
  makeZones();
  svc.kiosks()->SetKiosk("org1", "disp_1", true);
  addProgram("prg_a", "Alpha", "published");
  clock = at("2026-06-01T10:00:00Z");
  // Limits 1 to 15 (the stored defaults).
  struct Case {
    // The minutes the visitor asks for.
    int asked;
    // The minutes the choice should really last after clamping.
    int runs;
  };
  std::string previous;
  // With limits 1 and 15, asking for 0 or -5 gives 1, 60 gives 15, and 7 and the limit 15 itself
  // pass unchanged.
  for (Case c : {Case{0, 1}, Case{60, 15}, Case{-5, 1}, Case{7, 7}, Case{15, 15}}) {
    SCOPED_TRACE(c.asked);
    KioskActive a = svc.kiosks()->KioskSelect("org1", "disp_1", "prg_a", c.asked);
    EXPECT_EQ(a.ProgramID, "prg_a");
    EXPECT_EQ(a.ProgramTitle, "Alpha");
    EXPECT_EQ(a.EndsAt, clock + std::chrono::minutes(c.runs));
    std::string entry = activeEntry("disp_1");
    // The clock stands still in this loop, so consecutive choices would overlap; a new entry can
    // be stored only because the old one is deleted first.
    EXPECT_NE(entry, previous);
    // The earlier override is gone; only the new one is stored.
    EXPECT_EQ(entryCount(), 1);
    pg::Result r = pool->exec(
        "SELECT kind, starts_local, ends_local, recurrence, ends_at_precise FROM schedule_entry WHERE id = $1",
        {entry});
    ASSERT_EQ(r.rows(), 1);
    EXPECT_EQ(r[0].get<std::string>(0), "override");
    EXPECT_EQ(r[0].get<std::string>(1), "2026-06-01T10:00");
    // The local end is cut to the minute, while ends_at_precise, compared below, holds the exact
    // end.
    EXPECT_EQ(r[0].get<std::string>(2), localMinuteText(a.EndsAt, timeutil::findZone("UTC")));
    EXPECT_EQ(r[0].get<std::string>(3), "none");
    EXPECT_EQ(r[0].get<timeutil::Instant>(4), a.EndsAt);
    previous = entry;
  }

  // A zone whose minimum is 0 turns a choice of 0 minutes into an empty range.
  pool->exec("UPDATE zone SET gallery_duration_min_min = 0 WHERE id = 'zone_1'");
  // 0 now passes the clamp, so start and end both fall on 10:00 and the schedule refuses the
  // entry.
  EXPECT_EQ(refusal([&] { svc.kiosks()->KioskSelect("org1", "disp_1", "prg_a", 0); }),
            "the end must be after the start");
}

TEST_F(KioskTest, ChoiceEndsAtTheMinuteOfItsExactEnd) {
  makeZones("Europe/Berlin");  // UTC+2 in June
  svc.kiosks()->SetKiosk("org1", "disp_1", true);
  addProgram("prg_a", "Alpha", "published");
  // The 40 seconds past the minute are what separates the exact end from the minute the zone plays
  // by.
  clock = at("2026-06-01T10:00:40Z");
  KioskActive a = svc.kiosks()->KioskSelect("org1", "disp_1", "prg_a", 5);
  EXPECT_EQ(a.EndsAt, at("2026-06-01T10:05:40Z"));
  EXPECT_EQ(json::encode(json::Value(a)),
            R"({"programId":"prg_a","programTitle":"Alpha","endsAt":"2026-06-01T10:05:40Z"})");

  // Joins the entry with its occurrence to compare the local texts with the instants computed from
  // them.
  pg::Result r = pool->exec(
      "SELECT e.starts_local, e.ends_local, lower(o.during), upper(o.during) FROM schedule_entry e JOIN "
      "schedule_occurrence o ON o.entry_id = e.id WHERE e.id = $1",
      {activeEntry("disp_1")});
  ASSERT_EQ(r.rows(), 1);
  // 10:00:40 UTC is 12:00:40 in Berlin and loses its seconds, so the occurrence starts at
  // 10:00:00, slightly before the choice was made.
  EXPECT_EQ(r[0].get<std::string>(0), "2026-06-01T12:00");
  EXPECT_EQ(r[0].get<std::string>(1), "2026-06-01T12:05");
  EXPECT_EQ(r[0].get<timeutil::Instant>(2), at("2026-06-01T10:00:00Z"));
  // The occurrence ends at 10:05:00, 40 seconds before the end told to the visitor.
  EXPECT_EQ(r[0].get<timeutil::Instant>(3), at("2026-06-01T10:05:00Z"));

  // One second before the ending minute the choice still runs, and the menu gives the same exact
  // end as KioskSelect did.
  clock = at("2026-06-01T10:04:59Z");
  domain::KioskMenu m = svc.kiosks()->KioskMenu("org1", "disp_1");
  ASSERT_TRUE(m.Active);
  EXPECT_EQ(*m.Active, a);
  EXPECT_EQ(json::Value(m)["active"]["endsAt"], "2026-06-01T10:05:40Z");

  // From 10:05:00 the choice is over, though its exact end of 10:05:40 is still ahead. The direct
  // call throws NotFound; the menu catches that and shows no choice.
  clock = at("2026-06-01T10:05:00Z");
  EXPECT_FALSE(svc.kiosks()->KioskMenu("org1", "disp_1").Active);
  EXPECT_THROW(svc.kiosks()->activeKioskEntry("org1", "zone_1", activeEntry("disp_1")), NotFound);
}

TEST_F(KioskTest, SelectPassesOnTheScheduleRefusals) {
  makeZones();
  svc.kiosks()->SetKiosk("org1", "disp_1", true);
  addProgram("prg_a", "Alpha", "published");
  addProgram("prg_draft", "Draft", "draft");
  addProgram("prg_b", "Beta", "published");
  clock = at("2026-06-01T10:00:00Z");
  EXPECT_EQ(refusal([&] { svc.kiosks()->KioskSelect("org1", "disp_1", "prg_draft", 5); }),
            "publish the program before scheduling it");
  // The entry is created before the display is updated, so a refused choice leaves no reference.
  EXPECT_EQ(activeEntry("disp_1"), "");

  // An override that the console placed on the zone blocks the choice.
  svc.schedules()->CreateEntry("org1", "zone_1", "override", "prg_b", "2026-06-01T09:00", "2026-06-01T11:00", "none",
                               "");
  // The console's override from 09:00 to 11:00 covers the wanted 10:00 to 10:05. Just the start of
  // the message is compared, so the rest of its wording may change.
  std::string msg = refusal([&] { svc.kiosks()->KioskSelect("org1", "disp_1", "prg_a", 5); });
  EXPECT_EQ(msg.rfind("this overlaps the override \"Beta\"", 0), 0u) << msg;
  EXPECT_EQ(activeEntry("disp_1"), "");
  // The one entry left is the console's; the refused choice stored nothing.
  EXPECT_EQ(entryCount(), 1);
}

TEST_F(KioskTest, StopEndsTheChoice) {
  makeZones();
  svc.kiosks()->SetKiosk("org1", "disp_1", true);
  addProgram("prg_a", "Alpha", "published");
  clock = at("2026-06-01T10:00:00Z");

  // Nothing running: nothing happens.
  svc.kiosks()->KioskStop("org1", "disp_1");
  // KioskStop returns early when no entry is remembered, so this is no error.
  EXPECT_EQ(activeEntry("disp_1"), "");

  svc.kiosks()->KioskSelect("org1", "disp_1", "prg_a", 5);
  // Asserted, as the empty reference after the stop proves nothing unless one was set before.
  ASSERT_NE(activeEntry("disp_1"), "");
  svc.kiosks()->KioskStop("org1", "disp_1");
  EXPECT_EQ(activeEntry("disp_1"), "");
  // Stopping removes the schedule entry itself, not just the display's reference to it.
  EXPECT_EQ(entryCount(), 0);
  EXPECT_FALSE(svc.kiosks()->KioskMenu("org1", "disp_1").Active);

  // The console deleted the entry: the menu shows no choice, and stopping
  // still clears the display's reference.
  svc.kiosks()->KioskSelect("org1", "disp_1", "prg_a", 5);
  std::string entry = activeEntry("disp_1");
  // Deleting through the schedule bypasses the kiosk, so the display goes on naming an entry that
  // no longer exists.
  svc.schedules()->DeleteEntry("org1", entry);
  EXPECT_FALSE(svc.kiosks()->KioskMenu("org1", "disp_1").Active);
  // KioskStop catches the NotFound of the missing entry and goes on to clear the reference.
  svc.kiosks()->KioskStop("org1", "disp_1");
  EXPECT_EQ(activeEntry("disp_1"), "");

  // A choice after a deleted one works as well.
  svc.kiosks()->KioskSelect("org1", "disp_1", "prg_a", 5);
  entry = activeEntry("disp_1");
  svc.schedules()->DeleteEntry("org1", entry);
  // The display still names the deleted entry here. KioskSelect ignores the failed delete, creates
  // a new entry and overwrites the old reference.
  svc.kiosks()->KioskSelect("org1", "disp_1", "prg_a", 3);
  EXPECT_NE(activeEntry("disp_1"), entry);
  EXPECT_EQ(entryCount(), 1);
}

}  // namespace
}  // namespace velora::domain
