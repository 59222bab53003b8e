#pragma once
// Shared set-ups of the api tests on top of test_fixture.hpp and
// people_test_support.hpp:
//   - apiKeyHeaders(key): the headers of a caller with a tenant's API key;
//   - refusalBody(message) and EXPECT_REFUSED(response, status, message): an
//     error answer exactly as the server writes it;
//   - expectOutage(response): the answer of a store that cannot answer;
//   - TwoOrgsTest: two organisations, the first with an admin and a viewer
//     key, the second with an admin key of its own;
//   - imageMedia / posterMedia / approvedMedia / publishedProgram: version-2
//     media approved by a person and programs published with it.
#include <gtest/gtest.h>

#include <string>

#include "api/people_test_support.hpp"
#include "api/support.hpp"
#include "api/test_fixture.hpp"
#include "domain/errors.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/service.hpp"
#include "http/http.hpp"
#include "json/json.hpp"

namespace velora::api::testfix {

// The headers of a caller with the API key key.
inline http::Headers apiKeyHeaders(const std::string& key) {
  http::Headers h;
  h.set("X-API-Key", key);
  return h;
}

// The body of an error answer with message.
inline std::string refusalBody(const std::string& message) {
  return json::encode(json::Sorted{{"error", message}}) + "\n";
}

// What the answer of a store that cannot answer looks like on every route:
// 503, the outage text as a JSON error, and the CORS headers of any answer.
template <class Response>
void expectOutage(const Response& r) {
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, refusalBody(std::string(kStoreUnavailable)));
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(r.header("Access-Control-Allow-Methods").empty());
}

// Two organisations: org with an admin key (adminKey, labelled "ops") and a
// viewer key (viewerKey, "wall"), other with an admin key of its own
// (otherKey, "other"). Override names() for other names or labels.
class TwoOrgsTest : public ApiTest {
 protected:
  struct Names {
    std::string org = "Acme", other = "Other";
    std::string adminLabel = "ops", viewerLabel = "wall";
  };
  virtual Names names() const { return {}; }

  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const Names n = names();
    org = makeOrg(store(), clock(), n.org);
    other = makeOrg(store(), clock(), n.other);
    store().CreateAPIKey({adminKey, org.ID, "admin", n.adminLabel});
    store().CreateAPIKey({viewerKey, org.ID, "viewer", n.viewerLabel});
    store().CreateAPIKey({otherKey, other.ID, "admin", "other"});
  }

  static http::Headers key(const std::string& k) { return apiKeyHeaders(k); }
  http::Headers admin() const { return apiKeyHeaders(adminKey); }

  const std::string adminKey = "key-admin-" + newSecret();
  const std::string viewerKey = "key-viewer-" + newSecret();
  const std::string otherKey = "key-other-" + newSecret();
  model::Organization org, other;
};

// An image media item with what the tests look at; recorded without object
// storage.
inline domain::Media imageMedia(const std::string& name, const std::string& fileURL, const std::string& checksum) {
  domain::Media m;
  m.Name = name;
  m.Type = "image";
  m.FileURL = fileURL;
  m.Checksum = checksum;
  return m;
}

// The poster of the schedule and display tests: "poster" at fileURL with the
// checksum of the number n ("sha256:" and n in 64 hex digits).
inline domain::Media posterMedia(const std::string& fileURL, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits(64, '0');
  for (std::size_t i = digits.size(); i-- > 0 && n != 0; n /= 16) digits[i] = kHex[n % 16];
  return imageMedia("poster", fileURL, "sha256:" + digits);
}

// Records m for the organisation and approves it as a person would; its ID.
inline std::string approvedMedia(domain::Service& svc, const std::string& orgID, domain::Media m) {
  const std::string id = svc.programs()->CreateMedia(orgID, std::move(m)).media.ID;
  svc.programs()->ReviewMedia(orgID, id, "approved", "");
  return id;
}

// A new program of the zone, its first scene placing mediaID on slot 1 with
// fit when mediaID is set, published; the published program.
inline domain::Program publishedProgram(domain::Service& svc, const std::string& orgID, const std::string& zoneID,
                                        const std::string& title, const std::string& mediaID = "",
                                        const std::string& fit = "fill") {
  const auto p = svc.programs()->CreateProgram(orgID, zoneID, title);
  if (!mediaID.empty()) {
    domain::ProgramDoc d = p.doc();
    d.Scenes->at(0).Placements = {domain::Placement{.SlotNo = 1, .MediaID = mediaID, .Fit = fit}};
    svc.programs()->SaveProgram(orgID, p.ID, d);
  }
  return svc.programs()->PublishProgram(orgID, p.ID);
}

}  // namespace velora::api::testfix

// Expects response to be an error answer with code and exactly message.
#define EXPECT_REFUSED(response, code, message)                                \
  do {                                                                         \
    const auto& refused_ = (response);                                         \
    EXPECT_EQ(refused_.status, (code)) << refused_.body;                       \
    EXPECT_EQ(refused_.body, ::velora::api::testfix::refusalBody(message));    \
  } while (0)
