// State files: whole-file writes, loading rules, the record shapes, and a
// writer killed at random moments.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "halvo/box.hpp"
#include "logging/logging.hpp"
#include "testing/temp_dir.hpp"

namespace velora::halvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::unique_ptr<Box> relayIn(const TempDir& dir) {
  auto r = newBox("http://127.0.0.1:9/", dir.file("cache"));
  r->settings().DataDir = dir.file("data");
  return r;
}

TEST(HalvoState, SaveIsWholeWith0600AndNoTemporaryLeft) {
  TempDir dir;
  const std::string path = dir.file("sub/state.json");
  json::Value v = json::Value::object();
  v["b"] = 1;
  v["a"] = 2;
  ASSERT_TRUE(saveLocalJSON(path, v));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::readFile(path), R"({"b":1,"a":2})");
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir.file("sub"))) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1);
}

TEST(HalvoState, StoresRoundTripThroughTheirFilesInTheirShapes) {
  TempDir dir;
  {
    auto r = relayIn(dir);
    r->state().setDisplayManifest("d1", "z1", 2, "hash", R"({"files":[],"serverTime":"x"})");
    r->state().setZoneKioskMenu("z1", true, "d1", R"({"programs":[]})");
    r->state().setZoneLayout("z1", zoneLayout{localCanvas{2, 1, {{1, 1, 1, 1, 1}, {2, 2, 1, 1, 1}}}, {{1, "1920x1080"}}});
    r->state().setZoneProgramIDs("z1", {"p1", "p2"});
    programSnapshot snap;
    snap.Title = "T";
    snap.Files = {{"sha256:ab", "https://cdn/x", "image", "", 3}};
    r->state().setCatalogEntry("z1", "p1", snap);
  }
  const auto dm = json::Value::parse(testing::readFile(dir.file("data/halvo-display-manifests.json")));
  EXPECT_EQ(dm["d1"]["ZoneID"], "z1");
  EXPECT_EQ(dm["d1"]["SlotNo"], 2);
  EXPECT_EQ(dm["d1"]["KeyHash"], "hash");
  EXPECT_TRUE(dm["d1"]["Manifest"].is_object());
  const auto km = json::Value::parse(testing::readFile(dir.file("data/halvo-zone-kiosk-menus.json")));
  EXPECT_EQ(km["z1"]["HasKiosk"], true);
  EXPECT_EQ(km["z1"]["KioskDisplayID"], "d1");
  EXPECT_TRUE(km["z1"]["Menu"].is_object());
  const auto cat = json::Value::parse(testing::readFile(dir.file("data/halvo-kiosk-catalog.json")));
  EXPECT_FALSE(cat["z1"]["p1"].contains("wallSourceFiles"));

  auto r = relayIn(dir);
  r->loadState();
  EXPECT_EQ(r->state().displayManifest("d1")->record.SlotNo, 2);
  EXPECT_EQ(r->state().zoneKioskMenu("z1").value().KioskDisplayID, "d1");
  EXPECT_EQ(r->state().zoneLayoutFor("z1")->resolutionFor(1), "1920x1080");
  EXPECT_EQ(r->state().zoneProgramIDs("z1"), (std::vector<std::string>{"p1", "p2"}));
  auto p = r->state().catalogEntry("z1", "p1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Title, "T");
  EXPECT_TRUE(p->WallSourceFiles.empty());
  EXPECT_FALSE(r->state().catalogEntry("z1", "nope"));
}

TEST(HalvoState, BrokenFileLeavesItsStoreAndTheFileAloneOthersLoad) {
  TempDir dir;
  fs::create_directories(dir.file("data"));
  { std::ofstream(dir.file("data/halvo-zone-layout.json")) << "{\"z1\": {\"canvas\": "; }
  { std::ofstream(dir.file("data/halvo-zone-program-ids.json")) << R"({"z1":["p"]})"; }
  auto r = relayIn(dir);
  r->loadState();
  EXPECT_FALSE(r->state().zoneLayoutFor("z1"));
  EXPECT_EQ(r->state().zoneProgramIDs("z1").size(), 1u);
  EXPECT_EQ(testing::readFile(dir.file("data/halvo-zone-layout.json")), "{\"z1\": {\"canvas\": ");
  // The first change rewrites it whole.
  r->state().setZoneLayout("z2", zoneLayout{});
  EXPECT_TRUE(json::Value::parse(testing::readFile(dir.file("data/halvo-zone-layout.json"))).contains("z2"));
}

// Each box logs an unusable file once however often it reads it, and a
// second box in the same process, on the same folder, logs it again.
TEST(HalvoState, EachBoxLogsItsUnusableFilesOnce) {
  TempDir dir;
  fs::create_directories(dir.file("data"));
  { std::ofstream(dir.file("data/halvo-zone-layout.json")) << "{\"z1\": "; }
  { std::ofstream(dir.file("data/halvo-kiosk-state.json")) << "{\"d1\": "; }
  const std::string logPath = dir.file("box.log");
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto log = std::make_unique<logging::LogFile>(fd, logPath);
  {
    auto first = relayIn(dir);
    first->loadState();
    first->loadState();
    auto second = relayIn(dir);
    second->loadState();
  }
  log.reset();
  const std::string lines = testing::readFile(logPath);
  for (const char* name : {"halvo-zone-layout.json", "halvo-kiosk-state.json"}) {
    const std::string line =
        fmt::format("state file {} left as it is: not valid JSON", dir.file(std::string("data/") + name));
    std::size_t seen = 0;
    for (auto at = lines.find(line); at != std::string::npos; at = lines.find(line, at + 1)) ++seen;
    EXPECT_EQ(seen, 2u) << name << "\n" << lines;
  }
}

TEST(HalvoState, NoDataDirMeansNoFiles) {
  TempDir dir;
  auto r = newBox("http://127.0.0.1:9", dir.file("cache"));
  r->loadState();
  r->state().setZoneProgramIDs("z", {});
  EXPECT_EQ(r->state().allZoneProgramIDs().size(), 1u);
  int files = 0;
  for (auto& e : fs::recursive_directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 0);
}

// A large map with every value tagged by its generation, so a file that
// mixes two writes, or stops part-way, is caught.
json::Value generation(int g) {
  json::Value m = json::Value::object();
  for (int i = 0; i < 200; ++i) m["display-" + std::to_string(i)] = "generation-" + std::to_string(g) + std::string(400, 'p');
  return m;
}

bool wholeGeneration(const json::Value& v) {
  if (!v.is_object() || v.size() != 200) return false;
  const auto first = v.begin().value();
  for (const auto& e : v.items())
    if (e.value() != first) return false;
  return true;
}

// 200 kills in all, spread over four writers on files of their own so the
// rounds overlap.
TEST(HalvoState, WriterKilledAtRandomMomentsLeavesAWholeMap) {
  TempDir dir;
  constexpr int kWriters = 4, kRounds = 50;
  std::atomic<int> whole{0};
  std::vector<std::thread> killers;
  for (int k = 0; k < kWriters; ++k) {
    killers.emplace_back([&, k] {
      const std::string path = dir.file("halvo-display-manifests-" + std::to_string(k) + ".json");
      if (!saveLocalJSON(path, generation(0))) return;
      std::mt19937 rng(12345 + k);
      std::uniform_int_distribution<int> waitUs(0, 3000);
      UnusableStateFiles unusable;
      int gen = 1;
      for (int round = 0; round < kRounds; ++round) {
        const int startGen = gen;
        pid_t pid = ::fork();
        if (pid < 0) return;
        if (pid == 0) {
          for (int g = startGen;; ++g) saveLocalJSON(path, generation(g));
        }
        ::usleep(static_cast<useconds_t>(waitUs(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        json::Value v;
        if (!loadLocalJSON(path, v, unusable) || !wholeGeneration(v)) return;
        whole++;
        gen += 1000;
      }
    });
  }
  for (auto& t : killers) t.join();
  EXPECT_EQ(whole.load(), kWriters * kRounds);
}

TEST(HalvoState, ABoxStartingSweepsTheTemporaryFilesOfUnfinishedWrites) {
  TempDir dir;
  fs::create_directories(dir.file("data"));
  const std::vector<std::string> left{".halvo-kiosk-state.json.tmp-Ab3xZ9", ".halvo-display-manifests.json.tmp-000000",
                                      ".halvo-device.json.tmp-qwerty"};
  // The state files themselves, and names that only look alike.
  const std::vector<std::string> kept{"halvo-kiosk-state.json", ".halvo-kiosk-state.json.tmp-", "notes.json.tmp-Ab3xZ9",
                                      ".other.json.tmp-Ab3xZ9", ".halvo-kiosk-state.json.tmp-Ab3xZ9x"};
  for (const auto& n : left) std::ofstream(dir.file("data/" + n)) << "{\"half";
  for (const auto& n : kept) std::ofstream(dir.file("data/" + n)) << "{}";
  Settings s;
  s.CoreURL = "http://127.0.0.1:9";
  s.CacheDir = dir.file("cache");
  s.DataDir = dir.file("data");
  Box box(s);
  for (const auto& n : left) EXPECT_FALSE(fs::exists(dir.file("data/" + n))) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir.file("data/" + n))) << n;
}

}  // namespace
}  // namespace velora::halvo
