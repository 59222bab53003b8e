// Wall tiles: identifiers, tile sizes from the displays under a wall, the
// zone layout for relay boxes, and generation against the S3 stand-in with
// real ffmpeg and real image coding.
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "domain/domain_test_support.hpp"
#include "domain/errors.hpp"
#include "domain/internal.hpp"
#include "domain/wall_tiles_service.hpp"
#include "httpclient/httpclient.hpp"
#include "json/json.hpp"
#include "media/media.hpp"
#include "testing/image_files.hpp"
#include "testing/standin.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_server.hpp"

namespace velora::domain {
namespace {


namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string sum(char c) { return "sha256:" + std::string(64, c); }

// Every place of the process's tile-set gate, held while this lives.
struct HeldGate {
  media::TileSetTurn turns[media::tileSetsAtOnce];
};

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(WallTileHelpers, TileIDResolutionAndExtension) {
  // Reference values from sha256sum of the identifier texts.
  EXPECT_EQ(tileMediaID("org_a", "zone_1", 1, 0, 1, sum('a'), 1920, 1080, false), "tile_309ff53c341310ad649ee6d9");
  EXPECT_EQ(tileMediaID("org_a", "zone_1", 1, 0, 0, sum('a'), 1920, 1080, true), "tile_8fbdf32e9faaa22a60575b1a");
  EXPECT_NE(tileMediaID("org_a", "zone_1", 1, 0, 0, sum('a'), 1920, 1080, false),
            tileMediaID("org_a", "zone_1", 1, 0, 0, sum('a'), 1920, 1080, true));

  struct Res {
    const char* text;
    std::optional<std::pair<int, int>> want;
  } resolutions[] = {
      {"1920x1080", std::pair{1920, 1080}},
      {"3840x2160", std::pair{3840, 2160}},
      {"1920X1080", std::nullopt},
      {" 1920x1080", std::nullopt},
      {"1920x1080 ", std::nullopt},
      {"0x1080", std::nullopt},
      {"1920x-5", std::nullopt},
      {"1920x1080x2", std::nullopt},
      {"x1080", std::nullopt},
      {"99999999999x10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : resolutions) EXPECT_EQ(parseResolution(r.text), r.want) << r.text;

  EXPECT_EQ(extOf("https://s3.example/media/org/clip.mov", ".mp4"), ".mov");
  EXPECT_EQ(extOf("https://s3.example/media.d/org/clip", ".mp4"), ".mp4");
  EXPECT_EQ(extOf("clip.tar.gz", ".mp4"), ".gz");
  EXPECT_EQ(extOf("", ".mp4"), ".mp4");

  ZoneLayout empty;
  EXPECT_EQ(json::encode(json::Value(empty)), R"({"canvas":{"columns":0,"rows":0,"slots":[]},"slots":[]})");
}

TEST(WallTileHelpers, TempFilesAreRemovedByTheirOwner) {
  testing::TempDir dir;
  std::string path;
  {
    TempFile f = writeTempFile("source bytes", ".mov");
    path = f.path();
    EXPECT_THAT(fs::path(path).filename().string(), StartsWith("velora-wall-src-"));
    EXPECT_EQ(fs::path(path).extension(), ".mov");
    EXPECT_EQ(testing::readFile(path), "source bytes");
    TempFile out = tempFilePath(".mp4");
    EXPECT_THAT(fs::path(out.path()).filename().string(), StartsWith("velora-wall-tile-"));
    EXPECT_TRUE(fs::exists(out.path()));
    EXPECT_EQ(fs::file_size(out.path()), 0u);
  }
  EXPECT_FALSE(fs::exists(path));
}

// A zone of 2 columns by 2 rows (plus a third row of one wide slot), a
// display row per slot as a test asks.
class WallTest : public testsupport::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    makeOrg("org_a");
    makeOrg("org_b");
    canvas = Canvas{2, 3, {{1, 0, 0, 1, 1}, {2, 1, 0, 1, 1}, {3, 0, 1, 1, 1}, {4, 1, 1, 1, 1}, {5, 0, 2, 2, 1}}};
    pool->exec("INSERT INTO site (id, org_id, name) VALUES ('site_1', 'org_a', 'HQ')");
    pool->exec("INSERT INTO zone (id, org_id, site_id, name, canvas) VALUES ('zone_1', 'org_a', 'site_1', 'Wall', $1)",
               {pg::Json{json::encode(json::Value(canvas))}});
  }
  void display(int slot, const std::string& configured, const std::string& detected = "") {
    std::string id = "disp_" + std::to_string(slot);
    pool->exec("INSERT INTO display (id, org_id, zone_id, slot_no, resolution) VALUES ($1, 'org_a', 'zone_1', $2, $3)",
               {id, slot, configured});
    if (!detected.empty())
      pool->exec("INSERT INTO device_heartbeat (display_id, org_id, detected_resolution) VALUES ($1, 'org_a', $2)",
                 {id, detected});
  }
  Canvas canvas;
};

TEST_F(WallTest, TileSizeComesFromTheFirstDisplayWithAUsableResolution) {
  using Size = std::pair<int, int>;
  EXPECT_EQ(svc.wallTiles()->wallTileDimensions("org_a", "zone_1", 1, 2, 2, canvas), (Size{1920, 1080}));
  display(1, "");           // no resolution at all
  display(2, "1280X720");   // capital X: passed over
  display(3, " 800x600");   // blank before the width: passed over
  EXPECT_EQ(svc.wallTiles()->wallTileDimensions("org_a", "zone_1", 1, 2, 2, canvas), (Size{1920, 1080}));
  display(4, "", "3840x2160");  // detected by heartbeats
  EXPECT_EQ(svc.wallTiles()->wallTileDimensions("org_a", "zone_1", 1, 2, 2, canvas), (Size{3840, 2160}));
  pool->exec("UPDATE display SET resolution = '1024x768' WHERE id = 'disp_2'");
  EXPECT_EQ(svc.wallTiles()->wallTileDimensions("org_a", "zone_1", 1, 2, 2, canvas), (Size{1024, 768}));
  // The wide slot 5 covers both cells of the last row.
  display(5, "2560x1440");
  EXPECT_EQ(svc.wallTiles()->wallTileDimensions("org_a", "zone_1", 3, 2, 2, canvas), (Size{3840, 2160}));
  EXPECT_EQ(svc.wallTiles()->wallTileDimensions("org_a", "zone_1", 5, 1, 2, canvas), (Size{2560, 1440}));
  // A resolution larger than any display falls through to the next display's
  // or to the default, as one that does not parse does.
  pool->exec("UPDATE display SET resolution = '16000x16000' WHERE id = 'disp_2'");
  EXPECT_EQ(svc.wallTiles()->wallTileDimensions("org_a", "zone_1", 1, 2, 2, canvas), (Size{3840, 2160}));
  pool->exec("UPDATE device_heartbeat SET detected_resolution = '7681x4320' WHERE display_id = 'disp_4'");
  EXPECT_EQ(svc.wallTiles()->wallTileDimensions("org_a", "zone_1", 1, 2, 2, canvas), (Size{1920, 1080}));
  pool->exec("UPDATE device_heartbeat SET detected_resolution = '4320x7680' WHERE display_id = 'disp_4'");
  EXPECT_EQ(svc.wallTiles()->wallTileDimensions("org_a", "zone_1", 1, 2, 2, canvas), (Size{4320, 7680}));
  // An anchor that is not on the canvas, another organisation.
  EXPECT_EQ(svc.wallTiles()->wallTileDimensions("org_a", "zone_1", 9, 2, 2, canvas), (Size{1920, 1080}));
  EXPECT_EQ(svc.wallTiles()->wallTileDimensions("org_b", "zone_1", 1, 2, 2, canvas), (Size{1920, 1080}));
}

// A wall under screens that report 16000x16000 is cut at the default tile
// size, and cutting it stays far below a gigabyte of memory (uncapped, its
// canvas alone would take 4 GB).
TEST_F(WallTest, HugeReportedResolutionsGiveBoundedTiles) {
  for (int slot = 1; slot <= 4; ++slot) display(slot, "16000x16000", "16000x16000");
  auto [w, h] = svc.wallTiles()->wallTileDimensions("org_a", "zone_1", 1, 2, 2, canvas);
  EXPECT_EQ(w, defaultTileWidth);
  EXPECT_EQ(h, defaultTileHeight);

  auto peakKiB = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<long long>(u.ru_maxrss);
  };
  const long long before = peakKiB();
  media::Image img{64, 36, std::vector<std::uint8_t>(64 * 36 * 4, 200)};
  auto tiles = media::CropImageTiles(media::decodeImage(media::encode(img, "image/png")), 2, 2, w, h, "image/jpeg");
  ASSERT_EQ(tiles.size(), 4u);
  const media::Image first = media::decodeImage(tiles[0].Data);
  EXPECT_EQ(first.width, defaultTileWidth);
  EXPECT_EQ(first.height, defaultTileHeight);
  EXPECT_LT(peakKiB() - before, 512LL * 1024) << "peak memory grew by " << (peakKiB() - before) << " KiB";
}

TEST_F(WallTest, ZoneLayoutForRelayBoxes) {
  ZoneLayout l = svc.wallTiles()->ZoneLayoutForHalvo("org_a", "zone_1");
  EXPECT_EQ(l.Canvas.Slots, canvas.Slots);
  ASSERT_EQ(l.Slots.size(), 5u);
  for (const auto& s : l.Slots) EXPECT_EQ(s.Resolution, "1920x1080") << s.SlotNo;

  display(1, "1280x720", "1920x1080");
  display(2, "", "3840x2160");
  display(3, "weird");
  l = svc.wallTiles()->ZoneLayoutForHalvo("org_a", "zone_1");
  EXPECT_EQ(l.Slots, (std::vector<ZoneLayoutSlot>{
                         {1, "1280x720"}, {2, "3840x2160"}, {3, "weird"}, {4, "1920x1080"}, {5, "1920x1080"}}));
  EXPECT_THAT(json::encode(json::Value(l)), HasSubstr(R"("slots":[{"slotNo":1,"resolution":"1280x720"},)"));
  EXPECT_THROW(svc.wallTiles()->ZoneLayoutForHalvo("org_b", "zone_1"), NotFound);
  EXPECT_THROW(svc.wallTiles()->ZoneLayoutForHalvo("org_a", "zone_none"), NotFound);
}

// Serves source files over HTTP and counts the fetches.
class SourceServer {
 public:
  SourceServer()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          std::lock_guard lock(mu_);
          fetches_[r.path()]++;
          auto it = files_.find(r.path());
          if (it == files_.end()) {
            w.writeHeader(404);
            return;
          }
          w.writeHeader(200);
          w.write(it->second);
        }) {}
  std::string put(const std::string& path, std::string data) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(data);
    return server_.url(path);
  }
  int fetches(const std::string& path) {
    std::lock_guard lock(mu_);
    return fetches_[path];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> fetches_;
  testing::TestServer server_;
};

// Real ffmpeg and the S3 stand-in; temporary files go to a folder of the test.
class WallGenerationTest : public WallTest {
 protected:
  static void SetUpTestSuite() {
    testing::TempDir dir;
    std::string out = dir.file("clip.mp4");
    auto r = testing::runProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc=size=320x180:rate=30:duration=1", "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                                  "aac", "-shortest", out});
    if (r.exitCode == 0) clip = new std::string(testing::readFile(out));
  }
  void SetUp() override {
    WallTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(clip, nullptr) << "ffmpeg could not make the test clip";
    const char* old = getenv("TMPDIR");
    oldTmp = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    svc.wallTiles()->storage() = s3::Config{s3.url(), "us-east-1", "media", "AKIDWALL", "wall-secret", ""};
    svc.wallTiles()->runWallTileGenerationsIn(tasks.starter());
    for (int slot = 1; slot <= 4; ++slot) display(slot, "160x90");
  }
  void TearDown() override {
    tasks.stop();  // before the database goes
    if (oldTmp)
      setenv("TMPDIR", oldTmp->c_str(), 1);
    else
      unsetenv("TMPDIR");
    WallTest::TearDown();
  }

  Media source(const std::string& type, const std::string& url, const std::string& mime, char checksum = 'f') {
    return Media{.ID = "med_src", .OrgID = "org_a", .Name = "Source", .Type = type, .FileURL = url,
                 .Checksum = sum(checksum), .Mime = mime};
  }
  // Tile rows of the organisation by ID.
  std::map<std::string, Media> tileRows() {
    std::map<std::string, Media> out;
    for (pg::Row row : pool->exec(std::string("SELECT ") + mediaColumns +
                                  " FROM media WHERE org_id = 'org_a' AND name = 'video wall tile'"))
      out.emplace(row.get<std::string>(0), scanMedia(row));
    return out;
  }
  int puts() {
    int n = 0;
    httpclient::Request req;
    req.url = s3.url() + "/__requests";
    httpclient::Response r = httpclient::Client().send(req);
    for (const auto& e : json::Value::parse(r.body))
      if (e["method"] == "PUT") n++;
    return n;
  }
  std::vector<fs::path> leftovers() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path());
    return out;
  }
  std::string probe(const std::string& bytes) {
    testing::TempDir d;
    std::string p = d.file("tile.mp4");
    { std::ofstream(p, std::ios::binary) << bytes; }
    return testing::runProgram({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,width,height", "-of",
                                "csv=p=0", p})
        .out;
  }

  static inline std::string* clip = nullptr;
  testing::StandIn s3{"s3.js", {"--access-key", "AKIDWALL", "--secret-key", "wall-secret", "--region", "us-east-1"}};
  SourceServer files;
  testing::TempDir tmp{"velora-wall-test"};
  std::optional<std::string> oldTmp;
  testsupport::TestTasks tasks;
};

TEST_F(WallGenerationTest, VideoWallTilesThenTheAudioCellMoves) {
  Media src = source("video", files.put("/media/clip.mp4", *clip), "video/mp4");
  auto done = svc.wallTiles()->ensureWallTilesGenerating("org_a", "zone_1", 1, 2, 2, 160, canvas, src, 90, 0, 0);
  ASSERT_TRUE(done->waitFor(std::chrono::seconds(120)));
  EXPECT_EQ(files.fetches("/media/clip.mp4"), 1);
  EXPECT_EQ(puts(), 4);
  EXPECT_TRUE(leftovers().empty());

  auto rows = tileRows();
  ASSERT_EQ(rows.size(), 4u);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) {
      SCOPED_TRACE(::testing::Message() << "tile " << r << "," << c);
      std::optional<Media> t = svc.wallTiles()->resolveWallTile("org_a", "zone_1", 1, r, c, 2, canvas, 2, src, 0, 0);
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->ID, tileMediaID("org_a", "zone_1", 1, r, c, src.Checksum, 160, 90, r == 0 && c == 0));
      ASSERT_EQ(rows.count(t->ID), 1u);
      EXPECT_EQ(t->Type, "video");
      EXPECT_EQ(t->Mime, "video/mp4");
      EXPECT_EQ(t->ModerationStatus, "approved");
      EXPECT_EQ(t->CreatedAt, clock);
      std::string key = "org_a/tiles/" + t->ID + ".mp4";
      EXPECT_EQ(t->FileURL, svc.wallTiles()->storage().publicURLFor(key));
      std::string bytes = svc.wallTiles()->storage().GetObjectRange(key, 1 << 30);
      EXPECT_EQ(t->Bytes, static_cast<std::int64_t>(bytes.size()));
      EXPECT_TRUE(isChecksum(t->Checksum));
      std::string streams = probe(bytes);
      EXPECT_THAT(streams, HasSubstr("video,160,90"));
      if (r == 0 && c == 0)
        EXPECT_THAT(streams, HasSubstr("audio"));
      else
        EXPECT_THAT(streams, ::testing::Not(HasSubstr("audio")));
    }
  EXPECT_EQ(puts(), 4);  // every tile was found; nothing was cut again
  EXPECT_EQ(files.fetches("/media/clip.mp4"), 1);

  // Audio moves to (1,1): the two cells that are neither old nor new audio
  // cell find their tiles at once.
  EXPECT_TRUE(svc.wallTiles()->resolveWallTile("org_a", "zone_1", 1, 0, 1, 2, canvas, 2, src, 1, 1).has_value());
  EXPECT_TRUE(svc.wallTiles()->resolveWallTile("org_a", "zone_1", 1, 1, 0, 2, canvas, 2, src, 1, 1).has_value());
  EXPECT_EQ(puts(), 4);

  // The new audio cell misses; while other cuts hold the gate its
  // generation cannot end, so the request gives up after its wait, and a
  // second display of the wall joins the same generation.
  std::shared_ptr<DoneSignal> running;
  {
    HeldGate held;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(svc.wallTiles()->resolveWallTile("org_a", "zone_1", 1, 1, 1, 2, canvas, 2, src, 1, 1).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - started, wallTileWait);
    running = svc.wallTiles()->ensureWallTilesGenerating("org_a", "zone_1", 1, 2, 2, 160, canvas, src, 90, 1, 1);
    auto again = svc.wallTiles()->ensureWallTilesGenerating("org_a", "zone_1", 1, 2, 2, 160, canvas, src, 90, 1, 1);
    EXPECT_EQ(running, again);
    EXPECT_FALSE(running->closed());
  }
  ASSERT_TRUE(running->waitFor(std::chrono::seconds(120)));
  EXPECT_EQ(puts(), 8);  // the whole wall again
  EXPECT_EQ(files.fetches("/media/clip.mp4"), 2);

  auto after = tileRows();
  EXPECT_EQ(after.size(), 6u);  // two new identifiers: the old and the new audio cell
  std::string newAudio = tileMediaID("org_a", "zone_1", 1, 1, 1, src.Checksum, 160, 90, true);
  std::string oldAnchorSilent = tileMediaID("org_a", "zone_1", 1, 0, 0, src.Checksum, 160, 90, false);
  EXPECT_EQ(after.count(newAudio), 1u);
  EXPECT_EQ(after.count(oldAnchorSilent), 1u);
  auto t = svc.wallTiles()->resolveWallTile("org_a", "zone_1", 1, 1, 1, 2, canvas, 2, src, 1, 1);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->ID, newAudio);
  EXPECT_THAT(probe(svc.wallTiles()->storage().GetObjectRange("org_a/tiles/" + newAudio + ".mp4", 1 << 30)),
              HasSubstr("audio"));
  EXPECT_EQ(puts(), 8);
  EXPECT_TRUE(leftovers().empty());
}

// Two processes (two services on pools of their own) that both found the
// wall's tiles missing: the one that takes the wall's claim cuts it, the
// other ends at once without fetching, cutting or uploading; a later
// generation finds every tile and cuts nothing.
TEST_F(WallGenerationTest, TwoProcessesCutAWallOnce) {
  Media src = source("video", files.put("/media/clip.mp4", *clip), "video/mp4", 'c');
  auto otherPool = pg::Pool::open(databaseURL());
  Service other = service(otherPool);
  other.wallTiles()->storage() = svc.wallTiles()->storage();
  const std::string key = "org_a/zone_1/1/wall";
  std::atomic<int> ended{0}, cut{0};
  auto generate = [&](Service& s) {
    try {
      if (s.wallTiles()->generateWallTilesOnce(key, "org_a", "zone_1", 1, 2, 2, 160, canvas, src, 90, 0, 0)) cut++;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    ended++;
  };
  std::thread a, b;
  {
    // The cut that holds the claim waits for its turn at the gate, claim
    // held.
    HeldGate held;
    a = std::thread(generate, std::ref(svc));
    b = std::thread(generate, std::ref(other));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ended.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(cut.load(), 0);
  }
  a.join();
  b.join();
  EXPECT_EQ(cut.load(), 1);
  EXPECT_EQ(files.fetches("/media/clip.mp4"), 1);
  EXPECT_EQ(puts(), 4);
  EXPECT_EQ(tileRows().size(), 4u);

  EXPECT_FALSE(other.wallTiles()->generateWallTilesOnce(key, "org_a", "zone_1", 1, 2, 2, 160, canvas, src, 90, 0, 0));
  EXPECT_EQ(files.fetches("/media/clip.mp4"), 1);
  EXPECT_EQ(puts(), 4);
}

TEST_F(WallGenerationTest, ImageTilesArePNGOnlyForPNGSources) {
  media::Image img{64, 36, std::vector<std::uint8_t>(64 * 36 * 4, 200)};
  std::string png = media::encode(img, "image/png");
  std::string jpeg = media::encode(img, "image/jpeg");
  struct Case {
    std::string bytes, mime, wantMime, wantExt;
    char checksum;
  } cases[] = {
      {png, "image/png", "image/png", ".png", '1'},
      {png, "", "image/jpeg", ".jpg", '2'},  // the MIME type decides, not the file
      {jpeg, "image/jpeg", "image/jpeg", ".jpg", '3'},
      {png, "image/PNG", "image/jpeg", ".jpg", '4'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    std::string path = std::string("/media/src-") + c.checksum;
    Media src = source("image", files.put(path, c.bytes), c.mime, c.checksum);
    svc.wallTiles()->generateWallTiles("org_a", "zone_1", 1, 1, 2, 160, canvas, src, 90, 0, 0);
    for (int col = 0; col < 2; ++col) {
      std::string id = tileMediaID("org_a", "zone_1", 1, 0, col, src.Checksum, 160, 90, col == 0);
      auto rows = tileRows();
      ASSERT_EQ(rows.count(id), 1u);
      EXPECT_EQ(rows[id].Type, "image");
      EXPECT_EQ(rows[id].Mime, c.wantMime);
      std::string bytes = svc.wallTiles()->storage().GetObjectRange("org_a/tiles/" + id + c.wantExt, 1 << 30);
      media::Image tile = media::decodeImage(bytes);
      EXPECT_EQ(tile.width, 160);
      EXPECT_EQ(tile.height, 90);
      EXPECT_EQ(bytes.substr(0, 4) == "\x89PNG", c.wantExt == ".png");
    }
  }

  // Generating again with other bytes replaces URL, checksum and size only.
  std::string id = tileMediaID("org_a", "zone_1", 1, 0, 1, sum('1'), 160, 90, false);
  Media before = tileRows()[id];
  clock = clock + std::chrono::hours(1);
  media::Image dark{64, 36, std::vector<std::uint8_t>(64 * 36 * 4, 10)};
  Media src = source("image", files.put("/media/src-1", media::encode(dark, "image/png")), "image/png", '1');
  svc.wallTiles()->generateWallTiles("org_a", "zone_1", 1, 1, 2, 160, canvas, src, 90, 0, 0);
  Media after = tileRows()[id];
  EXPECT_NE(after.Checksum, before.Checksum);
  EXPECT_EQ(after.CreatedAt, before.CreatedAt);
  EXPECT_EQ(tileRows().size(), 8u);
}

TEST_F(WallGenerationTest, FailedGenerationsStoreNothingAndAreTriedAgain) {
  media::Image img{32, 18, std::vector<std::uint8_t>(32 * 18 * 4, 90)};
  std::string png = files.put("/media/ok.png", media::encode(img, "image/png"));
  std::string junk = files.put("/media/junk.bin", "not a picture");
  std::string missing = files.put("/media/other", "") + "-missing";
  // A header that declares more pixels than the budget: skipped before any
  // pixel is decoded.
  std::string huge = files.put("/media/huge.jpg", velora::testing::jpegHeader(12000, 12000));
  s3::Config good = svc.wallTiles()->storage();
  s3::Config noRegion = good;
  noRegion.Region = "";
  s3::Config wrongKey = good;
  wrongKey.SecretKey = "not-the-secret";
  struct Case {
    s3::Config cfg;
    Media src;
    std::string want;
  } cases[] = {
      {s3::Config{}, source("image", png, "image/png"), "S3 is not configured; video-wall tiles have nowhere to upload to"},
      {good, source("image", missing, "image/png"), "fetch source: status 404"},
      {good, source("image", junk, "image/png"), "decode source image: media: "},
      {good, source("image", huge, "image/jpeg"),
       "source image skipped: media: the image is 12000x12000 pixels, over the limit of 100000000 pixels"},
      {good, source("video", junk, "video/mp4"), "crop video tile (0,0): ffmpeg crop tile (0,0): "},
      {noRegion, source("image", png, "image/png"), "upload tile (0,0): s3: not configured"},
      {wrongKey, source("image", png, "image/png"), "upload tile (0,0): s3: "},
  };
  for (const auto& c : cases) {
    svc.wallTiles()->storage() = c.cfg;
    EXPECT_THAT(
        errorOf([&] { svc.wallTiles()->generateWallTiles("org_a", "zone_1", 1, 1, 2, 160, canvas, c.src, 90, 0, 0); }),
        StartsWith(c.want));
  }
  EXPECT_TRUE(tileRows().empty());
  EXPECT_TRUE(leftovers().empty());

  // Through a manifest request: the failure is only logged and the display
  // gets nothing; the same tile set is not started again on the next
  // requests for a while (nothing is uploaded even once S3 works), while
  // another source is cut at once.
  svc.wallTiles()->storage() = s3::Config{};
  Media failed = source("image", png, "image/png", 'e');
  EXPECT_FALSE(svc.wallTiles()->resolveWallTile("org_a", "zone_1", 1, 0, 0, 1, canvas, 2, failed, 0, 0).has_value());
  svc.wallTiles()->storage() = good;
  const int putsBefore = puts();
  for (int i = 0; i < 3; ++i) {
    auto again = svc.wallTiles()->ensureWallTilesGenerating("org_a", "zone_1", 1, 1, 2, 160, canvas, failed, 90, 0, 0);
    EXPECT_TRUE(again->closed());
    EXPECT_FALSE(svc.wallTiles()->resolveWallTile("org_a", "zone_1", 1, 0, 1, 1, canvas, 2, failed, 0, 0).has_value());
  }
  EXPECT_EQ(puts(), putsBefore);
  Media src = source("image", png, "image/png");
  ASSERT_TRUE(svc.wallTiles()
                  ->ensureWallTilesGenerating("org_a", "zone_1", 1, 1, 2, 160, canvas, src, 90, 0, 0)
                  ->waitFor(std::chrono::seconds(60)));
  auto t = svc.wallTiles()->resolveWallTile("org_a", "zone_1", 1, 0, 1, 1, canvas, 2, src, 0, 0);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Mime, "image/png");
  EXPECT_EQ(tileRows().size(), 2u);
}

// The stop of the task group while a generation runs ffmpeg: the stop kills
// the cut, the group joins the task, and the generation leaves no temporary
// file, no upload, no tile row and no process behind; the tile set is not
// held back as failed.
TEST_F(WallGenerationTest, StopWhileCuttingJoinsTheGenerationAndLeavesNothing) {
  testing::TempDir bin;
  const std::string pidFile = bin.file("ffmpeg.pid");
  {
    std::ofstream f(bin.file("ffmpeg"));
    f << "#!/bin/sh\nfor a; do last=$a; done\nprintf partial > \"$last\"\necho $$ > '" << pidFile
      << "'\nexec sleep 30\n";
  }
  fs::permissions(bin.file("ffmpeg"), fs::perms::owner_all);
  const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
  struct RestorePath {
    std::string path;
    ~RestorePath() { setenv("PATH", path.c_str(), 1); }
  } restore{oldPath};

  Media src = source("video", files.put("/media/clip.mp4", *clip), "video/mp4", 'd');
  auto done = svc.wallTiles()->ensureWallTilesGenerating("org_a", "zone_1", 1, 2, 2, 160, canvas, src, 90, 0, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto pidOf = [&] {
    std::string text = fs::exists(pidFile) ? testing::readFile(pidFile) : "";
    return text.ends_with('\n') ? text.substr(0, text.size() - 1) : std::string();
  };
  while (pidOf().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string pid = pidOf();
  ASSERT_FALSE(pid.empty()) << "the cut did not start";
  EXPECT_FALSE(done->closed());

  const auto stopAt = std::chrono::steady_clock::now();
  tasks.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(5));
  EXPECT_TRUE(done->closed());
  EXPECT_FALSE(fs::exists("/proc/" + pid)) << "ffmpeg outlived the stop";
  EXPECT_EQ(leftovers(), std::vector<fs::path>{fs::path(bin.path())});  // the fake's own folder only
  EXPECT_EQ(puts(), 0);
  EXPECT_TRUE(tileRows().empty());

  // A stopped generation is not a failed one: another service copy with a
  // new group starts the same set at once.
  testsupport::TestTasks again;
  svc.wallTiles()->runWallTileGenerationsIn(again.starter());
  EXPECT_FALSE(
      svc.wallTiles()->ensureWallTilesGenerating("org_a", "zone_1", 1, 2, 2, 160, canvas, src, 90, 0, 0)->closed());
  again.stop();
}

}  // namespace
}  // namespace velora::domain
