// Version-2 programs and media through the real server on PostgreSQL; media
// recording against the S3 stand-in, which checks every request's signature.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/test_support.hpp"
#include "awssig/awssig.hpp"
#include "domain/errors.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/schedules_service.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"
#include "s3/s3.hpp"
#include "testing/image_files.hpp"
#include "testing/standin.hpp"

namespace velora::api {
namespace {

using testfix::ApiTest;
using testfix::bodyOf;
using testfix::errorOf;
using testfix::StoreKind;

// The explicit length 8 covers exactly the signature bytes; the readable tail only gives the file
// a body. Checks that look at the first bytes see a PNG, though no image could be decoded from it.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "pretend image bytes";
const std::string kJPEG = std::string("\xff\xd8\xff\xe0", 4) + "pretend photo bytes";
// The length must be given because the data starts with a zero byte: built from a plain C string,
// the result would be empty. It adds up as 4 + 8 + 4 + 8 = 24, the same number the fourth byte
// (0x18) states as the box size. The literal is split after \x18 because the f of ftyp is a hex
// digit and would otherwise be read as part of the escape.
const std::string kMP4 = std::string("\0\0\0\x18" "ftypisom\0\0\0\0isommp42", 24) + "pretend video";

constexpr const char* kAccess = "AKIDV2MEDIA";
constexpr const char* kSecret = "v2media/secret";

// An organisation with an admin and a viewer API key, a site and a zone of
// two slots side by side.
class DomainFixture : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    org = testfix::makeOrg(store(), clock(), "Programs Org").ID;
    store().CreateAPIKey({adminKey, org, "admin", "ops"});
    store().CreateAPIKey({viewerKey, org, "viewer", "wall"});
    // On a store without the domain model only the organisation and the keys exist; site and zone
    // stay empty strings. Tests on such a store must not call svc().
    if (!srv().domain()) return;
    domain::Site s;
    s.Name = "HQ";
    site = svc().sites()->CreateSite(org, s).ID;
    // The zone needs the site's identifier, so the site is created first. GridCanvas(2, 1) is two
    // columns by one row, which the zone tests rely on when they compare shapes.
    zone = svc().sites()->CreateZone(org, site, "Lobby", {}, domain::GridCanvas(2, 1)).ID;
  }
  // Dereferences without a check, so it may be used only where the server has a domain service, as
  // in the suites run on Postgres.
  domain::Service& svc() { return *srv().domain(); }
  http::Headers as(const std::string& key) const { return testfix::apiKeyHeaders(key); }
  testing::HttpResponse call(std::string_view method, const std::string& path, const std::string& body = {},
                             const std::string& key = {}) {
    // A request without a key of its own goes out as the admin; pass viewerKey or another
    // organisation's key to act as someone else.
    return client().request(method, path, body, as(key.empty() ? adminKey : key));
  }
  // A media item of the organisation recorded without object storage, with
  // a person's decision.
  std::string media(const std::string& name, const std::string& decision = "approved") {
    // Both the URL and the checksum are derived from the name, so different names stand for
    // different files. The checksum is the hash of the name, not of any content, which works
    // because the service is called directly and the storage check of the HTTP handler is not
    // involved.
    auto m = testfix::imageMedia(name, "https://cdn.example/" + name + ".png", "sha256:" + awssig::detail::hashHex(name));
    if (decision == "approved") return testfix::approvedMedia(svc(), org, std::move(m));
    auto id = svc().programs()->CreateMedia(org, std::move(m)).media.ID;
    // An empty decision skips the review and leaves the item as it was created. Blocking has to
    // carry a note, since the service refuses it otherwise.
    if (!decision.empty()) svc().programs()->ReviewMedia(org, id, decision, decision == "blocked" ? "no" : "");
    return id;
  }
  // A program document with one scene placing mediaID on slot 1.
  static json::Value doc(const std::string& title, const std::string& mediaID) {
    // The additional brace levels around scenes and placements make arrays holding one object
    // each. The transition is deliberately not the "cut" that a new program starts with, so a test
    // can tell that the saved document replaced the scene.
    return {{"title", title},
            {"loop", true},
            {"emptySlotPolicy", "blank"},
            {"scenes",
             {{{"seq", 1},
               {"durationSec", 8},
               {"transition", "fade"},
               {"placements", {{{"slotNo", 1}, {"mediaId", mediaID}, {"fit", "fill"}}}}}}}};
  }
  // A published program of the zone placing an approved item.
  std::string published(const std::string& title) {
    // The image is named after the title, so programs with different titles place different media
    // items.
    return testfix::publishedProgram(svc(), org, zone, title, media(title + " image")).ID;
  }

  std::string org, site, zone;
  const std::string adminKey = std::string(48, 'a');
  const std::string viewerKey = std::string(48, 'v');
};

// ---- without PostgreSQL ----

class DomainProgramsMemTest : public DomainFixture {};

TEST_P(DomainProgramsMemTest, ConsoleRoutesNeedPostgres) {
  // The identifiers z and p don't exist, yet the answer is 503 and not 404: the missing domain
  // model is reported before anything is looked up.
  for (auto [method, path] : std::vector<std::pair<const char*, const char*>>{
           {"GET", "/api/v2/zones/z/programs"}, {"POST", "/api/v2/media"}, {"PUT", "/api/v2/programs/p"}}) {
    auto res = call(method, path, R"({"name":"a","type":"image"})");
    EXPECT_EQ(res.status, 503) << path;
    EXPECT_EQ(errorOf(res), "this needs VELORA_DATABASE_URL (Postgres); the file store doesn't hold the domain model");
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, DomainProgramsMemTest, ::testing::Values(StoreKind::Mem), testfix::storeKindName);

// ---- programs ----

class DomainProgramsTest : public DomainFixture {};

// One program goes through its whole life here, so the steps depend on their order: each request
// starts from the state the previous one left.
TEST_P(DomainProgramsTest, CreateEditPublishDelete) {
  const std::string base = "/api/v2/zones/" + zone + "/programs";
  auto res = call("GET", base);
  ASSERT_EQ(res.status, 200) << res.body;
  // An empty list is written as null, not as [], and the body ends in a newline; clients see
  // exactly these bytes.
  EXPECT_EQ(res.body, "{\"programs\":null}\n");

  // A title of blanks alone counts as missing.
  res = call("POST", base, R"({"title":"   "})");
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_FALSE(errorOf(res).empty());
  EXPECT_EQ(call("POST", "/api/v2/zones/zone_missing/programs", R"({"title":"x"})").status, 404);
  EXPECT_EQ(call("POST", base, "").status, 400);

  res = call("POST", base, R"({"title":"Welcome"})");
  ASSERT_EQ(res.status, 201) << res.body;
  auto p = bodyOf(res);
  const std::string id = p["id"];
  EXPECT_TRUE(id.starts_with("prg_")) << id;
  EXPECT_EQ(p["orgId"], org);
  EXPECT_EQ(p["zoneId"], zone);
  EXPECT_EQ(p["status"], "draft");
  EXPECT_EQ(p["loop"], true);
  EXPECT_EQ(p["emptySlotPolicy"], "blank");
  // A new program is not empty: it comes with one scene of 10 seconds, whose placements are an
  // empty array and not null.
  ASSERT_EQ(p["scenes"].size(), 1u);
  EXPECT_EQ(p["scenes"][0]["durationSec"], 10);
  EXPECT_EQ(p["scenes"][0]["transition"], "cut");
  EXPECT_EQ(p["scenes"][0]["placements"], json::Value::array());

  // A viewer reads; the list carries no scenes.
  res = call("GET", base, "", viewerKey);
  ASSERT_EQ(res.status, 200);
  ASSERT_EQ(bodyOf(res)["programs"].size(), 1u);
  EXPECT_TRUE(bodyOf(res)["programs"][0]["scenes"].is_null());

  const std::string path = "/api/v2/programs/" + id;
  // Only approved media may be placed; publishing needs content in every placement.
  res = call("PUT", path, doc("Welcome", media("pending one", "")).dump());
  EXPECT_EQ(res.status, 400) << res.body;
  // A draft may hold a placement without media, so the save passes and only the publish that
  // follows is refused.
  EXPECT_EQ(call("PUT", path, doc("Welcome", "").dump()).status, 200);
  EXPECT_EQ(call("POST", path + "/publish").status, 400);
  // Valid JSON of the wrong shape, an array where an object is expected, is refused as bad input.
  EXPECT_EQ(call("PUT", path, "[1]").status, 400);

  res = call("PUT", path, doc("Welcome back", media("ok")).dump());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(bodyOf(res)["title"], "Welcome back");
  EXPECT_EQ(bodyOf(res)["scenes"][0]["transition"], "fade");

  res = call("POST", path + "/publish");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(bodyOf(res)["status"], "published");
  // Reading the program again shows that publishing was stored and not merely echoed in the
  // answer.
  res = call("GET", path);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(bodyOf(res)["status"], "published");
  EXPECT_EQ(bodyOf(res)["scenes"][0]["placements"][0]["fit"], "fill");

  // The zone's default cannot go.
  svc().schedules()->SetDefaultProgram(org, zone, id);
  EXPECT_EQ(call("DELETE", path).status, 400);
  svc().schedules()->SetDefaultProgram(org, zone, "");

  res = call("DELETE", path);
  // A successful delete sends the status alone: the handler writes no JSON, so there is neither a
  // body nor a content type.
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(res.header("Content-Type"), "");
  res = call("GET", path);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(errorOf(res), "not found");
  EXPECT_EQ(call("POST", path + "/publish").status, 404);
}

TEST_P(DomainProgramsTest, ProgramsOfAnotherOrganisationAreNotFound) {
  const std::string id = svc().programs()->CreateProgram(org, zone, "Ours").ID;
  auto other = testfix::makeOrg(store(), clock(), "Other").ID;
  const std::string otherKey(48, 'o');
  // The other organisation's key is an admin key too, so a refusal below comes from the ownership
  // of the program and not from the role.
  store().CreateAPIKey({otherKey, other, "admin", "ops"});
  for (auto [method, path] : std::vector<std::pair<const char*, std::string>>{
           {"GET", "/api/v2/programs/" + id},
           {"DELETE", "/api/v2/programs/" + id},
           {"POST", "/api/v2/programs/" + id + "/confirm-review"},
           {"GET", "/api/v2/programs/" + id + "/zones"},
           {"GET", "/api/v2/zones/" + zone + "/programs"}}) {
    auto res = call(method, path, "", otherKey);
    // The answer is the same 404 as for an identifier that doesn't exist, so it doesn't reveal
    // that the program is there.
    EXPECT_EQ(res.status, 404) << method << " " << path << " " << res.body;
  }
  // The loop also sent a DELETE with the foreign key; this shows that it had no effect on the
  // program.
  EXPECT_EQ(call("GET", "/api/v2/programs/" + id).status, 200);
}

TEST_P(DomainProgramsTest, CopyAndEligibleZones) {
  const std::string twin = svc().sites()->CreateZone(org, site, "Twin", {}, domain::GridCanvas(2, 1)).ID;
  // Tall has two slots like the others but arranged as one column by two rows. It must be missing
  // from the eligible zones, which shows that the shape counts and not just the number of slots.
  const std::string tall = svc().sites()->CreateZone(org, site, "Tall", {}, domain::GridCanvas(1, 2)).ID;
  const std::string id = published("Menu");

  // Asks the server anew on each call, so the same lambda can be compared before and after a
  // change of the schedules.
  auto zonesOf = [&] {
    auto res = call("GET", "/api/v2/programs/" + id + "/zones");
    EXPECT_EQ(res.status, 200) << res.body;
    std::vector<std::pair<std::string, bool>> out;
    // The parsed body is kept in a variable because the loop refers into it; before C++23 a
    // range-for over a member of a temporary would not keep that temporary alive.
    const auto b = bodyOf(res);
    for (const auto& z : b["zones"]) out.emplace_back(z["id"], z["assigned"]);
    return out;
  };
  using Z = std::vector<std::pair<std::string, bool>>;
  // Unused anywhere: its own zone is listed, not assigned.
  EXPECT_EQ(zonesOf(), (Z{{zone, false}, {twin, false}}));
  auto res = call("GET", "/api/v2/programs/" + id + "/zones");
  auto first = bodyOf(res)["zones"][0];
  EXPECT_EQ(first["name"], "Lobby");
  EXPECT_EQ(first["canvas"]["columns"], 2);

  // Only the twin's entry may change. Its flag comes from the service's list of assigned zones,
  // while the program's own zone is judged separately by the handler and stays false until it uses
  // the program itself.
  svc().schedules()->SetDefaultProgram(org, twin, id);
  EXPECT_EQ(zonesOf(), (Z{{zone, false}, {twin, true}}));
  svc().schedules()->SetDefaultProgram(org, zone, id);
  EXPECT_EQ(zonesOf(), (Z{{zone, true}, {twin, true}}));

  res = call("POST", "/api/v2/programs/" + id + "/copy", R"({"zoneId":")" + twin + R"("})");
  ASSERT_EQ(res.status, 201) << res.body;
  auto copy = bodyOf(res);
  EXPECT_NE(copy["id"], id);
  EXPECT_EQ(copy["title"], "Menu (copy)");
  EXPECT_EQ(copy["zoneId"], twin);
  // The source is published, but its copy starts as a draft in the target zone and has to be
  // published there on its own.
  EXPECT_EQ(copy["status"], "draft");

  // The zone exists but its grid doesn't fit, so this is bad input (400); an unknown zone, as in
  // the next request, is 404.
  res = call("POST", "/api/v2/programs/" + id + "/copy", R"({"zoneId":")" + tall + R"("})");
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(call("POST", "/api/v2/programs/" + id + "/copy", R"({"zoneId":"zone_nope"})").status, 404);
}

// ---- media library and review ----

TEST_P(DomainProgramsTest, ReviewSendsProgramsBackForReview) {
  EXPECT_EQ(call("GET", "/api/v2/media").body, "{\"media\":null}\n");
  const std::string id = published("Tour");
  // The helper returns only the program's identifier, so the media item is found through the
  // program's first placement.
  const std::string mediaID = svc().programs()->GetProgram(org, id).Scenes->at(0).Placements.at(0).MediaID;

  auto res = call("GET", "/api/v2/media");
  ASSERT_EQ(res.status, 200);
  ASSERT_EQ(bodyOf(res)["media"].size(), 1u);
  EXPECT_EQ(bodyOf(res)["media"][0]["usedIn"][0]["id"], id);

  const std::string review = "/api/v2/media/" + mediaID + "/review";
  res = call("POST", review, R"({"decision":"blocked"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_FALSE(errorOf(res).empty());
  // The note is filled in so that the unknown decision is the only possible reason for the
  // refusal.
  EXPECT_EQ(call("POST", review, R"({"decision":"maybe","note":"x"})").status, 400);
  EXPECT_EQ(call("POST", "/api/v2/media/med_nope/review", R"({"decision":"approved"})").status, 404);

  res = call("POST", review, R"({"decision":"blocked","note":"wrong logo"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(bodyOf(res)["moderationStatus"], "blocked");
  EXPECT_EQ(bodyOf(res)["moderationNote"], "wrong logo");

  // Blocking the item changed the program that places it, so the program is fetched again: it has
  // lost its published status and is flagged for review.
  auto p = bodyOf(call("GET", "/api/v2/programs/" + id));
  EXPECT_EQ(p["status"], "draft");
  EXPECT_EQ(p["needsReview"], true);

  res = call("POST", "/api/v2/programs/" + id + "/confirm-review");
  ASSERT_EQ(res.status, 200) << res.body;
  // Confirming clears the flag only. The item itself stays blocked, as the read below shows.
  EXPECT_EQ(bodyOf(res)["needsReview"], false);

  res = call("GET", "/api/v2/media/" + mediaID);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(bodyOf(res)["moderationStatus"], "blocked");
  EXPECT_EQ(call("GET", "/api/v2/media/med_nope").status, 404);
}

// Recording media needs object storage.
TEST_P(DomainProgramsTest, CreateMediaWithoutS3IsUnavailable) {
  json::Value body = {{"name", "Logo"},
                      {"type", "image"},
                      {"fileUrl", "http://s3.example/media/org/logo.png"},
                      {"checksum", "sha256:" + awssig::detail::hashHex(kPNG)},
                      {"bytes", kPNG.size()}};
  auto res = call("POST", "/api/v2/media", body.dump());
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(errorOf(res), "media can't be recorded: S3 is not configured on this server");
}

INSTANTIATE_TEST_SUITE_P(Stores, DomainProgramsTest, ::testing::Values(StoreKind::Postgres), testfix::storeKindName);

// ---- recording media against object storage ----

class DomainMediaTest : public DomainFixture {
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
  // Has to agree with configure: uploads made with these settings must land in the bucket, and
  // under the public base, that the server checks against.
  s3::Config s3cfg() const { return {s3_->url(), "eu-west-1", "media", kAccess, kSecret, ""}; }
  // Stores data under a key unique to this test; gives its public URL.
  std::string upload(const std::string& name, const std::string& data) {
    const std::string key = org + "/" + name;
    // The upload URL is signed for this one content hash and is valid for five minutes. The
    // matching checksum header has to be sent along with the PUT.
    auto p = s3cfg().PresignPUTChecked(key, awssig::detail::hashHex(data), std::chrono::minutes(5));
    testing::HttpClient c(s3_->url());
    http::Headers h;
    h.set("x-amz-checksum-sha256", p.checksumBase64);
    // The client already holds the scheme and host, so they are cut off the front of the upload
    // URL and only path and query are passed. EXPECT is used because ASSERT can't return from a
    // function with a result.
    EXPECT_EQ(c.put(p.uploadURL.substr(s3_->url().size()), data, h).status, 200);
    return p.publicURL;
  }
  // The data serves only to compute the checksum. URL, data, type and size are separate arguments
  // so that a case can make exactly one of them disagree with the stored file. The blanks around
  // the name let a test see that it is trimmed.
  static json::Value body(const std::string& url, const std::string& data, const std::string& type,
                          std::int64_t bytes) {
    return {{"name", "  Item  "},
            {"type", type},
            {"fileUrl", url},
            {"checksum", "sha256:" + awssig::detail::hashHex(data)},
            {"bytes", bytes},
            {"durationSec", 12.5},
            {"width", 640},
            {"height", 360}};
  }
  testing::HttpResponse post(const json::Value& b) { return call("POST", "/api/v2/media", b.dump()); }

  static testing::StandIn* s3_;
};
testing::StandIn* DomainMediaTest::s3_ = nullptr;

TEST_P(DomainMediaTest, RecordsAnUploadedFileOnce) {
  const std::string url = upload("logo.png", kPNG);
  auto res = post(body(url, kPNG, "image", static_cast<std::int64_t>(kPNG.size())));
  ASSERT_EQ(res.status, 201) << res.body;
  auto m = bodyOf(res);
  EXPECT_TRUE(m["id"].get<std::string>().starts_with("med_")) << m;
  EXPECT_EQ(m["orgId"], org);
  EXPECT_EQ(m["name"], "Item");
  // The request declares no MIME type; this value was detected from the stored bytes.
  EXPECT_EQ(m["mime"], "image/png");
  EXPECT_EQ(m["bytes"], kPNG.size());
  EXPECT_EQ(m["durationSec"], 12.5);
  EXPECT_EQ(m["width"], 640);
  EXPECT_EQ(m["moderationStatus"], "pending");

  // The same file again (bytes 0: no size comparison) gives the first item.
  res = post(body(url, kPNG, "image", 0));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(bodyOf(res)["id"], m["id"]);

  // The name says .mov while the contents are MP4. This is accepted, and the recorded MIME type
  // follows the contents.
  const std::string clip = upload("clip.mov", kMP4);
  res = post(body(clip, kMP4, "video", 0));
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(bodyOf(res)["mime"], "video/mp4");
  EXPECT_EQ(bodyOf(res)["type"], "video");
}

TEST_P(DomainMediaTest, RefusesWhatStorageDoesNotBearOut) {
  const std::string png = upload("still.png", kPNG);
  const std::string jpeg = upload("photo.jpg", kJPEG);
  const std::string misnamed = upload("really-a-png.jpg", kPNG);
  // A header is enough, since the pixel check reads the dimensions from the first bytes. 12000 x
  // 12000 gives 144 million pixels, above the limit of 100 million.
  const std::string hugeBytes = velora::testing::jpegHeader(12000, 12000);
  const std::string huge = upload("huge.jpg", hugeBytes);
  const std::int64_t n = static_cast<std::int64_t>(kPNG.size());
  std::string upper = awssig::detail::hashHex(kPNG);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The body is taken by value, so the change never touches the caller's document.
  auto withChecksum = [](json::Value b, const std::string& c) {
    b["checksum"] = c;
    return b;
  };

  struct Case {
    const char* what;
    json::Value body;
    std::string error;
  };
  // Each entry spoils one thing in a request that would otherwise pass, so the expected text pins
  // down which check refused it. For the wrong size, the PNG has 8 + 19 = 27 bytes and 28 are
  // declared. An object that isn't there is the client's mistake and gives 400; 503 is kept for
  // storage that can't answer.
  const std::vector<Case> cases = {
      {"outside the public base", body("https://elsewhere.example/media/" + org + "/still.png", kPNG, "image", n),
       "fileUrl must be a file uploaded through the upload screen"},
      {"the bucket itself", body(s3_->url() + "/media/", kPNG, "image", n),
       "fileUrl must be a file uploaded through the upload screen"},
      {"no sha256 prefix", withChecksum(body(png, kPNG, "image", n), awssig::detail::hashHex(kPNG)),
       "checksum must be sha256:<64 hex characters>"},
      {"another file's checksum", body(png, kJPEG, "image", n),
       "the uploaded file doesn't match the checksum that was declared"},
      {"wrong size", body(png, kPNG, "image", n + 1),
       "the uploaded file is " + std::to_string(n) + " bytes, not the " + std::to_string(n + 1) + " declared"},
      {"nothing stored", body(s3_->url() + "/media/" + org + "/missing.png", kPNG, "image", 0),
       "the upload could not be verified: s3: head object: status 404"},
      {"jpeg declared as video", body(jpeg, kJPEG, "video", 0), "the file is a image, not a video"},
      {"contents differ from the name", body(misnamed, kPNG, "image", 0),
       "the file contents are image/png but the name says image/jpeg — rename or re-export it"},
      {"over the pixel budget", body(huge, hugeBytes, "image", 0),
       "the image is 12000x12000 pixels (144.0 million), over this server's limit of 100 million pixels — scale it "
       "down"},
      // Upper-case hex proves the object but is not the stored form.
      {"upper-case checksum", withChecksum(body(png, kPNG, "image", n), "sha256:" + upper),
       "checksum must be sha256:<64 hex characters>"},
  };
  for (const auto& c : cases) {
    auto res = post(c.body);
    // EXPECT lets the remaining cases run after a failure, and the label tells which one failed.
    EXPECT_EQ(res.status, 400) << c.what << ": " << res.body;
    EXPECT_EQ(errorOf(res), c.error) << c.what;
  }
  EXPECT_EQ(call("POST", "/api/v2/media", "{").status, 400);
  // Nothing was recorded.
  EXPECT_EQ(call("GET", "/api/v2/media").body, "{\"media\":null}\n");
}

INSTANTIATE_TEST_SUITE_P(Stores, DomainMediaTest, ::testing::Values(StoreKind::Postgres), testfix::storeKindName);

}  // namespace
}  // namespace velora::api
