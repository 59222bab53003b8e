// The JSON file store's file layout with deeply nested values, and a claim's
// move of a screen to its tenant as one write.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "store/mem_store.hpp"
#include "store/test_dir.hpp"
#include "testing/timing.hpp"

namespace velora::store {
namespace {

// {"a":[{"a":[...]}]} alternating objects and arrays, `levels` in all.
json::Value nested(int levels) {
  json::Value v = 1;
  for (int i = 0; i < levels; ++i) {
    json::Value outer = i % 2 ? json::Value::array() : json::Value::object();
    if (outer.is_array())
      outer.push_back(std::move(v));
    else
      outer["a"] = std::move(v);
    v = std::move(outer);
  }
  return v;
}

TEST(MemStoreLayout, FileSizeIsLinearInTheDepthOfAValue) {
  for (int levels : {40, 400, 4000}) {
    SCOPED_TRACE(levels);
    json::Value file = json::Value::object();
    file["nodes"]["t/node_1"]["capabilities"] = nested(levels);
    const std::string compact = json::encode(file);
    const std::string indented = encodeIndented(file);
    EXPECT_LT(indented.size(), compact.size() + 200);
    EXPECT_EQ(json::Value::parse(indented), file);
  }
  // The top levels keep a line per entry.
  json::Value v = json::Value::parse(R"({"m":{"k":{"x":{"y":{"z":[1,2]}}}}})");
  EXPECT_EQ(encodeIndented(v),
            "{\n  \"m\": {\n    \"k\": {\n      \"x\": {\n        \"y\": {\"z\":[1,2]}\n      }\n    }\n  }\n}");
}

TEST(MemStoreLayout, ADeepNodeWritesASmallFileThatReopens) {
  TempDir dir;
  auto s = NewMemStore(dir.path());
  model::Node n;
  n.ID = "node_1";
  n.Key = "k";
  n.Enabled = true;
  n.Capabilities["deep"] = json::Sorted::parse(json::encode(nested(3000)));
  s->UpsertNode(n);
  const auto size = std::filesystem::file_size(dir.file("store.json"));
  EXPECT_LT(size, 200'000u);
  s.reset();
  EXPECT_EQ(NewMemStore(dir.path())->GetNode("", "node_1"), n);
}

// A file holding a free object of 200,000 members opens in time linear in
// its size (the process's CPU time), and the object reads back whole.
TEST(MemStoreLayout, AWideNodeReopensQuickly) {
  TempDir dir;
  model::Node n;
  n.ID = "node_1";
  n.Key = "k";
  n.Enabled = true;
  for (int i = 0; i < 200000; ++i) n.Config.emplace(std::string("k").append(std::to_string(i)), json::Sorted(double(i)));
  NewMemStore(dir.path())->UpsertNode(n);
  const auto start = testing::processCPUTime();
  auto reopened = NewMemStore(dir.path());
  const auto took = testing::processCPUTime() - start;
  EXPECT_LT(took, testing::timeBound(std::chrono::seconds(1)))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(reopened->GetNode("", "node_1"), n);
}

TEST(MemStoreLayout, MoveNodeIsOneWriteUnderTheNewTenant) {
  TempDir dir;
  auto s = NewMemStore(dir.path());
  model::Node n;
  n.ID = "node_1";
  n.Key = "k";
  n.Status = "unclaimed";
  n.ClaimToken = "claim-1";
  s->UpsertNode(n);

  model::Node claimed = n;
  claimed.TenantID = "org_1";
  claimed.Status = "active";
  claimed.ClaimToken.clear();
  // A write that cannot happen changes nothing in the file.
  std::filesystem::create_directory(dir.file("store.json.tmp"));
  EXPECT_ANY_THROW(s->MoveNode("", claimed));
  std::filesystem::remove(dir.file("store.json.tmp"));
  {
    auto before = openCopy(dir.path());
    EXPECT_EQ(before->GetNode("", "node_1").ClaimToken, "claim-1");
    EXPECT_THROW(before->GetNode("org_1", "node_1"), NotFound);
  }

  s->MoveNode("", claimed);
  auto after = openCopy(dir.path());
  EXPECT_THROW(after->GetNode("", "node_1"), NotFound);
  EXPECT_THROW(after->GetNodeByClaimToken("claim-1"), NotFound);
  EXPECT_EQ(after->GetNode("org_1", "node_1"), claimed);
  EXPECT_EQ(after->ListNodes("").size(), 0u);
}

}  // namespace
}  // namespace velora::store
