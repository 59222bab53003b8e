#include "moderation/moderation.hpp"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "testing/standin.hpp"

namespace velora::moderation {
namespace {

constexpr const char* kAccess = "AKIDMODERATION";
constexpr const char* kSecret = "moderation-secret";
constexpr const char* kBase = "https://cdn.velora.test/media";
const std::string kUnavailable = "automatic check unavailable; waiting for human review";

TEST(Classify, DecisionTable) {
  struct Case {
    const char* name;
    std::vector<label> labels;
    std::string status, note;
  } cases[] = {
      {"no labels", {}, "approved", "automatic check: no concerns"},
      {"severe by name", {{"Explicit Nudity", "", 85.2}}, "blocked", "automatic check: Explicit Nudity (85%)"},
      {"severe by parent below 80 is flagged",
       {{"Graphic Violence", "Violence", 79.9}},
       "pending",
       "automatic check flagged for review: Graphic Violence (80%)"},
      {"severe by parent at 80", {{"Weapons", "Violence", 80}}, "blocked", "automatic check: Weapons (80%)"},
      {"outside the categories is never blocked",
       {{"Rude Gestures", "", 95}},
       "pending",
       "automatic check flagged for review: Rude Gestures (95%)"},
      {"name counts when the parent is another category",
       {{"Hate Symbols", "Other", 81}},
       "blocked",
       "automatic check: Hate Symbols (81%)"},
      {"below 50 is ignored", {{"Suggestive", "", 49.9}, {"Violence", "", 10}}, "approved",
       "automatic check: no concerns"},
      {"flagged in label order",
       {{"Suggestive", "", 60.4}, {"Tobacco", "Drugs & Tobacco", 50}, {"Alcohol", "", 70.5}},
       "pending",
       "automatic check flagged for review: Suggestive (60%), Tobacco (50%), Alcohol (70%)"},
      {"severe label ends it and drops earlier flags",
       {{"Suggestive", "", 60}, {"Corpses", "Visually Disturbing", 90}, {"Alcohol", "", 99}},
       "blocked",
       "automatic check: Corpses (90%)"},
      {"every category blocks",
       {{"Pills", "Drugs & Tobacco", 99.6}},
       "blocked",
       "automatic check: Pills (100%)"},
  };
  for (const auto& c : cases) {
    auto v = Classify(c.labels);
    EXPECT_EQ(v.status, c.status) << c.name;
    EXPECT_EQ(v.note, c.note) << c.name;
  }
}

Rekognition withEndpoint(const std::string& endpoint, const std::string& base = kBase,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20),
                         const std::string& secret = kSecret) {
  Config cfg;
  cfg.Region = "eu-west-1";
  cfg.Bucket = "media";
  cfg.PublicBase = base;
  cfg.Credentials = {kAccess, secret, ""};
  cfg.Endpoint = endpoint;
  httpclient::Options opts;
  opts.timeout = timeout;
  return Rekognition(cfg, std::make_shared<httpclient::Client>(opts), [] { return timeutil::Instant::now(); });
}

// The base is accepted with or without its final slash, and both give org_1/pic.png. A URL must
// continue past the base with a slash, so .../mediaX/pic.png and the bare .../media yield nothing;
// an empty base matches no URL.
TEST(ObjectKey, OnlyURLsUnderThePublicBase) {
  struct Case {
    std::string base, url;
    std::optional<std::string> key;
  } cases[] = {
      {kBase, "https://cdn.velora.test/media/org_1/pic.png", "org_1/pic.png"},
      {std::string(kBase) + "/", "https://cdn.velora.test/media/org_1/pic.png", "org_1/pic.png"},
      {kBase, "https://cdn.velora.test/media/org%201/a b.png", "org%201/a b.png"},  // passed on undecoded
      {kBase, "https://cdn.velora.test/other/org_1/pic.png", std::nullopt},
      {kBase, "https://cdn.velora.test/mediaX/pic.png", std::nullopt},
      {kBase, "https://cdn.velora.test/media", std::nullopt},
      {"", "https://cdn.velora.test/media/org_1/pic.png", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withEndpoint("http://127.0.0.1:1/", c.base).objectKey(c.url), c.key) << c.base << " " << c.url;
  }
}

class RekognitionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // These arguments must match what withEndpoint configures; a different secret on one side
    // would make the server refuse the signature.
    stand = new testing::StandIn("rekognition.js", {"--region", "eu-west-1", "--access-key", kAccess,
                                                    "--secret-key", kSecret, "--bucket", "media"});
  }
  static void TearDownTestSuite() {
    delete stand;
    stand = nullptr;
  }
  // The tests share one server, so each starts from a reset; the exact request counts asserted
  // below would otherwise include those of earlier tests.
  void SetUp() override { post("/__reset", ""); }

  static void post(const std::string& path, const std::string& body) {
    httpclient::Request req;
    req.method = "POST";
    req.url = stand->url() + path;
    req.body = body;
    httpclient::Client().send(req);
  }
  // answers maps an object key to what the server does for it: a body, a status, a delay in
  // milliseconds, raw text or a hang-up. A key without an entry gets an answer with no labels.
  static void script(const json::Value& answers) {
    post("/__script", json::encode(json::Value{{"answers", answers}}));
  }
  // The moderation calls received since the reset, oldest first. Calls to the control paths are
  // not among them, as the count of 3 after a script call shows.
  static json::Value requests() {
    httpclient::Request req;
    req.url = stand->url() + "/__requests";
    return json::parseBody(httpclient::Client().send(req).body);
  }
  static std::string url(const std::string& key) { return std::string(kBase) + "/" + key; }

  static testing::StandIn* stand;
};
testing::StandIn* RekognitionTest::stand = nullptr;

// Submit is a template that reads just these two members, so the tests need no real media record.
struct FakeMedia {
  std::string Type;
  std::string FileURL;
};

TEST_F(RekognitionTest, DetectsOnTheBucketObjectAndClassifies) {
  json::Value labels = json::Value::array();
  // TaxonomyLevel has no counterpart in label and the next label has no ParentName; both must
  // decode without an error.
  labels.push_back({{"Name", "Suggestive"}, {"ParentName", ""}, {"Confidence", 62.5}, {"TaxonomyLevel", 1}});
  labels.push_back({{"Name", "Alcohol"}, {"Confidence", 51}});
  script({{"org_1/flagged.png", {{"body", {{"ModerationLabels", labels}, {"ModerationModelVersion", "7.0"}}}}},
          {"org_1/bad.jpg",
           {{"body", {{"ModerationLabels", json::Value::array({{{"Name", "Explicit Nudity"}, {"Confidence", 97.5}}})}}}}}});
  auto rek = withEndpoint(stand->url() + "/");

  auto v = rek.Submit("org_1", FakeMedia{"image", url("org_1/flagged.png")});
  EXPECT_EQ(v.status, "pending");
  // 62.5 prints as 62 and, below, 97.5 as 98: both are exact halves in binary, and formatting
  // rounds them to the even digit.
  EXPECT_EQ(v.note, "automatic check flagged for review: Suggestive (62%), Alcohol (51%)");
  v = rek.Submit("org_1", FakeMedia{"image", url("org_1/bad.jpg")});
  EXPECT_EQ(v.status, "blocked");
  EXPECT_EQ(v.note, "automatic check: Explicit Nudity (98%)");
  v = rek.Submit("org_1", FakeMedia{"image", url("org_1/clean.png")});  // unscripted: no labels
  EXPECT_EQ(v.status, "approved");
  EXPECT_EQ(v.note, "automatic check: no concerns");

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  // auth reports how the server judged the signature; for a refused one it starts with "refused:
  // ", as the wrong-secret case shows.
  EXPECT_EQ(reqs[0]["auth"], "header");
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["target"], "/");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/x-amz-json-1.1");
  EXPECT_EQ(reqs[0]["headers"]["x-amz-target"], "RekognitionService.DetectModerationLabels");
  // Compared as text, so the order of the keys and the integer form of 50 are fixed too.
  EXPECT_EQ(reqs[0]["body"], R"({"Image":{"S3Object":{"Bucket":"media","Name":"org_1/flagged.png"}},"MinConfidence":50})");
}

TEST_F(RekognitionTest, SkipsWhatItCannotCheckWithoutAsking) {
  auto rek = withEndpoint(stand->url() + "/");
  auto v = rek.submit("video", url("org_1/clip.mp4"));
  EXPECT_EQ(v.status, "pending");
  EXPECT_EQ(v.note, "video waits for human review (automatic video check not enabled)");
  v = rek.submit("Image", url("org_1/pic.png"));  // the type must be exactly "image"
  EXPECT_EQ(v.note, "video waits for human review (automatic video check not enabled)");
  v = rek.submit("image", "https://elsewhere.test/pic.png");
  EXPECT_EQ(v.status, "pending");
  EXPECT_EQ(v.note, "file is not in the moderated bucket; waiting for human review");
  v = withEndpoint(stand->url() + "/", "").submit("image", url("org_1/pic.png"));
  EXPECT_EQ(v.status, "pending");
  EXPECT_EQ(v.note, "file is not in the moderated bucket; waiting for human review");
  // All four calls were decided before detect, so nothing reached the server.
  EXPECT_EQ(requests().size(), 0u);
}

TEST_F(RekognitionTest, EveryFailureIsPendingNeverAnError) {
  script({{"org/500.png", {{"status", 500}, {"body", {{"__type", "InternalServerError"}}}}},
          {"org/400.png", {{"status", 400}, {"body", {{"__type", "InvalidS3ObjectException"}}}}},
          {"org/slow.png", {{"delayMs", 2000}}},
          {"org/notjson.png", {{"raw", true}, {"body", "<html>not json</html>"}}},
          {"org/wrongtype.png", {{"body", {{"ModerationLabels", "many"}}}}},
          {"org/badlabel.png", {{"body", {{"ModerationLabels", json::Value::array({{{"Confidence", "high"}}})}}}}},
          {"org/cut.png", {{"raw", true}, {"body", R"({"ModerationLabels":[{"Name":"Viol)"}}},
          {"org/hangup.png", {{"hangup", true}}}});
  // The 400 ms limit is what ends the slow case: its answer comes after 2000 ms, beyond the 1500
  // ms allowed per key below, so waiting for it would fail the test.
  auto rek = withEndpoint(stand->url() + "/", kBase, std::chrono::milliseconds(400));
  for (const char* key : {"org/500.png", "org/400.png", "org/slow.png", "org/notjson.png", "org/wrongtype.png",
                          "org/badlabel.png", "org/cut.png", "org/hangup.png"}) {
    auto start = std::chrono::steady_clock::now();
    auto v = rek.submit("image", url(key));
    EXPECT_EQ(v.status, "pending") << key;
    EXPECT_EQ(v.note, kUnavailable) << key;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << key;
  }

  // A wrong key: the stand-in refuses the signature.
  auto wrong = withEndpoint(stand->url() + "/", kBase, std::chrono::seconds(5), "not-the-secret");
  auto v = wrong.submit("image", url("org/pic.png"));
  EXPECT_EQ(v.status, "pending");
  EXPECT_EQ(v.note, kUnavailable);
  auto reqs = requests();
  ASSERT_FALSE(reqs.empty());
  // Shows that pending came from the refused signature, not from a connection that failed earlier.
  EXPECT_THAT(reqs.back()["auth"].get<std::string>(), ::testing::StartsWith("refused: "));

  // Nobody listening.
  v = withEndpoint("http://127.0.0.1:1/").submit("image", url("org/pic.png"));
  EXPECT_EQ(v.status, "pending");
  EXPECT_EQ(v.note, kUnavailable);

  // The errors behind those answers.
  EXPECT_THAT([&] { rek.detect("org/500.png"); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq("rekognition: status 500")));
  // Only the prefix is checked because the rest is the HTTP client's own message.
  EXPECT_THAT([&] { rek.detect("org/slow.png"); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::StartsWith("rekognition: ")));
}

TEST(Rekognition, DefaultsToTheRegionalEndpoint) {
  Config cfg;
  cfg.Region = "eu-central-1";
  EXPECT_EQ(NewRekognition(cfg)->endpoint(), "https://rekognition.eu-central-1.amazonaws.com/");
}

}  // namespace
}  // namespace velora::moderation
