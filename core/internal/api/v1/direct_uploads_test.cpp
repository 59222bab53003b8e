// Direct uploads through the real server on both stores, against the S3
// stand-in (which checks every request's signature and the checksum bound
// into a presigned PUT): presign, the PUT itself, and confirmation.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/test_support.hpp"
#include "api/upload_check.hpp"
#include "awssig/awssig.hpp"
#include "domain/errors.hpp"
#include "domain/moderator.hpp"
#include "s3/s3.hpp"
#include "testing/standin.hpp"
#include "testing/tcp_proxy.hpp"

namespace velora::api {
namespace {

using testfix::ApiTest;
using testfix::bodyOf;
using testfix::errorOf;

// Just the eight signature bytes are real PNG; the rest is plain text. That is enough here, as the
// confirmation tests expect image/png from these contents and no test needs a picture that
// decodes.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "pretend image bytes";
// The explicit length of 24 is needed because the data begins with zero bytes, at which a plain C
// string would end. The literal is split after \x18 because the f of ftyp is a hex digit and would
// be read as part of the escape. The count is 4 + 8 + 4 + 8 = 24.
const std::string kMP4 = std::string("\0\0\0\x18" "ftypisom\0\0\0\0isommp42", 24) + "pretend video";

constexpr const char* kAccess = "AKIDUPLOADS";
constexpr const char* kSecret = "uploads/secret+key";

// Uploads are refused without the four S3 settings.
class UploadsUnconfiguredTest : public ApiTest {};

// Neither body could be accepted by a configured server: one is not JSON, the other has no
// checksum. Getting 501 for both, and not 400, shows that the settings are checked before the body
// is looked at.
TEST_P(UploadsUnconfiguredTest, AnswersNotImplementedBeforeReadingTheBody) {
  store().CreateTenant({"t_up", "Tenant", clock().now()});
  store().CreateAPIKey({std::string(48, 'a'), "t_up", "admin", "ops"});
  const http::Headers h = testfix::apiKeyHeaders(std::string(48, 'a'));
  for (const char* path : {"/api/v1/admin/uploads/presign", "/api/v1/admin/uploads/confirm"}) {
    for (const char* body : {"not json", R"({"filename":"a.png"})"}) {
      auto res = client().post(path, body, h);
      EXPECT_EQ(res.status, 501) << path;
      // Only the presign answer points to the multipart endpoint; the confirm answer stops after
      // the first clause.
      EXPECT_EQ(errorOf(res), std::string(path).ends_with("presign")
                                  ? "S3 upload is not configured on this server (VELORA_S3_* unset) — use the "
                                    "multipart /assets upload endpoint instead"
                                  : "S3 upload is not configured on this server");
    }
  }
}

class DirectUploadsTest : public ApiTest {
 protected:
  static void SetUpTestSuite() {
    s3_ = new testing::StandIn("s3.js", {"--access-key", kAccess, "--secret-key", kSecret, "--region", "eu-west-1"});
  }
  // Derived fixtures are suites of their own and share this static pointer, so it is cleared here
  // and filled again when the next suite starts.
  static void TearDownTestSuite() {
    delete s3_;
    s3_ = nullptr;
  }
  void configure(config::Config& c) override {
    // The trailing slash is there on purpose: the tests expect public URLs of the form url +
    // "/media/" + key, so a doubled slash would make them fail.
    c.S3Endpoint = s3_->url() + "/";
    c.S3Region = "eu-west-1";
    c.S3Bucket = "media";
    c.S3AccessKey = kAccess;
    c.S3SecretKey = kSecret;
  }
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or a fatal failure in the base SetUp leaves only that function, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The tenant is the first part of each object key, so a random one keeps a test from meeting
    // objects that an earlier test left behind.
    tenant = "t_" + newSecret().substr(0, 12);  // the stand-in's objects outlive a test
    store().CreateTenant({tenant, "Tenant", clock().now()});
    store().CreateAPIKey({adminKey, tenant, "admin", "ops"});
    store().CreateAPIKey({viewerKey, tenant, "viewer", "wall"});
  }
  http::Headers as(const std::string& key) { return testfix::apiKeyHeaders(key); }
  // Gives direct access to the storage, past the server. It names the region itself, so it still
  // works in a fixture that takes the region away from the server.
  s3::Config s3cfg() const { return {s3_->url(), "eu-west-1", "media", kAccess, kSecret, ""}; }

  // The checksum is computed from data, so the returned URL is good for exactly those bytes.
  // Without h the request is made with the admin key; the organisation tests pass session headers
  // instead.
  json::Value presign(const std::string& filename, const std::string& data, const std::string& prefix = "/api/v1/admin",
                      const http::Headers* h = nullptr) {
    json::Value body = {{"filename", filename}, {"checksumSha256", awssig::detail::hashHex(data)}};
    auto res = client().post(prefix + "/uploads/presign", body.dump(), h ? *h : as(adminKey));
    EXPECT_EQ(res.status, 200) << res.body;
    return bodyOf(res);
  }
  // PUTs data to the presigned URL with the checksum header it names.
  int put(const json::Value& p, const std::string& data) {
    std::string url = p["uploadUrl"];
    const std::size_t path = url.find('/', url.find("//") + 2);
    testing::HttpClient c(url.substr(0, path));
    http::Headers h;
    h.set(p["checksumHeader"].get<std::string>(), p["checksumValue"].get<std::string>());
    return c.put(url.substr(path), data, h).status;
  }
  // Presigns and uploads; gives the key.
  std::string uploaded(const std::string& filename, const std::string& data) {
    // A failed PUT is reported but does not stop the test, so the key comes back either way.
    auto p = presign(filename, data);
    EXPECT_EQ(put(p, data), 200);
    return p["key"];
  }
  // Takes the body as a JSON value, so malformed text has to be posted through client() directly.
  testing::HttpResponse confirm(const json::Value& body, const std::string& prefix = "/api/v1/admin",
                                const http::Headers* h = nullptr) {
    return client().post(prefix + "/uploads/confirm", body.dump(), h ? *h : as(adminKey));
  }

  static testing::StandIn* s3_;
  std::string tenant;
  const std::string adminKey = std::string(48, 'a');
  const std::string viewerKey = std::string(48, 'b');
};
testing::StandIn* DirectUploadsTest::s3_ = nullptr;

TEST_P(DirectUploadsTest, PresignRequests) {
  const std::string hex = awssig::detail::hashHex(kMP4);
  auto p = presign("Holiday Clip.MOV", kMP4);
  std::string key = p["key"];
  // Tenant, slash, 24 hex digits and ".mov". With a tenant of 14 characters ("t_" and 12 more)
  // that is 14 + 1 + 24 + 4 = 43.
  ASSERT_EQ(key.size(), tenant.size() + 1 + 24 + 4) << key;
  EXPECT_TRUE(key.starts_with(tenant + "/"));
  // Of "Holiday Clip.MOV" just the extension survives, in lower case. The rest of the name does
  // not reach the key.
  EXPECT_TRUE(key.ends_with(".mov"));
  EXPECT_EQ(key.substr(tenant.size() + 1, 24).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(p["publicUrl"], s3_->url() + "/media/" + key);
  EXPECT_EQ(p["checksumHeader"], "x-amz-checksum-sha256");
  EXPECT_EQ(p["checksumValue"], s3::SHA256Base64(hex));
  std::string uploadURL = p["uploadUrl"];
  EXPECT_TRUE(uploadURL.starts_with(s3_->url() + "/media/" + key + "?")) << uploadURL;
  // The lifetime is in seconds, so an upload has 15 minutes to start.
  EXPECT_NE(uploadURL.find("X-Amz-Expires=900"), std::string::npos);
  // The members are collected in iteration order, because the order of the answer is checked as
  // well as its contents. It is not alphabetical, so a JSON type that sorts its members would fail
  // here.
  std::vector<std::string> order;
  for (auto it = p.begin(); it != p.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"uploadUrl", "publicUrl", "key", "checksumHeader", "checksumValue"}));
  // The same bytes presigned again get another key, so the key does not follow from the checksum
  // alone.
  EXPECT_NE(presign("again.mov", kMP4)["key"], key);

  // Upper-case hex is accepted; the presigned PUT takes only the declared bytes.
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto res = client().post("/api/v1/admin/uploads/presign",
                           json::Value{{"filename", "a.mp4"}, {"contentType", "video/mp4"}, {"checksumSha256", upper}}.dump(),
                           as(adminKey));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(bodyOf(res)["checksumValue"], s3::SHA256Base64(hex));
  // The altered body is sent with the checksum header of the original, so storage refuses it. The
  // same URL then still takes the right bytes: a failed attempt does not use it up.
  EXPECT_EQ(put(bodyOf(res), kMP4 + "tampered"), 400);
  EXPECT_EQ(put(bodyOf(res), kMP4), 200);

  const std::string notAllowed = "file type not allowed — use PNG, JPG, JPEG, MP4 or MOV";
  const std::string badSum = "checksumSha256 is required: the SHA-256 of the file, as 64 hex characters";
  // Each row pairs a raw body with its exact message. The last two have a checksum of the wrong
  // form: one has 63 digits, the other has 64 characters but ends in "g", so both length and
  // alphabet are covered.
  struct Case {
    std::string body, error;
  } refusals[] = {
      {"", "invalid JSON body"},
      {R"({"filename":7})", "invalid JSON body"},
      {R"({"checksumSha256":")" + hex + R"("})", "filename is required"},
      {R"({"filename":"clip","checksumSha256":")" + hex + R"("})", notAllowed},
      {R"({"filename":"a.gif","checksumSha256":")" + hex + R"("})", notAllowed},
      {R"({"filename":"a.png","contentType":"image/gif","checksumSha256":")" + hex + R"("})", notAllowed},
      {R"({"filename":"a.png"})", badSum},
      {R"({"filename":"a.png","checksumSha256":")" + hex.substr(1) + R"("})", badSum},
      {R"({"filename":"a.png","checksumSha256":")" + hex.substr(1) + R"(g"})", badSum},
  };
  for (const auto& c : refusals) {
    auto r = client().post("/api/v1/admin/uploads/presign", c.body, as(adminKey));
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body;
  }
  // A declared type is not compared with the extension.
  EXPECT_EQ(client().post("/api/v1/admin/uploads/presign",
                          json::Value{{"filename", "a.png"}, {"contentType", "video/quicktime"}, {"checksumSha256", hex}}.dump(),
                          as(adminKey)).status,
            200);
  // This body has no checksum either, yet the answer is about the key's role, so the role is
  // checked before the fields.
  EXPECT_EQ(errorOf(client().post("/api/v1/admin/uploads/presign", R"({"filename":"a.png"})", as(viewerKey))),
            "viewer key is read-only");
}

TEST_P(DirectUploadsTest, ConfirmRecordsTheStoredObject) {
  const std::string hex = awssig::detail::hashHex(kMP4);
  std::string key = uploaded("clip.mov", kMP4);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The stored bytes decide the type, whatever the body says.
  auto res = confirm({{"key", key}, {"checksumSha256", upper}, {"type", "image"}, {"mime", "image/png"},
                      {"bytes", kMP4.size()}, {"durationSec", 12.5}, {"tags", {"lobby"}}});
  ASSERT_EQ(res.status, 201) << res.body;
  auto c = bodyOf(res);
  // rfind with position 0 can match only at the start, so this tests for the "c_" prefix.
  EXPECT_EQ(c["id"].get<std::string>().rfind("c_", 0), 0u);
  EXPECT_EQ(c["tenantId"], tenant);
  // The body gave no name, so the last part of the key is used.
  EXPECT_EQ(c["name"], key.substr(key.rfind('/') + 1));
  EXPECT_EQ(c["type"], "video");
  // MP4 contents under a .mov name are accepted and recorded as what they are. Compare the PNG
  // named .jpg in ConfirmRefusals, which is turned down.
  EXPECT_EQ(c["mime"], "video/mp4");
  EXPECT_EQ(c["url"], s3_->url() + "/media/" + key);
  // Recorded in lower case with a "sha256:" prefix, though it was sent in upper case without one.
  EXPECT_EQ(c["checksum"], "sha256:" + hex);
  EXPECT_EQ(c["bytes"], kMP4.size());
  EXPECT_EQ(c["durationSec"], 12.5);
  EXPECT_EQ(c["tags"], json::Value::parse(R"(["lobby"])"));
  EXPECT_EQ(c["moderationStatus"], "pending");
  // Reads the record back, to show that what was answered is also what was stored.
  EXPECT_EQ(store().GetContent(tenant, c["id"]).URL, c["url"]);

  // Confirmation may be repeated: a new record for the same object. Size 0
  // is not compared.
  auto again = confirm({{"key", key}, {"checksumSha256", hex}, {"name", "Clip"}, {"bytes", 0}});
  ASSERT_EQ(again.status, 201) << again.body;
  auto d = bodyOf(again);
  EXPECT_NE(d["id"], c["id"]);
  EXPECT_EQ(d["url"], c["url"]);
  EXPECT_EQ(d["name"], "Clip");
  // The declared 0 is recorded as it stands; the object's real size is not put in its place.
  EXPECT_EQ(d["bytes"], 0);
  EXPECT_FALSE(d.contains("tags"));
  EXPECT_EQ(store().ListContent(tenant).size(), 2u);
}

TEST_P(DirectUploadsTest, ConfirmRefusals) {
  const std::string hex = awssig::detail::hashHex(kPNG);
  std::string key = uploaded("photo.png", kPNG);
  std::string misnamed = uploaded("photo.jpg", kPNG);  // presign never sees the bytes
  // An object stored without a SHA-256 of its own.
  std::string bare = tenant + "/ba5eba5eba5eba5eba5eba5e.png";
  s3cfg().PutObject(bare, kPNG, "image/png");
  // Another tenant's object, with the right checksum.
  std::string foreign = "t_other/" + key.substr(key.find('/') + 1);
  {
    // Signed directly with the storage credentials, because the server puts the caller's own
    // tenant into the keys it presigns. The object exists and its checksum is right, so the tenant
    // part of the key is the one thing left to refuse.
    auto p = s3cfg().PresignPUTChecked(foreign, hex, std::chrono::minutes(5));
    ASSERT_EQ(put({{"uploadUrl", p.uploadURL}, {"checksumHeader", "x-amz-checksum-sha256"},
                   {"checksumValue", p.checksumBase64}},
                  kPNG),
              200);
  }
  // A well-formed checksum of different bytes, so the request gets past the format check and fails
  // on the comparison.
  const std::string otherHex = awssig::detail::hashHex("other bytes");
  const std::string wrongTenant = "key is required and must belong to this tenant";

  // Two rows probe the edges of the tenant check: the bare tenant without a slash, and the tenant
  // followed by "x/", which a prefix test without the slash would let through. In the size row the
  // object has 8 + 19 = 27 bytes against 5 declared. The "sha256:" form used in records is not
  // accepted in a request.
  struct Case {
    json::Value body;
    std::string error;
  } cases[] = {
      {{{"checksumSha256", hex}}, wrongTenant},
      {{{"key", foreign}, {"checksumSha256", hex}}, wrongTenant},
      {{{"key", tenant}, {"checksumSha256", hex}}, wrongTenant},
      {{{"key", tenant + "x/" + key.substr(key.find('/') + 1)}, {"checksumSha256", hex}}, wrongTenant},
      {{{"key", key}}, "checksumSha256 is required"},
      {{{"key", key}, {"checksumSha256", "sha256:" + hex}}, "checksumSha256 is required"},
      {{{"key", key}, {"checksumSha256", otherHex}}, "the uploaded file doesn't match the checksum that was declared"},
      {{{"key", key}, {"checksumSha256", hex}, {"bytes", 5}},
       "the uploaded file is " + std::to_string(kPNG.size()) + " bytes, not the 5 declared"},
      {{{"key", tenant + "/000000000000000000000000.png"}, {"checksumSha256", hex}},
       "the upload could not be verified: s3: head object: status 404"},
      {{{"key", bare}, {"checksumSha256", hex}}, "the upload could not be verified: s3: object has no SHA-256 checksum"},
      {{{"key", misnamed}, {"checksumSha256", hex}},
       "the file contents are image/png but the name says image/jpeg — rename or re-export it"},
  };
  for (const auto& c : cases) {
    auto res = confirm(c.body);
    EXPECT_EQ(res.status, 400) << c.body.dump();
    EXPECT_EQ(errorOf(res), c.error) << c.body.dump();
  }
  auto notJSON = client().post("/api/v1/admin/uploads/confirm", "{", as(adminKey));
  EXPECT_EQ(errorOf(notJSON), "invalid JSON body");
  // Apart from the role this request is valid, so the 403 can come only from the viewer key.
  EXPECT_EQ(client().post("/api/v1/admin/uploads/confirm", json::Value{{"key", key}, {"checksumSha256", hex}}.dump(),
                          as(viewerKey)).status,
            403);
  // Nothing refused was recorded.
  EXPECT_TRUE(store().ListContent(tenant).empty());
}

// Object reads need the region as well; without it the check says so.
class UploadsWithoutRegionTest : public DirectUploadsTest {
 protected:
  void configure(config::Config& c) override {
    DirectUploadsTest::configure(c);
    // Cleared after the base call, which sets it. Only the server loses the region; s3cfg() keeps
    // its own.
    c.S3Region = "";
  }
};

TEST_P(UploadsWithoutRegionTest, ConfirmationSaysStorageIsNotConfigured) {
  const std::string hex = awssig::detail::hashHex(kPNG);
  // Written by hand in the form the server uses, since the object is put into storage without
  // asking the server for a key.
  const std::string key = tenant + "/0123456789abcdef01234567.png";
  auto p = s3cfg().PresignPUTChecked(key, hex, std::chrono::minutes(5));
  ASSERT_EQ(put({{"uploadUrl", p.uploadURL}, {"checksumHeader", "x-amz-checksum-sha256"},
                 {"checksumValue", p.checksumBase64}},
                kPNG),
            200);
  EXPECT_EQ(errorOf(confirm({{"key", key}, {"checksumSha256", hex}})),
            "the upload could not be verified: s3: not configured");
  // Called directly with the same configuration. The malformed checksum is reported although the
  // region is missing too, so the checksum is checked first.
  EXPECT_EQ(verifyStoredObject(key, "abc", 0, srv().cfg()),
            std::optional<std::string>("s3: checksum must be a sha256 in hex (64 characters)"));
}

// Object storage reached through a proxy the test can make fail.
class StorageBehindProxyTest : public DirectUploadsTest {
 protected:
  void configure(config::Config& c) override {
    DirectUploadsTest::configure(c);
    proxy_ = std::make_unique<testing::TcpProxy>("127.0.0.1", static_cast<std::uint16_t>(s3_->port()));
    c.S3Endpoint = proxy_->url() + "/";
  }
  std::unique_ptr<testing::TcpProxy> proxy_;
};

// Object storage that cannot answer is an outage, named as such: 503, not a
// refused upload, and nothing is recorded. It answers again: the same
// confirmation is taken.
TEST_P(StorageBehindProxyTest, ObjectStorageThatCannotAnswerIsAnOutage) {
  const std::string hex = awssig::detail::hashHex(kPNG);
  // Uploaded while the proxy still passes traffic, so the object is there throughout and the
  // failures below concern only reaching it.
  const std::string key = uploaded("photo.png", kPNG);
  testing::TcpProxy& proxy = *proxy_;
  const std::string outage = "object storage is unavailable, try again in a moment: ";

  proxy.failRequests("/");  // storage answers 503
  auto res = confirm({{"key", key}, {"checksumSha256", hex}});
  EXPECT_EQ(res.status, 503) << res.body;
  EXPECT_EQ(errorOf(res), outage + "s3: head object: status 503");
  // The first fault is lifted before the second is set, so that the next answer is due to the
  // refused connection alone.
  proxy.failRequests("");
  proxy.setMode(testing::TcpProxy::Mode::refuse);
  res = confirm({{"key", key}, {"checksumSha256", hex}});
  EXPECT_EQ(res.status, 503) << res.body;
  // Only the start is compared, because the rest describes the connection failure and its wording
  // is not fixed here.
  EXPECT_TRUE(errorOf(res).starts_with(outage)) << errorOf(res);
  EXPECT_TRUE(store().ListContent(tenant).empty());

  proxy.setMode(testing::TcpProxy::Mode::pass);
  res = confirm({{"key", key}, {"checksumSha256", hex}});
  EXPECT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(store().ListContent(tenant).size(), 1u);
}

// The same steps under an organisation's path, with signed-in users in place of API keys. The
// organisation's ID takes the place of the tenant, both in the key and in the record.
TEST_P(DirectUploadsTest, OrganisationRoutes) {
  auto editor = testfix::signedIn(store(), clock(), "editor@example.com");
  auto viewer = testfix::signedIn(store(), clock(), "viewer@example.com");
  auto org = testfix::makeOrg(store(), clock(), "Org");
  auto other = testfix::makeOrg(store(), clock(), "Other");
  testfix::addMember(store(), clock(), editor.user.ID, org.ID, "editor");
  testfix::addMember(store(), clock(), viewer.user.ID, org.ID, "viewer");
  // Membership of both organisations matters below: the confirmation under the other one must fail
  // because of the key, not for lack of access.
  testfix::addMember(store(), clock(), editor.user.ID, other.ID, "editor");
  const std::string prefix = "/api/v1/orgs/" + org.ID;

  auto eh = editor.headers();
  auto p = presign("poster.png", kPNG, prefix, &eh);
  std::string key = p["key"];
  EXPECT_TRUE(key.starts_with(org.ID + "/")) << key;
  ASSERT_EQ(put(p, kPNG), 200);
  auto res = confirm({{"key", key}, {"checksumSha256", awssig::detail::hashHex(kPNG)}, {"bytes", kPNG.size()}}, prefix,
                     &eh);
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(bodyOf(res)["tenantId"], org.ID);
  EXPECT_EQ(bodyOf(res)["type"], "image");
  EXPECT_EQ(store().ListContent(org.ID).size(), 1u);

  // The key must lie under the path's organisation, even for a member of both.
  auto wrong = confirm({{"key", key}, {"checksumSha256", awssig::detail::hashHex(kPNG)}},
                       "/api/v1/orgs/" + other.ID, &eh);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(errorOf(wrong), "key is required and must belong to this tenant");
  auto stranger = testfix::signedIn(store(), clock(), "stranger@example.com");
  auto sh = stranger.headers();
  // The body has no checksum, so this also shows that membership is checked before the fields.
  EXPECT_EQ(errorOf(client().post(prefix + "/uploads/presign", R"({"filename":"a.png"})", sh)),
            "not a member of this organisation");
  auto vh = viewer.headers();
  // The body is incomplete for both steps, so a 403 means that the role was checked first.
  for (const char* step : {"/uploads/presign", "/uploads/confirm"}) {
    auto refused = client().post(prefix + step, R"({"filename":"a.png"})", vh);
    EXPECT_EQ(refused.status, 403) << step;
    EXPECT_EQ(errorOf(refused), "insufficient role") << step;
  }
}

// A moderator that blocks everything and keeps the last address it saw.
class Blocking : public domain::Moderator {
 public:
  // Gives the same verdict for any media: first the status, then the note that ends up in the
  // record. The address is copied into a string, so it can be read after the call.
  moderation::Verdict Submit(std::string_view, const domain::Media& m) override {
    url = m.FileURL;
    return {"blocked", "automatic check: Violence (88%)"};
  }
  std::string url;
};

class JudgedUploadsTest : public DirectUploadsTest {
 protected:
  // The server and the fixture share one moderator, which lets a test look at what the server
  // handed over.
  void parts(ServerParts& p) override { p.moderator = mod; }
  const std::shared_ptr<Blocking> mod = std::make_shared<Blocking>();
};

// A blocking verdict does not refuse the confirmation: the answer is still 201 and the record
// carries the status and the note. The moderator is given the same public address that the record
// holds.
TEST_P(JudgedUploadsTest, ConfirmedUploadsAreJudged) {
  std::string key = uploaded("a.png", kPNG);
  auto res = confirm({{"key", key}, {"checksumSha256", awssig::detail::hashHex(kPNG)}});
  ASSERT_EQ(res.status, 201) << res.body;
  auto c = bodyOf(res);
  EXPECT_EQ(c["moderationStatus"], "blocked");
  EXPECT_EQ(c["moderationNote"], "automatic check: Violence (88%)");
  EXPECT_EQ(mod->url, c["url"]);
  EXPECT_EQ(store().GetContent(tenant, c["id"]).ModerationStatus, "blocked");
}

}  // namespace

// A TEST_P suite runs only once it is instantiated, so a new fixture needs its own line here. The
// derived fixtures run just the tests written for them, not those of DirectUploadsTest.
VELORA_API_BOTH_STORES(UploadsUnconfiguredTest);
VELORA_API_BOTH_STORES(DirectUploadsTest);
VELORA_API_BOTH_STORES(UploadsWithoutRegionTest);
VELORA_API_BOTH_STORES(StorageBehindProxyTest);
VELORA_API_BOTH_STORES(JudgedUploadsTest);

}  // namespace velora::api
