/*
 * Checks how pictures and videos are cut into the tiles of a screen wall, and how headers, pixel
 * limits and broken input are handled. The image tests build RGBA pictures in memory, cut them,
 * decode the tiles again and compare pixels, so the encoder, decoder and cutter are exercised
 * together. Two of them also read the cutter's memory counters, which have to be reset before the
 * cut and read before another one starts. The video tests work in a temporary directory, mostly
 * with small shell scripts standing in for ffmpeg; the one that needs the real programs skips, or
 * fails under CI, when they are absent.
 */
#include "media/media.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <sstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/image_files.hpp"
#include "testing/timing.hpp"

extern char** environ;

namespace velora::media {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fills a row-major buffer of four bytes per pixel. Alpha defaults to opaque, so a caller passes
// it only when transparency matters.
Image solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
  Image img;
  img.width = w;
  img.height = h;
  // The cast comes before the multiplications, so the whole product is computed in size_t and not
  // in int.
  img.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
    img.pixels[i + 3] = a;
  }
  return img;
}

// Points at the four bytes of one pixel. Coordinates are not checked, and the pointer holds only
// as long as the image's pixel vector is neither resized nor destroyed.
const std::uint8_t* px(const Image& img, int x, int y) {
  return img.pixels.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
}

// Alpha must be 255 too: a bar left transparent would not pass as black.
bool isBlack(const Image& img, int x, int y) {
  const auto* p = px(img, x, y);
  return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255;
}

// The tolerance covers the three colour channels, for tiles that went through lossy JPEG. Alpha
// gets no tolerance and must be exactly 255.
bool isColour(const Image& img, int x, int y, int r, int g, int b, int tol = 0) {
  const auto* p = px(img, x, y);
  return std::abs(p[0] - r) <= tol && std::abs(p[1] - g) <= tol && std::abs(p[2] - b) <= tol && p[3] == 255;
}

// Compares the eight-byte PNG signature; the size check wants at least one byte after it.
bool isPNG(const std::string& d) { return d.size() > 8 && d.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0; }
bool isJPEG(const std::string& d) { return d.size() > 3 && d.compare(0, 3, "\xff\xd8\xff") == 0; }

TEST(CropImageTiles, LetterboxesWideImageAcrossTwoScreens) {
  // 1000x500 onto a 1x2 wall of 1920x1080: scaled by 2.16 to 2160x1080 at x = 840.
  auto tiles = CropImageTiles(solid(1000, 500, 200, 40, 90), 1, 2, 1920, 1080, "image/png");
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[0].Row, 0);
  EXPECT_EQ(tiles[0].Col, 0);
  EXPECT_EQ(tiles[1].Row, 0);
  EXPECT_EQ(tiles[1].Col, 1);
  Image left = decodeImage(tiles[0].Data);
  Image right = decodeImage(tiles[1].Data);
  ASSERT_EQ(left.width, 1920);
  ASSERT_EQ(left.height, 1080);
  ASSERT_EQ(right.width, 1920);
  ASSERT_EQ(right.height, 1080);
  // The picture covers x = 840 to 2999 of the 3840 pixel wall. The right tile starts at 1920, so
  // the picture ends there at 2999 - 1920 = 1079 and black begins at 1080. Both sides of each edge
  // are probed, which catches a shift of one pixel, and the rows include the top and bottom ones
  // because the picture fills the full height.
  for (int y : {0, 1, 540, 1079}) {
    EXPECT_TRUE(isBlack(left, 0, y));
    EXPECT_TRUE(isBlack(left, 839, y)) << y;
    EXPECT_TRUE(isColour(left, 840, y, 200, 40, 90)) << y;
    EXPECT_TRUE(isColour(left, 1919, y, 200, 40, 90));
    EXPECT_TRUE(isColour(right, 0, y, 200, 40, 90));
    EXPECT_TRUE(isColour(right, 1079, y, 200, 40, 90)) << y;
    EXPECT_TRUE(isBlack(right, 1080, y)) << y;
    EXPECT_TRUE(isBlack(right, 1919, y));
  }
}

// 64x36 and the 320x180 wall are both 16:9, so the scale is exactly 5 and no bars appear. PNG
// loses nothing, which allows an exact check of each pixel.
TEST(CropImageTiles, MatchingAspectFillsEveryTileInRowMajorOrder) {
  auto tiles = CropImageTiles(solid(64, 36, 10, 220, 30), 2, 2, 160, 90, "image/png");
  ASSERT_EQ(tiles.size(), 4u);
  int i = 0;
  for (int r = 0; r < 2; r++) {
    for (int c = 0; c < 2; c++, i++) {
      EXPECT_EQ(tiles[i].Row, r);
      EXPECT_EQ(tiles[i].Col, c);
      Image t = decodeImage(tiles[i].Data);
      ASSERT_EQ(t.width, 160);
      ASSERT_EQ(t.height, 90);
      for (int y = 0; y < t.height; y++)
        for (int x = 0; x < t.width; x++) ASSERT_TRUE(isColour(t, x, y, 10, 220, 30)) << r << c << " " << x << "," << y;
    }
  }
}

// The source is white with alpha 0. If the colour were copied without regard to alpha the tiles
// would come out white, so this shows that alpha is applied over a black, opaque background.
TEST(CropImageTiles, TransparentPixelsShowBlack) {
  auto tiles = CropImageTiles(solid(20, 20, 255, 255, 255, 0), 1, 1, 40, 40, "image/png");
  ASSERT_EQ(tiles.size(), 1u);
  Image t = decodeImage(tiles[0].Data);
  for (int y = 0; y < t.height; y++)
    for (int x = 0; x < t.width; x++) ASSERT_TRUE(isBlack(t, x, y)) << x << "," << y;
}

TEST(CropImageTiles, EncodesByMimeType) {
  // PNG is chosen on the exact string "image/png" alone; an empty, unknown or upper-case type
  // gives JPEG data. The tile's Mime still repeats what the caller passed, so for "image/gif" the
  // label and the bytes differ.
  struct Case {
    std::string mime;
    bool png;
  } cases[] = {{"image/png", true}, {"image/jpeg", false}, {"", false}, {"image/gif", false}, {"IMAGE/PNG", false}};
  for (const auto& c : cases) {
    auto tiles = CropImageTiles(solid(64, 32, 90, 90, 90), 1, 2, 32, 32, c.mime);
    ASSERT_EQ(tiles.size(), 2u);
    for (const auto& t : tiles) {
      EXPECT_EQ(t.Mime, c.mime);
      EXPECT_EQ(isPNG(t.Data), c.png) << c.mime;
      EXPECT_EQ(isJPEG(t.Data), !c.png) << c.mime;
      Image back = decodeImage(t.Data);
      EXPECT_EQ(back.width, 32);
      // The centre pixel must match exactly after PNG, while JPEG may move each channel by up to
      // 3.
      EXPECT_TRUE(isColour(back, 16, 16, 90, 90, 90, c.png ? 0 : 3));
    }
  }
}

// A picture with detail everywhere (and, when asked, varying alpha), so that
// a pixel off by a place or a filter tap shows.
Image pattern(int w, int h, bool alpha) {
  // Starts from opaque black, so alpha stays 255 unless the loop below overwrites it.
  Image img = solid(w, h, 0, 0, 0);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      auto* p = img.pixels.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      // Each colour channel is 40 plus a remainder below 216, so it lies between 40 and 255: it
      // fits in a byte and stays clearly apart from the black of the bars.
      p[0] = static_cast<std::uint8_t>(40 + (x * 37 + y * 11) % 216);
      p[1] = static_cast<std::uint8_t>(40 + (x * x + 3 * y) % 216);
      p[2] = static_cast<std::uint8_t>(40 + (x ^ y) * 5 % 216);
      if (alpha) p[3] = static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
    }
  return img;
}

// Cuts the same source in two ways and compares the decoded tiles. The final 0 given to
// cropImageTiles forces the tile-by-tile way even for these small walls, which CropImageTiles
// would draw on one canvas.
TEST(CropImageTiles, WallsCutTileByTileMatchTheWholeCanvas) {
  // Up- and downscaling, letterboxed either way, tiles the picture only
  // partly covers, and transparency.
  struct Case {
    int w, h;
    bool alpha;
    int rows, cols, tw, th;
  } cases[] = {
      {97, 61, false, 2, 3, 40, 30},    // upscaled, black left and right
      {300, 37, true, 3, 2, 25, 20},    // downscaled, black above and below
      {64, 36, false, 2, 2, 160, 90},   // fills every tile
      {13, 200, true, 1, 4, 30, 50},    // a narrow picture: the outer tiles stay black
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " on " << c.rows << "x" << c.cols << " of " << c.tw
                                      << "x" << c.th);
    const Image src = pattern(c.w, c.h, c.alpha);
    auto whole = CropImageTiles(src, c.rows, c.cols, c.tw, c.th, "image/png");
    auto byTile = cropImageTiles(src, c.rows, c.cols, c.tw, c.th, "image/png", 0);
    // Asserted and not just expected, because the loop below indexes both lists with the same i.
    ASSERT_EQ(byTile.size(), whole.size());
    // Holds the largest channel difference over all tiles of a case, so one check after the loop
    // covers every pixel without a failure message for each.
    int worst = 0;
    for (std::size_t i = 0; i < whole.size(); i++) {
      EXPECT_EQ(byTile[i].Row, whole[i].Row);
      EXPECT_EQ(byTile[i].Col, whole[i].Col);
      EXPECT_EQ(byTile[i].Mime, "image/png");
      Image a = decodeImage(whole[i].Data), b = decodeImage(byTile[i].Data);
      ASSERT_EQ(b.width, c.tw);
      ASSERT_EQ(b.height, c.th);
      // Walks both buffers with one index; the size assertions on b just above guard against
      // reading past its end.
      for (std::size_t k = 0; k < a.pixels.size(); k++) worst = std::max(worst, std::abs(a.pixels[k] - b.pixels[k]));
    }
    // The same scale and placement; at most a rounding step apart.
    EXPECT_LE(worst, 1);
  }
}

TEST(CropImageTiles, WallOfEightKScreensStaysWithinItsMemory) {
  // Two 7680x4320 screens side by side are 15360x4320 pixels: 265 MB as one
  // canvas, above the canvas limit. Cut tile by tile the cut holds one
  // tile's buffer (a 4x4 wall of them the same).
  constexpr int kW = maxTileWidth, kH = maxTileHeight;
  const std::size_t canvas = std::size_t{2} * kW * kH * 4, tile = std::size_t{kW} * kH * 4;
  // Guards the test itself: if the canvas limit were raised above this wall, the cut could take
  // the whole-canvas way and the memory check below would no longer test the tile-by-tile one.
  ASSERT_GT(canvas, wallCanvasBytes);
  const Image src = pattern(1000, 500, false);  // 8640x4320 on the wall, from x = 3360
  resetCutMemoryPeak();
  // Buffers alive before the cut are counted as a baseline and subtracted later, so the check
  // measures what the cut adds.
  const std::size_t before = cutMemory().now;
  const auto t0 = std::chrono::steady_clock::now();
  auto tiles = CropImageTiles(src, 1, 2, kW, kH, "image/jpeg");
  const auto took = std::chrono::steady_clock::now() - t0;
  const CutMemory mem = cutMemory();
  // Whatever pixel buffers the cut took must be given back by the time it returns.
  EXPECT_EQ(mem.now, before);
  // One tile is 7680 * 4320 * 4 = 132,710,400 bytes, half the canvas. Holding two tile buffers at
  // once would already fail here.
  EXPECT_LE(mem.peak - before, tile);
  std::cout << "1x2 wall of 8K screens cut in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms holding " << (mem.peak - before) / (1 << 20) << " MiB of pixel buffers\n";
  // About 2 s optimised (the scaling of 66 million pixels).
  EXPECT_LT(took, velora::testing::kSlowBuildFactor > 1 ? std::chrono::seconds(25) : std::chrono::seconds(6));
  ASSERT_EQ(tiles.size(), 2u);
  Image left = decodeImage(tiles[0].Data), right = decodeImage(tiles[1].Data);
  ASSERT_EQ(left.width, kW);
  ASSERT_EQ(left.height, kH);
  ASSERT_EQ(right.width, kW);
  // Black up to x = 3359 of the left tile and from x = 12000 of the wall
  // (4320 of the right tile); the picture between, across the seam.
  EXPECT_TRUE(isColour(left, 100, 2000, 0, 0, 0, 3));
  // The probes stay 20 pixels away from the edges at 3360 and 4320, because scaling and JPEG blur
  // the border. Black is accepted within 3 per channel. A picture pixel must differ from black by
  // more than 12 in some channel, which holds easily since pattern never goes below 40.
  EXPECT_TRUE(isColour(left, 3340, 2000, 0, 0, 0, 3));
  EXPECT_FALSE(isColour(left, 3380, 2000, 0, 0, 0, 12));
  EXPECT_FALSE(isColour(left, kW - 1, 2000, 0, 0, 0, 12));
  EXPECT_FALSE(isColour(right, 0, 2000, 0, 0, 0, 12));
  EXPECT_FALSE(isColour(right, 4300, 2000, 0, 0, 0, 12));
  EXPECT_TRUE(isColour(right, 4340, 2000, 0, 0, 0, 3));
  EXPECT_TRUE(isColour(right, kW - 1, kH - 1, 0, 0, 0, 3));
}

// Sizes must come from the header bytes alone, and a file that breaks off before its size must
// give an empty result instead of a guess. A PNG stores width and height in bytes 16 to 23, so the
// sample cut to 23 bytes lacks just the last byte of the height. The scan sample passes its length
// of 6 explicitly because it contains a zero byte, which would otherwise end the string.
TEST(PixelBudget, HeaderSizeIsReadWithoutDecoding) {
  using velora::testing::jpegHeader;
  const std::string png = encode(solid(37, 21, 1, 2, 3), "image/png");
  const std::string jpeg = encode(solid(37, 21, 1, 2, 3), "image/jpeg");
  struct Case {
    const char* what;
    std::string data;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  } cases[] = {
      {"png", png, {{37, 21}}},
      {"jpeg", jpeg, {{37, 21}}},
      {"png cut inside IHDR", png.substr(0, 23), std::nullopt},
      {"attack png", velora::testing::transparentPNG(12000, 12000), {{12000, 12000}}},
      {"jpeg frame after 200 KB of metadata", jpegHeader(40000, 30000, 200000), {{40000, 30000}}},
      {"progressive jpeg", jpegHeader(12000, 12000, 0, true), {{12000, 12000}}},
      {"jpeg cut before its frame", jpegHeader(100, 100, 70000).substr(0, 60000), std::nullopt},
      {"jpeg with a scan before any frame", std::string("\xff\xd8\xff\xda\x00\x02", 6), std::nullopt},
      {"neither", std::string(64, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = headerSize(c.data);
    // Asserted first, so that c.size is dereferenced below only when both sides hold a value.
    ASSERT_EQ(got.has_value(), c.size.has_value());
    if (!got) continue;
    EXPECT_EQ(got->width, c.size->first);
    EXPECT_EQ(got->height, c.size->second);
  }
}

TEST(PixelBudget, DecodeRefusesOverTheBudgetBeforeAnyPixel) {
  // The crafted files have no pixel data at all: a decoder that ran would
  // fail on that, not on the budget.
  const std::string attack = velora::testing::transparentPNG(12000, 12000);
  // Shows why file size is no measure: under 700 KiB of file stands for 144,000,000 pixels, or 576
  // MB at four bytes each.
  EXPECT_LT(attack.size(), 700u << 10);
  // The cases lie on both counts well over and just over the limit: 10001x10000 is 100,010,000
  // pixels against 100,000,000, and 100x50 is 5000 against 4999. The last two are complete files
  // that would decode under a larger budget.
  struct Case {
    const char* what;
    std::string data;
    std::uint64_t budget;
  } over[] = {
      {"attack png, default budget", attack, defaultMaxImagePixels},
      {"jpeg header", velora::testing::jpegHeader(12000, 12000), defaultMaxImagePixels},
      {"progressive jpeg after metadata", velora::testing::jpegHeader(10001, 10000, 100000, true),
       defaultMaxImagePixels},
      {"real png one pixel over", encode(solid(100, 50, 9, 9, 9, 128), "image/png"), 4999},
      {"real jpeg one pixel over", encode(solid(100, 50, 9, 9, 9), "image/jpeg"), 4999},
  };
  for (const auto& c : over) {
    SCOPED_TRACE(c.what);
    const auto t0 = std::chrono::steady_clock::now();
    try {
      decodeImage(c.data, c.budget);
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test as well.
      ADD_FAILURE() << "decoded";
    } catch (const ImageTooLarge& e) {
      EXPECT_THAT(e.what(), StartsWith("media: the image is "));
      EXPECT_THAT(e.what(), HasSubstr(fmt::format("over the limit of {} pixels", c.budget)));
    }
    // The refusal has to be quick, since it should depend on the header and not on the number of
    // pixels.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  }
  EXPECT_THAT([&] { decodeImage(attack, defaultMaxImagePixels); },
              ::testing::ThrowsMessage<ImageTooLarge>(
                  "media: the image is 12000x12000 pixels, over the limit of 100000000 pixels"));

  // At the budget exactly: decoded.
  for (const char* mime : {"image/png", "image/jpeg"}) {
    Image got = decodeImage(encode(solid(100, 50, 9, 9, 9), mime), 5000);
    EXPECT_EQ(got.width, 100);
    EXPECT_EQ(got.height, 50);
  }
  // Zero and negative settings mean the default budget; a positive one is taken as it is.
  EXPECT_EQ(pixelBudget(0), defaultMaxImagePixels);
  EXPECT_EQ(pixelBudget(-5), defaultMaxImagePixels);
  EXPECT_EQ(pixelBudget(1234), 1234u);
}

TEST(PixelBudget, TransparentSourceIsPremultipliedInItsOwnBuffer) {
  // A cut of a transparent source makes no copy of it: cut tile by tile, the
  // pixel buffers it makes stay one tile, as for an opaque one; the picture
  // is the same as the whole-canvas cut's (which starts from a copy here).
  const Image src = pattern(1600, 1200, true);
  // The tile-by-tile cut runs first and its peak is read at once. The whole-canvas cut afterwards
  // needs 400 * 300 * 4 = 480,000 bytes, four times the 120,000 of one tile, and would spoil the
  // reading.
  resetCutMemoryPeak();
  const std::size_t before = cutMemory().now;
  auto byTile = cropImageTiles(src, 2, 2, 200, 150, "image/png", 0);
  EXPECT_LE(cutMemory().peak - before, std::size_t{200} * 150 * 4);
  auto whole = CropImageTiles(src, 2, 2, 200, 150, "image/png");
  ASSERT_EQ(byTile.size(), 4u);
  int worst = 0;
  for (std::size_t i = 0; i < whole.size(); i++) {
    Image a = decodeImage(whole[i].Data), b = decodeImage(byTile[i].Data);
    for (std::size_t k = 0; k < a.pixels.size(); k++) worst = std::max(worst, std::abs(a.pixels[k] - b.pixels[k]));
  }
  EXPECT_LE(worst, 1);
}

// The image and video cutters must reject the same grids with the same message, naming rows x
// columns and then width x height. The inputs are useless on purpose: if either cutter did any
// work before the check, a different error would appear.
TEST(CropTiles, RefuseBadGridBeforeAnyWork) {
  struct Case {
    int rows, cols, w, h;
    std::string msg;
  } cases[] = {
      {0, 1, 10, 10, "media: invalid grid 0x1 at 10x10 per tile"},
      {1, 0, 10, 10, "media: invalid grid 1x0 at 10x10 per tile"},
      {2, 3, 0, 10, "media: invalid grid 2x3 at 0x10 per tile"},
      {2, 3, 10, -4, "media: invalid grid 2x3 at 10x-4 per tile"},
      {-1, -2, -3, -4, "media: invalid grid -1x-2 at -3x-4 per tile"},
  };
  for (const auto& c : cases) {
    try {
      CropImageTiles(Image{}, c.rows, c.cols, c.w, c.h, "image/png");  // an empty image would fail later
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.msg);
    }
    try {
      // None of these paths exist, so an attempt to start the program would report an exec error
      // instead of the grid message.
      CropVideoTile({}, "/nonexistent/in.mp4", "/nonexistent/out.mp4", 0, 0, c.rows, c.cols, c.w, c.h, false,
                    "/nonexistent/ffmpeg");
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.msg);
    }
  }
}

TEST(DecodeImage, ReadsBothFormatsAndRefusesOthers) {
  Image src = solid(7, 5, 1, 2, 3);
  Image png = decodeImage(encode(src, "image/png"));
  EXPECT_EQ(png.width, 7);
  EXPECT_EQ(png.height, 5);
  // PNG must return the very same bytes, alpha included; the JPEG below is compared with a
  // tolerance of 4.
  EXPECT_EQ(png.pixels, src.pixels);
  Image jpg = decodeImage(encode(solid(33, 17, 120, 60, 200), "image/jpeg"));
  EXPECT_EQ(jpg.width, 33);
  EXPECT_EQ(jpg.height, 17);
  EXPECT_TRUE(isColour(jpg, 10, 10, 120, 60, 200, 4));

  // The inner handler checks the text and throws again, so that EXPECT_THROW still sees the
  // exception and checks its type.
  EXPECT_THROW(
      {
        try {
          decodeImage("GIF89a....");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "media: unknown image format");
          throw;
        }
      },
      std::runtime_error);
  // 40 bytes keep the signature and the whole IHDR chunk (8 + 25 = 33), so the format is
  // recognised and the failure comes from the PNG side, as the prefix of the message shows. The
  // shortened JPEG below likewise keeps its opening marker.
  std::string cutPNG = encode(src, "image/png").substr(0, 40);
  EXPECT_THAT([&] { decodeImage(cutPNG); }, ::testing::ThrowsMessage<std::runtime_error>(StartsWith("media: png: ")));
  std::string cutJPEG = encode(solid(33, 17, 1, 1, 1), "image/jpeg").substr(0, 30);
  EXPECT_THAT([&] { decodeImage(cutJPEG); }, ::testing::ThrowsMessage<std::runtime_error>(StartsWith("media: jpeg: ")));
}

// ---- video ----

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string
    // and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "velora-media-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing; a directory that cannot be
    // removed is simply left behind.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void writeFile(const fs::path& p, const std::string& data, bool executable = false) {
  // The stream is a temporary, closed at the end of this statement. That matters for scripts:
  // Linux refuses to execute a file that is still open for writing.
  std::ofstream(p, std::ios::binary) << data;
  if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

std::string readFile(const fs::path& p) {
  // A missing file yields an empty string and no exception, so callers see it as a failed
  // comparison.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a program from an argument vector and returns its standard output
// (and its exit status through status).
std::string run(const std::vector<std::string>& args, int* status) {
  // The child writes into fds[1] as its standard output and the parent reads fds[0] until end of
  // file.
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv;
  // The vector borrows the strings' buffers, so args must outlive the spawn call. The cast is
  // needed because posix_spawnp takes pointers to non-const char.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end must go before reading starts; while it is open, read would
  // never report end of file.
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    // Waiting comes after the output is read to its end. The other way round, a child that filled
    // the pipe would block on writing while the parent blocked on waiting.
    waitpid(pid, status, 0);
  } else {
    *status = -1;
  }
  close(fds[0]);
  return out;
}

// A program that cannot be started leaves -1 in status, so it counts as absent, just like one that
// exits with an error.
bool haveProgram(const std::string& name) {
  int status = 0;
  run({name, "-version"}, &status);
  return status == 0;
}

// This has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, and inside a
// helper they would leave the test running. Under CI=true missing programs are a failure, so that
// the test cannot drop out unnoticed.
#define REQUIRE_FFMPEG()                                                              \
  do {                                                                                \
    if (!haveProgram("ffmpeg") || !haveProgram("ffprobe")) {                          \
      const char* ci = std::getenv("CI");                                             \
      if (ci && std::string(ci) == "true") FAIL() << "ffmpeg and ffprobe are needed"; \
      GTEST_SKIP() << "ffmpeg not installed";                                         \
    }                                                                                 \
  } while (0)

TEST(CropVideoTile, CutsTilesWithRealFfmpeg) {
  REQUIRE_FFMPEG();
  TempDir dir;
  fs::path src = dir.path / "source clip.mp4";
  int status = 0;
  // Two seconds at 30 frames per second make 60 frames, enough for two key frame intervals. At
  // 320x180 the clip matches the 2x2 wall exactly, and its sine tone gives the audio case
  // something to carry.
  run({"ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=30:duration=2", "-f", "lavfi", "-i",
       "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest",
       src.string()},
      &status);
  ASSERT_EQ(status, 0) << "could not make the test clip";

  // A 2x2 wall of 160x90 tiles; the anchor tile carries the sound.
  fs::path withAudio = dir.path / "tile00.mp4";
  fs::path silent = dir.path / "tile11.mp4";
  // An empty program path falls back to ffmpeg from PATH; the second call names it outright, so
  // both spellings are covered.
  CropVideoTile({}, src.string(), withAudio.string(), 0, 0, 2, 2, 160, 90, true, "");
  CropVideoTile({}, src.string(), silent.string(), 1, 1, 2, 2, 160, 90, false, "ffmpeg");

  // Returns one line per stream. ffprobe prints the codec name before the type although they are
  // requested the other way round, hence the order in the checks below.
  auto streams = [&](const fs::path& p) {
    int st = 0;
    std::string out = run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height",
                           "-of", "csv=p=0", p.string()},
                          &st);
    EXPECT_EQ(st, 0);
    return out;
  };
  std::string a = streams(withAudio);
  std::string s = streams(silent);
  EXPECT_THAT(a, HasSubstr("h264,video,160,90"));
  EXPECT_THAT(a, HasSubstr("aac,audio"));
  EXPECT_THAT(s, HasSubstr("h264,video,160,90"));
  EXPECT_THAT(s, ::testing::Not(HasSubstr("audio")));

  // Key frames exactly every 30 frames.
  std::string frames = run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "frame=key_frame",
                            "-of", "csv=p=0", silent.string()},
                           &status);
  std::vector<int> keys;
  std::istringstream in(frames);
  std::string line;
  // The counter advances on frame lines only; counting the empty ones would shift the key frame
  // positions.
  for (int i = 0; std::getline(in, line);) {
    if (line.empty()) continue;  // side-data lines
    // With a start position of 0, rfind tests whether the line begins with 1, which marks a key
    // frame.
    if (line.rfind('1', 0) == 0) keys.push_back(i);
    i++;
  }
  EXPECT_EQ(keys, (std::vector<int>{0, 30}));
}

TEST(CropVideoTile, PassesTheArgumentVectorUntouched) {
  TempDir dir;
  fs::path fake = dir.path / "fake-ffmpeg";
  fs::path argsFile = dir.path / "args.txt";
  // The script writes each argument on a line of its own to args.txt, then writes "ok" to its last
  // argument, which is the output path. That proves both the order of the arguments and that the
  // output name arrives whole.
  writeFile(fake, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argsFile.string() +
                      "'\nfor a; do last=$a; done\nprintf ok > \"$last\"\n",
            true);
  // Shell metacharacters in paths reach the program as plain text.
  std::string source = (dir.path / "in $(touch pwned); x.mp4").string();
  std::string output = (dir.path / "out `id`.mp4").string();
  CropVideoTile({}, source, output, 1, 2, 2, 3, 640, 360, false, fake.string());
  // This compares what the program received with what videoTileArgs built; the literal list
  // further down pins the content of that list itself.
  std::string expected;
  for (const auto& a : videoTileArgs(source, output, 1, 2, 2, 3, 640, 360, false)) expected += a + "\n";
  EXPECT_EQ(readFile(argsFile), expected);
  EXPECT_EQ(readFile(output), "ok");
  // Had a shell expanded the source name, touch would have created this file. It is looked for in
  // the temporary directory and in the working directory, which the child inherits.
  EXPECT_FALSE(fs::exists(dir.path / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));

  // Three columns of 640 and two rows of 360 give a 1920x720 canvas. Column 2 starts at 2 * 640 =
  // 1280 and row 1 at 360.
  std::vector<std::string> want = {
      "-y", "-i", "in.mp4", "-vf",
      "scale=1920:720:force_original_aspect_ratio=decrease,pad=1920:720:(ow-iw)/2:(oh-ih)/2:black,crop=640:360:1280:360",
      "-c:v", "libx264", "-preset", "veryfast", "-g", "30", "-keyint_min", "30", "-sc_threshold", "0", "-an",
      "out.mp4"};
  EXPECT_EQ(videoTileArgs("in.mp4", "out.mp4", 1, 2, 2, 3, 640, 360, false), want);
  // Drops the output path and then "-an", so the audio options can take their place ahead of the
  // same output path.
  want.pop_back();
  want.pop_back();
  want.insert(want.end(), {"-c:a", "aac", "-b:a", "128k", "out.mp4"});
  EXPECT_EQ(videoTileArgs("in.mp4", "out.mp4", 1, 2, 2, 3, 640, 360, true), want);
}

TEST(CropVideoTile, FailuresNameTheTileAndRemovePartialOutput) {
  TempDir dir;
  fs::path fake = dir.path / "failing-ffmpeg";
  // The script leaves a partial output file, complains on standard error and exits with 3. The
  // status and the message must both reach the exception, without the trailing newline.
  writeFile(fake, "#!/bin/sh\nfor a; do last=$a; done\nprintf partial > \"$last\"\necho 'Invalid data found' >&2\nexit 3\n",
            true);
  fs::path out = dir.path / "out.mp4";
  EXPECT_THAT([&] { CropVideoTile({}, "in.mp4", out.string(), 1, 0, 2, 2, 16, 16, false, fake.string()); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  ::testing::StrEq("ffmpeg crop tile (1,0): exit status 3: Invalid data found")));
  EXPECT_FALSE(fs::exists(out));

  // Here the program does not exist, so the failure comes from starting it and the text has no
  // exit status.
  EXPECT_THAT([&] {
    CropVideoTile({}, "in.mp4", out.string(), 0, 1, 2, 2, 16, 16, false, (dir.path / "missing").string());
  },
              ::testing::ThrowsMessage<std::runtime_error>(StartsWith("ffmpeg crop tile (0,1): exec: ")));
}

// Whether a process is gone (or only a zombie waiting for its parent).
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // No entry under /proc means the process has ended and has been reaped.
  if (!stat) return true;
  std::string all;
  std::getline(stat, all);
  // The program name stands in parentheses and may itself contain spaces or a closing one, so the
  // last is searched for. In "42 (sleep) Z 1" the state letter follows two places after it.
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

TEST(CropVideoTile, CancellationKillsTheRunAndItsChildren) {
  TempDir dir;
  fs::path fake = dir.path / "slow-ffmpeg";
  fs::path pidFile = dir.path / "child.pid";
  // The script starts a background sleep, records its pid and waits. Killing the script alone
  // would leave the sleep running, so its death shows that the whole process group was hit.
  writeFile(fake,
            "#!/bin/sh\nfor a; do last=$a; done\nprintf partial > \"$last\"\necho starting >&2\n"
            "sleep 30 &\necho $! > '" +
                pidFile.string() + "'\nwait\n",
            true);
  fs::path out = dir.path / "out.mp4";

  struct Case {
    const char* name;
    bool byDeadline;
    const char* reason;
  } cases[] = {{"deadline", true, "deadline exceeded"}, {"stop", false, "cancelled"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case could read the pid left by the first one.
    fs::remove(pidFile);
    std::stop_source stop;
    Cancel cancel;
    cancel.stop = stop.get_token();
    // Declared after stop, so it is destroyed and joined first; its lambda holds a reference to
    // stop.
    std::jthread stopper;
    if (c.byDeadline) {
      cancel.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    } else {
      stopper = std::jthread([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        stop.request_stop();
      });
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_THAT([&] { CropVideoTile(cancel, "in.mp4", out.string(), 0, 1, 1, 2, 16, 16, true, fake.string()); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq(
                    std::string("ffmpeg crop tile (0,1): signal: killed (") + c.reason + "): starting")));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(3));
    // The lower bound shows that the program really ran until it was cancelled. It sits 50 ms
    // under the 400 ms delay because the clock starts after the deadline or the stopper thread was
    // set up.
    EXPECT_GE(took, std::chrono::milliseconds(350));
    EXPECT_FALSE(fs::exists(out));
    // stoi throws on an empty string, so the script must have written the pid before the kill at
    // about 400 ms.
    pid_t child = std::stoi(readFile(pidFile));
    // The killed child is not ours to wait for, so its end is polled for up to 50 * 20 ms = 1
    // second.
    for (int i = 0; i < 50 && !processGone(child); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(processGone(child)) << "the program's own child survived";
  }

  // Already ended before the start: nothing runs.
  std::stop_source stopped;
  stopped.request_stop();
  Cancel cancel{stopped.get_token()};
  fs::remove(pidFile);
  EXPECT_THAT([&] { CropVideoTile(cancel, "in.mp4", out.string(), 0, 0, 1, 1, 16, 16, false, fake.string()); },
              ::testing::ThrowsMessage<std::runtime_error>(StartsWith("ffmpeg crop tile (0,0): cancelled")));
  // The script writes this file when it runs, so its absence shows that it was never started.
  EXPECT_FALSE(fs::exists(pidFile));
}

}  // namespace
}  // namespace velora::media
