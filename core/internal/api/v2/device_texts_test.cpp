// What a display's heartbeat may store, against the real server and
// PostgreSQL: a text beyond its bound is refused 400 naming the member before
// anything is written (the display's own route and a relay box's batch), the
// zone status and the operator's node list stay within the bounds per
// display, rows stored before the bounds held included, and a display
// flooding long heartbeats costs the others nothing.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/test_support.hpp"
#include "domain/displays_service.hpp"
#include "domain/domain_test_support.hpp"
#include "domain/errors.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"
#include "http/http.hpp"
#include "pg/pg.hpp"
#include "protocol/device_texts.hpp"
#include "testing/process_memory.hpp"
#include "testing/timing.hpp"

namespace velora::api {
namespace {

using namespace std::chrono_literals;
using testfix::bodyOf;
using testfix::errorOf;

using testing::residentBytes;

// How much the process may grow under the attack.
constexpr std::size_t kGrowthBound = testing::residentGrowthBound(96u << 20);

std::string capsJSON(std::size_t n, std::size_t bytes, std::size_t longAt = std::string::npos) {
  json::Value caps = json::Value::array();
  for (std::size_t i = 0; i < n; ++i) caps.push_back(std::string(i == longAt ? bytes + 1 : bytes, 'c'));
  return json::encode(caps);
}

// An organisation with an admin, a zone of two bound displays and a relay
// box that serves it.
class DeviceTextsTest : public testfix::ApiTest {
 protected:
  void SetUp() override {
    testfix::ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    svc = srv().domain().get();
    org = testfix::makeOrg(store(), clock(), "Fleet").ID;
    admin = testfix::signedIn(store(), clock(), "admin@example.com");
    testfix::addMember(store(), clock(), admin.user.ID, org, "admin");
    domain::Site site;
    site.Name = "Depot";
    site.Timezone = "UTC";
    zone =
        svc->sites()->CreateZone(org, svc->sites()->CreateSite(org, site).ID, "Hall", {}, domain::GridCanvas(2, 1)).ID;
    for (int slot = 1; slot <= 2; ++slot) {
      const auto d = svc->displays()->BindDisplay(org, zone, slot, fmt::format("player-{}", slot), "", "");
      ids.push_back(d.ID);
      keys.push_back(d.DeviceKey);
    }
    const auto pairing = svc->relayBoxes()->StartHalvoPairing("box", "aa:bb:cc:dd:ee:ff");
    boxID = svc->relayBoxes()->ClaimHalvoDevice(org, zone, pairing.Code).ID;
    boxKey = svc->relayBoxes()->PollHalvoPairing(pairing.Token).Key;
  }

  testing::HttpResponse heartbeat(testing::HttpClient& c, int i, const std::string& body) {
    http::Headers h;
    h.set("X-Display-Key", keys[i]);
    return c.post("/api/v2/displays/" + ids[i] + "/heartbeat", body, h);
  }
  testing::HttpResponse zoneStatus(testing::HttpClient& c) {
    return c.get("/api/v2/zones/" + zone + "/status", admin.headers());
  }
  pg::Pool& db() { return *svc->db(); }
  std::string storedError(int i) {
    auto r = db().exec("SELECT last_error FROM device_heartbeat WHERE display_id = $1", {ids[i]});
    return r.empty() ? "<none>" : r[0].get<std::string>(0);
  }

  domain::Service* svc = nullptr;
  std::string org, zone, boxID, boxKey;
  std::vector<std::string> ids, keys;
  testfix::Person admin;
};

// Each member at its bound is taken; one byte (or member) more is refused
// with its name, and the display's stored report stays the one before.
TEST_P(DeviceTextsTest, HeartbeatTextsAreBoundedAndTheRefusalNamesTheMember) {
  const std::string atBounds = fmt::format(
      R"({{"manifestVersion":"{}","cacheStatus":"{}","lastError":"{}","resolution":"{}","orientation":"{}","capabilities":{}}})",
      std::string(256, 'v'), std::string(256, 's'), std::string(4096, 'e'), std::string(256, 'r'),
      std::string(256, 'o'), capsJSON(16, 255));
  ASSERT_EQ(heartbeat(client(), 0, atBounds).status, 204);
  ASSERT_EQ(storedError(0), std::string(4096, 'e'));

  struct Case {
    std::string body, refusal;
  };
  const Case cases[] = {
      {fmt::format(R"({{"lastError":"{}"}})", std::string(1 << 20, 'x')), "lastError is longer than 4096 bytes"},
      {fmt::format(R"({{"lastError":"{}"}})", std::string(4097, 'x')), "lastError is longer than 4096 bytes"},
      {fmt::format(R"({{"manifestVersion":"{}"}})", std::string(257, 'x')), "manifestVersion is longer than 256 bytes"},
      {fmt::format(R"({{"cacheStatus":"{}"}})", std::string(257, 'x')), "cacheStatus is longer than 256 bytes"},
      {fmt::format(R"({{"resolution":"{}"}})", std::string(257, 'x')), "resolution is longer than 256 bytes"},
      {fmt::format(R"({{"orientation":"{}"}})", std::string(257, 'x')), "orientation is longer than 256 bytes"},
      {fmt::format(R"({{"capabilities":{}}})", capsJSON(20, 256, 17)), "capabilities[17] is longer than 256 bytes"},
      {fmt::format(R"({{"capabilities":{}}})", capsJSON(65, 1)), "capabilities has more than 64 members"},
      {fmt::format(R"({{"capabilities":{}}})", capsJSON(200'000, 1)), "capabilities has more than 64 members"},
      {fmt::format(R"({{"capabilities":{}}})", capsJSON(17, 241)), "capabilities is longer than 4096 bytes in all"},
  };
  for (const auto& c : cases) {
    auto r = heartbeat(client(), 0, c.body);
    EXPECT_EQ(r.status, 400) << c.refusal;
    EXPECT_EQ(errorOf(r), c.refusal);
    EXPECT_EQ(storedError(0), std::string(4096, 'e')) << c.refusal;
  }
  // A body over the bound of any JSON body is told as such.
  {
    http::Headers h;
    h.set("X-Display-Key", keys[0]);
    h.set("Expect", "100-continue");  // answered before the body is sent
    auto r = client().post("/api/v2/displays/" + ids[0] + "/heartbeat",
                           fmt::format(R"({{"lastError":"{}"}})", std::string(http::kMaxJSONBody, 'x')), h);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(errorOf(r), "request body too large: at most 16 MiB (16777216 bytes) are read");
  }
  // A wrong key is still told first.
  http::Headers wrong;
  wrong.set("X-Display-Key", "not-the-key");
  EXPECT_EQ(client().post("/api/v2/displays/" + ids[0] + "/heartbeat", cases[0].body, wrong).status, 401);

  // A relay box's batch: an entry beyond the bounds refuses the whole batch
  // before any entry is written.
  http::Headers box;
  box.set("X-Halvo-Device-Id", boxID);
  box.set("X-Halvo-Key", boxKey);
  const std::string batch = fmt::format(
      R"({{"heartbeats":[{{"displayId":"{}","lastError":"fine"}},{{"displayId":"{}","lastError":"{}"}}]}})", ids[0],
      ids[1], std::string(5000, 'x'));
  auto r = client().post("/api/v2/halvo/heartbeats", batch, box);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "heartbeats[1].lastError is longer than 4096 bytes");
  EXPECT_EQ(storedError(0), std::string(4096, 'e'));
  EXPECT_EQ(storedError(1), "<none>");
  const std::string good = fmt::format(
      R"({{"heartbeats":[{{"displayId":"{}","lastError":"fine"}},{{"displayId":"{}","lastError":"{}"}}]}})", ids[0],
      ids[1], std::string(4096, 'x'));
  EXPECT_EQ(client().post("/api/v2/halvo/heartbeats", good, box).status, 204);
  EXPECT_EQ(storedError(0), "fine");
}

// Rows stored before the bounds held (a 1 MB error, a capability text of a
// million members) are listed cut to the bounds, whole capabilities only;
// the rows themselves are left as they are until the next report.
TEST_P(DeviceTextsTest, ListingsShowStoredRowsWithinTheBounds) {
  ASSERT_EQ(heartbeat(client(), 0, R"({"lastError":"x"})").status, 204);
  std::string caps;
  for (int i = 0; i < 1'000'001; ++i) caps += i == 0 ? "restartApp" : ",shutdown";
  const std::string big(1 << 20, 'e');
  db().exec("UPDATE device_heartbeat SET last_error = $2, capabilities = $3, detected_resolution = $4, "
            "cache_status = $5 WHERE display_id = $1",
            {ids[0], big, caps, std::string(300'000, 'r'), std::string(2000, 's') + "\u00e9"});

  // Per display at most the bounds: 5 texts of 256 bytes, 4096 of error,
  // 4096 of capabilities, and the rest of the row (well under 1 KiB).
  constexpr std::size_t kRowBound = 5 * 256 + 4096 + 4096 + 1024;
  auto r = zoneStatus(client());
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_LT(r.body.size(), 2 * kRowBound);
  auto slot = bodyOf(r)["slots"][0];
  EXPECT_EQ(slot["lastError"], big.substr(0, protocol::kMaxLastErrorBytes));
  EXPECT_EQ(slot["detectedResolution"], std::string(256, 'r'));
  EXPECT_EQ(slot["cacheStatus"], std::string(256, 's'));
  ASSERT_EQ(slot["capabilities"].size(), protocol::kMaxHeartbeatCapabilities);
  EXPECT_EQ(slot["capabilities"][0], "restartApp");
  EXPECT_EQ(slot["capabilities"][63], "shutdown");

  auto nodes = client().get("/api/v2/operator/nodes", admin.headers());
  ASSERT_EQ(nodes.status, 200) << nodes.body.substr(0, 200);
  EXPECT_LT(nodes.body.size(), 2 * kRowBound + 4096);
  EXPECT_NE(nodes.body.find(std::string(4096, 'e')), std::string::npos);
  EXPECT_EQ(nodes.body.find(std::string(4097, 'e')), std::string::npos);

  EXPECT_EQ(storedError(0).size(), big.size());  // left as it was
  ASSERT_EQ(heartbeat(client(), 0, R"({"lastError":""})").status, 204);
  EXPECT_EQ(storedError(0), "");
}

// One display key floods 4 MB-class heartbeats (a 1 MB error, 200,000
// capabilities) and polls the zone status; the other display's honest
// heartbeats and the operator's status polls are answered meanwhile, each
// within 2 s (20 s in the sanitized build), every status answer stays under
// the per-display bound, nothing of the flood is stored, and the process
// grows by less than kGrowthBound over its baseline.
TEST_P(DeviceTextsTest, AFloodOfLongHeartbeatsCostsTheOthersNothing) {
  ASSERT_EQ(heartbeat(client(), 1, R"({"lastError":"honest"})").status, 204);
  const auto baseline = residentBytes();
  const std::string flood =
      fmt::format(R"({{"lastError":"{}","capabilities":{}}})", std::string(1 << 20, 'x'), capsJSON(200'000, 1));
  std::atomic<bool> done{false};
  std::atomic<int> refused{0}, wrong{0};
  std::vector<std::thread> attackers;
  for (int t = 0; t < 2; ++t)
    attackers.emplace_back([&] {
      auto c = harness().newClient(false);
      for (int i = 0; i < 10; ++i) {
        (heartbeat(*c, 0, flood).status == 400 ? refused : wrong)++;
        if (zoneStatus(*c).body.size() > 64 * 1024) wrong++;
      }
    });
  const auto bound = testing::timeBound(2s);
  auto honest = harness().newClient(false);
  std::chrono::steady_clock::duration worst{};
  int honestRounds = 0;
  std::thread watcher([&] {
    for (auto& a : attackers) a.join();
    done = true;
  });
  while (!done || honestRounds < 5) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto hb = heartbeat(*honest, 1, fmt::format(R"({{"lastError":"honest {}"}})", honestRounds));
    const auto st = zoneStatus(*honest);
    worst = std::max(worst, std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(hb.status, 204);
    ASSERT_EQ(st.status, 200);
    EXPECT_LT(st.body.size(), 64 * 1024u);
    ++honestRounds;
  }
  watcher.join();
  EXPECT_EQ(refused.load(), 20);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LT(worst, bound) << "honest heartbeat + status";
  EXPECT_EQ(storedError(0), "<none>");
  const std::size_t after = residentBytes();
  std::fprintf(stderr, "honest worst %lld ms, resident %zu MB -> %zu MB\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()),
               baseline >> 20, after >> 20);
  EXPECT_LT(after, baseline + kGrowthBound) << "grew from " << baseline;
}

INSTANTIATE_TEST_SUITE_P(Stores, DeviceTextsTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);

}  // namespace
}  // namespace velora::api
