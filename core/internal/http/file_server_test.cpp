// Static trees: index files, redirects, traversal, conditional and range
// requests, content types.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "http/http.hpp"
#include "testing/http_client.hpp"
#include "testing/test_server.hpp"

namespace velora::http {
namespace {

namespace fs = std::filesystem;
using testing::HttpClient;
using testing::TestServer;

// Creates missing parent directories first, so callers can name nested paths directly. The
// temporary stream closes at the end of the statement, so the data is on its way to the file
// system before the function returns. Binary mode keeps bytes such as NUL and CRLF as given.
void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The explicit length 16 is needed because the literal holds NUL bytes, where a plain conversion
// would stop: 8 signature bytes, 4 of length and 4 of "IHDR". With the 40 filler bytes the file is
// 56 bytes long.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(40, '\x01');

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run at the same time out of each other's trees; the
    // removal below clears what an earlier process with the same ID left behind.
    dir_ = fs::temp_directory_path() / ("velora-http-files-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    auto kiosk = dir_ / "web" / "kiosk";
    writeFile(kiosk / "index.html", "<html>kiosk</html>");
    writeFile(kiosk / "app.js", "console.log(1);");
    // This file and "notes" have no extension, so their content type has to come from their first
    // bytes.
    writeFile(kiosk / "picture", kPNG);
    writeFile(kiosk / "notes", "just some words");
    writeFile(kiosk / "sub" / "index.html", "<p>sub</p>");
    fs::create_directories(kiosk / "noindex");
    std::string video(1000, '\0');
    // The pattern repeats every 251 bytes rather than 256, so a slice shifted by a power of two
    // does not compare equal: byte 256 holds 5, not 0.
    for (int i = 0; i < 1000; ++i) video[static_cast<std::size_t>(i)] = static_cast<char>(i % 251);
    video_ = video;
    writeFile(kiosk / "clip.mp4", video);
    // Lies beside the served root, web/kiosk, so any answer that contains it has left the root.
    writeFile(dir_ / "web" / "secret.txt", "secret");
    fs::create_symlink(dir_ / "web" / "secret.txt", kiosk / "link");
    fs::create_symlink(kiosk / "app.js", kiosk / "inside-link.js");

    auto r = std::make_shared<Router>();
    auto files = stripPrefix("/kiosk/", fileServer(kiosk));
    // The header is set before the file handler runs, since that handler sends the status and the
    // header fields with it. The lambda holds its own copy of the handler, which outlives SetUp.
    r->handle("GET /kiosk/", [files](ResponseWriter& w, Request& q) {
      w.header().set("Cache-Control", "no-cache");
      files(w, q);
    });
    // Capturing the shared pointer keeps the router alive as long as the server's handler.
    srv_ = std::make_unique<TestServer>([r](ResponseWriter& w, Request& q) { r->serve(w, q); });
    client_ = std::make_unique<HttpClient>(srv_->url());
  }
  void TearDown() override {
    // The client goes before the server it talks to, and the tree is removed only once the server
    // is gone.
    client_.reset();
    srv_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::string video_;
  std::unique_ptr<TestServer> srv_;
  std::unique_ptr<HttpClient> client_;
};

TEST_F(FileServerTest, Tree) {
  // An empty type or location means that the header is not checked for that case.
  struct Case {
    std::string path;
    int status;
    std::string type, body, location;
  };
  // Redirects from the file server are relative because it sees paths without their prefix: "sub/"
  // resolved against /kiosk/sub gives /kiosk/sub/, and "./" against /kiosk/index.html gives
  // /kiosk/.
  const Case cases[] = {
      {"/kiosk/", 200, "text/html; charset=utf-8", "<html>kiosk</html>", ""},
      {"/kiosk", 301, "", "", "/kiosk/"},
      {"/kiosk/app.js", 200, "text/javascript; charset=utf-8", "console.log(1);", ""},
      {"/kiosk/inside-link.js", 200, "text/javascript; charset=utf-8", "console.log(1);", ""},
      {"/kiosk/picture", 200, "image/png", kPNG, ""},
      {"/kiosk/notes", 200, "text/plain; charset=utf-8", "just some words", ""},
      {"/kiosk/sub", 301, "", "", "sub/"},
      {"/kiosk/sub?v=2", 301, "", "", "sub/?v=2"},
      {"/kiosk/sub/", 200, "text/html; charset=utf-8", "<p>sub</p>", ""},
      {"/kiosk/index.html", 301, "", "", "./"},
      {"/kiosk/noindex/", 404, "", "404 page not found\n", ""},
      {"/kiosk/missing.txt", 404, "", "404 page not found\n", ""},
      {"/kiosk/app.js/", 404, "", "404 page not found\n", ""},
      {"/kiosk/link", 404, "", "404 page not found\n", ""},  // a link out of the root
      {"/kiosk/../secret.txt", 400, "", "invalid URL path\n", ""},
      {"/kiosk/%2e%2e/secret.txt", 400, "", "invalid URL path\n", ""},
      {"/kiosk/sub/%2E%2E/%2E%2E/secret.txt", 400, "", "invalid URL path\n", ""},
      {"/kiosk/sub%2Findex.html", 400, "", "invalid URL path\n", ""},
      {"/kiosk/app.js%00.png", 400, "", "invalid URL path\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto res = client_->get(tc.path);
    EXPECT_EQ(res.status, tc.status);
    if (!tc.type.empty()) {
      EXPECT_EQ(res.header("Content-Type"), tc.type);
    }
    if (!tc.location.empty()) {
      EXPECT_EQ(res.header("Location"), tc.location);
    }
    if (tc.status != 301) {
      EXPECT_EQ(res.body, tc.body);
    }
    if (tc.status == 200) {
      EXPECT_EQ(res.header("Cache-Control"), "no-cache");
    }
  }
}

TEST_F(FileServerTest, ConditionalRequests) {
  auto first = client_->get("/kiosk/app.js");
  std::string etag = first.header("ETag");
  std::string lastModified = first.header("Last-Modified");
  // Without both validators the conditional requests below would prove nothing, so the test stops
  // here.
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(lastModified.empty());

  Headers inm;
  inm.set("If-None-Match", etag);
  auto notModified = client_->get("/kiosk/app.js", inm);
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  EXPECT_EQ(notModified.header("ETag"), etag);
  EXPECT_FALSE(notModified.headers.has("Content-Type"));

  Headers ims;
  ims.set("If-Modified-Since", lastModified);
  EXPECT_EQ(client_->get("/kiosk/app.js", ims).status, 304);
  // The file was written during SetUp, long after this date, so it counts as modified and is sent
  // whole.
  ims.set("If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT");
  EXPECT_EQ(client_->get("/kiosk/app.js", ims).status, 200);

  Headers other;
  // Neither the strong nor the weak tag in this list matches the file's, so the date below, which
  // alone would give 304, must not count.
  other.set("If-None-Match", "\"something-else\", W/\"x\"");
  other.set("If-Modified-Since", lastModified);  // If-None-Match decides
  EXPECT_EQ(client_->get("/kiosk/app.js", other).status, 200);

  Headers im;
  im.set("If-Match", "\"nope\"");
  EXPECT_EQ(client_->get("/kiosk/app.js", im).status, 412);
}

TEST_F(FileServerTest, Ranges) {
  Headers h;
  // Both ends of a byte range are inclusive, so 10-19 is ten bytes.
  h.set("Range", "bytes=10-19");
  auto part = client_->get("/kiosk/clip.mp4", h);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 10-19/1000");
  EXPECT_EQ(part.header("Content-Type"), "video/mp4");
  EXPECT_EQ(part.body, video_.substr(10, 10));

  // A suffix range counts from the end: the last 5 of 1000 bytes start at 995.
  h.set("Range", "bytes=-5");
  auto tail = client_->get("/kiosk/clip.mp4", h);
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, video_.substr(995));

  // An end past the file is cut to its last byte, 999, while a start past it, as in the next
  // request, cannot be satisfied.
  h.set("Range", "bytes=990-5000");
  EXPECT_EQ(client_->get("/kiosk/clip.mp4", h).header("Content-Range"), "bytes 990-999/1000");

  h.set("Range", "bytes=2000-");
  auto bad = client_->get("/kiosk/clip.mp4", h);
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.header("Content-Range"), "bytes */1000");

  // A stale If-Range gets the whole file.
  h.set("Range", "bytes=0-9");
  // The Range field is still set in h, so only the stale tag can turn this answer into a 200.
  h.set("If-Range", "\"stale\"");
  auto whole = client_->get("/kiosk/clip.mp4", h);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, video_);

  auto head = client_->head("/kiosk/clip.mp4");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "1000");
  EXPECT_EQ(head.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(head.body, "");
}

TEST(DetectContentType, Signatures) {
  using namespace std::literals;
  // Entries with embedded NUL bytes need the sv suffix, as a plain literal would end at the first
  // NUL. The MP4 literal is split after \x18 because the "f" of "ftyp" would otherwise be read as
  // another hex digit.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0 jfif", "image/jpeg"},
      {"RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"sv, "video/mp4"},
      {"wOF2\0\1\0\0"sv, "font/woff2"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"\x01\x02\x03"sv, "application/octet-stream"},
      {"%PDF-1.7", "application/pdf"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(detectContentType(data), want) << data;
}

}  // namespace
}  // namespace velora::http
