// Operator jobs through the real server on PostgreSQL: the operator guard and
// role rules, job creation with live delivery (display, relay boxes serving
// its zone, relay-box jobs), the fleet view, job reads, the job event stream
// and the acknowledgements of displays and relay boxes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/test_support.hpp"
#include "domain/displays_service.hpp"
#include "domain/errors.hpp"
#include "domain/heartbeats_service.hpp"
#include "domain/operator_jobs_service.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"

namespace velora::api {
namespace {

using namespace std::chrono_literals;
using testfix::ApiTest;
using testfix::bodyOf;
using testfix::errorOf;
using testfix::Person;
using testfix::StoreKind;

// A site to create: only its name is set.
domain::Site siteNamed(const std::string& name) {
  domain::Site s;
  s.Name = name;
  return s;
}

// Takes what is queued at this moment without waiting, each event as its name, a space and its
// data. This works right after an HTTP answer because the handlers publish before they write their
// response. The events are consumed, so a second call shows only what came in between.
std::vector<std::string> drain(const hub::QueuePtr& q) {
  std::vector<std::string> out;
  while (auto e = q->tryPop()) out.push_back(e->Name + " " + e->Data);
  return out;
}

// Sets up an organisation with an admin, an editor and a viewer, and one zone holding three
// displays, plus a second organisation that owns nothing at first. No display has sent a heartbeat
// yet, so each test decides through heartbeat() which displays are online and what they can do.
class DomainJobsTest : public ApiTest {
 protected:
  // The short ping interval lets the stream test see a ping well inside its wait of two seconds.
  void parts(ServerParts& p) override { p.domainStreamPing = 300ms; }
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or a fatal assertion in the base class only returns from that function, so it has to
    // be checked here before the store and the server are used.
    if (IsSkipped() || HasFatalFailure()) return;
    org = testfix::makeOrg(store(), clock(), "A").ID;
    other = testfix::makeOrg(store(), clock(), "B").ID;
    // The people join org, so org has to be set before these calls.
    admin = person("admin");
    editor = person("editor");
    viewer = person("viewer");
    auto site = svc().sites()->CreateSite(org, siteNamed("HQ"));
    zone = svc().sites()->CreateZone(org, site.ID, "Lobby", {}, domain::GridCanvas(3, 1)).ID;
    // Slots count from 1 and the vector from 0, so displays[0] is slot 1, "dev-1", and displays[2]
    // fills the last place of the 3 by 1 canvas.
    for (int slot = 1; slot <= 3; ++slot) {
      displays.push_back(
          svc().displays()->BindDisplay(org, zone, slot, "dev-" + std::to_string(slot), "", "landscape"));
    }
  }

  domain::Service& svc() { return *srv().domain(); }
  pg::Pool& db() { return *harness().pg()->db(); }

  Person person(const std::string& role) {
    auto p = testfix::signedIn(store(), clock(), role + "@example.com");
    testfix::addMember(store(), clock(), p.user.ID, org, role);
    return p;
  }

  void heartbeat(const domain::Display& d, std::vector<std::string> caps) {
    domain::Heartbeat hb;
    hb.Capabilities = std::move(caps);
    svc().heartbeats()->RecordHeartbeat(false, d, hb);
  }

  // Goes through the whole pairing: the start gives a code and a token, the claim with the code
  // ties the box to an organisation and a zone, and the poll with the token then yields the key.
  // The poll has to follow the claim. Returns the box's ID first and its key second.
  std::pair<std::string, std::string> pairBox(const std::string& orgID, const std::string& zoneID) {
    auto start = svc().relayBoxes()->StartHalvoPairing("box", "");
    auto box = svc().relayBoxes()->ClaimHalvoDevice(orgID, zoneID, start.Code);
    return {box.ID, svc().relayBoxes()->PollHalvoPairing(start.Token).Key};
  }

  testing::HttpResponse createJob(const Person& p, const json::Value& body) {
    return client().post("/api/v2/operator/jobs", json::encode(body), p.headers());
  }

  // Path and key both come from the display passed in, so a test can send a wrong key by changing
  // a copy of it.
  testing::HttpResponse ackDisplay(const domain::Display& d, const std::string& body) {
    http::Headers h;
    h.set("X-Display-Key", d.DeviceKey);
    return client().post("/api/v2/displays/" + d.ID + "/job-ack", body, h);
  }

  // Without a code the "errorCode" member is left out altogether; the handler then reads it as
  // empty, and the job's event still carries it as "".
  std::string ack(const std::string& jobID, const std::string& result, const std::string& code = "") {
    json::Value b = {{"jobId", jobID}, {"result", result}};
    if (!code.empty()) b["errorCode"] = code;
    return json::encode(b);
  }

  std::string org, other, zone;
  Person admin, editor, viewer;
  std::vector<domain::Display> displays;
};

TEST_P(DomainJobsTest, CreateDeliversToDisplayAndServingBoxes) {
  const auto& [d1, d2, d3] = std::tie(displays[0], displays[1], displays[2]);
  heartbeat(d1, {"restartApp"});
  heartbeat(d3, {"syncCatalog"});  // online, lacks the capability; d2 is offline
  auto boxA = pairBox(org, zone);
  auto boxB = pairBox(org, zone);
  auto revoked = pairBox(org, zone);
  // The revoked box keeps the matching zone, so only its status can keep the command away from it.
  svc().relayBoxes()->RevokeHalvoDevice(org, revoked.first);

  auto& hub = *srv().hub();
  // The queues have to exist before the job is created, because delivery happens inside the
  // request.
  auto q1 = hub.Subscribe(d1.ID);
  auto qA = hub.Subscribe("halvo:" + boxA.first);
  auto qB = hub.Subscribe("halvo:" + boxB.first);
  auto qRevoked = hub.Subscribe("halvo:" + revoked.first);

  // For this action the handler passes on only the display IDs. The box named here is therefore
  // not a target; it gets the command because it serves the zone, just like boxB, which is not
  // named.
  auto res = createJob(admin, {{"action", "restart_app"},
                               {"targetDisplayIds", {d1.ID, d2.ID, d3.ID}},
                               {"targetHalvoDeviceIds", {boxA.first}},
                               {"reason", "stuck"},
                               {"deferUntilIdle", true}});
  ASSERT_EQ(res.status, 202) << res.body;
  auto body = bodyOf(res);
  // The comparison is sensitive to order: the excluded displays are expected as the request listed
  // them, the offline one and then the one lacking the capability.
  EXPECT_EQ(body["excluded"], json::Value({d2.ID, d3.ID}));
  const auto& job = body["job"];
  EXPECT_EQ(job["orgId"], org);
  EXPECT_EQ(job["actorUserId"], admin.user.ID);
  EXPECT_EQ(job["deferUntilIdle"], true);
  ASSERT_EQ(job["targets"].size(), 1u);
  EXPECT_EQ(job["targets"][0]["displayId"], d1.ID);
  EXPECT_EQ(job["targets"][0]["state"], "queued");
  auto created = *timeutil::parseRFC3339(job["createdAt"].get<std::string>());
  auto expires = *timeutil::parseRFC3339(job["expiresAt"].get<std::string>());
  // The request has no "ttlSeconds", which reads as 0 and stands for the default lifetime of 15
  // minutes.
  EXPECT_EQ(expires - created, std::chrono::microseconds(15min));

  const std::string jobID = job["id"];
  // The payload is compared as text, so key order and spacing count. The expiry is copied from the
  // response, which makes the stream and the answer agree to the last digit.
  const std::string payload = R"({"action":"restart_app","expiresAt":")" + job["expiresAt"].get<std::string>() +
                              R"(","jobId":")" + jobID + R"(","reason":"stuck"})";
  // The copy for a box also carries "displayId", since one zone can hold several displays. In key
  // order it falls between "action" and "expiresAt".
  const std::string forwarded = R"({"action":"restart_app","displayId":")" + d1.ID + R"(","expiresAt":")" +
                                job["expiresAt"].get<std::string>() + R"(","jobId":")" + jobID +
                                R"(","reason":"stuck"})";
  EXPECT_EQ(drain(q1), std::vector<std::string>{"command " + payload});
  // Exactly one event is expected, so naming boxA in the request must not lead to a second
  // delivery.
  EXPECT_EQ(drain(qA), std::vector<std::string>{"command " + forwarded});
  EXPECT_EQ(drain(qB), std::vector<std::string>{"command " + forwarded});
  EXPECT_TRUE(drain(qRevoked).empty());
  // Delivery leaves the stored state alone.
  EXPECT_EQ(svc().jobs()->GetJob(org, jobID).Targets.at(0).State, "queued");

  // Every display eligible: "excluded" is null; a lifetime of 60 s.
  res = createJob(admin, {{"action", "restart_app"}, {"targetDisplayIds", {d1.ID}}, {"reason", "x"},
                          {"ttlSeconds", 60}});
  ASSERT_EQ(res.status, 202) << res.body;
  body = bodyOf(res);
  EXPECT_TRUE(body["excluded"].is_null());
  created = *timeutil::parseRFC3339(body["job"]["createdAt"].get<std::string>());
  expires = *timeutil::parseRFC3339(body["job"]["expiresAt"].get<std::string>());
  EXPECT_EQ(expires - created, std::chrono::microseconds(60s));
}

TEST_P(DomainJobsTest, RolesAndRefusals) {
  // Every display supports every display action used here, so the outcomes below depend on the
  // role and the action alone.
  for (const auto& d : displays) heartbeat(d, {"restartApp", "restartDevice", "shutdown", "syncCatalog"});
  auto box = pairBox(org, zone);
  // Names a display and a box together, so that one body fits all actions; the handler uses the
  // list that belongs to the action and ignores the other.
  auto body = [&](const std::string& action) {
    return json::Value{{"action", action},
                       {"targetDisplayIds", {displays[0].ID}},
                       {"targetHalvoDeviceIds", {box.first}},
                       {"reason", "why"}};
  };
  struct Case {
    const Person* who;
    const char* action;
    int status;
    // An empty text means that only the status is checked.
    const char* error;
  };
  // The editor's three refusals come from the handler itself, before the service is called.
  // "reboot" is not among the actions the handler checks, so it reaches CreateJob and comes back
  // as a domain error with status 400.
  const Case cases[] = {
      {&editor, "restart_app", 202, ""},
      {&editor, "sync_catalog", 202, ""},
      {&editor, "restart_device", 403, "restarting or shutting down a device needs an org admin"},
      {&editor, "shutdown", 403, "restarting or shutting down a device needs an org admin"},
      {&editor, "restart_halvo_service", 403, "restarting an HALVO box needs an org admin"},
      {&admin, "restart_device", 202, ""},
      {&admin, "shutdown", 202, ""},
      {&viewer, "restart_app", 403, "view-only access can't make changes"},
      {&admin, "reboot", 400, "unknown action"},
  };
  for (const auto& c : cases) {
    auto res = createJob(*c.who, body(c.action));
    EXPECT_EQ(res.status, c.status) << c.action << " " << res.body;
    if (*c.error) {
      EXPECT_EQ(errorOf(res), c.error) << c.action;
    }
  }

  // The accepted cases above leave four jobs, two of the editor and two of the admin. The limit of
  // 200 is far above that, so the count is not cut off and a job stored by a refusal would show.
  const int stored = static_cast<int>(svc().jobs()->ListJobs(org, 200).size());
  struct Refusal {
    json::Value body;
    const char* error;
  };
  // The first body also lacks targets and a reason, yet the answer names the action, so the action
  // is judged first. A reason of blanks and tabs counts as none, and a display ID does not count
  // as a target for a box job.
  const Refusal refusals[] = {
      {{{"action", "reboot"}}, "unknown action"},
      {{{"action", "restart_app"}, {"reason", "x"}}, "at least one target display is required"},
      {{{"action", "restart_app"}, {"targetDisplayIds", {displays[0].ID}}, {"reason", "  \t "}},
       "a reason is required"},
      {{{"action", "restart_app"}, {"targetDisplayIds", {"disp_unknown"}}, {"reason", "x"}},
       "no selected display supports this action"},
      {{{"action", "restart_halvo_service"}, {"targetDisplayIds", {displays[0].ID}}, {"reason", "x"}},
       "at least one target HALVO box is required"},
  };
  for (const auto& r : refusals) {
    auto res = createJob(admin, r.body);
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(errorOf(res), r.error);
  }
  // Empty, malformed, not an object, and a wrong type for a known member: all of them end in the
  // body reader with the same text, before the role checks and the service.
  for (const char* bad : {"", "not json", "[1]", R"({"ttlSeconds":"soon"})"}) {
    auto res = client().post("/api/v2/operator/jobs", bad, admin.headers());
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(errorOf(res), "invalid JSON body") << bad;
  }
  EXPECT_EQ(static_cast<int>(svc().jobs()->ListJobs(org, 200).size()), stored);

  // An API key has no session behind it: the job has no actor.
  store().CreateAPIKey({"key-admin", org, "admin", "ops"});
  auto res =
      client().post("/api/v2/operator/jobs", json::encode(body("restart_app")), testfix::apiKeyHeaders("key-admin"));
  ASSERT_EQ(res.status, 202) << res.body;
  EXPECT_EQ(bodyOf(res)["job"]["actorUserId"], "");
}

TEST_P(DomainJobsTest, HalvoJobTargetsOnlyActiveBoxes) {
  heartbeat(displays[0], {"restartApp"});
  auto box = pairBox(org, zone);
  auto revoked = pairBox(org, zone);
  svc().relayBoxes()->RevokeHalvoDevice(org, revoked.first);
  // The foreign box needs a site and a zone of the other organisation, as it is claimed there. It
  // is active, so only its organisation can exclude it.
  auto foreign = pairBox(other, svc()
                                    .sites()
                                    ->CreateZone(other, svc().sites()->CreateSite(other, siteNamed("S")).ID, "Z", {},
                                                 domain::GridCanvas(1, 1))
                                    .ID);
  auto& hub = *srv().hub();
  auto qBox = hub.Subscribe("halvo:" + box.first);
  auto qDisplay = hub.Subscribe(displays[0].ID);

  // The display and "deferUntilIdle" are sent on purpose: the handler hands neither to
  // CreateHalvoJob, so the job must come back undeferred and the display's stream must stay empty.
  auto res = createJob(admin, {{"action", "restart_halvo_service"},
                               {"targetDisplayIds", {displays[0].ID}},
                               {"targetHalvoDeviceIds", {box.first, revoked.first, foreign.first}},
                               {"reason", "update"},
                               {"deferUntilIdle", true}});
  ASSERT_EQ(res.status, 202) << res.body;
  auto body = bodyOf(res);
  // Revoked and foreign boxes are reported alike, without a hint that the latter exists elsewhere.
  EXPECT_EQ(body["excluded"], json::Value({revoked.first, foreign.first}));
  EXPECT_EQ(body["job"]["deferUntilIdle"], false);
  ASSERT_EQ(body["job"]["targets"].size(), 1u);
  EXPECT_EQ(body["job"]["targets"][0]["halvoDeviceId"], box.first);
  EXPECT_FALSE(body["job"]["targets"][0].contains("displayId"));
  auto got = drain(qBox);
  ASSERT_EQ(got.size(), 1u);
  // A box that is itself the target gets the payload without a display, unlike a command forwarded
  // for a display in its zone.
  EXPECT_EQ(got[0].find("displayId"), std::string::npos) << got[0];
  EXPECT_TRUE(drain(qDisplay).empty());

  // With every target excluded no job is made, and the request is refused instead of answering
  // with an empty target list.
  res = createJob(admin, {{"action", "restart_halvo_service"}, {"targetHalvoDeviceIds", {revoked.first}},
                          {"reason", "x"}});
  EXPECT_EQ(errorOf(res), "no selected HALVO box is eligible");
}

TEST_P(DomainJobsTest, FleetViewAndJobReads) {
  auto res = client().get("/api/v2/operator/jobs", viewer.headers());
  ASSERT_EQ(res.status, 200) << res.body;
  // The exact text matters here: an empty list is written as null, not [], and the body ends with
  // a newline.
  EXPECT_EQ(res.body, "{\"jobs\":null}\n");

  heartbeat(displays[0], {"restartApp"});
  res = client().get("/api/v2/operator/nodes", viewer.headers());
  ASSERT_EQ(res.status, 200) << res.body;
  auto nodes = bodyOf(res)["nodes"];
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0]["displayId"], displays[0].ID);
  EXPECT_EQ(nodes[0]["online"], true);
  // The second display never sent a heartbeat, and the fleet view still lists it.
  EXPECT_EQ(nodes[1]["syncState"], "unreachable");

  // Created through the service and not the route, so nothing is delivered, and the empty actor
  // has to come back as "".
  auto job = svc().jobs()->CreateJob(org, "", "restart_app", "r", {displays[0].ID}, false, 0s).job;
  res = client().get("/api/v2/operator/jobs", viewer.headers());
  auto jobs = bodyOf(res)["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["id"], job.ID);
  EXPECT_EQ(jobs[0]["targets"].size(), 1u);

  res = client().get("/api/v2/operator/jobs/" + job.ID, viewer.headers());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(bodyOf(res)["id"], job.ID);
  EXPECT_EQ(bodyOf(res)["actorUserId"], "");

  // Another organisation's member sees neither the job nor its stream.
  auto stranger = testfix::signedIn(store(), clock(), "b@example.com");
  // The stranger is an admin in the other organisation, so a refusal here comes from the
  // organisation and not from a weak role.
  testfix::addMember(store(), clock(), stranger.user.ID, other, "admin");
  // The events route looks the job up before it opens the stream, which is why it can still answer
  // with a plain 404.
  for (const std::string& path : {"/api/v2/operator/jobs/" + job.ID, "/api/v2/operator/jobs/" + job.ID + "/events"}) {
    res = client().get(path, stranger.headers());
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(errorOf(res), "not found") << path;
  }
  res = client().get("/api/v2/operator/nodes", stranger.headers());
  EXPECT_EQ(res.body, "{\"nodes\":null}\n");
  EXPECT_EQ(client().get("/api/v2/operator/jobs").status, 401);
}

TEST_P(DomainJobsTest, JobStreamAndDisplayAcknowledgements) {
  const auto& d = displays[0];
  heartbeat(d, {"restartApp"});
  auto job = svc().jobs()->CreateJob(org, "", "restart_app", "r", {d.ID}, false, 0s).job;

  testing::SseReader reader(url("/api/v2/operator/jobs/" + job.ID + "/events"), viewer.headers());
  ASSERT_EQ(reader.waitStatus(), 200) << reader.body();
  EXPECT_EQ(reader.headers().get("Content-Type"), "text/event-stream");
  // Reading the snapshot first makes sure the stream is running before the acknowledgement is
  // sent.
  auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name + " " + first->data, "snapshot {}");

  auto res = ackDisplay(d, ack(job.ID, "succeeded"));
  ASSERT_EQ(res.status, 204) << res.body;
  EXPECT_TRUE(res.body.empty());
  auto ev = reader.waitFor("target");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data, R"({"displayId":")" + d.ID + R"(","errorCode":"","state":"succeeded"})");

  // The states are not held to an order: after "succeeded" both "running" and "failed" are still
  // accepted, and the last report is the one stored.
  EXPECT_EQ(ackDisplay(d, ack(job.ID, "running")).status, 204);
  EXPECT_EQ(ackDisplay(d, ack(job.ID, "failed", "E_DISK")).status, 204);
  auto t = svc().jobs()->GetJob(org, job.ID).Targets.at(0);
  EXPECT_EQ(t.State, "failed");
  EXPECT_EQ(t.ErrorCode, "E_DISK");
  // Consumes the event of "running", so that the next "target" event is the one of "failed".
  ASSERT_TRUE(reader.waitFor("target"));
  ev = reader.waitFor("target");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data, R"({"displayId":")" + d.ID + R"(","errorCode":"E_DISK","state":"failed"})");

  // Refusals publish nothing.
  res = ackDisplay(d, ack(job.ID, "done"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(errorOf(res), "unknown result");
  res = ackDisplay(d, "nope");
  EXPECT_EQ(errorOf(res), "invalid JSON body");
  // This display's key is valid, so the request passes the guard and fails only when the job has
  // no target to update.
  res = ackDisplay(displays[1], ack(job.ID, "succeeded"));  // no target for this display
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(errorOf(res), "not found");
  auto wrong = d;
  // Changes just the first character, to "1" if it was "0" and to "0" otherwise, so the key keeps
  // its length but is sure to differ.
  wrong.DeviceKey = (d.DeviceKey[0] == '0' ? "1" : "0") + d.DeviceKey.substr(1);
  res = ackDisplay(wrong, ack(job.ID, "succeeded"));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(errorOf(res), "unknown or revoked display key");
  http::Headers h;
  // The display key is right here; the box headers sent along with it turn the request into a 403
  // instead of being ignored.
  h.set("X-Display-Key", d.DeviceKey);
  h.set("X-Halvo-Device-Id", "halvo_nope");
  h.set("X-Halvo-Key", "x");
  EXPECT_EQ(client().post("/api/v2/displays/" + d.ID + "/job-ack", ack(job.ID, "succeeded"), h).status, 403);
  // The marker goes to the same channel after all the refusals. Had one of them published, its
  // event would arrive first and the comparison below would fail.
  srv().hub()->Publish("job:" + job.ID, "target", "marker");
  ev = reader.waitFor("target");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data, "marker");

  auto ping = reader.next(2s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->name, "ping");
}

TEST_P(DomainJobsTest, AcknowledgedAndExpiredTargets) {
  const auto& d = displays[0];
  heartbeat(d, {"restartApp"});
  auto running = svc().jobs()->CreateJob(org, "", "restart_app", "a", {d.ID}, false, 0s).job;
  auto late = svc().jobs()->CreateJob(org, "", "restart_app", "b", {d.ID}, false, 0s).job;
  // An acknowledged target is no longer offered at the next connect.
  ASSERT_EQ(ackDisplay(d, ack(running.ID, "running")).status, 204);
  // Moves the expiry of one job into the past in the database, so the sweep finds it without a
  // wait of 15 minutes. The other job's expiry is still ahead, so its target must keep "running".
  db().exec("UPDATE operator_job SET expires_at = now() - interval '1 second' WHERE id = $1", {late.ID});
  svc().jobs()->ExpireStaleJobTargets();
  EXPECT_EQ(svc().jobs()->GetJob(org, late.ID).Targets.at(0).State, "expired");
  EXPECT_EQ(svc().jobs()->GetJob(org, running.ID).Targets.at(0).State, "running");

  http::Headers h;
  h.set("X-Display-Key", d.DeviceKey);
  testing::SseReader reader(url("/api/v2/displays/" + d.ID + "/control/stream"), h);
  // The stream sends a reload of its own after connecting; it is consumed here so that the next
  // one is the marker.
  ASSERT_TRUE(reader.waitFor("reload"));
  srv().hub()->Publish(d.ID, "reload", "marker");
  auto ev = reader.waitFor("reload");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data, "marker");

  // A late report overrides "expired", and a sweep leaves it alone.
  ASSERT_EQ(ackDisplay(d, ack(late.ID, "succeeded")).status, 204);
  // The job's expiry still lies in the past, so it is the reported state that must keep this sweep
  // from marking the target again.
  svc().jobs()->ExpireStaleJobTargets();
  EXPECT_EQ(svc().jobs()->GetJob(org, late.ID).Targets.at(0).State, "succeeded");
}

TEST_P(DomainJobsTest, HalvoAcknowledgements) {
  auto box = pairBox(org, zone);
  auto otherBox = pairBox(org, zone);
  // "restart" is the reason, not the action: a box job has a single action, so the call takes
  // none.
  auto job = svc().jobs()->CreateHalvoJob(org, "", "restart", 0s, {box.first}).job;
  auto q = srv().hub()->Subscribe("job:" + job.ID);
  // The box in the path and the key are separate parameters, so that a key can be sent for a box
  // it does not belong to.
  auto post = [&](const std::string& pathBox, const std::string& key, const std::string& body) {
    http::Headers h;
    h.set("X-Halvo-Key", key);
    return client().post("/api/v2/halvo-devices/" + pathBox + "/job-ack", body, h);
  };

  auto res = post(box.first, box.second, ack(job.ID, "acknowledged"));
  ASSERT_EQ(res.status, 204) << res.body;
  // The keys are sorted, so "errorCode" comes before "halvoDeviceId" here, while in a display's
  // event "displayId" comes first.
  EXPECT_EQ(drain(q), std::vector<std::string>{R"(target {"errorCode":"","halvoDeviceId":")" + box.first +
                                               R"(","state":"acknowledged"})"});
  EXPECT_EQ(svc().jobs()->GetJob(org, job.ID).Targets.at(0).State, "acknowledged");

  // The key proves the box of the path only.
  res = post(otherBox.first, box.second, ack(job.ID, "succeeded"));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(errorOf(res), "this HALVO box's key was refused");
  // Now key and path match, but this box is no target of the job, so the guard passes and the
  // update finds nothing.
  res = post(otherBox.first, otherBox.second, ack(job.ID, "succeeded"));
  EXPECT_EQ(res.status, 404);
  res = post(box.first, box.second, ack(job.ID, "rebooted"));
  EXPECT_EQ(errorOf(res), "unknown result");
  // The handler returns before it publishes in all three refusals, so the job's channel stays
  // silent.
  EXPECT_TRUE(drain(q).empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, DomainJobsTest, ::testing::Values(StoreKind::Postgres), testfix::storeKindName);

// Without PostgreSQL the operator and acknowledgement routes answer the
// shorter 503, after the console guard.
class DomainJobsMemTest : public ApiTest {};

TEST_P(DomainJobsMemTest, NeedsPostgres) {
  auto org = testfix::makeOrg(store(), clock(), "A");
  auto p = testfix::signedIn(store(), clock(), "a@example.com");
  testfix::addMember(store(), clock(), p.user.ID, org.ID, "admin");
  const std::string want = "this needs VELORA_DATABASE_URL (Postgres)";
  // The job ID is made up: the 503 has to come before any lookup, or the last two paths would
  // answer 404.
  for (const char* path : {"/api/v2/operator/nodes", "/api/v2/operator/jobs", "/api/v2/operator/jobs/job_1",
                           "/api/v2/operator/jobs/job_1/events"}) {
    auto res = client().get(path, p.headers());
    EXPECT_EQ(res.status, 503) << path;
    EXPECT_EQ(errorOf(res), want) << path;
  }
  EXPECT_EQ(errorOf(client().post("/api/v2/operator/jobs", "{}", p.headers())), want);
  // No device key is sent to either acknowledgement route, and the answer is still the 503, so the
  // missing service is noticed before the key is. The console route below behaves the other way
  // round and answers 401 first.
  EXPECT_EQ(errorOf(client().post("/api/v2/displays/disp_1/job-ack", "{}")), want);
  EXPECT_EQ(errorOf(client().post("/api/v2/halvo-devices/halvo_1/job-ack", "{}")), want);
  EXPECT_EQ(client().get("/api/v2/operator/nodes").status, 401);
}

INSTANTIATE_TEST_SUITE_P(Stores, DomainJobsMemTest, ::testing::Values(StoreKind::Mem), testfix::storeKindName);

}  // namespace
}  // namespace velora::api
