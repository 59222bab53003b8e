// Static files: one file with conditional and range requests, a tree of
// files under a root, prefix stripping, and content-type sniffing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "http/http.hpp"
#include "http/internal.hpp"

namespace velora::http {

namespace fs = std::filesystem;

namespace {

// substr clamps to the length of s, so a string shorter than the prefix compares unequal and needs
// no length check of its own.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool startsWithFold(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && detail::iequals(s.substr(0, p.size()), p);
}

// The extension must arrive in lower case with its dot, as serveFile passes it. An empty result
// means unknown and sends serveFile on to look at the file's bytes.
std::string_view typeByExtension(std::string_view ext) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".mov", "video/quicktime"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
  };
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return {};
}

// ---- conditional requests ----

enum class Cond { None, True, False };

// One entity tag from the front of s and what follows it; empty when s does
// not begin with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  // The result views point into the caller's string, so that string has to outlive them. The
  // shortest tag accepted is two quotes, or four characters with the W/ mark.
  s = detail::trim(s);
  std::size_t start = startsWith(s, "W/") ? 2 : 0;
  if (s.size() < start + 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // A space or control character inside the quotes makes the tag malformed. Bytes from 0x80 up
    // are let through.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

// Requiring a leading quote rules out weak tags: W/"1" does not match even an identical W/"1",
// while "1" matches "1".
bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

// The W/ mark is ignored on either side, so W/"1" and "1" are equal here.
bool weakMatch(std::string_view a, std::string_view b) {
  if (startsWith(a, "W/")) a.remove_prefix(2);
  if (startsWith(b, "W/")) b.remove_prefix(2);
  return a == b;
}

// Walks the comma-separated list until a tag matches strongly. None means the header was absent,
// which lets serveFile turn to If-Unmodified-Since; a header with no match gives False and ends in
// a 412.
Cond checkIfMatch(std::string_view im, std::string_view etag) {
  if (im.empty()) return Cond::None;
  for (;;) {
    im = detail::trim(im);
    if (im.empty()) break;
    if (im[0] == ',') {
      im.remove_prefix(1);
      continue;
    }
    // The star stands for whatever version exists, and serveFile has already opened the file by
    // the time it asks.
    if (im[0] == '*') return Cond::True;
    auto [tag, rest] = scanETag(im);
    // A malformed tag ends the scan, since there is no telling where the next one begins. Tags
    // before it have already been compared.
    if (tag.empty()) break;
    if (strongMatch(tag, etag)) return Cond::True;
    im = rest;
  }
  return Cond::False;
}

// The sense is the reverse of checkIfMatch: False means that a tag did match. The comparison is
// weak, because a cached copy only has to be equivalent to the file.
Cond checkIfNoneMatch(std::string_view inm, std::string_view etag) {
  if (inm.empty()) return Cond::None;
  std::string_view buf = inm;
  for (;;) {
    buf = detail::trim(buf);
    if (buf.empty()) break;
    if (buf[0] == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf[0] == '*') return Cond::False;
    auto [tag, rest] = scanETag(buf);
    if (tag.empty()) break;
    if (weakMatch(tag, etag)) return Cond::False;
    buf = rest;
  }
  // True rather than None matters to serveFile: a header that was present but did not match keeps
  // If-Modified-Since from being consulted.
  return Cond::True;
}

// True when the file was not modified after the header's date.
Cond checkNotModifiedSince(std::string_view header, std::time_t modtime) {
  // A time of zero or less counts as unknown; serveFile sends no Last-Modified for such a file
  // either.
  if (header.empty() || modtime <= 0) return Cond::None;
  auto t = detail::parseHttpDate(header);
  if (!t) return Cond::None;
  // Both sides are whole seconds, so a file changed within the same second as the header's date
  // counts as not modified.
  return modtime <= *t ? Cond::True : Cond::False;
}

// ---- ranges ----

bool parseUint(std::string_view s, std::uint64_t& out) {
  // Nineteen digits are the most that cannot overflow: 9999999999999999999 still fits in 64 bits,
  // while some twenty-digit numbers do not.
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Whole also covers a header that is malformed or asks for something not supported: it is ignored
// and the full file is sent. Unsatisfiable is kept for well-formed ranges that select no byte.
enum class RangeResult { Whole, Part, Unsatisfiable };

// Both start and end are inclusive offsets, and they are written only when the result is Part.
// Otherwise the caller's own values stand.
RangeResult parseRange(std::string_view h, std::uint64_t size, std::uint64_t& start, std::uint64_t& end) {
  if (h.empty() || size == 0) return RangeResult::Whole;
  if (!startsWith(h, "bytes=")) return RangeResult::Whole;
  std::string_view spec = detail::trim(h.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeResult::Whole;  // one range only
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::Whole;
  std::string_view a = detail::trim(spec.substr(0, dash)), b = detail::trim(spec.substr(dash + 1));
  std::uint64_t x = 0, y = 0;
  // Without a first number the second is a count from the end: "bytes=-500" of a 2000-byte file
  // gives 1500 to 1999. A count larger than the file is cut to its size, which selects all of it
  // but still as a Part.
  if (a.empty()) {
    if (!parseUint(b, y)) return RangeResult::Whole;
    if (y == 0) return RangeResult::Unsatisfiable;
    if (y > size) y = size;
    start = size - y;
    end = size - 1;
    return RangeResult::Part;
  }
  if (!parseUint(a, x)) return RangeResult::Whole;
  // Offsets start at zero, so for 1000 bytes the last valid start is 999, and "bytes=1000-" is
  // unsatisfiable.
  if (x >= size) return RangeResult::Unsatisfiable;
  if (b.empty()) {
    y = size - 1;
  } else {
    if (!parseUint(b, y) || y < x) return RangeResult::Whole;
    // An end past the file is cut back: "bytes=900-5000" of 1000 bytes becomes 900 to 999, a
    // length of 100.
    if (y >= size) y = size - 1;
  }
  start = x;
  end = y;
  return RangeResult::Part;
}

// Closes the descriptor on every way out of serveFile, exceptions included. Setting fd to -1 gives
// up ownership.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes an errno value, from open or from the error_code of a filesystem call. Paths that cannot
// lead to a file, such as one running through a regular file or a loop of links, are answered like
// missing ones.
void answerOpenError(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG)
    plainError(w, "404 page not found", 404);
  else if (err == EACCES || err == EPERM)
    plainError(w, "403 Forbidden", 403);
  else
    plainError(w, "500 Internal Server Error", 500);
}

// A 304 has no body, so the fields describing one are removed. Last-Modified goes too when an ETag
// is there to identify the version.
void writeNotModified(ResponseWriter& w) {
  auto& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  if (h.has("ETag")) h.del("Last-Modified");
  w.writeHeader(304);
}

// Compares text only, so both paths must already be canonical; a link or ".." left in p would
// defeat it.
bool within(const fs::path& p, const fs::path& root) {
  auto rs = root.native(), ps = p.native();
  if (ps == rs) return true;
  if (!rs.empty() && rs.back() != '/') rs.push_back('/');
  return startsWith(ps, rs);
}

}  // namespace

// ---- sniffing ----

std::string detectContentType(std::string_view data) {
  using namespace std::literals;
  if (data.size() > 512) data = data.substr(0, 512);
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  // The signatures are written as sv literals because some contain zero bytes, at which a plain C
  // string would end.
  auto has = [&](std::string_view sig, std::size_t at = 0) { return data.size() >= at + sig.size() && data.substr(at, sig.size()) == sig; };

  // Leading white space is skipped for the markup checks only. The binary signatures below are
  // compared at fixed offsets from the start of data.
  std::size_t ws = 0;
  while (ws < data.size() && (data[ws] == '\t' || data[ws] == '\n' || data[ws] == '\x0c' || data[ws] == '\r' || data[ws] == ' '))
    ++ws;
  std::string_view text = data.substr(ws);
  static const std::string_view kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                                           "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto sig : kHtml) {
    // The text must be longer than the tag because the character after it is read. That character
    // decides: "<BODY>" fails against "<B", as an O follows, and matches at "<BODY".
    if (text.size() > sig.size() && startsWithFold(text, sig)) {
      char next = text[sig.size()];
      if (next == ' ' || next == '>') return "text/html; charset=utf-8";
    }
  }
  if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";
  if (has("%PDF-"sv)) return "application/pdf";
  if (has("%!PS-Adobe-"sv)) return "application/postscript";
  if (has("\xFE\xFF"sv)) return "text/plain; charset=utf-16be";
  if (has("\xFF\xFE"sv)) return "text/plain; charset=utf-16le";
  if (has("\xEF\xBB\xBF"sv)) return "text/plain; charset=utf-8";
  if (has("\x00\x00\x01\x00"sv) || has("\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (has("BM"sv)) return "image/bmp";
  if (has("GIF87a"sv) || has("GIF89a"sv)) return "image/gif";
  if (has("RIFF"sv) && has("WEBPVP"sv, 8)) return "image/webp";
  if (has("\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (has("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (has(".snd"sv)) return "audio/basic";
  if (has("FORM"sv) && has("AIFF"sv, 8)) return "audio/aiff";
  if (has("ID3"sv)) return "audio/mpeg";
  if (has("OggS\x00"sv)) return "application/ogg";
  if (has("MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (has("RIFF"sv) && has("AVI "sv, 8)) return "video/avi";
  if (has("RIFF"sv) && has("WAVE"sv, 8)) return "audio/wave";
  if (data.size() >= 12 && has("ftyp"sv, 4)) {
    std::uint32_t box = (std::uint32_t(u(0)) << 24) | (std::uint32_t(u(1)) << 16) | (std::uint32_t(u(2)) << 8) | u(3);
    // The box must lie wholly within the bytes at hand, which keeps the brand loop in bounds. With
    // a box of 24, the brands at 8, 16 and 20 are compared.
    if (box % 4 == 0 && box <= data.size()) {
      for (std::size_t st = 8; st + 3 <= box; st += 4) {
        if (st == 12) continue;  // the minor version, not a brand
        if (data.substr(st, 3) == "mp4") return "video/mp4";
      }
    }
  }
  if (has("\x1A\x45\xDF\xA3"sv)) return "video/webm";
  if (has("\x00\x01\x00\x00"sv)) return "font/ttf";
  if (has("OTTO"sv)) return "font/otf";
  if (has("ttcf"sv)) return "font/collection";
  if (has("wOFF"sv)) return "font/woff";
  if (has("wOF2"sv)) return "font/woff2";
  if (has("\x1F\x8B\x08"sv)) return "application/x-gzip";
  if (has("PK\x03\x04"sv)) return "application/zip";
  if (has("Rar!\x1A\x07\x00"sv) || has("Rar!\x1A\x07\x01\x00"sv)) return "application/x-rar-compressed";
  if (has("\x00\x61\x73\x6D"sv)) return "application/wasm";
  // No signature matched, so a single control byte makes the data binary. Tab, line feed, form
  // feed, carriage return and escape are allowed; empty data ends up as plain text.
  for (std::size_t i = 0; i < data.size(); ++i) {
    unsigned char c = u(i);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// ---- one file ----

void serveFile(ResponseWriter& w, Request& r, const fs::path& file) {
  Fd f;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the regular-file check below
  // then turns it away.
  f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) {
    answerOpenError(w, errno);
    return;
  }
  struct stat st {};
  // Asks the open descriptor rather than the path, so type, size and time belong to the file that
  // will be read, even if the path is replaced meanwhile.
  if (::fstat(f.fd, &st) != 0) {
    plainError(w, "500 Internal Server Error", 500);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    plainError(w, "404 page not found", 404);
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::time_t modtime = st.st_mtim.tv_sec;
  auto& h = w.header();
  if (modtime > 0) h.set("Last-Modified", detail::httpDate(modtime));
  // A tag set earlier by a handler is kept. Otherwise it is made of the modification time in
  // nanoseconds and the size, in hex: one second and 255 bytes give "3b9aca00-ff".
  if (!h.has("ETag")) {
    auto ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    h.set("ETag", fmt::format("\"{:x}-{:x}\"", ns, size));
  }
  const std::string etag = h.get("ETag");
  const bool getOrHead = r.method() == "GET" || r.method() == "HEAD";

  // The order of the checks matters: If-Match overrules If-Unmodified-Since, and If-None-Match
  // overrules If-Modified-Since. Each date is looked at only when its tag header is absent.
  Cond c = checkIfMatch(r.header("If-Match"), etag);
  if (c == Cond::None) c = checkNotModifiedSince(r.header("If-Unmodified-Since"), modtime);
  if (c == Cond::False) {
    w.writeHeader(412);
    return;
  }
  Cond inm = checkIfNoneMatch(r.header("If-None-Match"), etag);
  if (inm == Cond::False) {
    // For a read, a match means the client's copy is current. For other methods it means the
    // precondition failed.
    if (getOrHead)
      writeNotModified(w);
    else
      w.writeHeader(412);
    return;
  }
  if (inm == Cond::None && getOrHead && checkNotModifiedSince(r.header("If-Modified-Since"), modtime) == Cond::True) {
    writeNotModified(w);
    return;
  }

  std::string range = r.header("Range");
  if (!range.empty() && getOrHead) {
    std::string ir = r.header("If-Range");
    // If-Range makes the range conditional on the client's partial copy still being current. On a
    // mismatch the range is dropped and the whole file is sent, so pieces of two versions are not
    // joined. The value may be a tag, compared strongly, or a date, which must be equal.
    if (!ir.empty()) {
      auto [tag, rest] = scanETag(ir);
      bool ok;
      if (!tag.empty()) {
        ok = strongMatch(tag, etag);
      } else {
        auto t = detail::parseHttpDate(ir);
        ok = t && modtime > 0 && *t == modtime;
      }
      if (!ok) range.clear();
    }
  } else {
    range.clear();
  }

  if (!h.has("Content-Type")) {
    std::string_view byName = typeByExtension(detail::lower(file.extension().string()));
    if (!byName.empty()) {
      h.set("Content-Type", byName);
    } else {
      // Reads at offset 0 without moving the file position. A failed read is treated as empty
      // data.
      char head[512];
      ssize_t n = ::pread(f.fd, head, sizeof head, 0);
      h.set("Content-Type", detectContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0)));
    }
  }
  h.set("Accept-Ranges", "bytes");

  // An empty file has no last byte, and size - 1 would wrap around; the length below makes the
  // same exception.
  std::uint64_t start = 0, end = size == 0 ? 0 : size - 1;
  int status = 200;
  switch (parseRange(range, size, start, end)) {
    case RangeResult::Unsatisfiable:
      h.set("Content-Range", fmt::format("bytes */{}", size));
      plainError(w, "invalid range: failed to overlap", 416);
      return;
    case RangeResult::Part:
      status = 206;
      h.set("Content-Range", fmt::format("bytes {}-{}/{}", start, end, size));
      break;
    case RangeResult::Whole:
      break;
  }
  std::uint64_t length = size == 0 ? 0 : end - start + 1;
  h.set("Content-Length", std::to_string(length));
  w.writeHeader(status);
  // HEAD leaves here with the same status and headers that GET would get, Content-Length included.
  if (r.method() == "HEAD" || length == 0) return;
  // Sent by the connection where it can, so that no worker waits on a
  // client that reads slowly.
  if (w.sendFile(f.fd, start, length)) {
    // After a successful hand-over the descriptor is no longer this function's to close, so the
    // destructor must not touch it.
    f.fd = -1;
    return;
  }

  // The fallback when sendFile declines: the range is copied through a 64 KiB buffer on this
  // thread.
  std::string buf(64 * 1024, '\0');
  std::uint64_t off = start, left = length;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    ssize_t n = ::pread(f.fd, buf.data(), want, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    // Reading zero bytes with some still due means the file shrank after fstat. Content-Length has
    // already been announced, so the response cannot be finished properly and the function throws.
    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "http: reading " + file.string());
    w.write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    off += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
}

// ---- a tree of files ----

Handler fileServer(fs::path root) {
  // The raw path is split at its slashes before each segment is decoded, so an encoded slash
  // cannot pass as a separator. The segments are then resolved under the root and checked for
  // links leading out.
  return [root = std::move(root)](ResponseWriter& w, Request& r) {
    std::string raw = r.rawPath();
    if (raw.empty() || raw[0] != '/') raw.insert(raw.begin(), '/');
    bool trailing = raw.back() == '/';
    std::vector<std::string> parts;
    std::string lastRaw;
    std::string_view rest = std::string_view(raw).substr(1);
    while (!rest.empty()) {
      auto slash = rest.find('/');
      std::string_view seg = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      std::string decoded;
      // Tested after decoding, so "%2e%2e" is refused like "..". A decoded slash would add a path
      // level, and a zero byte would cut the name short in system calls.
      if (!detail::unescape(seg, decoded, false) || decoded == ".." ||
          decoded.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        plainError(w, "invalid URL path", 400);
        return;
      }
      if (decoded.empty() || decoded == ".") {
        // A path ending in "." names a directory, so "/a/." is treated like "/a/".
        if (slash == std::string_view::npos) trailing = true;
        continue;
      }
      parts.push_back(std::move(decoded));
      lastRaw = std::string(seg);
      if (slash == std::string_view::npos) trailing = false;
    }

    std::string query = r.rawQuery().empty() ? std::string() : "?" + r.rawQuery();
    // Gives the index page one address: "/docs/index.html?x=1" is sent to "./?x=1", which the
    // client resolves to "/docs/?x=1".
    if (!trailing && !parts.empty() && parts.back() == "index.html") {
      detail::redirect(w, r, "./" + query, 301);
      return;
    }

    std::error_code ec;
    fs::path base = fs::canonical(root, ec);
    if (ec) {
      plainError(w, "404 page not found", 404);
      return;
    }
    fs::path p = base;
    for (const auto& part : parts) p /= part;
    // Resolves every link and fails if anything on the way is missing, which is why the error goes
    // through answerOpenError.
    fs::path real = fs::canonical(p, ec);
    if (ec) {
      answerOpenError(w, ec.value());
      return;
    }
    if (!within(real, base)) {  // a link that leads out of the root
      plainError(w, "404 page not found", 404);
      return;
    }
    auto st = fs::status(real, ec);
    if (ec) {
      answerOpenError(w, ec.value());
      return;
    }
    if (fs::is_directory(st)) {
      if (!trailing) {
        // Without the final slash, relative links in the index page would resolve one level too
        // high. The undecoded segment is used so that its escapes survive: "/my%20dir" is sent to
        // "my%20dir/".
        detail::redirect(w, r, lastRaw + "/" + query, 301);
        return;
      }
      // The index may itself be a link, so it is resolved and checked against the root again. A
      // directory without a usable index is a 404; no listing is produced.
      fs::path index = fs::canonical(real / "index.html", ec);
      if (ec || !within(index, base) || !fs::is_regular_file(index, ec)) {
        plainError(w, "404 page not found", 404);
        return;
      }
      serveFile(w, r, index);
      return;
    }
    // A trailing slash asks for a directory, and this is not one.
    if (trailing) {
      plainError(w, "404 page not found", 404);
      return;
    }
    serveFile(w, r, real);
  };
}

// The prefix must open both the decoded and the raw path, as the same number of characters is cut
// from each; a request with part of the prefix percent-encoded gets a 404. With "/static/" the
// rest has no leading slash, which fileServer puts back.
Handler stripPrefix(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, Request& r) {
    const std::string& path = r.path();
    const std::string& raw = r.rawPath();
    if (!startsWith(path, prefix) || !startsWith(raw, prefix)) {
      plainError(w, "404 page not found", 404);
      return;
    }
    r.setPath(path.substr(prefix.size()), raw.substr(prefix.size()));
    h(w, r);
  };
}

}  // namespace velora::http
