// Shutdown of the central server on PostgreSQL: SIGTERM while the background
// work runs (schedule extension, version-1 schedule ticker, job-expiry
// sweeper) ends the process with status 0 within the five-second limit, once
// every background task has been stopped and joined.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "process_test/child.hpp"
#include "testing/http_client.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace velora::process {
namespace {

using namespace std::chrono_literals;

TEST(Shutdown, SigtermStopsAndJoinsTheBackgroundWorkAndExitsZero) {
  VELORA_REQUIRE_TEST_DATABASE();
  auto db = testing::createTestDatabase();
  testing::TempDir tmp("velora-shutdown");
  const std::uint16_t port = freePort();
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  Child child(veloraBinary(), {"-data", tmp.path() + "/data", "-addr", addr, "-seed"},
              {"VELORA_DATABASE_URL=" + db->url()});
  ASSERT_TRUE(waitServing(child, port, 30s)) << ::testing::PrintToString(child.lines());
  testing::HttpClient client("http://" + addr);
  EXPECT_EQ(client.get("/healthz").status, 200);

  const auto t0 = std::chrono::steady_clock::now();
  child.signal(SIGTERM);
  const auto status = child.wait(8s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(status) << "still running after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The last line comes after the background tasks and the server's own
  // tile work were joined.
  const auto lines = child.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("background tasks stopped"), std::string::npos) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace velora::process
