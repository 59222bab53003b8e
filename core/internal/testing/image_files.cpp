/*
 * Builds image bytes in memory for tests. The PNG side compresses one zero row over and over into
 * a single zlib stream, cuts that into IDAT chunks and keeps each finished size for later calls.
 * The JPEG side writes marker segments up to the frame header and stops there.
 */
#include "testing/image_files.hpp"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <stdexcept>
#include <vector>

namespace velora::testing {
namespace {

// Appends v with its highest byte first, as PNG wants: 258 becomes 00 00 01 02.
void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

// The length counts the data alone, while the checksum covers the type and the data.
void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                              static_cast<uInt>(body.size()))));
}

}  // namespace

namespace {
std::string makeTransparentPNG(std::uint32_t width, std::uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, not interlaced
  chunk(out, "IHDR", ihdr);

  // Each row: filter type 0, then 4 zero bytes a pixel.
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
  // One row serves for the whole image, so memory does not grow with the height; at width 12000 it
  // is 48001 bytes.
  const std::vector<unsigned char> row(std::size_t{width} * 4 + 1, 0);
  std::string idat;
  std::vector<unsigned char> buf(1 << 16);
  auto drain = [&](int flush) {
    int rc;
    // A full output buffer may mean that deflate holds more, so the loop goes on until some room
    // is left, and when finishing until the stream's end is reported.
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, flush);
      idat.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  };
  for (std::uint32_t y = 0; y < height; y++) {
    z.next_in = const_cast<unsigned char*>(row.data());
    z.avail_in = static_cast<uInt>(row.size());
    drain(Z_NO_FLUSH);
  }
  drain(Z_FINISH);
  deflateEnd(&z);
  for (std::size_t at = 0; at < idat.size(); at += 1 << 20) chunk(out, "IDAT", idat.substr(at, 1 << 20));
  chunk(out, "IEND", "");
  return out;
}
}  // namespace

std::string transparentPNG(std::uint32_t width, std::uint32_t height) {
  // Compressing the large ones takes seconds: each size is made once.
  static std::mutex mu;
  static std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> made;
  // Held while compressing too, so a second caller asking for the same size waits and then gets a
  // copy of the stored result.
  std::lock_guard lock(mu);
  auto it = made.find({width, height});
  if (it == made.end()) it = made.emplace(std::pair{width, height}, makeTransparentPNG(width, height)).first;
  return it->second;
}

std::string jpegHeader(std::uint16_t width, std::uint16_t height, std::size_t metadataBytes, bool progressive) {
  std::string out("\xff\xd8", 2);
  auto segment = [&](unsigned char marker, const std::string& data) {
    out.push_back('\xff');
    out.push_back(static_cast<char>(marker));
    // The length field counts its own two bytes, so data can be at most 65533 bytes to fit 65535.
    // Metadata of 70000 bytes therefore becomes segments of 65533 and 4467.
    const std::size_t n = data.size() + 2;
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
    out += data;
  };
  segment(0xe0, std::string("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14));
  while (metadataBytes > 0) {
    const std::size_t n = std::min<std::size_t>(metadataBytes, 65533);
    segment(0xe1, std::string(n, 'm'));
    metadataBytes -= n;
  }
  std::string sof;
  sof.push_back(8);
  // The frame header stores the height before the width, both high byte first.
  sof.push_back(static_cast<char>(height >> 8));
  sof.push_back(static_cast<char>(height & 0xff));
  sof.push_back(static_cast<char>(width >> 8));
  sof.push_back(static_cast<char>(width & 0xff));
  sof.push_back(3);
  for (char id = 1; id <= 3; id++) sof += std::string{id, '\x11', '\x00'};
  segment(progressive ? 0xc2 : 0xc0, sof);
  return out;
}

}  // namespace velora::testing
