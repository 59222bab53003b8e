// Concurrent status reports of many screens against the real server on both
// stores: the ones that come while a write is in flight share the next one
// (on PostgreSQL), and each is answered and stored as it would be alone.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/test_support.hpp"

namespace velora::api {
namespace {

using testfix::ApiTest;
using testfix::errorOf;
using testfix::makeOrg;

// What a report is, and so how it must be answered and what it leaves.
enum class Kind {
  Plain,       // 204, written
  BadKey,      // 401, nothing written
  Overlong,    // a text past its bound: 400, nothing written
  TooLarge,    // a version past 32 bits: 400, the rest written
  Disabled,    // a disabled screen: 403, nothing written
};

class StatusBatchTest : public ApiTest {
 protected:
  static constexpr int kScreens = 40;

  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = makeOrg(store(), clock(), "Fleet");
    for (int i = 0; i < kScreens; ++i) {
      model::Node n;
      n.ID = fmt::format("node-{:02}", i);
      n.TenantID = org.ID;
      n.Key = newSecret();
      n.Name = n.ID;
      n.Enabled = kindOf(i) != Kind::Disabled;
      n.ManifestVersion = 3;
      n.CreatedAt = clock().now();
      store().UpsertNode(n);
      nodes.push_back(n);
    }
  }

  static Kind kindOf(int i) { return static_cast<Kind>(i % 5); }

  model::Organization org;
  std::vector<model::Node> nodes;
};

TEST_P(StatusBatchTest, EachReportOfASharedWriteIsAnsweredAndStoredAsAlone) {
  constexpr int kThreads = 8, kRounds = 3;
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto c = harness().newClient(false);
      for (int round = 0; round < kRounds; ++round) {
        for (int i = t; i < kScreens; i += kThreads) {
          const model::Node& n = nodes[i];
          const Kind kind = kindOf(i);
          http::Headers h;
          h.set("X-Node-Key", kind == Kind::BadKey ? "wrong" : n.Key);
          h.set("X-Tenant-Id", org.ID);
          std::string body = fmt::format(R"({{"currentItemId":"item-{}-{}","manifestVersion":{})", i, round,
                                         kind == Kind::TooLarge ? "3000000000" : "9");
          if (kind == Kind::Overlong) body += R"(,"mac":")" + std::string(300, 'm') + "\"";
          body += "}";
          auto res = c->post("/api/v1/nodes/" + n.ID + "/status", body, h);
          int want = 204;
          std::string error;
          switch (kind) {
            case Kind::Plain: break;
            case Kind::BadKey: want = 401, error = "bad node key"; break;
            case Kind::Overlong: want = 400, error = "mac is longer than 256 bytes"; break;
            case Kind::TooLarge: want = 400, error = "manifestVersion must be at most 2147483647"; break;
            case Kind::Disabled: want = 403, error = "node disabled"; break;
          }
          if (res.status != want || (want != 204 && errorOf(res) != error) || (want == 204 && !res.body.empty()))
            failures[t].push_back(fmt::format("{} round {}: {} {}", n.ID, round, res.status, res.body));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << ::testing::PrintToString(f);

  const std::string last = std::to_string(kRounds - 1);
  for (int i = 0; i < kScreens; ++i) {
    const model::Node n = store().GetNode(org.ID, nodes[i].ID);
    const bool written = kindOf(i) == Kind::Plain || kindOf(i) == Kind::TooLarge;
    EXPECT_EQ(n.Online, written) << n.ID;
    EXPECT_EQ(n.LastSeen.isZero(), !written) << n.ID;
    EXPECT_EQ(n.CurrentItemID, written ? fmt::format("item-{}-{}", i, last) : "") << n.ID;
    EXPECT_EQ(n.ManifestVersion, kindOf(i) == Kind::Plain ? 9 : 3) << n.ID;
    EXPECT_EQ(n.MAC, "") << n.ID;
  }
}

VELORA_API_BOTH_STORES(StatusBatchTest);

}  // namespace
}  // namespace velora::api
