// The version-2 console guards, the answers without PostgreSQL and the
// mapping of domain errors onto answers.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "api/test_support.hpp"
#include "api/v2/unavailable.hpp"
#include "domain/errors.hpp"
#include "domain/service.hpp"

namespace velora::api {
namespace {

using testfix::errorOf;

// answerFailure behind a router of test routes: each path throws one error.
class DomainFailTest : public ::testing::Test {
 protected:
  // Serves a small handler in place of the real routes: the path picks a function that throws, and
  // answerFailure() turns the exception into the answer. The memory store is enough, since the
  // errors are made here and no database is asked.
  void SetUp() override {
    h_ = std::make_unique<testfix::Harness>(testfix::StoreKind::Mem);
    // Static, so that the handler below can use the map without capturing it and the map outlives
    // every request.
    static const std::map<std::string, std::function<void()>> throwers = {
        {"/validation", [] { throw domain::ValidationError("name is required"); }},
        {"/not-found", [] { throw domain::NotFound("zone"); }},
        {"/nested-validation",
         [] {
           try {
             throw domain::ValidationError("columns and rows must each be 1 to 50");
           } catch (...) {
             // throw_with_nested has to be called inside a catch block: it attaches the exception
             // being handled to the new one. Here the validation error ends up inside a plain
             // runtime_error.
             std::throw_with_nested(std::runtime_error("creating zone"));
           }
         }},
        {"/deeply-nested-not-found",
         [] {
           // Two wrappings, NotFound inside runtime_error inside logic_error, so looking just one
           // level down would miss the domain error.
           try {
             try {
               throw domain::NotFound();
             } catch (...) {
               std::throw_with_nested(std::runtime_error("reading zone"));
             }
           } catch (...) {
             std::throw_with_nested(std::logic_error("outer"));
           }
         }},
        {"/storage", [] { throw std::runtime_error("pg: connection refused to secret-host"); }},
        {"/unauthorized", [] { throw domain::Unauthorized(); }},
        {"/not-std", [] { throw 42; }},
    };
    h_->serve([](http::ResponseWriter& w, http::Request& r) {
      auto it = throwers.find(r.path());
      // A status that none of the cases expects, so a mistyped path in the table cannot pass for a
      // mapped error.
      if (it == throwers.end()) return writeErr(w, 418, "no such test route");
      try {
        it->second();
      } catch (...) {
        // current_exception() is taken inside the catch block, as outside it would be null. The
        // catch-all form also covers a thrown int, which has no what().
        answerFailure(w, std::current_exception());
      }
    });
  }
  std::unique_ptr<testfix::Harness> h_;
};

TEST_F(DomainFailTest, MapsDomainErrorsAndHidesTheRest) {
  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  // The client sees the text of the domain error and not that of its wrappers: "creating zone"
  // does not appear. A not-found answer leaves out what was missing, so NotFound("zone") and
  // NotFound() read the same. The rest, including Unauthorized, becomes a plain 500 that keeps
  // texts such as the host name in the storage error from the client.
  const Case cases[] = {
      {"/validation", 400, "name is required"},
      {"/not-found", 404, "not found"},
      {"/nested-validation", 400, "columns and rows must each be 1 to 50"},
      {"/deeply-nested-not-found", 404, "not found"},
      {"/storage", 500, "internal error"},
      {"/unauthorized", 500, "internal error"},
      {"/not-std", 500, "internal error"},
  };
  for (const auto& c : cases) {
    auto out = h_->client().get(c.path);
    EXPECT_EQ(out.status, c.status) << c.path;
    // The whole body is compared, not just the error text, so an added member would fail as well.
    EXPECT_EQ(out.body, testfix::refusalBody(c.error)) << c.path;
    EXPECT_EQ(out.header("Content-Type"), "application/json") << c.path;
  }
}

// The guards over both stores: refusals come before the test for PostgreSQL.
class DomainGuardTest : public testfix::ApiTest {
 protected:
  std::string orgID;
  testfix::Person admin, editor, viewer;
  // Makes one organisation with a signed-in member for each of the three roles, plus a viewer key
  // and an admin key. There is no editor key, so editors are tested through sessions alone.
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto org = testfix::makeOrg(store(), clock(), "Harbour Cinemas");
    orgID = org.ID;
    admin = testfix::signedIn(store(), clock(), "admin@example.com");
    editor = testfix::signedIn(store(), clock(), "editor@example.com");
    viewer = testfix::signedIn(store(), clock(), "viewer@example.com");
    testfix::addMember(store(), clock(), admin.user.ID, orgID, "admin");
    testfix::addMember(store(), clock(), editor.user.ID, orgID, "editor");
    testfix::addMember(store(), clock(), viewer.user.ID, orgID, "viewer");
    store().CreateAPIKey({"viewer-key-0123456789", orgID, "viewer", "read only"});
    store().CreateAPIKey({"admin-key-0123456789", orgID, "admin", "ops"});
  }
  static http::Headers key(const std::string& k) { return testfix::apiKeyHeaders(k); }
  bool pg() const { return GetParam() == testfix::StoreKind::Postgres; }
};

static const std::string kEditorRefusal = "an editor can't change sites, zones or screens — ask an org admin";

TEST_P(DomainGuardTest, EditorIsRefusedAdminRoutesEvenForReadsAndBeforeThe503) {
  // The no-editor key guard refuses editors on writes whatever the store.
  auto out = client().post("/api/v2/sites", R"({"name":"Pier"})", editor.headers());
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(errorOf(out), kEditorRefusal);
  out = client().put("/api/v2/labels", "{}", editor.headers());
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(errorOf(out), kEditorRefusal);

  // The key guard lets the editor read (503 without PostgreSQL).
  out = client().get("/api/v2/sites", editor.headers());
  // The same editor on the same path gets past the guard with a GET, so now the store decides: 200
  // with PostgreSQL, 503 without.
  EXPECT_EQ(out.status, pg() ? 200 : 503);
}

// Only the file store: no domain service.
class DomainGuardMemTest : public DomainGuardTest {};

TEST_P(DomainGuardMemTest, ConsoleRoutesAnswerTheLong503) {
  const std::string text = "this needs VELORA_DATABASE_URL (Postgres); the file store doesn't hold the domain model";
  // Each route is asked once with a session and once with an API key, because the two kinds of
  // credentials have to end in the same 503. The body "{}" goes along even with GET.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v2/sites"}, {"POST", "/api/v2/sites"}, {"GET", "/api/v2/labels"}}) {
    auto out = client().request(method, path, "{}", admin.headers());
    EXPECT_EQ(out.status, 503) << method << " " << path;
    EXPECT_EQ(errorOf(out), text) << method << " " << path;
    out = client().request(method, path, "{}", key("admin-key-0123456789"));
    EXPECT_EQ(out.status, 503) << method << " " << path;
  }
  // The display routes use this shorter text, without the half about the file store, so the two
  // constants must not be merged.
  EXPECT_EQ(std::string(v2::kDeviceNeedsPostgres), "this needs VELORA_DATABASE_URL (Postgres)");
}

TEST_P(DomainGuardTest, KeyAndSessionRefusals) {
  // An unknown key, whatever the store.
  auto out = client().get("/api/v2/sites", key("no-such-key"));
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(errorOf(out), "invalid API key");
  // A viewer key may only GET: HEAD is refused like a write.
  out = client().head("/api/v2/sites", key("viewer-key-0123456789"));
  // An answer to HEAD has no body, so the status is all that can be checked.
  EXPECT_EQ(out.status, 403);
  out = client().post("/api/v2/sites", R"({"name":"Pier"})", key("viewer-key-0123456789"));
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(errorOf(out), "viewer key is read-only");
  // A viewer session may GET and HEAD but not write.
  out = client().put("/api/v2/debug-overlay", R"({"show":true})", viewer.headers());
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(errorOf(out), "view-only access can't make changes");
  // The remaining requests are allowed and reach the domain service, so on the memory store they
  // would get 503.
  if (!pg()) return;
  EXPECT_EQ(client().get("/api/v2/sites", key("viewer-key-0123456789")).status, 200);
  EXPECT_EQ(client().head("/api/v2/sites", viewer.headers()).status, 200);
  EXPECT_EQ(client().get("/api/v2/labels", viewer.headers()).status, 200);
}

// Only PostgreSQL: the domain service is there.
class DomainGuardPgTest : public DomainGuardTest {};

// Pins how lenient the body reader is: text after the first complete value is ignored, while an
// empty body, a cut-off one or a wrong type for show is refused with 400.
TEST_P(DomainGuardPgTest, BodyReadingOnAVersion2Route) {
  // The first value is read; what follows it is ignored.
  auto out = client().put("/api/v2/debug-overlay", R"({"show":true} trailing garbage)", admin.headers());
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"show\":true}\n");
  for (const std::string body : {"", "{", R"({"show":"yes"})", "[1,2"}) {
    out = client().put("/api/v2/debug-overlay", body, admin.headers());
    EXPECT_EQ(out.status, 400) << body;
    EXPECT_EQ(errorOf(out), "invalid JSON body") << body;
  }
}

TEST_P(DomainGuardTest, RelayOnlyRouteOutsideARelay) {
  // No credentials are sent and the answer is still 404 rather than 401, so this refusal does not
  // depend on who asks.
  auto out = client().get("/halvo-media/sha256:abc");
  EXPECT_REFUSED(out, 404, "not an HALVO relay");
}

TEST_P(DomainGuardTest, AdminGuardRefusesEditorsOnReadsAndYieldsTheOrganisation) {
  // A read behind the no-editor key guard, answering what the guard yielded.
  harness().serve([this](http::ResponseWriter& w, http::Request& r) {
    // The row is filled in by hand to join a read with the no-editor guard, and it goes straight
    // to admit() without passing through the router.
    Route row;
    row.guard = Guard::apiKeyNoEditor;
    row.needsPostgres = v2::kDomainNeedsPostgres;
    auto c = srv().guards().admit(row, w, r);
    // An empty result means that admit() has already written the refusal, so the handler must not
    // write a second answer.
    if (!c) return;
    json::Value out = json::Value::object();
    out["org"] = c->OrgID;
    out["role"] = c->Role;
    out["service"] = srv().domain() != nullptr;
    writeJSON(w, 200, out);
  });
  // Unlike the GET on /api/v2/sites above, this guard refuses the editor on a read too, and does
  // so on both stores.
  auto out = client().get("/guarded-read", editor.headers());
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(errorOf(out), kEditorRefusal);
  if (!pg()) {
    // The viewer passes the guard, so this 503 comes from needsPostgres. The handler's own answer
    // is reached only with PostgreSQL.
    EXPECT_EQ(client().get("/guarded-read", viewer.headers()).status, 503);
    return;
  }
  out = client().get("/guarded-read", viewer.headers());
  EXPECT_EQ(out.status, 200);
  // The role follows the credentials: "viewer" from the session here and "admin" from the API key
  // below, both for the same organisation.
  EXPECT_EQ(out.body, "{\"org\":\"" + orgID + "\",\"role\":\"viewer\",\"service\":true}\n");
  out = client().get("/guarded-read", key("admin-key-0123456789"));
  EXPECT_EQ(out.body, "{\"org\":\"" + orgID + "\",\"role\":\"admin\",\"service\":true}\n");
}

// The base fixture's tests run on both stores and branch on pg(). The two derived fixtures below
// are each bound to one store, as their expectations hold only there.
VELORA_API_BOTH_STORES(DomainGuardTest);
INSTANTIATE_TEST_SUITE_P(Stores, DomainGuardMemTest, ::testing::Values(testfix::StoreKind::Mem), testfix::storeKindName);
INSTANTIATE_TEST_SUITE_P(Stores, DomainGuardPgTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);

}  // namespace
}  // namespace velora::api
