// Media library: recording, duplicates by checksum, moderation and review,
// and which programs use an item.
#include <atomic>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/domain_test_support.hpp"
#include "domain/errors.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/wall_tiles_service.hpp"
#include "json/json.hpp"

namespace velora::domain {
namespace {


using namespace std::chrono_literals;

// Builds a well-formed checksum from one lowercase hex digit: sum('a') is the prefix and 64 times
// a. Different digits give items that do not count as duplicates.
std::string sum(char c) { return "sha256:" + std::string(64, c); }

// A valid item with the fields a caller supplies; ID, organisation and moderation fields stay
// empty for CreateMedia to set.
Media upload(std::string name, std::string checksum, std::string type = "image") {
  Media m;
  m.Name = std::move(name);
  m.Type = std::move(type);
  // Position 7 is just past "sha256:", so sum('a') gives a file called aaaaaaaa.png. This must run
  // before checksum is moved from below.
  m.FileURL = "https://cdn.example/media/" + checksum.substr(7, 8) + ".png";
  m.Checksum = std::move(checksum);
  m.Mime = "image/png";
  m.Bytes = 1234;
  m.Width = 640;
  m.Height = 360;
  return m;
}

// Answers a fixed verdict (or throws) and counts its calls.
class ScriptedModerator : public Moderator {
 public:
  explicit ScriptedModerator(moderation::Verdict v, bool fail = false) : verdict(std::move(v)), fail(fail) {}
  // The call is counted and its arguments are kept before the throw, so a failing call leaves its
  // traces too.
  moderation::Verdict Submit(std::string_view orgID, const Media& m) override {
    calls++;
    seenID = m.ID;
    seenOrg = std::string(orgID);
    if (fail) throw std::runtime_error("moderation: service unreachable");
    return verdict;
  }
  moderation::Verdict verdict;
  bool fail;
  std::atomic<int> calls{0};
  std::string seenID, seenOrg;
};

// Gives each test two organisations, org_a with a site and a zone and org_b with neither, plus
// helpers that write programs and placements by SQL. Programs made by the helpers therefore belong
// to org_a; org_b serves to check that items stay separate.
class MediaTest : public testsupport::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is checked
    // here before pool is used.
    if (IsSkipped() || HasFatalFailure()) return;
    makeOrg("org_a");
    makeOrg("org_b");
    pool->exec("INSERT INTO site (id, org_id, name) VALUES ('site_1', 'org_a', 'HQ')");
    // The canvas has a single slot numbered 1, which matches slot_count in program() and slot_no
    // in place().
    pool->exec(
        "INSERT INTO zone (id, org_id, site_id, name, canvas) VALUES ('zone_1', 'org_a', 'site_1', 'Lobby', "
        "'{\"columns\":1,\"rows\":1,\"slots\":[{\"no\":1,\"col\":0,\"row\":0,\"colSpan\":1,\"rowSpan\":1}]}')");
  }

  // Inserted as published so that a fall to draft is visible. needs_review is left to the column's
  // default, which the review test expects to read as false.
  void program(const std::string& id, const std::string& title) {
    pool->exec(
        "INSERT INTO program (id, org_id, zone_id, title, status, slot_count) "
        "VALUES ($1, 'org_a', 'zone_1', $2, 'published', 1)",
        {id, title});
  }
  // A scene of the program with one placement of the item (none: no content yet).
  void place(const std::string& programID, int seq, std::optional<std::string> mediaID) {
    // IDs derive from the program and seq: prg_uses with seq 2 gives scene prg_uses_s2 and
    // placement prg_uses_s2_p. Calls for the same program need different seq values, or the IDs
    // repeat.
    std::string scene = programID + "_s" + std::to_string(seq);
    pool->exec("INSERT INTO scene (id, org_id, program_id, seq, duration_sec) VALUES ($1, 'org_a', $2, $3, 10)",
               {scene, programID, seq});
    pool->exec("INSERT INTO placement (id, org_id, scene_id, slot_no, media_id) VALUES ($1, 'org_a', $2, 1, $3)",
               {scene + "_p", scene, mediaID});
  }
  struct ProgramState {
    std::string status;
    bool needsReview;
    timeutil::Instant updatedAt;
  };
  // Columns are read by position, so the SELECT order must match the fields of ProgramState. The
  // program must exist, as r[0] is taken without a check.
  ProgramState programState(const std::string& id) {
    auto r = pool->exec("SELECT status, needs_review, updated_at FROM program WHERE id = $1", {id});
    return {r[0].get<std::string>(0), r[0].get<bool>(1), r[0].get<timeutil::Instant>(2)};
  }
  // Counts rows of both organisations together.
  int mediaRows() { return static_cast<int>(pool->exec("SELECT 1 FROM media").rows()); }
};

// Returns the message of a ValidationError, or an empty string if nothing was thrown. Exceptions
// that are not a ValidationError pass through to the test.
std::string refusalOf(const std::function<void()>& f) {
  try {
    f();
    return "";
  } catch (const ValidationError& e) {
    return e.Msg;
  }
}

TEST_F(MediaTest, CreateRefusesBadInputFirstCheckFirst) {
  // Some rows break several rules at once to pin the order of the checks: an empty name with type
  // "Image", no URL and checksum "x" must still report the name. The last three rows have a
  // checksum with uppercase digits, without the prefix, and with 65 digits.
  struct Case {
    std::string name, type, url, checksum, want;
  } cases[] = {
      {"   ", "image", "u", sum('a'), "media needs a name"},
      {"", "Image", "", "x", "media needs a name"},
      {"Poster", "Image", "u", sum('a'), "type must be image or video"},
      {"Poster", "audio", "", "x", "type must be image or video"},
      {"Poster", "video", "", sum('a'), "media needs a file URL"},
      {"Poster", "image", "u", "sha256:" + std::string(64, 'A'), "checksum must be sha256:<64 hex characters>"},
      {"Poster", "image", "u", std::string(64, 'a'), "checksum must be sha256:<64 hex characters>"},
      {"Poster", "image", "u", sum('a') + "0", "checksum must be sha256:<64 hex characters>"},
  };
  for (const auto& c : cases) {
    Media m{.Name = c.name, .Type = c.type, .FileURL = c.url, .Checksum = c.checksum};
    EXPECT_EQ(refusalOf([&] { svc.programs()->CreateMedia("org_a", m); }), c.want) << c.name << "/" << c.type;
  }
  // None of the refused items may have left a row behind.
  EXPECT_EQ(mediaRows(), 0);
}

TEST_F(MediaTest, CreateStoresTrimmedPendingItemAndGetReadsIt) {
  Media in = upload("  Lobby poster \t", sum('a'));
  // The ID and status sent by the caller must not survive; the checks below expect a generated ID
  // and the moderator's verdict.
  in.ID = "med_chosen_by_caller";
  in.ModerationStatus = "approved";
  CreatedMedia out = svc.programs()->CreateMedia("org_a", in);
  EXPECT_TRUE(out.created);
  EXPECT_TRUE(std::regex_match(out.media.ID, std::regex("med_[0-9a-f]{16}"))) << out.media.ID;
  EXPECT_EQ(out.media.OrgID, "org_a");
  EXPECT_EQ(out.media.Name, "Lobby poster");
  EXPECT_EQ(out.media.CreatedAt, clock);
  EXPECT_EQ(out.media.ModerationStatus, "pending");
  EXPECT_EQ(out.media.ModerationNote, "waiting for human review");
  // CreateMedia leaves usage unset, while GetMedia below fills it, hence the empty usedIn list in
  // the JSON.
  EXPECT_FALSE(out.media.UsedIn.has_value());

  Media got = svc.programs()->GetMedia("org_a", out.media.ID);
  EXPECT_EQ(json::encode(json::Value(got)),
            "{\"id\":\"" + out.media.ID +
                "\",\"orgId\":\"org_a\",\"name\":\"Lobby poster\",\"type\":\"image\",\"fileUrl\":\"" + in.FileURL +
                "\",\"checksum\":\"" + sum('a') +
                "\",\"mime\":\"image/png\",\"bytes\":1234,\"durationSec\":0,\"width\":640,\"height\":360,"
                "\"moderationStatus\":\"pending\",\"moderationNote\":\"waiting for human review\","
                "\"createdAt\":\"2026-06-01T08:00:00Z\",\"usedIn\":[]}");
  // An existing item asked for by the wrong organisation fails just like an ID that does not
  // exist.
  EXPECT_THROW(svc.programs()->GetMedia("org_b", out.media.ID), NotFound);
  EXPECT_THROW(svc.programs()->GetMedia("org_a", "med_missing"), NotFound);
}

TEST_F(MediaTest, SameChecksumGivesBackTheStoredItemWithoutAskingTheModerator) {
  // The test keeps its own pointer so it can read the counter and the seen values after handing
  // the moderator to the service.
  auto mod = std::make_shared<ScriptedModerator>(moderation::Verdict{"approved", ""});
  svc.programs()->moderator() = mod;
  CreatedMedia first = svc.programs()->CreateMedia("org_a", upload("First", sum('b')));
  ASSERT_EQ(mod->calls, 1);
  // Holds only if the ID is assigned before Submit and the same one is then stored.
  EXPECT_EQ(mod->seenID, first.media.ID);
  EXPECT_EQ(mod->seenOrg, "org_a");

  // Only the checksum matches the first upload. Name, URL and clock all differ, so a value taken
  // from the second call would show up below.
  Media again = upload("Second name", sum('b'));
  again.FileURL = "https://elsewhere.example/other.png";
  clock = clock + std::chrono::minutes(5);
  CreatedMedia second = svc.programs()->CreateMedia("org_a", again);
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.media.ID, first.media.ID);
  EXPECT_EQ(second.media.Name, "First");
  EXPECT_EQ(second.media.FileURL, first.media.FileURL);
  EXPECT_EQ(second.media.ModerationStatus, "approved");
  EXPECT_EQ(second.media.CreatedAt, first.media.CreatedAt);
  // Still one call: the duplicate was found before the moderator's turn.
  EXPECT_EQ(mod->calls, 1);

  // Another organisation with the same file gets its own item.
  CreatedMedia other = svc.programs()->CreateMedia("org_b", upload("Theirs", sum('b')));
  EXPECT_TRUE(other.created);
  EXPECT_NE(other.media.ID, first.media.ID);
  EXPECT_EQ(mediaRows(), 2);
}

TEST_F(MediaTest, ModeratorVerdictIsStoredAndItsFailureStoresNothing) {
  // A blocked verdict does not refuse the upload; the item is stored with its status and note.
  svc.programs()->moderator() = std::make_shared<ScriptedModerator>(moderation::Verdict{"blocked", "explicit content"});
  CreatedMedia m = svc.programs()->CreateMedia("org_a", upload("Flagged", sum('c')));
  EXPECT_EQ(svc.programs()->GetMedia("org_a", m.media.ID).ModerationStatus, "blocked");
  EXPECT_EQ(svc.programs()->GetMedia("org_a", m.media.ID).ModerationNote, "explicit content");

  // The empty verdict is never returned, because the fail flag makes Submit throw first.
  svc.programs()->moderator() = std::make_shared<ScriptedModerator>(moderation::Verdict{}, true);
  EXPECT_THROW(svc.programs()->CreateMedia("org_a", upload("Unjudged", sum('d'))), std::runtime_error);
  // The one row is the flagged item; the unjudged one never reached the INSERT.
  EXPECT_EQ(mediaRows(), 1);
}

TEST_F(MediaTest, ReviewBlocksProgramsThatPlaceTheItem) {
  Media poster = svc.programs()->CreateMedia("org_a", upload("Poster", sum('a'))).media;
  Media other = svc.programs()->CreateMedia("org_a", upload("Other", sum('e'))).media;
  program("prg_uses", "Uses it");
  // The poster sits in the second scene, so blocking must look beyond a program's first one. The
  // other program shares the remaining item but not the poster, and must stay published.
  place("prg_uses", 1, other.ID);
  place("prg_uses", 2, poster.ID);
  program("prg_clean", "Does not");
  place("prg_clean", 1, other.ID);

  // Decisions are matched exactly, so a capital letter is enough to be refused.
  EXPECT_EQ(refusalOf([&] { svc.programs()->ReviewMedia("org_a", poster.ID, "Approved", ""); }),
            "decision must be approved or blocked");
  EXPECT_EQ(refusalOf([&] { svc.programs()->ReviewMedia("org_a", poster.ID, "pending", ""); }),
            "decision must be approved or blocked");
  EXPECT_EQ(refusalOf([&] { svc.programs()->ReviewMedia("org_a", poster.ID, "blocked", " \t "); }),
            "say why the media is blocked");
  EXPECT_THROW(svc.programs()->ReviewMedia("org_b", poster.ID, "approved", ""), NotFound);
  // The decision and note are valid here, so the call gets past validation and fails because the
  // UPDATE matches no row.
  EXPECT_THROW(svc.programs()->ReviewMedia("org_a", "med_missing", "blocked", "no"), NotFound);
  EXPECT_EQ(programState("prg_uses").status, "published");

  // Moving the clock gives the review a time of its own, which updated_at is compared with below.
  clock = clock + std::chrono::hours(1);
  Media blocked = svc.programs()->ReviewMedia("org_a", poster.ID, "blocked", "  shows a competitor  ");
  EXPECT_EQ(blocked.ModerationStatus, "blocked");
  EXPECT_EQ(blocked.ModerationNote, "shows a competitor");
  ASSERT_TRUE(blocked.UsedIn.has_value());
  // The program is still listed after it went back to draft, since the usage queries do not look
  // at program status.
  EXPECT_EQ(*blocked.UsedIn, (std::vector<ProgramRef>{{"prg_uses", "Uses it", "zone_1"}}));
  ProgramState uses = programState("prg_uses");
  EXPECT_EQ(uses.status, "draft");
  EXPECT_TRUE(uses.needsReview);
  EXPECT_EQ(uses.updatedAt, clock);
  EXPECT_EQ(programState("prg_clean").status, "published");
  EXPECT_FALSE(programState("prg_clean").needsReview);

  // Approving clears the note and leaves the programs in draft.
  Media approved = svc.programs()->ReviewMedia("org_a", poster.ID, "approved", "");
  EXPECT_EQ(approved.ModerationStatus, "approved");
  EXPECT_EQ(approved.ModerationNote, "");
  EXPECT_EQ(programState("prg_uses").status, "draft");
  EXPECT_TRUE(programState("prg_uses").needsReview);
}

TEST_F(MediaTest, ListNewestFirstWithUsageOncePerProgram) {
  // An organisation without media gives an empty list, not an error.
  EXPECT_TRUE(svc.programs()->ListMedia("org_a").empty());

  Media a = svc.programs()->CreateMedia("org_a", upload("Oldest", sum('1'))).media;
  // The one-second steps give the two uploads different creation times, so their order does not
  // rest on the ID tie-break.
  clock = clock + std::chrono::seconds(1);
  Media b = svc.programs()->CreateMedia("org_a", upload("Middle", sum('2'))).media;
  clock = clock + std::chrono::seconds(1);
  svc.programs()->CreateMedia("org_b", upload("Not ours", sum('3')));
  // A generated wall tile, sharing a checksum with an upload.
  svc.wallTiles()->insertTileMedia("org_a", "tile_0123456789abcdef01234567", "https://s3.example/t.mp4", "video/mp4",
                                   "x");

  program("prg_beta", "Beta");
  // Three scenes placing the same item would give three equal usage rows; DISTINCT reduces them to
  // one entry for the program.
  for (int seq = 1; seq <= 3; ++seq) place("prg_beta", seq, a.ID);
  // Created after Beta but expected before it, which shows that usage is sorted by title and not
  // by insertion.
  program("prg_alpha", "Alpha");
  place("prg_alpha", 1, a.ID);
  place("prg_alpha", 2, std::nullopt);  // a slot shape without content yet

  std::vector<Media> list = svc.programs()->ListMedia("org_a");
  // The tile and the two uploads; the item of org_b must not appear.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, "tile_0123456789abcdef01234567");
  EXPECT_EQ(list[0].Name, "video wall tile");
  EXPECT_EQ(list[0].ModerationStatus, "approved");
  EXPECT_EQ(list[1].ID, b.ID);
  EXPECT_EQ(list[2].ID, a.ID);
  std::vector<ProgramRef> want{{"prg_alpha", "Alpha", "zone_1"}, {"prg_beta", "Beta", "zone_1"}};
  EXPECT_EQ(list[2].UsedIn, want);
  EXPECT_EQ(list[1].UsedIn, std::vector<ProgramRef>{});
  EXPECT_EQ(svc.programs()->GetMedia("org_a", a.ID).UsedIn, want);
  // Only the oldest item has a key: the other two are not placed, and the placement without
  // content is filtered out.
  EXPECT_EQ(svc.programs()->mediaUsage("org_a").size(), 1u);
}

// With no upload under this checksum, the tiles tie on the name test and the older one wins, then
// the lower ID. The clock is not moved between the two inserts, and the row expected is the one
// with the lower ID. The upload itself adds nothing, so created is false.
TEST_F(MediaTest, UploadEqualToAWallTileFindsTheTileRow) {
  std::string tileSum = "sha256:2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";  // of "x"
  svc.wallTiles()->insertTileMedia("org_a", "tile_aaaaaaaaaaaaaaaaaaaaaaaa", "https://s3.example/a.mp4", "video/mp4",
                                   "x");
  svc.wallTiles()->insertTileMedia("org_a", "tile_bbbbbbbbbbbbbbbbbbbbbbbb", "https://s3.example/b.mp4", "video/mp4",
                                   "x");
  CreatedMedia m = svc.programs()->CreateMedia("org_a", upload("Same bytes", tileSum));
  EXPECT_FALSE(m.created);
  EXPECT_EQ(m.media.ID, "tile_aaaaaaaaaaaaaaaaaaaaaaaa");
}

}  // namespace
}  // namespace velora::domain
