#pragma once
// Cutting a picture or a film into the pieces of a video wall.
//
// A wall of R rows and C columns with tiles of W by H pixels is C*W by R*H
// pixels in all; tile (r, c) covers W by H pixels from x = c*W, y = r*H.
// The whole source is fitted into the wall without distortion, centred, and
// the rest is black.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velora::media {

// A decoded picture: RGBA, 4 bytes per pixel, rows top to bottom, colour
// not premultiplied by alpha.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// One cut image tile.
struct Tile {
  int Row = 0;          // from 0 at the top
  int Col = 0;          // from 0 at the left
  std::string Data;     // the encoded image
  std::string Mime;     // the MIME type it was encoded as
};

// The pixel budget: the most pixels (width times height) a decoded image may
// have. The default fits an 8K source (33 million pixels) with room; a
// setting below 1 keeps it.
inline constexpr std::uint64_t defaultMaxImagePixels = 100'000'000;
std::uint64_t pixelBudget(std::int64_t setting);

// The size an image's header declares.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t pixels() const { return std::uint64_t{width} * height; }
};

// The size a PNG (its IHDR) or a JPEG (its first frame header) declares,
// read from the first bytes of the file without decoding anything; nothing
// when data is neither or the header does not lie within data (a JPEG's
// frame header may follow long metadata segments).
std::optional<ImageSize> headerSize(std::string_view data);

// An image whose header declares more pixels than the budget. The message
// ("media: the image is WxH pixels, over the limit of N pixels") is fit to
// show the user.
struct ImageTooLarge : std::runtime_error {
  ImageTooLarge(ImageSize size, std::uint64_t budget);
  ImageSize size;
};

// Throws ImageTooLarge when size is over budget.
void checkPixelBudget(ImageSize size, std::uint64_t budget);

// Decodes PNG or JPEG bytes (told apart by their first bytes). An image
// whose header declares more than maxPixels pixels throws ImageTooLarge
// before any pixel is decoded; anything else that is not PNG or JPEG, or a
// broken file, throws std::runtime_error "media: ...". The decoders' own
// working memory grows with the declared size too (a progressive JPEG keeps
// its coefficients, up to 8 bytes a pixel), so the budget bounds it as well.
Image decodeImage(std::string_view data, std::uint64_t maxPixels = defaultMaxImagePixels);

// The tiles of the letterboxed image in row-major order, each encoded as
// mime ("image/png" gives PNG, anything else JPEG quality 90). Throws
// std::runtime_error: "media: invalid grid %dx%d at %dx%d per tile" before
// any work, or the first encoding error (no tiles then).
//
// The source is taken over: a source with transparency has its colour
// premultiplied in its own buffer (so that transparent pixels do not bleed
// their colour into the scaled picture), never in a copy; pass it with
// std::move.
//
// Memory: a wall whose canvas takes at most wallCanvasBytes is letterboxed
// whole and the tiles are copied out of it; a larger one (a 2x1 wall of 8K
// screens and up) is scaled tile by tile from the source into one tile-sized
// buffer, with the same scale and placement, so its pixel buffers never pass
// one tile. Either way a cut holds at most 2 * wallCanvasBytes of pixels
// besides the decoded source (at most the pixel budget's 4 bytes a pixel)
// and the encoded tiles it returns.
inline constexpr std::size_t wallCanvasBytes = std::size_t{128} << 20;
std::vector<Tile> CropImageTiles(Image img, int rows, int cols, int tileWidth,
                                 int tileHeight, const std::string& mime);

// When a running cut must end: a stop request, a deadline, or both.
struct Cancel {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  // Ended by a stop request, or its deadline has passed.
  bool done() const;
};

// Writes tile (row, col) of the video at sourcePath to outputPath with
// ffmpeg (program path empty: "ffmpeg" from the search path). With audio
// the tile keeps the source's sound, without it the tile has none. The
// program runs from an argument vector, never through a shell; when cancel
// ends it is killed (with anything it started) and at most 2 seconds more
// are waited for it. On any failure the partial output file is removed and
// std::runtime_error "ffmpeg crop tile (%d,%d): %s: %s" (row, column, run
// error, ffmpeg's standard error) is thrown; a bad grid throws the grid
// message before anything runs.
void CropVideoTile(const Cancel& cancel, const std::string& sourcePath,
                   const std::string& outputPath, int row, int col, int rows, int cols,
                   int tileWidth, int tileHeight, bool audio, const std::string& ffmpegPath);

// The largest tile cut for one screen: a real display's size. A screen
// that reports more is not taken as the tile size (its callers fall back to
// the next screen's resolution or their default).
inline constexpr int maxTileWidth = 7680;
inline constexpr int maxTileHeight = 4320;
// Whether width x height is usable as a tile: both at least 1 and within
// the largest display size either way round (a portrait 4320x7680 fits).
bool usableTileSize(long long width, long long height);

// Taken while one tile set is cut, so that only a few (tileSetsAtOnce) are
// in memory or in ffmpeg at once in the whole process: the one gate of every
// cutter of the process. The plain form waits for a place however long it
// takes; the other waits until cancel ends and then holds none (held() is
// false).
inline constexpr int tileSetsAtOnce = 2;
class TileSetTurn {
 public:
  TileSetTurn();
  explicit TileSetTurn(const Cancel& cancel);
  ~TileSetTurn();
  TileSetTurn(const TileSetTurn&) = delete;
  TileSetTurn& operator=(const TileSetTurn&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// ---- used inside the package (and by its tests) ----

// Throws the grid message unless all four are at least 1.
void checkGrid(int rows, int cols, int tileWidth, int tileHeight);

// The ffmpeg arguments (after the program name) for one video tile.
std::vector<std::string> videoTileArgs(const std::string& sourcePath, const std::string& outputPath,
                                       int row, int col, int rows, int cols, int tileWidth,
                                       int tileHeight, bool audio);

// CropImageTiles with the canvas limit given: walls above it are cut tile by
// tile.
std::vector<Tile> cropImageTiles(Image img, int rows, int cols, int tileWidth, int tileHeight,
                                 const std::string& mime, std::size_t canvasLimit);

// The pixel buffers that image cuts make (canvases, tile buffers; the
// source is the caller's): bytes held now by the cuts of the
// process, and the most held at once since resetCutMemoryPeak.
struct CutMemory {
  std::size_t now = 0;
  std::size_t peak = 0;
};
CutMemory cutMemory();
void resetCutMemoryPeak();

// The source fitted and centred on an opaque black canvas of width x height,
// scaled with the Catmull-Rom kernel; transparent source pixels show black.
Image letterbox(const Image& img, int width, int height);

// "image/png" gives PNG (default compression); every other type JPEG with
// quality 90. Throws std::runtime_error "media: ..." on failure.
std::string encode(const Image& img, std::string_view mime);

}  // namespace velora::media
