// An organisation's labels, debug overlay and default kiosk cover through
// the version-2 routes, on PostgreSQL.
#include <gtest/gtest.h>

#include <string>

#include "api/test_support.hpp"
#include "domain/errors.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/service.hpp"

namespace velora::api {
namespace {

using testfix::bodyOf;
using testfix::errorOf;

// Each test starts with one organisation and two members who differ in role, so a difference in
// answers between admin and editor comes from the role alone.
class DomainSettingsTest : public testfix::ApiTest {
 protected:
  std::string orgID;
  testfix::Person admin, editor;
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function. Without this
    // check the lines below would go on to use a store that may not have been set up.
    if (HasFatalFailure() || IsSkipped()) return;
    orgID = testfix::makeOrg(store(), clock(), "Harbour Cinemas").ID;
    admin = testfix::signedIn(store(), clock(), "admin@example.com");
    editor = testfix::signedIn(store(), clock(), "editor@example.com");
    testfix::addMember(store(), clock(), admin.user.ID, orgID, "admin");
    testfix::addMember(store(), clock(), editor.user.ID, orgID, "editor");
  }
  // Sends the request with the person's own headers, which is how the routes learn who is calling
  // and in which role.
  testing::HttpResponse as(const testfix::Person& p, const std::string& method, const std::string& path,
                           const std::string& body = "") {
    return client().request(method, path, body, p.headers());
  }
  // A media item of the organisation; approved when asked.
  std::string media(const std::string& hexDigit, bool approve) {
    // The digit repeated 64 times makes a string of a SHA-256 digest's length. Callers pass
    // different digits, "a" and "b", so that the two items don't share a hash.
    const auto m =
        testfix::imageMedia("poster", "https://cdn.example.com/poster.png", "sha256:" + std::string(64, hexDigit[0]));
    if (approve) return testfix::approvedMedia(*srv().domain(), orgID, m);
    return srv().domain()->programs()->CreateMedia(orgID, m).media.ID;
  }
};

TEST_P(DomainSettingsTest, LabelOverridesReplaceTheProfileWording) {
  auto out = as(admin, "GET", "/api/v2/labels");
  ASSERT_EQ(out.status, 200) << out.body;
  // The untouched answer is kept whole, to be compared with the answer after the overrides are
  // removed at the end.
  const auto profile = bodyOf(out);
  EXPECT_EQ(profile["id"], "generic");
  ASSERT_TRUE(profile["labels"].contains("zone")) << out.body;
  const std::string zonePlural = profile["labels"]["zone"]["plural"];

  // An empty plural keeps the profile's; the write answers with the read.
  out = as(admin, "PUT", "/api/v2/labels", R"({"zone":{"singular":"Room","plural":""}})");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(bodyOf(out)["labels"]["zone"]["singular"], "Room");
  EXPECT_EQ(bodyOf(out)["labels"]["zone"]["plural"], zonePlural);
  // Compares the raw text, so the write's answer and a fresh read must agree in every byte, key
  // order included.
  EXPECT_EQ(as(admin, "GET", "/api/v2/labels").body, out.body);

  // The refusal names the term that was sent, so the message checked below ends in "screen".
  out = as(admin, "PUT", "/api/v2/labels", R"({"screen":{"singular":"Panel","plural":"Panels"}})");
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(errorOf(out), "only site, zone, display, program can be relabelled (got \"screen\")");
  // 41 characters is one more than the limit of 40.
  out = as(admin, "PUT", "/api/v2/labels", R"({"site":{"singular":")" + std::string(41, 'a') + R"("}})");
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(errorOf(out), "a label is longer than 40 characters");
  // A refused write changes nothing.
  EXPECT_EQ(bodyOf(as(admin, "GET", "/api/v2/labels"))["labels"]["zone"]["singular"], "Room");

  // {} removes every override.
  out = as(admin, "PUT", "/api/v2/labels", "{}");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(bodyOf(out), profile);

  // Three shapes that fail while the body is decoded: an array, a string where the pair belongs,
  // and a number as the wording. They share one general message because the service's label rules
  // are not reached.
  for (const std::string body : {"[]", R"({"zone":"Room"})", R"({"zone":{"singular":5}})"}) {
    out = as(admin, "PUT", "/api/v2/labels", body);
    EXPECT_EQ(out.status, 400) << body;
    EXPECT_EQ(errorOf(out), "invalid JSON body") << body;
  }
}

TEST_P(DomainSettingsTest, DebugOverlayFlag) {
  // A new organisation has the overlay off. The expected text includes the newline that ends the
  // answer.
  EXPECT_EQ(as(admin, "GET", "/api/v2/debug-overlay").body, "{\"show\":false}\n");
  auto out = as(admin, "PUT", "/api/v2/debug-overlay", R"({"show":true})");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"show\":true}\n");
  EXPECT_EQ(as(admin, "GET", "/api/v2/debug-overlay").body, "{\"show\":true}\n");
  // A missing key switches it off.
  EXPECT_EQ(as(admin, "PUT", "/api/v2/debug-overlay", "{}").body, "{\"show\":false}\n");
}

TEST_P(DomainSettingsTest, DefaultCoverMustBeAnApprovedItemOfTheOrganisation) {
  EXPECT_EQ(as(admin, "GET", "/api/v2/kiosk-default-cover").body, "{\"mediaId\":\"\"}\n");

  auto out = as(admin, "PUT", "/api/v2/kiosk-default-cover", R"({"mediaId":"med_missing"})");
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(errorOf(out), "that media item was not found in this organization");

  // The item belongs to the organisation but was not approved, so the refusal differs from the one
  // for an unknown ID.
  const std::string pending = media("a", false);
  out = as(admin, "PUT", "/api/v2/kiosk-default-cover", R"({"mediaId":")" + pending + "\"}");
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(errorOf(out), "only approved media can be set as the default cover image");

  const std::string approved = media("b", true);
  out = as(admin, "PUT", "/api/v2/kiosk-default-cover", R"({"mediaId":")" + approved + "\"}");
  ASSERT_EQ(out.status, 200) << out.body;
  // The same organisation and the same kind of item pass once approved, which shows that approval
  // was what the refusal above turned on.
  EXPECT_EQ(bodyOf(out)["mediaId"], approved);
  EXPECT_EQ(bodyOf(as(admin, "GET", "/api/v2/kiosk-default-cover"))["mediaId"], approved);

  // {} clears it.
  EXPECT_EQ(as(admin, "PUT", "/api/v2/kiosk-default-cover", "{}").body, "{\"mediaId\":\"\"}\n");
}

TEST_P(DomainSettingsTest, EditorsReadTheSettingsButCannotChangeThem) {
  const std::string refusal = "an editor can't change sites, zones or screens — ask an org admin";
  for (const std::string path : {"/api/v2/labels", "/api/v2/debug-overlay", "/api/v2/kiosk-default-cover"}) {
    EXPECT_EQ(as(editor, "GET", path).status, 200) << path;
    // An empty object is a valid body for all three writes when an admin sends it, so the 403
    // can't be blamed on the body.
    auto out = as(editor, "PUT", path, "{}");
    EXPECT_EQ(out.status, 403) << path;
    EXPECT_EQ(errorOf(out), refusal) << path;
  }
}

// Only the PostgreSQL store is listed because the routes under test are registered with
// kDomainNeedsPostgres.
INSTANTIATE_TEST_SUITE_P(Stores, DomainSettingsTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);

}  // namespace
}  // namespace velora::api
