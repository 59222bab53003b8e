// Key checks while the database cannot answer: the API key of the console
// routes and the display key of the display routes are answered 503 with the
// route's unavailable text, never refused, so a caller keeps a good key; once
// the database answers again the same keys pass and a wrong one is refused.
#include <gtest/gtest.h>

#include <string>

#include "api/test_support.hpp"
#include "api/v2/unavailable.hpp"
#include "domain/service.hpp"

namespace velora::api {
namespace {

using testfix::errorOf;

class KeyOutageTest : public testfix::ApiTest {
 protected:
  void SetUp() override {
    testfix::ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = testfix::makeOrg(store(), clock(), "Gallery").ID;
    store().CreateAPIKey({apiKey, org, "admin", "console"});
    auto* svc = srv().Domain.get();
    domain::Site site;
    site.Name = "Museum";
    site.Timezone = "UTC";
    const auto zone = svc->CreateZone(org, svc->CreateSite(org, site).ID, "Lobby", {}, domain::GridCanvas(1, 1)).ID;
    const auto d = svc->BindDisplay(org, zone, 1, "player-1", "", "");
    displayID = d.ID;
    displayKey = d.DeviceKey;
  }

  struct Call {
    const char* method;
    std::string path;
    const char* table;  // the table whose loss makes the key check fail
    std::string_view unavailable;
    bool displayKey;
  };

  testing::HttpResponse send(const Call& c, const std::string& key) {
    http::Headers h;
    h.set(c.displayKey ? "X-Display-Key" : "X-API-Key", key);
    const std::string body = std::string(c.method) == "POST" ? "{}" : "";
    return client().request(c.method, c.path, body, h);
  }

  const std::string apiKey = std::string(48, 'a');
  std::string org, displayID, displayKey;
};

TEST_P(KeyOutageTest, AStoreThatCannotAnswerIsUnavailableNotARefusedKey) {
  auto& db = *harness().pg()->db();
  const std::string d = "/api/v2/displays/" + displayID;
  const Call calls[] = {
      {"GET", "/api/v1/admin/groups", "api_keys", kStoreUnavailable, false},
      {"GET", "/api/v2/sites", "api_keys", v2::kDomainNeedsPostgres, false},
      {"GET", "/api/v2/operator/jobs", "api_keys", v2::kDeviceNeedsPostgres, false},
      {"GET", d + "/manifest", "display", v2::kDeviceNeedsPostgres, true},
      {"POST", d + "/heartbeat", "display", v2::kDeviceNeedsPostgres, true},
      {"POST", d + "/job-ack", "display", v2::kDeviceNeedsPostgres, true},
      {"GET", d + "/kiosk-menu", "display", v2::kDeviceNeedsPostgres, true},
      {"GET", d + "/control/stream", "display", v2::kDeviceNeedsPostgres, true},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const std::string& good = c.displayKey ? displayKey : apiKey;
    db.exec(std::string("ALTER TABLE ") + c.table + " RENAME TO outage_away");
    auto down = send(c, good);
    db.exec(std::string("ALTER TABLE outage_away RENAME TO ") + c.table);
    EXPECT_EQ(down.status, 503) << down.body;
    EXPECT_EQ(errorOf(down), c.unavailable);

    auto wrong = send(c, good.substr(0, good.size() - 1) + (good.back() == 'b' ? "c" : "b"));
    EXPECT_EQ(wrong.status, 401) << wrong.body;
    EXPECT_EQ(errorOf(wrong), c.displayKey ? "unknown or revoked display key" : "invalid API key");
  }
  // The good keys still pass.
  EXPECT_EQ(client().get("/api/v1/admin/groups", testfix::apiKeyHeaders(apiKey)).status, 200);
  http::Headers dk;
  dk.set("X-Display-Key", displayKey);
  EXPECT_EQ(client().get(d + "/manifest", dk).status, 200);
}

TEST_P(KeyOutageTest, AKeyNoRecordCanHoldIsRefusedWithoutAskingTheStore) {
  for (const std::string& bad : {std::string("\xff\xfe") + apiKey, apiKey + "\xc3"}) {
    auto r = client().get("/api/v1/admin/groups", testfix::apiKeyHeaders(bad));
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(errorOf(r), "invalid API key");
  }
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Stores, KeyOutageTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);

}  // namespace velora::api
