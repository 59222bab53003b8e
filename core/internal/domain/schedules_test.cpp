#include "domain/schedules.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/domain_test_support.hpp"
#include "domain/errors.hpp"
#include "domain/schedules_service.hpp"
#include "domain/sites_zones_service.hpp"
#include "json/json.hpp"

namespace velora::domain {
namespace {

using timeutil::Instant;

Instant at(const char* rfc3339) { return *timeutil::parseRFC3339(rfc3339); }

template <class F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const ValidationError& e) {
    return e.Msg;
  }
  return "";
}

// An organisation with a site in Berlin, a 2x1 zone and a published program;
// the clock stands at Monday 2026-06-01 10:00 Berlin time (08:00 UTC).
class Schedules : public testsupport::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = makeOrg("org_a");
    site = addSite(org, "Europe/Berlin");
    zone = addZone(org, site, "Lobby", GridCanvas(2, 1));
    prog = addProgram(org, zone, "Morning loop");
  }

  std::string addSite(const std::string& orgID, const std::string& tz) {
    std::string id = newID("site");
    pool->exec("INSERT INTO site (id, org_id, name, timezone) VALUES ($1, $2, 'Main', $3)", {id, orgID, tz});
    return id;
  }
  std::string addZone(const std::string& orgID, const std::string& siteID, const std::string& name,
                      const Canvas& canvas) {
    std::string id = newID("zone");
    pool->exec("INSERT INTO zone (id, org_id, site_id, name, canvas) VALUES ($1, $2, $3, $4, $5)",
               {id, orgID, siteID, name, pg::Json{json::encode(json::Value(canvas))}});
    return id;
  }
  std::string addProgram(const std::string& orgID, const std::string& zoneID, const std::string& title,
                         const std::string& status = "published", bool needsReview = false) {
    std::string id = newID("prg");
    pool->exec(
        "INSERT INTO program (id, org_id, zone_id, title, status, slot_count, needs_review) "
        "VALUES ($1, $2, $3, $4, $5, 2, $6)",
        {id, orgID, zoneID, title, status, needsReview});
    return id;
  }

  Entry schedule(const std::string& program, const char* start, const char* end, const char* rec = "none",
                 const char* until = "") {
    return svc.schedules()->CreateEntry(org, zone, "schedule", program, start, end, rec, until);
  }

  // The stored occurrences of an entry as "start/end" in UTC, by start.
  std::vector<std::string> occurrences(const std::string& entryID) {
    std::vector<std::string> out;
    for (pg::Row r : pool->exec(
             "SELECT lower(during), upper(during) FROM schedule_occurrence WHERE entry_id = $1 ORDER BY lower(during)",
             {entryID}))
      out.push_back(r.get<Instant>(0).rfc3339() + "/" + r.get<Instant>(1).rfc3339());
    return out;
  }
  std::int64_t count(const char* table) {
    return pool->exec(std::string("SELECT count(*) FROM ") + table)[0].get<std::int64_t>(0);
  }
  Instant horizonOf(const std::string& entryID) {
    return pool->exec("SELECT horizon_until FROM schedule_entry WHERE id = $1", {entryID})[0].get<Instant>(0);
  }
  Entry listed(const std::string& entryID) {
    for (const Entry& e : svc.schedules()->ListEntries(org, zone))
      if (e.ID == entryID) return e;
    ADD_FAILURE() << "entry not listed: " << entryID;
    return {};
  }

  std::string org, site, zone, prog;
};

TEST_F(Schedules, OneOffIsStoredWithItsOccurrence) {
  Entry e = schedule(prog, "2026-06-02T10:00", "2026-06-02T12:30");
  EXPECT_EQ(e.ID.rfind("sch_", 0), 0u);
  EXPECT_EQ(e.ProgramTitle, "Morning loop");
  EXPECT_EQ(e.Timezone, "Europe/Berlin");
  EXPECT_EQ(e.Status, "active");
  EXPECT_TRUE(e.Enabled);
  EXPECT_EQ(e.CreatedAt, clock);
  EXPECT_EQ(occurrences(e.ID), (std::vector<std::string>{"2026-06-02T08:00:00Z/2026-06-02T10:30:00Z"}));
  EXPECT_EQ(horizonOf(e.ID), clock + kScheduleHorizon);

  json::Value j = listed(e.ID);
  EXPECT_EQ(json::encode(j), json::encode(json::Value(e)));
  EXPECT_FALSE(j.contains("untilDate"));
  EXPECT_FALSE(j.contains("grid"));
  EXPECT_FALSE(j.contains("endsAtPrecise"));
  auto occ = pool->exec("SELECT id, org_id, zone_id, kind, program_id FROM schedule_occurrence WHERE entry_id = $1",
                        {e.ID});
  EXPECT_EQ(occ[0].get<std::string>(0).rfind("occ_", 0), 0u);
  EXPECT_EQ(occ[0].get<std::string>(1), org);
  EXPECT_EQ(occ[0].get<std::string>(2), zone);
  EXPECT_EQ(occ[0].get<std::string>(3), "schedule");
  EXPECT_EQ(occ[0].get<std::string>(4), prog);
}

TEST_F(Schedules, Refusals) {
  const std::string draft = addProgram(org, zone, "Draft", "draft");
  const std::string review = addProgram(org, zone, "Review", "published", true);
  const std::string otherZone = addZone(org, site, "Hall", GridCanvas(1, 1));
  const std::string foreign = addProgram(org, otherZone, "Hall loop");
  const std::string sameLayoutZone = addZone(org, site, "Annex", GridCanvas(2, 1));
  const std::string neighbour = addProgram(org, sameLayoutZone, "Annex loop");
  struct Case {
    const char* kind;
    std::string program;
    const char* start;
    const char* end;
    const char* rec;
    const char* message;
  };
  const Case cases[] = {
      {"other", prog, "2026-06-02T10:00", "2026-06-02T11:00", "none", "kind must be schedule or override"},
      {"schedule", draft, "2026-06-02T10:00", "2026-06-02T11:00", "none", "publish the program before scheduling it"},
      {"schedule", review, "2026-06-02T10:00", "2026-06-02T11:00", "none",
       "this program needs review after a layout change; confirm it before scheduling"},
      {"schedule", foreign, "2026-06-02T10:00", "2026-06-02T11:00", "none",
       "Lobby has a different screen layout than Hall, so this program can't be scheduled there"},
      {"schedule", prog, "2026-06-02T10:00", "2026-06-02T11:00", "grid",
       "recurrence must be none, daily, weekdays or weekly"},
      {"schedule", prog, "2026-06-01T08:00", "2026-06-01T09:59", "none", "that time has already passed"},
      {"schedule", prog, "2026-05-01T08:00", "2026-05-01T09:00", "daily", ""},  // still running daily: accepted
      {"schedule", prog, "2026-05-01T08:00", "2026-05-01T09:00", "weekly", ""},
      {"schedule", prog, "2026-09-15T10:00", "2026-09-15T11:00", "none", "none of those times fall in the next 90 days"},
      {"schedule", neighbour, "2026-06-03T10:00", "2026-06-03T11:00", "none", ""},  // same layout: accepted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.start + " " + c.rec);
    pool->exec("DELETE FROM schedule_entry");
    EXPECT_EQ(refusal([&] { svc.schedules()->CreateEntry(org, zone, c.kind, c.program, c.start, c.end, c.rec, ""); }),
              c.message);
  }
  // a daily schedule whose until date has passed
  pool->exec("DELETE FROM schedule_entry");
  EXPECT_EQ(refusal([&] { schedule(prog, "2026-05-01T08:00", "2026-05-01T09:00", "daily", "2026-05-31"); }),
            "that time has already passed");
  // unknown zone, program, or another organisation's
  makeOrg("org_b");
  EXPECT_THROW(svc.schedules()->CreateEntry(org, "zone_missing", "schedule", prog, "2026-06-02T10:00",
                                            "2026-06-02T11:00", "none", ""),
               NotFound);
  EXPECT_THROW(svc.schedules()->CreateEntry(org, zone, "schedule", "prg_missing", "2026-06-02T10:00",
                                            "2026-06-02T11:00", "none", ""),
               NotFound);
  EXPECT_THROW(
      svc.schedules()->CreateEntry("org_b", zone, "schedule", prog, "2026-06-02T10:00", "2026-06-02T11:00", "none", ""),
      NotFound);
  EXPECT_EQ(count("schedule_entry"), 0);
  EXPECT_EQ(count("schedule_occurrence"), 0);
}

TEST_F(Schedules, OverridesAreOneOffsFromTheCurrentMinute) {
  clock = at("2026-06-01T08:00:42.5Z");
  EXPECT_EQ(
      refusal([&] { svc.schedules()->CreateEntry(org, zone, "override", prog, "", "2026-06-01T10:00", "none", ""); }),
      "the end must be after the start");
  Entry e = svc.schedules()->CreateEntry(org, zone, "override", prog, "", "2026-06-01T10:30", "daily", "2026-06-30",
                                         std::nullopt, at("2026-06-01T08:30:42.5Z"));
  EXPECT_EQ(e.StartsLocal, "2026-06-01T10:00");
  EXPECT_EQ(e.Recurrence, "none");
  EXPECT_EQ(e.UntilDate, "");
  Entry l = listed(e.ID);
  EXPECT_EQ(l.Kind, "override");
  EXPECT_EQ(l.StartsLocal, "2026-06-01T10:00");
  EXPECT_EQ(l.Recurrence, "none");
  EXPECT_EQ(l.UntilDate, "");
  ASSERT_TRUE(l.EndsAtPrecise);
  EXPECT_EQ(l.EndsAtPrecise->rfc3339(), "2026-06-01T08:30:42.5Z");
  EXPECT_EQ(occurrences(e.ID), (std::vector<std::string>{"2026-06-01T08:00:00Z/2026-06-01T08:30:00Z"}));
}

TEST_F(Schedules, ClashesNameTheOtherProgram) {
  const std::string evening = addProgram(org, zone, "Evening \"show\"");
  Entry first = schedule(evening, "2026-06-02T10:00", "2026-06-02T12:00");
  // weekly from Tuesday 11:00: its first occurrence overlaps
  EXPECT_EQ(refusal([&] { schedule(prog, "2026-06-02T11:00", "2026-06-02T13:00", "weekly"); }),
            "this overlaps the schedule \"Evening \\\"show\\\"\" (Tue 2 Jun 10:00 to Tue 2 Jun 12:00); "
            "choose another time or change that one first");
  EXPECT_EQ(svc.schedules()->ListEntries(org, zone).size(), 1u);
  EXPECT_EQ(count("schedule_occurrence"), 1);
  // touching ranges do not overlap
  EXPECT_NO_THROW(schedule(prog, "2026-06-02T12:00", "2026-06-02T13:00"));

  // an override may cover a schedule; a second override may not cover the first
  Entry o =
      svc.schedules()->CreateEntry(org, zone, "override", prog, "2026-06-02T09:00", "2026-06-02T11:00", "none", "");
  EXPECT_EQ(o.Kind, "override");
  EXPECT_EQ(refusal([&] {
              svc.schedules()->CreateEntry(org, zone, "override", evening, "2026-06-02T10:30", "2026-06-02T11:30",
                                           "none", "");
            }),
            "this overlaps the override \"Morning loop\" (Tue 2 Jun 09:00 to Tue 2 Jun 11:00); "
            "choose another time or change that one first");

  // a daily schedule longer than a day overlaps itself within one transaction
  const std::string hall = addZone(org, site, "Hall", GridCanvas(2, 1));
  EXPECT_EQ(refusal([&] {
              svc.schedules()->CreateEntry(org, hall, "schedule", prog, "2026-06-05T10:00", "2026-06-06T11:00", "daily",
                                           "");
            }),
            "this overlaps another schedule on this zone");
  EXPECT_TRUE(svc.schedules()->ListEntries(org, hall).empty());
  // another zone is not in the way
  EXPECT_NO_THROW(
      svc.schedules()->CreateEntry(org, hall, "schedule", evening, "2026-06-02T10:00", "2026-06-02T12:00", "none", ""));
}

TEST_F(Schedules, GridEntries) {
  GridSpec g;
  g.Rows["1"] = {{"10:00", "11:00"}};  // Mondays; the first one is running now
  Entry e = svc.schedules()->CreateEntry(org, zone, "override", prog, "ignored", "ignored", "weekly", "2026-01-01", g);
  EXPECT_EQ(e.Kind, "schedule");
  EXPECT_EQ(e.Recurrence, "grid");
  EXPECT_EQ(e.StartsLocal, "");
  ASSERT_TRUE(e.Grid);
  EXPECT_EQ(*e.Grid, g);
  auto occ = occurrences(e.ID);
  ASSERT_EQ(occ.size(), 13u);
  EXPECT_EQ(occ.front(), "2026-06-01T08:00:00Z/2026-06-01T09:00:00Z");
  EXPECT_EQ(occ.back(), "2026-08-24T08:00:00Z/2026-08-24T09:00:00Z");
  Entry l = listed(e.ID);
  EXPECT_EQ(json::encode(json::Value(l)), json::encode(json::Value(e)));
  auto stored = pool->exec("SELECT kind, starts_local, until_date, enabled FROM schedule_entry WHERE id = $1", {e.ID});
  EXPECT_EQ(stored[0].get<std::string>(0), "schedule");
  EXPECT_EQ(stored[0].get<std::string>(1), "");
  EXPECT_EQ(stored[0].get<std::string>(2), "");

  GridSpec far;
  far.Rows["dates"] = {{"10:00", "11:00"}};
  far.Dates = {"2026-12-24"};
  EXPECT_EQ(refusal([&] { svc.schedules()->CreateEntry(org, zone, "schedule", prog, "", "", "", "", far); }),
            "none of those times fall in the next 90 days");
  GridSpec clash;
  clash.Rows["1"] = {{"10:30", "12:00"}};
  EXPECT_EQ(refusal([&] { svc.schedules()->CreateEntry(org, zone, "schedule", prog, "", "", "", "", clash); }),
            "this overlaps the schedule \"Morning loop\" (Mon 1 Jun 10:00 to Mon 1 Jun 11:00); "
            "choose another time or change that one first");
  EXPECT_EQ(svc.schedules()->ListEntries(org, zone).size(), 1u);

  // a stored grid that no longer decodes fails the listing
  pool->exec("UPDATE schedule_entry SET grid = '{\"rows\": 5}' WHERE id = $1", {e.ID});
  EXPECT_ANY_THROW(svc.schedules()->ListEntries(org, zone));
}

TEST_F(Schedules, SwitchingGridEntries) {
  GridSpec g;
  g.Rows["1"] = {{"10:00", "11:00"}};
  Entry e = svc.schedules()->CreateEntry(org, zone, "schedule", prog, "", "", "", "", g);
  ASSERT_EQ(occurrences(e.ID).size(), 13u);

  Entry off = svc.schedules()->SetEntryEnabled(org, e.ID, false);
  EXPECT_FALSE(off.Enabled);
  EXPECT_EQ(off.Status, "active");
  EXPECT_TRUE(occurrences(e.ID).empty());
  EXPECT_EQ(horizonOf(e.ID), clock + kScheduleHorizon);
  // off twice is still off
  EXPECT_FALSE(svc.schedules()->SetEntryEnabled(org, e.ID, false).Enabled);

  clock = at("2026-06-10T08:00:00Z");
  Entry on = svc.schedules()->SetEntryEnabled(org, e.ID, true);
  EXPECT_TRUE(on.Enabled);
  auto occ = occurrences(e.ID);
  ASSERT_EQ(occ.size(), 13u);
  EXPECT_EQ(occ.front(), "2026-06-15T08:00:00Z/2026-06-15T09:00:00Z");
  EXPECT_EQ(horizonOf(e.ID), clock + kScheduleHorizon);
  // on again keeps what is stored
  EXPECT_TRUE(svc.schedules()->SetEntryEnabled(org, e.ID, true).Enabled);
  EXPECT_EQ(occurrences(e.ID), occ);

  Entry plain = schedule(prog, "2026-06-11T20:00", "2026-06-11T21:00", "daily");
  for (bool flag : {false, true})
    EXPECT_EQ(refusal([&] { svc.schedules()->SetEntryEnabled(org, plain.ID, flag); }),
              "only grid schedules can be switched off and on");
  EXPECT_THROW(svc.schedules()->SetEntryEnabled(org, "sch_missing", true), NotFound);
  makeOrg("org_b");
  EXPECT_THROW(svc.schedules()->SetEntryEnabled("org_b", e.ID, false), NotFound);
  EXPECT_EQ(occurrences(e.ID).size(), 13u);
}

TEST_F(Schedules, ListAndDelete) {
  EXPECT_THROW(svc.schedules()->ListEntries(org, "zone_missing"), NotFound);
  EXPECT_TRUE(svc.schedules()->ListEntries(org, zone).empty());
  Entry a = schedule(prog, "2026-06-02T10:00", "2026-06-02T11:00");
  clock = clock + std::chrono::minutes(1);
  Entry b = schedule(prog, "2026-06-03T10:00", "2026-06-03T11:00", "weekdays", "2026-06-10");
  auto list = svc.schedules()->ListEntries(org, zone);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, b.ID);  // newest first
  EXPECT_EQ(list[0].UntilDate, "2026-06-10");
  EXPECT_EQ(list[1].ID, a.ID);
  makeOrg("org_b");
  EXPECT_THROW(svc.schedules()->ListEntries("org_b", zone), NotFound);
  EXPECT_THROW(svc.schedules()->DeleteEntry("org_b", a.ID), NotFound);

  EXPECT_EQ(svc.schedules()->DeleteEntry(org, b.ID), zone);
  EXPECT_TRUE(occurrences(b.ID).empty());
  EXPECT_EQ(occurrences(a.ID).size(), 1u);
  EXPECT_THROW(svc.schedules()->DeleteEntry(org, b.ID), NotFound);
  EXPECT_EQ(svc.schedules()->ListEntries(org, zone).size(), 1u);
}

TEST_F(Schedules, DefaultProgram) {
  Zone z = svc.schedules()->SetDefaultProgram(org, zone, prog);
  EXPECT_EQ(z.DefaultProgramID, prog);
  const std::string hall = addZone(org, site, "Hall", GridCanvas(1, 1));
  const std::string other = addProgram(org, hall, "Hall loop");
  EXPECT_EQ(refusal([&] { svc.schedules()->SetDefaultProgram(org, zone, other); }),
            "Lobby has a different screen layout than Hall, so this program can't be scheduled there");
  const std::string draft = addProgram(org, zone, "Draft", "draft");
  EXPECT_EQ(refusal([&] { svc.schedules()->SetDefaultProgram(org, zone, draft); }),
            "publish the program before scheduling it");
  EXPECT_EQ(svc.sites()->GetZone(org, zone).DefaultProgramID, prog);
  EXPECT_EQ(svc.schedules()->SetDefaultProgram(org, zone, "").DefaultProgramID, "");
  EXPECT_TRUE(pool->exec("SELECT default_program_id FROM zone WHERE id = $1", {zone})[0].isNull(0));
  makeOrg("org_b");
  EXPECT_THROW(svc.schedules()->SetDefaultProgram("org_b", zone, ""), NotFound);
}

TEST_F(Schedules, HourlyExtension) {
  Entry daily = schedule(prog, "2026-06-01T20:00", "2026-06-01T21:00", "daily");
  Entry once = schedule(prog, "2026-06-02T08:00", "2026-06-02T09:00");
  GridSpec g;
  g.Rows["2"] = {{"07:00", "08:00"}};  // Tuesdays
  Entry grid = svc.schedules()->CreateEntry(org, zone, "schedule", prog, "", "", "", "", g);
  ASSERT_EQ(occurrences(daily.ID).size(), 90u);
  ASSERT_EQ(occurrences(grid.ID).size(), 13u);

  // two days on, the daily entry gains two evenings and the grid Tuesday 1 September
  clock = clock + std::chrono::hours(48);
  svc.schedules()->ExtendSchedules();
  auto occ = occurrences(daily.ID);
  ASSERT_EQ(occ.size(), 92u);
  EXPECT_EQ(occ.back(), "2026-08-31T18:00:00Z/2026-08-31T19:00:00Z");
  EXPECT_EQ(horizonOf(daily.ID), clock + kScheduleHorizon);
  EXPECT_EQ(horizonOf(grid.ID), clock + kScheduleHorizon);
  EXPECT_EQ(occurrences(grid.ID).size(), 14u);
  EXPECT_EQ(occurrences(grid.ID).back(), "2026-09-01T05:00:00Z/2026-09-01T06:00:00Z");
  EXPECT_EQ(horizonOf(once.ID), at("2026-06-01T08:00:00Z") + kScheduleHorizon);  // one-offs stay
  // a week on, the grid gains its next Tuesday
  clock = clock + std::chrono::hours(24 * 7);
  svc.schedules()->ExtendSchedules();
  EXPECT_EQ(occurrences(grid.ID).size(), 15u);
  EXPECT_EQ(occurrences(daily.ID).size(), 99u);
  EXPECT_EQ(listed(daily.ID).Status, "active");

  // a one-off made later just beyond the daily entry's horizon: the next pass clashes
  const Instant oldHorizon = horizonOf(daily.ID);
  const std::string other = addProgram(org, zone, "Special");
  clock = clock + std::chrono::hours(24);
  svc.schedules()->CreateEntry(org, zone, "schedule", other, "2026-09-08T20:30", "2026-09-08T21:30", "none", "");
  const std::size_t before = occurrences(daily.ID).size();
  svc.schedules()->ExtendSchedules();
  EXPECT_EQ(listed(daily.ID).Status, "conflict");
  EXPECT_EQ(occurrences(daily.ID).size(), before);
  EXPECT_EQ(horizonOf(daily.ID), oldHorizon);
  // a conflicting entry is never extended again
  clock = clock + std::chrono::hours(24 * 3);
  svc.schedules()->ExtendSchedules();
  EXPECT_EQ(occurrences(daily.ID).size(), before);
  EXPECT_EQ(listed(grid.ID).Status, "active");

  // a switched-off grid is left alone
  svc.schedules()->SetEntryEnabled(org, grid.ID, false);
  clock = clock + std::chrono::hours(24 * 7);
  svc.schedules()->ExtendSchedules();
  EXPECT_TRUE(occurrences(grid.ID).empty());
}

// Two processes' passes at the same moment, 20 times over 200 entries (20
// zones, each with 8 daily entries and 2 weekly grids): every entry is
// extended once a day, none is marked "conflict" and no occurrence is stored
// twice or missed.
TEST_F(Schedules, PassesOfTwoProcessesAtOnceExtendEachEntryOnce) {
  const Instant start = clock;
  // Made four zones' worth at a time.
  std::vector<std::vector<Entry>> made(20);
  auto makeZone = [&](int z) {
    const std::string zoneID = addZone(org, site, "Zone " + std::to_string(z), GridCanvas(2, 1));
    const std::string program = addProgram(org, zoneID, "Loop " + std::to_string(z));
    for (int h = 0; h < 8; ++h) {
      const std::string from = fmt::format("2026-06-01T{:02}:00", 2 * h);
      const std::string to = fmt::format("2026-06-01T{:02}:30", 2 * h);
      made[z].push_back(svc.schedules()->CreateEntry(org, zoneID, "schedule", program, from, to, "daily", ""));
    }
    for (const char* day : {"2", "5"}) {
      GridSpec g;
      g.Rows[day] = {{"18:00", "19:00"}};
      made[z].push_back(svc.schedules()->CreateEntry(org, zoneID, "schedule", program, "", "", "", "", g));
    }
  };
  for (int z = 0; z < 20; z += 4) {
    std::vector<std::jthread> makers;
    for (int i = z; i < z + 4; ++i) makers.emplace_back(makeZone, i);
  }
  std::vector<Entry> entries;
  for (auto& zoneEntries : made) entries.insert(entries.end(), zoneEntries.begin(), zoneEntries.end());
  ASSERT_EQ(entries.size(), 200u);

  // The other process: a service of its own on a pool of its own.
  auto otherPool = pg::Pool::open(databaseURL());
  Service other = service(otherPool);
  for (int round = 0; round < 20; ++round) {
    clock = clock + std::chrono::hours(24);
    std::latch go(2);
    auto pass = [&go](Service& s) {
      go.arrive_and_wait();
      s.schedules()->ExtendSchedules();
    };
    std::thread a(pass, std::ref(svc));
    std::thread b(pass, std::ref(other));
    a.join();
    b.join();
  }

  EXPECT_EQ(pool->exec("SELECT count(*) AS n FROM schedule_entry WHERE status <> 'active'")[0].get<std::int64_t>("n"), 0);
  EXPECT_EQ(pool->exec("SELECT count(*) AS n FROM (SELECT entry_id, during FROM schedule_occurrence "
                       "GROUP BY entry_id, during HAVING count(*) > 1) AS twice")[0]
                .get<std::int64_t>("n"),
            0);
  const Instant horizon = clock + kScheduleHorizon;
  const date::time_zone* berlin = timeutil::findZone("Europe/Berlin");
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.ID);
    EXPECT_EQ(horizonOf(e.ID), horizon);
    const std::size_t want =
        e.Grid ? ExpandGrid(*e.Grid, berlin, start, horizon).size()
               : Expand(ScheduleSpec{e.StartsLocal, e.EndsLocal, e.Recurrence, e.UntilDate}, berlin, start, horizon)
                     .size();
    ASSERT_EQ(occurrences(e.ID).size(), want);
  }
}

// Whatever would refuse an entry's next stretch on every pass marks it
// "conflict" at once, with its horizon and occurrences as they were; the
// other entries of the pass are extended.
TEST_F(Schedules, ARefusalOfTheNextStretchMarksTheEntryConflict) {
  const Instant made = clock;
  struct Case {
    const char* name;
    // Makes the entry on a zone of its own; called with the clock at `made`.
    std::function<std::string(const std::string& zoneID, const std::string& programID)> entry;
  };
  auto daily = [&](const std::string& zoneID, const std::string& programID) {
    return svc.schedules()
        ->CreateEntry(org, zoneID, "schedule", programID, "2026-06-01T20:00", "2026-06-01T21:00", "daily", "")
        .ID;
  };
  const Case cases[] = {
      {"a picked date beyond the first horizon whose window overlaps its weekday's",
       [&](const std::string& zoneID, const std::string& programID) {
         GridSpec g;
         g.Rows["2"] = {{"07:00", "08:00"}};
         g.Rows["dates"] = {{"07:30", "08:30"}};
         g.Dates = {"2026-09-08"};  // a Tuesday
         return svc.schedules()->CreateEntry(org, zoneID, "schedule", programID, "", "", "", "", g).ID;
       }},
      {"a start that no longer reads as a date and time",
       [&](const std::string& zoneID, const std::string& programID) {
         std::string id = daily(zoneID, programID);
         pool->exec("UPDATE schedule_entry SET starts_local = '2026-06-01 20:00' WHERE id = $1", {id});
         return id;
       }},
      {"a grid document that does not read",
       [&](const std::string& zoneID, const std::string& programID) {
         GridSpec g;
         g.Rows["2"] = {{"07:00", "08:00"}};
         std::string id = svc.schedules()->CreateEntry(org, zoneID, "schedule", programID, "", "", "", "", g).ID;
         pool->exec("UPDATE schedule_entry SET grid = '{\"rows\": 7}'::jsonb WHERE id = $1", {id});
         return id;
       }},
      {"a clash with a one-off made later beyond its horizon",
       [&](const std::string& zoneID, const std::string& programID) {
         std::string id = daily(zoneID, programID);
         const std::string other = addProgram(org, zoneID, "Special");
         clock = made + std::chrono::hours(24 * 10);
         svc.schedules()->CreateEntry(org, zoneID, "schedule", other, "2026-09-05T20:30", "2026-09-05T21:30", "none",
                                      "");
         clock = made;
         return id;
       }},
      {"an integrity violation other than an overlap",
       [&](const std::string& zoneID, const std::string& programID) {
         std::string id = daily(zoneID, programID);
         pool->exec(fmt::format("ALTER TABLE schedule_occurrence ADD CONSTRAINT only_summer_on_{0} "
                                "CHECK (zone_id <> '{0}' OR upper(during) < '2026-09-01')",
                                zoneID));
         return id;
       }},
  };
  struct Made {
    const char* name;
    std::string id;
    Instant horizon;
    std::size_t occurrences;
  };
  std::vector<Made> entries;
  for (const Case& c : cases) {
    const std::string zoneID = addZone(org, site, c.name, GridCanvas(2, 1));
    const std::string id = c.entry(zoneID, addProgram(org, zoneID, "Loop"));
    entries.push_back({c.name, id, horizonOf(id), occurrences(id).size()});
  }
  // an entry that extends well beside them
  Entry fine = schedule(prog, "2026-06-01T20:00", "2026-06-01T21:00", "daily");

  clock = made + std::chrono::hours(24 * 10);
  svc.schedules()->ExtendSchedules();
  for (const Made& m : entries) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(pool->exec("SELECT status FROM schedule_entry WHERE id = $1", {m.id})[0].get<std::string>(0), "conflict");
    EXPECT_EQ(horizonOf(m.id), m.horizon);
    EXPECT_EQ(occurrences(m.id).size(), m.occurrences);
  }
  EXPECT_EQ(listed(fine.ID).Status, "active");
  EXPECT_EQ(horizonOf(fine.ID), clock + kScheduleHorizon);
}

// A database that cannot answer the pass (a statement that times out, a
// connection cut while it waits) leaves the entry active and where it was;
// the next pass extends it.
TEST_F(Schedules, ADatabaseFailureLeavesTheEntryForTheNextPass) {
  struct Case {
    const char* name;
    std::chrono::milliseconds statementTimeout;
    bool cut;
  };
  const Case cases[] = {
      {"a statement that times out", std::chrono::milliseconds(300), false},
      {"the connection cut while it waits", std::chrono::milliseconds(30000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pool->exec("DELETE FROM schedule_entry");
    const Instant made = clock;
    Entry daily = schedule(prog, "2026-06-01T20:00", "2026-06-01T21:00", "daily");
    const Instant horizon = horizonOf(daily.ID);
    clock = made + std::chrono::hours(24);

    pg::PoolOptions opts;
    opts.timeouts.statement = c.statementTimeout;
    Service pass = service(pg::Pool::open(databaseURL(), opts));
    {
      // Another writer holds the zone's turn at its occurrences meanwhile.
      pg::Tx hold = pool->begin();
      hold.exec("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {"zone_occurrences|" + org + "|" + zone});
      std::thread running([&] { pass.schedules()->ExtendSchedules(); });
      if (c.cut) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::int64_t cut = 0;
        while (cut == 0 && std::chrono::steady_clock::now() < deadline) {
          cut = pool->exec(
                        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                        "WHERE datname = current_database() AND wait_event_type = 'Lock' AND wait_event = 'advisory'")[0]
                    .get<std::int64_t>(0);
          if (cut == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(cut, 1);
      }
      running.join();
      hold.commit();
    }
    EXPECT_EQ(listed(daily.ID).Status, "active");
    EXPECT_EQ(horizonOf(daily.ID), horizon);
    EXPECT_EQ(occurrences(daily.ID).size(), 90u);

    pass.schedules()->ExtendSchedules();
    EXPECT_EQ(listed(daily.ID).Status, "active");
    EXPECT_EQ(horizonOf(daily.ID), clock + kScheduleHorizon);
    EXPECT_EQ(occurrences(daily.ID).size(), 91u);
    clock = made;
  }
}

TEST_F(Schedules, ExtensionLoopRunsOnATickerAndStops) {
  Entry daily = schedule(prog, "2026-06-01T20:00", "2026-06-01T21:00", "daily");
  clock = clock + std::chrono::hours(24);
  const Instant want = clock + kScheduleHorizon;
  std::jthread loop(
      [this](std::stop_token st) { svc.schedules()->RunScheduleExtension(st, std::chrono::milliseconds(20)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (horizonOf(daily.ID) != want && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(horizonOf(daily.ID), want);
  const auto stopAt = std::chrono::steady_clock::now();
  loop.request_stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(2));
  EXPECT_EQ(occurrences(daily.ID).size(), 91u);
}

// The loop asks for the lead every period and extends only while it leads.
TEST_F(Schedules, ExtensionLoopRunsOnlyWhileLeading) {
  Entry daily = schedule(prog, "2026-06-01T20:00", "2026-06-01T21:00", "daily");
  const Instant before = horizonOf(daily.ID);
  clock = clock + std::chrono::hours(24);
  const Instant want = clock + kScheduleHorizon;
  std::atomic<int> asked{0};
  std::atomic<bool> lead{false};
  std::jthread loop([&](std::stop_token st) {
    svc.schedules()->RunScheduleExtension(st, std::chrono::milliseconds(20), [&] {
      asked++;
      return lead.load();
    });
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (asked.load() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(asked.load(), 3);
  EXPECT_EQ(horizonOf(daily.ID), before);
  lead = true;
  while (horizonOf(daily.ID) != want && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(horizonOf(daily.ID), want);
}

}  // namespace
}  // namespace velora::domain
