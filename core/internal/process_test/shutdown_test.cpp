// Shutdown of the central server on PostgreSQL: SIGTERM while the background
// work runs (schedule extension, version-1 schedule ticker, job-expiry
// sweeper, and a wall-tile generation held in ffmpeg) ends the process with
// status 0 within the five-second limit, once every background task has been
// stopped and joined.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "model/model.hpp"
#include "pg/pg.hpp"
#include "process_test/child.hpp"
#include "store/pg_store.hpp"
#include "testing/http_client.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/tcp_proxy.hpp"
#include "testing/temp_dir.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::process {
namespace {

using namespace std::chrono_literals;

// SIGTERM ends the child with status 0 within the five-second limit.
void sigtermEndsWithin5s(Child& child) {
  const auto t0 = std::chrono::steady_clock::now();
  child.signal(SIGTERM);
  const auto status = child.wait(8s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(status) << "still running after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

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

  sigtermEndsWithin5s(child);
  if (::testing::Test::HasFatalFailure()) return;
  // The last line comes after every background task (tile generations
  // included) was joined.
  const auto lines = child.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("background tasks stopped"), std::string::npos) << ::testing::PrintToString(lines);
}

// A database that stops answering holds the shutdown half a second past the
// drain at most: with an event stream open (its presence recorded in the
// database), a request waiting on the database and every connection to the
// database frozen, SIGTERM ends the process with status 0 within the
// five-second drain and one second.
TEST(Shutdown, SigtermWithTheDatabaseFrozenEndsWithinTheDrainAndASecond) {
  VELORA_REQUIRE_TEST_DATABASE();
  auto db = testing::createTestDatabase();
  std::smatch m;
  const std::string url = db->url();
  ASSERT_TRUE(std::regex_search(url, m, std::regex(R"((?:^| )port='?(\d+))"))) << url;
  testing::TcpProxy proxy("127.0.0.1", static_cast<std::uint16_t>(std::stoi(m[1])));
  testing::TempDir tmp("velora-shutdown-frozen");
  const std::uint16_t port = freePort();
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  const std::string apiKey = "frozen-admin-key-0c4e", nodeKey = "frozen-node-key-7d21";
  // The later settings of a connection string win: the server reaches the
  // database through the proxy.
  Child child(veloraBinary(), {"-data", tmp.path() + "/data", "-addr", addr, "-seed"},
              {"VELORA_DATABASE_URL=" + url + fmt::format(" host=127.0.0.1 port={}", proxy.port()),
               "VELORA_DEMO_API_KEY=" + apiKey, "VELORA_DEMO_NODE_KEY=" + nodeKey});
  ASSERT_TRUE(waitServing(child, port, 30s)) << ::testing::PrintToString(child.lines());

  http::Headers node;
  node.set("X-Node-Key", nodeKey);
  node.set("X-Tenant-Id", "demo");
  testing::SseReader stream("http://" + addr + "/api/v1/control/stream?nodeId=node_demo", node);
  ASSERT_EQ(stream.waitStatus(), 200) << stream.body();
  auto direct = pg::Pool::open(url);
  ASSERT_TRUE(eventually(
      [&] { return direct->exec("SELECT count(*) AS n FROM stream_connection")[0].get<std::int64_t>("n") > 0; }, 10s))
      << "the stream's presence was not recorded";

  proxy.setMode(testing::TcpProxy::Mode::freeze);
  // A request that waits on the database when the signal comes; it goes
  // through a proxy of its own, which tells when it has been handed on.
  testing::TcpProxy front("127.0.0.1", port);
  http::Headers admin;
  admin.set("X-API-Key", apiKey);
  auto waiting = std::async(std::launch::async, [&] {
    try {
      testing::HttpClient c(front.url(), {.timeout = 20s});
      return c.get("/api/v1/admin/groups", admin).status;
    } catch (const std::exception&) {
      return 0;  // cut at the end of the drain
    }
  });
  ASSERT_TRUE(eventually([&] { return front.requests("/api/v1/admin/groups") == 1; }, 10s));

  const auto t0 = std::chrono::steady_clock::now();
  child.signal(SIGTERM);
  const auto status = child.wait(40s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(status) << "still running after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 6s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_NE(waiting.get(), 200);
  const auto lines = child.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("background tasks stopped"), std::string::npos) << ::testing::PrintToString(lines);
}

// Whether the process is still running (a zombie has ended).
bool processRuns(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(Shutdown, SigtermDuringATileGenerationEndsItsFfmpegAndExitsZero) {
  VELORA_REQUIRE_TEST_DATABASE();
  auto db = testing::createTestDatabase();
  testing::TempDir tmp("velora-shutdown-tiles");
  namespace fs = std::filesystem;
  const std::string data = tmp.path() + "/data", bin = tmp.path() + "/bin", marker = tmp.path() + "/ffmpeg.pid";
  fs::create_directories(data + "/uploads/org_wall");
  fs::create_directories(bin);
  std::ofstream(data + "/uploads/org_wall/clip.mp4") << "a film";
  // The ffmpeg the server finds on its PATH: notes its process ID and sleeps
  // far beyond the test.
  {
    std::ofstream script(bin + "/ffmpeg");
    script << "#!/bin/sh\necho $$ > " << marker << ".tmp && mv " << marker << ".tmp " << marker
           << "\nexec sleep 60\n";
  }
  ::chmod((bin + "/ffmpeg").c_str(), 0755);

  // A screen on the left half of a 1x2 wall whose one slot spans a video:
  // its first manifest starts the cutting of the span's tiles.
  {
    auto st = store::NewPostgresStore(db->url());
    const auto now = timeutil::Instant::now();
    st->CreateTenant({"org_wall", "Wall", now});
    model::Zone z;
    z.ID = "zone_wall";
    z.TenantID = "org_wall";
    z.Name = "Lobby";
    st->UpsertZone(z);
    st->UpsertGroup({"grp_wall", "org_wall", "Wall", 1, 2, now});
    model::Content c;
    c.ID = "cnt_film";
    c.TenantID = "org_wall";
    c.Name = "film";
    c.Type = "video";
    c.Mime = "video/mp4";
    c.URL = "/assets/org_wall/clip.mp4";
    c.Checksum = "sha256:film";
    c.Bytes = 6;
    c.CreatedAt = now;
    c.ModerationStatus = "approved";
    st->AddContent(c);
    model::Slot slot;
    slot.ID = "slot_film";
    slot.TenantID = "org_wall";
    slot.GroupID = "grp_wall";
    slot.RowSpan = 1;
    slot.ColSpan = 2;
    slot.ContentID = c.ID;
    slot.CreatedAt = now;
    st->ReplaceSlots("org_wall", "grp_wall", {slot});
    model::Node n;
    n.ID = "node_left";
    n.TenantID = "org_wall";
    n.Key = "left-key";
    n.Name = "left";
    n.Enabled = true;
    n.ZoneID = z.ID;
    n.GroupID = "grp_wall";
    n.Resolution = "64x36";
    n.CreatedAt = now;
    st->UpsertNode(n);
  }

  const std::uint16_t port = freePort();
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  const char* path = std::getenv("PATH");
  Child child(veloraBinary(), {"-data", data, "-addr", addr},
              {"VELORA_DATABASE_URL=" + db->url(), "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")});
  ASSERT_TRUE(waitServing(child, port, 30s)) << ::testing::PrintToString(child.lines());
  testing::HttpClient client("http://" + addr);
  auto manifest = client.get("/api/v1/nodes/node_left/manifest?nodeKey=left-key");
  ASSERT_EQ(manifest.status, 200) << manifest.body;

  // The generation has reached ffmpeg.
  pid_t ffmpeg = 0;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    std::ifstream in(marker);
    if (in >> ffmpeg) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(ffmpeg, 0) << "ffmpeg was not started: " << ::testing::PrintToString(child.lines());
  ASSERT_TRUE(processRuns(ffmpeg));

  sigtermEndsWithin5s(child);
  if (::testing::Test::HasFatalFailure()) return;

  // The stop reached the running cut: its ffmpeg was ended and the
  // generation reported its end before the background work was joined.
  bool ended = false;
  for (auto end = std::chrono::steady_clock::now() + 2s; !ended && std::chrono::steady_clock::now() < end;) {
    ended = !processRuns(ffmpeg);
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  if (!ended) ::kill(ffmpeg, SIGKILL);
  EXPECT_TRUE(ended) << "ffmpeg outlived the server";
  const auto lines = child.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("background tasks stopped"), std::string::npos) << ::testing::PrintToString(lines);
  bool reported = false;
  for (const auto& l : lines) reported = reported || l.find("span tile generation failed") != std::string::npos;
  EXPECT_TRUE(reported) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace velora::process
