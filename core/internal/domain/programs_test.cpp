// The program store against PostgreSQL: creating, reading, saving,
// publishing, reviewing, copying, usage and deletion of programs.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/domain_test_support.hpp"
#include "domain/errors.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"
#include "json/json.hpp"

namespace velora::domain {
namespace {

// Drives the program store through svc.programs() against a real database and compares returned
// programs, refusal messages and raw table rows. SetUp lays down two organisations, one site for
// each and a 2 by 2 zone of org1; the helpers then insert zones, media and schedule entries
// directly with SQL, so a test can choose states such as blocked media without going through the
// service. Time comes from the shared clock, which tests move by hand before a call whose
// timestamp they check. Several tests count rows of whole tables, so they rely on starting without
// programs, scenes or placements from another test.
class ProgramStoreTest : public testsupport::DomainTest {
 protected:
  // The base SetUp has to run first, because the pool, the service and the clock come from it.
  // When it skipped or failed fatally, the inserts below are not attempted.
  void SetUp() override {
    DomainTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    makeOrg("org1");
    makeOrg("org2");
    pool->exec("INSERT INTO site (id, org_id, name) VALUES ('site_1', 'org1', 'Main'), ('site_2', 'org2', 'Other')");
    // Two by two gives slots 1 to 4, the range that slot counts and the slot 7 refusal in later
    // tests depend on.
    zone1 = addZone("org1", "site_1", "Lobby", GridCanvas(2, 2));
  }

  // A zone row with the given canvas (its other columns at their defaults).
  std::string addZone(const std::string& org, const std::string& site, const std::string& name, const Canvas& c) {
    std::string id = newID("zone");
    // Writing the row directly lets a test add a zone for either organisation with whatever canvas
    // it needs. The canvas is encoded by the same JSON conversion as the domain type and bound as
    // a JSON value.
    pool->exec("INSERT INTO zone (id, org_id, site_id, name, canvas) VALUES ($1, $2, $3, $4, $5)",
               {id, org, site, name, pg::Json{json::encode(json::Value(c))}});
    return id;
  }

  // Inserts an item with the given moderation status directly, so no moderator is consulted. The
  // checksum is built from the ID without its first four characters ("med_"), which keeps it
  // different for each item.
  std::string addMedia(const std::string& org, const std::string& status) {
    std::string id = newID("med");
    pool->exec(
        "INSERT INTO media (id, org_id, name, type, file_url, checksum, moderation_status) "
        "VALUES ($1, $2, 'm', 'image', 'https://x/m.png', $3, $4)",
        {id, org, "sha256:" + std::string(48, '0') + id.substr(4), status});
    return id;
  }

  // The kind is "schedule" or "override" in these tests. The hour is fixed and horizon_until is
  // the database's own time, not the test clock, so this suits tests that ask whether an entry
  // exists, not when it plays.
  void addEntry(const std::string& org, const std::string& zone, const std::string& program, const std::string& kind) {
    pool->exec(
        "INSERT INTO schedule_entry (id, org_id, zone_id, program_id, kind, starts_local, ends_local, horizon_until) "
        "VALUES ($1, $2, $3, $4, $5, '2026-06-01T09:00', '2026-06-01T10:00', now())",
        {newID("sch"), org, zone, program, kind});
  }

  // The statement must take the program ID as its one parameter and return a number in the first
  // column. An aggregate such as count(*) yields a row even when nothing matches, so reading row 0
  // is valid.
  std::int64_t count(const std::string& sql, const std::string& programID) {
    return pool->exec(sql, {programID})[0].get<std::int64_t>(0);
  }
  std::int64_t sceneRows(const std::string& programID) {
    return count("SELECT count(*) FROM scene WHERE program_id = $1", programID);
  }
  // Placements are tied to a program through their scene, hence the join. A placement whose scene
  // row is gone would not be counted here, which is why the deletion test counts the whole table
  // instead.
  std::int64_t placementRows(const std::string& programID) {
    return count("SELECT count(*) FROM placement pl JOIN scene s ON s.id = pl.scene_id WHERE s.program_id = $1",
                 programID);
  }

  // A document of one scene with the given placements.
  static ProgramDoc doc(std::vector<Placement> placements, const std::string& title = "Doc") {
    // The empty transition and the unset empty-slot policy are deliberate gaps: a save is expected
    // to fill them with "cut" and "blank".
    ProgramDoc d;
    d.Title = title;
    d.Loop = true;
    d.Scenes = std::vector<Scene>{Scene{1, 8, "", std::move(placements)}};
    return d;
  }

  // Turns a refusal into its message so that tests can compare the exact text. An empty result
  // means nothing was refused, which fails a comparison with a real message; an exception of
  // another type passes through and fails the test.
  static std::string refusal(const std::function<void()>& f) {
    try {
      f();
    } catch (const ValidationError& e) {
      return e.Msg;
    }
    return "";
  }

  std::string zone1;
};

TEST_F(ProgramStoreTest, CreateGivesOneDefaultSceneAndReadsBackTheSame) {
  // The surrounding spaces check that the title is trimmed before it is stored.
  Program p = svc.programs()->CreateProgram("org1", zone1, "  Spring show ");
  EXPECT_EQ(p.ID.substr(0, 4), "prg_");
  EXPECT_EQ(p.OrgID, "org1");
  EXPECT_EQ(p.ZoneID, zone1);
  EXPECT_EQ(p.Title, "Spring show");
  EXPECT_TRUE(p.Loop);
  EXPECT_EQ(p.EmptySlotPolicy, "blank");
  EXPECT_EQ(p.Status, "draft");
  EXPECT_FALSE(p.NeedsReview);
  EXPECT_EQ(p.SlotCount, 4);
  EXPECT_EQ(p.SceneCount, 1);
  EXPECT_EQ(p.CreatedAt, clock);
  EXPECT_EQ(p.UpdatedAt, clock);
  ASSERT_TRUE(p.Scenes);
  EXPECT_EQ(*p.Scenes, (std::vector<Scene>{Scene{1, 10, "cut", {}}}));

  Program got = svc.programs()->GetProgram("org1", p.ID);
  // Comparing the encoded JSON covers every serialised field at once, so the program returned by
  // the creation must match what a fresh read gives.
  EXPECT_EQ(json::encode(json::Value(got)), json::encode(json::Value(p)));

  // Space and tab are both trimmed, which leaves an empty title.
  EXPECT_EQ(refusal([&] { svc.programs()->CreateProgram("org1", zone1, " \t "); }), "a program needs a title");
  // 121 characters is the shortest length over the limit of 120.
  EXPECT_EQ(refusal([&] { svc.programs()->CreateProgram("org1", zone1, std::string(121, 't')); }),
            "the title is longer than 120 characters");
  EXPECT_THROW(svc.programs()->CreateProgram("org1", "zone_missing", "X"), NotFound);
  // The zone exists but belongs to org1, so for org2 it counts as unknown.
  EXPECT_THROW(svc.programs()->CreateProgram("org2", zone1, "X"), NotFound);
  // Nothing was stored by the refusals.
  EXPECT_EQ(pool->exec("SELECT count(*) FROM program")[0].get<std::int64_t>(0), 1);
}

TEST_F(ProgramStoreTest, ListIsByCreationTimeWithoutScenes) {
  EXPECT_TRUE(svc.programs()->ListPrograms("org1", zone1).empty());
  // The first program is created at +5 minutes and the second at +4, so insertion order and
  // creation time disagree. A list ordered by insertion would return them the wrong way round.
  clock = clock + std::chrono::minutes(5);
  Program later = svc.programs()->CreateProgram("org1", zone1, "Later");
  clock = clock - std::chrono::minutes(1);
  Program earlier = svc.programs()->CreateProgram("org1", zone1, "Earlier");
  // A program in a second zone of the same organisation must not turn up in the list of zone1.
  std::string other = addZone("org1", "site_1", "Hall", GridCanvas(1, 1));
  svc.programs()->CreateProgram("org1", other, "Elsewhere");

  auto list = svc.programs()->ListPrograms("org1", zone1);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, earlier.ID);
  EXPECT_EQ(list[1].ID, later.ID);
  // An unset Scenes is different from an empty list: the scenes were not loaded, while SceneCount
  // still reports the one default scene.
  EXPECT_FALSE(list[0].Scenes);
  EXPECT_EQ(list[0].SceneCount, 1);
  EXPECT_TRUE(json::Value(list[0])["scenes"].is_null());

  EXPECT_THROW(svc.programs()->ListPrograms("org1", "zone_missing"), NotFound);
  EXPECT_THROW(svc.programs()->ListPrograms("org2", zone1), NotFound);
}

TEST_F(ProgramStoreTest, SaveReplacesTheDocumentAndReturnsToDraft) {
  Program p = svc.programs()->CreateProgram("org1", zone1, "Show");
  std::string m1 = addMedia("org1", "approved"), m3 = addMedia("org1", "approved");
  // Both columns are set behind the service's back so that the save has something to change and
  // something to keep: the status must fall back to draft while the review flag stays.
  pool->exec("UPDATE program SET status = 'published', needs_review = true WHERE id = $1", {p.ID});
  // Moving the clock separates the update time from the creation time, so the checks below can
  // tell that just the former changes.
  clock = clock + std::chrono::hours(1);

  // The placements are given out of order, slot 3 before slot 1, and with values to normalise.
  // Slot 1 goes in as "", 0, 2, 2 and must come back as "fit", 1, 2, 2; slot 3 goes in as "fill",
  // 0, 0, 0 and must come back as "fill", 1, 1, 0.
  ProgramDoc d = doc({Placement{3, m3, "fill", 0, 0, 0}, Placement{1, m1, "", 0, 2, 2}}, "  Saved  ");
  d.Category = "art";
  d.Summary = "A walk";
  d.CoverMediaID = m1;
  d.Scenes->push_back(Scene{2, 3.5, "fade", {}});
  Program s = svc.programs()->SaveProgram("org1", p.ID, d);

  EXPECT_EQ(s.Title, "Saved");
  EXPECT_EQ(s.Status, "draft");
  EXPECT_TRUE(s.NeedsReview);  // kept
  EXPECT_EQ(s.UpdatedAt, clock);
  EXPECT_EQ(s.CreatedAt, p.CreatedAt);
  EXPECT_EQ(s.CoverMediaID, m1);
  EXPECT_EQ(s.Category, "art");
  EXPECT_EQ(s.Summary, "A walk");
  // The document left the policy unset, so this is the default being filled in.
  EXPECT_EQ(s.EmptySlotPolicy, "blank");
  EXPECT_EQ(s.SceneCount, 2);
  ASSERT_EQ(s.Scenes->size(), 2u);
  // Placements come back by slot number, normalised.
  EXPECT_EQ(s.Scenes->at(0), (Scene{1, 8, "cut", {Placement{1, m1, "fit", 1, 2, 2}, Placement{3, m3, "fill", 1, 1, 0}}}));
  EXPECT_EQ(s.Scenes->at(1), (Scene{2, 3.5, "fade", {}}));

  // A second save replaces every scene and placement row.
  Program again = svc.programs()->SaveProgram("org1", p.ID, doc({Placement{2, "", "fit", -3, -3, 0}}));
  // The first save left two scenes and two placements. One of each now shows that the old rows
  // were removed, not added to.
  EXPECT_EQ(sceneRows(p.ID), 1);
  EXPECT_EQ(placementRows(p.ID), 1);
  // The second document names no cover, and a save replaces the whole document, so the earlier
  // cover is cleared instead of kept.
  EXPECT_TRUE(again.CoverMediaID.empty());
  // Negative values are raised to 1 just as zeros are.
  EXPECT_EQ(again.Scenes->at(0).Placements.at(0), (Placement{2, "", "fit", 1, 1, 0}));
  // An absent cover or media item is an empty string in the C++ types but NULL in the table; the
  // read and the write have to convert between the two.
  EXPECT_TRUE(pool->exec("SELECT cover_media_id FROM program WHERE id = $1", {p.ID})[0].isNull(0));
  EXPECT_TRUE(pool->exec("SELECT media_id FROM placement")[0].isNull(0));

  EXPECT_THROW(svc.programs()->SaveProgram("org2", p.ID, doc({})), NotFound);
  EXPECT_THROW(svc.programs()->SaveProgram("org1", "prg_missing", doc({})), NotFound);
}

TEST_F(ProgramStoreTest, SaveChecksMediaAndCover) {
  Program p = svc.programs()->CreateProgram("org1", zone1, "Show");
  // One item per moderation state, plus an approved one of org2 that org1 must not be able to use.
  std::string approved = addMedia("org1", "approved"), pending = addMedia("org1", "pending"),
              blocked = addMedia("org1", "blocked"), foreign = addMedia("org2", "approved");
  struct Case {
    const char* name;
    std::string placed, cover, want;
    bool badSlot = false;  // also places slot 7, which the canvas lacks
  };
  // Another organisation's item gives the same message as a missing one, so the answer does not
  // reveal that it exists. In the last case the media and cover are pending too, yet the slot is
  // reported, which fixes the order: layout first, then media.
  const Case cases[] = {
      {"pending media", pending, "", "scene 1 slot 2 uses media that is still waiting for review"},
      {"blocked media", blocked, "", "scene 1 slot 2 uses media that was blocked in review"},
      {"missing media", "med_missing", "", "scene 1 slot 2 uses media that doesn't exist"},
      {"another organisation's media", foreign, "", "scene 1 slot 2 uses media that doesn't exist"},
      {"pending cover", approved, pending, "the cover image is still waiting for review"},
      {"blocked cover", approved, blocked, "the cover image was blocked in review"},
      {"missing cover", approved, foreign, "the cover image doesn't exist"},
      {"validation first", pending, pending, "scene 1 places slot 7, but the zone has slots 1 to 4", true},
  };
  for (const Case& c : cases) {
    // Slot 1 holds approved media in each case, so a refusal about a placement has to name slot 2.
    ProgramDoc d = doc({Placement{1, approved, "fit"}, Placement{2, c.placed, "fit"}});
    if (c.badSlot) d.Scenes->at(0).Placements.push_back(Placement{7, "", "fit"});
    d.CoverMediaID = c.cover;
    EXPECT_EQ(refusal([&] { svc.programs()->SaveProgram("org1", p.ID, d); }), c.want) << c.name;
  }
  // Refusals left the stored program untouched.
  Program got = svc.programs()->GetProgram("org1", p.ID);
  // None of the refused documents, titled "Doc", may have replaced the title or the default scene.
  EXPECT_EQ(got.Title, "Show");
  EXPECT_EQ(*got.Scenes, (std::vector<Scene>{Scene{1, 10, "cut", {}}}));
}

TEST_F(ProgramStoreTest, SaveChecksManyMediaInDocumentOrder) {
  Program p = svc.programs()->CreateProgram("org1", zone1, "Show");
  std::vector<std::string> approved;
  // Forty items fill ten scenes of four slots, one item for each placement: scene 10 slot 4 uses
  // approved[39].
  for (int i = 0; i < 40; ++i) approved.push_back(addMedia("org1", "approved"));
  const std::string blocked = addMedia("org1", "blocked"), pending = addMedia("org1", "pending");
  // The first offending placement in scene order names the error, whatever
  // comes after it.
  auto many = [&](std::string third, std::string fifth) {
    ProgramDoc d = doc({});
    d.Scenes->clear();
    for (int i = 0; i < 10; ++i) {
      std::vector<Placement> pls{Placement{1, approved[4 * i], "fit"}, Placement{2, approved[4 * i + 1], "fit"},
                                 Placement{3, approved[4 * i + 2], "fit"}, Placement{4, approved[4 * i + 3], "fit"}};
      if (i == 3) pls[1].MediaID = third;
      if (i == 5) pls[0].MediaID = fifth;
      d.Scenes->push_back(Scene{i + 1, 5, "cut", pls});
    }
    return d;
  };
  // Both replaced placements are bad here; the one in scene 4 comes first and decides the message,
  // even though the two fail for different reasons.
  EXPECT_EQ(refusal([&] { svc.programs()->SaveProgram("org1", p.ID, many("med_missing", blocked)); }),
            "scene 4 slot 2 uses media that doesn't exist");
  // approved[0] is already placed in scene 1. Using it again in scene 4 is allowed, so the check
  // moves on to the pending item in scene 6.
  EXPECT_EQ(refusal([&] { svc.programs()->SaveProgram("org1", p.ID, many(approved[0], pending)); }),
            "scene 6 slot 1 uses media that is still waiting for review");
  Program saved = svc.programs()->SaveProgram("org1", p.ID, many(approved[0], approved[1]));
  EXPECT_EQ(saved.Scenes->size(), 10u);
  // Placements are stored per slot, so repeated media does not reduce the count: 10 scenes times 4
  // slots.
  EXPECT_EQ(placementRows(p.ID), 40);
}

TEST_F(ProgramStoreTest, SaveThatFailsHalfwayChangesNothing) {
  Program p = svc.programs()->CreateProgram("org1", zone1, "Show");
  // The fourth placement insert fails inside the save's transaction.
  pool->execScript(
      "CREATE FUNCTION refuse_slot4() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.slot_no = 4 THEN RAISE EXCEPTION 'no slot 4'; END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER refuse_slot4 BEFORE INSERT ON placement FOR EACH ROW EXECUTE FUNCTION refuse_slot4();");
  ProgramDoc d = doc({Placement{1, "", "fit"}, Placement{2, "", "fit"}, Placement{3, "", "fit"},
                      Placement{4, "", "fit"}}, "Changed");
  // A database failure surfaces as pg::Error, not as a ValidationError with a message for the
  // user.
  EXPECT_THROW(svc.programs()->SaveProgram("org1", p.ID, d), pg::Error);
  Program got = svc.programs()->GetProgram("org1", p.ID);
  // The old title shows that the program row was rolled back together with its scenes, and the
  // placement count below shows the same for slots 1 to 3.
  EXPECT_EQ(got.Title, "Show");
  EXPECT_EQ(got.Scenes->size(), 1u);
  EXPECT_EQ(placementRows(p.ID), 0);
}

TEST_F(ProgramStoreTest, PublishNeedsReviewedLayoutAndContentEverywhere) {
  Program p = svc.programs()->CreateProgram("org1", zone1, "Show");
  std::string m = addMedia("org1", "approved");
  // Slot 2 has no media. A save accepts that, so unfinished programs can be stored; publishing is
  // where content becomes mandatory, and the "blank" value does not exempt the slot.
  ProgramDoc d = doc({Placement{1, m, "fit"}, Placement{2, "", "blank"}});
  d.Scenes->push_back(Scene{2, 5, "cut", {Placement{4, "", "fit"}}});
  svc.programs()->SaveProgram("org1", p.ID, d);
  EXPECT_EQ(refusal([&] { svc.programs()->PublishProgram("org1", p.ID); }), "scene 1 slot 2 still needs content");

  d.Scenes->at(0).Placements[1].MediaID = m;
  svc.programs()->SaveProgram("org1", p.ID, d);
  // With scene 1 complete, the check has to go on to later scenes and report the next gap.
  EXPECT_EQ(refusal([&] { svc.programs()->PublishProgram("org1", p.ID); }), "scene 2 slot 4 still needs content");

  d.Scenes->at(1).Placements[0].MediaID = m;
  svc.programs()->SaveProgram("org1", p.ID, d);
  clock = clock + std::chrono::minutes(3);
  Program pub = svc.programs()->PublishProgram("org1", p.ID);
  EXPECT_EQ(pub.Status, "published");
  EXPECT_EQ(pub.UpdatedAt, clock);
  // Saving takes it out of play again.
  EXPECT_EQ(svc.programs()->SaveProgram("org1", p.ID, d).Status, "draft");

  // A canvas change of the home zone sends it back to review.
  svc.sites()->ReplaceCanvas("org1", zone1, GridCanvas(4, 1));
  // The 4 by 1 canvas still has slots 1 to 4, so the saved placements stay in range; it is the
  // changed layout that sets the review flag and blocks publishing.
  EXPECT_EQ(refusal([&] { svc.programs()->PublishProgram("org1", p.ID); }),
            "this program needs review after a layout change; confirm it before publishing");
  clock = clock + std::chrono::minutes(1);
  // Confirming clears the flag and moves the update time, but the program stays a draft until it
  // is published separately.
  Program confirmed = svc.programs()->ConfirmReview("org1", p.ID);
  EXPECT_FALSE(confirmed.NeedsReview);
  EXPECT_EQ(confirmed.Status, "draft");
  EXPECT_EQ(confirmed.UpdatedAt, clock);
  EXPECT_EQ(svc.programs()->PublishProgram("org1", p.ID).Status, "published");
  // Confirming leaves the status alone.
  EXPECT_EQ(svc.programs()->ConfirmReview("org1", p.ID).Status, "published");

  // A program whose scenes were all removed underneath cannot be published.
  pool->exec("DELETE FROM scene WHERE program_id = $1", {p.ID});
  // The review flag was cleared above, so this refusal comes from the scene check. Without that
  // check, a program with no scenes has no empty placement and would pass the content check.
  EXPECT_EQ(refusal([&] { svc.programs()->PublishProgram("org1", p.ID); }), "a program needs at least one scene");
}

TEST_F(ProgramStoreTest, CopyGoesOnlyToZonesOfTheSameLayout) {
  Program p = svc.programs()->CreateProgram("org1", zone1, "Show");
  std::string m = addMedia("org1", "approved");
  // The values differ from the defaults so that a copy which dropped one of them would fail the
  // scene comparison below.
  ProgramDoc d = doc({Placement{1, m, "fill", 2, 2, 3}}, "Show");
  d.Category = "art";
  svc.programs()->SaveProgram("org1", p.ID, d);
  svc.programs()->PublishProgram("org1", p.ID);

  std::string twin = addZone("org1", "site_1", "Twin", GridCanvas(2, 2));
  // Four by one has the same number of slots as two by two, which shows that layouts are compared,
  // not just slot counts.
  std::string wide = addZone("org1", "site_1", "Wide hall", GridCanvas(4, 1));
  std::string foreign = addZone("org2", "site_2", "Foreign", GridCanvas(2, 2));

  EXPECT_EQ(refusal([&] { svc.programs()->CopyProgram("org1", p.ID, wide); }),
            "Wide hall has a different layout, so this program can't be copied there");
  // The foreign zone has a matching layout, so ownership alone must refuse it. The next call turns
  // this round: org2 owns the zone but not the program.
  EXPECT_THROW(svc.programs()->CopyProgram("org1", p.ID, foreign), NotFound);
  EXPECT_THROW(svc.programs()->CopyProgram("org2", p.ID, foreign), NotFound);

  clock = clock + std::chrono::hours(2);
  Program c = svc.programs()->CopyProgram("org1", p.ID, twin);
  EXPECT_NE(c.ID, p.ID);
  EXPECT_EQ(c.ZoneID, twin);
  EXPECT_EQ(c.Title, "Show (copy)");
  // The source is published at this point; the copy must not inherit that.
  EXPECT_EQ(c.Status, "draft");
  EXPECT_FALSE(c.NeedsReview);
  EXPECT_EQ(c.SlotCount, 4);
  EXPECT_EQ(c.CreatedAt, clock);
  EXPECT_EQ(c.Category, "art");
  // The scenes are equal in content, including media and placement values, while the row counts
  // below show that each program has its own.
  EXPECT_EQ(*c.Scenes, *svc.programs()->GetProgram("org1", p.ID).Scenes);
  // New scene rows of its own.
  EXPECT_EQ(sceneRows(c.ID), 1);
  EXPECT_EQ(sceneRows(p.ID), 1);

  Program home = svc.programs()->CopyProgram("org1", p.ID, zone1);
  EXPECT_EQ(home.ZoneID, zone1);
  EXPECT_EQ(home.Title, "Show (copy)");
  // The suffix is appended to whatever title the source has, so copying a copy repeats it.
  EXPECT_EQ(svc.programs()->CopyProgram("org1", home.ID, zone1).Title, "Show (copy) (copy)");
}

TEST_F(ProgramStoreTest, AssignedZonesAreTheHomeAndEveryUser) {
  Program p = svc.programs()->CreateProgram("org1", zone1, "Show");
  EXPECT_EQ(svc.programs()->ProgramAssignedZones("org1", p.ID), std::vector<std::string>{zone1});

  std::string a = addZone("org1", "site_1", "A", GridCanvas(2, 2));
  std::string b = addZone("org1", "site_1", "B", GridCanvas(2, 2));
  std::string c = addZone("org1", "site_1", "C", GridCanvas(2, 2));
  addZone("org1", "site_1", "Unused", GridCanvas(2, 2));
  // Zone a gets two entries, one of each kind, yet it must appear once in the result.
  addEntry("org1", a, p.ID, "schedule");
  addEntry("org1", a, p.ID, "override");
  pool->exec("UPDATE zone SET default_program_id = $1 WHERE id = $2", {p.ID, b});
  // The program is second in the array, so the lookup has to test membership instead of comparing
  // the whole list or its first element.
  pool->exec("UPDATE zone SET idle_program_ids = jsonb_build_array('prg_other', $1::text) WHERE id = $2", {p.ID, c});

  // Zone IDs are generated, so their order is unknown in advance; the expectation is sorted the
  // same way as the result.
  std::vector<std::string> want{zone1, a, b, c};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(svc.programs()->ProgramAssignedZones("org1", p.ID), want);
  EXPECT_THROW(svc.programs()->ProgramAssignedZones("org2", p.ID), NotFound);
}

TEST_F(ProgramStoreTest, EligibleZonesShareTheHomeLayout) {
  Program p = svc.programs()->CreateProgram("org1", zone1, "Show");
  std::string twin = addZone("org1", "site_1", "Twin", GridCanvas(2, 2));
  addZone("org1", "site_1", "Wide", GridCanvas(4, 1));
  Canvas reordered = GridCanvas(2, 2);
  // Same slots, different order in the list. This counts as another layout, so the "Reordered"
  // zone must be missing from the result.
  std::swap(reordered.Slots[0], reordered.Slots[1]);
  addZone("org1", "site_1", "Reordered", reordered);
  addZone("org2", "site_2", "Foreign twin", GridCanvas(2, 2));
  std::string twin2 = addZone("org1", "site_1", "Twin 2", GridCanvas(2, 2));

  std::vector<std::string> ids;
  for (const Zone& z : svc.programs()->EligibleZones("org1", p.ID)) ids.push_back(z.ID);
  // The order matters in this comparison: the zones come in the order they were added here, with
  // the home zone included.
  EXPECT_EQ(ids, (std::vector<std::string>{zone1, twin, twin2}));
  EXPECT_THROW(svc.programs()->EligibleZones("org2", p.ID), NotFound);
}

TEST_F(ProgramStoreTest, DeleteIsRefusedWhileTheProgramIsInUse) {
  Program p = svc.programs()->CreateProgram("org1", zone1, "Show");
  // Two placements, empty but stored, give the deletion rows to take along.
  svc.programs()->SaveProgram("org1", p.ID, doc({Placement{1, "", "fit"}, Placement{2, "", "fit"}}));

  pool->exec("UPDATE zone SET default_program_id = $1 WHERE id = $2", {p.ID, zone1});
  EXPECT_EQ(refusal([&] { svc.programs()->DeleteProgram("org1", p.ID); }),
            "this program is the zone's default; set a different default first");
  // Clears the default and fills the gallery in one statement, so that the refusal below can have
  // just one cause.
  pool->exec("UPDATE zone SET default_program_id = NULL, idle_program_ids = jsonb_build_array($1::text) WHERE id = $2",
             {p.ID, zone1});
  EXPECT_EQ(refusal([&] { svc.programs()->DeleteProgram("org1", p.ID); }),
            "this program is in the zone's touch-kiosk gallery; remove it from the gallery settings first");
  pool->exec("UPDATE zone SET idle_program_ids = '[]' WHERE id = $1", {zone1});

  std::string other = addZone("org1", "site_1", "Other", GridCanvas(2, 2));
  // An override in a zone other than the home zone is enough to block the deletion; the second
  // entry, a schedule in the home zone, raises the count to 2.
  addEntry("org1", other, p.ID, "override");
  EXPECT_EQ(refusal([&] { svc.programs()->DeleteProgram("org1", p.ID); }),
            "this program is scheduled 1 time(s); remove those schedules or overrides first");
  addEntry("org1", zone1, p.ID, "schedule");
  EXPECT_EQ(refusal([&] { svc.programs()->DeleteProgram("org1", p.ID); }),
            "this program is scheduled 2 time(s); remove those schedules or overrides first");
  pool->exec("DELETE FROM schedule_entry");

  EXPECT_THROW(svc.programs()->DeleteProgram("org2", p.ID), NotFound);
  // This succeeds after the attempt by org2, so that attempt left the program in place.
  svc.programs()->DeleteProgram("org1", p.ID);
  EXPECT_THROW(svc.programs()->GetProgram("org1", p.ID), NotFound);
  // Whole tables are counted because p is the one program here; orphaned placements would show up
  // too, which a count joined through scenes would miss.
  EXPECT_EQ(pool->exec("SELECT count(*) FROM scene")[0].get<std::int64_t>(0), 0);
  EXPECT_EQ(pool->exec("SELECT count(*) FROM placement")[0].get<std::int64_t>(0), 0);
  EXPECT_THROW(svc.programs()->DeleteProgram("org1", p.ID), NotFound);
}

TEST_F(ProgramStoreTest, AnotherOrganisationsProgramIsNotFound) {
  Program p = svc.programs()->CreateProgram("org1", zone1, "Show");
  // A zone that org2 owns, with the same layout, so the copy below can fail for no reason other
  // than the program's ownership.
  std::string twin2 = addZone("org2", "site_2", "Twin", GridCanvas(2, 2));
  const std::pair<const char*, std::function<void()>> ops[] = {
      {"GetProgram", [&] { svc.programs()->GetProgram("org2", p.ID); }},
      {"SaveProgram", [&] { svc.programs()->SaveProgram("org2", p.ID, doc({})); }},
      {"PublishProgram", [&] { svc.programs()->PublishProgram("org2", p.ID); }},
      {"ConfirmReview", [&] { svc.programs()->ConfirmReview("org2", p.ID); }},
      {"CopyProgram", [&] { svc.programs()->CopyProgram("org2", p.ID, twin2); }},
      {"ProgramAssignedZones", [&] { svc.programs()->ProgramAssignedZones("org2", p.ID); }},
      {"EligibleZones", [&] { svc.programs()->EligibleZones("org2", p.ID); }},
      {"DeleteProgram", [&] { svc.programs()->DeleteProgram("org2", p.ID); }},
  };
  // The operation's name is printed on failure, since the loop would otherwise not show which of
  // them let org2 through.
  for (const auto& [name, op] : ops) EXPECT_THROW(op(), NotFound) << name;
  Program got = svc.programs()->GetProgram("org1", p.ID);
  // The refused save carried the title "Doc", so "Show" proves that it wrote nothing.
  EXPECT_EQ(got.Title, "Show");
  EXPECT_EQ(got.UpdatedAt, p.UpdatedAt);
}

}  // namespace
}  // namespace velora::domain
