/*
 * Pins down the upload checks that need no object storage: sniffing, name and type checks,
 * extensions and key shapes. Most tests walk a table of cases and compare exact refusal texts, so
 * a change of wording in the checks must be repeated here. Small byte strings and the ftyp builder
 * stand for whole files, and the last test runs the same check on files that ffmpeg writes.
 */
#include "api/upload_check.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace velora::api {
namespace {

using namespace std::string_literals;

// Written out again because the constant of the same name in the checks is local to their source
// file.
const std::string kNotAllowed = "file type not allowed — use PNG, JPG, JPEG, MP4 or MOV";

// Takes MIME types, not kinds: first the one the bytes show, then the one the extension stands
// for.
std::string mismatch(const std::string& contents, const std::string& name) {
  return "the file contents are " + contents + " but the name says " + name + " — rename or re-export it";
}

// The s suffix keeps the zero bytes; built from a plain literal, the string would end at the first
// of them, after 8 bytes.
const std::string kPNG = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
const std::string kJPEG = "\xff\xd8\xff\xe0\0\x10JFIF\0"s;
const std::string kGIF = "GIF89a\x01\0\x01\0"s;

// The reverse of the bigEndian32 that sniffUpload reads the box size with: 20 becomes 00 00 00 14.
std::string be32(std::uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
}

// An ftyp box: size, "ftyp", major brand, minor version, compatible brands;
// `size` overrides the box size field, `tail` follows the box.
std::string ftyp(const std::string& major, const std::vector<std::string>& compat, std::optional<std::uint32_t> size = {},
                 const std::string& tail = {}) {
  std::string body = "ftyp" + major + std::string(4, '\0');
  for (const auto& b : compat) body += b;
  // The 4 added bytes are the size field itself, which body leaves out. One compatible brand makes
  // a body of 16 and a size of 20. The tail is not counted, so it lies outside the box unless size
  // is overridden.
  return be32(size.value_or(std::uint32_t(body.size() + 4))) + body + tail;
}

// Each case fills exactly one of the two members; the empty one makes the wrong outcome fail.
struct Outcome {
  std::string mime;   // when accepted
  std::string error;  // exact message when refused
};

TEST(CheckUpload, NamesAndFirstBytes) {
  const std::string qt = "qt  ";
  // The box size cases trace the limit of the brand scan. A qt box of 20 bytes with mp42 as its
  // tail stays QuickTime, as the scan stops at 20. With size 0, or 4096 for a 24-byte head, the
  // scan runs to the end and finds the brand at 20. A tail of only "mp4" makes 23 bytes, too few
  // for another group.
  struct Case {
    std::string label, name, head;
    Outcome want;
  } cases[] = {
      {"jpeg, extension in capitals", "Photo.JPG", kJPEG, {"image/jpeg", {}}},
      {"jpeg, long extension mixed case", "scan.JpEg", kJPEG, {"image/jpeg", {}}},
      {"png in a folder", "assets/Logo.Png", kPNG, {"image/png", {}}},
      {"backslash folders", "C:\\media\\clip.MOV", ftyp(qt, {qt}), {"video/quicktime", {}}},
      {"name that is only an extension", ".png", kPNG, {"image/png", {}}},
      {"mov named file with isom major", "clip.mov", ftyp("isom", {"isom", "iso2", "avc1", "mp41"}), {"video/mp4", {}}},
      {"mp4 named file that is quicktime", "clip.mp4", ftyp(qt, {qt}), {"video/quicktime", {}}},
      {"quicktime major, M4V compatible", "clip.mov", ftyp(qt, {qt, "M4V "}), {"video/mp4", {}}},
      {"quicktime major, M4A compatible", "clip.mov", ftyp(qt, {"M4A "}), {"video/mp4", {}}},
      {"quicktime major, no compatible brands", "clip.mov", ftyp(qt, {}), {"video/quicktime", {}}},
      {"exactly 12 bytes of ftyp", "clip.mov", be32(12) + "ftyp" + qt, {"video/quicktime", {}}},
      {"brand past the box size is not read", "clip.mov", ftyp(qt, {qt}, {}, "mp42"), {"video/quicktime", {}}},
      {"box size 0 reads to the end", "clip.mov", ftyp(qt, {qt, "mp42"}, 0), {"video/mp4", {}}},
      {"box size beyond the bytes reads to the end", "clip.mov", ftyp(qt, {qt, "isom"}, 4096), {"video/mp4", {}}},
      {"incomplete brand group ignored", "clip.mov", ftyp(qt, {qt}, 0, "mp4"), {"video/quicktime", {}}},
      {"other major brand is mp4", "clip.mp4", ftyp("3gp4", {}), {"video/mp4", {}}},
      {"png bytes named mp4", "clip.mp4", kPNG, {{}, mismatch("image/png", "video/mp4")}},
      {"mp4 bytes named jpg", "photo.jpg", ftyp("isom", {"isom"}), {{}, mismatch("video/mp4", "image/jpeg")}},
      {"quicktime bytes named png", "x.png", ftyp(qt, {qt}), {{}, mismatch("video/quicktime", "image/png")}},
      {"jpeg bytes named png", "x.png", kJPEG, {{}, mismatch("image/jpeg", "image/png")}},
      {"gif extension", "banner.gif", kPNG, {{}, kNotAllowed}},
      {"no extension", "archive", kPNG, {{}, kNotAllowed}},
      {"dot only in a folder name", "dir.png/movie", kPNG, {{}, kNotAllowed}},
      {"dot only in a backslash folder name", "dir.png\\movie", kPNG, {{}, kNotAllowed}},
      {"trailing dot", "photo.", kJPEG, {{}, kNotAllowed}},
      {"double extension ends wrong", "photo.png.exe", kPNG, {{}, kNotAllowed}},
      {"empty name", "", kPNG, {{}, kNotAllowed}},
      {"gif bytes named png", "x.png", kGIF, {{}, kNotAllowed}},
      {"two bytes FF D8", "x.jpg", "\xff\xd8"s, {{}, kNotAllowed}},
      {"png signature cut at 7 bytes", "x.png", kPNG.substr(0, 7), {{}, kNotAllowed}},
      {"ftyp cut at 11 bytes", "x.mp4", ftyp("isom", {}).substr(0, 11), {{}, kNotAllowed}},
      {"no bytes", "x.mp4", "", {{}, kNotAllowed}},
      {"box type elsewhere", "x.mp4", "\0\0\0\x08moovftypisom"s, {{}, kNotAllowed}},
  };
  for (const auto& c : cases) {
    // All cases share the same expectations, so the label is what tells which one failed.
    SCOPED_TRACE(c.label);
    try {
      std::string mime = checkUpload(c.name, c.head);
      EXPECT_EQ(mime, c.want.mime);
      // Reached only when nothing was thrown, so a case that expects a refusal fails here.
      EXPECT_TRUE(c.want.error.empty()) << "accepted as " << mime;
    } catch (const UploadRefused& e) {
      // An unexpected refusal fails too, since the expected text is then empty.
      EXPECT_EQ(e.what(), c.want.error);
    }
  }
}

TEST(CheckUpload, SniffedKinds) {
  EXPECT_EQ(sniffUpload(kPNG), "png");
  // Three bytes are the shortest head that is recognised as JPEG.
  EXPECT_EQ(sniffUpload(kJPEG.substr(0, 3)), "jpeg");
  EXPECT_EQ(sniffUpload(ftyp("mp42", {})), "mp4");
  EXPECT_EQ(sniffUpload(ftyp("qt  ", {"qt  "})), "mov");
  try {
    sniffUpload(kGIF);
    // Without this line the test would pass if sniffUpload returned instead of throwing.
    ADD_FAILURE() << "gif sniffed";
  } catch (const UploadRefused& e) {
    EXPECT_EQ(e.what(), kNotAllowed);
  }
}

TEST(CheckUploadName, NameAndDeclaredType) {
  // The name and the type are checked separately, so clip.MP4 with image/png is accepted. The type
  // must match exactly: capitals, a parameter or a leading space are refused.
  struct Case {
    std::string name, type;
    bool ok;
  } cases[] = {
      {"x.png", "", true},
      {"x.png", "video/mp4", true},  // the bytes decide on confirmation
      {"X.JPEG", "image/jpeg", true},
      {"clip.mov", "video/quicktime", true},
      {"clip.MP4", "image/png", true},
      {"x.png", "image/PNG", false},
      {"x.png", "image/png; charset=binary", false},
      {"x.png", " image/png", false},
      {"x.png", "image/gif", false},
      {"x.png", "application/octet-stream", false},
      {"x.gif", "image/png", false},
      {"x.gif", "", false},
      {"archive", "", false},
      {"dir.png/movie", "image/png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.type);
    try {
      checkUploadName(c.name, c.type);
      EXPECT_TRUE(c.ok) << "accepted";
    } catch (const UploadRefused& e) {
      EXPECT_FALSE(c.ok) << e.what();
      // Name and type refusals carry the same text, so the message does not tell which of the two
      // failed.
      EXPECT_EQ(e.what(), kNotAllowed);
    }
  }
}

// The extension recorded with an upload (the name's last element only, lower
// case), the content type of a MIME type, and the shape of a new object key.
TEST(UploadNames, ExtensionTypeAndObjectKey) {
  // A trailing dot gives "." rather than an empty extension, and a name such as .hidden is all
  // extension.
  struct Case {
    std::string name, ext;
  } cases[] = {
      {"clip.MP4", ".mp4"},  {"a.tar.PNG", ".png"}, {"dir.png/movie", ""}, {"dir.x\\shot.Jpeg", ".jpeg"},
      {"noext", ""},         {".hidden", ".hidden"}, {"trailing.", "."},   {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(uploadExtension(c.name), c.ext) << c.name;

  // The extension passed here contradicts the MIME type on purpose, to show that it has no say.
  EXPECT_EQ(contentTypeFromMime("video/quicktime", ".png"), "video");
  EXPECT_EQ(contentTypeFromMime("image/png", ".mp4"), "image");
  // An empty MIME type counts as an image, since only the video/ prefix is tested.
  EXPECT_EQ(contentTypeFromMime("", ""), "image");

  const std::string key = newUploadKey("org_1", "Holiday.MOV");
  // Stops the test on a wrong length, because the substr calls below count on the fixed layout: 6
  // bytes of tenant and slash, 24 digits, then the extension. A key shorter than 30 bytes would
  // make substr(30) throw.
  ASSERT_EQ(key.size(), std::string("org_1/").size() + 24 + 4) << key;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(key.rfind("org_1/", 0), 0u) << key;
  EXPECT_EQ(key.substr(6 + 24), ".mov");
  EXPECT_EQ(key.substr(6, 24).find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  // The same tenant and name give another key, so a repeated upload does not reuse the first
  // one's.
  EXPECT_NE(newUploadKey("org_1", "Holiday.MOV"), key);
}

// Files written by ffmpeg, read the way the upload paths read them (first
// 512 bytes).
TEST(CheckUpload, FilesMadeByFFmpeg) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
    // With CI set to whatever value, a missing ffmpeg fails the test; elsewhere it is skipped.
    if (std::getenv("CI")) FAIL() << "ffmpeg is missing (scripts/deps installs it)";
    GTEST_SKIP() << "ffmpeg not installed";
  }
  namespace fs = std::filesystem;
  // The process ID keeps test processes running at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("upload_check_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    std::string file, args, mime;
  } cases[] = {
      {"a.png", "-frames:v 1", "image/png"},
      {"a.jpg", "-frames:v 1", "image/jpeg"},
      {"a.mp4", "-t 0.2 -pix_fmt yuv420p", "video/mp4"},
      {"a.mov", "-t 0.2", "video/quicktime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::path out = dir / c.file;
    // The picture comes from ffmpeg's own test source, so no input file is needed. -nostdin keeps
    // it from waiting on the terminal, and -y lets it overwrite a file left by an earlier run.
    std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=10 " + c.args + " '" +
                      out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out, std::ios::binary);
    std::string head(kUploadSniffBytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file under 512 bytes ends the read early; gcount gives what was really read, and the zero
    // filler is cut off so that the check sees only file bytes.
    head.resize(static_cast<std::size_t>(in.gcount()));
    EXPECT_EQ(checkUpload(c.file, head), c.mime);
    // Renaming between the two video kinds keeps what the contents are.
    if (c.mime.rfind("video/", 0) == 0) {
      // Both names are tried for each video, so one of them always disagrees with the contents and
      // exercises the rule that the bytes decide.
      EXPECT_EQ(checkUpload("renamed.mov", head), c.mime);
      EXPECT_EQ(checkUpload("renamed.mp4", head), c.mime);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velora::api
