// Sites, zones, canvas replacement and the zone row helpers.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "domain/domain_test_support.hpp"
#include "domain/errors.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"
#include "json/json.hpp"

namespace velora::domain {
namespace {

// The message of the ValidationError f throws, or a marker when it throws none.
template <class F>
std::string refusal(F&& f) {
  // Only a ValidationError, or a type derived from it, is turned into text here. Any other
  // exception passes through and fails the test, so a NotFound cannot be mistaken for a refusal.
  try {
    f();
  } catch (const ValidationError& e) {
    // The exact wording is compared by the callers, which makes each refusal message part of the
    // tested behaviour.
    return e.Msg;
  }
  // Reached when f returns normally. The marker then shows up in the failed comparison, so a
  // missing refusal reads clearly in the test output.
  return "<no refusal>";
}

// Fixture with two organisations, so that each operation can also be tried from the wrong one.
// Sites and zones are made through the service under test, while displays, programs and placements
// are written straight to their tables, which lets a test set up states such as an archived
// program or a bound display in one step.
class SitesZonesTest : public testsupport::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here before the organisations are created.
    if (IsSkipped() || HasFatalFailure()) return;
    org = makeOrg("org_a");
    other = makeOrg("org_b");
  }

  // The timezone is left empty, so the site gets the service's default of UTC.
  Site site(const std::string& orgID, const std::string& name = "Main") {
    Site s;
    s.Name = name;
    return svc.sites()->CreateSite(orgID, s);
  }

  // The row is inserted without going through any service, so neither the slot number nor the
  // status is checked against the zone's canvas. Pass an id when a test has to find the row again;
  // otherwise a new one is generated.
  void addDisplay(const std::string& orgID, const std::string& zoneID, int slot, const std::string& status,
                  const std::string& id = "") {
    std::string did = id.empty() ? newID("disp") : id;
    pool->exec("INSERT INTO display (id, org_id, zone_id, slot_no, status) VALUES ($1, $2, $3, $4, $5)",
               {did, orgID, zoneID, slot, status});
  }

  // The slot count is fixed at 4 whatever canvas the zone has. The status and review flag are free
  // to choose because ReplaceCanvas changes both, and the tests need a known starting point.
  std::string addProgram(const std::string& orgID, const std::string& zoneID, const std::string& status = "published",
                         bool needsReview = false) {
    std::string id = newID("prg");
    pool->exec(
        "INSERT INTO program (id, org_id, zone_id, title, slot_count, status, needs_review) "
        "VALUES ($1, $2, $3, 'p', 4, $4, $5)",
        {id, orgID, zoneID, status, needsReview});
    return id;
  }

  // A new scene of the program with one placement on the given slot.
  void addPlacement(const std::string& orgID, const std::string& programID, int slot) {
    std::string med = newID("med");
    std::string scn = newID("scn");
    // The checksum is built to have the usual form: md5 gives 32 hex digits, and two of them make
    // the 64 digits of a SHA-256 value.
    pool->exec(
        "INSERT INTO media (id, org_id, name, type, file_url, checksum) "
        "VALUES ($1, $2, 'm', 'image', 'http://x/m', 'sha256:' || md5($1) || md5($1))",
        {med, orgID});
    // The sequence number is the program's current scene count plus one, so a first call gives 1
    // and a second gives 2, and one program can take several placements.
    pool->exec(
        "INSERT INTO scene (id, org_id, program_id, seq, duration_sec) "
        "VALUES ($1, $2, $3, (SELECT count(*) + 1 FROM scene WHERE program_id = $3), 10)",
        {scn, orgID, programID});
    // Goes last because it names both the scene and the media row inserted above.
    pool->exec("INSERT INTO placement (id, org_id, scene_id, slot_no, media_id) VALUES ($1, $2, $3, $4, $5)",
               {newID("plc"), orgID, scn, slot, med});
  }

  // The argument is bound as $1, so the statement must use exactly that one placeholder.
  // PostgreSQL's count(*) is a bigint, hence the 64-bit read before narrowing.
  int count(const std::string& sql, const std::string& arg) {
    return static_cast<int>(pool->exec(sql, {arg})[0].get<std::int64_t>(0));
  }

  std::string org, other;
};

// Checks which inputs are trimmed, defaulted or refused. The name is trimmed, the address is kept
// with its spaces, and an empty timezone becomes UTC.
TEST_F(SitesZonesTest, CreateSiteDefaultsAndRefusals) {
  Site in;
  in.Name = "  Lobby  ";
  in.Address = " 1 Main St ";
  Site s = svc.sites()->CreateSite(org, in);
  EXPECT_EQ(s.Name, "Lobby");
  EXPECT_EQ(s.Address, " 1 Main St ");  // stored as given
  EXPECT_EQ(s.Timezone, "UTC");
  EXPECT_EQ(s.OrgID, org);
  EXPECT_EQ(s.CreatedAt, clock);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(s.ID.rfind("site_", 0), 0u);

  // Reads the row back, since the object returned by CreateSite could differ from what was stored.
  Site got = svc.sites()->GetSite(org, s.ID);
  EXPECT_EQ(got.Name, "Lobby");
  EXPECT_EQ(got.Address, " 1 Main St ");
  EXPECT_EQ(got.Timezone, "UTC");
  EXPECT_EQ(got.CreatedAt, clock);

  // The timezone has to match a known name exactly: the leading space in " Europe/Berlin" is
  // enough to refuse it, while the same name without the space is accepted below.
  struct Case {
    std::string name, tz, want;
  } cases[] = {
      {"   ", "", "a site needs a name"},
      {"X", "Mars/Olympus", "timezone must be an IANA name such as Asia/Kolkata"},
      {"X", " Europe/Berlin", "timezone must be an IANA name such as Asia/Kolkata"},  // not trimmed
  };
  for (const auto& c : cases) {
    Site bad;
    bad.Name = c.name;
    bad.Timezone = c.tz;
    EXPECT_EQ(refusal([&] { svc.sites()->CreateSite(org, bad); }), c.want) << c.name << "/" << c.tz;
  }
  Site berlin;
  berlin.Name = "B";
  berlin.Timezone = "Europe/Berlin";
  EXPECT_EQ(svc.sites()->CreateSite(org, berlin).Timezone, "Europe/Berlin");

  // A site of another organisation is reported just like one that does not exist, so the caller
  // cannot tell the two apart.
  EXPECT_THROW(svc.sites()->GetSite(other, s.ID), NotFound);
  EXPECT_THROW(svc.sites()->GetSite(org, "site_missing"), NotFound);
}

// Pins the key order and the omission of an empty address. The time in the expected text comes
// from the fixture's clock, so a change of its starting value breaks this test.
TEST_F(SitesZonesTest, SiteJSONOmitsEmptyAddress) {
  Site s = site(org, "Lobby");
  EXPECT_EQ(json::encode(json::Value(s)),
            R"({"id":")" + s.ID + R"(","orgId":"org_a","name":"Lobby","timezone":"UTC","createdAt":"2026-06-01T08:00:00Z"})");
  s.Address = "A & B";
  EXPECT_NE(json::encode(json::Value(s)).find(R"("name":"Lobby","address":"A \u0026 B","timezone")"), std::string::npos);
}

// The names run against the creation order: "b" is made one second before "a" and must still come
// first, so sorting by name would fail here.
TEST_F(SitesZonesTest, ListSitesOrderedByCreationThenIDPerOrganisation) {
  EXPECT_TRUE(svc.sites()->ListSites(org).empty());
  Site b = site(org, "b");
  // The clock stands still unless a test moves it, so without this step both sites would share one
  // creation time and their order would not depend on it.
  clock = clock + std::chrono::seconds(1);
  Site a = site(org, "a");
  site(other, "foreign");
  auto list = svc.sites()->ListSites(org);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, b.ID);
  EXPECT_EQ(list[1].ID, a.ID);
}

// UpdateSite takes a name and a timezone but no address, so the stored address has to survive the
// call.
TEST_F(SitesZonesTest, UpdateSiteKeepsAddress) {
  Site in;
  in.Name = "Lobby";
  in.Address = "1 Main St";
  in.Timezone = "Asia/Kolkata";
  Site s = svc.sites()->CreateSite(org, in);

  // An empty timezone is a value to be defaulted, not a request to keep the old one: Asia/Kolkata
  // becomes UTC.
  Site up = svc.sites()->UpdateSite(org, s.ID, "  Hall ", "");
  EXPECT_EQ(up.Name, "Hall");
  EXPECT_EQ(up.Timezone, "UTC");
  EXPECT_EQ(up.Address, "1 Main St");
  EXPECT_EQ(up.CreatedAt, s.CreatedAt);

  EXPECT_EQ(refusal([&] { svc.sites()->UpdateSite(org, s.ID, " ", "UTC"); }), "a site needs a name");
  EXPECT_EQ(refusal([&] { svc.sites()->UpdateSite(org, s.ID, "Hall", "Mars/Olympus"); }),
            "timezone must be an IANA name such as Asia/Kolkata");
  EXPECT_THROW(svc.sites()->UpdateSite(other, s.ID, "Mine", "UTC"), NotFound);
  // The name is still the one from the successful update, so neither the refused calls nor the one
  // from the other organisation wrote anything.
  EXPECT_EQ(svc.sites()->GetSite(org, s.ID).Name, "Hall");
}

// Walks a site from blocked to deleted. The zone has to go first, and a second delete of the same
// site reports NotFound rather than succeeding quietly.
TEST_F(SitesZonesTest, DeleteSiteRefusedWhileItHasZones) {
  Site s = site(org);
  Zone z = svc.sites()->CreateZone(org, s.ID, "Z", {}, GridCanvas(1, 1));
  EXPECT_EQ(refusal([&] { svc.sites()->DeleteSite(org, s.ID); }), "this site still has 1 zone(s); delete them first");
  // The other organisation gets NotFound, not the zone count, so the refusal does not reveal that
  // the site exists.
  EXPECT_THROW(svc.sites()->DeleteSite(other, s.ID), NotFound);
  svc.sites()->DeleteZone(org, z.ID);
  svc.sites()->DeleteSite(org, s.ID);
  EXPECT_THROW(svc.sites()->GetSite(org, s.ID), NotFound);
  EXPECT_THROW(svc.sites()->DeleteSite(org, s.ID), NotFound);
}

// The first occurrence of a tag fixes its place and case matters. In the first row " a" becomes
// "a", the next "a" is a repeat, "" is dropped, "b " becomes "b", and "A" stays as a different
// tag. Spaces inside a tag are kept, as in "x y".
TEST(NormalizeTags, TrimsDropsEmptyAndRepeats) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{" a", "a", "", "b ", "A"}, {"a", "b", "A"}},
      {{}, {}},
      {{"  ", "\t"}, {}},
      {{"x y", " x y "}, {"x y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeTags(c.in), c.want);
}

// An empty list must be written as [] and not as null, because these strings are what the zone's
// JSON columns are read back from.
TEST(EncodeZoneJSON, EmptyListsAreArrays) {
  Zone z;
  z.Canvas = GridCanvas(1, 1);
  ZoneJSON enc = encodeZoneJSON(z);
  EXPECT_EQ(enc.Tags, "[]");
  EXPECT_EQ(enc.IdleProgramIDs, "[]");
  // Slots are numbered from 1, while columns and rows count from 0.
  EXPECT_EQ(enc.Canvas, R"({"columns":1,"rows":1,"slots":[{"no":1,"col":0,"row":0,"colSpan":1,"rowSpan":1}]})");
  z.Tags = {"<a>"};
  z.Gallery.IdleProgramIDs = {"prg_1", "prg_2"};
  enc = encodeZoneJSON(z);
  EXPECT_EQ(enc.Tags, R"(["\u003ca\u003e"])");
  EXPECT_EQ(enc.IdleProgramIDs, R"(["prg_1","prg_2"])");
}

// Checks the defaults of a new zone and that CreateZone returns the same zone that a later read
// gives. A default changed in just one of the two places would show up here.
TEST_F(SitesZonesTest, CreateZoneStoresDefaultsAsReadBack) {
  Site s = site(org);
  Zone z = svc.sites()->CreateZone(org, s.ID, " Gallery ", {" a", "a", "", "b ", "A"}, GridCanvas(2, 2));
  EXPECT_EQ(z.ID.rfind("zone_", 0), 0u);
  EXPECT_EQ(z.Name, "Gallery");
  EXPECT_EQ(z.SiteID, s.ID);
  EXPECT_EQ(z.OrgID, org);
  EXPECT_EQ(z.Tags, (std::vector<std::string>{"a", "b", "A"}));
  EXPECT_TRUE(sameLayout(z.Canvas, GridCanvas(2, 2)));
  EXPECT_EQ(z.CreatedAt, clock);
  EXPECT_EQ(z.DefaultProgramID, "");
  EXPECT_EQ(z.Gallery.IdleMode, "fixed");
  EXPECT_TRUE(z.Gallery.IdleProgramIDs.empty());
  EXPECT_EQ(z.Gallery.IdleRotationSeconds, 30);
  EXPECT_EQ(z.Gallery.GalleryDurationDefaultMin, 5);
  EXPECT_EQ(z.Gallery.GalleryDurationMinMin, 1);
  EXPECT_EQ(z.Gallery.GalleryDurationMaxMin, 15);
  EXPECT_EQ(z.Gallery.IdleWarningSeconds, 0);

  Zone got = svc.sites()->GetZone(org, z.ID);
  // Comparing the encoded text covers all fields of the wire form at once, so a new one is
  // included without a further line here.
  EXPECT_EQ(json::encode(json::Value(got)), json::encode(json::Value(z)));

  // Wire form: gallery members at the zone's level after createdAt, empty
  // texts and zero timers left out, no default program.
  Zone plain = svc.sites()->CreateZone(org, s.ID, "Plain", {}, GridCanvas(1, 1));
  // The whole text is compared, so adding, renaming or reordering a key fails this test and
  // signals a change for the clients that read it.
  EXPECT_EQ(json::encode(json::Value(plain)),
            R"({"id":")" + plain.ID + R"(","orgId":"org_a","siteId":")" + s.ID +
                R"(","name":"Plain","tags":[],"canvas":{"columns":1,"rows":1,"slots":[{"no":1,"col":0,"row":0,"colSpan":1,"rowSpan":1}]},)"
                R"("createdAt":"2026-06-01T08:00:00Z","idleMode":"fixed","idleProgramIds":[],"idleRotationSeconds":30,)"
                R"("galleryDurationDefaultMin":5,"galleryDurationMinMin":1,"galleryDurationMaxMin":15})");
}

// None of these attempts may leave a zone behind, which the empty list at the end confirms.
TEST_F(SitesZonesTest, CreateZoneRefusals) {
  Site mine = site(org);
  Site foreign = site(other);
  // The name is checked before the site is looked up.
  EXPECT_EQ(refusal([&] { svc.sites()->CreateZone(org, "site_missing", "   ", {}, GridCanvas(1, 1)); }),
            "a zone needs a name");
  // The site exists but belongs to the other organisation, so it cannot be used as a parent.
  EXPECT_THROW(svc.sites()->CreateZone(org, foreign.ID, "Z", {}, GridCanvas(1, 1)), NotFound);
  // The grid has slots 1 and 2. Renumbering the second one to 1 creates the duplicate without
  // changing any position.
  Canvas bad = GridCanvas(2, 1);
  bad.Slots[1].No = 1;
  EXPECT_EQ(refusal([&] { svc.sites()->CreateZone(org, mine.ID, "Z", {}, bad); }), "slot 1 appears more than once");
  EXPECT_TRUE(svc.sites()->ListZones(org).empty());
}

// The zones alternate between the two sites, a and c on the first and b on the second, so the full
// list shows creation order rather than grouping by site.
TEST_F(SitesZonesTest, ListZonesBySiteOrAllInCreationOrder) {
  Site s1 = site(org, "one");
  Site s2 = site(org, "two");
  Zone a = svc.sites()->CreateZone(org, s1.ID, "a", {}, GridCanvas(1, 1));
  clock = clock + std::chrono::minutes(1);
  Zone b = svc.sites()->CreateZone(org, s2.ID, "b", {}, GridCanvas(1, 1));
  clock = clock + std::chrono::minutes(1);
  Zone c = svc.sites()->CreateZone(org, s1.ID, "c", {}, GridCanvas(1, 1));
  svc.sites()->CreateZone(other, site(other).ID, "foreign", {}, GridCanvas(1, 1));

  auto ids = [](const std::vector<Zone>& zs) {
    std::vector<std::string> out;
    for (const auto& z : zs) out.push_back(z.ID);
    return out;
  };
  EXPECT_EQ(ids(svc.sites()->ListZones(org)), (std::vector<std::string>{a.ID, b.ID, c.ID}));
  EXPECT_EQ(ids(svc.sites()->ListZones(org, s1.ID)), (std::vector<std::string>{a.ID, c.ID}));
  // The site works purely as a filter: an unknown one, or one of another organisation, gives an
  // empty list and not NotFound.
  EXPECT_TRUE(svc.sites()->ListZones(org, "site_missing").empty());
  EXPECT_TRUE(svc.sites()->ListZones(other, s1.ID).empty());
}

// A stored value that cannot be decoded must surface as an error that names its column, and must
// not pass for an empty value or a missing zone.
TEST_F(SitesZonesTest, GetZoneIsScopedAndFailsOnUndecodableColumns) {
  Zone z = svc.sites()->CreateZone(org, site(org).ID, "Z", {}, GridCanvas(1, 1));
  EXPECT_THROW(svc.sites()->GetZone(other, z.ID), NotFound);
  EXPECT_THROW(svc.sites()->GetZone(org, "zone_missing"), NotFound);

  // No program with this ID is created here. The zone returns the stored text without looking the
  // program up.
  pool->exec("UPDATE zone SET default_program_id = 'prg_x' WHERE id = $1", {z.ID});
  EXPECT_EQ(svc.sites()->GetZone(org, z.ID).DefaultProgramID, "prg_x");

  // Each column gets a JSON string, which is valid jsonb but has the wrong shape for a list or a
  // canvas. The database therefore accepts it, and the failure has to come from decoding.
  for (const char* col : {"tags", "canvas", "idle_program_ids"}) {
    std::string saved = pool->exec(std::string("SELECT ") + col + "::text FROM zone WHERE id = $1", {z.ID})[0]
                            .get<std::string>(0);
    pool->exec(std::string("UPDATE zone SET ") + col + " = '\"text\"'::jsonb WHERE id = $1", {z.ID});
    // The NotFound handler stands before the general one, so that a NotFound is singled out even
    // where it would also match the second type.
    try {
      svc.sites()->GetZone(org, z.ID);
      ADD_FAILURE() << col << ": read succeeded";
    } catch (const NotFound&) {
      ADD_FAILURE() << col << ": reported as not found";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(col), std::string::npos) << e.what();
    }
    // One unreadable row fails the whole list instead of being left out of it.
    EXPECT_THROW(svc.sites()->ListZones(org), std::runtime_error) << col;
    // Puts the original value back so that the next round has just one damaged column, which the
    // check on the column name relies on.
    pool->exec(std::string("UPDATE zone SET ") + col + " = $2::jsonb WHERE id = $1", {z.ID, saved});
  }
  EXPECT_NO_THROW(svc.sites()->GetZone(org, z.ID));
}

// Queries that join other tables may select columns ahead of the zone's own, so scanZone has to
// find its columns when they do not start at position 0.
TEST_F(SitesZonesTest, ScanZoneWithLeadingColumns) {
  Zone z = svc.sites()->CreateZone(org, site(org).ID, "Z", {"t"}, GridCanvas(2, 1));
  // zoneColumnsZ refers to the table by the alias z, so the FROM clause must define that alias.
  auto res = pool->exec(std::string("SELECT 'x', ") + std::string(zoneColumnsZ) + " FROM zone z WHERE z.id = $1", {z.ID});
  ASSERT_EQ(res.columns(), zoneColumnCount + 1);
  Zone got = scanZone(res[0]);
  EXPECT_EQ(json::encode(json::Value(got)), json::encode(json::Value(z)));
}

// Fields outside the name and tags are first given values that differ from the defaults. If the
// update rewrote the whole row, they would fall back and the checks would fail.
TEST_F(SitesZonesTest, UpdateZoneChangesOnlyNameAndTags) {
  Zone z = svc.sites()->CreateZone(org, site(org).ID, "Z", {"old"}, GridCanvas(2, 2));
  pool->exec("UPDATE zone SET default_program_id = 'prg_d', venue_name = 'Museum' WHERE id = $1", {z.ID});
  Zone up = svc.sites()->UpdateZone(org, z.ID, " New ", {"b", " b", ""});
  EXPECT_EQ(up.Name, "New");
  EXPECT_EQ(up.Tags, (std::vector<std::string>{"b"}));
  EXPECT_EQ(up.DefaultProgramID, "prg_d");
  EXPECT_EQ(up.Gallery.VenueName, "Museum");
  EXPECT_TRUE(sameLayout(up.Canvas, z.Canvas));
  // An empty tag list clears the stored tags; it does not mean "leave them as they are".
  EXPECT_TRUE(svc.sites()->UpdateZone(org, z.ID, "New", {}).Tags.empty());

  EXPECT_EQ(refusal([&] { svc.sites()->UpdateZone(org, z.ID, "  ", {}); }), "a zone needs a name");
  EXPECT_THROW(svc.sites()->UpdateZone(other, z.ID, "Mine", {}), NotFound);
  EXPECT_EQ(svc.sites()->GetZone(org, z.ID).Name, "New");
}

// Bound displays and programs of any status hold a zone back, while unbound displays are deleted
// along with it.
TEST_F(SitesZonesTest, DeleteZoneRefusalsAndCascade) {
  Zone z = svc.sites()->CreateZone(org, site(org).ID, "Z", {}, GridCanvas(2, 2));
  addDisplay(org, z.ID, 4, "bound");
  addDisplay(org, z.ID, 3, "bound");
  addDisplay(org, z.ID, 1, "unbound", "disp_unbound");
  pool->exec("INSERT INTO device_heartbeat (display_id, org_id) VALUES ('disp_unbound', $1)", {org});

  // Slots 4 and 3 are bound, inserted in that order, and the message names 3, the lowest one. The
  // unbound display in slot 1 is passed over although its number is lower.
  EXPECT_EQ(refusal([&] { svc.sites()->DeleteZone(org, z.ID); }),
            "this zone still has a bound display in slot 3; unbind it first");
  pool->exec("UPDATE display SET status = 'unbound' WHERE zone_id = $1", {z.ID});

  std::string p1 = addProgram(org, z.ID, "archived");
  addProgram(org, z.ID, "draft");
  // The archived program and the draft both count, which gives the 2 in the message.
  EXPECT_EQ(refusal([&] { svc.sites()->DeleteZone(org, z.ID); }),
            "this zone still has 2 program(s); delete them first");
  pool->exec("DELETE FROM program WHERE zone_id = $1", {z.ID});

  EXPECT_THROW(svc.sites()->DeleteZone(other, z.ID), NotFound);
  svc.sites()->DeleteZone(org, z.ID);
  EXPECT_THROW(svc.sites()->GetZone(org, z.ID), NotFound);
  EXPECT_EQ(count("SELECT count(*) FROM display WHERE zone_id = $1", z.ID), 0);
  // The heartbeat refers to the display and not to the zone, so this shows that the deletion
  // reaches one level further down.
  EXPECT_EQ(count("SELECT count(*) FROM device_heartbeat WHERE display_id = $1", "disp_unbound"), 0);
}

// A zone stays as long as an unrevoked relay box serves it. The test starts with two boxes and
// revokes them one at a time, which covers the message for several boxes, the one for a single
// box, and the final deletion.
TEST_F(SitesZonesTest, DeleteZoneKeptByTheRelayBoxesThatServeIt) {
  Site s = site(org);
  Zone z = svc.sites()->CreateZone(org, s.ID, "Z", {}, GridCanvas(1, 1));
  Zone home = svc.sites()->CreateZone(org, s.ID, "Home", {}, GridCanvas(1, 1));
  // Pairing takes two steps: starting it yields a code, and claiming that code binds the box to
  // the organisation and its first zone.
  auto pair = [&](const std::string& zoneID, const std::string& mac) {
    return svc.relayBoxes()->ClaimHalvoDevice(org, zoneID, svc.relayBoxes()->StartHalvoPairing("box", mac).Code).ID;
  };
  const std::string first = pair(z.ID, "aa:00");
  const std::string second = pair(home.ID, "aa:01");
  // The second box now serves both its home zone and z, so it must keep the home zone after z is
  // gone.
  svc.relayBoxes()->AssignHalvoDeviceZone(org, second, z.ID);

  // A conflict (409), not a correctable input: the message names the boxes.
  try {
    svc.sites()->DeleteZone(org, z.ID);
    ADD_FAILURE() << "deleted";
  } catch (const Conflict& e) {
    // The IDs are generated, so which box sorts first is unknown beforehand. The message names the
    // smaller ID and counts the rest.
    EXPECT_EQ(e.Msg, "relay boxes " + std::min(first, second) +
                         " and 1 more still serve this zone; unassign the zone from them first");
  }
  svc.relayBoxes()->RevokeHalvoDevice(org, first);
  // Read through refusal, so this error must arrive as a ValidationError or a type derived from
  // it.
  EXPECT_EQ(refusal([&] { svc.sites()->DeleteZone(org, z.ID); }),
            "relay box " + second + " still serves this zone; unassign the zone from it first");
  EXPECT_NO_THROW(svc.sites()->GetZone(org, z.ID));
  // Still 2: revoking a box leaves its assignment row in place, so the check for serving boxes
  // must look at the revocation and not merely at the rows.
  EXPECT_EQ(count("SELECT count(*) FROM halvo_device_zone WHERE zone_id = $1", z.ID), 2);

  // Revoked boxes serve nothing: their assignments go with the zone.
  svc.relayBoxes()->RevokeHalvoDevice(org, second);
  svc.sites()->DeleteZone(org, z.ID);
  EXPECT_THROW(svc.sites()->GetZone(org, z.ID), NotFound);
  EXPECT_EQ(count("SELECT count(*) FROM halvo_device_zone WHERE zone_id = $1", z.ID), 0);
  // The first box served z alone and ends with no zones; the second keeps its home zone.
  for (const auto& box : svc.relayBoxes()->ListHalvoDevices(org))
    EXPECT_EQ(box.ZoneIDs, box.ID == second ? std::vector<std::string>{home.ID} : std::vector<std::string>{})
        << box.ID;
}

// Some references have no refusal message of their own and are caught by the database's foreign
// key. The deletion then has to be undone as a whole.
TEST_F(SitesZonesTest, DeleteZoneStillReferencedDeletesNothing) {
  Site s = site(org);
  Zone z = svc.sites()->CreateZone(org, s.ID, "Z", {}, GridCanvas(1, 1));
  Zone home = svc.sites()->CreateZone(org, s.ID, "Home", {}, GridCanvas(1, 1));
  // The program belongs to the home zone, so the check that counts z's own programs does not stop
  // the deletion.
  std::string p = addProgram(org, home.ID);
  addDisplay(org, z.ID, 1, "unbound");
  // Another zone's program scheduled on this zone keeps the zone referenced.
  pool->exec(
      "INSERT INTO schedule_entry (id, org_id, zone_id, program_id, kind, starts_local, ends_local, horizon_until) "
      "VALUES ('sch_1', $1, $2, $3, 'schedule', '2026-06-01T09:00', '2026-06-01T10:00', now())",
      {org, z.ID, p});
  try {
    svc.sites()->DeleteZone(org, z.ID);
    ADD_FAILURE() << "deleted";
  } catch (const pg::Error& e) {
    // The error is the driver's own and not a ValidationError, so the test checks the SQLSTATE and
    // not a text.
    EXPECT_EQ(e.sqlstate(), pg::ForeignKeyViolation);
  }
  EXPECT_NO_THROW(svc.sites()->GetZone(org, z.ID));
  // The unbound display would have gone with the zone. That it is still there shows the failed
  // deletion left no partial result.
  EXPECT_EQ(count("SELECT count(*) FROM display WHERE zone_id = $1", z.ID), 1);
}

// A new layout may not drop a slot that has a bound display. Going from slots 1 to 4 down to 1 and
// 2 strands the displays in 3 and 4, and the message names the lower, while the display in slot 2
// fits and is no obstacle.
TEST_F(SitesZonesTest, ReplaceCanvasBoundDisplayGuard) {
  Zone z = svc.sites()->CreateZone(org, site(org).ID, "Z", {}, GridCanvas(2, 2));
  addDisplay(org, z.ID, 4, "bound");
  addDisplay(org, z.ID, 3, "bound", "disp_3");
  addDisplay(org, z.ID, 2, "bound");
  EXPECT_THROW(svc.sites()->ReplaceCanvas(other, z.ID, GridCanvas(1, 2)), NotFound);
  EXPECT_EQ(refusal([&] { svc.sites()->ReplaceCanvas(org, z.ID, GridCanvas(1, 2)); }),
            "the new layout has no slot 3, but a display is bound to it; move or unbind it first");
  EXPECT_TRUE(sameLayout(svc.sites()->GetZone(org, z.ID).Canvas, GridCanvas(2, 2)));

  // Unbinds slots 3 and 4 but leaves slot 2 bound, so the next call succeeds with a bound display
  // present.
  pool->exec("UPDATE display SET status = 'unbound' WHERE zone_id = $1 AND slot_no > 2", {z.ID});
  Zone up = svc.sites()->ReplaceCanvas(org, z.ID, GridCanvas(1, 2));
  EXPECT_TRUE(sameLayout(up.Canvas, GridCanvas(1, 2)));
  EXPECT_TRUE(sameLayout(svc.sites()->GetZone(org, z.ID).Canvas, GridCanvas(1, 2)));
  // Unbound rows beyond the new layout stay as they are.
  EXPECT_EQ(count("SELECT count(*) FROM display WHERE id = $1", "disp_3"), 1);
}

// Replacing the layout turns the zone's programs into drafts that need review, whatever their
// status was. Setting an identical layout must change nothing, not even the update time.
TEST_F(SitesZonesTest, ReplaceCanvasSendsProgramsBackToReviewUnlessSameLayout) {
  Zone z = svc.sites()->CreateZone(org, site(org).ID, "Z", {}, GridCanvas(2, 2));
  Zone keep = svc.sites()->CreateZone(org, z.SiteID, "Other", {}, GridCanvas(2, 2));
  std::string p1 = addProgram(org, z.ID, "published");
  std::string p2 = addProgram(org, z.ID, "archived");
  std::string untouched = addProgram(org, keep.ID, "published");
  auto state = [&](const std::string& id) {
    auto r = pool->exec("SELECT status, needs_review, updated_at FROM program WHERE id = $1", {id})[0];
    return std::make_tuple(r.get<std::string>(0), r.get<bool>(1), r.get<timeutil::Instant>(2));
  };
  auto before = state(p1);

  // Moving the clock makes a needless write visible: the update time is part of the compared
  // state.
  clock = clock + std::chrono::hours(1);
  svc.sites()->ReplaceCanvas(org, z.ID, GridCanvas(2, 2));
  EXPECT_EQ(state(p1), before);

  Canvas reordered = GridCanvas(2, 2);
  std::swap(reordered.Slots[0], reordered.Slots[1]);  // same slots, another order: another layout
  Zone up = svc.sites()->ReplaceCanvas(org, z.ID, reordered);
  EXPECT_EQ(up.Canvas.Slots[0].No, 2);
  // The archived program is sent back as well as the published one.
  for (const auto& id : {p1, p2}) {
    auto [status, review, updated] = state(id);
    EXPECT_EQ(status, "draft") << id;
    EXPECT_TRUE(review) << id;
    EXPECT_EQ(updated, clock) << id;
  }
  // This program's zone had the same canvas at the start, so a change limited by layout and not by
  // zone would be noticed here.
  EXPECT_EQ(std::get<0>(state(untouched)), "published");
  EXPECT_FALSE(std::get<1>(state(untouched)));

  // A span of 2 from column 0 ends past the single column. Layouts are therefore checked on
  // replacement as they are on creation.
  Canvas bad = GridCanvas(1, 1);
  bad.Slots[0].ColSpan = 2;
  EXPECT_EQ(refusal([&] { svc.sites()->ReplaceCanvas(org, z.ID, bad); }), "slot 1 is outside the 1 × 1 grid");
}

// Placed content guards a slot just as a bound display does. The new layout has slot 1 alone, so
// slots 2 and 4 are both lost, and the lower is named although it was added second.
TEST_F(SitesZonesTest, ReplaceCanvasPlacementGuard) {
  Zone z = svc.sites()->CreateZone(org, site(org).ID, "Z", {}, GridCanvas(2, 2));
  std::string p = addProgram(org, z.ID);
  addPlacement(org, p, 4);
  addPlacement(org, p, 2);
  EXPECT_EQ(refusal([&] { svc.sites()->ReplaceCanvas(org, z.ID, GridCanvas(1, 1)); }),
            "the new layout has no slot 2, but a program places content in it; move or unbind it first");
  // The refusal comes before any program is sent back to review.
  EXPECT_EQ(pool->exec("SELECT status FROM program WHERE id = $1", {p})[0].get<std::string>(0), "published");
  // A 4 by 1 grid still has slots 1 to 4. The guard looks at slot numbers, not at their shape or
  // position.
  EXPECT_NO_THROW(svc.sites()->ReplaceCanvas(org, z.ID, GridCanvas(4, 1)));
}

// A foreign program may be a zone's default, one of its idle programs or scheduled on it. Each
// role alone must block a change of layout, so the test sets them up one after another, with the
// same message expected each time.
TEST_F(SitesZonesTest, ReplaceCanvasRefusesProgramsOfOtherZonesUsedHere) {
  Site s = site(org);
  Zone z = svc.sites()->CreateZone(org, s.ID, "Z", {}, GridCanvas(1, 1));
  Zone home = svc.sites()->CreateZone(org, s.ID, "Home", {}, GridCanvas(1, 1));
  std::string own = addProgram(org, z.ID);
  std::string foreign = addProgram(org, home.ID);
  const std::string want = "a program from another zone (" + foreign +
                           ") is scheduled, defaulted or idled on this zone; unassign it first before changing the "
                           "layout";

  // The zone's own program in any of these roles does not stand in the way.
  pool->exec("UPDATE zone SET default_program_id = $2, idle_program_ids = jsonb_build_array($2::text) WHERE id = $1",
             {z.ID, own});

  pool->exec("UPDATE zone SET default_program_id = $2 WHERE id = $1", {z.ID, foreign});
  EXPECT_EQ(refusal([&] { svc.sites()->ReplaceCanvas(org, z.ID, GridCanvas(2, 1)); }), want);
  // The default goes back to the zone's own program, which leaves the idle list as the single
  // remaining obstacle.
  pool->exec("UPDATE zone SET default_program_id = $2, idle_program_ids = jsonb_build_array($3::text) WHERE id = $1",
             {z.ID, own, foreign});
  EXPECT_EQ(refusal([&] { svc.sites()->ReplaceCanvas(org, z.ID, GridCanvas(2, 1)); }), want);
  // Clears the idle list so that the schedule entry below is tested by itself.
  pool->exec("UPDATE zone SET idle_program_ids = '[]' WHERE id = $1", {z.ID});
  pool->exec(
      "INSERT INTO schedule_entry (id, org_id, zone_id, program_id, kind, starts_local, ends_local, horizon_until) "
      "VALUES ('sch_1', $1, $2, $3, 'schedule', '2026-06-01T09:00', '2026-06-01T10:00', now())",
      {org, z.ID, foreign});
  EXPECT_EQ(refusal([&] { svc.sites()->ReplaceCanvas(org, z.ID, GridCanvas(2, 1)); }), want);
  // Three refused replacements have not marked the zone's own program for review.
  EXPECT_EQ(pool->exec("SELECT needs_review FROM program WHERE id = $1", {own})[0].get<bool>(0), false);

  // With the last foreign use gone the change goes through, although the zone's own program is
  // still its default.
  pool->exec("DELETE FROM schedule_entry WHERE id = 'sch_1'");
  EXPECT_NO_THROW(svc.sites()->ReplaceCanvas(org, z.ID, GridCanvas(2, 1)));
}

}  // namespace
}  // namespace velora::domain
