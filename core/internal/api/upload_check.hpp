#pragma once
// Checks that keep media uploads to PNG and JPEG images and MP4 and QuickTime
// (MOV) videos: by the file name and declared MIME type before an upload link
// is handed out, and by the name and the file's first bytes once they exist.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velora::api {

// A refused upload; the message is shown to the user (with 400).
struct UploadRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How many first bytes of a file the callers hand to checkUpload.
inline constexpr std::size_t kUploadSniffBytes = 512;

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

}  // namespace velora::api
