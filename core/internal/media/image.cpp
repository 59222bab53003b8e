// Still-image tiles: PNG and JPEG codecs, the letterbox and the tile cut.
#include "media/media.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <semaphore>

#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#endif
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace velora::media {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("media: " + what); }

// Byte count of a w x h RGBA buffer; refuses sizes that do not fit.
std::size_t rgbaSize(int w, int h) {
  unsigned long long n = static_cast<unsigned long long>(w) * static_cast<unsigned long long>(h);
  if (w <= 0 || h <= 0 || n > (static_cast<unsigned long long>(INT_MAX) / 4)) {
    fail(fmt::format("image of {}x{} pixels is too large", w, h));
  }
  return static_cast<std::size_t>(n) * 4;
}

std::uint32_t bigEndian(std::string_view d, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; i++) v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(i)]);
  return v;
}

constexpr unsigned char pngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

bool isPNG(std::string_view d) { return d.size() >= 8 && std::memcmp(d.data(), pngMagic, 8) == 0; }

bool isJPEG(std::string_view d) {
  return d.size() >= 3 && static_cast<unsigned char>(d[0]) == 0xff && static_cast<unsigned char>(d[1]) == 0xd8 &&
         static_cast<unsigned char>(d[2]) == 0xff;
}

// The first frame header of a JPEG, found by walking its marker segments as
// the decoder does (bytes between segments and fill bytes are passed over).
std::optional<ImageSize> jpegHeaderSize(std::string_view d) {
  std::size_t at = 2;
  for (;;) {
    while (at < d.size() && static_cast<unsigned char>(d[at]) != 0xff) at++;
    while (at < d.size() && static_cast<unsigned char>(d[at]) == 0xff) at++;
    if (at >= d.size()) return std::nullopt;
    const unsigned marker = static_cast<unsigned char>(d[at++]);
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) continue;  // no length
    if (marker == 0xd9 || marker == 0xda) return std::nullopt;           // end or scan before a frame
    if (at + 2 > d.size()) return std::nullopt;
    const std::size_t length = bigEndian(d, at, 2);
    if (length < 2) return std::nullopt;
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      if (at + 7 > d.size()) return std::nullopt;
      return ImageSize{bigEndian(d, at + 5, 2), bigEndian(d, at + 3, 2)};
    }
    at += length;
  }
}

// ---- PNG ----

Image decodePNG(std::string_view data, std::uint64_t maxPixels) {
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&im, data.data(), data.size())) {
    std::string msg = im.message;
    png_image_free(&im);
    fail("png: " + msg);
  }
  im.format = PNG_FORMAT_RGBA;
  Image out;
  try {
    checkPixelBudget(ImageSize{im.width, im.height}, maxPixels);
    out.width = static_cast<int>(im.width);
    out.height = static_cast<int>(im.height);
    if (im.width > INT_MAX || im.height > INT_MAX) fail("png: image too large");
    out.pixels.resize(rgbaSize(out.width, out.height));
  } catch (...) {
    png_image_free(&im);
    throw;
  }
  if (!png_image_finish_read(&im, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string msg = im.message;
    png_image_free(&im);
    fail("png: " + msg);
  }
  png_image_free(&im);
  return out;
}

std::string encodePNG(const Image& img) {
  // Tiles come off an opaque canvas; an image with transparency keeps it.
  bool opaque = true;
  for (std::size_t i = 3; i < img.pixels.size(); i += 4) {
    if (img.pixels[i] != 255) {
      opaque = false;
      break;
    }
  }
  std::vector<std::uint8_t> rgb;
  const void* buf = img.pixels.data();
  if (opaque) {
    rgb.resize(static_cast<std::size_t>(img.width) * img.height * 3);
    for (std::size_t p = 0, q = 0; p < img.pixels.size(); p += 4, q += 3) {
      rgb[q] = img.pixels[p];
      rgb[q + 1] = img.pixels[p + 1];
      rgb[q + 2] = img.pixels[p + 2];
    }
    buf = rgb.data();
  }
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  im.width = static_cast<png_uint_32>(img.width);
  im.height = static_cast<png_uint_32>(img.height);
  im.format = opaque ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  // One pass into room for the largest stream the image can give (only
  // the pages written are ever touched), rather than a pass to measure and
  // a second to write: a tile of an 8K screen takes seconds to compress.
  const png_alloc_size_t room = PNG_IMAGE_PNG_SIZE_MAX(im);
  std::unique_ptr<unsigned char[]> stream(new unsigned char[room]);
  png_alloc_size_t size = room;
  if (!png_image_write_to_memory(&im, stream.get(), &size, 0, buf, 0, nullptr)) {
    std::string msg = im.message;
    png_image_free(&im);
    fail("png: " + msg);
  }
  png_image_free(&im);
  return std::string(reinterpret_cast<const char*>(stream.get()), size);
}

// ---- JPEG ----

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void jpegNoOutput(j_common_ptr) {}

// Clears cinfo and sends its errors to err: an error fills err.message and
// jumps to err.jump, which the caller sets with setjmp in its own frame;
// warnings are not printed.
template <class Info>
void setUpJpegErrors(Info& cinfo, JpegError& err) {
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.output_message = jpegNoOutput;
  err.message[0] = '\0';
}

// Decodes into out; on a libjpeg error returns false with the message set.
// Only plain data lives in this frame so that the error jump skips nothing.
bool decodeJPEGInto(const unsigned char* data, unsigned long size, Image* out, std::string* message) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  setUpJpegErrors(cinfo, err);
  std::uint8_t* volatile row = nullptr;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    std::free(row);
    *message = err.message;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_width > INT_MAX || cinfo.output_height > INT_MAX ||
      static_cast<unsigned long long>(cinfo.output_width) * cinfo.output_height >
          static_cast<unsigned long long>(INT_MAX) / 4) {
    jpeg_destroy_decompress(&cinfo);
    *message = "image too large";
    return false;
  }
  int w = static_cast<int>(cinfo.output_width);
  int h = static_cast<int>(cinfo.output_height);
  if (out->pixels.size() != static_cast<std::size_t>(w) * h * 4) {
    jpeg_destroy_decompress(&cinfo);
    *message = "size changed between reads";
    return false;
  }
  out->width = w;
  out->height = h;
  // The caller sized the buffer from the header it read first.
  std::uint8_t* pix = out->pixels.data();
  bool adobe = cinfo.saw_Adobe_marker;
  row = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(w) * 4));
  if (row == nullptr) {
    jpeg_destroy_decompress(&cinfo);
    *message = "out of memory";
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    std::size_t y = cinfo.output_scanline;
    std::uint8_t* dst = pix + y * static_cast<std::size_t>(w) * 4;
    JSAMPROW rows[1] = {cmyk ? row : dst};
    jpeg_read_scanlines(&cinfo, rows, 1);
    if (cmyk) {
      for (int x = 0; x < w; x++) {
        unsigned c = row[x * 4], m = row[x * 4 + 1], yy = row[x * 4 + 2], k = row[x * 4 + 3];
        if (!adobe) {
          c = 255 - c;
          m = 255 - m;
          yy = 255 - yy;
          k = 255 - k;
        }
        dst[x * 4] = static_cast<std::uint8_t>((c * k + 127) / 255);
        dst[x * 4 + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
        dst[x * 4 + 2] = static_cast<std::uint8_t>((yy * k + 127) / 255);
        dst[x * 4 + 3] = 255;
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::free(row);
  return true;
}

// Reads the output size from the header alone.
bool jpegSize(const unsigned char* data, unsigned long size, int* w, int* h, std::string* message) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  setUpJpegErrors(cinfo, err);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    *message = err.message;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  jpeg_calc_output_dimensions(&cinfo);
  unsigned long long ow = cinfo.output_width, oh = cinfo.output_height;
  jpeg_destroy_decompress(&cinfo);
  if (ow == 0 || oh == 0 || ow > INT_MAX || oh > INT_MAX || ow * oh > static_cast<unsigned long long>(INT_MAX) / 4) {
    *message = "image too large";
    return false;
  }
  *w = static_cast<int>(ow);
  *h = static_cast<int>(oh);
  return true;
}

Image decodeJPEG(std::string_view data, std::uint64_t maxPixels) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  auto n = static_cast<unsigned long>(data.size());
  std::string message;
  int w = 0, h = 0;
  if (!jpegSize(p, n, &w, &h, &message)) fail("jpeg: " + message);
  checkPixelBudget(ImageSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}, maxPixels);
  Image out;
  out.pixels.resize(rgbaSize(w, h));
  if (!decodeJPEGInto(p, n, &out, &message)) fail("jpeg: " + message);
  return out;
}

bool encodeJPEGInto(const Image* img, unsigned char** buf, unsigned long* size, std::string* message) {
  jpeg_compress_struct cinfo;
  JpegError err;
  setUpJpegErrors(cinfo, err);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    *message = err.message;
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buf, size);
  cinfo.image_width = static_cast<JDIMENSION>(img->width);
  cinfo.image_height = static_cast<JDIMENSION>(img->height);
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::uint8_t* pix = img->pixels.data();
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {const_cast<std::uint8_t*>(pix) +
                        static_cast<std::size_t>(cinfo.next_scanline) * img->width * 4};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

std::string encodeJPEG(const Image& img) {
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  std::string message;
  bool ok = encodeJPEGInto(&img, &buf, &size, &message);
  std::unique_ptr<unsigned char, decltype(&std::free)> owned(buf, &std::free);
  if (!ok) fail("jpeg: " + message);
  return std::string(reinterpret_cast<const char*>(buf), size);
}

void checkImage(const Image& img) {
  if (img.width < 1 || img.height < 1 ||
      img.pixels.size() != static_cast<std::size_t>(img.width) * img.height * 4) {
    fail("empty or malformed image");
  }
}

}  // namespace

void checkGrid(int rows, int cols, int tileWidth, int tileHeight) {
  if (rows < 1 || cols < 1 || tileWidth < 1 || tileHeight < 1) {
    throw std::runtime_error(
        fmt::format("media: invalid grid {}x{} at {}x{} per tile", rows, cols, tileWidth, tileHeight));
  }
}

std::uint64_t pixelBudget(std::int64_t setting) {
  return setting > 0 ? static_cast<std::uint64_t>(setting) : defaultMaxImagePixels;
}

std::optional<ImageSize> headerSize(std::string_view data) {
  if (isPNG(data)) {
    // The signature, then IHDR first: its length, its type, width, height.
    if (data.size() < 24 || data.substr(12, 4) != "IHDR") return std::nullopt;
    return ImageSize{bigEndian(data, 16, 4), bigEndian(data, 20, 4)};
  }
  if (isJPEG(data)) return jpegHeaderSize(data);
  return std::nullopt;
}

ImageTooLarge::ImageTooLarge(ImageSize s, std::uint64_t budget)
    : std::runtime_error(fmt::format("media: the image is {}x{} pixels, over the limit of {} pixels", s.width,
                                     s.height, budget)),
      size(s) {}

void checkPixelBudget(ImageSize size, std::uint64_t budget) {
  if (size.pixels() > budget) throw ImageTooLarge(size, budget);
}

Image decodeImage(std::string_view data, std::uint64_t maxPixels) {
  // The header is read first; the decoders check their own reading of it too.
  if (auto size = headerSize(data)) checkPixelBudget(*size, maxPixels);
  if (isPNG(data)) return decodePNG(data, maxPixels);
  if (isJPEG(data)) return decodeJPEG(data, maxPixels);
  fail("unknown image format");
}

std::string encode(const Image& img, std::string_view mime) {
  checkImage(img);
  if (mime == "image/png") return encodePNG(img);
  return encodeJPEG(img);
}

namespace {

// Bytes of pixel buffers the cuts of this process hold now, and the most
// held at once since the last reset.
std::atomic<std::size_t> cutBytesNow{0};
std::atomic<std::size_t> cutBytesPeak{0};

// A pixel buffer of a cut, counted while it lives.
class CutBuffer {
 public:
  explicit CutBuffer(std::size_t bytes) : bytes_(bytes) {
    std::size_t now = cutBytesNow.fetch_add(bytes_) + bytes_;
    std::size_t peak = cutBytesPeak.load();
    while (now > peak && !cutBytesPeak.compare_exchange_weak(peak, now)) {
    }
  }
  ~CutBuffer() { cutBytesNow.fetch_sub(bytes_); }
  CutBuffer(const CutBuffer&) = delete;
  CutBuffer& operator=(const CutBuffer&) = delete;

 private:
  std::size_t bytes_;
};

// Where the fitted picture lies on a width x height wall.
struct Placement {
  long sw, sh;  // its scaled size
  long ox, oy;  // its top-left corner
};

Placement fitInto(const Image& img, int width, int height) {
  double s = std::min(static_cast<double>(width) / img.width, static_cast<double>(height) / img.height);
  long sw = std::max(1L, std::lround(img.width * s));
  long sh = std::max(1L, std::lround(img.height * s));
  sw = std::min<long>(sw, width);
  sh = std::min<long>(sh, height);
  return {sw, sh, (width - sw) / 2, (height - sh) / 2};
}

// The source made ready for the scaler, in its own buffer: colour
// premultiplied by alpha (a no-op on opaque pixels), so that transparent
// pixels do not bleed their colour; drawing over black then keeps the
// premultiplied colour.
void premultiply(Image& img) {
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    const unsigned a = img.pixels[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; c++)
      img.pixels[i + c] = static_cast<std::uint8_t>((img.pixels[i + c] * a + 127) / 255);
  }
}

void makeOpaque(std::uint8_t* dst, std::size_t stride, long w, long h) {
  for (long y = 0; y < h; y++) {
    std::uint8_t* p = dst + static_cast<std::size_t>(y) * stride;
    for (long x = 0; x < w; x++) p[x * 4 + 3] = 255;
  }
}

// img: premultiplied (see premultiply).
Image letterboxFrom(const Image& img, int width, int height) {
  Image canvas;
  canvas.width = width;
  canvas.height = height;
  canvas.pixels.resize(rgbaSize(width, height));
  for (std::size_t i = 3; i < canvas.pixels.size(); i += 4) canvas.pixels[i] = 255;
  const Placement at = fitInto(img, width, height);
  std::size_t stride = static_cast<std::size_t>(width) * 4;
  std::uint8_t* dst =
      canvas.pixels.data() + static_cast<std::size_t>(at.oy) * stride + static_cast<std::size_t>(at.ox) * 4;
  int ok = stbir_resize_uint8_generic(img.pixels.data(), img.width, img.height, 0, dst, static_cast<int>(at.sw),
                                      static_cast<int>(at.sh), static_cast<int>(stride), 4, 3,
                                      STBIR_FLAG_ALPHA_PREMULTIPLIED, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                      STBIR_COLORSPACE_LINEAR, nullptr);
  if (!ok) fail("could not scale the image");
  makeOpaque(dst, stride, at.sw, at.sh);
  return canvas;
}

// The wall held whole: letterboxed once, the tiles copied out of it.
std::vector<Tile> cutFromCanvas(const Image& img, int rows, int cols, int tileWidth, int tileHeight,
                                const std::string& mime, int wt, int ht) {
  CutBuffer counted(rgbaSize(wt, ht) + rgbaSize(tileWidth, tileHeight));
  Image canvas = letterboxFrom(img, wt, ht);

  std::vector<Tile> tiles;
  tiles.reserve(static_cast<std::size_t>(rows) * cols);
  Image piece;
  piece.width = tileWidth;
  piece.height = tileHeight;
  piece.pixels.resize(rgbaSize(tileWidth, tileHeight));
  std::size_t canvasStride = static_cast<std::size_t>(canvas.width) * 4;
  std::size_t pieceStride = static_cast<std::size_t>(tileWidth) * 4;
  for (int r = 0; r < rows; r++) {
    for (int c = 0; c < cols; c++) {
      const std::uint8_t* from = canvas.pixels.data() + static_cast<std::size_t>(r) * tileHeight * canvasStride +
                                 static_cast<std::size_t>(c) * pieceStride;
      for (int y = 0; y < tileHeight; y++) {
        std::memcpy(piece.pixels.data() + y * pieceStride, from + y * canvasStride, pieceStride);
      }
      tiles.push_back(Tile{r, c, encode(piece, mime), mime});
    }
  }
  return tiles;
}

// A wall too large to hold whole: each tile is scaled straight from the
// source into one tile-sized buffer, with the mapping of the whole wall's
// scale (the scaler's sub-pixel form: the same scale factors, shifted to the
// tile's corner), so the tiles show what the whole canvas would and line up
// edge to edge.
std::vector<Tile> cutTileByTile(const Image& img, int rows, int cols, int tileWidth, int tileHeight,
                                const std::string& mime, int wt, int ht) {
  const std::size_t tileBytes = rgbaSize(tileWidth, tileHeight);
  CutBuffer counted(tileBytes);
  const Placement at = fitInto(img, wt, ht);
  // As the whole-canvas scaler computes them.
  const float xScale = static_cast<float>(at.sw) / static_cast<float>(img.width);
  const float yScale = static_cast<float>(at.sh) / static_cast<float>(img.height);

  std::vector<Tile> tiles;
  tiles.reserve(static_cast<std::size_t>(rows) * cols);
  Image piece;
  piece.width = tileWidth;
  piece.height = tileHeight;
  piece.pixels.resize(tileBytes);
  const std::size_t stride = static_cast<std::size_t>(tileWidth) * 4;
  for (int r = 0; r < rows; r++) {
    for (int c = 0; c < cols; c++) {
      std::fill(piece.pixels.begin(), piece.pixels.end(), std::uint8_t{0});
      for (std::size_t i = 3; i < piece.pixels.size(); i += 4) piece.pixels[i] = 255;
      // The part of the picture inside this tile, in wall pixels.
      const long tx = static_cast<long>(c) * tileWidth, ty = static_cast<long>(r) * tileHeight;
      const long x0 = std::max(tx, at.ox), x1 = std::min(tx + tileWidth, at.ox + at.sw);
      const long y0 = std::max(ty, at.oy), y1 = std::min(ty + tileHeight, at.oy + at.sh);
      if (x0 < x1 && y0 < y1) {
        std::uint8_t* dst =
            piece.pixels.data() + static_cast<std::size_t>(y0 - ty) * stride + static_cast<std::size_t>(x0 - tx) * 4;
        int ok = stbir_resize_subpixel(img.pixels.data(), img.width, img.height, 0, dst, static_cast<int>(x1 - x0),
                                       static_cast<int>(y1 - y0), static_cast<int>(stride), STBIR_TYPE_UINT8, 4, 3,
                                       STBIR_FLAG_ALPHA_PREMULTIPLIED, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP,
                                       STBIR_FILTER_CATMULLROM, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR,
                                       nullptr, xScale, yScale, static_cast<float>(x0 - at.ox),
                                       static_cast<float>(y0 - at.oy));
        if (!ok) fail("could not scale the image");
        makeOpaque(dst, stride, x1 - x0, y1 - y0);
      }
      tiles.push_back(Tile{r, c, encode(piece, mime), mime});
    }
  }
  return tiles;
}

}  // namespace

Image letterbox(const Image& img, int width, int height) {
  checkImage(img);
  Image src = img;
  premultiply(src);
  return letterboxFrom(src, width, height);
}

std::vector<Tile> cropImageTiles(Image img, int rows, int cols, int tileWidth, int tileHeight,
                                 const std::string& mime, std::size_t canvasLimit) {
  checkGrid(rows, cols, tileWidth, tileHeight);
  long long wt = static_cast<long long>(cols) * tileWidth;
  long long ht = static_cast<long long>(rows) * tileHeight;
  if (wt > INT_MAX || ht > INT_MAX) fail(fmt::format("wall of {}x{} pixels is too large", wt, ht));
  checkImage(img);
  premultiply(img);
  const unsigned long long canvasBytes = static_cast<unsigned long long>(wt) * static_cast<unsigned long long>(ht) * 4;
  if (canvasBytes <= canvasLimit)
    return cutFromCanvas(img, rows, cols, tileWidth, tileHeight, mime, static_cast<int>(wt), static_cast<int>(ht));
  return cutTileByTile(img, rows, cols, tileWidth, tileHeight, mime, static_cast<int>(wt), static_cast<int>(ht));
}

std::vector<Tile> CropImageTiles(Image img, int rows, int cols, int tileWidth, int tileHeight,
                                 const std::string& mime) {
  return cropImageTiles(std::move(img), rows, cols, tileWidth, tileHeight, mime, wallCanvasBytes);
}

CutMemory cutMemory() { return {cutBytesNow.load(), cutBytesPeak.load()}; }

void resetCutMemoryPeak() { cutBytesPeak.store(cutBytesNow.load()); }

bool usableTileSize(long long width, long long height) {
  if (width < 1 || height < 1) return false;
  const long long longSide = std::max(width, height), shortSide = std::min(width, height);
  return longSide <= maxTileWidth && shortSide <= maxTileHeight;
}

namespace {
// Every cut holding a turn runs in a task group that is joined before main
// returns, so none is left waiting when the statics go.
std::counting_semaphore<tileSetsAtOnce>& tileSetTurns() {
  static std::counting_semaphore<tileSetsAtOnce> s(tileSetsAtOnce);
  return s;
}
}  // namespace

TileSetTurn::TileSetTurn() : held_(true) { tileSetTurns().acquire(); }

TileSetTurn::TileSetTurn(const Cancel& cancel) {
  while (!cancel.done()) {
    if (tileSetTurns().try_acquire_for(std::chrono::milliseconds(20))) {
      held_ = true;
      return;
    }
  }
}

TileSetTurn::~TileSetTurn() {
  if (held_) tileSetTurns().release();
}

}  // namespace velora::media
