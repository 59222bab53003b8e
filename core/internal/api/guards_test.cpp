// The guards, the tenant bridge and the session cookie, through the real
// server and client on both stores. Small routes of this test call the
// guards and answer with the identity they return.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/test_support.hpp"

namespace velora::api {
namespace {

using namespace std::chrono_literals;
using testfix::ApiTest;
using testing::HttpResponse;

// Checks the guards by their answers: a test writes records straight into the store, sends
// requests to the /t/ routes and compares status and body. SetUp mounts those routes, and each
// asks the server for its guards anew, so they read the store and clock that the test changes. A
// refusing guard has already written the answer, so a handler writes only when it gets a value
// back. The identity printed here shows which credential won, since a console session leaves key
// and label empty. session() leaves its ID in lastSession_, which a test must read before it opens
// another session.
json::Sorted identity(const model::APIKey& k) {
  return {{"key", k.Key}, {"label", k.Label}, {"role", k.Role}, {"tenant", k.TenantID}};
}

class GuardsTest : public ApiTest {
 protected:
  // SetUp below serves its own router through the harness, so the base fixture is told not to
  // start serving first.
  bool serveOnSetUp() const override { return false; }

  // The base runs first because srv(), store() and harness() rest on what it prepares.
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure in the base's SetUp returns from that method alone, so this one has
    // to stop by itself before it touches the server.
    if (IsSkipped() || HasFatalFailure()) return;
    // The handlers run after SetUp has returned, so they capture this pointer by value; the server
    // must live as long as requests are served.
    Server* s = &srv();
    auto router = std::make_shared<http::Router>();
    router->handle("/t/admin", [s](http::ResponseWriter& w, http::Request& r) {
      if (auto id = s->guards().requireAdmin(w, r)) writeJSON(w, 200, identity(*id));
    });
    router->handle("/t/user", [s](http::ResponseWriter& w, http::Request& r) {
      if (auto u = s->guards().requireUser(w, r)) writeJSON(w, 200, json::Sorted{{"id", u->ID}});
    });
    router->handle("/t/platform", [s](http::ResponseWriter& w, http::Request& r) {
      if (auto u = s->guards().requirePlatformAdmin(w, r)) writeJSON(w, 200, json::Sorted{{"id", u->ID}});
    });
    // The minimum role is taken from the path, so "/t/org/org_a/editor" asks whether the caller is
    // at least an editor of org_a.
    router->handle("/t/org/{id}/{role}", [s](http::ResponseWriter& w, http::Request& r) {
      if (auto u = s->guards().requireOrgRole(w, r, r.pathValue("id"), r.pathValue("role")))
        writeJSON(w, 200, json::Sorted{{"id", u->ID}});
    });
    // One handler serves both node routes. "/t/node" has no id in its path, which makes
    // requireNode fall back to the "nodeId" query value.
    auto node = [s](http::ResponseWriter& w, http::Request& r) {
      if (auto n = s->guards().requireNode(w, r, r.pathValue("id"))) writeJSON(w, 200, json::Sorted{{"id", n->ID}});
    };
    router->handle("/t/node", node);
    router->handle("/t/node/{id}", node);
    router->handle("POST /t/cookie/{sid}", [s](http::ResponseWriter& w, http::Request& r) {
      // Expires at the Unix second of "exp".
      setSessionCookie(w, r, r.pathValue("sid"), timeutil::Instant::fromUnixSeconds(std::stoll(r.queryValue("exp"))));
      // The status goes out after the cookie was added, since a header added once the head is sent
      // would not reach the client.
      w.writeHeader(204);
    });
    router->handle("POST /t/cookie-clear", [s](http::ResponseWriter& w, http::Request& r) {
      clearSessionCookie(w, r);
      w.writeHeader(204);
    });
    // The lambda holds its own share of the router, which keeps it alive after the local one is
    // gone.
    harness().serve([router](http::ResponseWriter& w, http::Request& r) { router->serve(w, r); });
    // Tests pass their Cookie header by hand through this client; the cookie jar test uses
    // harness().client() instead.
    client_ = harness().newClient(false);
  }

  // ---- records ----

  void tenant(const std::string& id) { store().CreateTenant({id, "Tenant " + id, timeutil::Instant::now()}); }

  // The label is derived from the role, so an "admin" key carries "label-admin", which the
  // expected identities spell out.
  void apiKey(const std::string& key, const std::string& tenantID, const std::string& role) {
    store().CreateAPIKey({key, tenantID, role, "label-" + role});
  }

  // The ID doubles as name and as the local part of the address, so different IDs also give
  // different addresses. With the defaults the account passes requireUser.
  model::User user(const std::string& id, const std::string& status = "approved", bool platformAdmin = false) {
    model::User u;
    u.ID = id;
    u.Email = id + "@example.com";
    u.Name = id;
    u.AuthProvider = "password";
    u.Status = status;
    u.IsPlatformAdmin = platformAdmin;
    u.CreatedAt = timeutil::Instant::now();
    store().CreateUser(u);
    return u;
  }

  // CreatedAt is a fixed past second and not the current time, so the tenant bridge test can tell
  // a copied creation time from a fresh one.
  model::Organization org(const std::string& id, const std::string& status = "approved") {
    model::Organization o;
    o.ID = id;
    o.Name = "Org " + id;
    o.Plan = "free";
    o.Status = status;
    o.CreatedAt = timeutil::Instant::fromUnixSeconds(1700000000);
    store().CreateOrg(o);
    return o;
  }

  // The role is stored as given, even one that the guards do not rank, such as "owner". A status
  // other than "approved" makes a membership that the guards pass over.
  void member(const std::string& id, const std::string& userID, const std::string& orgID, const std::string& role,
              const std::string& status = "approved") {
    store().CreateMembership({id, userID, orgID, role, status, timeutil::Instant::now()});
  }

  // A session of the user; its cookie header.
  std::string session(const std::string& userID, std::chrono::seconds validFor = 24h) {
    // A fresh secret for each call keeps several sessions of one user apart.
    std::string id = newSecret();
    auto now = timeutil::Instant::now();
    // validFor may be negative: -1s puts the expiry a second before now, so the session has run
    // out from the start. Times come from the real clock, while the guard compares them with the
    // server's.
    store().CreateSession({id, userID, now, now + validFor});
    lastSession_ = id;
    return std::string(kSessionCookie) + "=" + id;
  }

  // ---- requests ----

  HttpResponse call(const std::string& method, const std::string& path, http::Headers h = {}) {
    // GET and HEAD go without a body, and the other methods send an empty JSON object.
    return client_->request(method, path, method == "GET" || method == "HEAD" ? "" : "{}", h);
  }
  // A header with an empty value is still added, which lets a test tell an empty "X-API-Key" from
  // one left out.
  static http::Headers hdrs(std::initializer_list<std::pair<const char*, std::string>> kv) {
    http::Headers h;
    for (const auto& [k, v] : kv) h.add(k, v);
    return h;
  }
  static std::string err(const std::string& msg) { return testfix::refusalBody(msg); }

  std::unique_ptr<testing::HttpClient> client_;
  // The ID from the latest session() call; the next call overwrites it.
  std::string lastSession_;
};

// Status and, unless empty, the exact body.
#define EXPECT_ANSWER(resp, st, bodyText)                                    \
  do {                                                                        \
    auto r_ = (resp);                                                         \
    EXPECT_EQ(r_.status, (st)) << r_.body;                                    \
    if (!std::string(bodyText).empty()) { EXPECT_EQ(r_.body, (bodyText)); }       \
  } while (0)

// requireAdmin turns to the session only when the key header is empty. A wrong key is therefore
// refused with 401 even beside a good cookie, and is not quietly replaced by the session.
TEST_P(GuardsTest, APIKeyTakesPrecedenceOverTheSessionCookie) {
  tenant("t1");
  apiKey("key-admin-1", "t1", "admin");
  user("u1");
  // The key belongs to tenant t1 and the membership to org_a, so the tenant in the answer tells
  // which of the two credentials was used.
  org("org_a");
  member("m1", "u1", "org_a", "admin");
  std::string cookie = session("u1");

  std::string keyIdentity = json::encode(json::Sorted{{"key", "key-admin-1"}, {"label", "label-admin"}, {"role", "admin"}, {"tenant", "t1"}}) + "\n";
  // The session guard fills in just the tenant and the role, so key and label stay empty.
  std::string sessionIdentity = json::encode(json::Sorted{{"key", ""}, {"label", ""}, {"role", "admin"}, {"tenant", "org_a"}}) + "\n";
  struct Case {
    const char* name;
    http::Headers h;
    int status;
    std::string body;
  } cases[] = {
      {"key and cookie", hdrs({{"X-API-Key", "key-admin-1"}, {"Cookie", cookie}}), 200, keyIdentity},
      {"bad key and good cookie", hdrs({{"X-API-Key", "key-admin-2"}, {"Cookie", cookie}}), 401, err("invalid API key")},
      {"key differing in case", testfix::apiKeyHeaders("KEY-ADMIN-1"), 401, err("invalid API key")},
      {"cookie only", hdrs({{"Cookie", cookie}}), 200, sessionIdentity},
      {"empty key header falls back to the cookie", hdrs({{"X-API-Key", ""}, {"Cookie", cookie}}), 200, sessionIdentity},
      {"nothing", {}, 401, err("not signed in")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ANSWER(call("GET", "/t/admin", c.h), c.status, c.body);
  }
}

// The two guards draw the read-only line differently: a viewer key may use GET alone, while a
// viewer session may use GET and HEAD. That is why the HEAD row expects 403 for the key and 200
// for the session.
TEST_P(GuardsTest, ViewerKeyAndViewerSessionAcrossMethods) {
  tenant("t1");
  apiKey("key-viewer", "t1", "viewer");
  user("u1");
  org("org_a");
  member("m1", "u1", "org_a", "viewer");
  std::string cookie = session("u1");

  struct Case {
    const char* method;
    int keyStatus, sessionStatus;
  } cases[] = {
      {"GET", 200, 200}, {"HEAD", 403, 200}, {"POST", 403, 403}, {"PUT", 403, 403}, {"PATCH", 403, 403}, {"DELETE", 403, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // An answer to HEAD carries no body, so only its status can be compared.
    bool head = std::string(c.method) == "HEAD";
    auto k = call(c.method, "/t/admin", testfix::apiKeyHeaders("key-viewer"));
    EXPECT_EQ(k.status, c.keyStatus);
    if (c.keyStatus == 403 && !head) { EXPECT_EQ(k.body, err("viewer key is read-only")); }

    // The marker is sent with each method, so a 403 here comes from the viewer role and not from a
    // missing marker.
    auto s = call(c.method, "/t/admin", hdrs({{"Cookie", cookie}, {"X-Requested-With", std::string(kConsoleMarker)}}));
    EXPECT_EQ(s.status, c.sessionStatus);
    // This needs no exception for HEAD, because the session's HEAD is expected to be 200 and never
    // gets here.
    if (c.sessionStatus == 403) { EXPECT_EQ(s.body, err("view-only access can't make changes")); }
    if (c.sessionStatus == 200 && !head) {
      EXPECT_EQ(s.body, json::encode(json::Sorted{{"key", ""}, {"label", ""}, {"role", "viewer"}, {"tenant", "org_a"}}) + "\n");
    }
  }
  // Without the marker the write is refused for its origin first.
  EXPECT_ANSWER(call("POST", "/t/admin", hdrs({{"Cookie", cookie}})), 403, err("this request must come from the Velora console"));
}

TEST_P(GuardsTest, ConsoleWritesNeedTheMarker) {
  // Being a platform administrator does not help: the session guard does not look at that flag,
  // and a write without the marker is refused all the same.
  user("root", "approved", /*platformAdmin=*/true);
  org("org_a");
  member("m1", "root", "org_a", "owner");
  std::string cookie = session("root");
  const std::string refused = err("this request must come from the Velora console");
  // The membership's role is "owner", which the session guard reads as "admin", as it does each
  // role other than "editor" and "viewer".
  const std::string ok = json::encode(json::Sorted{{"key", ""}, {"label", ""}, {"role", "admin"}, {"tenant", "org_a"}}) + "\n";
  struct Case {
    const char* method;
    const char* marker;  // nullptr: no header
    int status;
    std::string body;
  } cases[] = {
      {"GET", nullptr, 200, ok},
      {"POST", nullptr, 403, refused},
      {"DELETE", nullptr, 403, refused},
      {"POST", "Velora", 403, refused},  // case matters
      {"POST", "XMLHttpRequest", 403, refused},
      {"POST", kConsoleMarker.data(), 200, ok},
      {"PUT", kConsoleMarker.data(), 200, ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.marker ? c.marker : "-"));
    http::Headers h = hdrs({{"Cookie", cookie}});
    // A null marker leaves the header out altogether, which is a different case from sending a
    // wrong value.
    if (c.marker) h.add("X-Requested-With", c.marker);
    EXPECT_ANSWER(call(c.method, "/t/admin", h), c.status, c.body);
  }
}

// Without "X-Org-ID" the guard takes the first membership, in the store's listing order, where
// both the membership and its organisation are approved. Here m1 falls out because org_pending is
// pending, so m2 is chosen; the expected answer thus also needs the store to list m2 before m3.
TEST_P(GuardsTest, OrganisationChoiceFollowsMembershipsAndXOrgID) {
  user("u1");
  org("org_pending", "pending");
  org("org_ok");
  org("org_editor");
  member("m1", "u1", "org_pending", "admin");
  member("m2", "u1", "org_ok", "owner");
  member("m3", "u1", "org_editor", "editor");
  std::string cookie = session("u1");
  user("u2");
  // The reverse of m1: the organisation is approved but the membership is not, so the guard skips
  // it before reading the organisation.
  member("m4", "u2", "org_ok", "admin", "pending");
  std::string cookie2 = session("u2");

  auto id = [](const char* role, const char* tenant) {
    return json::encode(json::Sorted{{"key", ""}, {"label", ""}, {"role", role}, {"tenant", tenant}}) + "\n";
  };
  // A named organisation that is pending or unknown ends with the same text as having none,
  // because the loop simply runs out of memberships.
  const std::string none = err("no approved organization to work in yet");
  struct Case {
    const char* name;
    std::string cookie;
    const char* orgHeader;
    int status;
    std::string body;
  } cases[] = {
      {"first approved organisation, role owner reads admin", cookie, "", 200, id("admin", "org_ok")},
      {"pending organisation named", cookie, "org_pending", 403, none},
      {"editor organisation named", cookie, "org_editor", 200, id("editor", "org_editor")},
      {"unknown organisation named", cookie, "org_nope", 403, none},
      {"only a pending membership", cookie2, "", 403, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers h = hdrs({{"Cookie", c.cookie}});
    // The first character is tested, so an empty string means that no header is sent.
    if (*c.orgHeader) h.add("X-Org-ID", c.orgHeader);
    EXPECT_ANSWER(call("GET", "/t/admin", h), c.status, c.body);
  }
}

TEST_P(GuardsTest, SessionsThatNoLongerCount) {
  user("u1");
  user("u_susp", "suspended");
  user("u_pend", "pending");
  const std::string expiredMsg = err("session expired or invalid");

  EXPECT_ANSWER(call("GET", "/t/user"), 401, err("not signed in"));
  // A cookie with an empty value counts as no cookie, hence "not signed in" and not the text for
  // an expired session.
  EXPECT_ANSWER(call("GET", "/t/user", hdrs({{"Cookie", "velora_session="}})), 401, err("not signed in"));
  EXPECT_ANSWER(call("GET", "/t/user", hdrs({{"Cookie", "other=1"}})), 401, err("not signed in"));
  // An ID that names no stored session gets the same text as an expired one, so the answer does
  // not tell them apart.
  EXPECT_ANSWER(call("GET", "/t/user", hdrs({{"Cookie", "velora_session=" + newSecret()}})), 401, expiredMsg);

  // Valid: allowed, and the session stays.
  std::string live = session("u1");
  // Taken now, because the next session() call replaces lastSession_.
  std::string liveID = lastSession_;
  EXPECT_ANSWER(call("GET", "/t/user", hdrs({{"Cookie", live}})), 200, R"({"id":"u1"})" "\n");

  // Expired a second ago: refused and removed.
  std::string old = session("u1", -1s);
  std::string oldID = lastSession_;
  EXPECT_ANSWER(call("GET", "/t/user", hdrs({{"Cookie", old}})), 401, expiredMsg);
  // The guard deletes an expired session when it meets it, so a direct lookup must report it as
  // not found.
  EXPECT_TRUE(store::isNotFound(store::attempt([&] { return store().GetSession(oldID); }).error));
  // Removing the expired session must not touch the same user's live one.
  EXPECT_NO_THROW(store().GetSession(liveID));

  // The server's clock decides: a day later the live session has run out.
  clock().advance(25h);
  // The session was valid for 24 hours and the clock moved by 25, so it ran out an hour ago
  // although its cookie has not changed.
  EXPECT_ANSWER(call("GET", "/t/user", hdrs({{"Cookie", live}})), 401, expiredMsg);
  EXPECT_TRUE(store::isNotFound(store::attempt([&] { return store().GetSession(liveID); }).error));
  // The clock has to go back: the sessions below last 24 hours of real time and would otherwise be
  // refused as expired before the account's status was looked at.
  clock().advance(-25h);

  // An account that is not approved: refused and signed out.
  for (const char* u : {"u_susp", "u_pend"}) {
    SCOPED_TRACE(u);
    std::string c = session(u);
    std::string sid = lastSession_;
    EXPECT_ANSWER(call("GET", "/t/user", hdrs({{"Cookie", c}})), 401,
                  err("this account is not active. Contact Velora support."));
    // An unapproved account loses the session itself, so approving it later does not bring the old
    // cookie back to life.
    EXPECT_TRUE(store::isNotFound(store::attempt([&] { return store().GetSession(sid); }).error));
  }
}

// requireOrgRole treats platform administrators apart: they need no membership, but the
// organisation must exist, hence the 404 for org_nope. Others are judged by membership alone, so
// u1 gets 403 for org_b, which this test never creates.
TEST_P(GuardsTest, PlatformAdminAndOrganisationRoles) {
  user("root", "approved", true);
  user("u1");
  org("org_a");
  member("m1", "u1", "org_a", "viewer");
  user("u2");
  member("m2", "u2", "org_a", "editor", "pending");
  user("u3");
  // "owner" has no rank of its own in requireOrgRole and falls below "viewer", so u3 is refused
  // even the lowest role. The session guard, by contrast, reads the same role as "admin".
  member("m3", "u3", "org_a", "owner");
  std::string root = session("root"), u1 = session("u1"), u2 = session("u2"), u3 = session("u3");

  struct Case {
    const char* name;
    std::string cookie;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"platform route, admin", root, "/t/platform", 200, R"({"id":"root"})" "\n"},
      {"platform route, others", u1, "/t/platform", 403, err("platform admin only")},
      {"platform route, signed out", "", "/t/platform", 401, err("not signed in")},
      {"platform admin, unknown organisation", root, "/t/org/org_nope/admin", 404, err("organisation not found")},
      {"viewer needs viewer", u1, "/t/org/org_a/viewer", 200, R"({"id":"u1"})" "\n"},
      {"viewer needs editor", u1, "/t/org/org_a/editor", 403, err("insufficient role")},
      {"pending membership", u2, "/t/org/org_a/viewer", 403, err("not a member of this organisation")},
      {"no membership", u1, "/t/org/org_b/viewer", 403, err("not a member of this organisation")},
      {"unknown role ranks below viewer", u3, "/t/org/org_a/viewer", 403, err("insufficient role")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    // An empty cookie stands for a signed-out caller, and no header is sent.
    if (!c.cookie.empty()) h.add("Cookie", c.cookie);
    // Writes need no console marker here.
    EXPECT_ANSWER(call("POST", c.path, h), c.status, c.body);
  }
}

// The checks run in a fixed order: credentials present, node found, key right, node enabled. A
// disabled node with a wrong key therefore answers 401 "bad node key", and only a caller with the
// right key gets the 403 that says it is disabled.
TEST_P(GuardsTest, NodeCredentialsFromHeadersOrQuery) {
  tenant("t1");
  // t2 exists but has no node, so naming it shows that a given tenant narrows the lookup: node_1
  // with its right key is still unknown there. With no tenant given, the node is found by its ID
  // alone.
  tenant("t2");
  model::Node n;
  n.ID = "node_1";
  n.TenantID = "t1";
  n.Key = "k3y-0123456789";
  n.Name = "Lobby";
  n.Role = "node";
  n.Enabled = true;
  n.CreatedAt = timeutil::Instant::now();
  store().UpsertNode(n);
  // The same record is changed and stored again, so node_off keeps tenant t1 and the other fields
  // and differs in ID, key and the enabled flag.
  n.ID = "node_off";
  n.Key = "off-key";
  n.Enabled = false;
  store().UpsertNode(n);

  const std::string ok = R"({"id":"node_1"})" "\n";
  struct Case {
    const char* name;
    std::string path;
    http::Headers h;
    int status;
    std::string body;
  } cases[] = {
      {"headers", "/t/node/node_1", hdrs({{"X-Node-Key", "k3y-0123456789"}}), 200, ok},
      {"headers with tenant", "/t/node/node_1", hdrs({{"X-Node-Key", "k3y-0123456789"}, {"X-Tenant-Id", "t1"}}), 200, ok},
      {"query only", "/t/node?nodeId=node_1&nodeKey=k3y-0123456789&tenantId=t1", {}, 200, ok},
      {"path id wins over the query", "/t/node/node_1?nodeId=node_off&nodeKey=k3y-0123456789", {}, 200, ok},
      {"header key wins over the query", "/t/node/node_1?nodeKey=wrong", hdrs({{"X-Node-Key", "k3y-0123456789"}}), 200, ok},
      {"no key", "/t/node/node_1", {}, 401, err("missing node credentials")},
      {"no id", "/t/node?nodeKey=k3y-0123456789", {}, 401, err("missing node credentials")},
      {"unknown node", "/t/node/node_x", hdrs({{"X-Node-Key", "k3y-0123456789"}}), 401, err("unknown node")},
      {"other tenant", "/t/node/node_1", hdrs({{"X-Node-Key", "k3y-0123456789"}, {"X-Tenant-Id", "t2"}}), 401, err("unknown node")},
      {"other tenant in the query", "/t/node/node_1?tenantId=t2", hdrs({{"X-Node-Key", "k3y-0123456789"}}), 401, err("unknown node")},
      {"wrong key", "/t/node/node_1", hdrs({{"X-Node-Key", "k3y-0123456788"}}), 401, err("bad node key")},
      {"key with a longer length", "/t/node/node_1", hdrs({{"X-Node-Key", "k3y-01234567890"}}), 401, err("bad node key")},
      {"key prefix", "/t/node/node_1", hdrs({{"X-Node-Key", "k3y-0123"}}), 401, err("bad node key")},
      {"disabled", "/t/node/node_off", hdrs({{"X-Node-Key", "off-key"}}), 403, err("node disabled")},
      {"disabled, wrong key", "/t/node/node_off", hdrs({{"X-Node-Key", "nope"}}), 401, err("bad node key")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ANSWER(call("GET", c.path, c.h), c.status, c.body);
  }
}

// Secure is set when the request came over TLS or the proxy header is exactly "https". These
// requests come without TLS, so the header alone decides, and "HTTPS" or "Https" leaves the flag
// out.
TEST_P(GuardsTest, SessionCookieAttributes) {
  const std::string expires = "Expires=Thu, 01 Jan 2026 00:00:00 GMT";
  struct Case {
    const char* proto;  // nullptr: no header
    bool secure;
  } cases[] = {{nullptr, false}, {"https", true}, {"HTTPS", false}, {"Https", false}, {"http", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proto ? c.proto : "-");
    http::Headers h;
    if (c.proto) h.add("X-Forwarded-Proto", c.proto);
    auto set = call("POST", "/t/cookie/abc123?exp=1767225600", h);  // 2026-01-01
    EXPECT_EQ(set.status, 204);
    // The whole list of values is compared, which also proves that one cookie header is sent and
    // that its attributes keep their order.
    EXPECT_EQ(set.headers.values("Set-Cookie"),
              std::vector<std::string>{"velora_session=abc123; Path=/; " + expires + "; HttpOnly" +
                                       (c.secure ? "; Secure" : "") + "; SameSite=Lax"});
    // Clearing sends an empty value with Max-Age=0 in place of an expiry date, and takes its flags
    // from the same request rules as setting does.
    auto clear = call("POST", "/t/cookie-clear", h);
    EXPECT_EQ(clear.headers.values("Set-Cookie"),
              std::vector<std::string>{std::string("velora_session=; Path=/; Max-Age=0; HttpOnly") +
                                       (c.secure ? "; Secure" : "") + "; SameSite=Lax"});
  }
}

// A client that keeps cookies shows that the two headers work in practice, not just that their
// text is right.
TEST_P(GuardsTest, CookieJarCarriesTheSessionAndDropsItOnClear) {
  user("u1");
  session("u1", 24h * 30);
  std::string sid = lastSession_;
  auto& jar = harness().client();
  // The expiry is an hour ahead of the real time, so the jar has no reason to drop the cookie
  // during the test.
  std::string exp = std::to_string(timeutil::Instant::now().unixSeconds() + 3600);
  ASSERT_EQ(jar.post("/t/cookie/" + sid + "?exp=" + exp, "").status, 204);
  auto stored = jar.cookie("velora_session");
  // Asserted and not just expected, because the next line dereferences the value.
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, sid);
  EXPECT_ANSWER(jar.get("/t/user"), 200, R"({"id":"u1"})" "\n");
  // Clearing affects the client's cookie and leaves the stored session alone. The answer
  // afterwards must be "not signed in"; a cookie still sent would be let in.
  ASSERT_EQ(jar.post("/t/cookie-clear", "").status, 204);
  // The jar no longer sends it.
  EXPECT_ANSWER(jar.get("/t/user"), 401, err("not signed in"));
}

TEST_P(GuardsTest, TenantBridgeCreatesTheMissingTenant) {
  user("u1");
  model::Organization o = org("org_new");
  member("m1", "u1", "org_new", "admin");
  std::string cookie = session("u1");
  // The tenant must be missing at the start, or finding it later would not prove that the guard
  // made it.
  ASSERT_TRUE(store::isNotFound(store::attempt([&] { return store().GetTenant("org_new"); }).error));

  EXPECT_EQ(call("GET", "/t/admin", hdrs({{"Cookie", cookie}})).status, 200);
  model::Tenant t = store().GetTenant("org_new");
  EXPECT_EQ(t.ID, "org_new");
  EXPECT_EQ(t.Name, o.Name);
  // Equal to the organisation's fixed second, so the bridge copied the creation time and did not
  // stamp its own.
  EXPECT_EQ(t.CreatedAt, o.CreatedAt);

  // An existing tenant is left as it is; an unknown organisation makes none.
  store().CreateTenant({"org_new", "Renamed", t.CreatedAt});
  // The bridge returns as soon as it finds the tenant, so it does not put the organisation's name
  // back over "Renamed".
  srv().guards().ensureTenantBridge("org_new");
  EXPECT_EQ(store().GetTenant("org_new").Name, "Renamed");
  // With neither a tenant nor an organisation of that ID the bridge has nothing to copy and
  // returns without writing or throwing.
  srv().guards().ensureTenantBridge("org_ghost");
  EXPECT_TRUE(store::isNotFound(store::attempt([&] { return store().GetTenant("org_ghost"); }).error));
}

// The cases are parameterised, so without this instantiation none of them would run.
VELORA_API_BOTH_STORES(GuardsTest);

}  // namespace
}  // namespace velora::api
