#pragma once
// Checks that keep media uploads to PNG and JPEG images and MP4 and QuickTime
// (MOV) videos: by the file name and declared MIME type before an upload link
// is handed out, and by the name and the file's first bytes once they exist.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velora::config {
struct Config;
}  // namespace velora::config
namespace velora::s3 {
struct Config;
}  // namespace velora::s3

namespace velora::api {

// A refused upload; the message is shown to the user (with 400).
struct UploadRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Object storage could not answer while an upload was checked; the message
// names the cause and is shown to the user (with 503).
struct StorageUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How many first bytes of a file the callers hand to checkUpload.
inline constexpr std::size_t kUploadSniffBytes = 512;

// How many first bytes of an image the callers hand to checkImagePixels: a
// JPEG's frame header, which gives its size, follows its metadata segments.
inline constexpr std::size_t kImageHeaderBytes = std::size_t{1} << 20;

// For an image MIME type ("image/..."): refuses (UploadRefused) an image
// whose header in head (the file's first kImageHeaderBytes, or all of it
// when it is shorter) declares more than budget pixels. Nothing is decoded;
// videos, and images whose size head does not give, pass.
void checkImagePixels(std::string_view mime, std::string_view head, std::uint64_t budget);

// How many first bytes of a stored file of this name to read for
// checkUpload and checkImagePixels: kImageHeaderBytes for an image's
// extension, else kUploadSniffBytes.
std::size_t uploadHeadBytes(std::string_view name);

// The kind ("png", "jpeg", "mp4", "mov") read from a file's first bytes.
// Throws UploadRefused when they match none.
std::string sniffUpload(std::string_view head);

// The MIME type to record for a file of this name whose first bytes are head.
// The name's extension must be one of the allowed ones, and the bytes must be
// of the same kind (or both video: then the bytes decide). Throws UploadRefused.
std::string checkUpload(std::string_view name, std::string_view head);

// Checks a name and a declared MIME type (may be empty) before any byte is
// known. Throws UploadRefused.
void checkUploadName(std::string_view name, std::string_view declaredType);

// The lower-cased text from the last "." of a file name, not crossing "/"
// or "\"; empty when the last element has no ".".
std::string uploadExtension(std::string_view name);

// "video" for a video/ MIME type, else "image" (the extension is not
// consulted).
std::string contentTypeFromMime(std::string_view mime, std::string_view ext);

// tenant + "/" + 24 random hex digits + the name's lower-cased extension.
std::string newUploadKey(std::string_view tenantID, std::string_view fileName);

// Checks the object stored under key in the object storage of cfg (its S3
// settings) against the declared SHA-256 (64 hex digits) and, when above
// 0, the declared size. Nothing when it passes, else the refusal text to
// show the user. Throws StorageUnavailable when object storage cannot
// answer.
std::optional<std::string> verifyStoredObject(std::string_view key, std::string_view sha256Hex,
                                              std::int64_t declaredBytes, const config::Config& cfg);

// The first uploadHeadBytes(key) bytes of the stored object, for
// checkUpload and checkImagePixels. Throws StorageUnavailable when object
// storage cannot answer, UploadRefused when it answers without the file.
std::string readUploadHead(const s3::Config& storage, std::string_view key);

}  // namespace velora::api
