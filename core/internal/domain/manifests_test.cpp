// Resolution of what plays, zone and display manifests, their versions, and
// program snapshots for relay boxes.
#include "domain/manifests.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "domain/domain_test_support.hpp"
#include "domain/errors.hpp"
#include "domain/manifests_service.hpp"
#include "json/json.hpp"

namespace velora::domain {
namespace {

using timeutil::Instant;

// Rows written straight into the tables, so each test states exactly what
// the manifests are built from.
class ManifestTest : public testsupport::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked again before the inserts below use the pool.
    if (IsSkipped() || HasFatalFailure()) return;
    org = makeOrg("org_a");
    site = "site_a";
    pool->exec("INSERT INTO site (id, org_id, name) VALUES ($1, $2, 'Site')", {site, org});
  }

  // The creation time is fixed by default because it becomes Since and AnchorAt when a zone plays
  // its default program.
  std::string makeZone(const Canvas& canvas, Instant created = *timeutil::parseRFC3339("2026-05-01T00:00:00Z")) {
    std::string id = newID("zone");
    pool->exec("INSERT INTO zone (id, org_id, site_id, name, canvas, created_at) VALUES ($1, $2, $3, 'Zone', $4, $5)",
               {id, org, site, pg::Json{json::encode(json::Value(canvas))}, created});
    return id;
  }

  // An item with a checksum and URL of its own, 1000 bytes.
  std::string makeMedia(const std::string& status, const std::string& type, const std::string& mime) {
    std::string id = newID("med");
    // The running counter is printed as 64 hex digits, so the first item ends in 1 and the second
    // in 2. Distinct checksums matter because files are deduplicated by checksum: a merged entry
    // in a test can then only come from reuse of one item.
    pool->exec(
        "INSERT INTO media (id, org_id, name, type, file_url, checksum, mime, bytes, moderation_status) "
        "VALUES ($1, $2, 'item', $3, $4, $5, $6, 1000, $7)",
        {id, org, type, "https://cdn.example/" + id, fmt::format("sha256:{:064x}", ++counter), mime, status});
    return id;
  }

  // A finished wall tile row (approved video, 77 bytes).
  std::string makeTile(const std::string& id) {
    // The caller supplies the ID, since a tile is found by an ID computed from the wall and the
    // cell. The size of 77 bytes sets a tile apart from the 1000 bytes of a source item.
    pool->exec(
        "INSERT INTO media (id, org_id, name, type, file_url, checksum, mime, bytes, moderation_status) "
        "VALUES ($1, $2, 'video wall tile', 'video', $3, $4, 'video/mp4', 77, 'approved')",
        {id, org, "https://cdn.example/tiles/" + id, fmt::format("sha256:{:064x}", ++counter)});
    return id;
  }

  // Takes the first row without a check, so the media item has to exist.
  std::string checksumOf(const std::string& mediaID) {
    return pool->exec("SELECT checksum FROM media WHERE id = $1", {mediaID})[0].get<std::string>(0);
  }
  std::string urlOf(const std::string& mediaID) {
    return pool->exec("SELECT file_url FROM media WHERE id = $1", {mediaID})[0].get<std::string>(0);
  }

  // The defaults give a program that Resolve accepts. The review flag is not written, so the
  // column's default has to leave it unset.
  std::string makeProgram(const std::string& zone, const std::string& title, const std::string& status = "published",
                          const std::string& policy = "blank", bool loop = true) {
    std::string id = newID("prg");
    pool->exec(
        "INSERT INTO program (id, org_id, zone_id, title, status, loop, empty_slot_policy, slot_count) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, 1)",
        {id, org, zone, title, status, loop, policy});
    return id;
  }

  std::string scene(const std::string& program, int seq, double seconds, const std::string& transition) {
    std::string id = newID("scn");
    pool->exec("INSERT INTO scene (id, org_id, program_id, seq, duration_sec, transition) VALUES ($1, $2, $3, $4, $5, $6)",
               {id, org, program, seq, seconds, transition});
    return id;
  }

  // An empty media ID is a placement without content (NULL).
  void place(const std::string& scene, int slot, const std::string& media, const std::string& fit, int rowSpan = 1,
             int colSpan = 1, int audioSlot = 0) {
    // An optional without a value binds as NULL, whereas the empty string itself would be stored
    // as an ID.
    std::optional<std::string> m;
    if (!media.empty()) m = media;
    pool->exec(
        "INSERT INTO placement (id, org_id, scene_id, slot_no, media_id, fit, row_span, col_span, audio_slot_no) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
        {newID("plc"), org, scene, slot, m, fit, rowSpan, colSpan, audioSlot});
  }

  // A one-off entry with its one occurrence [from, to); returns the entry ID.
  std::string occurrence(const std::string& zone, const std::string& program, const std::string& kind,
                         const char* from, const char* to) {
    std::string entry = newID("sch");
    // The local start and end stay empty because resolution reads only the occurrence row; the
    // entry is there to supply the ID reported as EntryID.
    pool->exec(
        "INSERT INTO schedule_entry (id, org_id, zone_id, program_id, kind, starts_local, ends_local, horizon_until) "
        "VALUES ($1, $2, $3, $4, $5, '', '', $6)",
        {entry, org, zone, program, kind, *timeutil::parseRFC3339(to)});
    // The two-argument tstzrange includes the lower bound and excludes the upper one, which the
    // tests at exact boundaries rely on.
    pool->exec(
        "INSERT INTO schedule_occurrence (id, org_id, zone_id, entry_id, kind, program_id, during) "
        "VALUES ($1, $2, $3, $4, $5, $6, tstzrange($7, $8))",
        {newID("occ"), org, zone, entry, kind, program, *timeutil::parseRFC3339(from), *timeutil::parseRFC3339(to)});
    return entry;
  }

  std::string org;
  std::string site;
  // Starts at 0 for each test, since googletest builds a new fixture object every time.
  int counter = 0;
};

// Dereferences the parse result unchecked, so it takes only valid RFC 3339 literals.
Instant at(const char* text) { return *timeutil::parseRFC3339(text); }

// ---- records and versions, without a database ----

TEST(ManifestJSON, LogoManifestAndItsVersion) {
  ZoneManifest m;
  m.ZoneID = "zone_1";
  m.Resolution.Source = "logo";
  m.ServerTime = "2026-06-01T08:00:00.25Z";
  // Neither the zone ID nor the server time is in the hashed text, so logo manifests of different
  // zones share one version. Later tests compare against the same constant.
  EXPECT_EQ(versionInput(m), R"({"programId":"","loop":false,"emptySlotPolicy":"","scenes":[],"files":[]})");
  // sha256 of the text above, first 8 bytes.
  EXPECT_EQ(versionOf(m), "v-2e7ff277da5a68f0");
  // Setting the version afterwards is harmless to the hash, because the version is not part of its
  // own input.
  m.Version = versionOf(m);
  // Empty programId, validUntil and anchorAt and a false showDebug are left out of the full form,
  // while loop, emptySlotPolicy, cycleSeconds and the two lists are written even when empty or
  // zero.
  EXPECT_EQ(json::encode(json::Value(m)),
            R"({"zoneId":"zone_1","version":"v-2e7ff277da5a68f0","resolution":{"source":"logo"},"loop":false,)"
            R"("emptySlotPolicy":"","serverTime":"2026-06-01T08:00:00.25Z","cycleSeconds":0,"scenes":[],"files":[]})");
}

// Pins the hashed text byte for byte, because a different number format, escape or key order would
// give a new version to content that did not change.
TEST(ManifestJSON, VersionInputIsByteExact) {
  ZoneManifest m;
  m.ZoneID = "zone_1";
  m.ProgramID = "prg_1";
  m.Loop = true;
  m.EmptySlotPolicy = "hold";
  // Members outside the hash input do not change the version.
  m.Resolution = Resolution{"schedule", "prg_1", "Title", "sch_1", "2026-06-01T08:00:00Z", "2026-06-01T09:00:00Z"};
  m.ValidUntil = "2026-06-01T09:00:00Z";
  m.ServerTime = "2026-06-01T08:10:00Z";
  m.CycleSeconds = 17.5;
  m.ShowDebug = true;
  // Spans and audio slot are all set, so the expected text shows where each of them is written;
  // the false Audio is left out.
  ManifestPlacement wall;
  wall.SlotNo = 1;
  wall.Checksum = "sha256:ab";
  wall.Fit = "fill";
  wall.RowSpan = 2;
  wall.ColSpan = 2;
  wall.AudioSlotNo = 4;
  // The second scene has no placements and must still encode them as an empty list. The durations
  // cover both number forms: 7.5 keeps its fraction and 10 is written without one.
  m.Scenes = {ManifestScene{1, 7.5, "fade", {wall}}, ManifestScene{2, 10, "cut", {}}};
  m.Files = {ManifestFile{"sha256:ab", "https://x/a?b=1&c=<>\u2028\t\x01\xff", "video", "video/mp4", 123}};
  std::string want =
      R"({"programId":"prg_1","loop":true,"emptySlotPolicy":"hold","scenes":[{"seq":1,"durationSec":7.5,)"
      R"("transition":"fade","placements":[{"slotNo":1,"checksum":"sha256:ab","fit":"fill","rowSpan":2,)"
      R"("colSpan":2,"audioSlotNo":4}]},{"seq":2,"durationSec":10,"transition":"cut","placements":[]}],)"
      R"("files":[{"checksum":"sha256:ab","url":"https://x/a?b=1\u0026c=\u003c\u003e\u2028\t\u0001\ufffd",)"
      R"("type":"video","mime":"video/mp4","bytes":123}]})";
  EXPECT_EQ(versionInput(m), want);
  EXPECT_EQ(versionOf(m), "v-0dd217d3d9131a7a");  // sha256 of `want`, computed apart

  // Works on a copy: changes outside the hash input come first and must leave the version alone,
  // then one change inside it must not.
  ZoneManifest other = m;
  other.Resolution.Source = "override";
  other.ServerTime = "2027-01-01T00:00:00Z";
  other.ShowDebug = false;
  EXPECT_EQ(versionOf(other), versionOf(m));
  // The checksum stays the same here, so a size going from 123 to 124 is enough for a new version.
  other.Files[0].Bytes = 124;
  EXPECT_NE(versionOf(other), versionOf(m));
}

TEST(ManifestJSON, DisplayPlacementOmissionsAndRoundTrip) {
  ManifestPlacement p;
  p.SlotNo = 3;
  p.Checksum = "sha256:cd";
  p.Fit = "contain";
  // Audio is written only when true; the spans and the audio slot of a narrowed placement keep
  // their defaults and are left out.
  p.Audio = true;
  EXPECT_EQ(json::encode(json::Value(p)), R"({"slotNo":3,"checksum":"sha256:cd","fit":"contain","audio":true})");

  ProgramSnapshot s;
  s.Scenes = {ManifestScene{1, 10, "cut", {p}}};
  // The empty MIME type disappears from the file entry, and the empty list of wall sources from
  // the snapshot.
  s.Files = {ManifestFile{"sha256:cd", "u", "image", "", 5}};
  s.Loop = true;
  s.EmptySlotPolicy = "blank";
  s.Title = "T";
  EXPECT_EQ(json::encode(json::Value(s)),
            R"({"scenes":[{"seq":1,"durationSec":10,"transition":"cut","placements":[{"slotNo":3,"checksum":)"
            R"("sha256:cd","fit":"contain","audio":true}]}],"files":[{"checksum":"sha256:cd","url":"u",)"
            R"("type":"image","bytes":5}],"loop":true,"emptySlotPolicy":"blank","title":"T"})");
  // Filled only now, so that the text above shows the list omitted and the round trip below covers
  // it present.
  s.WallSourceFiles = {ManifestFile{"sha256:ef", "w", "video", "video/mp4", 9}};
  EXPECT_EQ(json::parseBody(json::encode(json::Value(s))).get<ProgramSnapshot>(), s);

  ZoneManifest m;
  m.ZoneID = "z";
  // EntryID and Until are empty, as for a default program, so the round trip also proves that
  // omitted members come back as empty strings.
  m.Resolution = Resolution{"default", "prg", "T", "", "2026-01-01T00:00:00.123456Z", ""};
  m.ProgramID = "prg";
  m.Scenes = s.Scenes;
  m.Files = s.Files;
  m.ShowDebug = true;
  m.Version = versionOf(m);
  EXPECT_EQ(json::parseBody(json::encode(json::Value(m))).get<ZoneManifest>(), m);
}

// ---- with the database ----

TEST_F(ManifestTest, OverrideWinsAndUnpublishedOverrideGivesWayToSchedule) {
  // The override from 09:00 to 10:00 lies inside the schedule from 08:00 to 12:00, so at 09:30
  // both cover the instant and only their kind decides.
  std::string zone = makeZone(GridCanvas(1, 1));
  std::string sched = makeProgram(zone, "Timetable");
  std::string over = makeProgram(zone, "Announcement");
  std::string schedEntry = occurrence(zone, sched, "schedule", "2026-06-01T08:00:00Z", "2026-06-01T12:00:00Z");
  std::string overEntry = occurrence(zone, over, "override", "2026-06-01T09:00:00Z", "2026-06-01T10:00:00Z");

  Resolution r = svc.manifests()->Resolve(org, zone, at("2026-06-01T09:30:00Z"));
  EXPECT_EQ(r, (Resolution{"override", over, "Announcement", overEntry, "2026-06-01T09:00:00Z", "2026-06-01T10:00:00Z"}));

  // The end is excluded: at 10:00 only the schedule covers the instant.
  r = svc.manifests()->Resolve(org, zone, at("2026-06-01T10:00:00Z"));
  EXPECT_EQ(r, (Resolution{"schedule", sched, "Timetable", schedEntry, "2026-06-01T08:00:00Z", "2026-06-01T12:00:00Z"}));

  // Unpublished, or awaiting review, the override is passed over.
  pool->exec("UPDATE program SET status = 'draft' WHERE id = $1", {over});
  EXPECT_EQ(svc.manifests()->Resolve(org, zone, at("2026-06-01T09:30:00Z")).Source, "schedule");
  // Published again, so the review flag alone now keeps the override out.
  pool->exec("UPDATE program SET status = 'published', needs_review = true WHERE id = $1", {over});
  EXPECT_EQ(svc.manifests()->Resolve(org, zone, at("2026-06-01T09:30:00Z")).Source, "schedule");

  // The override is still awaiting review, so the window is the schedule's: ValidUntil is its end
  // and AnchorAt its start. The half second of the requested instant survives in ServerTime.
  ZoneManifest m = svc.manifests()->ZoneManifest(org, zone, at("2026-06-01T09:30:00.5Z"));
  EXPECT_EQ(m.ProgramID, sched);
  EXPECT_EQ(m.ValidUntil, "2026-06-01T12:00:00Z");
  EXPECT_EQ(m.AnchorAt, "2026-06-01T08:00:00Z");
  EXPECT_EQ(m.ServerTime, "2026-06-01T09:30:00.5Z");
}

TEST_F(ManifestTest, LogoDefaultAndTimeForms) {
  // Microseconds in the creation time show that Since and AnchorAt pass it on uncut.
  Instant created = at("2026-05-01T07:00:00.123456Z");
  std::string zone = makeZone(GridCanvas(1, 1), created);

  // No occurrence and no default program exist yet, so resolution falls through both queries to
  // the logo.
  ZoneManifest logo = svc.manifests()->ZoneManifest(org, zone, at("2026-06-01T08:00:00Z"));
  EXPECT_EQ(logo.Resolution, Resolution{"logo"});
  EXPECT_EQ(logo.ProgramID, "");
  EXPECT_FALSE(logo.Loop);
  EXPECT_EQ(logo.EmptySlotPolicy, "");
  EXPECT_EQ(logo.CycleSeconds, 0);
  EXPECT_TRUE(logo.Scenes.empty());
  EXPECT_TRUE(logo.Files.empty());
  EXPECT_EQ(logo.ValidUntil, "");
  EXPECT_EQ(logo.AnchorAt, "");
  EXPECT_EQ(logo.Version, "v-2e7ff277da5a68f0");
  EXPECT_FALSE(logo.ShowDebug);

  // A default program that is not published gives way to the logo.
  std::string def = makeProgram(zone, "Default", "draft");
  pool->exec("UPDATE zone SET default_program_id = $1 WHERE id = $2", {def, zone});
  EXPECT_EQ(svc.manifests()->Resolve(org, zone, at("2026-06-01T08:00:00Z")).Source, "logo");

  pool->exec("UPDATE program SET status = 'published' WHERE id = $1", {def});
  pool->exec("UPDATE organizations SET show_debug_overlay = true WHERE id = $1", {org});
  ZoneManifest m = svc.manifests()->ZoneManifest(org, zone, at("2026-06-01T08:00:00Z"));
  // A default program has no entry and no end, so EntryID and Until are empty and ValidUntil below
  // is too.
  EXPECT_EQ(m.Resolution, (Resolution{"default", def, "Default", "", "2026-05-01T07:00:00.123456Z", ""}));
  EXPECT_EQ(m.AnchorAt, "2026-05-01T07:00:00.123456Z");
  EXPECT_EQ(m.ValidUntil, "");
  EXPECT_TRUE(m.Loop);
  EXPECT_EQ(m.EmptySlotPolicy, "blank");
  EXPECT_TRUE(m.ShowDebug);

  // Occurrence bounds with fractions: since keeps them, until is cut.
  std::string p = makeProgram(zone, "Fraction");
  occurrence(zone, p, "schedule", "2026-06-01T08:00:00.25Z", "2026-06-01T09:00:00.75Z");
  Resolution r = svc.manifests()->Resolve(org, zone, at("2026-06-01T08:30:00Z"));
  EXPECT_EQ(r.Since, "2026-06-01T08:00:00.25Z");
  EXPECT_EQ(r.Until, "2026-06-01T09:00:00Z");
}

// Zones are looked up within the organisation, so an existing zone asked for by another one is
// reported just like a missing zone.
TEST_F(ManifestTest, UnknownZoneOrOtherOrganisationIsNotFound) {
  std::string zone = makeZone(GridCanvas(1, 1));
  makeOrg("org_other");
  EXPECT_THROW(svc.manifests()->Resolve("org_other", zone, clock), NotFound);
  EXPECT_THROW(svc.manifests()->ZoneManifest(org, "zone_missing", clock), NotFound);
}

TEST_F(ManifestTest, ScenesFilesAndVersionsFollowApprovedContent) {
  std::string zone = makeZone(GridCanvas(2, 1));
  std::string img = makeMedia("approved", "image", "image/png");
  std::string pending = makeMedia("pending", "video", "video/mp4");
  // The policy "hold" and a loop of false differ from the helper's defaults, so the assertions
  // below show that the program's own values are copied.
  std::string prog = makeProgram(zone, "Show", "published", "hold", false);
  std::string s1 = scene(prog, 1, 7.5, "fade");
  place(s1, 1, img, "fill");
  place(s1, 2, pending, "fit");
  std::string s2 = scene(prog, 2, 10, "cut");
  place(s2, 2, img, "fit");
  std::string s3 = scene(prog, 3, 2.5, "cut");
  place(s3, 1, pending, "fit");
  occurrence(zone, prog, "schedule", "2026-06-01T00:00:00Z", "2026-06-02T00:00:00Z");

  ZoneManifest m = svc.manifests()->ZoneManifest(org, zone, at("2026-06-01T08:00:00Z"));
  EXPECT_EQ(m.ProgramID, prog);
  EXPECT_FALSE(m.Loop);
  EXPECT_EQ(m.EmptySlotPolicy, "hold");
  // 7.5 + 10 + 2.5: the third scene counts although it has nothing to show.
  EXPECT_EQ(m.CycleSeconds, 20);
  ASSERT_EQ(m.Scenes.size(), 3u);
  EXPECT_EQ(m.Scenes[0], (ManifestScene{1, 7.5, "fade", {ManifestPlacement{1, checksumOf(img), "fill"}}}));
  EXPECT_EQ(m.Scenes[1], (ManifestScene{2, 10, "cut", {ManifestPlacement{2, checksumOf(img), "fit"}}}));
  // Its only placement is pending, yet the scene stays.
  EXPECT_EQ(m.Scenes[2], (ManifestScene{3, 2.5, "cut", {}}));
  // The image is placed in two scenes but listed once, and the pending video is not listed at all.
  ASSERT_EQ(m.Files.size(), 1u);
  EXPECT_EQ(m.Files[0], (ManifestFile{checksumOf(img), urlOf(img), "image", "image/png", 1000}));
  EXPECT_EQ(m.Version, versionOf(m));

  // The same content at another instant has the same version.
  ZoneManifest later = svc.manifests()->ZoneManifest(org, zone, at("2026-06-01T20:00:00Z"));
  EXPECT_EQ(later.Version, m.Version);
  // Taken before the approval as a baseline: display 2 lacks the pending video of scene 1 and
  // shows only the image of scene 2.
  ZoneManifest display2 = svc.manifests()->ForDisplaySlot(org, zone, 2, GridCanvas(2, 1), m);

  // Approving the pending video changes the zone's and display 2's versions.
  pool->exec("UPDATE media SET moderation_status = 'approved' WHERE id = $1", {pending});
  ZoneManifest approved = svc.manifests()->ZoneManifest(org, zone, at("2026-06-01T08:00:00Z"));
  EXPECT_NE(approved.Version, m.Version);
  ASSERT_EQ(approved.Files.size(), 2u);
  // Files follow the order of first use: the image on slot 1 of scene 1 comes first, then the
  // video on slot 2.
  EXPECT_EQ(approved.Files[1].Checksum, checksumOf(pending));
  EXPECT_EQ(approved.Scenes[2].Placements.size(), 1u);
  // ForDisplaySlot reads the program's media again, so the approved video now appears on slot 2
  // and alters the hash.
  EXPECT_NE(svc.manifests()->ForDisplaySlot(org, zone, 2, GridCanvas(2, 1), approved).Version, display2.Version);
}

// Unlike unapproved content, which is dropped quietly, a placement that names no media makes the
// whole manifest throw: its ID matches no row, so fewer items come back than were asked for.
TEST_F(ManifestTest, PlacementWithoutMediaFailsTheManifest) {
  std::string zone = makeZone(GridCanvas(1, 1));
  std::string prog = makeProgram(zone, "Unfinished");
  place(scene(prog, 1, 10, "cut"), 1, "", "fit");
  pool->exec("UPDATE zone SET default_program_id = $1 WHERE id = $2", {prog, zone});
  EXPECT_THROW(svc.manifests()->ZoneManifest(org, zone, clock), NotFound);
}

TEST_F(ManifestTest, DisplayNarrowingWithWallTilesAndAudio) {
  // Three columns, two rows: a 2x2 wall on slots 1, 2, 4, 5 and a single
  // cell on slot 3 whose placement names an audio slot; slot 6 is left bare.
  Canvas canvas = GridCanvas(3, 2);
  std::string zone = makeZone(canvas);
  std::string video = makeMedia("approved", "video", "video/mp4");
  std::string img = makeMedia("approved", "image", "image/jpeg");
  std::string prog = makeProgram(zone, "Wall");
  std::string s1 = scene(prog, 1, 30, "cut");
  // Audio slot 0 leaves the sound with the anchor, slot 1.
  place(s1, 1, video, "fill", 2, 2, 0);
  place(s1, 3, img, "fit", 1, 1, 3);
  std::string s2 = scene(prog, 2, 5, "fade");
  place(s2, 3, img, "fill");
  pool->exec("UPDATE zone SET default_program_id = $1 WHERE id = $2", {prog, zone});

  // The tiles exist already (as a finished generation leaves them).
  std::string cs = checksumOf(video);
  std::map<std::pair<int, int>, std::string> tiles;
  // Each tile ID holds the anchor slot, the cell's row and column offsets and the source checksum.
  // Only offset (0, 0) is flagged as carrying the sound, matching audio slot 0 on the wall
  // placement.
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c)
      tiles[{r, c}] = makeTile(tileMediaID(org, zone, 1, r, c, cs, 1920, 1080, r == 0 && c == 0));

  ZoneManifest zm = svc.manifests()->ZoneManifest(org, zone, clock);
  ASSERT_EQ(zm.Scenes.size(), 2u);
  ManifestPlacement wall{1, cs, "fill", false, 2, 2, 0};
  // The zone manifest keeps the wall whole, with the source checksum and spans. The audio slot of
  // the image on slot 3 is gone, because only spanning placements carry one at this level.
  EXPECT_EQ(zm.Scenes[0].Placements, (std::vector<ManifestPlacement>{wall, ManifestPlacement{3, checksumOf(img), "fit"}}));

  // The display at column 1, row 1 gets its own tile, without sound.
  ZoneManifest d5 = svc.manifests()->ForDisplaySlot(org, zone, 5, canvas, zm);
  ASSERT_EQ(d5.Scenes.size(), 2u);
  // The fit is "contain" although the wall was placed with "fill": a tile gets its own fit and the
  // source's is not passed on.
  ManifestPlacement t11{5, checksumOf(tiles[{1, 1}]), "contain", false};
  EXPECT_EQ(d5.Scenes[0].Placements, std::vector<ManifestPlacement>{t11});
  // The image of scene 2 is on slot 3 only. The scene stays without placements, so display 5 keeps
  // the zone's sequence of scenes.
  EXPECT_EQ(d5.Scenes[1], (ManifestScene{2, 5, "fade", {}}));
  EXPECT_EQ(d5.Files, (std::vector<ManifestFile>{ManifestFile{checksumOf(tiles[{1, 1}]), urlOf(tiles[{1, 1}]), "video", "video/mp4", 77}}));
  EXPECT_EQ(d5.Version, versionOf(d5));
  EXPECT_NE(d5.Version, zm.Version);
  // Everything else stays as in the zone manifest.
  EXPECT_EQ(d5.Resolution, zm.Resolution);
  // 30 + 5, copied from the zone manifest rather than summed over what this display shows.
  EXPECT_EQ(d5.CycleSeconds, 35);
  EXPECT_EQ(d5.ServerTime, zm.ServerTime);

  // The anchor's display gets the anchor tile with the sound.
  ZoneManifest d1 = svc.manifests()->ForDisplaySlot(org, zone, 1, canvas, zm);
  EXPECT_EQ(d1.Scenes[0].Placements,
            (std::vector<ManifestPlacement>{ManifestPlacement{1, checksumOf(tiles[{0, 0}]), "contain", true}}));

  // A single cell with an audio slot plays its sound; its image appears once
  // in the files although two scenes show it.
  ZoneManifest d3 = svc.manifests()->ForDisplaySlot(org, zone, 3, canvas, zm);
  EXPECT_EQ(d3.Scenes[0].Placements,
            (std::vector<ManifestPlacement>{ManifestPlacement{3, checksumOf(img), "fit", true}}));
  // The second placement of the same image names no audio slot, so its sound is off.
  EXPECT_EQ(d3.Scenes[1].Placements,
            (std::vector<ManifestPlacement>{ManifestPlacement{3, checksumOf(img), "fill", false}}));
  EXPECT_EQ(d3.Files.size(), 1u);

  // Slot 6 is covered by nothing: both scenes, no placements.
  ZoneManifest d6 = svc.manifests()->ForDisplaySlot(org, zone, 6, canvas, zm);
  EXPECT_EQ(d6.Scenes, (std::vector<ManifestScene>{ManifestScene{1, 30, "cut", {}}, ManifestScene{2, 5, "fade", {}}}));
  EXPECT_TRUE(d6.Files.empty());

  // A slot that is not on the canvas gets no scenes at all.
  ZoneManifest d9 = svc.manifests()->ForDisplaySlot(org, zone, 9, canvas, zm);
  EXPECT_TRUE(d9.Scenes.empty());
  // The program ID comes along with the copied manifest even though no scenes were built.
  EXPECT_EQ(d9.ProgramID, prog);

  // The logo narrows to the logo.
  ZoneManifest logo;
  // With an empty program ID no program is read, so this hand-made manifest is enough.
  logo.ZoneID = zone;
  logo.Resolution.Source = "logo";
  EXPECT_EQ(svc.manifests()->ForDisplaySlot(org, zone, 1, canvas, logo).Version, "v-2e7ff277da5a68f0");
}

TEST_F(ManifestTest, WallTileNotReadyLeavesThePlacementOut) {
  // Without object storage the generation fails at once; the display's
  // manifest simply lacks the wall placement.
  Canvas canvas = GridCanvas(2, 1);
  std::string zone = makeZone(canvas);
  std::string img = makeMedia("approved", "image", "image/png");
  std::string prog = makeProgram(zone, "Wall");
  // The wall is one row high and two columns wide. Slot 2 lies in column 1, inside 0 to 2, so its
  // display would need a tile of its own.
  place(scene(prog, 1, 10, "cut"), 1, img, "fill", 1, 2, 0);
  pool->exec("UPDATE zone SET default_program_id = $1 WHERE id = $2", {prog, zone});
  ZoneManifest zm = svc.manifests()->ZoneManifest(org, zone, clock);
  ZoneManifest d2 = svc.manifests()->ForDisplaySlot(org, zone, 2, canvas, zm);
  EXPECT_EQ(d2.Scenes, (std::vector<ManifestScene>{ManifestScene{1, 10, "cut", {}}}));
  // The source image is not listed in place of the missing tile.
  EXPECT_TRUE(d2.Files.empty());
}

TEST_F(ManifestTest, ProgramSnapshotListsWallSourcesApart) {
  std::string zone = makeZone(GridCanvas(2, 2));
  std::string video = makeMedia("approved", "video", "video/mp4");
  std::string img = makeMedia("approved", "image", "image/jpeg");
  // The program is a draft: a snapshot is asked for by program ID and does not pass through
  // Resolve, which would refuse it.
  std::string prog = makeProgram(zone, "Relay", "draft", "logo", true);
  std::string s1 = scene(prog, 1, 10, "cut");
  // Two rows by one column from slot 1 cover slots 1 and 3, and slot 3 is named for the sound.
  place(s1, 1, video, "fill", 2, 1, 3);
  place(s1, 2, img, "fit");
  std::string s2 = scene(prog, 2, 10, "cut");
  // The same video again, now in a single cell, so that it is both a wall source and an ordinary
  // file.
  place(s2, 4, video, "fit");

  ProgramSnapshot s = svc.manifests()->ProgramManifestFiles(org, prog);
  EXPECT_EQ(s.Title, "Relay");
  EXPECT_TRUE(s.Loop);
  EXPECT_EQ(s.EmptySlotPolicy, "logo");
  ASSERT_EQ(s.Scenes.size(), 2u);
  // Snapshots are not narrowed to a display, so the placement keeps its source checksum, spans and
  // audio slot.
  EXPECT_EQ(s.Scenes[0].Placements[0], (ManifestPlacement{1, checksumOf(video), "fill", false, 2, 1, 3}));
  EXPECT_EQ(s.Scenes[1].Placements[0], (ManifestPlacement{4, checksumOf(video), "fit"}));
  // The video is absent here although slot 4 shows it unsplit: one spanning use moves the file to
  // the wall sources, where it is listed once.
  EXPECT_EQ(s.Files, (std::vector<ManifestFile>{ManifestFile{checksumOf(img), urlOf(img), "image", "image/jpeg", 1000}}));
  EXPECT_EQ(s.WallSourceFiles,
            (std::vector<ManifestFile>{ManifestFile{checksumOf(video), urlOf(video), "video", "video/mp4", 1000}}));

  makeOrg("org_other");
  EXPECT_THROW(svc.manifests()->ProgramManifestFiles("org_other", prog), NotFound);
}

}  // namespace
}  // namespace velora::domain
