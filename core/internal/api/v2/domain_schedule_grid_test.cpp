// Weekly grid entries of the version-2 API against the real server and
// PostgreSQL: row keys, switching an entry on from parallel requests, and a
// grid as large as a body may carry.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/test_support.hpp"
#include "domain/errors.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"
#include "testing/timing.hpp"

namespace velora::api {
namespace {

using testfix::bodyOf;
using testfix::errorOf;

// An organisation with an admin, a one-slot zone at a UTC site and a
// published program.
class GridRoutesTest : public testfix::ApiTest {
 protected:
  void SetUp() override {
    testfix::ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    svc = srv().domain().get();
    org = testfix::makeOrg(store(), clock(), "Gallery").ID;
    admin = testfix::signedIn(store(), clock(), "admin@example.com");
    testfix::addMember(store(), clock(), admin.user.ID, org, "admin");

    domain::Site site;
    site.Name = "Museum";
    site.Timezone = "UTC";
    zone =
        svc->sites()->CreateZone(org, svc->sites()->CreateSite(org, site).ID, "Lobby", {}, domain::GridCanvas(1, 1)).ID;
    const auto mediaID = testfix::approvedMedia(*svc, org, testfix::posterMedia("https://media.example/poster.png", 9));
    program = testfix::publishedProgram(*svc, org, zone, "Welcome", mediaID).ID;
  }

  std::string gridBody(const std::string& rows) const {
    return fmt::format(R"({{"programId":"{}","grid":{{"rows":{{{}}}}}}})", program, rows);
  }
  std::int64_t count(const std::string& sql) { return harness().pg()->db()->exec(sql)[0].get<std::int64_t>(0); }

  domain::Service* svc = nullptr;
  std::string org, zone, program;
  testfix::Person admin;
};

TEST_P(GridRoutesTest, RowKeysAreTheWeekdayDigitsOrDates) {
  struct Case {
    const char* key;
    int status;
  } cases[] = {
      {"0", 201}, {"6", 201}, {"01", 400}, {"+2", 400}, {"-0", 400}, {"7", 400},
      {" 1", 400}, {"1 ", 400}, {"", 400}, {"Dates", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("row \"") + c.key + "\"");
    const auto entries = count("SELECT count(*) FROM schedule_entry WHERE zone_id = '" + zone + "'");
    auto r = client().post("/api/v2/zones/" + zone + "/entries",
                           gridBody(fmt::format(R"("{}":[{{"start":"09:00","end":"10:00"}}])", c.key)),
                           admin.headers());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(errorOf(r), fmt::format("unknown row \"{}\"", c.key));
      EXPECT_EQ(count("SELECT count(*) FROM schedule_entry WHERE zone_id = '" + zone + "'"), entries);
    } else {
      ASSERT_EQ(r.status, 201);
      const std::string id = bodyOf(r)["id"].get<std::string>();
      // a weekday row plays: about 13 weeks of occurrences are stored
      EXPECT_GE(count("SELECT count(*) FROM schedule_occurrence WHERE entry_id = '" + id + "'"), 12);
      EXPECT_EQ(client().del("/api/v2/entries/" + id, admin.headers()).status, 204);
    }
  }
}

TEST_P(GridRoutesTest, ParallelSwitchesOnExpandTheEntryOnce) {
  auto grid = client().post("/api/v2/zones/" + zone + "/entries",
                            gridBody(R"("1":[{"start":"09:00","end":"10:00"}],"4":[{"start":"12:00","end":"18:00"}])"),
                            admin.headers());
  ASSERT_EQ(grid.status, 201) << grid.body;
  const std::string id = bodyOf(grid)["id"].get<std::string>();
  const std::string path = "/api/v2/entries/" + id;
  const std::string occurrences = "SELECT count(*) FROM schedule_occurrence WHERE entry_id = '" + id + "'";
  const auto stored = count(occurrences);
  ASSERT_GT(stored, 0);

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(client().patch(path, R"({"enabled":false})", admin.headers()).status, 200);
    EXPECT_EQ(count(occurrences), 0);
    constexpr int kAtOnce = 4;
    std::vector<testing::HttpResponse> answers(kAtOnce);
    std::vector<std::thread> threads;
    for (int i = 0; i < kAtOnce; ++i)
      threads.emplace_back([&, i] {
        auto c = harness().newClient();
        answers[i] = c->patch(path, R"({"enabled":true})", admin.headers());
      });
    for (auto& t : threads) t.join();
    for (const auto& a : answers) {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.status == 200 ? bodyOf(a)["enabled"] : nullptr, true);
    }
    EXPECT_EQ(count(occurrences), stored);
  }
}

TEST_P(GridRoutesTest, ARowOfOneMinuteWindowsIsAnsweredQuickly) {
  // From a Monday noon (UTC, the site's zone) neither today nor the
  // horizon's last day is a painted day, so no minute that passes while the
  // test runs changes what is stored.
  {
    const auto now = clock().now().tp;
    const auto today = std::chrono::floor<date::days>(now);
    const unsigned wd = date::weekday(date::sys_days(today)).c_encoding();
    const auto monday = today + date::days(wd == 0 ? 1 : 8 - wd);
    clock().advance(std::chrono::duration_cast<std::chrono::microseconds>(monday + std::chrono::hours(12) - now));
  }
  // every minute of Sunday and Wednesday painted as its own window
  std::string rows;
  for (const char* day : {"0", "3"}) {
    std::string windows;
    for (int m = 0; m < 1440; ++m)
      windows += fmt::format(R"({}{{"start":"{:02}:{:02}","end":"{:02}:{:02}"}})", m ? "," : "", m / 60, m % 60,
                             (m + 1) / 60, (m + 1) % 60);
    rows += fmt::format(R"({}"{}":[{}])", rows.empty() ? "" : ",", day, windows);
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto r = client().post("/api/v2/zones/" + zone + "/entries", gridBody(rows), admin.headers());
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(r.status, 201) << r.body.substr(0, 200);
  const std::string id = bodyOf(r)["id"].get<std::string>();
  // 13 weeks ahead, two days a week, 1440 windows a day (the present day's
  // earlier minutes and the horizon's later ones cut off)
  const auto n = count("SELECT count(*) FROM schedule_occurrence WHERE entry_id = '" + id + "'");
  EXPECT_GE(n, 12 * 2 * 1440);
  EXPECT_LE(n, 14 * 2 * 1440);
  // sanitizer builds are several times slower than a release build
  EXPECT_LT(took, velora::testing::timeBound(std::chrono::seconds(5))) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();

  // the same entry switched off and on again stores the same set
  ASSERT_EQ(client().patch("/api/v2/entries/" + id, R"({"enabled":false})", admin.headers()).status, 200);
  ASSERT_EQ(client().patch("/api/v2/entries/" + id, R"({"enabled":true})", admin.headers()).status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM schedule_occurrence WHERE entry_id = '" + id + "'"), n);
}

INSTANTIATE_TEST_SUITE_P(Stores, GridRoutesTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);

}  // namespace
}  // namespace velora::api
