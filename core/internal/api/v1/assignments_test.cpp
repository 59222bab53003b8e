// Assignments through the real server on both stores: the field checks in
// their order, the stored and answered record, schedule conflicts on create
// and resume, another organisation's records as missing, the reloads sent,
// and both route families with their guards.
#include <gtest/gtest.h>

#include <functional>

#include "api/test_support.hpp"
#include "api/v1/node_manifest.hpp"
#include "v1rules/schedule_ticker.hpp"

namespace velora::api {
namespace {

using testfix::addMember;
using testfix::bodyOf;
using testfix::errorOf;
using testfix::Person;
using testfix::signedIn;

// Two organisations, with one screen in each of two zones of the first. The separate zones let a
// test tell a reload sent to the right screen from one sent too widely.
class AssignmentsTest : public testfix::TwoOrgsTest {
 protected:
  Names names() const override { return {.org = "A", .other = "B"}; }
  void SetUp() override {
    TwoOrgsTest::SetUp();
    // A return in the base SetUp ends only that function, so a skip or fatal failure there has to
    // be checked before its fixtures are used here.
    if (IsSkipped() || HasFatalFailure()) return;
    editor = signedIn(store(), clock(), "editor@example.com");
    viewer = signedIn(store(), clock(), "viewer@example.com");
    addMember(store(), clock(), editor.user.ID, org.ID, "editor");
    // The editor belongs to both organisations, so requests on the other one's path pass the guard
    // and reach the handler's own tenant check, which gives 404 and not 403.
    addMember(store(), clock(), editor.user.ID, other.ID, "editor");
    addMember(store(), clock(), viewer.user.ID, org.ID, "viewer");
    // The quotes in the name are deliberate: the conflict message has to escape them.
    addPlaylist(org.ID, "pl_a", "Morning \"news\"");
    addPlaylist(other.ID, "pl_b", "Theirs");
    store().UpsertZone({.ID = "zone_hall", .TenantID = org.ID, .Name = "Hall"});
    store().UpsertZone({.ID = "zone_yard", .TenantID = org.ID, .Name = "Yard"});
    // The 4 comes back as manifestVersion in the reload event that CreateStoresListsAndReloads
    // expects.
    addNode("scr_hall", "zone_hall", 4);
    addNode("scr_yard", "zone_yard", 0);
  }
  void addPlaylist(const std::string& tenant, const std::string& id, const std::string& name) {
    model::Playlist p;
    p.ID = id;
    p.TenantID = tenant;
    p.Name = name;
    p.CreatedAt = p.UpdatedAt = clock().now();
    store().SavePlaylist(p);
  }
  // Writes a screen of the first organisation straight to the store, without going through a
  // route.
  void addNode(const std::string& id, const std::string& zoneID, std::int64_t version) {
    model::Node n;
    n.ID = id;
    n.TenantID = org.ID;
    n.Key = newSecret();
    n.Name = id;
    n.ZoneID = zoneID;
    n.ManifestVersion = version;
    n.Enabled = true;
    n.CreatedAt = clock().now();
    store().UpsertNode(n);
  }
  std::string path(const model::Organization& o, const std::string& rest = "") const {
    return "/api/v1/orgs/" + o.ID + "/assignments" + rest;
  }
  // Creates through the organisation route; the answer's ID or "".
  std::string create(const std::string& body) {
    // A refusal is recorded but does not stop the test; the caller then goes on with an empty ID.
    auto res = client().post(path(org), body, editor.headers());
    EXPECT_EQ(res.status, 201) << body << " -> " << res.body;
    return res.status == 201 ? bodyOf(res).value("id", "") : "";
  }
  // Takes events until the queue is empty, so a later call on the same queue sees only what
  // arrived in between.
  static std::vector<hub::Event> drained(const hub::QueuePtr& q) {
    std::vector<hub::Event> out;
    while (auto e = q->tryPop()) out.push_back(*e);
    return out;
  }

  Person editor, viewer;
};

// Each refused body is paired with the exact text of the rule that must catch it, so moving a
// check in assignmentFieldError shows up here.
TEST_P(AssignmentsTest, FieldChecksInOrder) {
  const std::string required =
      "playlistId, a valid targetType (screen/group/zone/location/org), and targetId are required";
  struct Case {
    std::string body, error;
  };
  // Rows that break two rules fix the order: days [-1] with startTime "x" must name the days. The
  // priority 1.5 is not a whole number and already fails in decoding, before any field check. The
  // playlist of the other organisation comes last, as it is looked up only once the fields are
  // valid.
  const Case refused[] = {
      {"{", "invalid JSON body"},
      {R"({"playlistId":"pl_a","targetType":"zone","targetId":"z","priority":1.5})", "invalid JSON body"},
      {R"({"playlistId":"pl_a","targetType":"tag","targetId":"z"})", required},
      {R"({"playlistId":"","targetType":"zone","targetId":"z"})", required},
      {R"({"playlistId":"pl_a","targetType":"zone"})", required},
      // The target comes first, then the days, the times, the dates...
      {R"({"playlistId":"pl_a","targetType":"tag","targetId":"z","days":[9]})", required},
      {R"({"playlistId":"pl_a","targetType":"zone","targetId":"z","days":[7]})",
       "days must be 0 (Sunday) through 6 (Saturday)"},
      {R"({"playlistId":"pl_a","targetType":"zone","targetId":"z","days":[-1],"startTime":"x"})",
       "days must be 0 (Sunday) through 6 (Saturday)"},
      {R"({"playlistId":"pl_a","targetType":"zone","targetId":"z","startTime":"24:00"})",
       R"(startTime/endTime must be "HH:MM")"},
      {R"({"playlistId":"pl_a","targetType":"zone","targetId":"z","endTime":"09:5"})",
       R"(startTime/endTime must be "HH:MM")"},
      {R"({"playlistId":"pl_a","targetType":"zone","targetId":"z","startDate":"2027-02-30"})",
       "startDate/endDate must be YYYY-MM-DD"},
      {R"({"playlistId":"pl_a","targetType":"zone","targetId":"z","endDate":"2027-1-05"})",
       "startDate/endDate must be YYYY-MM-DD"},
      {R"({"playlistId":"pl_a","targetType":"zone","targetId":"z","startDate":"2027-02-02","endDate":"2027-02-01"})",
       "endDate must not be before startDate"},
      {R"({"playlistId":"pl_a","targetType":"zone","targetId":"z","startAt":"2027-02-01 10:00","endAt":"2027-02-01T11:00"})",
       "startAt/endAt must be YYYY-MM-DDTHH:MM"},
      {R"({"playlistId":"pl_a","targetType":"zone","targetId":"z","startAt":"2027-02-01T10:00"})",
       "startAt and endAt must be set together"},
      {R"({"playlistId":"pl_a","targetType":"zone","targetId":"z","startAt":"2027-02-01T10:00","endAt":"2027-02-01T10:00"})",
       "endAt must be after startAt"},
      {R"({"playlistId":"pl_a","targetType":"zone","targetId":"z","timezone":"Mars/Olympus"})",
       "timezone must be a timezone name such as Asia/Dubai"},
      {R"({"playlistId":"pl_b","targetType":"zone","targetId":"z"})", "unknown playlist"},
  };
  auto q = srv().hub()->Subscribe("scr_hall");
  for (const auto& c : refused) {
    auto res = client().post(path(org), c.body, editor.headers());
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(errorOf(res), c.error) << c.body;
  }
  // No refused request may leave a record or send a reload.
  EXPECT_TRUE(store().ListAssignmentsByOrg(org.ID).empty());
  EXPECT_TRUE(drained(q).empty());

  // Values at the edge of the rules: an empty day list, the last minute of a day, a leap day that
  // is both start and end, a window of one minute and a negative priority. The targets name no
  // existing screen, which the handler accepts, and they differ so that the schedules share none.
  const std::string accepted[] = {
      R"({"playlistId":"pl_a","targetType":"screen","targetId":"nowhere-1","days":[]})",
      R"({"playlistId":"pl_a","targetType":"screen","targetId":"nowhere-2","startTime":"23:59"})",
      R"({"playlistId":"pl_a","targetType":"screen","targetId":"nowhere-3","startDate":"2028-02-29","endDate":"2028-02-29"})",
      R"({"playlistId":"pl_a","targetType":"screen","targetId":"nowhere-4","startAt":"2027-02-01T10:00","endAt":"2027-02-01T10:01","timezone":"Asia/Dubai","days":[1]})",
      R"({"playlistId":"pl_a","targetType":"org","targetId":"anything","priority":-3})",
  };
  for (const auto& body : accepted) create(body);
  // One record for each accepted body.
  EXPECT_EQ(store().ListAssignmentsByOrg(org.ID).size(), 5u);
}

TEST_P(AssignmentsTest, CreateStoresListsAndReloads) {
  // Both queues are opened before the request, so that the reload meant for the hall is caught and
  // a stray one to the yard would be too.
  auto hall = srv().hub()->Subscribe("scr_hall");
  auto yard = srv().hub()->Subscribe("scr_yard");
  auto res = client().post(path(org), R"({"playlistId":"pl_a","targetType":"zone","targetId":"zone_hall","priority":7,"days":[]})",
                           editor.headers());
  ASSERT_EQ(res.status, 201) << res.body;
  auto a = bodyOf(res);
  const std::string id = a["id"];
  EXPECT_EQ(id.rfind("asn_", 0), 0u);
  // The prefix "asn_" takes 4 characters and the generated part 16, so 20 in all.
  EXPECT_EQ(id.size(), 4u + 16u);
  EXPECT_EQ(a["orgId"], org.ID);
  EXPECT_EQ(a["priority"], 7);
  // Members left empty are omitted from the answer, and so is paused when it is false; an empty
  // days list in the request counts as not set.
  for (const char* absent : {"days", "startTime", "endTime", "startDate", "endDate", "startAt", "endAt", "timezone", "paused"})
    EXPECT_FALSE(a.contains(absent)) << absent;
  EXPECT_TRUE(a.contains("createdAt"));

  auto events = drained(hall);
  // One event for one screen in the zone, carrying the version 4 given in SetUp.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Name, "reload");
  EXPECT_EQ(events[0].Data, R"({"manifestVersion":4})");
  EXPECT_TRUE(drained(yard).empty());

  auto stored = store().GetAssignment(id);
  EXPECT_EQ(stored.TargetID, "zone_hall");
  EXPECT_TRUE(stored.Days.empty());

  // Both families list the tenant's records; the other organisation has none.
  for (auto list : {client().get(path(org), viewer.headers()), client().get("/api/v1/admin/assignments", key(viewerKey))}) {
    // Both requests use read-only callers, so listing needs no more than the viewer's right.
    ASSERT_EQ(list.status, 200) << list.body;
    auto all = bodyOf(list)["assignments"];
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["id"], id);
  }
  auto none = client().get(path(other), editor.headers());
  ASSERT_EQ(none.status, 200);
  // An empty list is answered as null.
  EXPECT_TRUE(bodyOf(none)["assignments"].is_null());
}

TEST_P(AssignmentsTest, SchedulesMustNotOverlapOnSharedScreens) {
  // Day 1 is Monday, since 0 is Sunday. This window, 09:00 to 17:00, is the one the next requests
  // run into.
  create(R"({"playlistId":"pl_a","targetType":"zone","targetId":"zone_hall","days":[1],"startTime":"09:00","endTime":"17:00"})");
  // Starts at 16:00 on the same day, so it shares the hour up to 17:00 with the stored schedule.
  const std::string overlapping =
      R"("playlistId":"pl_a","days":[1],"startTime":"16:00","endTime":"18:00")";
  // The target kinds differ, organisation against zone, but both cover scr_hall; the clash is
  // judged by the screens reached and not by equal targets.
  auto clash = client().post(path(org), "{" + overlapping + R"(,"targetType":"org","targetId":")" + org.ID + R"("})",
                             editor.headers());
  EXPECT_EQ(clash.status, 409);
  // The playlist's name appears in quotes with its own quotes escaped, hence the doubled
  // backslashes in this literal.
  EXPECT_EQ(errorOf(clash),
            "this overlaps a schedule already set for \"Morning \\\"news\\\"\" — choose another time, or change that "
            "schedule first");
  // The console route gives the same refusal, this time for a single screen inside the zone.
  auto viaKey = client().post("/api/v1/admin/assignments",
                              "{" + overlapping + R"(,"targetType":"screen","targetId":"scr_hall"})", key(adminKey));
  EXPECT_EQ(viaKey.status, 409);
  EXPECT_EQ(store().ListAssignmentsByOrg(org.ID).size(), 1u);

  // A zone sharing no screen, and an assignment without a schedule, pass.
  create("{" + overlapping + R"(,"targetType":"zone","targetId":"zone_yard"})");
  create(R"({"playlistId":"pl_a","targetType":"zone","targetId":"zone_hall"})");
  // The first schedule and the two just created; neither refused one was stored.
  EXPECT_EQ(store().ListAssignmentsByOrg(org.ID).size(), 3u);
}

TEST_P(AssignmentsTest, DeleteOnlyOwnRecords) {
  const std::string mine = create(R"({"playlistId":"pl_a","targetType":"zone","targetId":"zone_hall"})");
  auto hall = srv().hub()->Subscribe("scr_hall");
  // The first request names a record that exists but belongs to the other organisation, the second
  // an ID that was never created. Both must look the same to the caller.
  for (auto res : {client().del(path(other, "/" + mine), editor.headers()),
                   client().del(path(org, "/asn_0000000000000000"), editor.headers())}) {
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(errorOf(res), "assignment not found");
  }
  // The role is refused before any lookup changes something: the record is still there for the
  // editor to delete next.
  EXPECT_EQ(client().del(path(org, "/" + mine), viewer.headers()).status, 403);
  auto gone = client().del(path(org, "/" + mine), editor.headers());
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
  EXPECT_TRUE(drained(hall).empty());  // the ticker follows up, not the delete
  // A repeated delete finds nothing and is answered 404, not 204.
  EXPECT_EQ(client().del(path(org, "/" + mine), editor.headers()).status, 404);

  // The same split on the console route: a viewer key is refused, and the record survives for the
  // admin key.
  const std::string viaKey = create(R"({"playlistId":"pl_a","targetType":"zone","targetId":"zone_yard"})");
  EXPECT_EQ(client().del("/api/v1/admin/assignments/" + viaKey, key(viewerKey)).status, 403);
  EXPECT_EQ(client().del("/api/v1/admin/assignments/" + viaKey, key(adminKey)).status, 204);
  EXPECT_TRUE(store().ListAssignmentsByOrg(org.ID).empty());
}

TEST_P(AssignmentsTest, PauseAndResume) {
  // Shared by both schedules below, so they clash whenever both are running on scr_hall.
  const std::string window = R"("days":[2],"startTime":"10:00","endTime":"12:00")";
  const std::string first =
      create(R"({"playlistId":"pl_a","targetType":"zone","targetId":"zone_hall",)" + window + "}");
  const std::string badBody = R"(body must be {"paused": true} or {"paused": false})";
  // A wrong type, a missing member, null and a body cut short all get the same text, since each
  // leaves the flag without a value.
  for (const char* body : {R"({"paused":"yes"})", "{}", R"({"paused":null})", "{"}) {
    auto res = client().patch(path(org, "/" + first), body, editor.headers());
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(errorOf(res), badBody) << body;
  }
  // The editor may edit in the other organisation too, so the 404 comes from comparing the
  // record's owner and not from the guard.
  auto foreign = client().patch(path(other, "/" + first), R"({"paused":true})", editor.headers());
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(errorOf(foreign), "assignment not found");

  auto hall = srv().hub()->Subscribe("scr_hall");
  auto paused = client().patch(path(org, "/" + first), R"({"paused":true})", editor.headers());
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(bodyOf(paused)["paused"], true);
  EXPECT_EQ(bodyOf(paused)["id"], first);
  EXPECT_TRUE(store().GetAssignment(first).Paused);
  // Unlike a delete, a pause tells the screen at once, before any ticker look.
  EXPECT_EQ(drained(hall).size(), 1u);

  // While it is paused the same window may be taken by another schedule...
  const std::string second = create(R"({"playlistId":"pl_a","targetType":"screen","targetId":"scr_hall",)" + window + "}");
  // ...and then it cannot come back.
  auto resume = client().patch(path(org, "/" + first), R"({"paused":false})", editor.headers());
  EXPECT_EQ(resume.status, 409);
  EXPECT_EQ(errorOf(resume).rfind("this overlaps a schedule already set for \"Morning", 0), 0u) << resume.body;
  // The refusal comes before the save, so the stored flag has not moved.
  EXPECT_TRUE(store().GetAssignment(first).Paused);

  // Setting the flag it already has is accepted without a check.
  auto again = client().patch("/api/v1/admin/assignments/" + first, R"({"paused":true})", key(adminKey));
  EXPECT_EQ(again.status, 200);
  // The second is already running, so false changes nothing and needs no check.
  auto stillOn = client().patch(path(org, "/" + second), R"({"paused":false})", editor.headers());
  EXPECT_EQ(stillOn.status, 200);
  EXPECT_FALSE(bodyOf(stillOn).contains("paused"));

  // Once the other is paused, resuming works.
  EXPECT_EQ(client().patch(path(org, "/" + second), R"({"paused":true})", editor.headers()).status, 200);
  // The second keeps its window but is paused, and a paused schedule does not count as a conflict.
  auto back = client().patch(path(org, "/" + first), R"({"paused":false})", editor.headers());
  EXPECT_EQ(back.status, 200) << back.body;
  EXPECT_FALSE(store().GetAssignment(first).Paused);
  EXPECT_EQ(client().patch("/api/v1/admin/assignments/" + first, R"({"paused":true})", key(viewerKey)).status, 403);
}

// A change the handler tells the screens of is not told again by the
// ticker's next looks; one the handler leaves to the ticker (a delete) is
// told by the ticker, once.
TEST_P(AssignmentsTest, EachChangeReloadsItsScreensOnce) {
  // Built on the server's own store and hub, so it sees the winners the handlers record and sends
  // to the same queues. The test calls its ticks itself, which keeps the counts below exact.
  v1rules::ScheduleTicker ticker(srv().store(), srv().hub(),
                            [this](const std::string& tenantID, const model::Node& n, const std::string& locationID) {
                              return v1rules::resolveAssignment(*srv().store(), srv().clock(), tenantID, n.ID, n.GroupID,
                                                           n.ZoneID, locationID);
                            });
  ticker.scheduleTick();  // the screens' first look only records
  // Subscribed after the first tick, so the counts begin with the first change.
  auto hall = srv().hub()->Subscribe("scr_hall");
  auto yard = srv().hub()->Subscribe("scr_yard");
  // The rows capture these by reference: the first row fills dated and the third onScreen, and
  // later rows build their paths from them. The rows therefore have to run in this order.
  std::string dated, onScreen;
  struct Row {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Row> rows = {
      {"create a dated one on the zone",
       [&] { dated = create(R"({"playlistId":"pl_a","targetType":"zone","targetId":"zone_hall","startDate":"2000-01-01"})"); }},
      {"pause it",
       [&] { EXPECT_EQ(client().patch(path(org, "/" + dated), R"({"paused":true})", editor.headers()).status, 200); }},
      {"create an unscheduled one on the screen",
       [&] { onScreen = create(R"({"playlistId":"pl_a","targetType":"screen","targetId":"scr_hall","priority":5})"); }},
      {"resume the dated one, which goes first",
       [&] { EXPECT_EQ(client().patch("/api/v1/admin/assignments/" + dated, R"({"paused":false})", key(adminKey)).status, 200); }},
      {"delete it (told by the ticker)",
       [&] { EXPECT_EQ(client().del(path(org, "/" + dated), editor.headers()).status, 204); }},
  };
  // The hall's winner goes from nothing to dated, to nothing again after the pause, to onScreen,
  // back to dated on the resume, and to onScreen after the delete.
  std::string winner = "";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.change();
    // The first look sends what the handler left to the ticker, or would repeat what it already
    // sent; the second shows that the ticker does not repeat itself either.
    ticker.scheduleTick();
    ticker.scheduleTick();
    // Counts the handler and both looks together: exactly one reload, whichever of them sent it.
    EXPECT_EQ(drained(hall).size(), 1u);
    EXPECT_TRUE(drained(yard).empty());
    const auto now = ticker.lastWinner("scr_hall");
    ASSERT_TRUE(now);
    // Each step has to change what the screen plays, so that the single reload above belongs to a
    // real change.
    EXPECT_NE(*now, winner);
    winner = *now;
  }
  EXPECT_EQ(winner, onScreen);
}

TEST_P(AssignmentsTest, Guards) {
  // Valid in itself, so a refusal below can only come from the guard.
  const std::string body = R"({"playlistId":"pl_a","targetType":"zone","targetId":"zone_hall"})";
  auto viewerPost = client().post(path(org), body, viewer.headers());
  EXPECT_EQ(viewerPost.status, 403);
  // The two families word the refusal differently: here it speaks of the member's role, below of
  // the key.
  EXPECT_EQ(errorOf(viewerPost), "insufficient role");
  auto keyPost = client().post("/api/v1/admin/assignments", body, key(viewerKey));
  EXPECT_EQ(keyPost.status, 403);
  EXPECT_EQ(errorOf(keyPost), "viewer key is read-only");
  EXPECT_EQ(client().get("/api/v1/admin/assignments", key(viewerKey)).status, 200);
  // An unknown key is 401, as is a request without credentials further down; someone signed in but
  // not a member gets 403.
  EXPECT_EQ(client().get("/api/v1/admin/assignments", key("nope")).status, 401);
  auto outsider = signedIn(store(), clock(), "out@example.com");
  EXPECT_EQ(client().get(path(org), outsider.headers()).status, 403);
  EXPECT_EQ(client().get(path(org)).status, 401);

  // The console session works in its organisation, as the key does.
  auto created = client().post("/api/v1/admin/assignments", body, key(adminKey));
  ASSERT_EQ(created.status, 201) << created.body;
  // The body names no organisation, so this one comes from the key.
  EXPECT_EQ(bodyOf(created)["orgId"], org.ID);
  auto asEditor = editor.headers();
  asEditor.set("X-Org-ID", org.ID);  // the editor belongs to two organisations
  // Signed in as a person and not with a key, on the same console route; it must list the record
  // the key created.
  auto session = client().get("/api/v1/admin/assignments", asEditor);
  ASSERT_EQ(session.status, 200) << session.body;
  EXPECT_EQ(bodyOf(session)["assignments"].size(), 1u);
}

}  // namespace

VELORA_API_BOTH_STORES(AssignmentsTest);

}  // namespace velora::api
