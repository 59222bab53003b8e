// The whole route table as Routes builds it: order, no collisions, the
// router's 405 and HEAD answers on every pattern, the answers of the
// relay-only rows, the guards applied before any handler, and the request
// log's masking of token paths.
#include "api/route_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "api/people_test_support.hpp"
#include "api/test_fixture.hpp"
#include "api/test_support.hpp"
#include "api/v2/sites.hpp"
#include "domain/errors.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"
#include "logging/logging.hpp"

namespace velora::api {
namespace {

namespace fs = std::filesystem;
using testfix::Harness;
using testfix::StoreKind;

struct Pattern {
  std::string method;
  std::vector<std::string> segments;  // "{name}" for a parameter
};

Pattern parse(const std::string& p) {
  Pattern out;
  auto sp = p.find(' ');
  out.method = p.substr(0, sp);
  std::string path = p.substr(sp + 1);
  std::stringstream ss(path.substr(1));
  std::string seg;
  while (std::getline(ss, seg, '/')) out.segments.push_back(seg);
  return out;
}

bool isParam(const std::string& seg) { return !seg.empty() && seg.front() == '{'; }

// A path that the pattern matches: every parameter becomes "p1".
std::string concrete(const Pattern& p) {
  std::string out;
  for (const auto& s : p.segments) out += "/" + (isParam(s) ? std::string("p1") : s);
  return out;
}

bool matches(const Pattern& p, const std::vector<std::string>& segs) {
  if (p.segments.size() != segs.size()) return false;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (!isParam(p.segments[i]) && p.segments[i] != segs[i]) return false;
  }
  return true;
}

TEST(RouteTable, NoCollisionsAndStaticTreesLast) {
  config::Config core;
  core.Mode = "core";
  Server srv(ServerCore{.cfg = core}, {});
  auto patterns = srv.buildRouter()->patterns();  // registering throws on any collision
  ASSERT_GE(patterns.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(patterns.begin(), patterns.begin() + 3),
            (std::vector<std::string>{"GET /healthz", "GET /readyz", "GET /timez"}));
  EXPECT_EQ(std::set<std::string>(patterns.begin(), patterns.end()).size(), patterns.size());

  // The same table registers again on a fresh router of its own.
  http::Router fresh;
  for (const auto& p : patterns) EXPECT_NO_THROW(fresh.handle(p, notARelay)) << p;
  EXPECT_THROW(fresh.handle("GET /api/v1/orgs/{other}", notARelay), std::logic_error);

  // With a web directory the two static trees come last.
  char tmpl[] = "/tmp/velora-routes-XXXXXX";
  std::string web = ::mkdtemp(tmpl);
  config::Config webCfg = core;
  webCfg.WebDir = web;
  Server withWeb(ServerCore{.cfg = webCfg}, {});
  auto all = withWeb.buildRouter()->patterns();
  ASSERT_EQ(all.size(), patterns.size() + 2u);
  EXPECT_EQ(all[all.size() - 2], "GET /kiosk/");
  EXPECT_EQ(all.back(), "GET /screen/");
  fs::remove_all(web);
}

// Both zone listings are rows of the sites group under the same policy, and
// one handler answers both alike.
TEST(RouteTable, OneHandlerServesBothZoneListings) {
  v2::Sites sites(nullptr, nullptr, nullptr, nullptr);
  const auto rows = sites.routes();
  auto rowOf = [&](std::string_view pattern) -> const Route* {
    for (const auto& row : rows)
      if (row.pattern == pattern) return &row;
    return nullptr;
  };
  const Route* all = rowOf("GET /api/v2/zones");
  const Route* ofSite = rowOf("GET /api/v2/sites/{siteId}/zones");
  ASSERT_TRUE(all && ofSite);
  EXPECT_NE(all->name, ofSite->name);
  EXPECT_EQ(all->guard, ofSite->guard);
  EXPECT_EQ(all->needsPostgres, ofSite->needsPostgres);
  EXPECT_EQ(all->relayOnly, ofSite->relayOnly);
  EXPECT_TRUE(all->handler && ofSite->handler);

  Harness h(StoreKind::Mem);
  h.serve();
  auto a = h.client().get("/api/v2/zones");
  auto b = h.client().get("/api/v2/sites/site_1/zones");
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.body, b.body);

  // With one site holding every zone, both list the same zones.
  VELORA_REQUIRE_TEST_DATABASE();
  Harness pg(StoreKind::Postgres);
  const std::string org = testfix::makeOrg(pg.store(), pg.clock(), "Zones").ID;
  pg.store().CreateAPIKey({"zones-admin-key", org, "admin", "ops"});
  domain::Site site;
  site.Name = "HQ";
  const std::string siteID = pg.srv().domain()->sites()->CreateSite(org, site).ID;
  const std::string zoneID = pg.srv().domain()->sites()->CreateZone(org, siteID, "Hall", {}, domain::GridCanvas(1, 1)).ID;
  pg.serve();
  const http::Headers key = testfix::apiKeyHeaders("zones-admin-key");
  a = pg.client().request("GET", "/api/v2/zones", "", key);
  b = pg.client().request("GET", "/api/v2/sites/" + siteID + "/zones", "", key);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.body, b.body);
  EXPECT_NE(a.body.find(zoneID), std::string::npos) << a.body;
}

// Every pattern: its own method reaches a handler (never the router's 404 or
// 405), another method gets the router's 405 with "Allow", and a GET pattern
// answers HEAD as it answers GET, without a body.
TEST(RouteTable, MethodsOnEveryPattern) {
  Harness h(StoreKind::Mem);
  h.serve();
  auto& c = h.client();
  auto patterns = h.srv().buildRouter()->patterns();
  std::vector<Pattern> parsed;
  for (const auto& p : patterns) parsed.push_back(parse(p));

  for (const auto& p : parsed) {
    std::string path = concrete(p);
    SCOPED_TRACE(p.method + " " + path);
    std::set<std::string> allowed;
    for (const auto& q : parsed) {
      if (!matches(q, parse("X " + path).segments)) continue;
      allowed.insert(q.method);
      if (q.method == "GET") allowed.insert("HEAD");
    }

    auto own = c.request(p.method, path);
    EXPECT_NE(own.status, 405);
    // (A missing upload under /assets/ is the file server's own 404.)
    if (path.rfind("/assets/", 0) != 0) {
      EXPECT_NE(own.body, "404 page not found\n");
    }

    std::string wrong;
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      if (!allowed.count(m)) {
        wrong = m;
        break;
      }
    }
    ASSERT_FALSE(wrong.empty());
    auto r = c.request(wrong, path);
    EXPECT_EQ(r.status, 405) << wrong;
    EXPECT_EQ(r.body, "Method Not Allowed\n");
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    EXPECT_EQ(r.header("Allow"), allow);

    if (p.method == "GET") {
      auto head = c.head(path);
      EXPECT_EQ(head.status, own.status);
      EXPECT_EQ(head.body, "");
      EXPECT_EQ(head.header("Content-Type"), own.header("Content-Type"));
    }
  }
  EXPECT_EQ(c.get("/api/v1/no/such/route").status, 404);
}

// Every row without a handler is one a relay box serves: without a relay it
// answers 404 "not an HALVO relay".
TEST(RouteTable, RelayOnlyRowsAnswerNotARelayWithoutOne) {
  Harness h(StoreKind::Mem);
  h.serve();
  int relayOnly = 0;
  for (const auto& row : h.srv().routeRows()) {
    if (row.handler) continue;
    SCOPED_TRACE(row.pattern);
    EXPECT_TRUE(row.relayOnly);
    EXPECT_NE(row.relay, nullptr);
    Pattern p = parse(std::string(row.pattern));
    auto r = h.client().request(p.method, concrete(p), "{}");
    ++relayOnly;
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, testfix::refusalBody("not an HALVO relay"));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(relayOnly, 4);
}

// The frame answers for a row's guard and PostgreSQL need before its
// handler runs: on the file store, a call without credentials gets the
// guard's refusal, and a row that needs PostgreSQL and whose check needs
// none (or needs the domain service itself) gets the row's own 503 text.
TEST(RouteTable, GuardsAndThePostgresNeedAnswerBeforeAnyHandler) {
  Harness h(StoreKind::Mem);
  h.serve();
  int guarded = 0, needy = 0;
  for (const auto& row : h.srv().routeRows()) {
    if (!row.handler) continue;
    SCOPED_TRACE(row.pattern);
    std::string want;
    int status = 0;
    switch (row.guard) {
      case Guard::none:
        if (row.needsPostgres.empty()) continue;
        status = 503;
        want = std::string(row.needsPostgres);
        break;
      case Guard::apiKey:
      case Guard::apiKeyNoEditor:
      case Guard::session:
      case Guard::orgViewer:
      case Guard::orgEditor:
      case Guard::orgAdmin:
      case Guard::platformAdmin:
        status = 401;
        want = "not signed in";
        break;
      case Guard::nodeKey:
      case Guard::nodeKeyCounted:
        status = 401;
        want = "missing node credentials";
        break;
      case Guard::displayKey:
      case Guard::kioskKey:
      case Guard::relayBox:
        ASSERT_FALSE(row.needsPostgres.empty());
        status = 503;
        want = std::string(row.needsPostgres);
        break;
    }
    (status == 503 ? needy : guarded) += 1;
    Pattern p = parse(std::string(row.pattern));
    auto r = h.client().request(p.method, concrete(p), "{}");
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, testfix::refusalBody(want));
  }
  EXPECT_GT(guarded, 0);
  EXPECT_GT(needy, 0);
}

TEST(RequestLog, MasksTokenSegments) {
  struct Case {
    const char* target;
    const char* logged;
  } cases[] = {
      {"/api/v1/invites/0123abcd", "/api/v1/invites/***"},
      {"/api/v1/invites/0123abcd/accept", "/api/v1/invites/***/accept"},
      {"/api/v1/claims/0123abcd?x=1", "/api/v1/claims/***"},
      {"/api/v1/invites/abc%2Fdef/accept", "/api/v1/invites/***/accept"},
      {"/api/v1/%69nvites/0123abcd", "/api/v1/invites/***"},
      {"/api/v1/invites", "/api/v1/invites"},
      {"/api/v1/orgs/org_1/invites/invite_1", "/api/v1/orgs/org_1/invites/invite_1"},
      {"/api/v1/auth/verify-email?token=abc", "/api/v1/auth/verify-email"},
      {"/api/v2/zones/z%201", "/api/v2/zones/z 1"},
  };
  for (const auto& tc : cases) {
    http::Request r("GET", tc.target);
    EXPECT_EQ(loggedPath(r), tc.logged) << tc.target;
  }
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RequestLog, TokensNeverReachTheLogFile) {
  Harness h(StoreKind::Mem, [](config::Config& c) { c.Mode = "halvo"; });
  h.serve();
  logging::init();
  auto logFile = logging::openVersionedLogFile(h.cfg(), "test");
  ASSERT_TRUE(logFile);

  const std::string token = "5ec2e7" + std::string(42, 'a');
  EXPECT_EQ(h.client().get("/api/v1/invites/" + token).status, 404);
  EXPECT_EQ(h.client().post("/api/v1/invites/" + token + "/accept", "").status, 401);
  EXPECT_EQ(h.client().get("/api/v1/claims/" + token).status, 404);
  EXPECT_EQ(h.client().get("/api/v1/invites/" + token + "%2Fextra").status, 404);
  logFile->close();

  std::string log = slurp(logFile->path());
  EXPECT_EQ(log.find("5ec2e7"), std::string::npos) << log;
  EXPECT_NE(log.find("HALVO: GET /api/v1/invites/*** starting\n"), std::string::npos) << log;
  EXPECT_NE(log.find("HALVO: GET /api/v1/invites/*** -> 404 after "), std::string::npos);
  EXPECT_NE(log.find("HALVO: POST /api/v1/invites/***/accept -> 401 after "), std::string::npos);
  EXPECT_NE(log.find("HALVO: GET /api/v1/claims/*** -> 404 after "), std::string::npos);
}

}  // namespace
}  // namespace velora::api
