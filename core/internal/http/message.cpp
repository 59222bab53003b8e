// Headers, requests, plain-text errors, redirects and event-stream framing.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "http/http.hpp"
#include "http/internal.hpp"
#include "text/hex.hpp"

namespace velora::http {

namespace detail {

namespace {
using text::hexValue;
// Changes A to Z alone and ignores the locale, so the bytes of UTF-8 text pass through unchanged.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool unescape(std::string_view s, std::string& out, bool plusAsSpace) {
  // out is filled as the scan goes, so a false return leaves the part decoded so far in it. The
  // Request constructor therefore overwrites the path, or drops the pair, when this fails.
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must lie inside s: for "%4" i + 2 equals the size 2, so it is refused
      // before s[i + 2] is read.
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%7E" gives 7 * 16 + 14 = 126, "~". The skip by two and the loop's own step together pass
      // the escape.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = asciiLower(c);
  return out;
}

// Strips blanks and tabs but no line breaks. The result is a view into s and must not outlive the
// string behind it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {
// Indexed by tm_wday, which counts from Sunday as 0. Fixed English names keep the process locale
// out of HTTP dates.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Matches the exact case and counts from 0, as tm_mon does.
int monthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i;
  return -1;
}
}  // namespace

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900, so 94 is printed as 1994. Time 0 gives "Thu, 01 Jan 1970 00:00:00
  // GMT".
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Tries the three layouts in turn. One counts when its seven fields were read and %n, reached only
// after the last literal, stored the full length; trailing text or a missing "GMT" makes used
// differ from the size. "Sunday, 06-Nov-94 08:49:37 GMT" fails the first layout at the comma and
// fits the second, where 94 becomes 1994 and 25 would become 2025. The weekday is read but not
// compared with the date.
std::optional<std::time_t> parseHttpDate(std::string_view s) {
  // Copied because sscanf needs a terminated string, which a view does not promise.
  std::string text(trim(s));
  char wday[16] = {}, mon[8] = {};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, used = 0;
  std::tm tm{};
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (std::sscanf(text.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT%n", wday, &day, mon, &year, &hh, &mm, &ss,
                  &used) == 7 &&
      used == static_cast<int>(text.size())) {
  } else if (std::sscanf(text.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d GMT%n", wday, &day, mon, &year, &hh,
                         &mm, &ss, &used) == 7 &&
             used == static_cast<int>(text.size())) {
    // RFC 850: two-digit year
    year += year < 70 ? 2000 : 1900;
  } else if (std::sscanf(text.c_str(), "%3s %3s %d %2d:%2d:%2d %4d%n", wday, mon, &day, &hh, &mm, &ss, &year,
                         &used) == 7 &&
             used == static_cast<int>(text.size())) {
    // asctime
  } else {
    return std::nullopt;
  }
  int m = monthIndex(mon);
  // An unknown month must be caught before it reaches tm_mon. Second 60 passes for the sake of
  // leap seconds, and timegm carries it into the next minute.
  if (m < 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = m;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  return timegm(&tm);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  // Both kinds of quotes are escaped too, because redirect places the result inside a quoted href
  // attribute.
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  // The headers must be in place before writeHeader. A Content-Type the caller has set is kept.
  // HEAD gets the same headers as GET but no body; other methods get neither the type nor the
  // body.
  w.header().set("Location", location);
  bool get = r.method() == "GET" || r.method() == "HEAD";
  if (get && !w.header().has("Content-Type")) w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (r.method() == "GET") w.write(fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(location), statusText(status)));
}

std::string_view statusText(int status) {
  // The views point at string literals, so they stay valid for the life of the program.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace detail

// ---- Headers ----

std::string Headers::get(std::string_view name) const {
  // The first field of that name wins. An absent field and an empty one look alike here; has()
  // tells them apart.
  for (const auto& [k, v] : fields_)
    if (detail::iequals(k, name)) return v;
  return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
  // Keeps the order of the fields and one entry per header line, which cookie() needs to search
  // several Cookie lines.
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (detail::iequals(k, name)) out.push_back(v);
  return out;
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_)
    if (detail::iequals(f.first, name)) return true;
  return false;
}

void Headers::set(std::string_view name, std::string_view value) {
  // Overwrites the first match in place and erases later ones, so one field of the name remains
  // and the order of the others holds. With A:1, B:2, a:3, setting A to 9 leaves A:9, B:2.
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return detail::iequals(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second = std::string(value);
  // Steps past the field just written; otherwise the erase below would remove it as well.
  ++it;
  fields_.erase(std::remove_if(it, fields_.end(), [&](const auto& f) { return detail::iequals(f.first, name); }),
                fields_.end());
}

// Does not look for an existing field, so repeated names stay separate lines, as headers like
// Set-Cookie need.
void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(std::string(name), std::string(value)); }

void Headers::del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return detail::iequals(f.first, name); }),
                fields_.end());
}

// ---- Request ----

namespace {

// Serves a body held in memory through the BodySource interface, so readBody and readSome need no
// special case for it.
class MemoryBody final : public BodySource {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}
  std::size_t read(char* buf, std::size_t n) override {
    // pos_ never passes the size, so the subtraction cannot wrap. At the end k is 0, the value
    // readers take as the end of the body.
    std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  // strchr also finds the terminating zero of its list, so a zero byte has to be excluded
  // explicitly.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// A blank and a comma are let through, while quotes, semicolons, backslashes, control bytes and
// non-ASCII bytes are refused.
bool validCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

}  // namespace

Request::Request(std::string method, std::string target, Headers headers, std::unique_ptr<BodySource> body)
    : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)), body_(std::move(body)) {
  std::string_view t = target_;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && detail::iequals(t.substr(0, scheme.size()), scheme)) {
      t.remove_prefix(scheme.size());
      auto slash = t.find_first_of("/?");
      authority_ = std::string(t.substr(0, slash));
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      break;
    }
  }
  auto q = t.find('?');
  rawPath_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) rawQuery_ = std::string(t.substr(q + 1));
  if (!authority_.empty() && (rawPath_.empty() || rawPath_[0] != '/')) rawPath_ = "/" + rawPath_;
  // A malformed escape does not fail the request; the path then equals the raw path, replacing
  // what unescape had partly written.
  if (!detail::unescape(rawPath_, path_, false)) path_ = rawPath_;

  std::string_view rest = rawQuery_;
  // Takes one pair per round, in order and with duplicates kept. A pair that is empty, holds a ";"
  // or has a malformed escape is dropped by itself, and the pairs around it survive.
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string k, v;
    if (!detail::unescape(pair.substr(0, eq), k, true)) continue;
    if (eq != std::string_view::npos && !detail::unescape(pair.substr(eq + 1), v, true)) continue;
    query_.emplace_back(std::move(k), std::move(v));
  }
}

Request Request::withBody(std::string method, std::string target, Headers headers, std::string body) {
  return Request(std::move(method), std::move(target), std::move(headers), std::make_unique<MemoryBody>(std::move(body)));
}

void Request::setPath(std::string path, std::string rawPath) {
  // Both forms are taken as given, without decoding one from the other, so the caller must pass a
  // matching pair. The target and the parsed query stay as they were.
  path_ = std::move(path);
  rawPath_ = std::move(rawPath);
}

std::string Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_)
    if (k == name) return v;
  return {};
}

void Request::setPathValue(std::string name, std::string value) {
  // Replaces an existing value, so each name occurs once and pathValue's first match is the latest
  // value.
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::move(name), std::move(value));
}

std::string Request::queryValue(std::string_view name) const {
  // Names compare by exact case, unlike headers. The first of several values wins, and "x=" gives
  // the same result as no x at all, which hasQuery can distinguish.
  for (const auto& [k, v] : query_)
    if (k == name) return v;
  return {};
}

bool Request::hasQuery(std::string_view name) const {
  for (const auto& kv : query_)
    if (kv.first == name) return true;
  return false;
}

// Returns the first acceptable cookie of that name across all Cookie lines. A candidate whose
// value holds a forbidden byte is passed over and the search goes on, so a later one of the same
// name can still answer.
std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& line : headers_.values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = detail::trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      std::string_view n = detail::trim(part.substr(0, eq));
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); }))
        continue;
      if (n != name) continue;
      // One pair of enclosing quotes is removed before the byte check, which would otherwise
      // refuse them: b="x y" yields x y.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (!std::all_of(v.begin(), v.end(), [](char c) { return validCookieValueByte(static_cast<unsigned char>(c)); }))
        continue;
      return std::string(v);
    }
  }
  return std::nullopt;
}

// An explicitly set client address takes precedence. Otherwise the port is cut from the remote
// address: "host:8080" gives "host".
std::string Request::clientAddress() const {
  if (!clientAddr_.empty()) return clientAddr_;
  const std::string& a = remoteAddr_;
  if (!a.empty() && a.front() == '[') {
    // close is the index of "]", so the substring of close - 1 characters from index 1 is the text
    // between the brackets.
    std::size_t close = a.find("]:");
    return close == std::string::npos ? a : a.substr(1, close - 1);
  }
  std::size_t colon = a.rfind(':');
  // More than one colon without brackets means a bare IPv6 address, where the last group must not
  // be mistaken for a port.
  if (colon == std::string::npos || a.find(':') != colon) return a;
  return a.substr(0, colon);
}

std::string Request::host() const {
  // The Host header wins; the authority of an absolute target fills in when the header is missing
  // or empty.
  std::string h = headers_.get("Host");
  return h.empty() ? authority_ : h;
}

std::optional<std::uint64_t> Request::contentLength() const {
  if (!headers_.has("Content-Length")) return std::nullopt;
  // Kept in a named string because v is a view into it.
  const std::string value = headers_.get("Content-Length");
  std::string_view v = detail::trim(value);
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum cannot
  // overflow. A malformed length gives the same answer as a missing one.
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string Request::readBody(std::size_t limit) {
  std::string out;
  if (!body_) return out;
  // A body that declares too much is refused up front. One without a usable length is caught by
  // counting in the loop.
  if (auto declared = contentLength(); declared && *declared > limit) throw BodyTooLarge();  // not read at all
  char buf[16384];
  for (;;) {
    // Asks for at most one byte beyond the limit, enough to notice an excess. With a limit of 10
    // the first read wants 11; once 10 bytes are held it wants 1, and receiving that byte throws.
    std::size_t want = std::min(sizeof buf, limit + 1 - std::min(out.size(), limit));
    std::size_t n = body_->read(buf, want);
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > limit) throw BodyTooLarge();
  }
  return out;
}

std::size_t Request::readSome(char* buf, std::size_t n) {
  // 0 also means the end of the body, so a caller looking for the end must pass a nonzero n. No
  // size limit applies here.
  if (!body_ || n == 0) return 0;
  return body_->read(buf, n);
}

// ---- Plain errors and event streams ----

int refusalStatus(RefusalKind kind) {
  // Has no default case, so compilers that warn about unhandled enumerators can point out a new
  // kind.
  switch (kind) {
    case RefusalKind::BadInput:
      return 400;
    case RefusalKind::Unauthorized:
      return 401;
    case RefusalKind::Forbidden:
      return 403;
    case RefusalKind::NotFound:
      return 404;
    case RefusalKind::Conflict:
      return 409;
    case RefusalKind::TooLarge:
      return 413;
    case RefusalKind::TooMany:
      return 429;
    case RefusalKind::Failed:
      return 500;
    case RefusalKind::NotConfigured:
      return 501;
    case RefusalKind::UpstreamUnreachable:
      return 502;
    case RefusalKind::Unavailable:
      return 503;
  }
  return 500;  // no kind: a failure
}

void plainError(ResponseWriter& w, std::string_view message, int status) {
  // A length set earlier described another body and would not fit this message and its added
  // newline.
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from guessing that a message which looks like markup is HTML.
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.write(body);
}

void notFound(ResponseWriter& w) { plainError(w, "404 page not found", 404); }

std::optional<EventStream> EventStream::open(ResponseWriter& w) {
  // Checked before any header is touched, so on nullopt the caller can still send a different
  // answer.
  if (!w.canFlush()) return std::nullopt;
  auto& h = w.header();
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache");
  h.set("Connection", "keep-alive");
  h.set("X-Accel-Buffering", "no");
  w.writeHeader(200);
  // Pushes the headers out at once, so the client sees the stream open before the first event.
  w.flush();
  return EventStream(w);
}

void EventStream::send(std::string_view event, std::string_view data) {
  // Both texts go in as they are and must not contain line breaks: a newline ends a field and a
  // blank line ends the event.
  w_->write(fmt::format("event: {}\ndata: {}\n\n", event, data));
  w_->flush();
}

namespace {

// The pool of event blocks. Each block holds a shared event's count, the
// event and its bytes; blocks are a cache line apart, so that the I/O
// threads that let go of neighbouring events do not write to one line.
// A thread keeps blocks of its own (the ones it takes from, and a full
// batch in reserve) and trades whole batches with the shared list, so that
// the publisher's thread, which takes blocks, and the I/O threads, which
// give them back, meet on its lock once per batch. The shared list keeps
// at most kMaxBatches batches; what is given back beyond that goes back to
// the heap.
constexpr std::size_t kBlockBytes = 256, kBlockAlign = 64;
// One batch is 64 blocks of 256 bytes, 16 KiB. A batch given back by an ending thread may be
// smaller.
constexpr std::size_t kBatch = 64;
constexpr std::size_t kMaxBatches = 512;  // 8 MiB of blocks

// The link is stored in the free block's own first bytes, so the lists need no memory of their
// own.
struct FreeBlock {
  FreeBlock* next;
};

// A plain handle without ownership: copying it duplicates the pointer, so chains are handed on
// with std::exchange, which empties the source.
struct Chain {
  FreeBlock* head = nullptr;
  std::size_t count = 0;
};

// The alignment must match the aligned new in takeBlock.
void freeBlock(void* b) { ::operator delete(b, std::align_val_t(kBlockAlign)); }

// The exchange reads the next link before the block holding it is freed.
void freeChain(FreeBlock* b) {
  while (b) freeBlock(std::exchange(b, b->next));
}

struct SharedBlocks {
  // With room for the maximum reserved, push_back under the lock does not allocate.
  SharedBlocks() { batches.reserve(kMaxBatches); }
  std::mutex mu;
  std::vector<Chain> batches;
};

// Never destroyed: threads give their blocks back as they end, whenever
// that is.
SharedBlocks& sharedBlocks() {
  static SharedBlocks* s = new SharedBlocks;
  return *s;
}

void giveBack(Chain c) {
  if (!c.head) return;
  SharedBlocks& s = sharedBlocks();
  {
    std::lock_guard lock(s.mu);
    if (s.batches.size() < kMaxBatches) {
      s.batches.push_back(c);
      return;
    }
  }
  // Runs after the lock is released, so freeing a whole batch does not hold up other threads.
  freeChain(c.head);
}

// Set once the thread's blocks have been given back at its end: what the
// thread frees later (in another thread-local's destructor) goes to the
// heap. Trivially destroyed, so that it can be read until the thread ends.
thread_local bool blocksEnded = false;

struct ThreadBlocks {
  Chain take, spare;
  ~ThreadBlocks() {
    // Set before the chains are given back, so any later release on this thread bypasses this
    // object, whose lifetime is ending.
    blocksEnded = true;
    giveBack(std::exchange(take, {}));
    giveBack(std::exchange(spare, {}));
  }
};

thread_local ThreadBlocks threadBlocks;

// Looks for a block in the thread's take chain, then its spare batch, then the shared list, and
// finally the heap. The lock is touched only when both chains of the thread are empty. Heap blocks
// are made one at a time and join the pool when they are returned.
void* takeBlock() {
  if (!blocksEnded) {
    ThreadBlocks& t = threadBlocks;
    if (!t.take.head) {
      if (t.spare.head) {
        t.take = std::exchange(t.spare, {});
      } else {
        SharedBlocks& s = sharedBlocks();
        std::lock_guard lock(s.mu);
        if (!s.batches.empty()) {
          t.take = s.batches.back();
          s.batches.pop_back();
        }
      }
    }
    if (FreeBlock* b = t.take.head) {
      t.take.head = b->next;
      --t.take.count;
      return b;
    }
  }
  return ::operator new(kBlockBytes, std::align_val_t(kBlockAlign));
}

// Puts the block at the front of take, so the one used last is reused first. The 64th block makes
// a full batch, which becomes the spare; a spare already there goes to the shared list. A thread
// thus rests at 127 blocks at most, and taking and returning around a batch's edge does not reach
// the lock each time.
void returnBlock(void* p) noexcept {
  if (blocksEnded) {
    freeBlock(p);
    return;
  }
  ThreadBlocks& t = threadBlocks;
  auto* b = static_cast<FreeBlock*>(p);
  b->next = t.take.head;
  t.take.head = b;
  if (++t.take.count < kBatch) return;
  Chain full = std::exchange(t.take, {});
  if (!t.spare.head) {
    t.spare = full;
    return;
  }
  giveBack(std::exchange(t.spare, full));
}

// allocate_shared's allocator: one block for the count and the event.
template <class T>
struct BlockAlloc {
  using value_type = T;
  BlockAlloc() = default;
  // allocate_shared rebinds the allocator to its internal type of count plus object through this
  // constructor, so T in allocate is that combined type and the size check covers both.
  template <class U>
  BlockAlloc(const BlockAlloc<U>&) noexcept {}
  T* allocate(std::size_t n) {
    static_assert(sizeof(T) <= kBlockBytes && alignof(T) <= kBlockAlign, "an event block holds its count and event");
    if (n != 1) throw std::bad_alloc();
    return static_cast<T*>(takeBlock());
  }
  void deallocate(T* p, std::size_t) noexcept { returnBlock(p); }
  template <class U>
  bool operator==(const BlockAlloc<U>&) const noexcept {
    // There is no state, so a block taken through one instance may be returned through another.
    return true;
  }
};

// The bytes of an event: the chunk's size line, the text and the CRLF.
struct Framed {
  static constexpr std::string_view kEvent = "event: ", kData = "\ndata: ", kEnd = "\n\n";
  // For the name "m" and the data "hi" the text is 7 + 1 + 7 + 2 + 2 = 19 bytes, so the size line
  // is "13" in hex plus CRLF, and size() is 4 + 19 + 2 = 25.
  Framed(std::string_view name, std::string_view data)
      : textLen(kEvent.size() + name.size() + kData.size() + data.size() + kEnd.size()) {
    auto sized = fmt::format_to_n(sizeLine, sizeof sizeLine - 2, "{:x}", textLen);
    sizeLen = static_cast<std::size_t>(sized.out - sizeLine);
    sizeLine[sizeLen++] = '\r';
    sizeLine[sizeLen++] = '\n';
  }
  // The final 2 is the CRLF that closes the chunk; the chunk's size line does not count it.
  std::size_t size() const { return sizeLen + textLen + 2; }
  std::size_t textLen, sizeLen;
  // Two hex digits for each byte of size_t plus CRLF, so the largest length fits without
  // truncation.
  char sizeLine[2 * sizeof(std::size_t) + 2];
};

}  // namespace

// The event first, right behind the shared count (16 bytes), and its bytes
// after it: a small event is written and read in the block's first lines.
static_assert(sizeof(EncodedEvent) <= 32, "an event's fields leave a small event's bytes room in its block's first two lines");

struct EncodedEvent::Block {
  // With an event of 32 bytes this leaves 256 - 16 - 32 = 208 bytes for the framed text.
  static constexpr std::size_t kRoom = kBlockBytes - 16 - sizeof(EncodedEvent);
  // event's constructor fills bytes before that member's own turn to be initialized. bytes must
  // therefore stay without an initializer, which would wipe the text just written.
  Block(std::string_view name, std::string_view data) : event(name, data, bytes) {}
  EncodedEvent event;
  char bytes[kRoom];
};

std::shared_ptr<const EncodedEvent> EncodedEvent::make(std::string_view name, std::string_view data) {
  // An event too large for a block gets a heap buffer of its own through the two-argument
  // constructor.
  if (Framed(name, data).size() > Block::kRoom) return std::make_shared<const EncodedEvent>(name, data);
  auto b = std::allocate_shared<Block>(BlockAlloc<Block>{}, name, data);
  const EncodedEvent* e = &b->event;
  // The result points at the event but shares ownership of the whole block, so the bytes live as
  // long as any pointer to the event.
  return std::shared_ptr<const EncodedEvent>(std::move(b), e);
}

EncodedEvent::EncodedEvent(std::string_view name, std::string_view data) : EncodedEvent(name, data, nullptr) {}

// Writes the complete chunk once, so it can be sent repeatedly without formatting. A non-null into
// must have room for Framed's size() and outlive the event; with null the event owns its buffer.
EncodedEvent::EncodedEvent(std::string_view name, std::string_view data, char* into) {
  if (name.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("http: event name too long");
  const Framed f(name, data);
  size_ = f.size();
  if (!into) {
    // Left uninitialized because the puts below write every one of the size_ bytes.
    owned_ = std::make_unique_for_overwrite<char[]>(size_);
    into = owned_.get();
  }
  // The offset where the text starts behind the size line. It is at most 18 with a 64-bit size_t,
  // so a byte holds it.
  textAt_ = static_cast<std::uint8_t>(f.sizeLen);
  nameLen_ = static_cast<std::uint32_t>(name.size());
  char* p = into;
  auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  // These pieces must add up to what Framed counted; a change in one place needs the same change
  // in the other, or the buffer and the chunk length go wrong.
  put(std::string_view(f.sizeLine, f.sizeLen));
  put(Framed::kEvent);
  put(name);
  put(Framed::kData);
  put(data);
  put(Framed::kEnd);
  put("\r\n");
  bytes_ = into;
}

void EventSource::watch(std::function<void()> wake) { watch_ = std::move(wake); }

// Moves up to max waiting events into out, encoding each on the way, and stops at the first empty
// tryNext.
std::size_t EventSource::take(std::vector<EncodedEventPtr>& out, std::size_t max) {
  std::size_t n = 0;
  for (; n < max; ++n) {
    auto e = tryNext();
    if (!e) break;
    out.push_back(EncodedEvent::make(e->name, e->data));
  }
  // The stored callback is handed to notify only when nothing was taken and the source is not
  // done. After a call that returned events, the caller has to call again to get the wake-up
  // arranged.
  if (n == 0 && watch_ && !done()) notify(watch_);
  return n;
}

void EventStream::forward(std::unique_ptr<EventSource> source, std::chrono::milliseconds ping) {
  // Ownership of the source passes to the writer.
  w_->forward(std::move(source), ping);
}

}  // namespace velora::http
