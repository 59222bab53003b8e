// The version-2 control streams of displays and relay boxes through the real
// server on PostgreSQL (first events, replay of a waiting command, forwarding,
// pings, refusals) and the zone reload publisher.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/test_support.hpp"
#include "api/v2/command_payload.hpp"
#include "api/v2/control_streams.hpp"
#include "api/v2/reload.hpp"
#include "domain/displays_service.hpp"
#include "domain/errors.hpp"
#include "domain/heartbeats_service.hpp"
#include "domain/operator_jobs_service.hpp"
#include "domain/pairing_service.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"

namespace velora::api {
namespace {

using namespace std::chrono_literals;
using testfix::ApiTest;
using testfix::errorOf;
using testfix::StoreKind;

// Everything queued for a key so far, as "name data" lines.
// A site to create: only its name is set.
domain::Site siteNamed(const std::string& name) {
  // Starts from a default site, so every field except the name is left to CreateSite.
  domain::Site s;
  s.Name = name;
  return s;
}

std::vector<std::string> drain(const hub::QueuePtr& q) {
  // Events are popped, not copied, so the queue is empty afterwards and the next call on it shows
  // only what arrived in between. The tests rely on this to check one push at a time. An empty
  // queue gives an empty vector at once, with no waiting.
  std::vector<std::string> out;
  while (auto e = q->tryPop()) out.push_back(e->Name + " " + e->Data);
  return out;
}

// A writer that cannot flush: what a non-streaming transport gives.
class plainWriter : public http::ResponseWriter {
 public:
  http::Headers& header() override { return h_; }
  void writeHeader(int status) override {
    // The first status wins, as on a real connection where the status line cannot be taken back; a
    // later one is ignored.
    if (!status_) status_ = status;
  }
  void write(std::string_view data) override {
    // A body written with no status set counts as 200, so a test that expects 500 also proves that
    // the refusal set its status before its text.
    if (!status_) status_ = 200;
    body += data;
  }
  int status() const override { return status_; }
  // Nothing is pumped here: the source is closed at once, so a stream that got this far would end
  // instead of holding up the test.
  void forward(std::unique_ptr<http::EventSource> source, std::chrono::milliseconds) override { source->close(); }
  std::string body;

 private:
  http::Headers h_;
  // Zero means that no status has been written yet; both write methods test for it.
  int status_ = 0;
};

// Starts each test with two organisations: the first has two zones and a display bound to slot 1
// of "Lobby", the second has one zone of its own. The second zone and the second organisation are
// there to show who must not receive an event.
class DomainStreamsPgTest : public ApiTest {
 protected:
  // Short enough for a test to see a ping within its two-second wait. The same value goes to the
  // server and to the Streams object built by serveDisplayStream.
  static constexpr std::chrono::milliseconds kPing = 300ms;
  void parts(ServerParts& p) override { p.domainStreamPing = kPing; }
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so this one
    // must check for it and stop before it uses a store that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    org = testfix::makeOrg(store(), clock(), "A").ID;
    other = testfix::makeOrg(store(), clock(), "B").ID;
    auto site = svc().sites()->CreateSite(org, siteNamed("HQ"));
    // Three slots in one row, of which only slot 1 gets a display below. Tests use slot 2 as a
    // free slot and slot 4 as one off the canvas, so a change of size here changes their results.
    zone = svc().sites()->CreateZone(org, site.ID, "Lobby", {}, domain::GridCanvas(3, 1)).ID;
    zone2 = svc().sites()->CreateZone(org, site.ID, "Hall", {}, domain::GridCanvas(1, 1)).ID;
    auto otherSite = svc().sites()->CreateSite(other, siteNamed("Far"));
    otherZone = svc().sites()->CreateZone(other, otherSite.ID, "Far zone", {}, domain::GridCanvas(1, 1)).ID;
    display = svc().displays()->BindDisplay(org, zone, 1, "dev-1", "", "landscape");
  }

  domain::Service& svc() { return *srv().domain(); }
  pg::Pool& db() { return *harness().pg()->db(); }

  // A paired, active relay box of the organisation serving the zone; gives
  // its ID and key.
  std::pair<std::string, std::string> pairBox(const std::string& orgID, const std::string& zoneID) {
    // Pairing has two sides: the code lets the organisation claim the box for a zone, and the
    // token lets the box fetch its key. The poll comes after the claim because the key is wanted
    // for a box that is already claimed. Every call passes the same two arguments, and the tests
    // count on getting a separate box each time.
    auto start = svc().relayBoxes()->StartHalvoPairing("box", "aa:bb:cc:dd:ee:ff");
    auto box = svc().relayBoxes()->ClaimHalvoDevice(orgID, zoneID, start.Code);
    return {box.ID, svc().relayBoxes()->PollHalvoPairing(start.Token).Key};
  }

  // An online display that can do every action.
  void capable(const domain::Display& d) {
    // The tests call this before they create a display job. The names are in camel case, while the
    // jobs name their actions with underscores, as in restartApp and restart_app.
    domain::Heartbeat hb;
    hb.Capabilities = {"restartApp", "restartDevice", "shutdown", "syncCatalog"};
    svc().heartbeats()->RecordHeartbeat(false, d, hb);
  }

  http::Headers displayKey(const domain::Display& d) {
    http::Headers h;
    h.set("X-Display-Key", d.DeviceKey);
    return h;
  }
  http::Headers boxHeaders(const std::pair<std::string, std::string>& box) {
    // Both headers are needed: a request with the right key but no ID is answered with 401.
    http::Headers h;
    h.set("X-Halvo-Device-Id", box.first);
    h.set("X-Halvo-Key", box.second);
    return h;
  }
  std::string streamURL(const std::string& displayID) {
    return url("/api/v2/displays/" + displayID + "/control/stream");
  }
  // Looks at the first target only, which is enough because each job made here has one. A job
  // without targets would throw from at() and fail the test.
  std::string targetState(const std::string& jobID) { return svc().jobs()->GetJob(org, jobID).Targets.at(0).State; }

  // The display stream's row as the route table runs it: its guard, then
  // its handler.
  void serveDisplayStream(http::ResponseWriter& w, http::Request& r) {
    // Runs the handler without a connection, so that a test can pass in a writer that cannot
    // flush. The jobs service and the hub are those of the running server, so an effect on the hub
    // can be checked there.
    v2::Streams streams(srv().domain()->jobs(), srv().hub(), kPing);
    for (auto& row : streams.routes()) {
      if (row.name != "Streams::displayControlStream") continue;
      // When admit gives no caller it has already written its refusal to the writer, so the
      // handler is not run and the test reads the 401 from there.
      if (auto caller = srv().guards().admit(row, w, r)) row.handler(w, r, *caller);
      // Returns after the matching row even when the guard refused, so the failure below is
      // reported only when no row has that name.
      return;
    }
    ADD_FAILURE() << "no display stream row";
  }

  std::string org, other, zone, zone2, otherZone;
  domain::Display display;
};

TEST_P(DomainStreamsPgTest, DisplayStreamFirstEventsReplayAndForwarding) {
  capable(display);
  auto first = svc().jobs()->CreateJob(org, "", "restart_app", "first", {display.ID}, false, 0s).job;
  // Keeps the times of the two jobs apart, so that it is certain which one counts as the older and
  // is replayed first.
  std::this_thread::sleep_for(5ms);
  auto second = svc().jobs()->CreateJob(org, "", "sync_catalog", "second", {display.ID}, false, 0s).job;

  // Both jobs exist before the stream opens, so the command read below comes from the replay and
  // not from a live publish.
  testing::SseReader reader(streamURL(display.ID), displayKey(display));
  ASSERT_EQ(reader.waitStatus(), 200) << reader.body();
  auto h = reader.headers();
  EXPECT_EQ(h.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(h.get("Cache-Control"), "no-cache");
  // Tells nginx not to buffer the response; events held back in a proxy would reach the display
  // late.
  EXPECT_EQ(h.get("X-Accel-Buffering"), "no");
  auto reload = reader.next();
  // The reload is sent before the waiting command is looked up, so it comes first whether or not
  // there is one.
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->name, "reload");
  EXPECT_EQ(reload->data, "{}");
  auto cmd = reader.next();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->name, "command");
  // Compared as a whole string, so the order of the keys (action, expiresAt, jobId, reason) and
  // the time format are checked too.
  EXPECT_EQ(cmd->data, R"({"action":"restart_app","expiresAt":")" + first.ExpiresAt.rfc3339() +
                           R"(","jobId":")" + first.ID + R"(","reason":"first"})");
  // Looking up the pending target also marks it as sent. One connect replays one command, so the
  // second job stays queued until the next connect.
  EXPECT_EQ(targetState(first.ID), "sent");
  EXPECT_EQ(targetState(second.ID), "queued");

  // Published events are forwarded as they are; pings carry whole seconds.
  srv().hub()->Publish(display.ID, "reload", R"({"immediate":false})");
  // Waits by name because a ping, due every 300 ms, may arrive before the published event.
  auto pushed = reader.waitFor("reload");
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->name + " " + pushed->data, R"(reload {"immediate":false})");
  // With nothing else published, the next event has to be a ping; two seconds leave ample room for
  // a period of 300 ms.
  auto ping = reader.next(2s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->name, "ping");
  // A Unix time in whole seconds has ten digits, while one in milliseconds has thirteen and would
  // not match.
  EXPECT_TRUE(std::regex_match(ping->data, std::regex(R"(\{"t":\d{10}\})"))) << ping->data;

  reader.disconnect();
  // The server notices a closed connection a little later, so this polls up to 100 times at 20 ms,
  // about two seconds in all, and stops as soon as the key has no listener.
  for (int i = 0; i < 100 && srv().hub()->Online(display.ID); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(srv().hub()->Online(display.ID));

  // The next connect offers the other waiting command: marking the first
  // "sent" made it the younger one.
  testing::SseReader again(streamURL(display.ID), displayKey(display));
  // The first job is marked sent but not finished, so it can still be offered; which of the two
  // comes now depends on their order, as described above.
  ASSERT_TRUE(again.waitFor("reload"));
  auto next = again.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->name, "command");
  EXPECT_NE(next->data.find(second.ID), std::string::npos) << next->data;
  EXPECT_EQ(targetState(second.ID), "sent");
}

TEST_P(DomainStreamsPgTest, ExpiredCommandIsNotReplayedAndTwoStreamsShareAKey) {
  capable(display);
  auto job = svc().jobs()->CreateJob(org, "", "restart_app", "late", {display.ID}, false, 0s).job;
  // The expiry is moved into the past directly in the database, by the database's own clock, which
  // avoids waiting for a real expiry. The state is left alone, so the job is still queued and only
  // its expiry can keep it from being replayed.
  db().exec("UPDATE operator_job SET expires_at = now() - interval '1 second' WHERE id = $1", {job.ID});

  testing::SseReader a(streamURL(display.ID), displayKey(display));
  testing::SseReader b(streamURL(display.ID), displayKey(display));
  // A stream subscribes before it sends its first event. Once both reloads have been read, both
  // streams are therefore subscribed, and the marker published below cannot be missed by either.
  for (auto* r : {&a, &b}) {
    auto first = r->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "reload");
  }
  // Neither connect took the expired job: a replay would have marked it as sent.
  EXPECT_EQ(targetState(job.ID), "queued");
  // The marker comes right after the reload: no command was replayed.
  srv().hub()->Publish(display.ID, "command", R"({"marker":1})");
  // A replayed command would have been sent before the marker and would be returned here in its
  // place. Checking both readers also shows that one publish reaches every stream on the key, not
  // just one of them.
  for (auto* r : {&a, &b}) {
    auto ev = r->waitFor("command");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->name + " " + ev->data, R"(command {"marker":1})");
  }
}

TEST_P(DomainStreamsPgTest, DisplayStreamRefusals) {
  // Without the key, 401 comes before the flush check.
  {
    plainWriter w;
    http::Request r("GET", "/api/v2/displays/" + display.ID + "/control/stream");
    // No router has matched the path here, so the guard would find no display ID unless it is set
    // by hand.
    r.setPathValue("displayId", display.ID);
    serveDisplayStream(w, r);
    EXPECT_EQ(w.status(), 401);
    EXPECT_NE(w.body.find("unknown or revoked display key"), std::string::npos) << w.body;
  }
  {
    plainWriter w;
    http::Request r("GET", "/api/v2/displays/" + display.ID + "/control/stream", displayKey(display));
    r.setPathValue("displayId", display.ID);
    serveDisplayStream(w, r);
    // The key is right this time, so the guard lets the request through and the handler itself
    // refuses, because the writer cannot stream.
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body, testfix::refusalBody("streaming unsupported"));
    // The refusal comes before the hub subscription, so a failed connect does not make the display
    // look online.
    EXPECT_FALSE(srv().hub()->Online(display.ID));
  }

  auto wrong = displayKey(display);
  // Changes the first character and keeps the length: a key starting with 0 gets a 1, any other
  // first character becomes 0. "0a3" turns into "1a3" and "7a3" into "0a3", so the result differs
  // from the real key whatever that is.
  wrong.set("X-Display-Key", (display.DeviceKey[0] == '0' ? "1" : "0") + display.DeviceKey.substr(1));
  auto res = client().get("/api/v2/displays/" + display.ID + "/control/stream", wrong);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(errorOf(res), "unknown or revoked display key");
  // The key in the query is not read.
  res = client().get("/api/v2/displays/" + display.ID + "/control/stream?key=" + display.DeviceKey);
  EXPECT_EQ(res.status, 401);

  // Relay headers that do not prove a box serving the zone are refused.
  auto otherBox = pairBox(org, zone2);
  // The display key stays right and the box's key is genuine, so the 403 below can only come from
  // the zone: this box serves the second zone, not the display's.
  auto h = displayKey(display);
  h.set("X-Halvo-Device-Id", otherBox.first);
  h.set("X-Halvo-Key", otherBox.second);
  res = client().get("/api/v2/displays/" + display.ID + "/control/stream", h);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(errorOf(res), "this HALVO box is not assigned to this zone");

  // Through a box that serves the zone the stream opens.
  auto box = pairBox(org, zone);
  // Only the box changes from the refused request above; the display key in these headers is the
  // same.
  h.set("X-Halvo-Device-Id", box.first);
  h.set("X-Halvo-Key", box.second);
  testing::SseReader through(streamURL(display.ID), h);
  EXPECT_EQ(through.waitStatus(), 200) << through.body();
}

TEST_P(DomainStreamsPgTest, HalvoStreamReplaysOnlyTheBoxsOwnCommand) {
  auto box = pairBox(org, zone);
  capable(display);
  // A display command of the box's zone waits too; it is never replayed here.
  svc().jobs()->CreateJob(org, "", "restart_app", "display", {display.ID}, false, 0s);

  testing::SseReader reader(url("/api/v2/halvo/control/stream"), boxHeaders(box));
  ASSERT_EQ(reader.waitStatus(), 200) << reader.body();
  auto first = reader.next();
  ASSERT_TRUE(first);
  // The first reload carries an empty object. Those from the zone publisher have an "immediate"
  // field, which tells the two apart in the checks below.
  EXPECT_EQ(first->name + " " + first->data, "reload {}");
  srv().hub()->Publish("halvo:" + box.first, "reload", R"({"immediate":true})");
  auto ev = reader.waitFor("reload");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name + " " + ev->data, R"(reload {"immediate":true})");
  // Closed before the box's job is made, so that the second stream has to find the command
  // waiting.
  reader.disconnect();

  auto own = svc().jobs()->CreateHalvoJob(org, "", "restart it", 0s, {box.first}).job;
  testing::SseReader again(url("/api/v2/halvo/control/stream"), boxHeaders(box));
  ASSERT_TRUE(again.waitFor("reload"));
  auto cmd = again.next();
  ASSERT_TRUE(cmd);
  // The display's job was made earlier and belongs to the same zone, yet the command that arrives
  // is the one aimed at the box.
  EXPECT_EQ(cmd->name, "command");
  // CreateHalvoJob is given no action, only the reason "restart it"; the action in the payload is
  // set by the service.
  EXPECT_EQ(cmd->data, R"({"action":"restart_halvo_service","expiresAt":")" + own.ExpiresAt.rfc3339() +
                           R"(","jobId":")" + own.ID + R"(","reason":"restart it"})");
  EXPECT_EQ(targetState(own.ID), "sent");

  // Wrong key, missing ID, revoked box: 401.
  auto bad = boxHeaders(box);
  bad.set("X-Halvo-Key", "nope");
  EXPECT_EQ(errorOf(client().get("/api/v2/halvo/control/stream", bad)), "this HALVO box's key was refused");
  http::Headers noID;
  noID.set("X-Halvo-Key", box.second);
  EXPECT_EQ(client().get("/api/v2/halvo/control/stream", noID).status, 401);
  // The box's ID and key stay the same as in the streams that opened above; the revocation alone
  // turns the answer into 401.
  svc().relayBoxes()->RevokeHalvoDevice(org, box.first);
  EXPECT_EQ(client().get("/api/v2/halvo/control/stream", boxHeaders(box)).status, 401);
}

// A command made on another process waits in the database while its
// notification is still on the way: the stream that opens meanwhile reads it
// and sends it, and the notification that then arrives is not sent again.
TEST_P(DomainStreamsPgTest, AReplayedCommandIsNotSentAgainWhenItsPublishArrivesAfterIt) {
  auto box = pairBox(org, zone);
  capable(display);
  // Both jobs are made before any stream opens, so each stream below reads its command from the
  // database.
  const auto displayJob = svc().jobs()->CreateJob(org, "", "restart_app", "now", {display.ID}, false, 0s).job;
  const auto boxJob = svc().jobs()->CreateHalvoJob(org, "", "update", 0s, {box.first}).job;
  // The key is where the hub delivers: the plain ID for a display, the ID after "halvo:" for a
  // box. The same steps run for both, since both streams share serveDomainStream.
  struct Case {
    std::string what, path, key;
    http::Headers headers;
    domain::Job job;
  };
  for (const auto& c : {Case{"display", "/api/v2/displays/" + display.ID + "/control/stream", display.ID,
                             displayKey(display), displayJob},
                        Case{"box", "/api/v2/halvo/control/stream", "halvo:" + box.first, boxHeaders(box), boxJob}}) {
    SCOPED_TRACE(c.what);
    testing::SseReader reader(url(c.path), c.headers);
    ASSERT_TRUE(reader.waitFor("reload"));
    auto cmd = reader.next();
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->name, "command");
    // Built from the job as it was returned on creation, while the stream builds its text from the
    // job it reads back. The stream hands the whole event to dropEcho, so the two texts must agree
    // byte for byte, the expiry time included, or the echo would not be recognised.
    const std::string published = v2::commandPayload(c.job.ID, c.job.Action, c.job.Reason, c.job.ExpiresAt);
    EXPECT_EQ(cmd->data, published);
    // As the change feed hands it over: the job's publish, then a later one.
    srv().hub()->Deliver(c.key, "command", published);
    srv().hub()->Deliver(c.key, "command", R"({"marker":1})");
    // The job's own publish was delivered before the marker. Had it not been dropped, it would be
    // returned here first; getting the marker also shows that dropping the echo does not hold back
    // later commands.
    auto next = reader.waitFor("command");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->data, R"({"marker":1})");
  }
}

TEST_P(DomainStreamsPgTest, PushReloadToZone) {
  // Slot 2 gets settings but no device. It is still a display of the zone, so a reload is
  // published under its ID too.
  auto unbound = svc().displays()->SetDisplaySettings(org, zone, 2, "", "landscape");
  auto elsewhere = svc().displays()->BindDisplay(org, zone2, 1, "dev-2", "", "landscape");
  // This box ends up serving both zones of the organisation, which the test of two pushes further
  // down needs.
  auto both = pairBox(org, zone);
  svc().relayBoxes()->AssignHalvoDeviceZone(org, both.first, zone2);
  auto onlyZone2 = pairBox(org, zone2);
  auto revoked = pairBox(org, zone);
  svc().relayBoxes()->RevokeHalvoDevice(org, revoked.first);
  auto foreign = pairBox(other, otherZone);

  auto& hub = *srv().hub();
  // Plain hub subscriptions get no first reload, unlike a control stream, and they are made after
  // the setup, so the queues hold only what is pushed below.
  auto qDisplay = hub.Subscribe(display.ID);
  auto qUnbound = hub.Subscribe(unbound.ID);
  auto qElsewhere = hub.Subscribe(elsewhere.ID);
  auto qBoth = hub.Subscribe("halvo:" + both.first);
  auto qOnly2 = hub.Subscribe("halvo:" + onlyZone2.first);
  auto qRevoked = hub.Subscribe("halvo:" + revoked.first);
  auto qForeign = hub.Subscribe("halvo:" + foreign.first);

  // An empty zone ID returns before anything is published. The queues are not read until after the
  // next push, so finding exactly one reload in each also proves that this call sent none.
  v2::pushReloadToZone(srv().domain()->displays().get(), srv().domain()->relayBoxes().get(), *srv().hub(), org, "", true);
  v2::pushReloadToZone(srv().domain()->displays().get(), srv().domain()->relayBoxes().get(), *srv().hub(), org, zone, true);
  const std::vector<std::string> immediate = {R"(reload {"immediate":true})"};
  EXPECT_EQ(drain(qDisplay), immediate);
  EXPECT_EQ(drain(qUnbound), immediate);
  EXPECT_EQ(drain(qBoth), immediate);
  // These four cover the ways to be left out: a display of another zone, a box of another zone, a
  // revoked box, and a box of another organisation.
  EXPECT_TRUE(drain(qElsewhere).empty());
  EXPECT_TRUE(drain(qOnly2).empty());
  EXPECT_TRUE(drain(qRevoked).empty());
  EXPECT_TRUE(drain(qForeign).empty());

  // Two zones served by one box: two reloads.
  v2::pushReloadToZone(srv().domain()->displays().get(), srv().domain()->relayBoxes().get(), *srv().hub(), org, zone, false);
  v2::pushReloadToZone(srv().domain()->displays().get(), srv().domain()->relayBoxes().get(), *srv().hub(), org, zone2, false);
  // Reloads are not merged: the box gets one for each zone pushed. The boxes and displays of the
  // second zone alone get one.
  EXPECT_EQ(drain(qBoth).size(), 2u);
  EXPECT_EQ(drain(qOnly2), std::vector<std::string>{R"(reload {"immediate":false})"});
  EXPECT_EQ(drain(qElsewhere), std::vector<std::string>{R"(reload {"immediate":false})"});

  // When the zone's displays cannot be listed, the boxes serving it still
  // hear of it (here a link to a zone the organisation does not own).
  db().exec("INSERT INTO halvo_device_zone (halvo_device_id, zone_id) VALUES ($1, $2)", {both.first, otherZone});
  // Listing the displays throws for a zone of another organisation. The publisher swallows that
  // and goes on to the boxes, which it picks by their status and their linked zones.
  v2::pushReloadToZone(srv().domain()->displays().get(), srv().domain()->relayBoxes().get(), *srv().hub(), org, otherZone,
                       true);
  // The two earlier reloads were drained above, so this is exactly the one from the last push.
  EXPECT_EQ(drain(qBoth), immediate);
}

// A display key replaced or dropped, the kiosk flag, the zone's programs and
// its canvas changed through the console reload the active boxes that serve
// the zone (what they allow on their LAN follows), and no one else; a
// refused change sends nothing.
TEST_P(DomainStreamsPgTest, ChangesTheBoxesEnforceReloadTheBoxesOfTheZone) {
  // The changes go through the console's HTTP routes, so they need a signed-in user who is an
  // admin of the organisation.
  auto admin = testfix::signedIn(store(), clock(), "admin@example.com");
  testfix::addMember(store(), clock(), admin.user.ID, org, "admin");
  auto box = pairBox(org, zone);
  auto onlyZone2 = pairBox(org, zone2);
  auto revoked = pairBox(org, zone);
  svc().relayBoxes()->RevokeHalvoDevice(org, revoked.first);

  auto& hub = *srv().hub();
  auto qDisplay = hub.Subscribe(display.ID);
  auto qBox = hub.Subscribe("halvo:" + box.first);
  auto qOnly2 = hub.Subscribe("halvo:" + onlyZone2.first);
  auto qRevoked = hub.Subscribe("halvo:" + revoked.first);
  const std::string slots = "/api/v2/zones/" + zone + "/displays/";
  // Gives back only the status; the effect of a change is read from the queues.
  const auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    return client().request(method, path, body, admin.headers()).status;
  };
  const std::vector<std::string> reload = {R"(reload {"immediate":false})"};

  // The waiting screen's code is used by the row that claims slot 2.
  const auto screen = svc().pairings()->StartPairing("lobby screen");
  // Made through the service and not through a route. The first row expects exactly one reload, so
  // this call must leave none in the box's queue.
  const std::string program = svc().programs()->CreateProgram(org, zone, "Tour").ID;
  const std::string programDoc =
      R"({"title":"Tour","loop":true,"emptySlotPolicy":"blank","scenes":[{"seq":1,"durationSec":10,)"
      R"("transition":"cut","placements":[]}]})";
  // The rows run in order on shared state. Slot 1 is rotated while bound, then unbound, and only
  // then refused as empty; slot 2 is bound before it is claimed. The program is deleted after its
  // other changes. The canvas grows to four columns last, because slot 4 has to be off the canvas
  // when the row before tries to bind it.
  struct Case {
    std::string what, method, path, body;
    int status;
    // Not the same as success: the change of intervals is answered with 200 but sends no reload,
    // as the boxes enforce nothing that depends on it.
    bool reloads;
  } cases[] = {
      {"kiosk on", "PUT", "/api/v2/displays/" + display.ID + "/kiosk", R"({"isKiosk":true})", 200, true},
      {"kiosk off", "PUT", "/api/v2/displays/" + display.ID + "/kiosk", R"({"isKiosk":false})", 200, true},
      {"kiosk of no display", "PUT", "/api/v2/displays/disp_none/kiosk", R"({"isKiosk":true})", 404, false},
      {"program saved", "PUT", "/api/v2/programs/" + program, programDoc, 200, true},
      {"program published", "POST", "/api/v2/programs/" + program + "/publish", "", 200, true},
      {"no such program", "POST", "/api/v2/programs/prg_none/publish", "", 404, false},
      {"program deleted", "DELETE", "/api/v2/programs/" + program, "", 204, true},
      {"rotate", "POST", slots + "1/rotate-key", "", 200, true},
      {"bind a new slot", "PUT", slots + "2", R"({"deviceId":"dev-2"})", 200, true},
      {"unbind", "PUT", slots + "1", "{}", 200, true},
      {"claim a bound slot", "POST", "/api/v2/zones/" + zone + "/pair",
       R"({"code":")" + screen.Code + R"(","slotNo":2})", 200, true},
      {"rotate an empty slot", "POST", slots + "1/rotate-key", "", 400, false},
      {"bind off the canvas", "PUT", slots + "4", R"({"deviceId":"dev-4"})", 400, false},
      {"intervals", "PUT", slots + "2/sync", R"({"syncIntervalSec":30})", 200, false},
      {"canvas", "PUT", "/api/v2/zones/" + zone + "/canvas", R"({"columns":4,"rows":1})", 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(call(c.method, c.path, c.body), c.status);
    // Compares the whole list, so a second reload for one change fails as well. Draining does not
    // wait, so the reload must be published by the time the response arrives; it also empties the
    // queue for the next row.
    EXPECT_EQ(drain(qBox), c.reloads ? reload : std::vector<std::string>{});
    // These changes reload the boxes only, so even the display in the changed slot hears nothing
    // on its own key.
    EXPECT_TRUE(drain(qDisplay).empty());
    EXPECT_TRUE(drain(qOnly2).empty());
    EXPECT_TRUE(drain(qRevoked).empty());
  }
}

// Replay and job states live in the database, so this suite runs on the PostgreSQL store alone.
INSTANTIATE_TEST_SUITE_P(Stores, DomainStreamsPgTest, ::testing::Values(StoreKind::Postgres),
                         testfix::storeKindName);

// Without PostgreSQL both streams answer the device routes' 503.
class DomainStreamsMemTest : public ApiTest {};

TEST_P(DomainStreamsMemTest, NeedsPostgres) {
  // The requests carry no key at all and still get 503 instead of 401, so the need for PostgreSQL
  // is checked before the caller.
  for (const char* path : {"/api/v2/displays/disp_1/control/stream", "/api/v2/halvo/control/stream"}) {
    auto res = client().get(path);
    EXPECT_EQ(res.status, 503) << path;
    EXPECT_EQ(errorOf(res), "this needs VELORA_DATABASE_URL (Postgres)") << path;
  }
  v2::pushReloadToZone(nullptr, nullptr, *srv().hub(), "org", "zone", true);  // nothing to do, nothing thrown
}

INSTANTIATE_TEST_SUITE_P(Stores, DomainStreamsMemTest, ::testing::Values(StoreKind::Mem), testfix::storeKindName);

}  // namespace
}  // namespace velora::api
