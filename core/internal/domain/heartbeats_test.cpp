// Heartbeats (the latest report per display) and a zone's live status.
#include "domain/heartbeats.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "domain/domain_test_support.hpp"
#include "domain/errors.hpp"
#include "domain/heartbeats_service.hpp"
#include "domain/manifests_service.hpp"
#include "json/json.hpp"
#include "pg/round_trips.hpp"

namespace velora::domain {
namespace {

using namespace std::chrono_literals;
using timeutil::Instant;

// Checks how heartbeats are read, written, stored and turned into a zone's status. The JSON test
// needs no database; the others go through svc and plant or read rows through pool. The fixture
// makes one organisation, site and zone, and the tests add displays, report for them, then look at
// the stored row or at ZoneStatus. Reports are stamped by the database's clock, so a test that
// needs an exact age rewrites the stamp after reporting.
TEST(HeartbeatJSON, ReadsKnownMembersAndWritesOmissions) {
  Heartbeat h = json::decodeBody<Heartbeat>(
      R"({"manifestVersion":"v-1","sceneSeq":3,"cacheStatus":"ok","freeBytes":5000000000,"lastError":"",)"
      R"("resolution":"1920x1080","capabilities":["restartApp","shutdown"],"battery":12})");
  // The unknown member "battery" is ignored, and the orientation missing from the body reads as
  // empty. The free space of 5000000000 does not fit in 32 bits, so it also proves the wider
  // field.
  EXPECT_EQ(h, (Heartbeat{"v-1", 3, "ok", 5000000000, "", "1920x1080", "", {"restartApp", "shutdown"}}));
  // Resolution, orientation and capabilities vanish when empty, while the first five members are
  // written even as 0 or "".
  EXPECT_EQ(json::encode(json::Value(Heartbeat{"v-1", 0, "", 0, ""})),
            R"({"manifestVersion":"v-1","sceneSeq":0,"cacheStatus":"","freeBytes":0,"lastError":""})");
  // A number in quotes is not converted; one member of the wrong type refuses the body.
  EXPECT_THROW(json::decodeBody<Heartbeat>(R"({"sceneSeq":"3"})"), json::InvalidBody);

  DisplayStatus s;
  s.DisplayID = "disp_1";
  s.SlotNo = 2;
  // A display that has not reported still writes its plain members as false, 0 or "", while seenAt
  // and capabilities stay out until they are set.
  EXPECT_EQ(json::encode(json::Value(s)),
            R"({"displayId":"disp_1","slotNo":2,"deviceId":"","bound":false,"online":false,"inSync":false,)"
            R"("manifestVersion":"","sceneSeq":0,"cacheStatus":"","freeBytes":0,"lastError":"","viaHalvo":false})");
  // The half second must survive the round trip as ".5", neither dropped nor padded.
  s.SeenAt = *timeutil::parseRFC3339("2026-06-01T08:00:00.5Z");
  s.Capabilities = {"shutdown"};
  EXPECT_EQ(json::Value(s)["seenAt"], "2026-06-01T08:00:00.5Z");
  EXPECT_EQ(json::Value(s)["capabilities"], json::Value::array({"shutdown"}));
}

// Gives each test an organisation and a zone with a canvas of three by one. The helpers write rows
// directly with SQL, so a test's starting state does not depend on the operations it checks.
class HeartbeatTest : public testsupport::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    // A skip or fatal failure in the base only leaves the base's own function, so it has to be
    // tested here before the inserts below run.
    if (IsSkipped() || HasFatalFailure()) return;
    org = makeOrg("org_a");
    pool->exec("INSERT INTO site (id, org_id, name) VALUES ('site_a', $1, 'Site')", {org});
    zone = newID("zone");
    pool->exec("INSERT INTO zone (id, org_id, site_id, name, canvas) VALUES ($1, $2, 'site_a', 'Zone', $3)",
               {zone, org, pg::Json{json::encode(json::Value(GridCanvas(3, 1)))}});
  }

  // Inserts a display and returns a record with the same values. A bound display on slot 3 gets
  // the device ID "dev-3", any other status an empty one. The slot is not held to the canvas: the
  // deadlock test goes up to slot 40.
  Display display(int slot, const std::string& status = "bound") {
    Display d;
    d.ID = newID("disp");
    d.OrgID = org;
    d.ZoneID = zone;
    d.SlotNo = slot;
    d.Status = status;
    d.DeviceID = status == "bound" ? "dev-" + std::to_string(slot) : "";
    pool->exec("INSERT INTO display (id, org_id, zone_id, slot_no, device_id, status) VALUES ($1, $2, $3, $4, $5, $6)",
               {d.ID, org, zone, slot, d.DeviceID, status});
    return d;
  }

  // Moves the time of a report already stored. It is a plain update, so for a display that has not
  // reported it changes nothing and raises no error.
  void seenAt(const Display& d, Instant t) {
    pool->exec("UPDATE device_heartbeat SET seen_at = $1 WHERE display_id = $2", {t, d.ID});
  }

  // Columns of the display's stored heartbeat row.
  pg::Row stored(const Display& d) {
    // The tests pick these columns by position, from 0 for manifest_version to 9 for org_id, so a
    // new column belongs at the end.
    auto r = pool->exec(
        "SELECT manifest_version, scene_seq, cache_status, free_bytes, last_error, detected_resolution, "
        "detected_orientation, capabilities, via_halvo, org_id FROM device_heartbeat WHERE display_id = $1",
        {d.ID});
    EXPECT_EQ(r.rows(), 1);
    return r[0];
  }

  std::string org;
  std::string zone;
};

TEST_F(HeartbeatTest, LatestReportKeepsDetectedValuesAndRelayFlag) {
  Display d = display(1);
  // The leading true marks a relayed report and ends up in via_halvo.
  svc.heartbeats()->RecordHeartbeat(
      true, d, Heartbeat{"v-1", 2, "warming", 100, "disk full", "1920x1080", "landscape", {"restartApp", "shutdown"}});
  auto row = stored(d);
  EXPECT_EQ(row.get<std::string>(0), "v-1");
  EXPECT_EQ(row.get<std::string>(4), "disk full");
  // Capabilities are stored as one text, joined by commas in the order reported.
  EXPECT_EQ(row.get<std::string>(7), "restartApp,shutdown");
  EXPECT_TRUE(row.get<bool>(8));
  EXPECT_EQ(row.get<std::string>(9), org);

  // Empty detected values keep the stored ones; the rest always takes the
  // new values, an empty last error clearing the old one.
  svc.heartbeats()->RecordHeartbeat(false, Display{.ID = d.ID, .OrgID = org}, Heartbeat{"v-2", 0, "", 0, ""});
  // The display passed above carried just an ID and an organisation, so the write needs neither
  // zone, slot nor device ID.
  row = stored(d);
  EXPECT_EQ(row.get<std::string>(0), "v-2");
  EXPECT_EQ(row.get<int>(1), 0);
  EXPECT_EQ(row.get<std::string>(2), "");
  EXPECT_EQ(row.get<std::int64_t>(3), 0);
  EXPECT_EQ(row.get<std::string>(4), "");
  EXPECT_EQ(row.get<std::string>(5), "1920x1080");
  EXPECT_EQ(row.get<std::string>(6), "landscape");
  EXPECT_EQ(row.get<std::string>(7), "restartApp,shutdown");
  // The flag describes the latest report, so a direct one after a relayed one turns it off.
  EXPECT_FALSE(row.get<bool>(8));

  // Detected values that are not empty replace the stored ones. The capability list is replaced as
  // a whole, not merged, so "syncCatalog" is left alone.
  svc.heartbeats()->RecordHeartbeat(false, d, Heartbeat{"v-2", 1, "", 0, "", "3840x2160", "portrait", {"syncCatalog"}});
  row = stored(d);
  EXPECT_EQ(row.get<std::string>(5), "3840x2160");
  EXPECT_EQ(row.get<std::string>(6), "portrait");
  EXPECT_EQ(row.get<std::string>(7), "syncCatalog");
}

TEST_F(HeartbeatTest, DisplayOfAnotherOrganisationWritesNothing) {
  Display d = display(1);
  makeOrg("org_other");
  // A display ID that exists, paired with an organisation that exists but does not own it, so the
  // mismatch alone must cause the refusal.
  Display foreign{.ID = d.ID, .OrgID = "org_other"};
  EXPECT_THROW(svc.heartbeats()->RecordHeartbeat(false, foreign, Heartbeat{"v-x"}), NotFound);
  // The refusal is tried with no row stored and again after the owner's report, so that neither
  // creating nor overwriting a row gets through.
  EXPECT_EQ(pool->exec("SELECT 1 FROM device_heartbeat").rows(), 0);
  svc.heartbeats()->RecordHeartbeat(false, d, Heartbeat{"v-1"});
  EXPECT_THROW(svc.heartbeats()->RecordHeartbeat(false, foreign, Heartbeat{"v-x"}), NotFound);
  EXPECT_EQ(stored(d).get<std::string>(0), "v-1");
  EXPECT_EQ(stored(d).get<std::string>(9), org);
}

TEST_F(HeartbeatTest, ZonesOfABatchOfDisplaysInOneStatement) {
  // Only the organisation's displays answer; an unknown ID, another
  // organisation's display and an ID the database cannot hold are left out
  // without failing the others.
  const Display a = display(1), b = display(2);
  makeOrg("org_b");
  pool->exec("INSERT INTO site (id, org_id, name) VALUES ('site_b', 'org_b', 'Site')");
  pool->exec("INSERT INTO zone (id, org_id, site_id, name, canvas) VALUES ('zone_b', 'org_b', 'site_b', 'Zone', $1)",
             {pg::Json{json::encode(json::Value(GridCanvas(1, 1)))}});
  pool->exec("INSERT INTO display (id, org_id, zone_id, slot_no) VALUES ('disp_b', 'org_b', 'zone_b', 1)");
  // The counter keeps running, so the inserts above are taken off by comparing before and after.
  const std::uint64_t before = pg::roundTrips();
  // Six IDs go in, out of order and with b's twice; two answers are expected. The byte 0xff cannot
  // occur in UTF-8 text.
  const auto zones = svc.heartbeats()->DisplayZoneIDs(org, {b.ID, "disp_b", "disp_unknown", "disp_\xff", a.ID, b.ID});
  EXPECT_EQ(pg::roundTrips() - before, 1u);
  EXPECT_EQ(zones, (std::map<std::string, std::string, std::less<>>{{a.ID, zone}, {b.ID, zone}}));
  // A batch with nothing the database could look up gives an empty map, not an error.
  EXPECT_TRUE(svc.heartbeats()->DisplayZoneIDs(org, {"disp_\xff"}).empty());
}

TEST_F(HeartbeatTest, TwoServersWritingTheSameDisplaysInOppositeOrdersNeverDeadlock) {
  // Two services on one database, each with its own pool, stand for two
  // servers: one writes the displays' heartbeats in batches upwards, the
  // other downwards. Unless the rows are taken in one order, their writes
  // hold each other's rows crosswise, and the server breaks (and counts)
  // the deadlock.
  constexpr int displays = 40, threadsEach = 4, rounds = 15;
  std::vector<std::string> ids;
  for (int i = 0; i < displays; ++i) ids.push_back(display(i + 1).ID);
  // Sorted by ID, so that walking the list forwards and backwards gives exactly opposite ID
  // orders, whatever order the IDs were created in.
  std::sort(ids.begin(), ids.end());
  // The fixture's service and pool are given up here; from now on the test works through pools it
  // opens itself.
  svc = service(nullptr);
  pool.reset();
  auto own = pg::Pool::open(databaseURL());
  // PostgreSQL applies a database setting to sessions started afterwards, so this must run before
  // the two servers open their pools. The name is spliced into the statement, as it cannot be a
  // parameter there, hence quote_ident.
  own->exec("ALTER DATABASE " + own->exec("SELECT quote_ident(current_database())")[0].get<std::string>(0) +
            " SET deadlock_timeout = '50ms'");  // a deadlock then costs little time to show
  // The baseline must be zero, or the count at the end would say nothing about this test.
  ASSERT_EQ(store::deadlocksOnceAlone(*own), 0);

  Service servers[2] = {service(pg::Pool::open(databaseURL())), service(pg::Pool::open(databaseURL()))};
  // Eight threads may add to this at once.
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  // Four threads per side, each writing all 40 displays 15 times, make 4800 heartbeats. The lambda
  // copies side and t because the loops change them while threads run.
  for (int side = 0; side < 2; ++side)
    for (int t = 0; t < threadsEach; ++t)
      threads.emplace_back([&, side, t] {
        for (int round = 0; round < rounds; ++round) {
          const Heartbeat hb{fmt::format("v-{}-{}-{}", side, t, round), round, "ok", 1, ""};
          std::vector<OrgHeartbeat> beats;
          // At k = 0 one side starts with ids[0] and the other with ids[39]. The beats point at
          // hb, which lives until the round's call has returned.
          for (int k = 0; k < displays; ++k) beats.push_back({ids[side == 0 ? k : displays - 1 - k], &hb});
          // Failures come back as one result per beat, so a partly failed batch is counted beat by
          // beat.
          for (const auto& e : servers[side].heartbeats()->RecordHeartbeats(false, org, beats))
            if (e) failed.fetch_add(1);
        }
      });
  // The threads use servers, ids and failed by reference, so they must end before those are read
  // or replaced.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  // However many writes there were, one row per display remains.
  EXPECT_EQ(own->exec("SELECT count(*) FROM device_heartbeat WHERE manifest_version LIKE 'v-%'")[0]
                .get<std::int64_t>(0),
            displays);
  // The servers' pools go before the last count, as the fixture's went before the first.
  servers[0] = service(nullptr);
  servers[1] = service(nullptr);
  // Checked besides `failed`, since a deadlock that was recovered from without an error would show
  // up only in the database's count.
  EXPECT_EQ(store::deadlocksOnceAlone(*own), 0);
}

TEST_F(HeartbeatTest, ZoneStatusOnlineWindowAndSync) {
  Instant now = *timeutil::parseRFC3339("2026-06-01T08:00:00Z");
  // Created in slot order 3, 1, 2, so that the result can show sorting by slot rather than by
  // creation.
  Display exact = display(3);
  Display late = display(1);
  Display unbound = display(2, "unbound");

  // No program anywhere: the displays should play the logo.
  std::string logo = svc.manifests()->ZoneManifest(org, zone, now).Version;
  // Both reports name the version the zone should play, so for these two displays the age alone
  // decides between in sync and not.
  svc.heartbeats()->RecordHeartbeat(false, exact, Heartbeat{logo, 0, "ok", 7, "", "", "", {"restartApp", "shutdown"}});
  svc.heartbeats()->RecordHeartbeat(true, late, Heartbeat{logo});
  // The stamps are set after the reports, which would otherwise overwrite them, and lie on either
  // side of the 120 second limit.
  seenAt(exact, now - 120s);
  seenAt(late, now - 121s);

  std::vector<DisplayStatus> st = svc.heartbeats()->ZoneStatus(org, zone, now);
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0].DisplayID, late.ID);
  EXPECT_EQ(st[1].DisplayID, unbound.ID);
  EXPECT_EQ(st[2].DisplayID, exact.ID);

  // 121 seconds: offline, so never in sync.
  EXPECT_TRUE(st[0].Bound);
  EXPECT_FALSE(st[0].Online);
  EXPECT_FALSE(st[0].InSync);
  EXPECT_TRUE(st[0].ViaHalvo);
  EXPECT_EQ(st[0].SeenAt, now - 121s);

  // Unbound and silent.
  EXPECT_FALSE(st[1].Bound);
  EXPECT_FALSE(st[1].Online);
  EXPECT_FALSE(st[1].SeenAt.has_value());
  EXPECT_EQ(st[1].ManifestVersion, "");
  EXPECT_EQ(st[1].DeviceID, "");

  // Exactly 120 seconds still counts; playing the logo is in sync.
  EXPECT_TRUE(st[2].Online);
  EXPECT_TRUE(st[2].InSync);
  EXPECT_EQ(st[2].DeviceID, "dev-3");
  EXPECT_EQ(st[2].CacheStatus, "ok");
  EXPECT_EQ(st[2].FreeBytes, 7);
  EXPECT_EQ(st[2].Capabilities, (std::vector<std::string>{"restartApp", "shutdown"}));
  // A heartbeat stamped after the instant asked counts as online as well.
  seenAt(exact, now + 30s);
  EXPECT_TRUE(svc.heartbeats()->ZoneStatus(org, zone, now)[2].InSync);

  // A schedule change: still online, out of sync until the next report.
  std::string prog = newID("prg");
  // The new program becomes the zone's default without any schedule entry. That is enough to
  // change the expected version, while the stored report still names the logo.
  pool->exec(
      "INSERT INTO program (id, org_id, zone_id, title, status, slot_count) VALUES ($1, $2, $3, 'P', 'published', 3)",
      {prog, org, zone});
  pool->exec("INSERT INTO scene (id, org_id, program_id, seq, duration_sec) VALUES ($1, $2, $3, 1, 10)",
             {newID("scn"), org, prog});
  pool->exec("UPDATE zone SET default_program_id = $1 WHERE id = $2", {prog, zone});
  st = svc.heartbeats()->ZoneStatus(org, zone, now);
  EXPECT_TRUE(st[2].Online);
  EXPECT_FALSE(st[2].InSync);

  // With a program playing, the display reports the version of its own slot's manifest, derived
  // from the zone's; for the logo the zone's version served directly.
  domain::ZoneManifest zm = svc.manifests()->ZoneManifest(org, zone, now);
  svc.heartbeats()->RecordHeartbeat(
      false, exact, Heartbeat{svc.manifests()->ForDisplaySlot(org, zone, 3, GridCanvas(3, 1), zm).Version});
  // (stamped by the database's clock, which is later than `now`)
  EXPECT_TRUE(svc.heartbeats()->ZoneStatus(org, zone, now)[2].InSync);
}

TEST_F(HeartbeatTest, ZoneWithoutDisplaysAndUnknownZone) {
  // An existing zone without displays is an empty answer; an unknown zone, or one asked for by
  // another organisation, is NotFound.
  EXPECT_TRUE(svc.heartbeats()->ZoneStatus(org, zone, clock).empty());
  EXPECT_THROW(svc.heartbeats()->ZoneStatus(org, "zone_missing", clock), NotFound);
  makeOrg("org_other");
  EXPECT_THROW(svc.heartbeats()->ZoneStatus("org_other", zone, clock), NotFound);
}

}  // namespace
}  // namespace velora::domain
