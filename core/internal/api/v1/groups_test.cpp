// Screen groups and slot layouts through the real server on both stores:
// both route families, the screen checks of resize and delete, the layout
// rules in their order, what a layout save clears and whom it reloads, and
// which screens a target's reload reaches.
#include <gtest/gtest.h>

#include <set>

#include "api/test_support.hpp"
#include "api/v1/groups.hpp"
#include "api/v1/reload.hpp"
#include "v1rules/tile_ids.hpp"

namespace velora::api {
namespace {

using testfix::addMember;
using testfix::bodyOf;
using testfix::errorOf;
using testfix::Person;
using testfix::signedIn;

// Fixture for the group routes, run once per store. The base fixture supplies the server, two
// organisations and their API keys; this one adds an editor and a viewer of the first
// organisation. Groups are made through the HTTP route, while screens, content, playlists and
// assignments are written straight into the store, so a test can set up states no request has
// checked, such as a screen in a group that was never created.
class GroupsTest : public testfix::TwoOrgsTest {
 protected:
  void SetUp() override {
    TwoOrgsTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // looked for here. Without this line the code below would go on with a store and organisation
    // that may not have been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    editor = signedIn(store(), clock(), "editor@example.com");
    viewer = signedIn(store(), clock(), "viewer@example.com");
    // The organisation routes look at membership: an editor may create and change groups but not
    // delete them, and a viewer may only list them.
    addMember(store(), clock(), editor.user.ID, org.ID, "editor");
    addMember(store(), clock(), viewer.user.ID, org.ID, "viewer");
  }
  std::string orgPath(const std::string& rest = "") const { return "/api/v1/orgs/" + org.ID + "/groups" + rest; }

  // Creates the group with the admin key and returns the ID the server gave it. A status other
  // than 201 is recorded with EXPECT, because ASSERT cannot be used in a function that returns a
  // value; a body without an ID then yields an empty string and the test runs on.
  std::string makeGroup(int rows, int cols) {
    auto res = client().post("/api/v1/admin/groups",
                             R"({"name":"Wall","rows":)" + std::to_string(rows) + R"(,"cols":)" + std::to_string(cols) + "}",
                             admin());
    EXPECT_EQ(res.status, 201) << res.body;
    return bodyOf(res).value("id", "");
  }
  // Writes the screen record directly, with no check of its zone, group or cell. The store upserts
  // by ID, so a second call with the same ID replaces the record, and arguments left at their
  // defaults clear the zone and group. An empty tenantID stands for the first organisation.
  model::Node addNode(const std::string& id, const std::string& zoneID = "", const std::string& groupID = "",
                      int row = 0, int col = 0, std::int64_t version = 0, const std::string& tenantID = "") {
    model::Node n;
    n.ID = id;
    n.TenantID = tenantID.empty() ? org.ID : tenantID;
    n.Key = newSecret();
    n.Name = id;
    n.ZoneID = zoneID;
    n.GroupID = groupID;
    n.GroupRow = row;
    n.GroupCol = col;
    n.ManifestVersion = version;
    n.Enabled = true;
    n.CreatedAt = clock().now();
    store().UpsertNode(n);
    return n;
  }
  void addContent(const std::string& id, const std::string& name, const std::string& type, const std::string& mime) {
    model::Content c;
    c.ID = id;
    c.TenantID = org.ID;
    c.Name = name;
    c.Type = type;
    c.Mime = mime;
    c.URL = "/assets/" + org.ID + "/" + id;
    // Pads the ID with zeros to 64 characters, so "c_png" gets 59 zeros in front. An ID longer
    // than 64 characters would wrap the unsigned subtraction and make the string constructor
    // throw.
    c.Checksum = "sha256:" + std::string(64 - id.size(), '0') + id;
    c.CreatedAt = clock().now();
    c.ModerationStatus = "pending";  // placing content awaiting review is allowed
    store().AddContent(c);
  }
  // The playlist has no items; the layout rules only ask whether its ID exists for the tenant.
  std::string addPlaylist(const std::string& id) {
    model::Playlist p;
    p.ID = id;
    p.TenantID = org.ID;
    p.Name = id;
    p.CreatedAt = p.UpdatedAt = clock().now();
    store().SavePlaylist(p);
    return id;
  }
  // The organisation is a parameter, so assignments of two organisations can name the same group.
  // That is what shows whether a layout save filters by owner.
  void addAssignment(const std::string& id, const std::string& orgID, const std::string& groupID) {
    model::Assignment a;
    a.ID = id;
    a.OrgID = orgID;
    a.PlaylistID = "pl_x";
    a.TargetType = "group";
    a.TargetID = groupID;
    a.CreatedAt = clock().now();
    store().CreateAssignment(a);
  }

  Person editor, viewer;
};

TEST_P(GroupsTest, BothFamiliesShareOneGroupSet) {
  auto created = client().post(orgPath(), R"({"name":"Lobby wall","rows":2,"cols":3,"id":"grp_mine"})", editor.headers());
  ASSERT_EQ(created.status, 201) << created.body;
  auto g = bodyOf(created);
  std::string id = g["id"];
  // The body asked for the ID "grp_mine", but createFor copies only name, rows and cols and makes
  // its own ID. The length check below tells the two apart, since "grp_mine" has the prefix too
  // but is 8 characters long, not 20.
  EXPECT_EQ(id.rfind("grp_", 0), 0u);
  EXPECT_EQ(id.size(), 4u + 16u);
  EXPECT_EQ(g["tenantId"], org.ID);
  EXPECT_EQ(g["rows"], 2);
  EXPECT_EQ(g["cols"], 3);

  auto viaKey = bodyOf(client().get("/api/v1/admin/groups", key(viewerKey)));
  ASSERT_EQ(viaKey["groups"].size(), 1u);
  EXPECT_EQ(viaKey["groups"][0]["id"], id);
  EXPECT_EQ(bodyOf(client().get(orgPath(), viewer.headers()))["groups"], viaKey["groups"]);
  // A tenant without groups gets null here and not an empty array, because the handler assigns the
  // store's empty list to the field as it is.
  EXPECT_TRUE(bodyOf(client().get("/api/v1/admin/groups", key(otherKey)))["groups"].is_null());

  // Shape checks on both routes, create and change.
  for (const char* body : {R"({"rows":1,"cols":1})", R"({"name":"x","rows":0,"cols":1})",
                           R"({"name":"x","rows":1,"cols":-2})", R"({"name":"x"})"}) {
    for (auto res : {client().post(orgPath(), body, editor.headers()),
                     client().post("/api/v1/admin/groups", body, admin()),
                     client().put("/api/v1/admin/groups/" + id, body, admin())}) {
      // In the update the group exists, so the request gets past the lookup and it is the shape
      // check that answers. Missing rows and cols count as too small and get the same text as zero
      // or negative ones.
      EXPECT_EQ(res.status, 400) << body;
      EXPECT_EQ(errorOf(res), "name is required, rows/cols must each be at least 1");
    }
  }
  EXPECT_EQ(errorOf(client().post(orgPath(), "{", editor.headers())), "invalid JSON body");
  // A number sent as a string fails while the body is read. The missing name is therefore not what
  // gets reported, as the shape check never runs.
  EXPECT_EQ(errorOf(client().put(orgPath("/" + id), R"({"rows":"2"})", editor.headers())), "invalid JSON body");

  // Roles: viewers read only; deleting needs an admin member.
  EXPECT_EQ(client().post(orgPath(), R"({"name":"x","rows":1,"cols":1})", viewer.headers()).status, 403);
  EXPECT_EQ(client().post("/api/v1/admin/groups", R"({"name":"x","rows":1,"cols":1})", key(viewerKey)).status, 403);
  // The refusal also matters further down: the group has to survive it, as the rename and the real
  // delete use the same ID.
  EXPECT_EQ(client().del(orgPath("/" + id), editor.headers()).status, 403);

  // Another tenant's group counts as missing; the group is read before the body.
  for (auto res : {client().put("/api/v1/admin/groups/" + id, R"({"name":"x","rows":1,"cols":1})", key(otherKey)),
                   client().del("/api/v1/admin/groups/" + id, key(otherKey)),
                   client().get("/api/v1/admin/groups/" + id + "/slots", key(otherKey)),
                   client().put("/api/v1/admin/groups/" + id + "/slots", R"({"slots":[]})", key(otherKey)),
                   client().put("/api/v1/admin/groups/grp_missing", "{", admin()),
                   client().put("/api/v1/admin/groups/grp_missing/slots", "{", admin())}) {
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(errorOf(res), "group not found");
  }

  auto renamed = client().put(orgPath("/" + id), R"({"name":"Renamed","rows":4,"cols":5})", editor.headers());
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  auto r = bodyOf(renamed);
  EXPECT_EQ(r["id"], id);
  // updateFor changes name, rows and cols on the record it loaded and saves that record, so the ID
  // and creation time carry over.
  EXPECT_EQ(r["createdAt"], g["createdAt"]);
  auto stored = store().GetGroup(org.ID, id);
  EXPECT_EQ(stored.Name, "Renamed");
  EXPECT_EQ(stored.Rows, 4);
  EXPECT_EQ(stored.Cols, 5);

  Person orgAdmin = signedIn(store(), clock(), "boss@example.com");
  addMember(store(), clock(), orgAdmin.user.ID, org.ID, "admin");
  EXPECT_EQ(client().del(orgPath("/" + id), orgAdmin.headers()).status, 204);
  // The second delete finds no group in its first lookup and answers 404, so deleting is not
  // silently repeatable.
  EXPECT_EQ(client().del(orgPath("/" + id), orgAdmin.headers()).status, 404);
}

TEST_P(GroupsTest, ResizeAndDeleteLookAtTheGroupsScreens) {
  std::string id = makeGroup(3, 3);
  // Cells count from 0, so this screen sits in the last row and the middle column of the 3 by 3
  // grid.
  addNode("node_corner", "", id, 2, 1);
  // Lies far outside each size tried below. Were the group filter missing from the resize check,
  // this screen would block the first shrink.
  addNode("node_elsewhere", "", "grp_other", 9, 9);
  addContent("c_vid", "Clip", "video", "video/mp4");
  auto save = client().put("/api/v1/admin/groups/" + id + "/slots",
                           R"({"slots":[{"row":2,"col":2,"rowSpan":1,"colSpan":1,"contentId":"c_vid"}]})", admin());
  ASSERT_EQ(save.status, 200) << save.body;

  // The slot at (2,2) now lies outside, but every screen stays inside.
  auto shrink = client().put("/api/v1/admin/groups/" + id, R"({"name":"Wall","rows":3,"cols":2})", admin());
  ASSERT_EQ(shrink.status, 200) << shrink.body;
  // The screen is at row 2, column 1. Two rows leave it out because 2 >= 2, and one column because
  // 1 >= 1; the 3 by 2 grid above kept it, as 2 < 3 and 1 < 2.
  for (const char* body : {R"({"name":"Smaller","rows":2,"cols":2})", R"({"name":"Smaller","rows":3,"cols":1})"}) {
    auto res = client().put("/api/v1/admin/groups/" + id, body, admin());
    EXPECT_EQ(res.status, 409) << body;
    EXPECT_EQ(errorOf(res), "a screen sits outside the new size — move it into the grid first");
  }
  auto g = store().GetGroup(org.ID, id);
  // The refused bodies also carried a new name. It must not be stored on its own, and it isn't,
  // since the screens are checked before a field is changed.
  EXPECT_EQ(g.Name, "Wall");
  EXPECT_EQ(g.Rows, 3);
  EXPECT_EQ(g.Cols, 2);

  auto held = client().del("/api/v1/admin/groups/" + id, admin());
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(errorOf(held), "group still has screens assigned — move them first");

  addNode("node_corner");  // moved out of the group
  EXPECT_EQ(client().del("/api/v1/admin/groups/" + id, admin()).status, 204);
  EXPECT_EQ(store().ListSlots(org.ID, id).size(), 1u);  // the stored layout stays
  // The route looks up the group before its slots, so the layout still in the store can't be
  // reached through it.
  EXPECT_EQ(client().get("/api/v1/admin/groups/" + id + "/slots", admin()).status, 404);
}

TEST_P(GroupsTest, SlotIdentifiers) {
  std::string id = makeGroup(2, 2);
  addContent("c_a", "A", "image", "image/png");
  addContent("c_b", "B", "image", "image/jpeg");
  const std::string body = R"({"slots":[{"row":0,"col":0,"rowSpan":1,"colSpan":2,"contentId":"c_a"},
                                       {"row":1,"col":1,"rowSpan":1,"colSpan":1,"contentId":"c_b"}]})";
  auto first = bodyOf(client().put("/api/v1/admin/groups/" + id + "/slots", body, admin()))["slots"];
  auto again = bodyOf(client().put("/api/v1/admin/groups/" + id + "/slots", body, admin()))["slots"];
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(first[0]["id"], again[0]["id"]);
  EXPECT_EQ(first[1]["id"], again[1]["id"]);
  // The ID is a function of the group, position, spans and source, so the test can compute it by
  // itself. The playlist missing from the body enters as an empty string.
  EXPECT_EQ(first[0]["id"], v1rules::slotID(id, 0, 0, 1, 2, "c_a", ""));

  auto swapped = bodyOf(client().put("/api/v1/admin/groups/" + id + "/slots",
                                     R"({"slots":[{"row":0,"col":0,"rowSpan":1,"colSpan":2,"contentId":"c_b"}]})",
                                     admin()))["slots"];
  ASSERT_EQ(swapped.size(), 1u);
  // Same cell and same spans, but other content, so the ID must differ.
  EXPECT_NE(swapped[0]["id"], first[0]["id"]);
}

TEST_P(GroupsTest, LayoutRulesInOrder) {
  // This group is never stored: validateSlots takes the grid size from its argument and uses the
  // store only to look up content and playlists.
  model::Group g{"grp_rules", org.ID, "Gallery", 3, 3, clock().now()};
  addContent("c_png", "Poster", "image", "image/png");
  addContent("c_svg", R"(Logo "v2")", "image", "image/svg+xml");
  addContent("c_vid", "Clip", "video", "video/mp4");
  addPlaylist("pl_loop");
  // Fills only the fields the rules read; ID, tenant and group stay empty.
  auto slot = [](int row, int col, int rs, int cs, std::string content, std::string playlist = "") {
    model::Slot s;
    s.Row = row;
    s.Col = col;
    s.RowSpan = rs;
    s.ColSpan = cs;
    s.ContentID = std::move(content);
    s.PlaylistID = std::move(playlist);
    return s;
  };
  struct Case {
    const char* name;
    std::vector<model::Slot> slots;
    std::string want;  // "" = accepted
  };
  // Messages count cells from 1. "Past the right edge" has column 2 > 3 - 2, reported as column 3.
  // In "first shared cell" the last slot meets the earlier ones at (1,0) and (0,2); (0,2) comes
  // first row by row, giving row 1, column 3. In the last case the very first slot fails, so no
  // slots before it are left to search for an overlap and the fit message stands.
  const Case cases[] = {
      {"fits exactly", {slot(0, 0, 3, 3, "c_png")}, ""},
      {"past the right edge", {slot(0, 2, 1, 2, "c_png")}, "a slot at row 1, column 3 does not fit inside the gallery"},
      {"past the bottom", {slot(2, 0, 2, 1, "c_vid")}, "a slot at row 3, column 1 does not fit inside the gallery"},
      {"negative origin", {slot(-1, 0, 1, 1, "c_png")}, "a slot at row 0, column 1 does not fit inside the gallery"},
      {"zero span", {slot(0, 0, 0, 1, "c_png")}, "a slot at row 1, column 1 does not fit inside the gallery"},
      {"no source", {slot(0, 0, 1, 1, "")}, "a slot needs exactly one of content or playlist"},
      {"two sources", {slot(0, 0, 1, 1, "c_png", "pl_loop")}, "a slot needs exactly one of content or playlist"},
      {"playlist on one cell", {slot(0, 0, 1, 1, "", "pl_loop")}, ""},
      {"playlist on a span", {slot(0, 0, 2, 1, "", "pl_loop")}, "a merged span plays one item; choose content, not a playlist"},
      {"unknown content", {slot(0, 0, 1, 1, "c_none")}, "unknown content"},
      {"unknown playlist", {slot(0, 0, 1, 1, "", "pl_none")}, "unknown playlist"},
      {"svg across screens",
       {slot(0, 0, 2, 2, "c_svg")},
       R"("Logo \"v2\"" can't be split across screens — use a JPEG or PNG image, or a video)"},
      {"svg on one screen", {slot(0, 0, 1, 1, "c_svg")}, ""},
      {"video across screens", {slot(0, 0, 2, 3, "c_vid")}, ""},
      {"shared edges", {slot(0, 0, 2, 2, "c_png"), slot(0, 2, 3, 1, "c_vid"), slot(2, 0, 1, 2, "c_vid")}, ""},
      {"starts inside another",
       {slot(0, 0, 2, 2, "c_png"), slot(1, 1, 2, 2, "c_vid")},
       "slots overlap at row 2, column 2"},
      // The first shared cell row by row, not the first earlier slot hit.
      {"first shared cell",
       {slot(1, 0, 1, 1, "c_png"), slot(0, 2, 1, 1, "c_png"), slot(0, 0, 2, 3, "c_vid")},
       "slots overlap at row 1, column 3"},
      {"fit reported before a later overlap",
       {slot(0, 2, 1, 2, "c_png"), slot(0, 0, 1, 1, "c_png"), slot(0, 0, 1, 1, "c_vid")},
       "a slot at row 1, column 3 does not fit inside the gallery"},
  };
  for (const auto& c : cases) {
    auto got = v1::validateSlots(store(), org.ID, c.slots, g);
    // An accepted layout returns no value, which value_or turns into the empty text the table uses
    // for acceptance.
    EXPECT_EQ(got.value_or(""), c.want) << c.name;
  }
  // Another tenant's content and playlists are unknown.
  EXPECT_EQ(v1::validateSlots(store(), other.ID, {slot(0, 0, 1, 1, "c_png")}, g).value_or(""), "unknown content");
  // The tenant argument decides the lookup; the group passed in still carries the first
  // organisation's ID, and that makes no difference.
  EXPECT_EQ(v1::validateSlots(store(), other.ID, {slot(0, 0, 1, 1, "", "pl_loop")}, g).value_or(""), "unknown playlist");
}

TEST_P(GroupsTest, SavingALayoutClearsGroupAssignmentsAndReloadsItsScreens) {
  std::string id = makeGroup(2, 2);
  addContent("c_png", "Poster", "image", "image/png");
  addPlaylist("pl_loop");
  addNode("node_in_a", "", id, 0, 0, 4);
  addNode("node_in_b", "", id, 1, 1, 7);
  addNode("node_out", "", "", 0, 0, 1);
  addAssignment("asg_mine", org.ID, id);
  // Targets the same group from the other organisation and has to outlive the save.
  addAssignment("asg_theirs", other.ID, id);
  // The queues are opened before the first request, so a reload sent by a refused save would show
  // up in them.
  auto qa = srv().hub()->Subscribe("node_in_a");
  auto qb = srv().hub()->Subscribe("node_in_b");
  auto qOut = srv().hub()->Subscribe("node_out");

  // A refused layout changes nothing and tells nobody.
  auto refused = client().put("/api/v1/admin/groups/" + id + "/slots",
                              R"({"slots":[{"row":0,"col":0,"rowSpan":2,"colSpan":1,"playlistId":"pl_loop"}]})", admin());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(errorOf(refused), "a merged span plays one item; choose content, not a playlist");
  EXPECT_EQ(errorOf(client().put("/api/v1/admin/groups/" + id + "/slots", R"({"slots":{}})", admin())),
            "invalid JSON body");
  EXPECT_EQ(client().put("/api/v1/admin/groups/" + id + "/slots", R"({"slots":[]})", key(viewerKey)).status, 403);
  // Validation comes before the slots are replaced and the assignments deleted, so the refusals
  // above leave the assignment in place.
  EXPECT_EQ(store().GetAssignment("asg_mine").ID, "asg_mine");
  EXPECT_FALSE(qa->tryPop());

  // Saved in the body's order: the lower slot first.
  auto saved = client().put("/api/v1/admin/groups/" + id + "/slots",
                            R"({"slots":[{"row":1,"col":0,"rowSpan":1,"colSpan":2,"contentId":"c_png","extra":true},
                                         {"row":0,"col":1,"rowSpan":1,"colSpan":1,"playlistId":"pl_loop"}]})",
                            admin());
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto slots = bodyOf(saved)["slots"];
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0]["row"], 1);
  EXPECT_EQ(slots[0]["contentId"], "c_png");
  // A source that is not set is left out of the JSON altogether and not written as an empty
  // string.
  EXPECT_FALSE(slots[0].contains("playlistId"));
  EXPECT_EQ(slots[1]["playlistId"], "pl_loop");
  EXPECT_FALSE(slots[1].contains("contentId"));
  EXPECT_EQ(slots[0]["groupId"], id);
  EXPECT_EQ(slots[0]["tenantId"], org.ID);
  // The handler reads the clock once, before its loop, and stamps the slots of one save with that
  // time.
  EXPECT_EQ(slots[0]["createdAt"], slots[1]["createdAt"]);

  auto read = bodyOf(client().get("/api/v1/admin/groups/" + id + "/slots", key(viewerKey)))["slots"];
  ASSERT_EQ(read.size(), 2u);
  // Compared as sets, because the order in which a store lists slots is not part of what this test
  // asks for; only the PUT answer follows the body's order.
  std::set<std::string> ids{read[0]["id"].get<std::string>(), read[1]["id"].get<std::string>()};
  EXPECT_EQ(ids, (std::set<std::string>{slots[0]["id"], slots[1]["id"]}));

  // Only this organisation's group assignment goes.
  EXPECT_THROW(store().GetAssignment("asg_mine"), store::NotFound);
  EXPECT_EQ(store().GetAssignment("asg_theirs").OrgID, other.ID);

  auto ea = qa->tryPop();
  auto eb = qb->tryPop();
  // Both events are dereferenced below, so a missing one has to end the test here.
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ(ea->Name, "reload");
  EXPECT_EQ(ea->Data, R"({"manifestVersion":4})");
  // Each screen is told its own manifest version, 7 here and 4 for the other, and not one number
  // for the group.
  EXPECT_EQ(eb->Data, R"({"manifestVersion":7})");
  EXPECT_FALSE(qOut->tryPop());

  // An empty or missing list removes the layout and still reloads.
  for (const char* body : {R"({"slots":[]})", "{}"}) {
    auto cleared = client().put("/api/v1/admin/groups/" + id + "/slots", body, admin());
    ASSERT_EQ(cleared.status, 200) << cleared.body;
    EXPECT_EQ(cleared.body, "{\"slots\":[]}\n");
    // The two answers differ for an empty layout: the save builds a JSON array explicitly and
    // gives [], while the read assigns the store's empty list and gives null.
    EXPECT_EQ(client().get("/api/v1/admin/groups/" + id + "/slots", admin()).body, "{\"slots\":null}\n");
    // Takes out this round's event, so the second round can pass only if its own save sent
    // another.
    EXPECT_TRUE(qa->tryPop());
  }
}

TEST_P(GroupsTest, ReloadReachesTheTargetsScreens) {
  model::Zone atHQ{"zone_hq", org.ID, "HQ floor", "", 0, std::nullopt, {}, "loc_hq", ""};
  model::Zone atDepot{"zone_depot", org.ID, "Depot", "", 0, std::nullopt, {}, "loc_depot", ""};
  store().UpsertZone(atHQ);
  store().UpsertZone(atDepot);
  // node_hq_other_loc claims another location itself; its zone decides.
  auto n1 = addNode("node_hq", "zone_hq", "grp_w", 0, 0, 3);
  auto n2 = addNode("node_hq_other_loc", "zone_hq", "", 0, 0, 5);
  // addNode sets no location, so the returned record is changed and stored again.
  n2.LocationID = "loc_depot";
  store().UpsertNode(n2);
  auto n3 = addNode("node_depot", "zone_depot", "grp_w", 0, 1, 0);
  auto n4 = addNode("node_zoneless", "", "", 0, 0, 0);
  // Names the location directly but has no zone, so a reload for "loc_hq" must pass it by.
  n4.LocationID = "loc_hq";
  store().UpsertNode(n4);
  // Shares the zone and group IDs but belongs to the other tenant. Only the given tenant's screens
  // are listed, so it isn't reached even when targeted by its own ID.
  addNode("node_foreign", "zone_hq", "grp_w", 0, 0, 0, other.ID);

  const std::vector<std::string> all = {"node_hq", "node_hq_other_loc", "node_depot", "node_zoneless", "node_foreign"};
  std::map<std::string, hub::QueuePtr> queues;
  // Screens that should stay quiet are subscribed too, otherwise a reload sent to one of them
  // would go unnoticed.
  for (const auto& n : all) queues[n] = srv().hub()->Subscribe(n);

  struct Case {
    std::string type, target;
    std::set<std::string> reached;
  };
  // For "org" the target ID is ignored. An unknown type such as "playlist" covers nothing, even
  // though its target here is the ID of a real screen.
  const Case cases[] = {
      {"screen", "node_depot", {"node_depot"}},
      {"screen", "node_foreign", {}},
      {"group", "grp_w", {"node_hq", "node_depot"}},
      {"zone", "zone_hq", {"node_hq", "node_hq_other_loc"}},
      {"location", "loc_hq", {"node_hq", "node_hq_other_loc"}},
      {"location", "loc_depot", {"node_depot"}},
      {"org", "anything", {"node_hq", "node_hq_other_loc", "node_depot", "node_zoneless"}},
      {"playlist", "node_hq", {}},
  };
  for (const auto& c : cases) {
    v1::pushReloadForTarget(store(), *srv().hub(), org.ID, c.type, c.target);
    std::set<std::string> got;
    for (auto& [id, q] : queues) {
      // Empties each queue, so an event of one case can't be counted in the next.
      while (auto e = q->tryPop()) {
        got.insert(id);
        EXPECT_EQ(e->Name, "reload");
        if (id == "node_hq") {
          EXPECT_EQ(e->Data, R"({"manifestVersion":3})");
        } else if (id == "node_hq_other_loc") {
          EXPECT_EQ(e->Data, R"({"manifestVersion":5})");
        }
      }
    }
    EXPECT_EQ(got, c.reached) << c.type << " " << c.target;
  }
}

}  // namespace

// Bodies written with TEST_P run only once the suite is instantiated, and this line does that for
// both stores.
VELORA_API_BOTH_STORES(GroupsTest);

}  // namespace velora::api
