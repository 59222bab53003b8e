// Wall tiles cut on the box with the real ffmpeg and with wrapper scripts
// in its place, by the pre-cache and by the manifests of a local kiosk
// choice.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "halvo/box.hpp"
#include "logging/logging.hpp"
#include "media/media.hpp"
#include "testing/http_client.hpp"
#include "testing/image_files.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_server.hpp"

namespace velora::halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// Runs a command line of the test's own making; its standard output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

void writeScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// The lines the process logs while it lives.
struct LogCapture {
  testing::TempDir dir{"velora-log"};
  std::unique_ptr<logging::LogFile> file;
  LogCapture() {
    const std::string p = dir.file("log.txt");
    file = std::make_unique<logging::LogFile>(::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644), p);
  }
  std::string text() { return readAll(dir.file("log.txt")); }
};

// One 2x1 wall of 160x90 tiles on slots 1 (left) and 2 (right); the sound
// plays on slot 2.
struct WallFixture {
  testing::TempDir dir{"velora-wall"};
  std::unique_ptr<Box> relay;
  zoneLayout layout;
  precachePlacement wall;
  precacheManifestFile source;
  LogCapture log;

  WallFixture() {
    relay = newBox("http://127.0.0.1:9", dir.file("cache"));
    relay->settings().DataDir = dir.file("data");
    relay->settings().WallTempDir = dir.file("tmp");
    fs::create_directories(relay->settings().WallTempDir);
    layout.Canvas = {2, 1, {{1, 0, 0, 1, 1}, {2, 1, 0, 1, 1}}};
    layout.Slots = {{1, "160x90"}, {2, "640x360"}};
    wall.SlotNo = 1;
    wall.ColSpan = 2;
    wall.AudioSlotNo = 2;
    relay->state().setZoneLayout("zone1", layout);
  }

  // A one-second test picture with a tone, placed in the cache.
  void videoSource(const std::string& url = "https://cdn.example/walls/film.MOV?sig=abc") {
    const std::string src = dir.file("film.mp4");
    run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x180:rate=10:duration=1 -f lavfi -i "
        "sine=frequency=440:duration=1 -c:v libx264 -preset ultrafast -c:a aac -shortest " +
        src + " 2>&1");
    const std::string bytes = readAll(src);
    ASSERT_FALSE(bytes.empty());
    setSource(bytes, url, "video", "video/mp4");
  }
  void setSource(const std::string& bytes, const std::string& url, const std::string& type, const std::string& mime) {
    source = {"sha256:" + sha256Hex(bytes), url, type, mime, static_cast<std::int64_t>(bytes.size())};
    std::ofstream(fs::path(relay->settings().CacheDir) / safeChecksum(source.Checksum), std::ios::binary) << bytes;
    wall.Checksum = source.Checksum;
  }
  void cut(const std::string& program = "prog1") {
    relay->tiles().ensureCached({}, "zone1", program, wall, source, layout);
  }
  std::size_t tiles() {
    return relay->state().wallTileCount();
  }
  std::vector<std::string> tempFiles() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(relay->settings().WallTempDir)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST(WallTiles, RealFfmpegCutsA2x1WallIntoTilesOfTheFirstResolutionWithSoundOnlyOnTheAudioSlot) {
  WallFixture f;
  f.videoSource();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  f.cut();
  ASSERT_EQ(f.tiles(), 2u) << f.log.text();
  for (int col = 0; col < 2; ++col) {
    auto tile = f.relay->state().wallTileFor(WallTiles::tileKey("zone1", "prog1", 1, 0, col));
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->Type, "video");
    EXPECT_EQ(tile->Mime, "video/mp4");
    EXPECT_EQ(tile->URL, "");
    const std::string path = (fs::path(f.relay->settings().CacheDir) / safeChecksum(tile->Checksum)).string();
    const std::string bytes = readAll(path);
    EXPECT_EQ(tile->Checksum, "sha256:" + sha256Hex(bytes));
    EXPECT_EQ(tile->Bytes, static_cast<std::int64_t>(bytes.size()));
    const std::string probe =
        run("ffprobe -v error -show_entries stream=codec_type,width,height -of compact=p=0 " + path);
    EXPECT_NE(probe.find("codec_type=video|width=160|height=90"), std::string::npos) << probe;
    // The right-hand tile is the audio slot's.
    EXPECT_EQ(probe.find("codec_type=audio") != std::string::npos, col == 1) << col << ": " << probe;
  }
  // The displays find their tiles; the wall counts as ready; nothing of the
  // crops is left in the temporary folder or as a partial cache file.
  auto right = f.relay->tiles().tileForSlot("zone1", "prog1", 2, f.layout, f.wall);
  ASSERT_TRUE(right);
  EXPECT_EQ(*right, *f.relay->state().wallTileFor(WallTiles::tileKey("zone1", "prog1", 1, 0, 1)));
  EXPECT_TRUE(f.relay->tiles().placementCached("zone1", "prog1", f.wall));
  EXPECT_TRUE(f.tempFiles().empty());
  for (auto& e : fs::directory_iterator(f.relay->settings().CacheDir)) EXPECT_EQ(e.path().extension(), "") << e.path();
  const auto state = json::Value::parse(readAll(f.relay->settings().statePath(kWallTilesFile)));
  EXPECT_EQ(state.size(), 2u);
  EXPECT_TRUE(state.contains("zone1|prog1|1|0|1"));
  EXPECT_NE(f.log.text().find("HALVO: pre-cache: generated 2 wall tile(s) for program prog1, anchor slot 1"),
            std::string::npos);

  // A complete wall is not cut again; a tile file that went missing makes
  // it not ready (the next pass cuts it again).
  f.relay->settings().FfmpegPath = f.dir.file("no-such-ffmpeg");
  f.cut();
  EXPECT_EQ(f.log.text().find("ffmpeg not available"), std::string::npos);
  fs::remove(fs::path(f.relay->settings().CacheDir) / safeChecksum(right->Checksum));
  EXPECT_FALSE(f.relay->tiles().placementCached("zone1", "prog1", f.wall));
  f.cut();
  EXPECT_NE(f.log.text().find("ffmpeg not available"), std::string::npos);
}

// Writes a stand-in tile into the output path (the last argument).
const std::string kFakeCrop = "for a; do out=$a; done\necho \"$out\" > \"$out\"\n";

TEST(WallTiles, TwoWallsCutAtOnceNeverRunTwoCropsTogetherAndTheSourceKeepsAVideoExtension) {
  WallFixture f;
  f.setSource("film bytes", "https://cdn.example/walls/film.MOV?x=1.php", "video", "video/quicktime");
  const std::string runs = f.dir.file("runs.log");
  writeScript(f.dir.file("ffmpeg-wrapper"),
              "echo \"start $3\" >> " + runs + "\nsleep 0.2\n" + kFakeCrop + "echo end >> " + runs + "\n");
  f.relay->settings().FfmpegPath = f.dir.file("ffmpeg-wrapper");
  std::thread other([&] { f.cut("prog2"); });
  f.cut("prog1");
  other.join();
  EXPECT_EQ(f.tiles(), 4u) << f.log.text();
  std::istringstream lines(readAll(runs));
  std::string line;
  int n = 0;
  bool open = false;
  while (std::getline(lines, line)) {
    const bool start = line.rfind("start ", 0) == 0;
    EXPECT_NE(start, open) << "crops overlapped:\n" << readAll(runs);
    open = start;
    if (start) {
      ++n;
      EXPECT_EQ(fs::path(line.substr(6)).extension(), ".mov") << line;
    }
  }
  EXPECT_EQ(n, 4);
  EXPECT_TRUE(f.tempFiles().empty());
}

TEST(WallTiles, ACropThatFailsOnTheSecondTileRecordsNothingOfTheWall) {
  WallFixture f;
  f.setSource("film bytes", "https://cdn.example/film.mp4", "video", "video/mp4");
  const std::string count = f.dir.file("count");
  writeScript(f.dir.file("ffmpeg-wrapper"), "echo x >> " + count + "\n[ $(wc -l < " + count +
                                                ") -ge 2 ] && { echo 'simulated failure' >&2; exit 1; }\n" +
                                                kFakeCrop);
  f.relay->settings().FfmpegPath = f.dir.file("ffmpeg-wrapper");
  f.cut();
  EXPECT_EQ(f.tiles(), 0u);
  EXPECT_FALSE(fs::exists(f.relay->settings().statePath(kWallTilesFile)));
  EXPECT_FALSE(f.relay->tiles().placementCached("zone1", "prog1", f.wall));
  const std::string log = f.log.text();
  EXPECT_NE(log.find("HALVO: pre-cache: crop wall tile (0,1) for program prog1: ffmpeg crop tile (0,1): exit status 1: "
                     "simulated failure"),
            std::string::npos)
      << log;
  EXPECT_TRUE(f.tempFiles().empty());
  // Only the source is in the cache: the first tile was not stored either.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.relay->settings().CacheDir), fs::directory_iterator()), 1);
}

TEST(WallTiles, ACropPastItsTimeLimitIsEndedAndLoggedAndLeavesNoTemporaryFile) {
  WallFixture f;
  f.setSource("film bytes", "https://cdn.example/film.mp4", "video", "video/mp4");
  writeScript(f.dir.file("ffmpeg-wrapper"), "exec sleep 30\n");
  f.relay->settings().FfmpegPath = f.dir.file("ffmpeg-wrapper");
  f.relay->settings().WallTileCropTimeout = 1s;
  const auto started = std::chrono::steady_clock::now();
  f.cut();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 6s);
  EXPECT_GE(took, 900ms);
  EXPECT_EQ(f.tiles(), 0u);
  EXPECT_NE(f.log.text().find("HALVO: pre-cache: crop wall tile (0,0) for program prog1: ffmpeg crop tile (0,0): "
                              "signal: killed (deadline exceeded)"),
            std::string::npos)
      << f.log.text();
  EXPECT_TRUE(f.tempFiles().empty());
}

TEST(WallTiles, WithoutFfmpegAVideoWallIsLoggedOnEveryPassAndItsZoneIsNotReady) {
  WallFixture f;
  f.setSource("not really a film", "https://cdn.example/film.mp4", "video", "video/mp4");
  f.relay->settings().FfmpegPath = f.dir.file("no-such-ffmpeg");
  programSnapshot snap;
  snap.Scenes = {{1, 10, "cut", {f.wall}}};
  snap.WallSourceFiles = {f.source};
  f.relay->state().setZoneLayout("zone1", f.layout);
  f.relay->state().setZoneProgramIDs("zone1", {"prog1"});
  f.relay->state().setCatalogEntry("zone1", "prog1", snap);
  f.relay->tiles().warmZone("zone1");
  f.relay->tiles().warmZone("zone1");
  const std::string line = "HALVO: pre-cache: ffmpeg not available, skipping video wall tiles for program prog1";
  const std::string log = f.log.text();
  auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(line, first + 1), std::string::npos) << log;
  EXPECT_EQ(f.tiles(), 0u);
  EXPECT_FALSE(f.relay->tiles().zoneReady("zone1"));
  // A zone whose programs show no wall is ready as far as tiles go.
  f.relay->state().setZoneProgramIDs("zone2", {});
  EXPECT_TRUE(f.relay->tiles().zoneReady("zone2"));
}

TEST(WallTiles, ImageWallsAreCutAsPngOnlyForAPngSourceAndASecondCallerForTheSameWallReturnsAtOnce) {
  media::Image img{64, 32, std::vector<std::uint8_t>(64 * 32 * 4, 200)};
  for (const auto& [mime, want] : std::vector<std::pair<std::string, std::string>>{
           {"image/png", "image/png"}, {"image/webp", "image/jpeg"}, {"image/jpeg", "image/jpeg"}}) {
    SCOPED_TRACE(mime);
    WallFixture f;
    f.wall.ColSpan = 0;
    f.wall.RowSpan = 3;  // 3 rows, 1 column
    f.layout.Canvas.Slots = {{1, 0, 0, 1, 1}, {2, 0, 1, 1, 1}, {3, 0, 2, 1, 1}};
    f.layout.Slots = {{1, "bad"}, {2, "40x20"}, {3, "100x100"}};
    f.setSource(media::encode(img, "image/png"), "", "image", mime);
    // While another task cuts the wall, a caller goes away with nothing.
    const std::string flight = WallTiles::tileKey("zone1", "prog1", 1, -1, -1);
    ASSERT_TRUE(f.relay->tiles().claim(flight));
    f.cut();
    EXPECT_EQ(f.tiles(), 0u);
    f.relay->tiles().release(flight);
    f.cut();
    ASSERT_EQ(f.tiles(), 3u);
    for (int row = 0; row < 3; ++row) {
      auto t = f.relay->state().wallTileFor(WallTiles::tileKey("zone1", "prog1", 1, row, 0));
      ASSERT_TRUE(t);
      EXPECT_EQ(t->Type, "image");
      EXPECT_EQ(t->Mime, want);
      auto decoded = media::decodeImage(readAll((fs::path(f.relay->settings().CacheDir) / safeChecksum(t->Checksum)).string()));
      EXPECT_EQ(decoded.width, 40);  // the first valid resolution
      EXPECT_EQ(decoded.height, 20);
    }
    EXPECT_TRUE(f.relay->tiles().claim(flight));  // the cutter let the wall go
    f.relay->tiles().release(flight);
  }
}

// ---- walls cut for the manifests of a local kiosk choice ----

// The fixture's zone with a third slot beside the wall; its displays d1,
// d2 and d3 (slots 1 to 3) ask the box for their manifests while a kiosk
// choice plays prog1: scene 1 a picture on slot 1, scene 2 the wall.
struct ChoiceFixture : WallFixture {
  const std::string picture = "sha256:" + sha256Hex("picture");
  std::unique_ptr<testing::TestServer> box;

  ChoiceFixture() {
    box = std::make_unique<testing::TestServer>([this](http::ResponseWriter& w, http::Request& r) {
      const std::string pre = "/api/v2/displays/", p = r.path();
      relay->road().serve(w, r, p.substr(pre.size(), p.find('/', pre.size()) - pre.size()));
    });
    relay->state().setDisplayManifest("d1", "zone1", 1, hashDisplayKeyLocal("key1"), R"({"version":"core-1","zoneId":"zone1"})");
    relay->state().setDisplayManifest("d2", "zone1", 2, hashDisplayKeyLocal("key2"), R"({"version":"core-1","zoneId":"zone1"})");
    relay->state().setDisplayManifest("d3", "zone1", 3, hashDisplayKeyLocal("key3"), R"({"version":"core-1","zoneId":"zone1"})");
    layout.Canvas.Columns = 3;
    layout.Canvas.Slots.push_back({3, 2, 0, 1, 1});
    relay->state().setZoneLayout("zone1", layout);
  }
  // Once the source is set: the program in the catalog and the choice made.
  void choose() {
    programSnapshot snap;
    snap.Files = {{picture, "https://cdn.example/p.png", "image", "image/png", 7}};
    snap.WallSourceFiles = {source};
    snap.Scenes = {{1, 10, "cut", {{1, picture, "cover"}}}, {2, 20, "cut", {wall}}};
    relay->state().setCatalogEntry("zone1", "prog1", snap);
    auto o = std::make_shared<localKioskOverride>();
    o->ZoneID = "zone1";
    o->ProgramID = "prog1";
    o->StartedAtUTC = Clock::now();
    o->EndsAtUTC = o->StartedAtUTC + 1h;
    o->DisplayKey = "key1";
    relay->overrides().set("d1", o);
  }
  // One display's manifest, on a connection of its own (requests may run at once).
  json::Value manifest(const std::string& display) {
    testing::HttpClient client(box->url());
    http::Headers h;
    h.set("X-Display-Key", "key" + display.substr(1));
    auto r = client.get("/api/v2/displays/" + display + "/manifest", h);
    EXPECT_EQ(r.status, 200) << r.body;
    auto m = json::Value::parse(r.body);
    EXPECT_EQ(m["resolution"]["source"], "override");
    return m;
  }
  int generated() {
    const std::string text = log.text(), line = "HALVO: pre-cache: generated 2 wall tile(s) for program prog1";
    int n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
  void waitForFile(const std::string& path) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(path) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(path)) << path;
  }
};

// The wall placement of scene 2 as the display on slot slotNo gets it.
std::string wallPlacement(const precacheManifestFile& tile, int slotNo, bool audio) {
  return fmt::format(R"([{{"audio":{},"checksum":"{}","fit":"contain","slotNo":{}}}])", audio, tile.Checksum, slotNo);
}

// An image source whose header declares more pixels than the budget is
// skipped with a log line before any pixel is decoded: no tile is recorded
// or cached, and the wall is let go. The budget is a setting of the box.
TEST(WallTiles, AnImageSourceOverThePixelBudgetIsSkippedWithALogLine) {
  struct Case {
    const char* what;
    std::string bytes, mime;
    std::uint64_t budget;
    std::string line;
  };
  const Case cases[] = {
      {"12000x12000 header, default budget", velora::testing::jpegHeader(12000, 12000), "image/jpeg", 100'000'000,
       "HALVO: pre-cache: wall source image for program prog1 skipped: media: the image is 12000x12000 pixels, "
       "over the limit of 100000000 pixels"},
      {"a whole PNG over a small budget", velora::testing::transparentPNG(200, 100), "image/png", 19'999,
       "HALVO: pre-cache: wall source image for program prog1 skipped: media: the image is 200x100 pixels, "
       "over the limit of 19999 pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WallFixture f;
    f.relay->settings().MaxImagePixels = c.budget;
    f.setSource(c.bytes, "", "image", c.mime);
    media::resetCutMemoryPeak();
    const std::size_t before = media::cutMemory().now;
    f.cut();
    EXPECT_EQ(f.tiles(), 0u);
    EXPECT_EQ(media::cutMemory().peak, before);  // nothing was cut
    EXPECT_NE(f.log.text().find(c.line), std::string::npos) << f.log.text();
    // Only the source is in the cache.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.relay->settings().CacheDir), fs::directory_iterator()), 1);
    const std::string flight = WallTiles::tileKey("zone1", "prog1", 1, -1, -1);
    EXPECT_TRUE(f.relay->tiles().claim(flight));  // the cutter let the wall go
    f.relay->tiles().release(flight);
  }
  // At the budget the same source is cut.
  WallFixture f;
  f.relay->settings().MaxImagePixels = 20'000;
  f.setSource(velora::testing::transparentPNG(200, 100), "", "image", "image/png");
  f.cut();
  EXPECT_EQ(f.tiles(), 2u);
}

TEST(WallTilesForAChoice, TheFirstManifestRequestCutsAWallWhoseSourceIsCachedAndLaterOnesReuseTheTiles) {
  // Halves of different shades, so the two tiles differ.
  media::Image img{320, 90, std::vector<std::uint8_t>(320 * 90 * 4, 255)};
  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 160; ++x)
      for (int ch = 0; ch < 3; ++ch) img.pixels[(y * 320 + x) * 4 + ch] = 40;
  for (const std::string kind : {"image", "video"}) {
    SCOPED_TRACE(kind);
    ChoiceFixture f;
    if (kind == "image") f.setSource(media::encode(img, "image/png"), "", "image", "image/png");
    else f.videoSource();  // cut by the real ffmpeg
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    f.choose();
    // A display beside the wall shows none of it and has nothing cut.
    EXPECT_EQ(f.manifest("d3")["scenes"][1]["placements"], json::Value::array());
    ASSERT_EQ(f.tiles(), 0u);

    auto one = f.manifest("d1");
    ASSERT_EQ(f.tiles(), 2u) << f.log.text();
    EXPECT_EQ(f.generated(), 1);
    const auto left = f.relay->state().wallTileFor(WallTiles::tileKey("zone1", "prog1", 1, 0, 0));
    const auto right = f.relay->state().wallTileFor(WallTiles::tileKey("zone1", "prog1", 1, 0, 1));
    ASSERT_TRUE(left && right);
    EXPECT_EQ(left->Type, kind);
    EXPECT_EQ(left->Mime, kind == "image" ? "image/png" : "video/mp4");
    for (const auto* t : {&*left, &*right}) {
      const std::string bytes = readAll((fs::path(f.relay->settings().CacheDir) / safeChecksum(t->Checksum)).string());
      EXPECT_EQ(t->Checksum, "sha256:" + sha256Hex(bytes));
      EXPECT_EQ(t->Bytes, static_cast<std::int64_t>(bytes.size()));
    }
    EXPECT_TRUE(json::Value::parse(readAll(f.relay->settings().statePath(kWallTilesFile))).contains("zone1|prog1|1|0|1"));
    // Slot 1 shows its picture and the left tile, linked to the box's cache.
    EXPECT_EQ(one["scenes"][0]["placements"].size(), 1u);
    EXPECT_EQ(one["scenes"][1]["placements"].dump(), wallPlacement(*left, 1, false));
    ASSERT_EQ(one["files"].size(), 2u);
    for (const auto& file : one["files"]) {
      if (file["checksum"] != left->Checksum) continue;
      EXPECT_EQ(file["mime"], left->Mime);
      EXPECT_EQ(file["bytes"], left->Bytes);
      EXPECT_EQ(file["url"].get<std::string>().rfind("/halvo-media/" + safeChecksum(left->Checksum) +
                                                         "?src=halvo-local%3A%2F%2F",
                                                     0),
                0u)
          << file.dump();
    }

    // The other display and a repeat find the tiles recorded: no new cut,
    // even with no ffmpeg left to run.
    f.relay->settings().FfmpegPath = f.dir.file("no-such-ffmpeg");
    auto two = f.manifest("d2");
    EXPECT_EQ(two["scenes"][1]["placements"].dump(), wallPlacement(*right, 2, true));
    EXPECT_EQ(two["files"].size(), 1u);
    EXPECT_EQ(f.manifest("d1")["version"], one["version"]);
    EXPECT_EQ(f.generated(), 1);
    EXPECT_EQ(f.log.text().find("ffmpeg not available"), std::string::npos);
    EXPECT_TRUE(f.tempFiles().empty());
  }
}

TEST(WallTilesForAChoice, ACutPastTheCropTimeOutLeavesTheWallOutOfAnAnswerThatStillComesInTime) {
  ChoiceFixture f;
  f.setSource("film bytes", "https://cdn.example/film.mp4", "video", "video/mp4");
  writeScript(f.dir.file("ffmpeg-wrapper"), "exec sleep 30\n");
  f.relay->settings().FfmpegPath = f.dir.file("ffmpeg-wrapper");
  f.relay->settings().WallTileCropTimeout = 1s;
  f.choose();
  const auto started = std::chrono::steady_clock::now();
  auto one = f.manifest("d1");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 6s);
  EXPECT_EQ(one["scenes"][0]["placements"].size(), 1u);
  EXPECT_EQ(one["scenes"][1]["placements"], json::Value::array());
  ASSERT_EQ(one["files"].size(), 1u);
  EXPECT_EQ(one["files"][0]["checksum"], f.picture);
  EXPECT_EQ(f.tiles(), 0u);
  EXPECT_NE(f.log.text().find("HALVO: pre-cache: crop wall tile (0,0) for program prog1: ffmpeg crop tile (0,0): "
                              "signal: killed (deadline exceeded)"),
            std::string::npos)
      << f.log.text();
  EXPECT_TRUE(f.tempFiles().empty());
}

TEST(WallTilesForAChoice, WhileOneRequestCutsTheWallOthersOfTheZoneStartNoSecondCut) {
  ChoiceFixture f;
  f.setSource("film bytes", "https://cdn.example/film.mp4", "video", "video/mp4");
  const std::string runs = f.dir.file("runs"), started = f.dir.file("started"), release = f.dir.file("release");
  // Each crop is counted; the first waits until the test lets it go.
  writeScript(f.dir.file("ffmpeg-wrapper"), "echo run >> " + runs + "\ntouch " + started + "\nwhile [ ! -e " +
                                                release + " ]; do sleep 0.02; done\n" + kFakeCrop);
  f.relay->settings().FfmpegPath = f.dir.file("ffmpeg-wrapper");
  f.relay->settings().WallTileCropTimeout = 60s;
  f.choose();
  auto countRuns = [&] {
    std::istringstream in(readAll(runs));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };

  json::Value first;
  std::thread cutter([&] { first = f.manifest("d1"); });
  auto finishCut = [&] {
    std::ofstream(release) << "go";
    if (cutter.joinable()) cutter.join();
  };
  struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
  } atExit{finishCut};
  f.waitForFile(started);
  // d2 and another request of d1 while the wall is being cut: answered
  // without the wall, and no second crop starts.
  std::vector<json::Value> meanwhile(2);
  std::thread otherD1([&] { meanwhile[0] = f.manifest("d1"); });
  meanwhile[1] = f.manifest("d2");
  otherD1.join();
  for (const auto& m : meanwhile) EXPECT_EQ(m["scenes"][1]["placements"], json::Value::array());
  EXPECT_EQ(countRuns(), 1);

  finishCut();
  ASSERT_EQ(f.tiles(), 2u) << f.log.text();
  EXPECT_EQ(countRuns(), 2);  // one per tile of one cut
  EXPECT_EQ(first["scenes"][1]["placements"].dump(),
            wallPlacement(*f.relay->state().wallTileFor(WallTiles::tileKey("zone1", "prog1", 1, 0, 0)), 1, false));
  EXPECT_EQ(f.manifest("d2")["scenes"][1]["placements"].dump(),
            wallPlacement(*f.relay->state().wallTileFor(WallTiles::tileKey("zone1", "prog1", 1, 0, 1)), 2, true));
  EXPECT_EQ(countRuns(), 2);
}

TEST(WallTiles, LayoutsAndNames) {
  EXPECT_EQ(WallTiles::parseResolution("1920x1080"), (std::pair{1920, 1080}));
  for (const char* bad : {"1920", "x1080", "1920x", "1920x1080x2", "0x10", "-5x10", "19a0x10", ""})
    EXPECT_FALSE(WallTiles::parseResolution(bad)) << bad;
  EXPECT_EQ(WallTiles::extOf("https://h/a/film.mov?sig=x.mp4", ".mp4"), ".mov");
  EXPECT_EQ(WallTiles::extOf("https://h/a.dir/film", ".mp4"), ".mp4");
  EXPECT_EQ(WallTiles::extOf("https://h/a/film.webm#t=1", ".mp4"), ".webm");

  zoneLayout l;
  l.Canvas = {2, 2, {{1, 0, 0, 1, 1}, {2, 1, 0, 1, 1}, {3, 0, 1, 2, 1}}};
  l.Slots = {{1, "99999x99999"}, {2, ""}, {3, "300x200"}};
  // A size beyond any display is not taken; the next valid one is.
  EXPECT_EQ(WallTiles::tileDimensions(l, l.Canvas.Slots[0], 2, 2), (std::pair{300, 200}));
  l.Slots = {};
  EXPECT_EQ(WallTiles::tileDimensions(l, l.Canvas.Slots[0], 2, 2), (std::pair{1920, 1080}));

  // Slot 3 spans both columns of row 1: its own first cell (1,0) lies in a
  // 2x2 wall anchored at slot 1; a wall anchored at slot 2 does not hold it.
  testing::TempDir dir;
  auto relay = newBox("http://127.0.0.1:9", dir.file("cache"));
  precachePlacement wall{1, "sha256:x", "cover", false, 2, 2, 0};
  relay->state().setWallTile(WallTiles::tileKey("z", "p", 1, 1, 0), {"sha256:t", "", "image", "image/png", 1});
  EXPECT_TRUE(relay->tiles().tileForSlot("z", "p", 3, l, wall));
  EXPECT_FALSE(relay->tiles().tileForSlot("z", "p", 2, l, wall));  // not recorded
  wall.SlotNo = 2;
  EXPECT_FALSE(relay->tiles().tileForSlot("z", "p", 3, l, wall));
  wall.SlotNo = 7;  // no such anchor
  EXPECT_FALSE(relay->tiles().tileForSlot("z", "p", 1, l, wall));
}

TEST(WallTiles, TheStartSweepRemovesCropFilesOfEndedProcessesAndPartialCacheFiles) {
  testing::TempDir dir;
  auto relay = newBox("http://127.0.0.1:9", dir.file("cache"));
  relay->settings().WallTempDir = dir.file("tmp");
  fs::create_directories(relay->settings().WallTempDir);
  // A process ID that is not running: a child that has been reaped.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  int st = 0;
  ::waitpid(gone, &st, 0);
  const auto mine = std::to_string(::getpid()), dead = std::to_string(gone);
  const std::vector<std::string> stale = {"velora-halvo-wall-src-" + dead + "-abc123.mov",
                                          "velora-halvo-wall-tile-" + dead + "-abc123.mp4"};
  const std::vector<std::string> kept = {"velora-halvo-wall-src-" + mine + "-abc123.mp4", "other-file.mp4",
                                         "velora-halvo-wall-src-nopid.mp4"};
  for (const auto& n : stale) std::ofstream(fs::path(relay->settings().WallTempDir) / n) << "x";
  for (const auto& n : kept) std::ofstream(fs::path(relay->settings().WallTempDir) / n) << "x";
  std::ofstream(fs::path(relay->settings().CacheDir) / "sha256_ab.part") << "x";
  std::ofstream(fs::path(relay->settings().CacheDir) / "sha256_ab.x1y2z3.part") << "x";
  std::ofstream(fs::path(relay->settings().CacheDir) / "sha256_cd") << "x";
  relay->sweepStaleFiles();
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(fs::path(relay->settings().WallTempDir) / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(fs::path(relay->settings().WallTempDir) / n)) << n;
  EXPECT_FALSE(fs::exists(fs::path(relay->settings().CacheDir) / "sha256_ab.part"));
  EXPECT_FALSE(fs::exists(fs::path(relay->settings().CacheDir) / "sha256_ab.x1y2z3.part"));
  EXPECT_TRUE(fs::exists(fs::path(relay->settings().CacheDir) / "sha256_cd"));
}

}  // namespace
}  // namespace velora::halvo
