// The node protocol through the real server on both stores: registration of
// known screens and unclaimed devices, status reads and reports, the control
// stream and asset serving.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include <fmt/format.h>

#include "api/test_support.hpp"
#include "api/v1/screens.hpp"
#include "auth/auth.hpp"
#include "logging/logging.hpp"
#include "testing/timing.hpp"

namespace velora::api {
namespace {

using namespace std::chrono_literals;
using testfix::ApiTest;
using testfix::bodyOf;
using testfix::errorOf;
using testfix::makeOrg;

class NodeProtocolTest : public ApiTest {
 protected:
  void parts(ServerParts& p) override { p.nodeStreamPing = 300ms; }
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = makeOrg(store(), clock(), "A");
    zone.ID = newID("zone");
    zone.TenantID = org.ID;
    zone.Name = "Lobby";
    zone.ManifestVersion = 7;
    store().UpsertZone(zone);
    node.ID = newID("node");
    node.TenantID = org.ID;
    node.Key = newSecret();
    node.Name = "Screen";
    node.Role = "player";
    node.ZoneID = zone.ID;
    node.Enabled = true;
    node.Config = {{"volume", json::Sorted(0.5)}};
    node.DeviceID = "dev-known";
    node.Manufacturer = "Acme";
    node.CreatedAt = clock().now();
    store().UpsertNode(node);
  }

  http::Headers keyed(const std::string& key) const {
    http::Headers h;
    h.set("X-Node-Key", key);
    return h;
  }
  testing::HttpResponse registerAs(const std::string& body, const http::Headers& h = {}) {
    return client().post("/api/v1/nodes/register", body, h);
  }
  std::string knownBody(const std::string& extra = "") const {
    return R"({"nodeId":")" + node.ID + R"(","tenantId":")" + org.ID + "\"" + extra + "}";
  }

  model::Organization org;
  model::Zone zone;
  model::Node node;
};

TEST_P(NodeProtocolTest, KnownScreenRegistration) {
  http::Headers h = keyed(node.Key);
  h.set("X-Forwarded-For", " 10.0.0.5 , 10.0.0.6");
  auto res = registerAs(knownBody(R"(,"platform":"android","deviceId":"dev-other","model":"Other","zoneId":"z",)"
                                  R"("mac":"aa:bb","capabilities":{"video":true}})"),
                        h);
  ASSERT_EQ(res.status, 200) << res.body;
  // The encoder writes "&" as \u0026.
  EXPECT_EQ(res.body, R"({"protocol":1,"nodeId":")" + node.ID + R"(","tenantId":")" + org.ID + R"(","zoneId":")" +
                          zone.ID + R"(","status":"active","manifestVersion":7,"controlUrl":")" +
                          "/api/v1/control/stream?nodeId=" + node.ID + "\\u0026tenantId=" + org.ID + "\\u0026nodeKey=" + node.Key +
                          R"(","config":{"volume":0.5}})"
                          "\n");
  auto stored = store().GetNode(org.ID, node.ID);
  EXPECT_TRUE(stored.Online);
  EXPECT_EQ(stored.IP, "10.0.0.5");
  EXPECT_EQ(stored.Platform, "android");
  EXPECT_EQ(stored.MAC, "aa:bb");
  EXPECT_EQ(stored.Status, "active");
  EXPECT_EQ(stored.ManifestVersion, 7);
  EXPECT_EQ(stored.Capabilities.at("video"), true);
  EXPECT_EQ(stored.DeviceID, "dev-known");  // device facts of this path are not copied
  EXPECT_EQ(stored.Manufacturer, "Acme");
  EXPECT_EQ(stored.Role, "player");  // an empty value keeps the stored one
  EXPECT_FALSE(stored.LastSeen.isZero());

  // Zone version 0 and no config: both members left out.
  zone.ManifestVersion = 0;
  store().UpsertZone(zone);
  stored.Config.clear();
  store().UpsertNode(stored);
  auto bare = bodyOf(registerAs(knownBody(), keyed(node.Key)));
  EXPECT_FALSE(bare.contains("manifestVersion"));
  EXPECT_FALSE(bare.contains("config"));
  EXPECT_FALSE(bare.contains("nodeKey"));

  // A wrong key is not refused: the caller becomes a new unclaimed screen.
  auto wrong = registerAs(knownBody(), keyed("not-the-key"));
  ASSERT_EQ(wrong.status, 200) << wrong.body;
  auto w = bodyOf(wrong);
  EXPECT_NE(w["nodeId"], node.ID);
  EXPECT_EQ(w["status"], "unclaimed");
  EXPECT_NE(w["nodeKey"], node.Key);
  EXPECT_FALSE(w.contains("tenantId"));
  EXPECT_EQ(store().GetNode(org.ID, node.ID).Status, "active");

  // Revoked or disabled: refused even with the right key, and nothing written.
  for (auto change : {+[](model::Node& n) { n.Status = "revoked"; }, +[](model::Node& n) { n.Enabled = false; }}) {
    auto n = store().GetNode(org.ID, node.ID);
    change(n);
    n.Online = false;
    store().UpsertNode(n);
    auto refused = registerAs(knownBody(R"(,"platform":"tizen")"), keyed(node.Key));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(errorOf(refused), "node disabled");
    EXPECT_EQ(store().GetNode(org.ID, node.ID), n);
    n.Status = "active";
    n.Enabled = true;
    store().UpsertNode(n);
  }

  auto bad = registerAs("not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorOf(bad), "invalid JSON body");
  EXPECT_EQ(registerAs(R"({"capabilities":"all"})").status, 400);
}

TEST_P(NodeProtocolTest, UnclaimedDeviceRegistration) {
  const auto before = clock().now();
  auto first = registerAs(R"({"deviceId":"dev-1","model":"Acme 5","platform":"android","resolution":"1920x1080"})");
  ASSERT_EQ(first.status, 200) << first.body;
  auto a = bodyOf(first);
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"protocol", "nodeId", "nodeKey", "status", "claimToken", "fallbackCode"}));
  const std::string id = a["nodeId"], key = a["nodeKey"], token1 = a["claimToken"], code1 = a["fallbackCode"];
  EXPECT_EQ(id.rfind("node_", 0), 0u);
  EXPECT_EQ(id.size(), 21u);
  EXPECT_EQ(key.size(), 48u);
  EXPECT_EQ(token1.size(), 48u);
  ASSERT_EQ(code1.size(), 6u);
  EXPECT_EQ(code1.find_first_not_of("23456789ABCDEFGHJKLMNPQRSTUVWXYZ"), std::string::npos);

  auto stored = store().GetNodeByDeviceID("dev-1");
  EXPECT_EQ(stored.TenantID, "");
  EXPECT_EQ(stored.Status, "unclaimed");
  EXPECT_EQ(stored.Manufacturer, "Acme 5");
  EXPECT_TRUE(stored.Enabled);
  EXPECT_GE(stored.ClaimTokenExpiresAt, before + 15min);
  EXPECT_LE(stored.ClaimTokenExpiresAt, clock().now() + 15min);

  // The same device again with its key: one record, same ID and key, a new
  // claim; values it no longer sends are cleared.
  auto second = bodyOf(registerAs(R"({"deviceId":"dev-1","platform":"android"})", keyed(key)));
  EXPECT_EQ(second["nodeId"], id);
  EXPECT_EQ(second["nodeKey"], key);
  EXPECT_NE(second["claimToken"], token1);
  EXPECT_NE(second["fallbackCode"], code1);  // 1 in 2^30 to collide
  EXPECT_THROW(store().GetNodeByClaimToken(token1), store::NotFound);
  auto again = store().GetNodeByClaimToken(second["claimToken"]);
  EXPECT_EQ(again.ID, id);
  EXPECT_EQ(again.Manufacturer, "");
  EXPECT_EQ(again.CreatedAt, stored.CreatedAt);

  // Without a device ID every registration is a new screen.
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) ids.insert(bodyOf(registerAs("{}"))["nodeId"].get<std::string>());
  EXPECT_EQ(ids.size(), 2u);

  // Claimed into the organisation (as the claim does it), the device ID
  // with its key is answered as the known screen.
  auto claimed = store().GetNode("", id);
  store().DeleteNode("", id);
  claimed.TenantID = org.ID;
  claimed.ZoneID = zone.ID;
  claimed.Status = "active";
  claimed.ClaimToken.clear();
  claimed.ClaimTokenExpiresAt = {};
  claimed.FallbackCode.clear();
  store().UpsertNode(claimed);
  auto known = registerAs(R"({"deviceId":"dev-1"})", keyed(key));
  ASSERT_EQ(known.status, 200) << known.body;
  auto k = bodyOf(known);
  EXPECT_EQ(k["tenantId"], org.ID);
  EXPECT_EQ(k["zoneId"], zone.ID);
  EXPECT_EQ(k["manifestVersion"], 7);
  EXPECT_EQ(k["controlUrl"], v1::nodeControlURL(claimed));
  for (const auto& h : {http::Headers{}, keyed(node.Key)}) {
    auto refused = registerAs(R"({"deviceId":"dev-1","platform":"x"})", h);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(errorOf(refused), "bad node key");
  }
  EXPECT_EQ(store().GetNode(org.ID, id).Platform, "android");
}

TEST_P(NodeProtocolTest, StatusReadAndReport) {
  const std::string path = "/api/v1/nodes/" + node.ID + "/status";
  auto read = client().get(path, keyed(node.Key));
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.body, R"({"status":"active","tenantId":")" + org.ID + R"(","zoneId":")" + zone.ID + "\"}\n");
  // Credentials and tenant from the query work as well.
  EXPECT_EQ(client().get(path + "?nodeKey=" + node.Key + "&tenantId=" + org.ID).status, 200);
  EXPECT_EQ(errorOf(client().get(path)), "missing node credentials");
  EXPECT_EQ(errorOf(client().get(path, keyed("wrong"))), "bad node key");

  http::Headers h = keyed(node.Key);
  h.set("X-Forwarded-For", "10.9.9.9");
  auto rep = client().post(path, R"({"online":false,"manifestVersion":5,"currentItemId":"c1","errors":["x"],"mac":"m1"})", h);
  EXPECT_EQ(rep.status, 204);
  EXPECT_EQ(rep.body, "");
  auto n = store().GetNode(org.ID, node.ID);
  EXPECT_TRUE(n.Online);
  EXPECT_EQ(n.ManifestVersion, 5);
  EXPECT_EQ(n.CurrentItemID, "c1");
  EXPECT_EQ(n.MAC, "m1");
  EXPECT_EQ(n.IP, "10.9.9.9");

  // 0 and negative versions keep the stored one; an empty item clears it.
  for (const char* body : {R"({"manifestVersion":0,"currentItemId":""})", R"({"manifestVersion":-3})"}) {
    EXPECT_EQ(client().post(path, body, keyed(node.Key)).status, 204);
  }
  n = store().GetNode(org.ID, node.ID);
  EXPECT_EQ(n.ManifestVersion, 5);
  EXPECT_EQ(n.CurrentItemID, "");
  EXPECT_EQ(n.MAC, "m1");

  // A body that is not JSON still marks the screen online and seen; a
  // member of the wrong type does not lose the others.
  n.Online = false;
  n.LastSeen = {};
  store().UpsertNode(n);
  EXPECT_EQ(client().post(path, "garbage", keyed(node.Key)).status, 204);
  n = store().GetNode(org.ID, node.ID);
  EXPECT_TRUE(n.Online);
  EXPECT_FALSE(n.LastSeen.isZero());
  EXPECT_EQ(client().post(path, R"({"manifestVersion":"9","currentItemId":"c2"})", keyed(node.Key)).status, 204);
  EXPECT_EQ(store().GetNode(org.ID, node.ID).CurrentItemID, "c2");
  EXPECT_EQ(store().GetNode(org.ID, node.ID).ManifestVersion, 5);

  n.Enabled = false;
  store().UpsertNode(n);
  auto disabled = client().post(path, "{}", keyed(node.Key));
  EXPECT_EQ(disabled.status, 403);
  EXPECT_EQ(errorOf(disabled), "node disabled");
}

// A JSON object of n members "k0000000": 0, ... in key order.
std::string wideObject(int n) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += fmt::format("{}\"k{:07}\":{}", i ? "," : "", i, i);
  return s + "}";
}

// What a registration or a status report stores is bounded: a text past
// 256 bytes or capabilities of more than 1,000 members (nested ones
// counted) are refused with the member's name before anything is written;
// values at the bounds are stored whole.
TEST_P(NodeProtocolTest, RegistrationBoundsWhatItStores) {
  const std::string longest(256, 'x'), over(257, 'x'), huge(3 << 20, 'x');
  const char* texts[] = {"deviceId", "model", "resolution", "role", "platform", "appVersion", "osVersion",
                         "orientation", "mac"};
  const auto before = store().GetNode(org.ID, node.ID);
  for (const char* field : texts) {
    // 3 MB texts once were stored (and a device ID of that size failed the
    // database's unique index).
    const bool whole = std::string_view(field) == "deviceId" || std::string_view(field) == "mac";
    for (const std::string* v : {&over, &huge}) {
      if (v == &huge && !whole) continue;
      SCOPED_TRACE(fmt::format("{} of {} bytes", field, v->size()));
      json::Value member = json::Value::object();
      member[field] = *v;
      const std::string body = json::encode(member);
      auto fresh = registerAs(body);
      EXPECT_EQ(fresh.status, 400) << fresh.body.substr(0, 200);
      EXPECT_EQ(errorOf(fresh), std::string(field) + " is longer than 256 bytes");
      auto known = registerAs(knownBody("," + body.substr(1, body.size() - 2)), keyed(node.Key));
      EXPECT_EQ(known.status, 400) << known.body.substr(0, 200);
      EXPECT_EQ(errorOf(known), std::string(field) + " is longer than 256 bytes");
    }
  }
  const std::string wide = "capabilities has more than 1000 members (nested ones included)";
  struct Case {
    const char* what;
    std::string capabilities;
    std::string error;
  } cases[] = {
      {"1,001 members", wideObject(1001), wide},
      {"1,000 nested under one", R"({"modes":)" + wideObject(1000) + "}", wide},
      {"a list of wide objects", "{\"l\":[" + wideObject(600) + "," + wideObject(600) + "]}", wide},
  };
  for (const auto& c : cases) {
    auto res = registerAs(R"({"deviceId":"dev-wide","capabilities":)" + c.capabilities + "}");
    EXPECT_EQ(res.status, 400) << c.what << ": " << res.body;
    EXPECT_EQ(errorOf(res), c.error) << c.what;
  }
  EXPECT_TRUE(store().ListNodes("").empty()) << "a refused registration stored a screen";
  EXPECT_EQ(store().GetNode(org.ID, node.ID), before);

  // At the bounds: every text of 256 bytes and 1,000 members in all.
  json::Value body = json::Value::parse(R"({"capabilities":{"modes":)" + wideObject(999) + "}}");
  for (const char* field : texts) body[field] = longest;
  body["deviceId"] = std::string(255, 'd') + "1";
  auto taken = registerAs(json::encode(body));
  ASSERT_EQ(taken.status, 200) << taken.body;
  auto stored = store().GetNodeByDeviceID(body["deviceId"]);
  EXPECT_EQ(stored.MAC, longest);
  EXPECT_EQ(stored.OSVersion, longest);
  EXPECT_EQ(stored.Manufacturer, longest);
  EXPECT_EQ(stored.Capabilities.at("modes").size(), 999u);

  // A status report with an over-long text is refused whole.
  const std::string path = "/api/v1/nodes/" + node.ID + "/status";
  for (const char* field : {"currentItemId", "osVersion", "orientation", "mac"}) {
    json::Value report = {{"manifestVersion", 3}};
    report[field] = over;
    const auto unreported = store().GetNode(org.ID, node.ID);
    auto res = client().post(path, json::encode(report), keyed(node.Key));
    EXPECT_EQ(res.status, 400) << field << ": " << res.body.substr(0, 200);
    EXPECT_EQ(errorOf(res), std::string(field) + " is longer than 256 bytes");
    EXPECT_EQ(store().GetNode(org.ID, node.ID), unreported) << field;
    report[field] = longest;
    EXPECT_EQ(client().post(path, json::encode(report), keyed(node.Key)).status, 204) << field;
  }
  EXPECT_EQ(store().GetNode(org.ID, node.ID).MAC, longest);
}

// Free objects of any width cost time linear in their size on both stores.
// A screen's config of 10,000 to 200,000 members (set by an administrator;
// a screen's own capabilities stop at 1,000) is stored, answered, served in
// the manifest and at registration within a second each, and an ordinary
// write after it (which rewrites the whole file of the JSON store) within
// 100 ms. Building such an object member by member took 52 s at 200,000.
// Costs are the process's CPU time (the server runs in it), which a busy
// machine does not inflate.
TEST_P(NodeProtocolTest, WideConfigsStayQuick) {
  const std::string adminKey = "key-admin-" + newSecret();
  store().CreateAPIKey({adminKey, org.ID, "admin", "ops"});
  const http::Headers admin = testfix::apiKeyHeaders(adminKey);
  auto now = [] { return velora::testing::processCPUTime(); };
  auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // The JSON store rewrites its whole file on every write: there the later
  // write costs about what the wide one did.
  const auto answer = velora::testing::timeBound(1s);
  const auto write = velora::testing::timeBound(GetParam() == testfix::StoreKind::Mem ? 500ms : 100ms);
  int zones = 0;
#if defined(__SANITIZE_ADDRESS__)
  // Kept within seconds in a sanitizer build; the store's own test takes
  // 200,000 members there.
  const int widths[] = {10000, 100000};
#else
  const int widths[] = {10000, 100000, 200000};
#endif
  for (int n : widths) {
    SCOPED_TRACE(fmt::format("{} members", n));
    const std::string config = wideObject(n);
    auto start = now();
    auto put = client().put("/api/v1/admin/nodes/" + node.ID, R"({"name":"Screen","config":)" + config + "}", admin);
    auto took = now() - start;
    ASSERT_EQ(put.status, 200) << put.body.substr(0, 200);
    EXPECT_LT(took, answer) << "stored and answered in " << ms(took) << " ms";
    EXPECT_EQ(json::parseText(put.body)["config"].size(), static_cast<std::size_t>(n));

    start = now();
    auto manifest = client().get("/api/v1/nodes/" + node.ID + "/manifest", keyed(node.Key));
    took = now() - start;
    ASSERT_EQ(manifest.status, 200) << manifest.body.substr(0, 200);
    EXPECT_LT(took, answer) << "manifest in " << ms(took) << " ms";
    EXPECT_NE(manifest.body.find(config), std::string::npos);

    start = now();
    auto reg = registerAs(knownBody(), keyed(node.Key));
    took = now() - start;
    ASSERT_EQ(reg.status, 200) << reg.body.substr(0, 200);
    EXPECT_LT(took, answer) << "registration in " << ms(took) << " ms";
    EXPECT_NE(reg.body.find(R"("config":)" + config), std::string::npos);

    start = now();
    auto made = client().post("/api/v1/admin/zones", fmt::format(R"({{"name":"Hall {}"}})", n), admin);
    took = now() - start;
    EXPECT_EQ(made.status, 201) << made.body;
    EXPECT_LT(took, write) << "a later zone written in " << ms(took) << " ms";
    ++zones;
    start = now();
    auto status = client().post("/api/v1/nodes/" + node.ID + "/status", R"({"currentItemId":"c1"})", keyed(node.Key));
    took = now() - start;
    EXPECT_EQ(status.status, 204) << status.body;
    EXPECT_LT(took, write) << "a later status report in " << ms(took) << " ms";
    EXPECT_EQ(store().GetNode(org.ID, node.ID).Config.size(), static_cast<std::size_t>(n));
  }
  EXPECT_EQ(store().ListZones(org.ID).size(), static_cast<std::size_t>(zones) + 1);
}

TEST_P(NodeProtocolTest, ControlStream) {
  testing::SseReader reader(url(v1::nodeControlURL(node)));
  ASSERT_EQ(reader.waitStatus(), 200) << reader.body();
  EXPECT_EQ(reader.headers().get("Content-Type"), "text/event-stream");
  EXPECT_EQ(reader.headers().get("X-Accel-Buffering"), "no");
  auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "reload");
  EXPECT_EQ(first->data, R"({"manifestVersion":7})");
  EXPECT_TRUE(srv().hub()->Online(node.ID));

  srv().hub()->Publish(node.ID, "reload", R"({"manifestVersion":8})");
  auto pushed = reader.next();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->name, "reload");
  EXPECT_EQ(pushed->data, R"({"manifestVersion":8})");
  auto ping = reader.next(2s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->name, "ping");
  EXPECT_EQ(ping->data.rfind("{\"t\":", 0), 0u);

  reader.disconnect();
  for (int i = 0; i < 100 && srv().hub()->Online(node.ID); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(srv().hub()->Online(node.ID));

  // A zone that cannot be read gives version 0.
  auto n = node;
  n.ZoneID = "zone_missing";
  store().UpsertNode(n);
  testing::SseReader orphan(url(v1::nodeControlURL(n)));
  auto ev = orphan.next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data, R"({"manifestVersion":0})");

  auto refused = client().get("/api/v1/control/stream?nodeId=" + node.ID);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(errorOf(refused), "missing node credentials");
}

TEST_P(NodeProtocolTest, Assets) {
  const std::string dir = harness().cfg().UploadDir + "/" + org.ID;
  logging::mkdirAll(dir, 0755);
  std::ofstream(dir + "/abc.png", std::ios::binary) << "\x89PNG\r\n\x1a\n-bytes";
  const std::string cache = "public, max-age=31536000, immutable";

  auto ok = client().get("/assets/" + org.ID + "/abc.png");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "\x89PNG\r\n\x1a\n-bytes");
  EXPECT_EQ(ok.header("Content-Type"), "image/png");
  EXPECT_EQ(ok.header("Cache-Control"), cache);
  EXPECT_EQ(client().head("/assets/" + org.ID + "/abc.png").status, 200);

  // Missing files, and names that would climb out of the tenant's folder
  // to the data directory above the upload directory.
  std::ofstream(harness().dir() + "/secret.txt") << "secret";
  for (std::string p : {"/assets/" + org.ID + "/missing.png", std::string("/assets/%2E%2E/secret.txt"),
                        std::string("/assets/x%2F..%2F../secret.txt"), "/assets/" + org.ID + "/.."}) {
    auto res = client().get(p);
    EXPECT_EQ(res.status, 404) << p << ": " << res.body.substr(0, 80);
    EXPECT_EQ(res.header("Cache-Control"), cache) << p;
  }
}

}  // namespace

VELORA_API_BOTH_STORES(NodeProtocolTest);

}  // namespace velora::api
