// Multipart forms: fields and files (in memory and on disk), the memory
// bounds, Content-Disposition parsing, malformed forms, and an upload
// through the real server.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "http/http.hpp"
#include "testing/http_client.hpp"
#include "testing/test_server.hpp"

namespace velora::http {
namespace {

namespace fs = std::filesystem;
using testing::HttpClient;
using testing::TestServer;

// Helpers below splice this value into both the Content-Type header and the body, and TrickleBody
// tests rely on the two agreeing. It has no character that needs quoting in a header parameter;
// the quoted form is tried separately.
const std::string kBoundary = "xYzZY-7f3a";

// A fresh directory for a test's temporary files.
class TempDir {
 public:
  // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string, and path_
  // is taken from it only after the call.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "multipart-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing out of the destructor; a failed
    // cleanup is ignored.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Lists direct children only, in no fixed order, so the tests compare how many there are and not
  // which comes first.
  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path());
    return out;
  }

 private:
  fs::path path_;
};

// The strings go into the body as they stand, with no escaping or checking, which is what lets a
// test send a broken disposition.
struct Part {
  std::string disposition;  // the Content-Disposition value
  std::string contentType;  // "" for none
  std::string content;
};

std::string fieldPart(const std::string& name) { return "form-data; name=\"" + name + "\""; }
std::string filePart(const std::string& name, const std::string& filename) {
  return "form-data; name=\"" + name + "\"; filename=\"" + filename + "\"";
}

// Writes a CRLF form around the parts. The CRLF after p.content belongs to the next delimiter, not
// to the content: content "1" goes out as "1\r\n--" plus the boundary and has to come back as "1".
// With no parts, only the preamble, closing delimiter and epilogue remain.
std::string formBody(const std::vector<Part>& parts, std::string_view boundary = kBoundary) {
  std::string b = "preamble text to be ignored\r\n";
  for (const auto& p : parts) {
    b += "--" + std::string(boundary) + "\r\n";
    b += "Content-Disposition: " + p.disposition + "\r\n";
    // An empty contentType leaves the header line out altogether instead of sending an empty one.
    if (!p.contentType.empty()) b += "Content-Type: " + p.contentType + "\r\n";
    b += "\r\n" + p.content + "\r\n";
  }
  b += "--" + std::string(boundary) + "--\r\nepilogue, also ignored\r\n";
  return b;
}

// The boundary goes in unquoted, so a value with blanks or separators needs a header built by
// hand.
Headers formHeaders(std::string_view boundary = kBoundary) {
  Headers h;
  h.set("Content-Type", "multipart/form-data; boundary=" + std::string(boundary));
  return h;
}

// Hands out the body a few bytes at a time, so that delimiters and header
// lines fall across reads.
class TrickleBody final : public BodySource {
 public:
  TrickleBody(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  std::size_t read(char* buf, std::size_t n) override {
    // Takes the smallest of the caller's buffer, the step and what is left. At the end of the data
    // this is 0, which signals the end of the body; a step of 0 would signal it at once, so
    // formRequest never passes one here.
    std::size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t step_, pos_ = 0;
};

// A step of 0 gives the body to the request as one string; another value sends it through
// TrickleBody, at most step bytes a read. A body is used up by parsing, so callers build a new
// request for each run.
Request formRequest(std::string body, std::size_t step = 0, Headers h = formHeaders()) {
  if (step == 0) return Request::withBody("POST", "/upload", std::move(h), std::move(body));
  return Request("POST", "/upload", std::move(h), std::make_unique<TrickleBody>(std::move(body), step));
}

// Opens a reader of its own, so it starts at the first byte whatever other readers have done, and
// works the same for files in memory and on disk.
std::string readAll(const MultipartFile& f) {
  auto r = f.open();
  std::string out, buf(1000, '\0');
  for (std::size_t n; (n = r.read(buf.data(), buf.size())) > 0;) out.append(buf.data(), n);
  return out;
}

// Repeatable pseudo-random bytes from a 32-bit xorshift, keeping the low byte of each state. The
// same n and seed give the same string. The + 1 keeps seed 0 from starting at state 0, which
// xorshift can't leave.
std::string binary(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Sends ten parts: five fields, three files and two that must be passed over without an error. The
// same body is parsed at several read sizes, so the results may not depend on where a read happens
// to end.
TEST(Multipart, FieldsAndFilesByteForByte) {
  TempDir tmp;
  MultipartLimits lim;
  lim.tempDir = tmp.path();
  // Puts the small file well under the threshold and the large one, 301017 bytes, far over it, so
  // one form covers both kinds of storage.
  lim.fileMemoryThreshold = 4096;
  // Contents that hold the boundary's text in every way that is not a delimiter.
  std::string tricky = std::string("a\r\n--") + kBoundary + "X\r\n--" + kBoundary + "-\r\n" + kBoundary + "\r\n--" +
                       kBoundary.substr(0, 4) + "\r\n\r\n--\r";
  // The near-delimiter sits after 300000 bytes, so it is met when the content is long past the
  // threshold. The "_" after the boundary text makes it plain content.
  std::string large = binary(300000, 1) + "\r\n--" + kBoundary + "_\r\n" + binary(1000, 2);
  std::vector<Part> parts = {
      {fieldPart("title"), "", "Lobby screen"},
      {"form-data; name=durationSec", "", "12.5"},
      {fieldPart("tag"), "", "one"},
      {fieldPart("tag"), "text/plain; charset=utf-8", "two"},
      {fieldPart("empty"), "", ""},
      {filePart("small", "note.txt"), "text/plain", tricky},
      {filePart("file", "clip.MP4"), "video/mp4", large},
      {filePart("nothing", "empty.bin"), "", ""},
      {"attachment; name=\"skipped\"", "", "not a form field"},
      {"form-data", "", "no name: skipped"},
  };
  std::string body = formBody(parts);
  // 0 hands the body over whole, 1 splits each delimiter between all its bytes, and 4093 stops
  // just short of the 4096-byte threshold, so a further read has to cross it.
  for (std::size_t step : {0, 1, 7, 4093}) {
    SCOPED_TRACE(step);
    auto req = formRequest(body, step);
    {
      // The form lives in an inner block so that its destructor has run before the directory is
      // checked for leftovers.
      MultipartForm form = parseMultipart(req, lim);
      EXPECT_EQ(form.value("title"), "Lobby screen");
      EXPECT_EQ(form.value("durationSec"), "12.5");
      EXPECT_EQ(form.values("tag"), (std::vector<std::string>{"one", "two"}));
      // A field sent with no content is present with the value "", which hasValue tells apart from
      // one that was not sent.
      EXPECT_TRUE(form.hasValue("empty"));
      EXPECT_EQ(form.value("empty"), "");
      EXPECT_FALSE(form.hasValue("missing"));
      EXPECT_FALSE(form.hasValue("skipped"));
      // Both "tag" parts count: title, durationSec, tag twice and empty make 5.
      EXPECT_EQ(form.fields().size(), 5u);
      EXPECT_EQ(form.files().size(), 3u);
      EXPECT_EQ(form.file("title"), nullptr);

      const MultipartFile* small = form.file("small");
      ASSERT_NE(small, nullptr);
      EXPECT_TRUE(small->inMemory());
      EXPECT_EQ(small->filename(), "note.txt");
      EXPECT_EQ(small->contentType(), "text/plain");
      EXPECT_EQ(small->size(), tricky.size());
      EXPECT_EQ(readAll(*small), tricky);

      const MultipartFile* file = form.file("file");
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->fieldName(), "file");
      EXPECT_EQ(file->filename(), "clip.MP4");
      EXPECT_EQ(file->contentType(), "video/mp4");
      EXPECT_EQ(file->size(), large.size());
      // An ASSERT, since the checks that follow use tempPath, which they need to name a real file.
      ASSERT_FALSE(file->inMemory());
      EXPECT_EQ(file->tempPath().parent_path(), tmp.path());
      struct stat st {};
      ASSERT_EQ(::stat(file->tempPath().c_str(), &st), 0);
      // The mask drops the file type bits. 0600 means that only the owner can read or write the
      // upload.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(static_cast<std::size_t>(st.st_size), large.size());
      // Read a head, rewind, read it all: what the upload handler does.
      auto r = file->open();
      char head[512];
      // The first read must fill the whole 512-byte buffer; a short one would leave part of head
      // unset for the comparison below.
      ASSERT_EQ(r.read(head, sizeof head), sizeof head);
      EXPECT_EQ(std::string_view(head, sizeof head), std::string_view(large).substr(0, 512));
      r.rewind();
      std::string back, buf(65536, '\0');
      for (std::size_t n; (n = r.read(buf.data(), buf.size())) > 0;) back.append(buf.data(), n);
      // Compared through EXPECT_TRUE so that a mismatch doesn't print two 300 KB binary strings.
      EXPECT_TRUE(back == large);

      const MultipartFile* nothing = form.file("nothing");
      ASSERT_NE(nothing, nullptr);
      EXPECT_EQ(nothing->size(), 0u);
      EXPECT_EQ(readAll(*nothing), "");
      // Only the large file has an entry; the small and the empty one made none.
      EXPECT_EQ(tmp.entries().size(), 1u);

      // A moved form keeps its files.
      MultipartForm moved = std::move(form);
      // Looks the file up again through the new owner. Reading it to its full size shows that the
      // move did not remove the file on disk.
      EXPECT_EQ(readAll(*moved.file("file")).size(), large.size());
    }
    EXPECT_TRUE(tmp.entries().empty()) << "temporary file left behind";
  }
}

// With a threshold of 1000 and 1500 bytes of memory in all: a (900) fits both and stays in memory;
// b (900) is under the threshold, but 900 + 900 = 1800 passes 1500; c (1001) is over the threshold
// by one byte.
TEST(Multipart, MemoryBounds) {
  TempDir tmp;
  MultipartLimits lim;
  lim.tempDir = tmp.path();
  lim.fileMemoryThreshold = 1000;
  lim.maxMemory = 1500;
  // Each file is under the threshold, but the second one would pass the
  // memory bound: it goes to disk.
  auto req = formRequest(formBody({{filePart("a", "a.bin"), "", std::string(900, 'a')},
                                   {filePart("b", "b.bin"), "", std::string(900, 'b')},
                                   {filePart("c", "c.bin"), "", std::string(1001, 'c')}}));
  auto form = parseMultipart(req, lim);
  EXPECT_TRUE(form.file("a")->inMemory());
  EXPECT_FALSE(form.file("b")->inMemory());
  EXPECT_FALSE(form.file("c")->inMemory());
  EXPECT_EQ(readAll(*form.file("b")), std::string(900, 'b'));
  EXPECT_EQ(tmp.entries().size(), 2u);
}

// A body made as it is read: a form with one file of n bytes.
class GeneratedForm final : public BodySource {
 public:
  // Only the short head and tail are stored; the file's bytes are made on demand, so the source
  // itself adds next to nothing to the memory being measured.
  explicit GeneratedForm(std::uint64_t n) : left_(n) {
    head_ = std::string("--") + kBoundary + "\r\nContent-Disposition: " + filePart("file", "big.mov") + "\r\n\r\n";
    tail_ = std::string("\r\n--") + kBoundary + "--\r\n";
  }
  // Runs through three stages: the head until it is used up, then left_ bytes of content, then the
  // tail. A read never spans two stages, so it may return less than n before the end; once the
  // tail is empty, take returns 0 and the body is over.
  std::size_t read(char* buf, std::size_t n) override {
    if (!head_.empty()) return take(head_, buf, n);
    if (left_ > 0) {
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
      // The letters A to W hold no CR, LF or dash, so the content can't look like a delimiter. The
      // pattern restarts with each read, so the bytes depend on the read sizes and the test checks
      // only the length.
      for (std::size_t i = 0; i < k; ++i) buf[i] = static_cast<char>('A' + (i % 23));
      left_ -= k;
      return k;
    }
    return take(tail_, buf, n);
  }

 private:
  // Copies from the front of s and erases what was copied, so the string itself records how much
  // is still to send.
  static std::size_t take(std::string& s, char* buf, std::size_t n) {
    std::size_t k = std::min(n, s.size());
    std::memcpy(buf, s.data(), k);
    s.erase(0, k);
    return k;
  }
  std::string head_, tail_;
  std::uint64_t left_;
};

// Reads the process's anonymous resident memory from Linux's procfs. "RssAnon:" is 8 characters;
// stol skips the blanks after it and stops before the unit. Gives -1 where the line or the file
// doesn't exist.
long rssAnonKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

TEST(Multipart, LargeFileIsNeverHeldInMemory) {
  TempDir tmp;
  MultipartLimits lim;
  lim.tempDir = tmp.path();
  // 96 MiB, six times the growth allowed below, so holding the file in memory would clearly show.
  constexpr std::uint64_t kSize = 96ull << 20;
  long before = rssAnonKiB();
  Request req("POST", "/upload", formHeaders(), std::make_unique<GeneratedForm>(kSize));
  auto form = parseMultipart(req, lim);
  // Measured while the form is still alive, so content kept in memory would be counted.
  long after = rssAnonKiB();
  const MultipartFile* f = form.file("file");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->size(), kSize);
  EXPECT_FALSE(f->inMemory());
  EXPECT_EQ(fs::file_size(f->tempPath()), kSize);
  // Without both readings the memory check is skipped, and the size and on-disk checks still
  // stand.
  if (before > 0 && after > 0) {
    EXPECT_LT(after - before, 16 * 1024) << "KiB of anonymous memory grew while parsing";
  }
}

TEST(Multipart, ContentDispositionAndContentType) {
  // Each disposition is sent with the content "data" and type image/png. Fields are expected to
  // have that content as their value.
  struct Case {
    std::string disposition;
    bool isFile;
    std::string name, filename;  // name "" : the part is skipped
  };
  // Filenames are cut to their last "/" component: "../../etc/passwd" gives "passwd" and "dir/"
  // gives "dir". A backslash is an escape before a quote, but stays as it is in "C:\dir\shot.PNG".
  // An empty filename turns the part into a field, whereas "//" still makes a file, with an empty
  // name.
  const Case cases[] = {
      {"form-data; name=\"a b\"", false, "a b", ""},
      {"form-data; name=plain", false, "plain", ""},
      {"Form-Data ;  NAME = \"x\" ; ", false, "x", ""},  // case, blanks, trailing ";"
      {"form-data; name=\"f\"; filename=\"say \\\"hi\\\".png\"", true, "f", "say \"hi\".png"},
      {"form-data; name=\"f\"; filename=\"C:\\dir\\shot.PNG\"", true, "f", "C:\\dir\\shot.PNG"},  // unescaped path kept
      {"form-data; name=\"f\"; filename=\"../../etc/passwd\"", true, "f", "passwd"},
      {"form-data; name=\"f\"; filename=\"dir/\"", true, "f", "dir"},
      {"form-data; name=\"f\"; filename=\"//\"", true, "f", ""},  // a file, but no name to keep
      {"form-data; name=\"f\"; filename=caf\xC3\xA9.jpg", false, "", ""},  // not a token: unparsable, skipped
      {"form-data; name=\"f\"; filename=\"caf\xC3\xA9.jpg\"", true, "f", "caf\xC3\xA9.jpg"},
      {"form-data; name=\"f\"; filename=\"\"", false, "f", ""},  // no file chosen: an empty field
      {"form-data; name=\"f; filename=\"x\"", false, "", ""},   // unclosed quote: skipped
      {"form-data; name=\"a\"; name=\"b\"", false, "", ""},     // given twice: skipped
      {"form-data; filename=\"x.png\"", false, "", ""},          // no name: skipped
      {"inline; name=\"a\"", false, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.disposition);
    // The "after" part shows that a skipped part costs only itself: parsing goes on to the next
    // delimiter.
    auto req = formRequest(formBody({{tc.disposition, "image/png", "data"}, {fieldPart("after"), "", "ok"}}));
    auto form = parseMultipart(req);
    EXPECT_EQ(form.value("after"), "ok");
    if (tc.name.empty()) {
      // The one field left is "after".
      EXPECT_EQ(form.fields().size(), 1u);
      EXPECT_TRUE(form.files().empty());
    } else if (tc.isFile) {
      auto* f = form.file(tc.name);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->filename(), tc.filename);
      EXPECT_EQ(f->contentType(), "image/png");
      EXPECT_EQ(readAll(*f), "data");
    } else {
      EXPECT_EQ(form.value(tc.name), tc.filename.empty() ? "data" : tc.filename);
      EXPECT_TRUE(form.files().empty());
    }
  }

  // Folded header lines, header names in any case, bare-LF line breaks
  // throughout, a quoted boundary, blanks after a boundary, and a closing
  // delimiter at the very end of the body.
  std::string lf = std::string("--") + kBoundary + "  \n" +
                   "content-disposition: form-data;\n name=\"folded\"\n" + "CONTENT-TYPE: text/csv\n\n" +
                   "x,y\n1,2\n--" + kBoundary + "\t\n" + "Content-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\n\n" +
                   "bytes\r\n--" + kBoundary + "--";
  Headers quoted;
  quoted.set("Content-Type", std::string("Multipart/Form-Data; charset=utf-8; Boundary=\"") + kBoundary + "\"");
  // Three bytes a read splits the folded header and the delimiters too.
  auto req = formRequest(lf, 3, quoted);
  auto form = parseMultipart(req);
  EXPECT_EQ(form.value("folded"), "x,y\n1,2");
  ASSERT_NE(form.file("f"), nullptr);
  EXPECT_EQ(readAll(*form.file("f")), "bytes\r");

  // A form of no parts at all.
  auto none = formRequest(std::string("--") + kBoundary + "--\r\n");
  EXPECT_TRUE(parseMultipart(none).fields().empty());
}

// Each case must throw MultipartError and leave the directory empty. The limits are set low so
// that short bodies can pass them.
TEST(Multipart, MalformedForms) {
  TempDir tmp;
  MultipartLimits lim;
  lim.tempDir = tmp.path();
  lim.fileMemoryThreshold = 100;
  lim.maxParts = 4;
  lim.maxFieldSize = 50;
  // In the case for this bound the values come to 50 + 50 + 20 = 120, exactly the bound, with none
  // over the 50 allowed for one field. A parser that counted values alone and allowed 120 would
  // accept it.
  lim.maxFieldBytes = 120;
  lim.maxPartHeaderBytes = 256;
  const std::string b = kBoundary;
  const std::string big(5000, 'z');  // a file part long enough to reach the disk
  const std::string fileHead = "--" + b + "\r\nContent-Disposition: " + filePart("file", "a.png") + "\r\n\r\n";
  // An empty contentType stands for the usual form header, except in the case labelled "no
  // Content-Type".
  struct Case {
    const char* what;
    std::string contentType, body;
  };
  // The cases with a bad boundary use that same boundary in the body, so a parser that let it
  // through would find a complete form and the test would notice. The 71-character one is a single
  // character past the limit of 70 in RFC 2046.
  const Case cases[] = {
      {"not multipart", "application/json", formBody({{fieldPart("a"), "", "1"}})},
      {"no Content-Type", "", formBody({{fieldPart("a"), "", "1"}})},
      {"multipart/mixed", "multipart/mixed; boundary=" + b, formBody({{fieldPart("a"), "", "1"}})},
      {"no boundary", "multipart/form-data", formBody({{fieldPart("a"), "", "1"}})},
      {"empty boundary", "multipart/form-data; boundary=\"\"", formBody({{fieldPart("a"), "", "1"}}, "")},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'b'),
       formBody({{fieldPart("a"), "", "1"}}, std::string(71, 'b'))},
      {"boundary with a control byte", "multipart/form-data; boundary=\"a\tb\"", formBody({{fieldPart("a"), "", "1"}}, "a\tb")},
      {"bad Content-Type syntax", "multipart/form-data; boundary", formBody({{fieldPart("a"), "", "1"}})},
      {"empty body", "", ""},
      {"another boundary in the body", "", formBody({{fieldPart("a"), "", "1"}}, "other")},
      {"no closing delimiter", "", "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n"},
      {"ends after a delimiter", "", "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--" + b},
      {"ends inside a part header", "", "--" + b + "\r\nContent-Disposition: form-da"},
      {"ends in a large file", "", fileHead + big},
      {"junk after a boundary", "", "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + b +
                                        " junk\r\n\r\n--" + b + "--\r\n"},
      {"junk after the closing delimiter", "", "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" +
                                                   b + "--junk\r\n"},
      {"part header line too long", "", "--" + b + "\r\nContent-Disposition: form-data; name=\"" + std::string(300, 'n') +
                                            "\"\r\n\r\n1\r\n--" + b + "--\r\n"},
      {"part header too long in all", "", "--" + b + "\r\n" + [] {
         std::string h;
         // Each line is 21 bytes, far below 256, but twenty make 420, so it is the total that goes
         // over the bound.
         for (int i = 0; i < 20; ++i) h += "X-Extra: 0123456789\r\n";
         return h;
       }() + "\r\n1\r\n--" + b + "--\r\n"},
      {"header line without a colon", "", "--" + b + "\r\nContent-Disposition form-data\r\n\r\n1\r\n--" + b + "--\r\n"},
      {"header starting with a fold", "", "--" + b + "\r\n folded\r\n\r\n1\r\n--" + b + "--\r\n"},
      {"too many parts", "", formBody({{fieldPart("a"), "", "1"}, {fieldPart("b"), "", "2"}, {fieldPart("c"), "", "3"},
                                       {fieldPart("d"), "", "4"}, {fieldPart("e"), "", "5"}})},
      {"field over its bound", "", formBody({{fieldPart("a"), "", std::string(51, 'v')}})},
      {"fields over their bound", "", formBody({{fieldPart("a"), "", std::string(50, 'v')}, {fieldPart("b"), "", std::string(50, 'v')},
                                                 {fieldPart("c"), "", std::string(20, 'v')}})},
      {"large file, then a field over its bound", "",
       formBody({{filePart("file", "a.png"), "", big}, {fieldPart("a"), "", std::string(51, 'v')}})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The label takes part in the logic here: renaming "no Content-Type" would give that case a
    // valid header. The string_view makes this a comparison of text, not of pointers.
    std::string ct = tc.contentType.empty() && std::string_view(tc.what) != "no Content-Type"
                         ? "multipart/form-data; boundary=" + b
                         : tc.contentType;
    Headers h;
    if (!ct.empty()) h.set("Content-Type", ct);
    for (std::size_t step : {0, 5}) {
      auto req = formRequest(tc.body, step, h);
      try {
        parseMultipart(req, lim);
        // Reached only if parsing returns. An exception of another type isn't caught here and
        // fails the test by escaping it.
        ADD_FAILURE() << "parsed";
      } catch (const MultipartError& e) {
        // "multipart: " is 11 characters, the prefix that these messages must carry.
        EXPECT_EQ(std::string_view(e.what()).substr(0, 11), "multipart: ") << e.what();
      }
      // After a throw the caller has no form to destroy, so the parser must itself remove what it
      // had written, as in the cases where 5000 bytes of a file come before the error.
      EXPECT_TRUE(tmp.entries().empty()) << "temporary file left behind";
    }
  }
}

// A broken body on the wire (a bad chunk) is a malformed form.
TEST(Multipart, BodyErrorIsAMalformedForm) {
  struct Broken final : BodySource {
    std::size_t read(char*, std::size_t) override { throw BodyError("http: malformed request body: bad chunk"); }
  };
  Request req("POST", "/", formHeaders(), std::make_unique<Broken>());
  EXPECT_THROW(parseMultipart(req), MultipartError);
  // A client that has gone is not a malformed form: the exception must come through unchanged, so
  // that a handler catching MultipartError doesn't take it for bad input.
  struct Gone final : BodySource {
    std::size_t read(char*, std::size_t) override { throw ClientGone(); }
  };
  Request gone("POST", "/", formHeaders(), std::make_unique<Gone>());
  EXPECT_THROW(parseMultipart(gone), ClientGone);
}

// Through the real server and a real client: a large upload reaches the
// handler byte for byte and is on disk while the handler runs; a malformed
// form is answered and the connection serves the next request.
TEST(Multipart, UploadThroughTheServer) {
  // The handler holds tmp and onDisk by reference, so both are declared before the server and
  // outlive it.
  TempDir tmp;
  std::atomic<int> onDisk{0};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    MultipartLimits lim;
    lim.tempDir = tmp.path();
    try {
      // The form is local to the try block, so its temporary file is removed when the block is
      // left, also by the early return.
      auto form = parseMultipart(r, lim);
      const MultipartFile* f = form.file("file");
      if (!f) {
        plainError(w, "missing 'file'", 400);
        return;
      }
      if (!f->inMemory() && fs::exists(f->tempPath())) ++onDisk;
      std::string got = readAll(*f);
      // Answers with size and hash instead of echoing 20 MiB. Comparing std::hash values works
      // because handler and test run in the same process.
      w.write(f->filename() + " " + std::to_string(got.size()) + " " + std::to_string(std::hash<std::string>{}(got)) + " " +
              form.value("durationSec"));
    } catch (const MultipartError&) {
      plainError(w, "invalid multipart form", 400);
    }
  });
  HttpClient c(srv.url());
  std::string data = binary(20 << 20, 9);
  std::string body = formBody({{fieldPart("durationSec"), "", "8"}, {filePart("file", "movie.mov"), "video/quicktime", data}});
  auto res = c.post("/assets", body, formHeaders());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "movie.mov " + std::to_string(data.size()) + " " + std::to_string(std::hash<std::string>{}(data)) + " 8");
  // Checked before the chunked upload, which goes through the same handler and may raise the count
  // again.
  EXPECT_EQ(onDisk.load(), 1);
  EXPECT_TRUE(tmp.entries().empty());

  Headers chunked = formHeaders();
  // The same form again in chunked coding, where no total length is announced ahead of the body.
  chunked.set("Transfer-Encoding", "chunked");
  res = c.post("/assets", body, chunked);
  EXPECT_EQ(res.body.substr(0, 10), "movie.mov ");

  // The body breaks off inside a part header, so the handler's catch answers. The next request
  // uses the same client and gets a different error, from a well-formed form that has no "file"
  // part.
  auto bad = c.post("/assets", "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"file\"", formHeaders());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid multipart form\n");
  auto missing = c.post("/assets", formBody({{fieldPart("other"), "", "x"}}), formHeaders());
  EXPECT_EQ(missing.body, "missing 'file'\n");
  EXPECT_TRUE(tmp.entries().empty());
}

}  // namespace
}  // namespace velora::http
