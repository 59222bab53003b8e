// Gallery items and wall tiles on both stores: which slot a screen plays,
// the tile size of a group, span and video-wall tiles cut in the background
// (images in-process, videos with the real ffmpeg), one generation per tile
// set, sources fetched over HTTP, and failures that record nothing and let
// the next request try again.
#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "api/test_fixture.hpp"
#include "api/v1/gallery.hpp"
#include "api/v1/manifest_test_support.hpp"
#include "media/media.hpp"
#include "testing/image_files.hpp"
#include "testing/process_memory.hpp"
#include "testing/test_server.hpp"
#include "v1rules/tile_work.hpp"

namespace velora::api {
namespace {

namespace fs = std::filesystem;
using testfix::ApiTest;
using v1::testmanifest::builderOf;

std::string sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

media::Image solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  media::Image img{w, h, {}};
  img.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
    img.pixels[i + 3] = 255;
  }
  return img;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool haveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

class GalleryTilesTest : public ApiTest {
 protected:
  bool serveOnSetUp() const override { return false; }

  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store().CreateTenant({tenant, "T", clock().now()});
    group = makeGroup("grp_wall", 2, 2);
  }

  model::Group makeGroup(const std::string& id, int rows, int cols) {
    model::Group g{id, tenant, "Wall", rows, cols, clock().now()};
    store().UpsertGroup(g);
    return g;
  }

  model::Node node(const std::string& id, std::int64_t row, std::int64_t col, const std::string& resolution = "",
                   const std::string& groupID = "grp_wall") {
    model::Node n;
    n.ID = id;
    n.TenantID = tenant;
    n.Key = newSecret();
    n.Name = id;
    n.Enabled = true;
    n.CreatedAt = clock().now();
    n.GroupID = groupID;
    n.GroupRow = row;
    n.GroupCol = col;
    n.Resolution = resolution;
    store().UpsertNode(n);
    return n;
  }

  std::string tenantDir() { return config::joinPath(srv().cfg().UploadDir, tenant); }

  // An uploaded content record whose file lies in the tenant's folder.
  model::Content upload(const std::string& id, const std::string& type, const std::string& mime,
                        const std::string& data, const std::string& ext, const std::string& status = "approved",
                        double durationSec = 0) {
    fs::create_directories(tenantDir());
    const std::string file = sha256Hex(data) + ext;
    std::ofstream(config::joinPath(tenantDir(), file), std::ios::binary) << data;
    model::Content c;
    c.ID = id;
    c.TenantID = tenant;
    c.Name = id + " name";
    c.Type = type;
    c.Mime = mime;
    c.URL = "/assets/" + tenant + "/" + file;
    c.Checksum = "sha256:" + sha256Hex(data);
    c.Bytes = static_cast<std::int64_t>(data.size());
    c.DurationSec = durationSec;
    c.CreatedAt = clock().now();
    c.ModerationStatus = status;
    store().AddContent(c);
    return c;
  }
  model::Content image(const std::string& id, const std::string& mime = "image/jpeg",
                       const std::string& status = "approved") {
    const bool png = mime == "image/png";
    return upload(id, "image", mime, media::encode(solid(64, 36, 200, 40, 90), png ? "image/png" : "image/jpeg"),
                  png ? ".png" : ".jpg", status);
  }

  void layout(std::vector<model::Slot> slots, const std::string& groupID = "grp_wall") {
    for (auto& s : slots) {
      s.TenantID = tenant;
      s.GroupID = groupID;
      s.ID = "slot_" + sha256Hex(fmt::format("{}|{}|{}|{}|{}|{}|{}", groupID, s.Row, s.Col, s.RowSpan, s.ColSpan,
                                             s.ContentID, s.PlaylistID))
                           .substr(0, 20);
      s.CreatedAt = clock().now();
    }
    store().ReplaceSlots(tenant, groupID, slots);
  }

  static model::Slot slot(std::int64_t row, std::int64_t col, std::int64_t rowSpan, std::int64_t colSpan,
                          const std::string& contentID, const std::string& playlistID = "") {
    model::Slot s;
    s.Row = row;
    s.Col = col;
    s.RowSpan = rowSpan;
    s.ColSpan = colSpan;
    s.ContentID = contentID;
    s.PlaylistID = playlistID;
    return s;
  }

  std::size_t inFlight() { return harness().tiles()->inFlight(); }
  // Waits until no generation runs (each releases its key when it ends).
  void waitIdle(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (inFlight() != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "tile generation still running";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::vector<model::Content> tileRows() {
    std::vector<model::Content> out;
    for (auto& c : store().ListContent(tenant)) {
      if (c.Checksum.rfind("tile:", 0) == 0) out.push_back(c);
    }
    return out;
  }

  std::vector<v1rules::ManifestItem> items(const model::Node& n) {
    auto got = builderOf(harness()).galleryItems(tenant, n);
    EXPECT_TRUE(got.has_value()) << n.ID;
    return got.value_or(std::vector<v1rules::ManifestItem>{});
  }

  const std::string tenant = "org_tiles";
  model::Group group;
};

TEST_P(GalleryTilesTest, LayoutDecidesWhatACellPlays) {
  auto n = node("node_a", 1, 1);
  // No layout: not handled, so the screen's playlist decides.
  EXPECT_FALSE(builderOf(harness()).galleryItems(tenant, n).has_value());

  auto photo = image("cnt_photo");
  auto video = upload("cnt_video", "video", "video/mp4", "not really a film", ".mp4", "approved", 12.5);
  auto pending = image("cnt_pending", "image/jpeg", "pending");
  model::Playlist pl;
  pl.ID = "pl_1";
  pl.TenantID = tenant;
  pl.Name = "Loop";
  pl.ZoneID = "zone_1";
  pl.Items = {{"cnt_video", 0, "cover"}, {"cnt_pending", 5, ""}, {"cnt_gone", 5, ""}, {"cnt_photo", 7, "fill"}};
  pl.CreatedAt = pl.UpdatedAt = clock().now();
  store().SavePlaylist(pl);

  layout({slot(0, 0, 1, 1, "cnt_photo"), slot(0, 1, 1, 1, "", "pl_1"), slot(1, 0, 1, 1, "cnt_pending")});

  // A cell no slot covers gets no items, not the playlist path.
  EXPECT_TRUE(items(n).empty());

  auto one = items(node("node_b", 0, 0));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].ID, photo.ID);
  EXPECT_EQ(one[0].Type, "image");
  EXPECT_EQ(one[0].URL, photo.URL);
  EXPECT_EQ(one[0].Checksum, photo.Checksum);
  EXPECT_EQ(one[0].Bytes, photo.Bytes);
  EXPECT_EQ(one[0].Mime, "image/jpeg");
  EXPECT_EQ(one[0].Name, photo.Name);
  EXPECT_EQ(one[0].Fit, "contain");
  EXPECT_EQ(one[0].DurationSec, 10);

  // The playlist slot skips content awaiting review and missing content,
  // keeps the order, takes the entry's duration over the content's, and
  // never the entry's fit.
  auto list = items(node("node_c", 0, 1));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, video.ID);
  EXPECT_EQ(list[0].DurationSec, 12.5);
  EXPECT_EQ(list[0].Fit, "contain");
  EXPECT_EQ(list[1].ID, photo.ID);
  EXPECT_EQ(list[1].DurationSec, 7);
  EXPECT_EQ(list[1].Fit, "contain");

  // Unplayable content in a one-cell slot plays nothing.
  EXPECT_TRUE(items(node("node_d", 1, 0)).empty());

  // A missing playlist plays nothing either.
  layout({slot(0, 0, 2, 2, "", "pl_missing")});
  EXPECT_TRUE(items(node("node_e", 1, 1)).empty());
  EXPECT_EQ(inFlight(), 0u);
  (void)pending;
}

TEST_P(GalleryTilesTest, TileSizeComesFromTheFirstMemberWithAResolution) {
  EXPECT_EQ(v1::tileDimensions(store(), tenant, group).Width, 1920);
  EXPECT_EQ(v1::tileDimensions(store(), tenant, group).Height, 1080);

  node("node_0", 0, 0, "1920X1080");    // capital X: ignored
  node("node_1", 0, 1, "0x600");        // not above 0
  node("node_2", 1, 0, "800x600x2");    // second part does not parse
  node("node_3", 1, 1, "abcx600");
  node("node_4", 0, 0, "640x480", "grp_other");  // another group
  EXPECT_EQ(v1::tileDimensions(store(), tenant, group).Width, 1920);

  node("node_5", 0, 0, "1080x1920");
  node("node_6", 0, 0, "800x600");
  auto size = v1::tileDimensions(store(), tenant, group);
  EXPECT_EQ(size.Width, 1080);
  EXPECT_EQ(size.Height, 1920);
}

TEST_P(GalleryTilesTest, SpanOfAnImageIsCutOnceAndEachScreenPlaysItsTile) {
  auto photo = image("cnt_photo");
  layout({slot(0, 0, 2, 2, "cnt_photo")});
  std::vector<model::Node> members = {node("node_a", 0, 0, "64x36"), node("node_b", 0, 1), node("node_c", 1, 0),
                                      node("node_d", 1, 1)};
  const std::string slotID = store().ListSlots(tenant, group.ID).at(0).ID;

  // While a generation of the set runs, a miss starts no other one.
  const std::string key = fmt::format("{}/{}/{}/{}/64/36", tenant, group.ID, slotID, photo.Checksum);
  ASSERT_TRUE(harness().tiles()->hold(v1rules::TileWorks::Set::Span, key));
  for (const auto& m : members) EXPECT_TRUE(items(m).empty());
  EXPECT_EQ(harness().tiles()->inFlight(), 1u);
  harness().tiles()->release(v1rules::TileWorks::Set::Span, key);
  EXPECT_EQ(harness().tiles()->started(), 0u);  // nothing was started
  EXPECT_TRUE(tileRows().empty());

  // The first miss starts the generation and plays nothing yet.
  EXPECT_TRUE(items(members[0]).empty());
  waitIdle();

  ASSERT_EQ(tileRows().size(), 4u);
  std::set<std::string> seen;
  for (const auto& m : members) {
    auto got = items(m);
    ASSERT_EQ(got.size(), 1u) << m.ID;
    const auto& it = got[0];
    const std::string expectedID =
        "tile_" +
        sha256Hex(fmt::format("slot|{}|{}|{}|{}|{}|64|36", slotID, m.GroupRow, m.GroupCol, photo.ID, photo.Checksum))
            .substr(0, 24);
    EXPECT_EQ(it.ID, expectedID);
    EXPECT_EQ(it.Type, "image");
    EXPECT_EQ(it.Mime, "image/jpeg");
    EXPECT_EQ(it.Fit, "contain");
    EXPECT_EQ(it.DurationSec, 10);
    EXPECT_EQ(it.Name, "tile");
    EXPECT_EQ(it.Checksum, "tile:" + it.ID);
    EXPECT_EQ(it.URL, "/assets/" + tenant + "/" + it.ID + ".jpg");
    const std::string path = config::joinPath(tenantDir(), it.ID + ".jpg");
    EXPECT_EQ((fs::status(path).permissions() & fs::perms::others_write), fs::perms::none);
    const std::string data = readFile(path);
    EXPECT_EQ(static_cast<std::int64_t>(data.size()), it.Bytes);
    auto tile = media::decodeImage(data);
    EXPECT_EQ(tile.width, 64);
    EXPECT_EQ(tile.height, 36);
    seen.insert(it.ID);
  }
  EXPECT_EQ(seen.size(), 4u);
  for (const auto& c : tileRows()) {
    EXPECT_EQ(c.ModerationStatus, "approved");
    EXPECT_EQ(c.DurationSec, 0);
  }
  // No partial files are left beside the tiles.
  for (const auto& e : fs::directory_iterator(tenantDir())) {
    EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
  }
  EXPECT_EQ(inFlight(), 0u);
}

TEST_P(GalleryTilesTest, VideoWallReplacesEachItemByTheScreensTile) {
  auto png = image("cnt_png", "image/png");
  auto member = node("node_a", 1, 0, "32x20");

  model::Node loose = member;
  loose.GroupID = "";
  EXPECT_FALSE(builderOf(harness()).resolveGroupTile(tenant, loose, png).has_value());
  loose.GroupID = "grp_missing";
  EXPECT_FALSE(builderOf(harness()).resolveGroupTile(tenant, loose, png).has_value());
  EXPECT_EQ(inFlight(), 0u);

  EXPECT_FALSE(builderOf(harness()).resolveGroupTile(tenant, member, png).has_value());
  waitIdle();
  auto tile = builderOf(harness()).resolveGroupTile(tenant, member, png);
  ASSERT_TRUE(tile.has_value());
  EXPECT_EQ(tile->ID,
            "tile_" + sha256Hex(fmt::format("grp_wall|1|0|{}|{}", png.ID, png.Checksum)).substr(0, 24));
  EXPECT_EQ(tile->Mime, "image/png");
  EXPECT_EQ(tile->URL, "/assets/" + tenant + "/" + tile->ID + ".png");
  auto img = media::decodeImage(readFile(config::joinPath(tenantDir(), tile->ID + ".png")));
  EXPECT_EQ(img.width, 32);
  EXPECT_EQ(img.height, 20);
  EXPECT_EQ(tileRows().size(), 4u);  // every cell of the 2x2 group
}

// A source over the pixel budget (12 million pixels here) is skipped with a
// log line before any pixel is decoded, and not tried again on the next
// requests; a source at the budget beside it is cut.
class GalleryPixelBudgetTest : public GalleryTilesTest {
 protected:
  void configure(config::Config& c) override { c.MaxImagePixels = 12'000'000; }
};

TEST_P(GalleryPixelBudgetTest, OversizedSourceIsSkippedAtCutting) {
  const std::string logPath = config::joinPath(harness().dir(), "cut.log");
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto log = std::make_unique<logging::LogFile>(fd, logPath);

  auto attack = upload("cnt_attack", "image", "image/png", velora::testing::transparentPNG(6000, 6000), ".png");
  auto member = node("node_a", 0, 0, "64x36");
  media::resetCutMemoryPeak();
  const std::size_t before = media::cutMemory().now;
  EXPECT_FALSE(builderOf(harness()).resolveGroupTile(tenant, member, attack).has_value());
  waitIdle();
  EXPECT_TRUE(tileRows().empty());
  EXPECT_EQ(media::cutMemory().peak, before);  // nothing was cut
  const std::size_t started = harness().tiles()->started();
  for (int i = 0; i < 3; i++) EXPECT_FALSE(builderOf(harness()).resolveGroupTile(tenant, member, attack).has_value());
  EXPECT_EQ(harness().tiles()->started(), started);
  EXPECT_EQ(inFlight(), 0u);

  // A span of the same source is skipped too.
  layout({slot(0, 0, 2, 2, "cnt_attack")});
  EXPECT_TRUE(items(member).empty());
  waitIdle();
  EXPECT_TRUE(tileRows().empty());

  log.reset();
  const std::string lines = readFile(logPath);
  EXPECT_NE(lines.find("group tile generation skipped (tenant=org_tiles group=grp_wall source=cnt_attack): "
                       "media: the image is 6000x6000 pixels, over the limit of 12000000 pixels"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("span tile generation skipped"), std::string::npos) << lines;
  std::size_t count = 0;
  for (std::size_t at = lines.find("group tile generation skipped"); at != std::string::npos;
       at = lines.find("group tile generation skipped", at + 1))
    count++;
  EXPECT_EQ(count, 1u);

  // At the budget: cut.
  auto allowed = upload("cnt_allowed", "image", "image/png", velora::testing::transparentPNG(4000, 3000), ".png");
  EXPECT_FALSE(builderOf(harness()).resolveGroupTile(tenant, member, allowed).has_value());
  waitIdle();
  EXPECT_TRUE(builderOf(harness()).resolveGroupTile(tenant, member, allowed).has_value());
  EXPECT_EQ(tileRows().size(), 4u);
}

// This process's resident memory now and at its peak (VmRSS, VmHWM), in
// bytes; resetPeak makes the peak the present.
std::pair<std::size_t, std::size_t> residentBytes() {
  auto m = testing::residentMemory();
  return {m.now, m.peak};
}
bool resetPeak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

TEST_P(GalleryPixelBudgetTest, CutOfALargeAllowedSourceStaysWithinItsBudget) {
  // Two walls at once: the oversized source of the attack (144 million
  // pixels, skipped) and a transparent source at the budget (12 million
  // pixels: 48 MB decoded). The cut holds that source once (no premultiplied
  // copy) and tile-sized buffers: the process grows by at most 48 MB plus
  // 40 MB of slack (the sanitizer's shadow and allocator included), where
  // the attack alone used to take more than a gigabyte. An honest client
  // asks meanwhile; each answer comes within 2 s on a loaded 2-core machine.
  constexpr std::size_t kSourceBytes = 12'000'000u * 4, kSlack = 40u << 20;
  harness().serve();
  auto attack = upload("cnt_attack", "image", "image/png", velora::testing::transparentPNG(12000, 12000), ".png");
  auto allowed = upload("cnt_allowed", "image", "image/png", velora::testing::transparentPNG(4000, 3000), ".png");
  auto member = node("node_a", 0, 0, "64x36");
  auto other = makeGroup("grp_other", 2, 2);
  auto otherMember = node("node_b", 0, 0, "64x36", "grp_other");

  std::atomic<bool> done{false};
  std::vector<std::chrono::milliseconds> waits;
  int failed = 0;
  std::thread honest([&] {
    auto c = harness().newClient();
    while (!done) {
      const auto t0 = std::chrono::steady_clock::now();
      auto res = c->get("/healthz");
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
      if (res.status != 200) failed++;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool peakKnown = resetPeak();
  const std::size_t before = residentBytes().first;
  std::size_t sampled = before;
  EXPECT_FALSE(builderOf(harness()).resolveGroupTile(tenant, member, attack).has_value());
  EXPECT_FALSE(builderOf(harness()).resolveGroupTile(tenant, otherMember, allowed).has_value());
  while (inFlight() != 0) {
    sampled = std::max(sampled, residentBytes().first);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::size_t peak = std::max(sampled, peakKnown ? residentBytes().second : 0);
  done = true;
  honest.join();

  EXPECT_TRUE(builderOf(harness()).resolveGroupTile(tenant, otherMember, allowed).has_value());
  EXPECT_FALSE(builderOf(harness()).resolveGroupTile(tenant, member, attack).has_value());
  const std::size_t grew = peak > before ? peak - before : 0;
  std::cout << "cut of a 12-megapixel transparent source beside the skipped attack: grew " << (grew >> 20)
            << " MiB; honest answers " << waits.size() << ", slowest "
            << (waits.empty() ? 0 : std::max_element(waits.begin(), waits.end())->count()) << " ms\n";
  EXPECT_LE(grew, kSourceBytes + kSlack);
  EXPECT_EQ(failed, 0);
  ASSERT_FALSE(waits.empty());
  EXPECT_LT(*std::max_element(waits.begin(), waits.end()), std::chrono::seconds(2));
  (void)other;
}

TEST_P(GalleryTilesTest, VideoSpanTilesWithFfmpeg) {
  if (!haveFfmpeg()) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "ffmpeg is needed";
    GTEST_SKIP() << "ffmpeg not installed";
  }
  const std::string src = config::joinPath(harness().dir(), "src.mp4");
  const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=128x36:rate=10:duration=1 "
                          "-c:v libx264 -preset ultrafast -pix_fmt yuv420p " + src;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto film = upload("cnt_film", "video", "video/mp4", readFile(src), ".mp4", "", 1);
  layout({slot(0, 0, 1, 2, "cnt_film")});
  auto left = node("node_a", 0, 0, "64x36");
  auto right = node("node_b", 0, 1);

  // A deadline that has passed fails the set at its first crop.
  harness().tiles()->videoDeadline = std::chrono::milliseconds(0);
  EXPECT_TRUE(items(left).empty());
  waitIdle();
  EXPECT_TRUE(tileRows().empty());

  // The key was released, so the next miss tries again.
  harness().tiles()->videoDeadline = std::chrono::seconds(300);
  EXPECT_TRUE(items(right).empty());
  waitIdle();
  ASSERT_EQ(tileRows().size(), 2u);
  for (const auto& m : {left, right}) {
    auto got = items(m);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Type, "video");
    EXPECT_EQ(got[0].Mime, "video/mp4");
    EXPECT_EQ(got[0].DurationSec, 0);
    EXPECT_EQ(got[0].URL, "/assets/" + tenant + "/" + got[0].ID + ".mp4");
    const std::string path = config::joinPath(tenantDir(), got[0].ID + ".mp4");
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(path)), got[0].Bytes);
    const std::string probe = "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                              path + " > " + path + ".txt";
    ASSERT_EQ(std::system(probe.c_str()), 0);
    EXPECT_EQ(readFile(path + ".txt"), "64,36\n");
  }
  (void)film;
}

TEST_P(GalleryTilesTest, SourcesFetchedOverHTTP) {
  const std::string png = media::encode(solid(40, 40, 10, 200, 10), "image/png");
  std::atomic<int> hits{0}, missing{0}, slowHits{0};
  testing::TestServer origin([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path() == "/media/photo.png") {
      ++hits;
      w.header().set("Content-Type", "image/png");
      w.write(png);
      return;
    }
    if (r.path() == "/media/slow.png") {
      ++slowHits;
      w.header().set("Content-Type", "image/png");
      w.write(png.substr(0, 10));
      w.flush();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      w.write(png.substr(10));
      return;
    }
    ++missing;
    w.writeHeader(404);
    w.write("no such file");
  });

  const std::string tmp = config::joinPath(harness().dir(), "tmp");
  fs::create_directories(tmp);
  struct TmpDirOverride {
    std::optional<std::string> saved;
    explicit TmpDirOverride(const std::string& dir) {
      if (const char* old = std::getenv("TMPDIR")) saved = old;
      setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpDirOverride() {
      if (saved) {
        setenv("TMPDIR", saved->c_str(), 1);
      } else {
        unsetenv("TMPDIR");
      }
    }
  } tmpOverride(tmp);

  auto remote = [&](const std::string& id, const std::string& path) {
    model::Content c;
    c.ID = id;
    c.TenantID = tenant;
    c.Name = id;
    c.Type = "image";
    c.Mime = "image/png";
    c.URL = origin.url(path);
    c.Checksum = "sha256:" + sha256Hex(id);
    c.CreatedAt = clock().now();
    store().AddContent(c);
    return c;
  };
  auto photo = remote("cnt_remote", "/media/photo.png");
  auto gone = remote("cnt_gone", "/media/gone.png");
  layout({slot(0, 0, 1, 2, "cnt_remote"), slot(1, 0, 1, 2, "cnt_gone")});
  auto top = node("node_a", 0, 0, "20x20");
  auto bottom = node("node_b", 1, 1);

  EXPECT_TRUE(items(top).empty());
  waitIdle();
  EXPECT_EQ(hits.load(), 1);
  auto got = items(top);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Mime, "image/png");

  // A source answering 404 records nothing; the next miss fetches again.
  EXPECT_TRUE(items(bottom).empty());
  waitIdle();
  EXPECT_TRUE(items(bottom).empty());
  waitIdle();
  EXPECT_EQ(missing.load(), 2);
  EXPECT_EQ(tileRows().size(), 2u);

  // A source that does not answer in time ends its download and frees the
  // key; the partial download is removed.
  harness().tiles()->sourceTimeout = std::chrono::milliseconds(300);
  auto slow = remote("cnt_slow", "/media/slow.png");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(builderOf(harness()).resolveGroupTile(tenant, top, slow).has_value());
  waitIdle();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_EQ(slowHits.load(), 1);
  EXPECT_EQ(tileRows().size(), 2u);

  // Downloads were removed when their generation ended.
  EXPECT_TRUE(fs::is_empty(tmp));
  (void)photo;
  (void)gone;
}

TEST_P(GalleryTilesTest, BrokenSourcesRecordNothing) {
  // A file that is neither PNG nor JPEG, a local URL naming no file, and a
  // file that is missing: each generation fails, leaves no tile and frees
  // its key.
  upload("cnt_gif", "image", "image/gif", "GIF89a not decodable", ".gif");
  model::Content dots = image("cnt_dots");
  dots.URL = "/assets/" + tenant + "/..";
  store().AddContent(dots);
  model::Content lost = image("cnt_lost");
  lost.URL = "/assets/" + tenant + "/nothing-here.jpg";
  store().AddContent(lost);

  auto member = node("node_a", 0, 0, "16x16");
  for (const auto& id : {"cnt_gif", "cnt_dots", "cnt_lost"}) {
    EXPECT_FALSE(builderOf(harness()).resolveGroupTile(tenant, member, store().GetContent(tenant, id)).has_value())
        << id;
  }
  waitIdle();
  EXPECT_TRUE(tileRows().empty());
  for (const auto& e : fs::directory_iterator(tenantDir())) {
    EXPECT_EQ(e.path().filename().string().rfind("tile_", 0), std::string::npos) << e.path();
  }
}

VELORA_API_BOTH_STORES(GalleryTilesTest);
VELORA_API_BOTH_STORES(GalleryPixelBudgetTest);

}  // namespace
}  // namespace velora::api
