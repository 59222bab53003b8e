// What a version-1 registration may store in its capabilities, on both
// stores through the real server: a text, a member count or a total beyond
// the device bounds is refused 400 naming the member before anything is
// written; a flood of such registrations leaves the store as it was while an
// honest screen registers; records stored before the bounds held are listed
// within them.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/test_support.hpp"
#include "model/model.hpp"
#include "pg/pg.hpp"
#include "store/pg_store.hpp"
#include "testing/process_memory.hpp"
#include "testing/timing.hpp"

namespace velora::api {
namespace {

using namespace std::chrono_literals;
using testfix::bodyOf;
using testfix::errorOf;

using testing::residentBytes;

// How much the process may grow under the attack.
constexpr std::size_t kGrowthBound = testing::residentGrowthBound(96u << 20);

// {"k0000000":"xxx...", ...}: n members whose values have `bytes` bytes.
std::string textsObject(int n, std::size_t bytes) {
  std::string s = "{";
  const std::string v(bytes, 'x');
  for (int i = 0; i < n; ++i) s += fmt::format("{}\"k{:07}\":\"{}\"", i ? "," : "", i, v);
  return s + "}";
}

class RegistrationTextsTest : public testfix::ApiTest {
 protected:
  void SetUp() override {
    testfix::ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = testfix::makeOrg(store(), clock(), "A").ID;
    adminKey = "key-admin-" + newSecret();
    store().CreateAPIKey({adminKey, org, "admin", "ops"});
  }
  testing::HttpResponse registerWith(testing::HttpClient& c, const std::string& deviceID, const std::string& caps,
                                     const std::string& key = "") {
    http::Headers h;
    if (!key.empty()) h.set("X-Node-Key", key);
    return c.post("/api/v1/nodes/register",
                  fmt::format(R"({{"deviceId":"{}","platform":"tizen","capabilities":{}}})", deviceID, caps), h);
  }
  bool stored(const std::string& deviceID) {
    try {
      store().GetNodeByDeviceID(deviceID);
      return true;
    } catch (const store::NotFound&) {
      return false;
    }
  }
  // What the store holds: store.json, or the screens' live rows (dead row
  // versions of the honest screen's updates aside).
  std::int64_t storeBytes() {
    if (GetParam() == testfix::StoreKind::Mem)
      return static_cast<std::int64_t>(
          std::filesystem::file_size(std::filesystem::path(harness().cfg().DataDir) / "store.json"));
    auto& pgs = dynamic_cast<store::PGStore&>(store());
    return pgs.db()->exec("SELECT COALESCE(sum(pg_column_size(n.*)), 0)::bigint FROM nodes n")[0].get<std::int64_t>(0);
  }

  std::string org, adminKey;
};

TEST_P(RegistrationTextsTest, CapabilitiesAreBoundedAndTheRefusalNamesTheMember) {
  struct Case {
    const char* what;
    std::string capabilities, error;
  };
  const Case cases[] = {
      {"999 texts of 4 KiB", textsObject(999, 4096), "capabilities.k0000000 is longer than 1024 bytes"},
      {"a list of 200,000 elements", "{\"list\":[" + [] {
         std::string s = "1";
         for (int i = 1; i < 200'000; ++i) s += ",1";
         return s;
       }() + "]}",
       "capabilities has more than 1000 members (nested ones included)"},
      {"a long element", R"({"codecs":["h264","vp9",")" + std::string(1025, 'x') + "\"]}",
       "capabilities.codecs[2] is longer than 1024 bytes"},
      {"a long key", R"({"video":{")" + std::string(1025, 'k') + R"(":true}})",
       "a key in capabilities.video is longer than 1024 bytes"},
      {"65 KiB in all", textsObject(70, 1000), "capabilities is longer than 65536 bytes in all"},
  };
  const auto before = storeBytes();
  for (const auto& c : cases) {
    auto r = registerWith(client(), "dev-refused", c.capabilities);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body.substr(0, 200);
    EXPECT_EQ(errorOf(r), c.error) << c.what;
  }
  EXPECT_FALSE(stored("dev-refused"));
  if (GetParam() == testfix::StoreKind::Mem) {
    EXPECT_EQ(storeBytes(), before) << "a refused registration was written";
  }

  // At the bounds: 60 texts of 1,024 bytes and a nested list, 1,000
  // members or fewer, under 64 KiB in all.
  json::Value caps = json::Value::parse(textsObject(60, 1024));
  caps["codecs"] = json::Value::array({"h264", "h265", "vp9", std::string(1024, 'c')});
  auto ok = registerWith(client(), "dev-rich", json::encode(caps));
  ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 200);
  EXPECT_EQ(store().GetNodeByDeviceID("dev-rich").Capabilities.size(), 61u);
}

// Twenty-one anonymous registrations of 999 texts of 4 KiB (which grew
// store.json by 94 MB before) beside an honest screen's registrations: all
// refused, the store does not grow by more than the honest records (under
// 64 KiB), every honest registration is answered 200 within 2 s (20 s in the
// sanitized build), and the process grows by less than kGrowthBound.
TEST_P(RegistrationTextsTest, AFloodOfWideRegistrationsLeavesTheStoreAsItWas) {
  const std::string flood = textsObject(999, 4096);
  const auto baseline = residentBytes();
  const auto before = storeBytes();
  std::atomic<int> refused{0}, done{0};
  std::vector<std::thread> attackers;
  for (int t = 0; t < 3; ++t)
    attackers.emplace_back([&, t] {
      auto c = harness().newClient(false);
      for (int i = 0; i < 7; ++i)
        if (registerWith(*c, fmt::format("attacker-{}-{}", t, i), flood).status == 400) refused++;
      done++;
    });
  auto honest = harness().newClient(false);
  std::chrono::steady_clock::duration worst{};
  int rounds = 0;
  std::string key;  // the honest screen keeps its record with its key
  while (done.load() < 3 || rounds < 3) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = registerWith(*honest, "honest-screen", R"({"video":{"codecs":["h264","vp9"]},"touch":false})", key);
    if (key.empty() && r.status == 200) key = bodyOf(r)["nodeKey"].get<std::string>();
    worst = std::max(worst, std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(r.status, 200) << r.body;
    ++rounds;
  }
  for (auto& a : attackers) a.join();
  EXPECT_EQ(refused.load(), 21);
  EXPECT_LT(worst, testing::timeBound(2s));
  EXPECT_LT(storeBytes(), before + 64 * 1024);
  const std::size_t after = residentBytes();
  std::fprintf(stderr, "honest worst %lld ms, resident %zu MB -> %zu MB\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()),
               baseline >> 20, after >> 20);
  EXPECT_LT(after, baseline + kGrowthBound) << "grew from " << baseline;
  for (int t = 0; t < 3; ++t) EXPECT_FALSE(stored(fmt::format("attacker-{}-0", t)));
}

// A record stored before the bounds held (4 MB of capabilities, a 1 MB OS
// version) is listed with its texts cut and without its capabilities; the
// record itself is left whole until the screen's next registration.
TEST_P(RegistrationTextsTest, ListingsShowStoredRecordsWithinTheBounds) {
  model::Node n;
  n.ID = newID("node");
  n.TenantID = org;
  n.Key = newSecret();
  n.Name = "Old";
  n.Enabled = true;
  n.CreatedAt = clock().now();
  n.OSVersion = std::string(1 << 20, 'o');
  n.Capabilities = model::objectOf(json::Value::parse(textsObject(999, 4096)));
  store().UpsertNode(n);

  auto r = client().get("/api/v1/admin/nodes", testfix::apiKeyHeaders(adminKey));
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_LT(r.body.size(), 16 * 1024u);
  auto listed = bodyOf(r)["nodes"][0];
  EXPECT_EQ(listed["osVersion"], std::string(256, 'o'));
  EXPECT_FALSE(listed.contains("capabilities"));
  EXPECT_EQ(store().GetNode(org, n.ID).OSVersion.size(), std::size_t{1} << 20);
}

VELORA_API_BOTH_STORES(RegistrationTextsTest);

}  // namespace
}  // namespace velora::api
