// The display protocol of the version-2 API against the real server and
// PostgreSQL: display manifests with CDN-signed links, heartbeats carrying
// waiting commands, the zone manifest preview and the live zone status.
#include <strings.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "api/test_support.hpp"
#include "domain/displays_service.hpp"
#include "domain/errors.hpp"
#include "domain/heartbeats_service.hpp"
#include "domain/operator_jobs_service.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/schedules_service.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"
#include "feed/feed.hpp"
#include "hub/hub.hpp"
#include "pg/pg.hpp"

namespace velora::api {
namespace {

using testfix::bodyOf;
using testfix::errorOf;
using testfix::eventually;

// A fresh 2048-bit RSA key as PEM (PKCS#8).
std::string newRSAKeyPEM() {
  // Each OpenSSL object sits in a unique_ptr with its matching free function, so the key and the
  // buffer are released on every way out, including the throw below.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) throw std::runtime_error("test: RSA key generation failed");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // The null cipher and passphrase arguments leave the PEM unencrypted, so the text can go into
  // the configuration with no password beside it.
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // data points into the BIO's own buffer, which ends with bio at the return and carries no
  // closing zero byte. The string therefore copies exactly n bytes while the buffer still exists.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// An organisation with an admin, a one-slot zone holding one bound display,
// and a published default program that shows one approved image.
class DisplayProtocolTest : public testfix::ApiTest {
 protected:
  // The base class has to set up first, because the store, clock and server used here come from
  // it. A skip or fatal failure there only leaves that one function, so the check below stops this
  // one from going on with a half-built fixture. Fixtures derived from this one repeat the same
  // check after calling it.
  void SetUp() override {
    testfix::ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A borrowed pointer: the server keeps the service, so svc is good only as long as the server
    // is.
    svc = srv().domain().get();
    org = testfix::makeOrg(store(), clock(), "Gallery").ID;
    admin = testfix::signedIn(store(), clock(), "admin@example.com");
    testfix::addMember(store(), clock(), admin.user.ID, org, "admin");

    domain::Site site;
    site.Name = "Museum";
    site.Timezone = "UTC";
    const auto siteID = svc->sites()->CreateSite(org, site).ID;
    // A 1 by 1 canvas has a single slot, number 1. That is why the tests address the display as
    // (org, zone, 1) and statusOfDisplay() can take row 0.
    zone = svc->sites()->CreateZone(org, siteID, "Lobby", {}, domain::GridCanvas(1, 1)).ID;
    const auto d = svc->displays()->BindDisplay(org, zone, 1, "player-1", "", "");
    displayID = d.ID;
    displayKey = d.DeviceKey;

    // The link already has a query on purpose: the signed-link tests check that the signing
    // parameters are joined to "?v=2" with "&" rather than a second "?".
    domain::Media m = testfix::posterMedia("https://media.example/poster.png?v=2", 7);
    m.Mime = "image/png";
    m.Bytes = 1234;
    const auto prg = testfix::publishedProgram(*svc, org, zone, "Welcome", testfix::approvedMedia(*svc, org, m));
    // No schedule is made, so the zone falls back to this program and the manifest names "default"
    // as the source of its resolution.
    svc->schedules()->SetDefaultProgram(org, zone, prg.ID);
  }

  // The key is read at each call, so after a test rotates it and stores the new one in displayKey,
  // later requests carry the new key.
  http::Headers displayHeaders() const {
    http::Headers h;
    h.set("X-Display-Key", displayKey);
    return h;
  }
  testing::HttpResponse manifest() { return client().get("/api/v2/displays/" + displayID + "/manifest", displayHeaders()); }
  // The headers come by value, so adding the display key leaves the caller's set as it was. The
  // key is set last and replaces one the caller may have put there.
  testing::HttpResponse heartbeat(const std::string& body, http::Headers h) {
    h.set("X-Display-Key", displayKey);
    return client().post("/api/v2/displays/" + displayID + "/heartbeat", body, h);
  }
  // The display's row of the zone status, read straight from the service.
  domain::DisplayStatus statusOfDisplay() { return svc->heartbeats()->ZoneStatus(org, zone, clock().now()).at(0); }

  domain::Service* svc = nullptr;
  std::string org, zone, displayID, displayKey;
  testfix::Person admin;
};

// The JSON file store holds no domain model.
class DisplayRoutesWithoutPostgres : public testfix::ApiTest {};

TEST_P(DisplayRoutesWithoutPostgres, Answer503) {
  // No display key is sent, yet the answer is 503 and not 401: the test for PostgreSQL comes
  // before the key check on the display routes.
  auto m = client().get("/api/v2/displays/disp_x/manifest");
  EXPECT_EQ(m.status, 503);
  EXPECT_EQ(errorOf(m), "this needs VELORA_DATABASE_URL (Postgres)");
  EXPECT_EQ(client().post("/api/v2/displays/disp_x/heartbeat", "{}").status, 503);

  // The zone status is a console route, so a signed-in member is needed to get as far as the 503.
  // Its text is also longer than the one the display routes give.
  auto who = testfix::signedIn(store(), clock(), "a@example.com");
  auto o = testfix::makeOrg(store(), clock(), "Org");
  testfix::addMember(store(), clock(), who.user.ID, o.ID, "admin");
  auto z = client().get("/api/v2/zones/zone_x/status", who.headers());
  EXPECT_EQ(z.status, 503);
  EXPECT_EQ(errorOf(z), "this needs VELORA_DATABASE_URL (Postgres); the file store doesn't hold the domain model");
}

TEST_P(DisplayProtocolTest, ManifestForTheDisplaysSlot) {
  auto r = manifest();
  ASSERT_EQ(r.status, 200) << r.body;
  auto m = bodyOf(r);
  // "slotNo" first, then the zone manifest's members; the intervals are left
  // out while 0.
  EXPECT_EQ(m.begin().key(), "slotNo");
  EXPECT_EQ(m["slotNo"], 1);
  // "files" is a member too and would sort before "slotNo", so these position checks hold only
  // because the parsed object keeps the order in which the server wrote the members.
  EXPECT_EQ(std::next(m.begin()).key(), "zoneId");
  EXPECT_EQ(m["zoneId"], zone);
  EXPECT_EQ(m["resolution"]["source"], "default");
  EXPECT_FALSE(m.contains("syncIntervalSec"));
  EXPECT_FALSE(m.contains("heartbeatSec"));
  // Signing is off: the stored link as it is.
  ASSERT_EQ(m["files"].size(), 1u);
  EXPECT_EQ(m["files"][0]["url"], "https://media.example/poster.png?v=2");

  // The intervals are changed on the running service: 30 becomes syncIntervalSec and 15 becomes
  // heartbeatSec. The very next manifest has to show both, with heartbeatSec as the last member.
  svc->displays()->SetDisplaySyncIntervals(org, zone, 1, 30, 15);
  m = bodyOf(manifest());
  EXPECT_EQ(m["syncIntervalSec"], 30);
  EXPECT_EQ(m["heartbeatSec"], 15);
  EXPECT_EQ(std::prev(m.end()).key(), "heartbeatSec");
}

// A missing key, a wrong key and an unknown display all get the same status and text, so the
// answer does not tell the caller which part was wrong. The later steps cover key rotation and
// relay headers that come without their partner.
TEST_P(DisplayProtocolTest, DisplayKeyAndRelayHeadersAreChecked) {
  struct Case {
    const char* name;
    std::string id, key;
  } cases[] = {
      {"no key", displayID, ""},
      {"wrong key", displayID, "nope"},
      {"unknown display", "disp_0000000000000000", displayKey},
  };
  for (const auto& c : cases) {
    http::Headers h;
    // An empty key in the table means that the header is left out altogether, not sent with an
    // empty value.
    if (!c.key.empty()) h.set("X-Display-Key", c.key);
    auto m = client().get("/api/v2/displays/" + c.id + "/manifest", h);
    EXPECT_EQ(m.status, 401) << c.name;
    EXPECT_EQ(errorOf(m), "unknown or revoked display key") << c.name;
    auto b = client().post("/api/v2/displays/" + c.id + "/heartbeat", "{}", h);
    EXPECT_EQ(b.status, 401) << c.name;
  }
  // A revoked key (rotated away) is refused as well.
  const auto oldKey = displayKey;
  // Overwriting displayKey switches displayHeaders() and heartbeat() to the new key. The old one
  // must now get 401, while manifest() at the end of the test still gets 200.
  displayKey = svc->displays()->RotateDisplayKey(org, zone, 1).DeviceKey;
  http::Headers old;
  old.set("X-Display-Key", oldKey);
  EXPECT_EQ(client().get("/api/v2/displays/" + displayID + "/manifest", old).status, 401);

  // Only one relay header: the relay-box check refuses.
  auto h = displayHeaders();
  // The display key in h is valid, so the 403 can only come from the relay check and not from the
  // key check, which would answer 401.
  h.set("X-Halvo-Device-Id", "halvo_0000000000000000");
  EXPECT_EQ(client().get("/api/v2/displays/" + displayID + "/manifest", h).status, 403);
  http::Headers keyOnly;
  keyOnly.set("X-Halvo-Key", "whatever");
  EXPECT_EQ(heartbeat(R"({"manifestVersion":"v-1"})", keyOnly).status, 403);
  // The refused heartbeat must leave no trace. A display that has had no accepted heartbeat has an
  // empty SeenAt.
  EXPECT_FALSE(statusOfDisplay().SeenAt.has_value());
  EXPECT_EQ(manifest().status, 200);
}

TEST_P(DisplayProtocolTest, HeartbeatThroughARelayBoxIsMarked) {
  // Pairing has a fixed order: the start yields a code and a token, the claim ties the code to a
  // zone, and the poll with the token then returns the box's ID and key. Polling before the claim
  // could not yield the claimed box's ID.
  const auto pairing = svc->relayBoxes()->StartHalvoPairing("box", "aa:bb:cc:dd:ee:ff");
  const auto box = svc->relayBoxes()->ClaimHalvoDevice(org, zone, pairing.Code);
  const auto poll = svc->relayBoxes()->PollHalvoPairing(pairing.Token);
  ASSERT_EQ(poll.DeviceID, box.ID);
  http::Headers h;
  h.set("X-Halvo-Device-Id", box.ID);
  h.set("X-Halvo-Key", poll.Key);
  auto r = heartbeat(R"({"manifestVersion":"v-1","cacheStatus":"ok"})", h);
  EXPECT_EQ(r.status, 204) << r.body;
  auto st = statusOfDisplay();
  EXPECT_TRUE(st.ViaHalvo);
  EXPECT_EQ(st.ManifestVersion, "v-1");

  // Directly, the same heartbeat is not marked.
  EXPECT_EQ(heartbeat(R"({"manifestVersion":"v-2"})", {}).status, 204);
  // The mark belongs to the latest heartbeat and does not stick: the direct "v-2" heartbeat clears
  // what the relayed "v-1" had set.
  EXPECT_FALSE(statusOfDisplay().ViaHalvo);
}

TEST_P(DisplayProtocolTest, HeartbeatCarriesTheWaitingCommand) {
  // A body that does not decode is refused and nothing is stored.
  for (const char* bad : {"", "[", R"({"sceneSeq":"one"})"}) {
    auto r = heartbeat(bad, {});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(errorOf(r), "invalid JSON body") << bad;
  }
  EXPECT_FALSE(statusOfDisplay().SeenAt.has_value());

  // With no command waiting, the answer is a 204 that has neither a body nor a content type. This
  // first accepted heartbeat also reports the capability restartApp before the restart_app job is
  // created below.
  auto r = heartbeat(R"({"manifestVersion":"v-1","capabilities":["restartApp"]})", {});
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.header("Content-Type"), "");

  const auto created =
      svc->jobs()->CreateJob(org, "", "restart_app", "stuck", {displayID}, false, std::chrono::seconds(600));
  // Two rounds show that handing a command over does not use it up: until the display acknowledges
  // it, every heartbeat gets the same command again, with the state still "sent".
  for (int i = 0; i < 2; ++i) {
    r = heartbeat(R"({"manifestVersion":"v-1"})", {});
    ASSERT_EQ(r.status, 200) << r.body;
    auto b = bodyOf(r);
    EXPECT_EQ(b.begin().key(), "command");
    EXPECT_EQ(b["targetState"], "sent");
    const auto& c = b["command"];
    EXPECT_EQ(c["jobId"], created.job.ID);
    EXPECT_EQ(c["action"], "restart_app");
    EXPECT_EQ(c["reason"], "stuck");
    EXPECT_EQ(c["expiresAt"], created.job.ExpiresAt.rfc3339());
    EXPECT_FALSE(c.contains("displayId"));
    // Joining the member names in answer order pins the whole set: an extra, missing or moved
    // member changes the string and fails the test.
    std::string keys;
    for (const auto& item : c.items()) keys += item.key() + ",";
    EXPECT_EQ(keys, "action,expiresAt,jobId,reason,");
  }
  // Once the target is acknowledged nothing is waiting for this display, so the heartbeat goes
  // back to an empty 204.
  svc->jobs()->UpdateJobTargetState(org, created.job.ID, displayID, "acknowledged", "");
  EXPECT_EQ(heartbeat(R"({"manifestVersion":"v-1"})", {}).status, 204);
}

// The display fixture with the link-signing settings of privateKey() and
// the key pair "KTESTPAIR".
class SignedLinksTest : public DisplayProtocolTest {
 protected:
  // Virtual, so that a derived fixture can swap the key alone and keep the rest of configure(). By
  // default each call makes a new key.
  virtual std::string privateKey() const { return newRSAKeyPEM(); }
  void configure(config::Config& c) override {
    // The pair ID is set whatever privateKey() returns. An empty key therefore leaves one of the
    // two settings in place, which is the half-configured case tested below.
    c.CFKeyPairID = "KTESTPAIR";
    c.CFPrivateKey = privateKey();
  }
};

TEST_P(SignedLinksTest, SignedLinksKeepTheVersion) {
  auto first = bodyOf(manifest());
  // One second is enough to give a different signed link, because the signature depends on the
  // time. The version has to stay equal all the same, or each request would look like a new
  // manifest to the display.
  clock().advance(std::chrono::seconds(1));
  auto second = bodyOf(manifest());
  EXPECT_EQ(first["version"], second["version"]);
  const std::string url1 = first["files"][0]["url"], url2 = second["files"][0]["url"];
  EXPECT_NE(url1, url2);
  EXPECT_TRUE(url1.starts_with("https://media.example/poster.png?v=2&Policy=")) << url1;
  EXPECT_NE(url1.find("&Signature="), std::string::npos);
  EXPECT_NE(url1.find("&Key-Pair-Id=KTESTPAIR"), std::string::npos);
  // The preview is signed too.
  auto preview = bodyOf(client().get("/api/v2/zones/" + zone + "/manifest", admin.headers()));
  EXPECT_NE(preview["files"][0]["url"].get<std::string>().find("Key-Pair-Id=KTESTPAIR"), std::string::npos);
}

// Only one of the two settings: every signing request fails.
class HalfSignedLinksTest : public SignedLinksTest {
 protected:
  std::string privateKey() const override { return ""; }
};

// Both the display's manifest and the console preview fail with 500. Neither falls back to the
// unsigned link, which would hide a half-made configuration.
TEST_P(HalfSignedLinksTest, EverySigningRequestFails) {
  auto m = manifest();
  EXPECT_EQ(m.status, 500);
  EXPECT_EQ(errorOf(m), "could not sign media links");
  auto p = client().get("/api/v2/zones/" + zone + "/manifest", admin.headers());
  EXPECT_EQ(p.status, 500);
  EXPECT_EQ(errorOf(p), "could not sign media links");
}

// A key that does not read fails the same way.
class UnreadableKeyLinksTest : public SignedLinksTest {
 protected:
  std::string privateKey() const override { return "not a key"; }
};

// SetUp succeeds with such a key and the server answers requests. The bad key shows only when a
// manifest needs a signed link.
TEST_P(UnreadableKeyLinksTest, SigningFails) { EXPECT_EQ(manifest().status, 500); }

TEST_P(DisplayProtocolTest, ZoneManifestPreviewAtAnInstant) {
  // "%2B" is the encoded plus sign of the offset. 10:00 at +02:00 is 08:00 in UTC, and that is the
  // serverTime expected below.
  auto r = client().get("/api/v2/zones/" + zone + "/manifest?at=2027-03-10T10:00:00%2B02:00", admin.headers());
  ASSERT_EQ(r.status, 200) << r.body;
  auto m = bodyOf(r);
  EXPECT_EQ(m["serverTime"], "2027-03-10T08:00:00Z");
  EXPECT_EQ(m["files"][0]["url"], "https://media.example/poster.png?v=2");

  // The first value is the same instant as above but with a bare "+", which a query string decodes
  // to a space, so the time no longer parses. The second lacks the time of day and the third is no
  // date at all.
  for (const char* bad : {"2027-03-10T10:00:00+02:00", "2027-03-10", "soon"}) {
    auto b = client().get("/api/v2/zones/" + zone + "/manifest?at=" + bad, admin.headers());
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(errorOf(b), "at must be an RFC 3339 time") << bad;
  }
  EXPECT_EQ(client().get("/api/v2/zones/zone_0000000000000000/manifest", admin.headers()).status, 404);
}

TEST_P(DisplayProtocolTest, ZoneStatusListsTheSlots) {
  // The version is taken from a served manifest so that the heartbeat below can report the very
  // same one, which is what makes the slot count as in sync.
  const auto version = bodyOf(manifest())["version"].get<std::string>();
  auto r = client().get("/api/v2/zones/" + zone + "/status", admin.headers());
  ASSERT_EQ(r.status, 200) << r.body;
  auto s = bodyOf(r);
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(s["slots"].size(), 1u);
  // The display has just fetched its manifest and is still offline here: a heartbeat makes a slot
  // online, a manifest request does not.
  EXPECT_EQ(s["slots"][0]["online"], false);

  // The doubled braces are fmt's escape for literal ones, so only the inner {} takes the version.
  ASSERT_EQ(heartbeat(fmt::format(R"({{"manifestVersion":"{}"}})", version), {}).status, 204);
  s = bodyOf(client().get("/api/v2/zones/" + zone + "/status", admin.headers()));
  EXPECT_EQ(s["slots"][0]["online"], true);
  EXPECT_EQ(s["slots"][0]["inSync"], true);

  EXPECT_EQ(client().get("/api/v2/zones/zone_0000000000000000/status", admin.headers()).status, 404);
  EXPECT_EQ(client().get("/api/v2/zones/" + zone + "/status").status, 401);
}

// The server as the entry point runs it, its change feed listening once
// listen() is called: a display's manifest that memory holds is answered on
// the connection's own thread, the rest by the handler on a worker. The
// clock stands still, so two answers of one manifest carry the same time.
class HeldManifestTest : public DisplayProtocolTest {
 protected:
  // Keeps the base SetUp from starting the server, because this fixture serves it itself with the
  // inline hook added.
  bool serveOnSetUp() const override { return false; }
  void SetUp() override {
    DisplayProtocolTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Stopped before the server takes its first request, so that serverTime and signed links
    // cannot differ between the two answers that both() compares byte for byte.
    clock().stop();
    http::Handler routes = srv().Routes();
    harness().serve(std::move(routes), &Server::AnswersInline,
                    [this, held = srv().InlineAnswers()](http::ResponseWriter& w, http::Request& r) {
                      // Returning false passes the request on to the worker. trying is tested
                      // first, so while it is off held() is not called and cannot touch the
                      // response. Only requests that were really answered here are counted.
                      if (!trying || !held(w, r)) return false;
                      ++inlined;
                      return true;
                    });
  }
  // Assigning an empty jthread asks the old one to stop and joins it. That has to happen before
  // the base class takes the server down, since the thread uses its feed and the callback uses
  // this fixture.
  void TearDown() override {
    listener = {};
    DisplayProtocolTest::TearDown();
  }
  void listen() {
    // The callback is registered before the thread starts, so no word is missed. It runs on the
    // listener thread, hence the lock around heard.
    srv().feed()->watch(std::string(domain::kManifestChannel), {.heard = [this](const std::string& word) {
                                                                std::lock_guard lk(mu);
                                                                heard.insert(word);
                                                              }});
    listener = std::jthread([f = srv().feed()](std::stop_token st) { f->listen(st); });
    // PostgreSQL delivers a notification only to sessions already listening, so a test that wrote
    // earlier could lose its word. A failed ASSERT leaves just this helper, which is why callers
    // check HasFatalFailure() afterwards.
    ASSERT_TRUE(eventually([&] { return srv().feed()->listenCount() == 1; }, std::chrono::seconds(5)));
  }
  // Returns once the feed handed over every change committed before.
  void syncFeed() {
    // The number makes each word new ("sync-1", then "sync-2"), so a word left in heard by an
    // earlier call cannot end the wait too soon.
    const std::string word = fmt::format("sync-{}", ++syncs);
    // PostgreSQL delivers notifications in commit order. Once this word arrives, the words of all
    // earlier commits on the channel have been handed over too.
    harness().pg()->db()->exec("SELECT pg_notify($1, $2)", {std::string(domain::kManifestChannel), word});
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(mu);
      return heard.contains(word);
    }, std::chrono::seconds(5)));
  }

  // The request answered with the try on the connection's thread, then by
  // the worker alone: the same status, headers (but the date) and bytes.
  // A query after "?" in id goes after the path.
  testing::HttpResponse both(const std::string& what, const std::string& id, const http::Headers& h, bool wantInline) {
    // Without a "?" q is npos and the whole id goes into the path. An id of "disp_1?x=%00" becomes
    // "/api/v2/displays/disp_1/manifest?x=%00".
    const auto q = id.find('?');
    const std::string path =
        "/api/v2/displays/" + id.substr(0, q) + "/manifest" + (q == std::string::npos ? "" : id.substr(q));
    // The counter runs through the whole test, so the difference for this one request is what
    // counts.
    const int before = inlined;
    auto tried = client().get(path, h);
    EXPECT_EQ(inlined - before, wantInline ? 1 : 0) << what;
    // Turned off for the second request only and back on straight after it. The requests run one
    // after the other, so no other request sees the switch off.
    trying = false;
    auto worker = client().get(path, h);
    trying = true;
    EXPECT_EQ(tried.status, worker.status) << what;
    EXPECT_EQ(tried.body, worker.body) << what;
    auto fields = [](const testing::HttpResponse& r) {
      // Header names ignore case, and the date may change between the two requests, so it is
      // dropped. What remains has to match in order, name and value.
      auto all = r.headers.all();
      std::erase_if(all, [](const auto& f) { return strcasecmp(f.first.c_str(), "date") == 0; });
      return all;
    };
    EXPECT_EQ(fields(tried), fields(worker)) << what;
    return tried;
  }
  http::Headers keyed(const std::string& key) const {
    http::Headers h;
    h.set("X-Display-Key", key);
    return h;
  }
  // A body without a version, such as a refusal, gives an empty string instead of an exception.
  std::string versionOf(const testing::HttpResponse& r) { return bodyOf(r).value("version", ""); }

  // Atomic because the test thread and the connection's thread both use them. heard is guarded by
  // mu, while syncs stays on the test thread and needs neither.
  std::atomic<bool> trying{true};
  std::atomic<int> inlined{0};
  std::mutex mu;
  std::set<std::string> heard;
  int syncs = 0;
  // Declared last and so destroyed first: the thread is joined before mu and heard, which its
  // callback uses, go away.
  std::jthread listener;
};

TEST_P(HeldManifestTest, AHeldManifestIsAnsweredInlineWithTheWorkersBytesAndTheRestByTheWorker) {
  // Without a listening feed every request goes to the worker.
  EXPECT_EQ(both("feed not listening", displayID, displayHeaders(), false).status, 200);
  // Asking twice shows that an earlier answer by the worker is not enough. Without the feed the
  // server could not learn that a held manifest had gone stale.
  EXPECT_EQ(both("feed not listening, asked again", displayID, displayHeaders(), false).status, 200);

  listen();
  if (HasFatalFailure()) return;
  // The worker answers this one and leaves the manifest in memory, which is what lets the next
  // request be answered inline.
  EXPECT_EQ(both("first request since the feed listens", displayID, displayHeaders(), false).status, 200);
  const auto first = both("held", displayID, displayHeaders(), true);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(bodyOf(first)["files"][0]["url"], "https://media.example/poster.png?v=2");

  // What memory cannot answer is declined and answered as before.
  struct Case {
    const char* what;
    std::string id;
    http::Headers headers;
    int status;
  };
  // Both relay cases carry a valid display key for a manifest that is held, so the relay header
  // alone is what makes the inline path decline.
  http::Headers boxed = displayHeaders();
  boxed.set("X-Halvo-Device-Id", "halvo_0000000000000000");
  http::Headers boxKey = displayHeaders();
  boxKey.set("X-Halvo-Key", "whatever");
  for (const Case& c : std::vector<Case>{{"wrong key", displayID, keyed("nope"), 401},
                                         {"no key", displayID, {}, 401},
                                         {"unknown display", "disp_0000000000000000", displayHeaders(), 401},
                                         {"a relay box's ID", displayID, boxed, 403},
                                         {"a relay box's key", displayID, boxKey, 403},
                                         {"a query with U+0000", displayID + "?x=%00", displayHeaders(), 400}})
    EXPECT_EQ(both(c.what, c.id, c.headers, false).status, c.status) << c.what;

  // Still held after the refusals: a declined request does not push the manifest out of memory.
  EXPECT_EQ(both("held again", displayID, displayHeaders(), true).status, 200);

  // The counter moves with a write the feed tells of (no push): declined
  // until the worker has looked again.
  harness().pg()->db()->exec("UPDATE media SET name = name || ' again' WHERE org_id = $1", {org});
  // The wait is needed because the word comes on another connection. Without it the next request
  // might arrive first and still be answered from memory.
  syncFeed();
  if (HasFatalFailure()) return;
  EXPECT_EQ(both("counter moved", displayID, displayHeaders(), false).status, 200);
  EXPECT_EQ(both("held at the new counter", displayID, displayHeaders(), true).status, 200);

  // The feed's connection is lost: declined from then on.
  listener = {};
  EXPECT_EQ(both("feed stopped", displayID, displayHeaders(), false).status, 200);
}

// Links to sign: nothing is held, the worker signs them.
class SignedHeldManifestTest : public HeldManifestTest {
 protected:
  void configure(config::Config& c) override {
    c.CFKeyPairID = "KTESTPAIR";
    c.CFPrivateKey = newRSAKeyPEM();
  }
};

TEST_P(SignedHeldManifestTest, LinksToSignAreAnsweredByTheWorker) {
  listen();
  if (HasFatalFailure()) return;
  EXPECT_EQ(both("first request since the feed listens", displayID, displayHeaders(), false).status, 200);
  // For unsigned links this second request would be answered inline. both() still compares two
  // worker answers here, and the signed links match because the clock stands still.
  const auto signedAnswer = both("links to sign", displayID, displayHeaders(), false);
  EXPECT_NE(bodyOf(signedAnswer)["files"][0]["url"].get<std::string>().find("Key-Pair-Id=KTESTPAIR"),
            std::string::npos);
}

// A display told to reload asks again and gets the change, never the
// manifest held before it.
TEST_P(HeldManifestTest, AReloadIsFollowedByTheNewManifestNotTheHeldOne) {
  listen();
  if (HasFatalFailure()) return;
  domain::Media m = testfix::posterMedia("https://media.example/other.png", 8);
  const auto other = testfix::publishedProgram(*svc, org, zone, "Other", testfix::approvedMedia(*svc, org, m));
  // Index 0 is the new program and index 1 the default from SetUp. Taking round % 2 therefore
  // changes the default in each of the six rounds, and no write sets the value already there.
  const std::string programs[] = {other.ID, svc->sites()->GetZone(org, zone).DefaultProgramID};
  // Subscribed before the first change, so that no reload push can slip by unseen.
  auto pushes = srv().hub()->Subscribe(displayID);
  for (int round = 0; round < 6; ++round) {
    // Makes sure a manifest is in memory, because the next line demands an inline answer.
    manifest();
    const auto before = both("held before the change", displayID, displayHeaders(), true);
    auto set = client().put("/api/v2/zones/" + zone + "/default",
                            fmt::format(R"({{"programId":"{}"}})", programs[round % 2]), admin.headers());
    ASSERT_EQ(set.status, 200) << set.body;
    std::optional<hub::Event> e;
    // Events with other names are skipped. If none comes within 5 seconds, e is empty, the loop
    // ends and the ASSERT below reports the round.
    while ((e = pushes->nextFor(std::chrono::seconds(5))) && e->Name != "reload") {
    }
    ASSERT_TRUE(e) << "round " << round;
    // Asked right after the push, on purpose without syncFeed(): the old manifest must already be
    // out of use even if the database's word of the change is still on its way.
    const auto after = manifest();
    ASSERT_EQ(after.status, 200);
    EXPECT_NE(versionOf(after), versionOf(before)) << "round " << round;
    // Once the database's word of the change is in, the new one is held.
    syncFeed();
    if (HasFatalFailure()) return;
    // That word may have made the copy stored by the request above stale, so the worker gets one
    // more request before an inline answer is demanded.
    manifest();
    EXPECT_EQ(both("held after the change", displayID, displayHeaders(), true).body, after.body) << "round " << round;
  }
}

// GoogleTest does not pass an instantiation on to derived fixtures, so each fixture with tests of
// its own needs one. DisplayRoutesWithoutPostgres alone runs on the memory store, and the others
// need the domain service that comes with PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Stores, HeldManifestTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);
INSTANTIATE_TEST_SUITE_P(Stores, SignedHeldManifestTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);
INSTANTIATE_TEST_SUITE_P(Stores, SignedLinksTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);
INSTANTIATE_TEST_SUITE_P(Stores, HalfSignedLinksTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);
INSTANTIATE_TEST_SUITE_P(Stores, UnreadableKeyLinksTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);
INSTANTIATE_TEST_SUITE_P(Stores, DisplayRoutesWithoutPostgres, ::testing::Values(testfix::StoreKind::Mem),
                         testfix::storeKindName);
INSTANTIATE_TEST_SUITE_P(Stores, DisplayProtocolTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);

}  // namespace
}  // namespace velora::api
