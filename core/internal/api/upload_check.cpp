/*
 * Judges uploads by name and declared type before any bytes exist, then by the stored object's
 * checksum and size and by its first bytes, which give the kind and an image's pixel count.
 * newUploadKey ends the key with the name's extension, and readUploadHead uses that ending to
 * choose how much to fetch. Refusals are thrown as UploadRefused, except that verifyStoredObject
 * returns its text; an object storage outage is thrown as StorageUnavailable.
 */
#include "api/upload_check.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "api/server.hpp"
#include "config/config.hpp"
#include "media/media.hpp"
#include "s3/s3.hpp"
#include "text/hex.hpp"

namespace velora::api {
namespace {

// Shared by a bad extension, an unlisted declared type and unrecognised bytes; the tests compare
// it word for word.
constexpr std::string_view kNotAllowed = "file type not allowed — use PNG, JPG, JPEG, MP4 or MOV";

std::string_view lookup(const auto& table, std::string_view key) {
  for (const auto& [k, v] : table)
    if (k == key) return v;
  // An empty view means the key is absent: nameKind refuses on it, uploadHeadBytes falls back to
  // the short read.
  return {};
}

// The kind the name's extension says; refused when it says none allowed.
std::string_view nameKind(std::string_view name) {
  std::string_view kind = lookup(uploadExtKinds, uploadExtension(name));
  if (kind.empty()) throw UploadRefused(std::string(kNotAllowed));
  return kind;
}

bool isVideo(std::string_view kind) { return kind == "mp4" || kind == "mov"; }

// Needs at least 4 bytes. The casts to unsigned char stop a byte of 0x80 or more from being
// sign-extended over the higher bytes. 00 00 00 14 gives 20.
std::uint32_t bigEndian32(std::string_view b) {
  return (std::uint32_t(static_cast<unsigned char>(b[0])) << 24) | (std::uint32_t(static_cast<unsigned char>(b[1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(b[2])) << 8) | std::uint32_t(static_cast<unsigned char>(b[3]));
}

}  // namespace

std::string sniffUpload(std::string_view head) {
  using namespace std::string_view_literals;
  if (head.size() >= 8 && head.substr(0, 8) == "\x89PNG\r\n\x1a\n"sv) return "png";
  if (head.size() >= 3 && head.substr(0, 3) == "\xff\xd8\xff"sv) return "jpeg";
  // The size test must come first: substr(4, 4) throws std::out_of_range on fewer than 4 bytes.
  // Twelve bytes hold the box size, the type and the major brand.
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
    if (head.substr(8, 4) != "qt  ") return "mp4";
    // A QuickTime major brand: compatible brands of the ISO family still make
    // it an MP4 file.
    std::size_t limit = head.size();
    std::uint32_t boxSize = bigEndian32(head);
    // A size of 0, or one beyond the bytes at hand, leaves the limit at the end of head, so the
    // loop cannot read past it.
    if (boxSize > 0 && boxSize <= head.size()) limit = boxSize;
    // Compatible brands start at 16, after size, type, major brand and minor version of 4 bytes
    // each. With a box size of 20 only the brand at 16 is read; an incomplete last group is
    // skipped.
    for (std::size_t i = 16; i + 4 <= limit; i += 4) {
      std::string_view brand = head.substr(i, 4);
      if (brand == "mp41" || brand == "mp42" || brand == "isom" || brand == "iso2" || brand == "avc1" ||
          brand == "mmp4" || brand == "M4V " || brand == "M4A ")
        return "mp4";
    }
    return "mov";
  }
  throw UploadRefused(std::string(kNotAllowed));
}

std::string checkUpload(std::string_view name, std::string_view head) {
  std::string_view named = nameKind(name);
  std::string sniffed = sniffUpload(head);
  std::string_view mime = lookup(kindMIME, sniffed);
  // The recorded type follows the contents, so an MP4 file named clip.mov is recorded as
  // video/mp4.
  if (sniffed == named || (isVideo(sniffed) && isVideo(named))) return std::string(mime);
  throw UploadRefused("the file contents are " + std::string(mime) + " but the name says " +
                      std::string(lookup(kindMIME, named)) + " — rename or re-export it");
}

void checkImagePixels(std::string_view mime, std::string_view head, std::uint64_t budget) {
  if (!mime.starts_with("image/")) return;
  // A header that does not give a size here (a broken file, or a JPEG
  // with more metadata than head holds) passes as before: the cutters read
  // the whole file's header before they decode.
  const auto size = media::headerSize(head);
  // An image of exactly budget pixels passes.
  if (size && size->pixels() > budget) {
    throw UploadRefused(fmt::format(
        "the image is {}x{} pixels ({:.1f} million), over this server's limit of {} million pixels — scale it down",
        size->width, size->height, static_cast<double>(size->pixels()) / 1e6, static_cast<double>(budget) / 1e6));
  }
}

std::size_t uploadHeadBytes(std::string_view name) {
  // An unknown extension is not refused here; it gets the short read, and checkUpload refuses the
  // name.
  const std::string_view kind = lookup(uploadExtKinds, uploadExtension(name));
  return kind == "png" || kind == "jpeg" ? kImageHeaderBytes : kUploadSniffBytes;
}

void checkUploadName(std::string_view name, std::string_view declaredType) {
  nameKind(name);
  if (declaredType.empty()) return;
  // The type only has to equal one of the listed ones, not the one that fits the name: x.png
  // declared as video/mp4 passes, and checkUpload later compares name and bytes.
  for (const auto& [kind, mime] : kindMIME)
    if (declaredType == mime) return;
  throw UploadRefused(std::string(kNotAllowed));
}

std::string uploadExtension(std::string_view name) {
  std::size_t sep = name.find_last_of("/\\");
  // Cutting at the last separator first keeps a folder's dot out: dir.png/movie has no extension.
  std::string_view base = sep == std::string_view::npos ? name : name.substr(sep + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::string contentTypeFromMime(std::string_view mime, std::string_view /*ext*/) {
  if (mime.starts_with("video/")) return "video";
  return "image";
}

std::string newUploadKey(std::string_view tenantID, std::string_view fileName) {
  // Twelve random bytes give the 24 hex digits; nothing of the file name but its extension enters
  // the key.
  return std::string(tenantID) + "/" + text::hexEncode(randomBytes(12)) + uploadExtension(fileName);
}

namespace {

std::string storageOutageText(const std::exception& e) {
  return fmt::format("object storage is unavailable, try again in a moment: {}", e.what());
}

}  // namespace

std::optional<std::string> verifyStoredObject(std::string_view key, std::string_view sha256Hex,
                                              std::int64_t declaredBytes, const config::Config& cfg) {
  std::string want;
  // The declared digest is converted before storage is asked, so a malformed one is refused
  // without a request.
  try {
    want = s3::SHA256Base64(sha256Hex);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  s3::ObjectInfo got;
  try {
    got = storageSettings(cfg).HeadObject(key);
  } catch (const std::exception& e) {
    // Only an outage is thrown; other failures become refusal text.
    if (s3::isOutage(e)) throw StorageUnavailable(storageOutageText(e));
    return fmt::format("the upload could not be verified: {}", e.what());
  }
  if (got.checksumBase64 != want) return std::string("the uploaded file doesn't match the checksum that was declared");
  if (declaredBytes > 0 && got.size != declaredBytes)
    return fmt::format("the uploaded file is {} bytes, not the {} declared", got.size, declaredBytes);
  return std::nullopt;
}

std::string readUploadHead(const s3::Config& storage, std::string_view key) {
  try {
    return storage.GetObjectRange(key, static_cast<std::int64_t>(uploadHeadBytes(key)));
  } catch (const std::exception& e) {
    if (s3::isOutage(e)) throw StorageUnavailable(storageOutageText(e));
    throw UploadRefused("could not read the uploaded file");
  }
}

}  // namespace velora::api
