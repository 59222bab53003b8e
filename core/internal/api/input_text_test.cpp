// Text from outside that no record can hold as given: U+0000 in bodies and
// path parameters, path parameters that are not UTF-8, records echoed back
// with their time members, object keys that leave their tenant, and bodies
// whose shape would make decoding slow. Through the real server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/test_support.hpp"
#include "awssig/awssig.hpp"
#include "domain/errors.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"
#include "s3/s3.hpp"
#include "testing/standin.hpp"
#include "testing/timing.hpp"

namespace velora::api {
namespace {

using testfix::ApiTest;
using testfix::bodyOf;
using testfix::errorOf;

// Both texts are compared whole with what errorOf takes from an answer, for version 1 and version
// 2 alike, so a change in the server's wording fails these tests.
const std::string kNulBody = "invalid JSON body: text must not contain U+0000";
const std::string kNulPath = "invalid path: text must not contain U+0000";

// Each test gets a tenant with one admin key. Requests go through the HTTP client, while what was
// stored is read straight from the store, so a refused request that still wrote something shows
// up.
class InputTextTest : public ApiTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, as the store and clock used below come from it.
    ApiTest::SetUp();
    // A skip or fatal failure inside the base set-up only returns from that function, so it has to
    // be asked for here. Otherwise the lines below would run on a half-made fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    store().CreateTenant({tenant, "Tenant", clock().now()});
    store().CreateAPIKey({adminKey, tenant, "admin", "ops"});
  }
  http::Headers as(const std::string& key) const { return testfix::apiKeyHeaders(key); }
  // Sends the admin key with each request. A test that wants a request without a key uses client()
  // directly, as the node registrations do.
  testing::HttpResponse call(std::string_view method, const std::string& path, const std::string& body = {}) {
    return client().request(method, path, body, as(adminKey));
  }
  std::vector<std::string> zoneNames() {
    std::vector<std::string> names;
    for (const auto& z : store().ListZones(tenant)) names.push_back(z.Name);
    return names;
  }

  const std::string tenant = "t_text";
  const std::string adminKey = std::string(48, 'a');
};

// Version 1 on both stores: a NUL in a body member or a path parameter is
// refused before anything is stored or looked up; a path parameter that is
// not UTF-8 is answered as any unknown ID.
TEST_P(InputTextTest, VersionOneRefusesNulAndTreatsBadUTF8AsUnknown) {
  // This zone is the baseline: its name must be the only one in the store after each case, and its
  // ID gives the paths that start with a real ID.
  auto made = call("POST", "/api/v1/admin/zones", R"({"name":"Lobby"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = bodyOf(made)["id"];
  // The answer to a well-formed but unknown ID is kept as the expected one for the IDs that are
  // not UTF-8, so those cases must match it in both status and text.
  const auto unknown = call("PUT", "/api/v1/admin/zones/z_nosuch", R"({"name":"Other"})");
  ASSERT_EQ(unknown.status, 404) << unknown.body;

  struct Case {
    const char* what;
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"NUL first in a name", "POST", "/api/v1/admin/zones", R"({"name":"\u0000hidden"})", 400, kNulBody},
      {"NUL inside a name", "POST", "/api/v1/admin/zones", R"({"name":"Hall\u0000B"})", 400, kNulBody},
      {"NUL in a member name", "POST", "/api/v1/admin/zones", R"({"name":"Hall","x\u0000":1})", 400, kNulBody},
      {"NUL after the ID", "PUT", "/api/v1/admin/zones/" + id + "%00junk", R"({"name":"Moved"})", 400, kNulPath},
      {"NUL alone as the ID", "DELETE", "/api/v1/admin/zones/%00", "", 400, kNulPath},
      {"NUL in a node ID", "GET", "/api/v1/nodes/n%00x/status", "", 400, kNulPath},
      {"ID not UTF-8", "PUT", "/api/v1/admin/zones/%ff", R"({"name":"Moved"})", unknown.status, errorOf(unknown)},
      {"ID with a bad byte", "PUT", "/api/v1/admin/zones/" + id + "%c3", R"({"name":"Moved"})", unknown.status,
       errorOf(unknown)},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    EXPECT_EQ(errorOf(res), c.error) << c.what;
    // Checked after each case, so a failure names its case. If the ID with "%00junk" were cut at
    // the NUL, it would name the real zone and "Lobby" would turn into "Moved" here.
    EXPECT_EQ(zoneNames(), std::vector<std::string>{"Lobby"}) << c.what;
  }

  // A node registration whose device ID is NUL binds nothing.
  auto reg = client().post("/api/v1/nodes/register", R"({"deviceId":"\u0000"})");
  EXPECT_EQ(reg.status, 400) << reg.body;
  EXPECT_EQ(errorOf(reg), kNulBody);
  // The counterpart of the NUL case: an empty ID is accepted. A device ID cut at its leading NUL
  // would be empty too and would get this 200, so the 400 above shows that the two are told apart.
  reg = client().post("/api/v1/nodes/register", R"({"deviceId":""})");
  EXPECT_EQ(reg.status, 200) << "an empty device ID registers a new screen: " << reg.body;
}

// A body of many members decodes in time linear in its size, on a public
// route too.
TEST_P(InputTextTest, ManyMembersDecodeQuickly) {
  // Both sizes have the same time limit. Work that grew with the square of the member count would
  // take four times as long for the second body, which is about 3 MB.
  for (int n : {100000, 200000}) {
    std::string body = "{";
    for (int i = 0; i < n; ++i) body += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // The refused value is the last member, so a decoder meets it only after all the others. The
    // NUL error, rather than some other 400, shows that the body was read to its end.
    body += "\"deviceId\":\"\\u0000\"}";
    const auto start = std::chrono::steady_clock::now();
    auto res = client().post("/api/v1/nodes/register", body);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(errorOf(res), kNulBody);
    // The time measured is the whole round trip, sending the body included.
    EXPECT_LT(took, velora::testing::timeBound(std::chrono::milliseconds(1500))) << n << " members";
  }
}

VELORA_API_BOTH_STORES(InputTextTest);

// Version 2 (PostgreSQL only).
class DomainInputTextTest : public InputTextTest {
 protected:
  void SetUp() override {
    InputTextTest::SetUp();
    // InputTextTest::SetUp also returns early after a skip or failure, so the same question is
    // asked again before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The order matters: the key and the site need the organization's ID, and the zone needs the
    // site's.
    org = testfix::makeOrg(store(), clock(), "Text Org").ID;
    store().CreateAPIKey({orgKey, org, "admin", "ops"});
    domain::Site s;
    s.Name = "HQ";
    site = svc().sites()->CreateSite(org, s).ID;
    zone = svc().sites()->CreateZone(org, site, "Lobby", {}, domain::GridCanvas(1, 1)).ID;
  }
  // The pointer is dereferenced unchecked, so this may be called only where the server has a
  // domain service.
  domain::Service& svc() { return *srv().domain(); }
  // Uses the organization's key. The inherited call() would act for the version-1 tenant instead.
  testing::HttpResponse v2(std::string_view method, const std::string& path, const std::string& body = {}) {
    return client().request(method, path, body, as(orgKey));
  }
  std::vector<std::string> siteNames() {
    std::vector<std::string> names;
    for (const auto& s : svc().sites()->ListSites(org)) names.push_back(s.Name);
    return names;
  }

  std::string org, site, zone;
  const std::string orgKey = std::string(48, 'o');
};

TEST_P(DomainInputTextTest, VersionTwoRefusesNulAndTreatsBadUTF8AsUnknown) {
  const auto unknown = v2("GET", "/api/v2/zones/zone_nosuch");
  ASSERT_EQ(unknown.status, 404) << unknown.body;
  // A zone ID followed by "%00junk" would find the real zone and answer 200 if it were cut at the
  // NUL. The bytes %e2%82 are the first two of a three-byte UTF-8 sequence, so the ID ends in the
  // middle of a character.
  struct Case {
    const char* what;
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"site named NUL first", "POST", "/api/v2/sites", R"({"name":"\u0000hidden"})", 400, kNulBody},
      {"zone tag with NUL", "POST", "/api/v2/sites/" + site + "/zones", R"({"name":"Hall","tags":["a\u0000b"]})", 400,
       kNulBody},
      {"pairing start with NUL", "POST", "/api/v2/pairing", R"({"deviceName":"TV\u0000"})", 400, kNulBody},
      {"zone ID then NUL", "GET", "/api/v2/zones/" + zone + "%00junk", "", 400, kNulPath},
      {"site ID then NUL", "PUT", "/api/v2/sites/" + site + "%00", R"({"name":"Moved"})", 400, kNulPath},
      {"zone ID not UTF-8", "GET", "/api/v2/zones/%ff", "", unknown.status, errorOf(unknown)},
      {"zone ID with a bad byte", "GET", "/api/v2/zones/" + zone + "%e2%82", "", unknown.status, errorOf(unknown)},
  };
  for (const auto& c : cases) {
    auto res = v2(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    EXPECT_EQ(errorOf(res), c.error) << c.what;
    EXPECT_EQ(siteNames(), std::vector<std::string>{"HQ"}) << c.what;
    EXPECT_EQ(svc().sites()->ListZones(org).size(), 1u) << c.what;
  }
}

// A whole site echoed back (its own ID and creation time included) is a
// valid body; the server keeps its own ID and time.
TEST_P(DomainInputTextTest, SiteBodyMayCarryItsOwnTimes) {
  auto got = v2("GET", "/api/v2/sites");
  ASSERT_EQ(got.status, 200) << got.body;
  json::Value echoed = bodyOf(got)["sites"][0];
  // Without this member the echoed body would prove nothing about times, so the test stops here if
  // it is missing.
  ASSERT_TRUE(echoed.contains("createdAt")) << echoed;
  echoed["name"] = "Annex";
  auto res = v2("POST", "/api/v2/sites", json::encode(echoed));
  ASSERT_EQ(res.status, 201) << res.body;
  // The body still carries the first site's ID; a different one in the answer shows that the sent
  // ID was not taken over.
  EXPECT_NE(bodyOf(res)["id"], echoed["id"]);
  // The comparison is ordered, so it also needs the list to give "HQ" before "Annex", which is not
  // the order of the names.
  EXPECT_EQ(siteNames(), (std::vector<std::string>{"HQ", "Annex"}));

  // Carrying the member is allowed, but its value must still be a time. The refused body adds
  // nothing, so the two sites from before remain.
  echoed["createdAt"] = "yesterday";
  res = v2("POST", "/api/v2/sites", json::encode(echoed));
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(errorOf(res), "invalid JSON body");
  EXPECT_EQ(siteNames().size(), 2u);
}

// A derived fixture is a suite of its own, so this runs only the tests declared on
// DomainInputTextTest and does not repeat the version-1 ones.
INSTANTIATE_TEST_SUITE_P(Stores, DomainInputTextTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);

// ---- object keys ----

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "pretend image bytes";
constexpr const char* kAccess = "AKIDKEYS";
constexpr const char* kSecret = "keys/secret";

class ObjectKeyTest : public ApiTest {
 protected:
  static void SetUpTestSuite() {
    s3_ = new testing::StandIn("s3.js", {"--access-key", kAccess, "--secret-key", kSecret, "--region", "eu-west-1"});
  }
  static void TearDownTestSuite() {
    delete s3_;
    s3_ = nullptr;
  }
  void configure(config::Config& c) override {
    c.S3Endpoint = s3_->url();
    c.S3Region = "eu-west-1";
    c.S3Bucket = "media";
    c.S3AccessKey = kAccess;
    c.S3SecretKey = kSecret;
  }
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string run = newSecret().substr(0, 10);  // the stand-in's objects outlive a test
    tenantA = "ta" + run;
    tenantB = "tb" + run;
    store().CreateTenant({tenantA, "A", clock().now()});
    store().CreateTenant({tenantB, "B", clock().now()});
    // Only tenant A gets a key. Tenant B is there to own objects that A must not reach.
    store().CreateAPIKey({keyA, tenantA, "admin", "ops"});
  }
  s3::Config s3cfg() const { return {s3_->url(), "eu-west-1", "media", kAccess, kSecret, ""}; }
  // Stores data under key; gives its public URL.
  std::string put(const std::string& key, const std::string& data) {
    // The upload is presigned for the digest of exactly this data, so the request below has to
    // carry the same digest in its checksum header, in base64 rather than hex.
    auto p = s3cfg().PresignPUTChecked(key, awssig::detail::hashHex(data), std::chrono::minutes(5));
    testing::HttpClient c(s3_->url());
    http::Headers h;
    h.set("x-amz-checksum-sha256", p.checksumBase64);
    // The client takes a path under its base URL, so the base is cut off the absolute upload URL,
    // leaving the path and the signed query. A failed upload is recorded but does not stop the
    // caller, as a fatal assertion cannot be used in a function that returns a value.
    EXPECT_EQ(c.put(p.uploadURL.substr(s3_->url().size()), data, h).status, 200) << key;
    return p.publicURL;
  }
  http::Headers asA() const { return testfix::apiKeyHeaders(keyA); }

  static testing::StandIn* s3_;
  std::string tenantA, tenantB;
  const std::string keyA = std::string(48, 'k');
};
testing::StandIn* ObjectKeyTest::s3_ = nullptr;

// The version-1 confirmation takes only a key of the shape it issues, so a
// tenant cannot record another tenant's object.
TEST_P(ObjectKeyTest, ConfirmTakesOnlyIssuedKeys) {
  // The three objects hold the same bytes, so this checksum is right for each of them and only the
  // key can decide a case.
  const std::string hex = awssig::detail::hashHex(kPNG);
  const std::string name = "0123456789abcdef01234567.png";
  // Tenant B's object and the oddly named x.png really exist, so their refusal cannot be put down
  // to a missing object.
  put(tenantB + "/" + name, kPNG);
  put(tenantA + "/x.png", kPNG);
  const std::string own = tenantA + "/" + name;
  put(own, kPNG);
  const std::string refused = "key is required and must belong to this tenant";
  // The first key starts with tenant A's prefix but leads to tenant B's existing object once ".."
  // is resolved, so a check of the prefix alone would let it through.
  struct Case {
    std::string key;
    int status;
  } cases[] = {
      {tenantA + "/../" + tenantB + "/" + name, 400},
      {tenantA + "/./" + name, 400},
      {tenantA + "//" + name, 400},
      {tenantA + "/x.png", 400},                                // not an issued name
      {tenantA + "/0123456789ABCDEF01234567.png", 400},         // upper-case hex
      {tenantA + "/0123456789abcdef0123456.png", 400},          // 23 digits
      {tenantA + "/0123456789abcdef01234567.png/..", 400},
      {tenantA + "/0123456789abcdef01234567.PNG", 400},
      {tenantA + "/0123456789abcdef01234567.p.ng", 400},
      {tenantB + "/" + name, 400},
      {"", 400},
      {own, 201},
  };
  // The accepted key is the last case, so the store must hold no content through all the refusals
  // and one item at the end.
  std::size_t recorded = 0;
  for (const auto& c : cases) {
    json::Value body = {{"key", c.key}, {"checksumSha256", hex}};
    auto res = client().post("/api/v1/admin/uploads/confirm", body.dump(), asA());
    EXPECT_EQ(res.status, c.status) << c.key << ": " << res.body;
    if (c.status == 400) {
      EXPECT_EQ(errorOf(res), refused) << c.key;
    }
    if (c.status == 201) {
      ++recorded;
      EXPECT_EQ(bodyOf(res)["url"], s3_->url() + "/media/" + own);
    }
    EXPECT_EQ(store().ListContent(tenantA).size(), recorded) << c.key;
  }
}

VELORA_API_BOTH_STORES(ObjectKeyTest);

// The version-2 media "fileUrl" names a key; one with an empty, "." or ".."
// segment (escaped or not) is refused before storage is asked.
class DomainObjectKeyTest : public ObjectKeyTest {};

TEST_P(DomainObjectKeyTest, MediaFileURLKeysStayInPlace) {
  const std::string org = testfix::makeOrg(store(), clock(), "Keys Org").ID;
  const std::string orgKey = std::string(48, 'q');
  store().CreateAPIKey({orgKey, org, "admin", "ops"});
  // The object is stored under the very key most of the URLs below resolve to, so they would reach
  // real data if their segments were resolved.
  const std::string other = put(tenantB + "/logo.png", kPNG);
  const std::string base = s3_->url() + "/media/";
  const std::string refused = "fileUrl must be a file uploaded through the upload screen";
  // Unescaped, %2e is "." and %2f is "/", so the second and third URLs name the same key as the
  // first. A check made only on the escaped text would miss them.
  for (const std::string& url : {base + org + "/../" + tenantB + "/logo.png", base + org + "/%2e%2e/" + tenantB + "/logo.png",
                                 base + org + "%2f..%2f" + tenantB + "/logo.png", base + "./" + tenantB + "/logo.png",
                                 base + tenantB + "//logo.png", base + org + "/."}) {
    // The checksum is that of the stored bytes, which leaves fileUrl as the member to refuse.
    json::Value body = {{"name", "Item"},
                        {"type", "image"},
                        {"fileUrl", url},
                        {"checksum", "sha256:" + awssig::detail::hashHex(kPNG)}};
    auto res = client().post("/api/v2/media", body.dump(), testfix::apiKeyHeaders(orgKey));
    EXPECT_EQ(res.status, 400) << url << ": " << res.body;
    EXPECT_EQ(errorOf(res), refused) << url;
    EXPECT_TRUE(srv().domain()->programs()->ListMedia(org).empty()) << url;
  }
  EXPECT_FALSE(other.empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, DomainObjectKeyTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);

}  // namespace
}  // namespace velora::api
