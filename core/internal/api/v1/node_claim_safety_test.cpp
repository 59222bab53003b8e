// Unclaimed screens, free-form members and claims through the real server on
// both stores: a stranger who knows a device ID gets neither that screen's key
// nor a claim on it, deeply nested config and capabilities are refused, and a
// claim moves the screen in one store write. Also: equipment names only
// locations of its own organisation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/test_support.hpp"
#include "store/mem_store.hpp"

namespace velora::api {
namespace {

using testfix::addMember;
using testfix::ApiTest;
using testfix::bodyOf;
using testfix::errorOf;
using testfix::makeOrg;
using testfix::Person;
using testfix::signedIn;

// {"a":{"a":...{"a":1}...}} with `levels` objects in all.
std::string nestedObject(int levels) {
  // With levels 3 the loop adds two openings, the innermost {"a":1} follows and two braces close
  // it, giving {"a":{"a":{"a":1}}}. levels must be at least 1: with 0 the cast would turn -1 into
  // an enormous count.
  std::string out;
  for (int i = 1; i < levels; ++i) out += R"({"a":)";
  out += R"({"a":1})";
  out.append(static_cast<size_t>(levels - 1), '}');
  return out;
}

// One member is admin of both organisations, so a claim or change refused in these tests is
// refused for what it names, not for the member's missing rights. Each test runs once per store
// kind.
class NodeClaimSafetyTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    member = signedIn(store(), clock(), "member@example.com");
    a = makeOrg(store(), clock(), "A");
    b = makeOrg(store(), clock(), "B");
    addMember(store(), clock(), member.user.ID, a.ID, "admin");
    addMember(store(), clock(), member.user.ID, b.ID, "admin");
  }
  static http::Headers nodeKey(const std::string& key) {
    http::Headers h;
    // An empty key sends no header at all, which is how a screen that has no key yet registers.
    if (!key.empty()) h.set("X-Node-Key", key);
    return h;
  }
  testing::HttpResponse registerAs(const std::string& body, const std::string& key = "") {
    return client().post("/api/v1/nodes/register", body, nodeKey(key));
  }
  // Asks for a new zone with each claim, so callers need no zone beforehand.
  testing::HttpResponse claim(const std::string& token, const model::Organization& org) {
    return client().post("/api/v1/claims/" + token, R"({"orgId":")" + org.ID + R"(","newZoneName":"Lobby"})",
                         member.headers());
  }
  // Tells whether this run may look into store.json, which the checks on the file depend on.
  bool onMem() const { return GetParam() == testfix::StoreKind::Mem; }
  std::string storeFile() { return (std::filesystem::path(harness().cfg().DataDir) / "store.json").string(); }

  Person member;
  model::Organization a, b;
};

TEST_P(NodeClaimSafetyTest, UnclaimedDeviceIDWithoutItsKeyIsANewScreen) {
  auto first = bodyOf(registerAs(R"({"deviceId":"dev-1","platform":"android"})"));
  const std::string id = first["nodeId"], key = first["nodeKey"];
  // The whole record is kept, so that a change to any compared field shows up after each attempt
  // below.
  const model::Node before = store().GetNodeByDeviceID("dev-1");

  // Registering without a device ID yields a genuine key of a different screen. The third case
  // thus shows that a valid key is not enough: it has to be the key of the screen holding dev-1.
  auto other = bodyOf(registerAs(R"({"platform":"x"})"));
  struct Case {
    const char* name;
    std::string key;
  };
  const Case cases[] = {{"no key", ""}, {"wrong key", "not-the-key"}, {"another screen's key", other["nodeKey"]}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Platform and capabilities differ from the first registration, so an overwrite of the
    // device's record would be visible in the comparison with before.
    auto res = registerAs(R"({"deviceId":"dev-1","platform":"attacker","capabilities":{"x":1}})", c.key);
    ASSERT_EQ(res.status, 200) << res.body;
    auto got = bodyOf(res);
    EXPECT_EQ(got["status"], "unclaimed");
    EXPECT_NE(got["nodeId"], id);
    EXPECT_NE(got["nodeKey"], key);
    EXPECT_NE(got["claimToken"], before.ClaimToken);
    // The device's record is untouched, its claim token included; the new
    // screen does not carry the device ID.
    EXPECT_EQ(store().GetNodeByDeviceID("dev-1"), before);
    // Finding the screen by its claim token proves that the answer describes a stored record.
    auto stranger = store().GetNodeByClaimToken(got["claimToken"]);
    EXPECT_EQ(stranger.ID, got["nodeId"]);
    EXPECT_EQ(stranger.DeviceID, "");
  }

  // The stranger's claim into B takes only the stranger's own screen: the
  // device, registering with its key, is still unclaimed and in no tenant.
  auto stranger = bodyOf(registerAs(R"({"deviceId":"dev-1"})"));
  ASSERT_EQ(claim(stranger["claimToken"], b).status, 200);
  auto real = registerAs(R"({"deviceId":"dev-1","platform":"android"})", key);
  ASSERT_EQ(real.status, 200) << real.body;
  auto r = bodyOf(real);
  EXPECT_EQ(r["nodeId"], id);
  EXPECT_EQ(r["nodeKey"], key);
  EXPECT_EQ(r["status"], "unclaimed");
  EXPECT_FALSE(r.contains("tenantId"));
  // An empty tenant ID addresses the unclaimed screens, so this read also shows where the record
  // is kept.
  EXPECT_EQ(store().GetNode("", id).TenantID, "");
  EXPECT_EQ(store().GetNode(b.ID, stranger["nodeId"]).DeviceID, "");

  // Its own claim then makes it a known screen of A.
  ASSERT_EQ(claim(r["claimToken"], a).status, 200);
  // The same device ID and key are sent as before; only the claim in between makes the answer
  // carry a tenantId.
  auto known = bodyOf(registerAs(R"({"deviceId":"dev-1"})", key));
  EXPECT_EQ(known["tenantId"], a.ID);
}

TEST_P(NodeClaimSafetyTest, FreeFormMembersNestedTooDeeplyAreRefused) {
  const std::string adminKey = "key-admin-" + newSecret();
  store().CreateAPIKey({adminKey, a.ID, "admin", "ops"});
  const http::Headers admin = testfix::apiKeyHeaders(adminKey);
  auto created = client().post("/api/v1/admin/nodes", R"({"name":"Screen"})", admin);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string nodeID = bodyOf(created)["id"];
  const model::Node stored = store().GetNode(a.ID, nodeID);

  const std::string capsMsg = "capabilities nested too deeply (at most 32 levels)";
  const std::string configMsg = "config nested too deeply (at most 32 levels)";
  struct Case {
    const char* name;
    std::string method, path, body;
    int want;
    std::string error;
  };
  const std::string reg = "/api/v1/nodes/register";
  // The member's own object counts as the first level, so nestedObject(32) passes and
  // nestedObject(33) is refused. Arrays count too: one object around 40 arrays makes 41 levels.
  // The accepted change comes last, and each refusal is compared with the state just before it.
  const Case cases[] = {
      {"capabilities at the bound", "POST", reg, R"({"deviceId":"d32","capabilities":)" + nestedObject(32) + "}", 200, ""},
      {"capabilities one past", "POST", reg, R"({"deviceId":"d33","capabilities":)" + nestedObject(33) + "}", 400, capsMsg},
      {"capabilities with arrays", "POST", reg,
       R"({"deviceId":"da","capabilities":{"a":)" + std::string(40, '[') + std::string(40, ']') + "}}", 400, capsMsg},
      {"capabilities 9990 deep", "POST", reg, R"({"deviceId":"dx","capabilities":)" + nestedObject(9990) + "}", 400,
       capsMsg},
      {"config on create", "POST", "/api/v1/admin/nodes", R"({"name":"N","config":)" + nestedObject(33) + "}", 400,
       configMsg},
      {"config on change", "PUT", "/api/v1/admin/nodes/" + nodeID, R"({"name":"N","config":)" + nestedObject(33) + "}",
       400, configMsg},
      {"config on change at the bound", "PUT", "/api/v1/admin/nodes/" + nodeID,
       R"({"name":"N","config":)" + nestedObject(32) + "}", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registration adds to the unclaimed list and the admin route to the organisation's, so both
    // are counted to catch a screen left behind by a refused request.
    const auto unclaimedBefore = store().ListNodes("").size();
    const auto ownBefore = store().ListNodes(a.ID).size();
    const model::Node nodeBefore = store().GetNode(a.ID, nodeID);
    auto res = c.method == "POST" ? client().post(c.path, c.body, c.path == reg ? http::Headers{} : admin)
                                  : client().put(c.path, c.body, admin);
    ASSERT_EQ(res.status, c.want) << res.body;
    if (c.want == 400) {
      EXPECT_EQ(errorOf(res), c.error);
      EXPECT_EQ(store().ListNodes("").size(), unclaimedBefore);
      EXPECT_EQ(store().ListNodes(a.ID).size(), ownBefore);
      EXPECT_EQ(store().GetNode(a.ID, nodeID), nodeBefore);
    } else if (c.path == reg) {
      // Of the registrations only d32 is accepted. Taking "a" out of its 32 levels leaves 31, so
      // equality with nestedObject(31) shows that nothing was cut off at the bottom.
      EXPECT_EQ(store().GetNodeByDeviceID("d32").Capabilities.at("a"), json::Sorted::parse(nestedObject(31)));
    } else {
      EXPECT_EQ(store().GetNode(a.ID, nodeID).Config.at("a"), json::Sorted::parse(nestedObject(31)));
    }
  }
  EXPECT_NE(store().GetNode(a.ID, nodeID), stored);  // the change at the bound went through
}

TEST_P(NodeClaimSafetyTest, ClaimMovesTheScreenInOneWrite) {
  auto dev = bodyOf(registerAs(R"({"deviceId":"dev-9","platform":"android"})"));
  const std::string id = dev["nodeId"];
  auto res = claim(dev["claimToken"], a);
  ASSERT_EQ(res.status, 200) << res.body;
  // This test registered a single screen, so an empty unclaimed list means it was moved and not
  // copied.
  EXPECT_EQ(store().ListNodes("").size(), 0u);
  auto n = store().GetNode(a.ID, id);
  EXPECT_EQ(n.Status, "active");
  EXPECT_EQ(n.ClaimToken, "");
  EXPECT_EQ(store().GetNodeByDeviceID("dev-9").TenantID, a.ID);
  if (!onMem()) return;

  // In the file: the screen once, under its organisation, without a claim.
  auto reopened = store::openCopy(harness().cfg().DataDir);
  EXPECT_EQ(reopened->ListNodes("").size(), 0u);
  EXPECT_EQ(reopened->GetNode(a.ID, id).Status, "active");
  std::ifstream in(storeFile());
  std::stringstream ss;
  ss << in.rdbuf();
  const auto file = json::Value::parse(ss.str());
  // Counting the raw entries reveals a screen written twice, which a lookup by ID could hide.
  EXPECT_EQ(file["nodes"].size(), 1u);
  EXPECT_TRUE(file["nodeClaims"].empty());

  // A write that fails leaves the file holding the unclaimed screen alone,
  // and is answered as the store's outage.
  auto dev2 = bodyOf(registerAs(R"({"deviceId":"dev-10"})"));
  const std::string zoneID = n.ZoneID;
  // A directory under the temporary file's name cannot be opened for writing, so the store's next
  // write fails. It is made only after dev-10 has registered, because that registration must still
  // reach the file.
  std::filesystem::create_directory(storeFile() + ".tmp");
  auto failed = client().post("/api/v1/claims/" + dev2["claimToken"].get<std::string>(),
                              R"({"orgId":")" + a.ID + R"(","zoneId":")" + zoneID + R"("})", member.headers());
  std::filesystem::remove(storeFile() + ".tmp");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(errorOf(failed), kStoreUnavailable);
  // Read afresh from disk, since the running store's memory would not show what the failed write
  // left in the file.
  auto after = store::openCopy(harness().cfg().DataDir);
  EXPECT_EQ(after->GetNode("", dev2["nodeId"]).Status, "unclaimed");
  // The one screen counted is dev-9, claimed earlier.
  EXPECT_EQ(after->ListNodes(a.ID).size(), 1u);
}

TEST_P(NodeClaimSafetyTest, EquipmentNamesOnlyItsOrganisationsLocations) {
  // Uses EXPECT because ASSERT returns without a value, which a lambda returning a string does not
  // allow.
  auto locOf = [&](const model::Organization& o) {
    auto res = client().post("/api/v1/orgs/" + o.ID + "/locations", R"({"name":"HQ"})", member.headers());
    EXPECT_EQ(res.status, 201) << res.body;
    return bodyOf(res)["id"].get<std::string>();
  };
  const std::string ownLoc = locOf(a), otherLoc = locOf(b);
  const std::string eqPath = "/api/v1/orgs/" + a.ID + "/equipment";
  auto own = client().post(eqPath, R"({"kind":"screen","locationId":")" + ownLoc + "\"}", member.headers());
  ASSERT_EQ(own.status, 201) << own.body;
  const std::string eqID = bodyOf(own)["id"];
  const model::Equipment stored = store().GetEquipment(eqID);

  struct Case {
    const char* name;
    bool create;
    std::string locationID;
    int want;
  };
  // The refusals run first, while the equipment still has its first kind and location. The last
  // two cases then change it, ending with an empty locationId, which clears the location.
  const Case cases[] = {
      {"create naming another organisation's location", true, otherLoc, 404},
      {"create naming no such location", true, "loc_nowhere", 404},
      {"change to another organisation's location", false, otherLoc, 404},
      {"change to no such location", false, "loc_nowhere", 404},
      {"change to its own location", false, ownLoc, 200},
      {"change to no location", false, "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The only creations tried here are refused ones, so the count must stay the same in every
    // case.
    const auto countBefore = store().ListEquipmentByOrg(a.ID).size();
    const model::Equipment before = store().GetEquipment(eqID);
    const std::string body = R"({"kind":"player","locationId":")" + c.locationID + "\"}";
    auto res = c.create ? client().post(eqPath, body, member.headers())
                        : client().put(eqPath + "/" + eqID, body, member.headers());
    ASSERT_EQ(res.status, c.want) << res.body;
    EXPECT_EQ(store().ListEquipmentByOrg(a.ID).size(), countBefore);
    if (c.want == 404) {
      // Another organisation's location gets the same answer as one that does not exist, so the
      // reply does not reveal that it is there.
      EXPECT_EQ(errorOf(res), "location not found");
      EXPECT_EQ(store().GetEquipment(eqID).LocationID, before.LocationID);
      // The refused body also carried a new kind, so this catches a change applied in part.
      EXPECT_EQ(store().GetEquipment(eqID).Kind, before.Kind);
    } else {
      EXPECT_EQ(store().GetEquipment(eqID).LocationID, c.locationID);
      EXPECT_EQ(store().GetEquipment(eqID).Kind, "player");
    }
  }
  // Without a different kind at the start, the checks for "player" above would prove nothing.
  EXPECT_NE(stored.Kind, "player");
  // B still deletes its own location, named by no equipment of A.
  EXPECT_EQ(client().del("/api/v1/orgs/" + b.ID + "/locations/" + otherLoc, member.headers()).status, 204);
  EXPECT_EQ(store().ListLocationsByOrg(b.ID).size(), 0u);
}

}  // namespace

// Supplies the store kinds that GetParam returns; TEST_P bodies run only for parameters
// instantiated like this.
VELORA_API_BOTH_STORES(NodeClaimSafetyTest);

}  // namespace velora::api
