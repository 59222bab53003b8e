// Pairing of displays and relay boxes over HTTP: starts, polls with the
// token, claims by organisation admins and the claim rate limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>

#include "api/people_test_support.hpp"
#include "api/test_fixture.hpp"
#include "api/v2/pairing_sweeper.hpp"
#include "auth/auth.hpp"
#include "domain/displays_service.hpp"
#include "domain/domain_test_support.hpp"
#include "domain/errors.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"
#include "http/http.hpp"
#include "pg/pg.hpp"
#include "testing/loopback.hpp"
#include "testing/timing.hpp"

namespace velora::api {
namespace {

// Plays both parties of a pairing over HTTP: the device, which starts and then polls with its
// secret token, and the admin, who claims with the short code. The two never swap these, so a test
// keeps the code for claim() and the token for poll(). Most tests need PostgreSQL; the memory
// suite covers the 503 answers and the removal of old version-1 screens. Expiry, rate windows and
// the sweep are reached by moving the test clock, not by waiting. Where an answer is not proof
// enough, the domain services or the tables are read directly.
domain::Site siteNamed(const char* name) {
  domain::Site s;
  s.Name = name;
  return s;
}

using testfix::bodyOf;
using testfix::errorOf;
using namespace std::chrono_literals;

// Both store suites derive from this fixture, so their tests share the same organisation, admin
// and request helpers.
class PairingTest : public testfix::ApiTest {
 protected:
  void SetUp() override {
    testfix::ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = testfix::makeOrg(store(), clock(), "Pairing Org");
    admin = testfix::signedIn(store(), clock(), "admin@example.com");
    testfix::addMember(store(), clock(), admin.user.ID, org.ID, "admin");
    // The memory store comes without domain services, so its suite stops here with an empty zoneID
    // and names a made-up zone in its claim.
    if (!srv().domain()) return;
    auto site = srv().domain()->sites()->CreateSite(org.ID, siteNamed("HQ"));
    zoneID = srv().domain()->sites()->CreateZone(org.ID, site.ID, "Lobby", {}, domain::GridCanvas(2, 1)).ID;
  }

  // POST a start; the answer's code and token.
  std::pair<std::string, std::string> start(const std::string& path, const std::string& body = "") {
    auto res = client().post(path, body);
    // Meant for starts that must succeed: a refused one has no code or token to read, so tests of
    // refusals post directly.
    EXPECT_EQ(res.status, 201) << res.body;
    auto j = bodyOf(res);
    return {j["code"].get<std::string>(), j["token"].get<std::string>()};
  }
  // The headers are taken by value, so a caller can pass its own and the token is added to the
  // copy.
  testing::HttpResponse poll(const std::string& path, const std::string& token, http::Headers h = {}) {
    h.set("X-Pairing-Token", token);
    return client().get(path, h);
  }
  // The flag halvo picks the relay box's route over the display's, and who replaces the fixture's
  // admin, for instance by an editor. The body goes out as given, so broken JSON can be sent too.
  testing::HttpResponse claim(const std::string& zone, const std::string& body, bool halvo = false,
                              const testfix::Person* who = nullptr) {
    return client().post("/api/v2/zones/" + zone + (halvo ? "/halvo-pair" : "/pair"), body,
                         (who ? *who : admin).headers());
  }

  model::Organization org;
  testfix::Person admin;
  std::string zoneID;
};

class PairingPgTest : public PairingTest {};
INSTANTIATE_TEST_SUITE_P(Stores, PairingPgTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);
class PairingMemTest : public PairingTest {};
INSTANTIATE_TEST_SUITE_P(Stores, PairingMemTest, ::testing::Values(testfix::StoreKind::Mem), testfix::storeKindName);

TEST_P(PairingMemTest, WithoutPostgresStartsAndPollsAnswerTheShortText) {
  for (auto path : {"/api/v2/pairing", "/api/v2/halvo-pairing"}) {
    auto res = client().post(path, "");
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(errorOf(res), "this needs VELORA_DATABASE_URL (Postgres)");
  }
  // No token is sent, and the answer still speaks of the database, so that check comes before the
  // token's.
  auto res = client().get("/api/v2/pairing/status", {});
  EXPECT_EQ(errorOf(res), "this needs VELORA_DATABASE_URL (Postgres)");
  // The claim is a console route and answers the console guard's text.
  res = claim("zone_x", R"({"code":"ABC"})");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(errorOf(res), "this needs VELORA_DATABASE_URL (Postgres); the file store doesn't hold the domain model");
}

TEST_P(PairingPgTest, DisplayPairsAndCollectsItsKeyOnce) {
  {
    // A body over the bound of any JSON body starts nothing.
    http::Headers h;
    h.set("Expect", "100-continue");  // answered before the body is sent
    // One byte over the bound, 16777217 in all. The handler answers 413 before it calls the
    // service, so the table must still be empty.
    auto over = client().post("/api/v2/pairing", std::string(http::kMaxJSONBody + 1, ' '), h);
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(errorOf(over), "request body too large: at most 16 MiB (16777216 bytes) are read");
    EXPECT_EQ(srv().domain()->db()->exec("SELECT count(*) FROM pairing")[0].get<std::int64_t>(0), 0);
  }
  // A start without a body is no error: the handler falls back to a request with empty fields, so
  // no device name reaches the service.
  auto res = client().post("/api/v2/pairing", "");  // no body at all
  ASSERT_EQ(res.status, 201) << res.body;
  // The code's alphabet leaves out 0, 1, I, L and O, which are easily confused when typed from a
  // screen. The pattern also fixes the order of the members and the closing line break.
  EXPECT_TRUE(std::regex_match(res.body, std::regex(R"(\{"code":"[2-9A-HJKMNP-Z]{6}","expiresAt":"[0-9T:-]+Z","token":"[0-9a-f]{48}"\}\n)")))
      << res.body;
  auto j = bodyOf(res);
  const std::string code = j["code"], token = j["token"];
  auto expires = timeutil::parseRFC3339(j["expiresAt"].get<std::string>());
  ASSERT_TRUE(expires);
  // The difference is in microseconds, so dividing by 1e6 gives seconds, and 900 of them are 15
  // minutes. The tolerance covers the whole-second rounding of expiresAt and the time the request
  // took.
  EXPECT_NEAR(static_cast<double>((*expires - clock().now()).count()) / 1e6, 900, 2);

  res = poll("/api/v2/pairing/status", token);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"status\":\"waiting\"}\n");

  // Typed in lower case with blanks around it.
  std::string typed = code;
  for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  res = claim(zoneID, R"({"code":"  )" + typed + R"( ","slotNo":2})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto claimed = bodyOf(res);
  // Just the ID and the slot: the admin who claims does not get the key, which goes to the device
  // through its poll.
  ASSERT_EQ(claimed.size(), 2u) << res.body;
  EXPECT_EQ(claimed["slotNo"], 2);
  const std::string displayID = claimed["displayId"];

  res = poll("/api/v2/pairing/status", token);
  ASSERT_EQ(res.status, 200);
  auto first = bodyOf(res);
  EXPECT_EQ(first["status"], "paired");
  EXPECT_EQ(first["displayId"], displayID);
  EXPECT_EQ(first["isKiosk"], false);
  EXPECT_EQ(first["core"], url());
  // This is the first poll after the claim and the one that hands out the key. The next poll still
  // names the display but has no key, so a device must store it now.
  ASSERT_TRUE(first.contains("key"));
  const std::string key = first["key"];
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{48}")));
  // Keys come out in alphabetical order.
  EXPECT_LT(res.body.find("\"core\""), res.body.find("\"displayId\""));
  EXPECT_LT(res.body.find("\"key\""), res.body.find("\"status\""));

  res = poll("/api/v2/pairing/status", token);
  auto second = bodyOf(res);
  EXPECT_EQ(second["status"], "paired");
  EXPECT_EQ(second["displayId"], displayID);
  EXPECT_FALSE(second.contains("key"));

  // The key works, and the device ID comes from the code when no name was sent.
  auto d = srv().domain()->displays()->DisplayForKey(displayID, key);
  EXPECT_EQ(d.DeviceID, "screen " + code);
  EXPECT_EQ(d.SlotNo, 2);
}

TEST_P(PairingPgTest, RelayBoxPairsWithItsMac) {
  auto [code, token] = start("/api/v2/halvo-pairing", R"({"deviceName":" box-1 ","mac":"aa:bb:cc:dd:ee:ff"})");
  // A relay box is claimed for a zone as a whole, so the body has no slot number and the answer
  // lists zones.
  auto res = claim(zoneID, R"({"code":")" + code + R"("})", true);
  ASSERT_EQ(res.status, 200) << res.body;
  auto claimed = bodyOf(res);
  const std::string boxID = claimed["id"];
  // A search that may only match at position 0 is a test for the prefix.
  EXPECT_EQ(boxID.rfind("halvo_", 0), 0u);
  EXPECT_EQ(claimed["zoneIds"], json::Value::array({zoneID}));

  res = poll("/api/v2/halvo-pairing/status", token);
  auto first = bodyOf(res);
  EXPECT_EQ(first["status"], "paired");
  EXPECT_EQ(first["halvoDeviceId"], boxID);
  // Both kinds of poll share one answer function, so this checks that the display's members stay
  // out of a box's answer.
  EXPECT_FALSE(first.contains("isKiosk"));
  EXPECT_FALSE(first.contains("displayId"));
  ASSERT_TRUE(first.contains("key"));
  // The box is looked up with the key from the poll, which proves the key along with the stored
  // address.
  auto box = srv().domain()->relayBoxes()->HalvoDeviceForKey(boxID, first["key"].get<std::string>());
  EXPECT_EQ(box.Mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(box.OrgID, org.ID);

  EXPECT_FALSE(bodyOf(poll("/api/v2/halvo-pairing/status", token)).contains("key"));
}

TEST_P(PairingPgTest, CoreAddressFollowsOnlyAnExactHttpsForwardedProto) {
  auto [code, token] = start("/api/v2/pairing");
  // The address is part of a paired answer only, so the code has to be claimed before the header
  // can be tested.
  ASSERT_EQ(claim(zoneID, R"({"code":")" + code + R"(","slotNo":1})").status, 200);
  // Leaves the host and port, to which each case puts the scheme it expects.
  const std::string host = url().substr(std::string("http://").size());
  struct Case {
    const char* proto;
    std::string want;
  } cases[] = {{"https", "https://" + host}, {"HTTPS", "http://" + host}, {"https, http", "http://" + host},
               {"", "http://" + host}};
  for (const auto& c : cases) {
    http::Headers h;
    // The case with the empty text sends no header at all. The test server is reached without TLS,
    // so http is then the answer.
    if (*c.proto) h.set("X-Forwarded-Proto", c.proto);
    auto res = poll("/api/v2/pairing/status", token, h);
    EXPECT_EQ(bodyOf(res)["core"], c.want) << c.proto;
  }
}

// The order carries this test: the first refusals must leave both codes free, then both are
// claimed, and only then does the clock pass their expiry.
TEST_P(PairingPgTest, ClaimRefusals) {
  auto [displayCode, displayToken] = start("/api/v2/pairing");
  auto [boxCode, boxToken] = start("/api/v2/halvo-pairing");

  // A code only counts on its own kind of route.
  auto res = claim(zoneID, R"({"code":")" + displayCode + R"("})", true);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(errorOf(res), "that code isn't known; check it on the HALVO box");
  res = claim(zoneID, R"({"code":")" + boxCode + R"(","slotNo":1})");
  EXPECT_EQ(errorOf(res), "that code isn't known; check it on the screen");

  // Off the canvas, then a zone of another organisation: the code stays free.
  res = claim(zoneID, R"({"code":")" + displayCode + R"(","slotNo":3})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(errorOf(res), "slot 3 is not on this zone's canvas (slots 1 to 2)");
  auto other = testfix::makeOrg(store(), clock(), "Other Org");
  auto otherSite = srv().domain()->sites()->CreateSite(other.ID, siteNamed("Away"));
  auto otherZone = srv().domain()->sites()->CreateZone(other.ID, otherSite.ID, "Far", {}, domain::GridCanvas(1, 1));
  // The admin is no member of the other organisation, and the answer is a plain 404, which does
  // not reveal that the zone exists.
  res = claim(otherZone.ID, R"({"code":")" + boxCode + R"("})", true);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(errorOf(res), "not found");
  // Still waiting, so the refused claim did not use up the code.
  EXPECT_EQ(bodyOf(poll("/api/v2/halvo-pairing/status", boxToken))["status"], "waiting");

  // Unlike a start, a claim must have a body: an empty one is refused like broken JSON.
  EXPECT_EQ(errorOf(claim(zoneID, "")), "invalid JSON body");
  EXPECT_EQ(errorOf(claim(zoneID, R"({"code":"X","slotNo":"one"})")), "invalid JSON body");

  // Claimed, then claimed again: already paired.
  ASSERT_EQ(claim(zoneID, R"({"code":")" + displayCode + R"(","slotNo":1})").status, 200);
  ASSERT_EQ(claim(zoneID, R"({"code":")" + boxCode + R"("})", true).status, 200);
  EXPECT_EQ(errorOf(claim(zoneID, R"({"code":")" + displayCode + R"(","slotNo":1})")), "that screen is already paired");
  EXPECT_EQ(errorOf(claim(zoneID, R"({"code":")" + boxCode + R"("})", true)), "that HALVO box is already paired");

  // Past the expiry the claimed codes are refused as expired, and still poll
  // as paired; an unclaimed one polls as expired.
  auto [lateCode, lateToken] = start("/api/v2/pairing");
  // Sixteen minutes pass the 15-minute life of all three codes. The step also empties the claim
  // limiter's window: the claims above, broken bodies included, come close to its ten or reach it,
  // so one more claim added before this line may be answered 429.
  clock().advance(16min);
  // The same claim was refused as already paired before the clock moved, so expiry is the first of
  // the two checks.
  EXPECT_EQ(errorOf(claim(zoneID, R"({"code":")" + displayCode + R"(","slotNo":1})")),
            "that code has expired; the screen shows a new one after a restart");
  EXPECT_EQ(errorOf(claim(zoneID, R"({"code":")" + boxCode + R"("})", true)),
            "that code has expired; the HALVO box shows a new one after a restart");
  EXPECT_EQ(bodyOf(poll("/api/v2/pairing/status", displayToken))["status"], "paired");
  EXPECT_EQ(bodyOf(poll("/api/v2/halvo-pairing/status", boxToken))["status"], "paired");
  EXPECT_EQ(poll("/api/v2/pairing/status", lateToken).body, "{\"status\":\"expired\"}\n");
}

TEST_P(PairingPgTest, UnknownOrMissingTokenIs401) {
  for (auto path : {"/api/v2/pairing/status", "/api/v2/halvo-pairing/status"}) {
    // It has the form of a real token, 48 hexadecimal digits, but was not handed out by a start.
    auto res = poll(path, "0123456789abcdef0123456789abcdef0123456789abcdef");
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(errorOf(res), "unknown pairing token");
    res = client().get(path);
    EXPECT_EQ(res.status, 401);
  }
  // A display's token is not a relay box's.
  auto [code, token] = start("/api/v2/pairing");
  // Display and box pairings are kept in two tables, so a valid token of one kind finds nothing on
  // the other kind's route.
  EXPECT_EQ(poll("/api/v2/halvo-pairing/status", token).status, 401);
}

// The route guard turns the editor away before the handler runs, and the limiter sits in the
// handler, so the three answers of 403 use up none of the ten attempts.
TEST_P(PairingPgTest, ClaimLimitCountsBothRoutesButNotRefusedCallers) {
  auto editor = testfix::signedIn(store(), clock(), "editor@example.com");
  testfix::addMember(store(), clock(), editor.user.ID, org.ID, "editor");
  for (int i = 0; i < 3; i++) {
    auto res = claim(zoneID, R"({"code":"AAAAAA","slotNo":1})", false, &editor);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(errorOf(res), "an editor can't change sites, zones or screens — ask an org admin");
  }
  // Even rounds claim a display and odd ones a box, five each. No code was started, so each claim
  // fails with 400, yet it counts, because the limiter runs before the code is looked up.
  for (int i = 0; i < 10; i++) {
    auto res = claim(zoneID, i % 2 ? R"({"code":"AAAAAA"})" : R"({"code":"AAAAAA","slotNo":1})", i % 2 == 1);
    EXPECT_EQ(res.status, 400) << i << " " << res.body;
  }
  // Both routes are closed after ten claims in total. With a limiter each they would have counted
  // five and let these through.
  for (bool halvo : {false, true}) {
    auto res = claim(zoneID, R"({"code":"AAAAAA","slotNo":1})", halvo);
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(errorOf(res), "too many attempts; wait a few minutes and try again");
  }
  // The window slides: ten minutes later claims are admitted again.
  clock().advance(10min + 1s);
  // A 400 means the claim got past the limiter and failed on its unknown code again.
  EXPECT_EQ(claim(zoneID, R"({"code":"AAAAAA","slotNo":1})").status, 400);
}

}  // namespace
}  // namespace velora::api

namespace velora::api {
namespace {

// The status of an anonymous POST of path to the server on port, sent from
// the loopback address from (0 when no answer came within ten seconds).
int postFrom(const std::string& url, const std::string& path, const std::string& from) {
  // Takes what follows the last colon, so the URL must end in its port, without a path.
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  // Starts are counted by the caller's address, so the socket has to be opened from a chosen one.
  const int fd = testing::connectFrom(port, from);
  const std::string req = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  // Reads up to the first line break, since the status line is all that is needed. Each wait lasts
  // at most 100 ms, so the deadline is checked even when the server stays silent.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       got.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.1 " is 9 characters long, so the three digits of the status stand at positions 9 to
  // 11. More than 12 characters must have arrived for them to be complete; otherwise the result is
  // 0.
  return got.size() > 12 && got.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(got.c_str() + 9) : 0;
}

// Anonymous pairing starts from one address, displays and relay boxes
// together, are limited to 30 in ten minutes: a flood of 300 leaves 30 rows,
// each refusal answered 429 within 1 s (10 s in the sanitized build), while
// the admin's claim of a code started before still binds its display.
TEST_P(PairingPgTest, StartsAreLimitedPerAddress) {
  // Adds up both tables, because the limit covers displays and boxes together.
  auto rows = [&] {
    return srv().domain()->db()
        ->exec("SELECT (SELECT count(*) FROM pairing) + (SELECT count(*) FROM halvo_pairing)")[0]
        .get<std::int64_t>(0);
  };
  const auto before = rows();
  std::string firstCode;
  int created = 0, limited = 0;
  std::chrono::steady_clock::duration worst{};
  for (int i = 0; i < 300; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = client().post(i % 2 ? "/api/v2/halvo-pairing" : "/api/v2/pairing", "");
    worst = std::max(worst, std::chrono::steady_clock::now() - t0);
    if (r.status == 201) {
      ++created;
      // The first round posts to the display's route, so this is a display's code and can be
      // claimed with a slot below.
      if (firstCode.empty()) firstCode = bodyOf(r)["code"].get<std::string>();
    } else {
      ASSERT_EQ(r.status, 429) << r.body;
      EXPECT_EQ(errorOf(r), "too many pairing starts from this address; wait a few minutes and try again");
      ++limited;
    }
  }
  // The first 30 starts pass, 15 of each kind as the rounds alternate, and the other 270 are
  // refused.
  EXPECT_EQ(created, auth::kPairingStartLimits.limit);
  EXPECT_EQ(limited, 300 - auth::kPairingStartLimits.limit);
  // A refused start must write no row: the limiter is asked before the service is called.
  EXPECT_EQ(rows() - before, auth::kPairingStartLimits.limit);
  EXPECT_LT(worst, velora::testing::timeBound(1s));
  // The limit is the address's: another address starts displays and boxes
  // meanwhile.
  EXPECT_EQ(postFrom(url(), "/api/v2/pairing", "127.0.0.2"), 201);
  EXPECT_EQ(postFrom(url(), "/api/v2/halvo-pairing", "127.0.0.2"), 201);
  // The first address is still shut out after the second was let in, so the two are counted apart.
  EXPECT_EQ(client().post("/api/v2/pairing", "").status, 429);
  // Claims have a limiter of their own, so the flood of starts from this same address does not
  // hold up the admin.
  auto claimed = claim(zoneID, R"({"code":")" + firstCode + R"(","slotNo":1})");
  EXPECT_EQ(claimed.status, 200) << claimed.body;

  clock().advance(10min + 1s);
  EXPECT_EQ(client().post("/api/v2/pairing", "").status, 201);
}

// Codes that expired unclaimed are kept a day (their polls answer
// "expired"), then the sweep removes them, display and relay-box codes
// alike; claimed codes and live ones stay.
TEST_P(PairingPgTest, ExpiredUnclaimedCodesAreRemovedAfterADay) {
  auto [claimedCode, claimedToken] = start("/api/v2/pairing");
  auto [staleCode, staleToken] = start("/api/v2/pairing");
  auto [staleBoxCode, staleBoxToken] = start("/api/v2/halvo-pairing");
  ASSERT_EQ(claim(zoneID, R"({"code":")" + claimedCode + R"(","slotNo":1})").status, 200);
  auto sweep = [&] {
    // The sweep is called directly and given the test clock, so the test decides when it runs and
    // what time it sees.
    v2::SweepExpiredPairings(srv().domain()->pairings().get(), store(), [&] { return clock().now(); });
  };

  // The codes live for 15 minutes, so they have now been expired for 23 hours, an hour short of
  // the day.
  clock().advance(15min + 23h);
  sweep();
  EXPECT_EQ(bodyOf(poll("/api/v2/pairing/status", staleToken))["status"], "expired");
  EXPECT_EQ(bodyOf(poll("/api/v2/halvo-pairing/status", staleBoxToken))["status"], "expired");

  // Now 24 hours and one second past the expiry, just beyond the day they are kept.
  clock().advance(1h + 1s);
  auto [liveCode, liveToken] = start("/api/v2/pairing");
  sweep();
  // With its row gone the token is unknown, so the poll turns from "expired" to 401.
  EXPECT_EQ(poll("/api/v2/pairing/status", staleToken).status, 401);
  EXPECT_EQ(poll("/api/v2/halvo-pairing/status", staleBoxToken).status, 401);
  // This code is as old as the removed ones, so its claim alone is what kept it.
  EXPECT_EQ(bodyOf(poll("/api/v2/pairing/status", claimedToken))["status"], "paired");
  EXPECT_EQ(bodyOf(poll("/api/v2/pairing/status", liveToken))["status"], "waiting");
}

// The version-1 counterpart on both stores: an unclaimed screen whose claim
// expired more than a day ago is removed by the same sweep; a claimed screen
// and a recent registration stay, and the removed device registers afresh.
void expiredUnclaimedScreensAreRemoved(Server& srv, store::Store& st, testfix::TestClock& clock,
                                       testing::HttpClient& c, const std::string& orgID) {
  // Returns the node's ID, by which the steps below tell a kept registration from a fresh one.
  auto registerDevice = [&](const std::string& deviceID) {
    auto r = c.post("/api/v1/nodes/register", R"({"deviceId":")" + deviceID + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return bodyOf(r)["nodeId"].get<std::string>();
  };
  const std::string stale = registerDevice("dev-stale");
  // The claimed screen is written straight to the store, with an organisation and a key. It is
  // created at the same clock time as the stale one, so age cannot explain why it stays.
  model::Node claimed;
  claimed.ID = newID("node");
  claimed.TenantID = orgID;
  claimed.Key = newSecret();
  claimed.Enabled = true;
  claimed.Status = "active";
  claimed.CreatedAt = clock.now();
  st.UpsertNode(claimed);
  auto sweep = [&] {
    // On the memory store there is no pairing service to hand over, and the sweep must still
    // remove the store's old screens.
    v2::SweepExpiredPairings(srv.domain() ? srv.domain()->pairings().get() : nullptr, st, [&] { return clock.now(); });
  };

  clock.advance(15min + 23h);
  sweep();
  EXPECT_NO_THROW(st.GetNodeByID(stale));
  clock.advance(1h + 1s);
  // Registered after the clock has moved, so it is new when the second sweep runs.
  const std::string recent = registerDevice("dev-recent");
  sweep();
  EXPECT_THROW(st.GetNodeByID(stale), store::NotFound);
  EXPECT_NO_THROW(st.GetNodeByID(recent));
  EXPECT_NO_THROW(st.GetNode(orgID, claimed.ID));
  // A new ID for the same device shows that it starts over with a new record.
  EXPECT_NE(registerDevice("dev-stale"), stale);
}

TEST_P(PairingPgTest, ExpiredUnclaimedScreensAreRemovedAfterADay) {
  expiredUnclaimedScreensAreRemoved(srv(), store(), clock(), client(), org.ID);
}
// Version-1 screens are held by either store, unlike the pairing codes, so the same steps must
// pass here without PostgreSQL.
TEST_P(PairingMemTest, ExpiredUnclaimedScreensAreRemovedAfterADay) {
  expiredUnclaimedScreensAreRemoved(srv(), store(), clock(), client(), org.ID);
}

}  // namespace
}  // namespace velora::api
