// Version-2 handlers write their answer after the service call, outside the
// domain error mapping: a client that leaves while a large answer is written
// ends the handler with the connection's own error, without a second answer
// and without a logged domain error.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/people_test_support.hpp"
#include "api/test_support.hpp"
#include "api/v2/programs.hpp"
#include "api/v2/sites.hpp"
#include "domain/errors.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"
#include "logging/logging.hpp"
#include "testing/temp_dir.hpp"

namespace velora::api {
namespace {

using testfix::ApiTest;
using testfix::StoreKind;

// A writer whose client has gone: the status goes out, the first body write
// throws as the connection's writer does.
class LeavingClient : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void writeHeader(int status) override { statuses.push_back(status); }
  void write(std::string_view data) override {
    if (statuses.empty()) statuses.push_back(200);
    ++writes;
    bytes += data.size();
    throw http::ClientGone();
  }
  int status() const override { return statuses.empty() ? 0 : statuses.front(); }
  void forward(std::unique_ptr<http::EventSource>, std::chrono::milliseconds) override {}

  std::vector<int> statuses;
  int writes = 0;
  std::size_t bytes = 0;

 private:
  http::Headers headers_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class V2AnswerShapeTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = testfix::makeOrg(store(), clock(), "Shape").ID;
    store().CreateAPIKey({adminKey, org, "admin", "ops"});
    auto& svc = *srv().domain();
    domain::Site s;
    s.Name = "HQ";
    zone = svc.sites()->CreateZone(org, svc.sites()->CreateSite(org, s).ID, "Hall", {}, domain::GridCanvas(2, 1)).ID;
    // Enough media and programs for answers of many kilobytes.
    for (int i = 0; i < 120; ++i) {
      domain::Media m;
      m.Name = "Item " + std::to_string(i) + std::string(100, 'x');
      m.Type = "image";
      m.FileURL = "https://cdn.example/" + std::to_string(i) + ".png";
      std::string digits = std::to_string(i);
      m.Checksum = "sha256:" + std::string(64 - digits.size(), '0') + digits;
      svc.programs()->CreateMedia(org, m);
      if (i < 40) svc.programs()->CreateProgram(org, zone, "Program " + std::to_string(i));
    }
  }

  // The row of pattern among rows.
  static Route rowOf(const std::vector<Route>& rows, std::string_view pattern) {
    for (const auto& row : rows)
      if (row.pattern == pattern) return row;
    ADD_FAILURE() << "no row " << pattern;
    return {};
  }
  // Serves req as the frame does after the path check: the row's guard and
  // PostgreSQL need, then its handler.
  void serveRow(const Route& row, http::ResponseWriter& w, http::Request& req) {
    auto caller = srv().guards().admit(row, w, req);
    ASSERT_TRUE(caller);
    row.handler(w, req, *caller);
  }

  const std::string adminKey = "shape-admin-key";
  std::string org, zone;
};

TEST_P(V2AnswerShapeTest, ClientLeavingDuringALargeAnswer) {
  testing::TempDir data("velora-shape");
  logging::init();
  config::Config lc;
  lc.Mode = "core";
  lc.DataDir = data.path();
  auto logFile = logging::openVersionedLogFile(lc, "test");
  ASSERT_TRUE(logFile);

  const auto& d = *srv().domain();
  v2::Programs programs(d.programs(), d.schedules(), d.displays(), d.relayBoxes(), srv().cfg(), harness().http(), srv().hub());
  v2::Sites sites(d.sites(), d.displays(), d.relayBoxes(), srv().hub());
  const auto programRows = programs.routes();
  const auto siteRows = sites.routes();
  struct Case {
    const char* name;
    Route row;
    std::string target;
    std::vector<std::pair<std::string, std::string>> params;
  } cases[] = {
      {"media", rowOf(programRows, "GET /api/v2/media"), "/api/v2/media", {}},
      {"programs", rowOf(programRows, "GET /api/v2/zones/{zoneId}/programs"), "/api/v2/zones/" + zone + "/programs",
       {{"zoneId", zone}}},
      {"zone", rowOf(siteRows, "GET /api/v2/zones/{zoneId}"), "/api/v2/zones/" + zone, {{"zoneId", zone}}},
      {"zones", rowOf(siteRows, "GET /api/v2/zones"), "/api/v2/zones", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = http::Request::withBody("GET", c.target, testfix::apiKeyHeaders(adminKey), "");
    for (const auto& [k, v] : c.params) req.setPathValue(k, v);
    LeavingClient w;
    EXPECT_THROW(serveRow(c.row, w, req), http::ClientGone);
    EXPECT_EQ(w.statuses, std::vector<int>{200});
    EXPECT_EQ(w.writes, 1);
  }
  // The media list really was a large answer.
  {
    auto req = http::Request::withBody("GET", "/api/v2/media", testfix::apiKeyHeaders(adminKey), "");
    LeavingClient w;
    EXPECT_THROW(serveRow(cases[0].row, w, req), http::ClientGone);
    EXPECT_GT(w.bytes, 30000u);
  }
  const std::string log = slurp(logFile->path());
  EXPECT_EQ(log.find("domain:"), std::string::npos) << log;
  logFile->close();
}

INSTANTIATE_TEST_SUITE_P(Stores, V2AnswerShapeTest, ::testing::Values(StoreKind::Postgres), testfix::storeKindName);

}  // namespace
}  // namespace velora::api
