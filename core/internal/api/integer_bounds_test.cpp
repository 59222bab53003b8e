// Integer members that land in 32-bit columns, through the real server on
// both stores: the same bounds everywhere with a clear 400 (and nothing
// stored), and large or parallel slot layouts of one group.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iostream>

#include "testing/timing.hpp"
#include "api/test_support.hpp"

namespace velora::api {
namespace {

using namespace std::chrono_literals;
using testfix::addMember;
using testfix::ApiTest;
using testfix::bodyOf;
using testfix::errorOf;
using testfix::makeOrg;
using testfix::Person;
using testfix::signedIn;

// Three kinds of caller are used: the organization's admin key for groups, slots and assignments,
// a signed-in editor for screen positions, and a node's own key for status reports.
class IntegerBoundsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = makeOrg(store(), clock(), "Acme");
    store().CreateAPIKey({adminKey, org.ID, "admin", "ops"});
    editor = signedIn(store(), clock(), "editor@example.com");
    // The membership names both the person and the organization, so it comes after both are made.
    addMember(store(), clock(), editor.user.ID, org.ID, "editor");
  }
  http::Headers admin() const { return testfix::apiKeyHeaders(adminKey); }
  // Writes a node straight to the store, without registration. The returned value is what was
  // written then; later changes have to be read back with GetNode.
  model::Node addNode() {
    model::Node n;
    n.ID = newID("node");
    n.TenantID = org.ID;
    n.Key = newSecret();
    n.Name = "Screen";
    n.Enabled = true;
    n.CreatedAt = clock().now();
    store().UpsertNode(n);
    return n;
  }
  void addImage(const std::string& id) {
    model::Content c;
    c.ID = id;
    c.TenantID = org.ID;
    c.Name = id;
    c.Type = "image";
    c.Mime = "image/png";
    c.URL = "/assets/" + org.ID + "/" + id;
    // Pads the ID with zeros to 64 characters, so each ID gives its own checksum: "cnt_a" gets 59
    // zeros. An ID longer than 64 would make the subtraction wrap around and the string
    // constructor throw.
    c.Checksum = "sha256:" + std::string(64 - id.size(), '0') + id;
    c.CreatedAt = clock().now();
    c.ModerationStatus = "approved";
    store().AddContent(c);
  }

  const std::string adminKey = "bounds-admin-" + newSecret();
  model::Organization org;
  Person editor;
};

TEST_P(IntegerBoundsTest, GroupSizesAndSlotSpans) {
  // The numbers are kept as text and go into the JSON as written. The accepted case must stay
  // first, because the refused ones also try to update the group it creates. Cut to 32 bits,
  // 4294967296 would become 0 and 9223372036854775807 would become -1, so neither may be narrowed
  // before the check.
  struct Case {
    const char* rows;
    const char* cols;
    int status;
    const char* error;
  } cases[] = {
      {"2147483647", "2147483647", 201, ""},
      {"2147483648", "1", 400, "rows/cols must each be at most 2147483647"},
      {"1", "4294967296", 400, "rows/cols must each be at most 2147483647"},
      {"9223372036854775807", "1", 400, "rows/cols must each be at most 2147483647"},
  };
  std::string bigID;
  for (const auto& c : cases) {
    const std::string body = fmt::format(R"({{"name":"W","rows":{},"cols":{}}})", c.rows, c.cols);
    auto res = client().post("/api/v1/admin/groups", body, admin());
    EXPECT_EQ(res.status, c.status) << body << " " << res.body;
    if (c.status == 201) {
      bigID = bodyOf(res)["id"];
    } else {
      EXPECT_EQ(errorOf(res), c.error) << body;
      // The same body is also refused as an update of the existing group, so the bound cannot be
      // passed by creating a small group and enlarging it.
      EXPECT_EQ(client().put("/api/v1/admin/groups/" + bigID, body, admin()).status, 400) << body;
    }
  }
  // Only the largest valid group was stored, unchanged by the refused updates.
  auto list = bodyOf(client().get("/api/v1/admin/groups", admin()))["groups"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["rows"], 2147483647);
  EXPECT_EQ(list[0]["cols"], 2147483647);

  // Spans within the largest grid are kept; one past it, or one whose sums
  // or product would overflow 64 bits, does not fit.
  addImage("cnt_big");
  // Sends a layout of just this one slot, in place of the group's present one.
  auto put = [&](const std::string& slot) {
    return client().put("/api/v1/admin/groups/" + bigID + "/slots", R"({"slots":[)" + slot + "]}", admin());
  };
  // Starting at 0 with a span of 2147483647, the slot ends exactly at the edge of the grid.
  auto ok = put(R"({"row":0,"col":0,"rowSpan":2147483647,"colSpan":2147483647,"contentId":"cnt_big"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The first slot ends at 1 + 2147483647 = 2147483648, one past the last row. In the third, row
  // plus span is 2^64 - 2, which wraps to -2 in signed 64 bits and would look as if it fitted.
  for (const char* slot :
       {R"({"row":1,"col":0,"rowSpan":2147483647,"colSpan":1,"contentId":"cnt_big"})",
        R"({"row":0,"col":0,"rowSpan":9223372036854775807,"colSpan":9223372036854775807,"contentId":"cnt_big"})",
        R"({"row":9223372036854775807,"col":0,"rowSpan":9223372036854775807,"colSpan":1,"contentId":"cnt_big"})"}) {
    auto res = put(slot);
    EXPECT_EQ(res.status, 400) << slot;
    EXPECT_NE(errorOf(res).find("does not fit inside the gallery"), std::string::npos) << errorOf(res);
  }
  // The accepted slot is still there after three refusals, so a refused save must not clear the
  // old layout first.
  auto slots = bodyOf(client().get("/api/v1/admin/groups/" + bigID + "/slots", admin()))["slots"];
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0]["rowSpan"], 2147483647);
}

TEST_P(IntegerBoundsTest, ScreenPositionsAssignmentPriorityAndStatusVersion) {
  model::Node n = addNode();
  const std::string screen = "/api/v1/orgs/" + org.ID + "/screens/" + n.ID;
  // Positions may be negative, down to -2147483648. Each refused body has a single member just
  // outside the range, or 4294967296, which would become 0 if cut to 32 bits.
  struct Case {
    const char* body;
    int status;
  } screens[] = {
      {R"({"groupRow":2147483647,"groupCol":-2147483648})", 200},
      {R"({"groupRow":4294967296})", 400},
      {R"({"groupCol":2147483648})", 400},
      {R"({"groupRow":-2147483649})", 400},
  };
  for (const auto& c : screens) {
    auto res = client().put(screen, c.body, editor.headers());
    EXPECT_EQ(res.status, c.status) << c.body << " " << res.body;
    if (c.status == 400) {
      EXPECT_EQ(errorOf(res), "groupRow/groupCol out of range") << c.body;
    }
  }
  // Read after the refused updates, so this also shows that they left the first one's values
  // alone.
  auto stored = store().GetNode(org.ID, n.ID);
  EXPECT_EQ(stored.GroupRow, 2147483647);
  // The minus sign is applied after the literal is read, and 2147483648 does not fit a 32-bit int;
  // the suffix makes it a 64-bit value.
  EXPECT_EQ(stored.GroupCol, -2147483648LL);

  model::Playlist p;
  p.ID = "pl_bounds";
  p.TenantID = org.ID;
  p.Name = "P";
  p.CreatedAt = p.UpdatedAt = clock().now();
  // Saved before the loop, as each assignment names this playlist by its ID.
  store().SavePlaylist(p);
  // Both ends of the signed 32-bit range are accepted and one step past either is refused.
  // 1099511627776 is 2^40, whose low 32 bits are all zero, so narrowing it would give a
  // valid-looking 0.
  struct Priority {
    const char* value;
    int status;
  } priorities[] = {{"2147483647", 201}, {"-2147483648", 201}, {"2147483648", 400}, {"1099511627776", 400},
                    {"-2147483649", 400}};
  for (const auto& c : priorities) {
    auto res = client().post(
        "/api/v1/admin/assignments",
        fmt::format(R"({{"playlistId":"pl_bounds","targetType":"org","targetId":"{}","priority":{}}})", org.ID, c.value),
        admin());
    EXPECT_EQ(res.status, c.status) << c.value << " " << res.body;
    if (c.status == 400) {
      EXPECT_EQ(errorOf(res), "priority must be between -2147483648 and 2147483647");
    }
  }
  // The two accepted assignments share playlist and target and differ only in priority; both are
  // kept.
  EXPECT_EQ(store().ListAssignmentsForTarget("org", org.ID).size(), 2u);

  // A status report with a version beyond the column is refused, and its
  // other members (last seen included) are recorded all the same.
  http::Headers nodeKey;
  nodeKey.set("X-Node-Key", n.Key);
  const std::string status = "/api/v1/nodes/" + n.ID + "/status";
  // Sets the version and OS version that the next report is measured against.
  auto fine = client().post(status, R"({"manifestVersion":12,"osVersion":"1.0"})", nodeKey);
  EXPECT_EQ(fine.status, 204) << fine.body;
  // Moves the clock past the first report, so that only the second one can satisfy the last-seen
  // check at the end.
  clock().advance(5min);
  const auto beforeBig = clock().now();
  auto big = client().post(status, R"({"manifestVersion":5000000000,"osVersion":"2.0","mac":"aa:bb"})", nodeKey);
  EXPECT_EQ(big.status, 400) << big.body;
  EXPECT_EQ(errorOf(big), "manifestVersion must be at most 2147483647");
  stored = store().GetNode(org.ID, n.ID);
  // The version stays at 12 while the OS version goes from "1.0" to "2.0": the 400 concerns one
  // member and does not undo the rest of the report.
  EXPECT_EQ(stored.ManifestVersion, 12);
  EXPECT_EQ(stored.OSVersion, "2.0");
  EXPECT_EQ(stored.MAC, "aa:bb");
  EXPECT_GE(stored.LastSeen, beforeBig);
}

TEST_P(IntegerBoundsTest, LargeLayoutsAreQuickAndParallelSavesOfOneLayoutAllSucceed) {
  addImage("cnt_a");
  // The grid has 300 x 150 = 45,000 cells, one for each slot below.
  auto group = bodyOf(client().post("/api/v1/admin/groups", R"({"name":"W","rows":300,"cols":150})", admin()));
  const std::string slotsPath = "/api/v1/admin/groups/" + group["id"].get<std::string>() + "/slots";

  // 45,000 one-cell slots.
  std::string body = R"({"slots":[)";
  // Row and column are both 0 only for the first cell, so the sum is enough to decide where the
  // comma is left out.
  for (int r = 0; r < 300; ++r)
    for (int c = 0; c < 150; ++c)
      body += fmt::format(R"({}{{"row":{},"col":{},"rowSpan":1,"colSpan":1,"contentId":"cnt_a"}})",
                          r + c == 0 ? "" : ",", r, c);
  body += "]}";
  // A slot takes at most 66 bytes with its comma, so the body stays just under 3 MB. The test
  // stops here if a change to it goes past 4 MiB.
  ASSERT_LT(body.size(), 4u << 20);
  // On PostgreSQL: statistics taken while the table is empty, which the
  // write and the reads after it must not depend on.
  if (auto* pg = harness().pg()) pg->db()->exec("ANALYZE group_slots");
  // About a second in a release build; the sanitizers make it a few times slower.
  const auto bound = velora::testing::timeBound(5s);
  // The client waits past the bound, so a slow call fails on the bound
  // (with its figure) rather than on the client's own time-out.
  testing::HttpClientOptions slow;
  slow.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(bound + 10s);
  testing::HttpClient patient(url(), slow);
  auto t0 = std::chrono::steady_clock::now();
  auto res = patient.put(slotsPath, body, admin());
  auto took = std::chrono::steady_clock::now() - t0;
  // Only the start of the answer is printed, as it may be very long.
  ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
  EXPECT_LT(took, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  std::cout << "45000 slots saved in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  t0 = std::chrono::steady_clock::now();
  auto read = patient.get(slotsPath, admin());
  took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(read.status, 200);
  const json::Value slots = bodyOf(read)["slots"];
  // Fatal, because the checks below index up to 44999.
  ASSERT_EQ(slots.size(), 45000u);
  EXPECT_LT(took, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  std::cout << "45000 slots read in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  // In row, then column order, each as saved.
  EXPECT_EQ(slots[0]["row"], 0);
  EXPECT_EQ(slots[1]["col"], 1);
  // The index is row x 150 + column, so 150 is the first cell of the second row and 44999 is row
  // 299, column 149.
  EXPECT_EQ(slots[150]["row"], 1);
  EXPECT_EQ(slots[44999]["row"], 299);
  EXPECT_EQ(slots[44999]["col"], 149);
  EXPECT_EQ(slots[44999]["contentId"], "cnt_a");
  EXPECT_EQ(slots[44999]["rowSpan"], 1);

  // The last slot overlapping the first one is found as before.
  std::string overlapping = body.substr(0, body.size() - 2) +
                            R"(,{"row":0,"col":0,"rowSpan":1,"colSpan":1,"contentId":"cnt_a"}]})";
  t0 = std::chrono::steady_clock::now();
  // The body is the full layout with its closing brackets replaced by one more slot on cell 0,0.
  // The clash is with the very last slot, so all the others are passed first; comparing each pair
  // would take about a billion steps. The message counts from 1, so that cell is row 1, column 1.
  res = patient.put(slotsPath, overlapping, admin());
  took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(errorOf(res), "slots overlap at row 1, column 1");
  EXPECT_LT(took, velora::testing::timeBound(5s)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // Parallel saves of one layout: each 200, one copy stored.
  std::string small = R"({"slots":[)";
  for (int c = 0; c < 100; ++c)
    small += fmt::format(R"({}{{"row":0,"col":{},"rowSpan":1,"colSpan":1,"contentId":"cnt_a"}})", c ? "," : "", c);
  small += "]}";
  // The first round replaces the 45,000 slots, and the later ones replace a layout equal to their
  // own.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<int>> saves;
    for (int i = 0; i < 8; ++i)
      saves.push_back(std::async(std::launch::async, [&] {
        // Each thread has its own client, so the requests do not share a connection object and can
        // overlap.
        testing::HttpClient c(url());
        return c.put(slotsPath, small, admin()).status;
      }));
    // Waits for all eight saves, so the count below is taken when none is running. Saves that only
    // added their slots would leave up to 800 instead of 100.
    for (auto& f : saves) EXPECT_EQ(f.get(), 200);
    EXPECT_EQ(store().ListSlots(org.ID, group["id"]).size(), 100u);
  }
}

VELORA_API_BOTH_STORES(IntegerBoundsTest);

}  // namespace
}  // namespace velora::api
