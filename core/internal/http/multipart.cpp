// multipart/form-data request bodies: a streaming parser over
// Request::readSome that keeps text fields and small files in memory and
// writes larger files to temporary files as they arrive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "http/http.hpp"
#include "http/internal.hpp"

namespace velora::http {

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::size_t kWriteBuffer = 64 * 1024;
constexpr std::size_t kMaxPadding = 1024;  // blanks after a boundary
// The longest boundary that RFC 2046 permits.
constexpr std::size_t kMaxBoundary = 70;

// Reads errno at the time of the call, so nothing that may change it should come between the
// failure and this.
std::system_error sysError(const std::string& what) { return std::system_error(errno, std::generic_category(), what); }

bool isTSpecial(char c) { return c != 0 && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }
bool isTokenChar(char c) {
  // The unsigned cast makes bytes from 0x80 up compare as large values, so non-ASCII text is no
  // token and needs a quoted string.
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A header value of the form `type *( ";" name "=" value )`, as in
// Content-Type and Content-Disposition. Names are lower-cased; values are
// tokens or quoted strings.
struct ParamValue {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  // The pointer leads into params and is valid while this object lives unchanged. Names must be
  // given in lower case.
  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return &v;
    return nullptr;
  }
};

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

// Cuts the leading token off s. An empty result leaves s unchanged, and the parser treats it as an
// error.
std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  auto t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// A quoted string after its opening quote. A backslash escapes only the
// special characters, so an unescaped Windows path ("C:\dir\a.png") keeps
// its backslashes.
std::optional<std::string> takeQuoted(std::string_view& s) {
  // On success s continues behind the closing quote; on failure it is left as it was. a\"b becomes
  // a"b, and a doubled backslash becomes a single one.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) c = s[++i];
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

// Any syntax error rejects the whole value instead of returning a part of it. form-data; name="a";
// filename=x.png gives the type form-data with name as a and filename as x.png.
std::optional<ParamValue> parseParamValue(std::string_view v) {
  ParamValue out;
  auto semi = v.find(';');
  std::string_view type = detail::trim(v.substr(0, semi));
  {
    std::string_view t = type;
    auto major = takeToken(t);
    if (major.empty()) return std::nullopt;
    if (!t.empty()) {
      if (t.front() != '/') return std::nullopt;
      t.remove_prefix(1);
      // takeToken has advanced t by the time of the second test, so text behind the subtype, as in
      // "a/b c", is refused.
      if (takeToken(t).empty() || !t.empty()) return std::nullopt;
    }
  }
  out.type = detail::lower(type);
  // rest starts at the semicolon itself, so each round of the loop can demand one before the next
  // parameter.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  for (;;) {
    rest = skipBlanks(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest = skipBlanks(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";"
    std::string key = detail::lower(takeToken(rest));
    if (key.empty()) return std::nullopt;
    rest = skipBlanks(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = skipBlanks(rest.substr(1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      auto q = takeQuoted(rest);
      if (!q) return std::nullopt;
      value = std::move(*q);
    } else {
      auto t = takeToken(rest);
      if (t.empty()) return std::nullopt;
      value = std::string(t);
    }
    // With two values for one name there would be no telling which one counts, so the value is
    // refused.
    if (out.param(key)) return std::nullopt;  // given twice
    out.params.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

bool validBoundary(std::string_view b) {
  // Blanks after a boundary are skipped as padding, so a boundary ending in one could not be
  // recognized.
  if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') return false;
  return std::all_of(b.begin(), b.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// The last element of a slash-separated path, as a file name without its
// directories; "" when there is none (a name of slashes only).
std::string baseName(std::string_view f) {
  while (!f.empty() && f.back() == '/') f.remove_suffix(1);
  // "a/b/" has become "a/b" here and yields "b". A backslash is not a separator and stays in the
  // name.
  if (f.empty()) return "";
  auto slash = f.rfind('/');
  return std::string(slash == std::string_view::npos ? f : f.substr(slash + 1));
}

// A temporary file being written.
class TempWriter {
 public:
  // path refers to the tempPath_ of the MultipartFile being filled, so that object must outlive
  // the writer.
  TempWriter(const std::filesystem::path& dir, std::filesystem::path& path) : path_(path) {
    std::error_code ec;
    std::filesystem::path d = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
    if (ec) throw MultipartError("multipart: temporary directory: " + ec.message());
    std::string pattern = (d / "velora-multipart-XXXXXX").string();
    // mkostemp replaces the X characters in the string's own buffer, which afterwards holds the
    // real name.
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw MultipartError(std::string("multipart: creating a temporary file: ") + std::strerror(errno));
    // Set as soon as the file exists: if a later write throws, the destructor of MultipartFile
    // still finds the path and removes the file.
    path_ = pattern;  // the owner removes it from now on
    ::fchmod(fd_, 0600);
    buf_.reserve(kWriteBuffer);
  }
  ~TempWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  void write(std::string_view d) {
    // What is buffered goes out first, so the bytes keep their order. With 60000 held and 10000
    // arriving, 70000 exceeds 65536: the buffer is drained and then takes the 10000. Pieces as
    // large as the buffer skip it.
    if (buf_.size() + d.size() > kWriteBuffer) drain();
    if (d.size() >= kWriteBuffer)
      writeAll(d);
    else
      buf_.append(d);
  }
  // Must be called for a complete file; the destructor closes the descriptor but does not write
  // what is still buffered.
  void finish() {
    drain();
    // Cleared before the close, so the destructor does not close the same number again when fail()
    // throws. The result of close is checked because some file systems report write errors only
    // there.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) fail();
  }

 private:
  void drain() {
    writeAll(buf_);
    buf_.clear();
  }
  void writeAll(std::string_view d) {
    // write may accept fewer bytes than offered or be interrupted, so the loop goes on with the
    // rest. A result of 0 counts as a failure, or it could spin forever.
    while (!d.empty()) {
      ssize_t n = ::write(fd_, d.data(), d.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail();
      d.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  [[noreturn]] void fail() { throw MultipartError(std::string("multipart: writing a temporary file: ") + std::strerror(errno)); }

  std::filesystem::path& path_;
  int fd_ = -1;
  std::string buf_;
};

void removeTemp(const std::filesystem::path& p) {
  // The result of unlink is ignored, since this runs from a destructor and has nobody to report
  // to.
  if (!p.empty()) ::unlink(p.c_str());
}

}  // namespace

// ---- MultipartFile ----

MultipartFile::Reader::Reader(Reader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), mem_(std::move(o.mem_)), pos_(std::exchange(o.pos_, 0)) {}

MultipartFile::Reader& MultipartFile::Reader::operator=(Reader&& o) noexcept {
  // Without this check a self-move would close the very descriptor it is about to take.
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    mem_ = std::move(o.mem_);
    pos_ = std::exchange(o.pos_, 0);
  }
  return *this;
}

MultipartFile::Reader::~Reader() { close(); }

void MultipartFile::Reader::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting the descriptor makes repeated calls harmless; read and rewind throw afterwards.
  fd_ = -1;
  mem_.reset();
  pos_ = 0;
}

std::size_t MultipartFile::Reader::read(char* buf, std::size_t n) {
  // In memory pos_ keeps the position; for a file the descriptor's own offset does. Both ways
  // return 0 at the end, and a moved-from or closed Reader throws.
  if (mem_) {
    std::size_t k = std::min(n, mem_->size() - std::min(pos_, mem_->size()));
    std::memcpy(buf, mem_->data() + pos_, k);
    pos_ += k;
    return k;
  }
  if (fd_ < 0) throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor), "multipart: read");
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<std::size_t>(k);
    if (errno != EINTR) throw sysError("multipart: read");
  }
}

void MultipartFile::Reader::rewind() {
  if (mem_) {
    pos_ = 0;
    return;
  }
  if (fd_ < 0) throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor), "multipart: seek");
  if (::lseek(fd_, 0, SEEK_SET) != 0) throw sysError("multipart: seek");
}

// Removes the name only. A Reader already open keeps its descriptor, and on POSIX systems it can
// read on to the end.
MultipartFile::~MultipartFile() { removeTemp(tempPath_); }

// Each call makes a Reader with its own position. In-memory contents are shared rather than
// copied, so such a Reader stays usable after the file object is gone.
MultipartFile::Reader MultipartFile::open() const {
  Reader r;
  if (tempPath_.empty()) {
    // An empty string stands in for missing contents, because a Reader with neither memory nor a
    // descriptor counts as closed.
    r.mem_ = mem_ ? mem_ : std::make_shared<const std::string>();
    return r;
  }
  r.fd_ = ::open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (r.fd_ < 0) throw sysError("multipart: open " + tempPath_.string());
  return r;
}

// ---- MultipartForm ----

MultipartForm::MultipartForm() = default;
MultipartForm::~MultipartForm() = default;
// The form holds its files by pointer, so pointers obtained from file() and files() stay valid
// after a move and then belong to the new form.
MultipartForm::MultipartForm(MultipartForm&&) noexcept = default;
MultipartForm& MultipartForm::operator=(MultipartForm&&) noexcept = default;

std::string MultipartForm::value(std::string_view name) const {
  // Field names compare by exact case, and the first of several values wins.
  for (const auto& [k, v] : fields_)
    if (k == name) return v;
  return {};
}

bool MultipartForm::hasValue(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return f.first == name; });
}

std::vector<std::string> MultipartForm::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (k == name) out.push_back(v);
  return out;
}

const MultipartFile* MultipartForm::file(std::string_view name) const {
  // The pointer belongs to the form, whose destruction also removes the temporary file.
  for (const auto& f : files_)
    if (f->fieldName() == name) return f.get();
  return nullptr;
}

std::vector<const MultipartFile*> MultipartForm::files(std::string_view name) const {
  std::vector<const MultipartFile*> out;
  for (const auto& f : files_)
    if (f->fieldName() == name) out.push_back(f.get());
  return out;
}

std::vector<const MultipartFile*> MultipartForm::files() const {
  std::vector<const MultipartFile*> out;
  for (const auto& f : files_) out.push_back(f.get());
  return out;
}

// ---- the parser ----

// Reads the body through a window of kReadBuffer bytes (more when a part's
// header may be longer). A part's contents are searched for the delimiter
// (line break, "--", boundary) and handed on as they come, keeping back only
// the bytes that may begin a delimiter.
class MultipartParser {
 public:
  MultipartParser(Request& r, std::string_view boundary, const MultipartLimits& lim)
      : r_(r), lim_(lim), dash_("--" + std::string(boundary)) {
    // The window holds more than the header limit, so an overlong header is reported as such
    // before a full window stops fill(). lim_ is a reference, so the limits must outlive the
    // parser.
    buf_.resize(std::max(kReadBuffer, lim.maxPartHeaderBytes + 2));
  }

  // Alternates between a part's header and its contents until the closing delimiter. The form is
  // local, so when a limit or a syntax error throws, the files collected so far are destroyed and
  // their temporary files removed.
  MultipartForm run() {
    MultipartForm form;
    if (!findFirstBoundary()) return form;  // a closing delimiter first: no parts
    std::size_t parts = 0, fieldBytes = 0, fileMemory = 0;
    for (;;) {
      // Counts parts without a name too, although they are read and discarded.
      if (++parts > lim_.maxParts) throw MultipartError("multipart: too many parts");
      Headers h = readPartHeader();
      std::optional<ParamValue> cd;
      if (std::string v = h.get("Content-Disposition"); !v.empty()) cd = parseParamValue(v);
      const std::string* name = cd && cd->type == "form-data" ? cd->param("name") : nullptr;
      const std::string* filename = cd ? cd->param("filename") : nullptr;
      bool closed;
      if (!name || name->empty()) {
        closed = readContents([](std::string_view) {});
      } else if (!filename || filename->empty()) {
        std::string value;
        // Names count toward the total, so many empty fields cannot get around the limit.
        fieldBytes += name->size();
        closed = readContents([&](std::string_view d) {
          if (value.size() + d.size() > lim_.maxFieldSize)
            throw MultipartError("multipart: field \"" + *name + "\" is too large");
          fieldBytes += d.size();
          if (fieldBytes > lim_.maxFieldBytes) throw MultipartError("multipart: form fields are too large");
          value.append(d);
        });
        // Empty contents may never reach the sink, so a name that exceeds the total on its own is
        // caught here.
        if (fieldBytes > lim_.maxFieldBytes) throw MultipartError("multipart: form fields are too large");
        form.fields_.emplace_back(*name, std::move(value));
      } else {
        std::unique_ptr<MultipartFile> f(new MultipartFile());
        f->fieldName_ = *name;
        f->filename_ = baseName(*filename);
        std::size_t headerBytes = 0;
        for (const auto& [k, v] : h.all()) headerBytes += k.size() + v.size();
        // name and filename point into cd, which holds copies, so they survive this move.
        f->headers_ = std::move(h);
        // The headers stay in memory even when the contents go to disk, so they are charged to
        // maxMemory either way.
        fileMemory += headerBytes;
        std::string mem;
        std::optional<TempWriter> disk;
        closed = readContents([&](std::string_view d) {
          f->size_ += d.size();
          if (!disk) {
            // A file stays in memory while it fits both its own threshold and the total for all
            // files. With a threshold of 100, 80 bytes held and 30 arriving, the sum of 110 opens
            // a temporary file that receives the 80 and then the 30; everything later goes
            // straight to disk.
            if (mem.size() + d.size() <= lim_.fileMemoryThreshold && fileMemory + mem.size() + d.size() <= lim_.maxMemory) {
              mem.append(d);
              return;
            }
            disk.emplace(lim_.tempDir, f->tempPath_);
            disk->write(mem);
            // Swapping with an empty string releases the memory, which clear() would be free to
            // keep.
            std::string().swap(mem);
          }
          disk->write(d);
        });
        if (disk) {
          disk->finish();
        } else {
          // Charged once the part is complete, so the files that follow have less memory left.
          fileMemory += mem.size();
          f->mem_ = std::make_shared<const std::string>(std::move(mem));
        }
        form.files_.push_back(std::move(f));
      }
      if (closed) return form;
    }
  }

 private:
  // The view is valid until the next fill(), which moves the bytes. The parser therefore carries
  // offsets from pos_ across reads; those stay correct because pos_ moves along.
  std::string_view avail() const { return std::string_view(buf_.data() + pos_, end_ - pos_); }
  // Needs a preceding ensure(i + 1).
  char at(std::size_t i) const { return buf_[pos_ + i]; }

  // Reads more of the body; false at its end.
  bool fill() {
    if (eof_) return false;
    if (pos_ > 0) {
      // Shifts the unread bytes to the front to make room behind them.
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == buf_.size()) return false;  // only when a caller asks for more than the window
    std::size_t n;
    try {
      n = r_.readSome(buf_.data() + end_, buf_.size() - end_);
    } catch (const BodyError& e) {
      throw MultipartError(std::string("multipart: ") + e.what());
    }
    // The space asked for is never zero here, so 0 does mean the end of the body. eof_ then keeps
    // later calls from reading again.
    if (n == 0) {
      eof_ = true;
      return false;
    }
    end_ += n;
    return true;
  }
  // At least n bytes available; false when the body ends first.
  bool ensure(std::size_t n) {
    while (end_ - pos_ < n)
      if (!fill()) return false;
    return true;
  }
  [[noreturn]] static void early() { throw MultipartError("multipart: body ends before the closing delimiter"); }

  // Skips the preamble up to the first delimiter line; false when it is the
  // closing delimiter. A first line ending in a bare LF switches the form
  // to bare-LF line breaks.
  bool findFirstBoundary() {
    if (!ensure(dash_.size())) throw MultipartError("multipart: no boundary in the body");
    std::size_t at = 0;
    // At the very start a boundary needs no line break before it; further on the search demands a
    // newline.
    bool candidate = avail().substr(0, dash_.size()) == dash_;
    for (;;) {
      if (candidate) {
        switch (classifyFirst(at + dash_.size())) {
          case First::Close: return false;
          case First::Part: return true;
          case First::None: break;
        }
        // The line merely began like a delimiter. Steps past its first dash and searches on.
        pos_ += at + 1;
      }
      std::string needle = "\n" + dash_;
      for (;;) {
        auto s = avail();
        auto i = s.find(needle);
        if (i != std::string_view::npos) {
          at = i + 1;
          candidate = true;
          break;
        }
        // Keeps the last needle.size() - 1 bytes, since a needle may be split between two reads.
        // With the boundary "b" the needle has 4 bytes and 3 are kept.
        pos_ += s.size() - std::min(s.size(), needle.size() - 1);
        if (!fill()) throw MultipartError("multipart: no boundary in the body");
      }
    }
  }

  enum class First { None, Part, Close };
  // The rest of a line that began with the boundary, from offset k.
  First classifyFirst(std::size_t k) {
    if (ensure(k + 2) && at(k) == '-' && at(k + 1) == '-') {
      std::size_t j = skipPadding(k + 2);
      bool end = !ensure(j + 1);
      // A closing delimiter may be followed by the end of the body, an LF or a CRLF; other text
      // makes it an ordinary line.
      if (end || at(j) == '\n' || (at(j) == '\r' && ensure(j + 2) && at(j + 1) == '\n')) {
        pos_ += j;
        return First::Close;
      }
      return First::None;
    }
    std::size_t j = skipPadding(k);
    if (!ensure(j + 1)) early();
    if (at(j) == '\n') {
      // readContents builds its delimiter from nl_, so later delimiters are then searched with a
      // bare LF before them.
      nl_ = "\n";
      pos_ += j + 1;
      return First::Part;
    }
    if (at(j) == '\r' && ensure(j + 2) && at(j + 1) == '\n') {
      pos_ += j + 2;
      return First::Part;
    }
    return First::None;
  }

  // The offset after the blanks from offset k.
  std::size_t skipPadding(std::size_t k) {
    while (ensure(k + 1) && isBlank(at(k))) {
      if (++k > kMaxPadding + dash_.size() + 4) throw MultipartError("multipart: malformed delimiter line");
    }
    // The body may have ended at this offset, so callers check with ensure() before looking at the
    // byte.
    return k;
  }

  // A part's header lines up to the blank line. Lines may end in CRLF or a
  // bare LF; a line starting with a blank continues the one before.
  Headers readPartHeader() {
    Headers h;
    std::size_t budget = lim_.maxPartHeaderBytes;
    std::string lastName, lastValue;
    bool have = false;
    // A header is added only when the next line proves not to continue it.
    auto flush = [&] {
      if (have) h.add(lastName, detail::trim(lastValue));
      have = false;
    };
    for (;;) {
      std::size_t i;
      for (;;) {
        auto s = avail();
        i = s.find('\n');
        if (i != std::string_view::npos) break;
        // Without a line end in sight, more bytes than the budget already decide the matter, and
        // no further reading is needed.
        if (s.size() > budget) throw MultipartError("multipart: part header too long");
        if (!fill()) early();
      }
      if (i + 1 > budget) throw MultipartError("multipart: part header too long");
      // The budget is shared by all lines of the part, line ends included.
      budget -= i + 1;
      std::string_view line = avail().substr(0, i);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        pos_ += i + 1;
        flush();
        return h;
      }
      if (isBlank(line.front())) {
        if (!have) throw MultipartError("multipart: malformed part header");
        // Folded lines are joined by one blank: "X: a" followed by "  b" gives "a b".
        lastValue += ' ';
        lastValue += detail::trim(line);
      } else {
        flush();
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) throw MultipartError("multipart: malformed part header");
        std::string_view n = line.substr(0, colon);
        // The name must be a token, so a blank before the colon is refused as well.
        if (!std::all_of(n.begin(), n.end(), isTokenChar)) throw MultipartError("multipart: malformed part header");
        lastName = std::string(n);
        lastValue = std::string(line.substr(colon + 1));
        have = true;
      }
      pos_ += i + 1;
    }
  }

  // Hands a part's contents to sink up to the next delimiter; true when
  // that is the closing one.
  template <class Sink>
  bool readContents(Sink&& sink) {
    // The line break before the boundary belongs to the delimiter, so it is not handed on as
    // contents.
    const std::string delim = nl_ + dash_;
    for (;;) {
      auto s = avail();
      auto i = s.find(delim);
      if (i == std::string_view::npos) {
        // Holds back one byte less than a delimiter. With the boundary "b" that is 4 bytes, so of
        // 100 without a match 96 are handed on. The sink gets pieces of varying size, whose views
        // last for that call only.
        std::size_t n = s.size() - std::min(s.size(), delim.size() - 1);
        if (n > 0) sink(s.substr(0, n));
        pos_ += n;
        if (!fill()) early();
        continue;
      }
      if (i > 0) sink(s.substr(0, i));
      pos_ += i;
      std::size_t k = delim.size();
      if (!ensure(k + 1)) early();
      char c = at(k);
      // A single dash not followed by a second one falls through to the bottom and counts as
      // contents.
      if (c == '-') {
        if (!ensure(k + 2)) early();
        if (at(k + 1) == '-') {
          // Then the end of the body, or a line break before an epilogue.
          std::size_t j = skipPadding(k + 2);
          bool ok = !ensure(j + 1) || at(j) == '\n' || (at(j) == '\r' && ensure(j + 2) && at(j + 1) == '\n');
          if (!ok) throw MultipartError("multipart: malformed closing delimiter");
          // Whatever follows the closing delimiter stays unread.
          pos_ += j;
          return true;
        }
      } else if (isBlank(c) || c == '\r' || c == '\n') {
        std::size_t j = skipPadding(k);
        if (!ensure(j + nl_.size())) early();
        // The line must end the way the first one did: in a CRLF form a bare LF after the boundary
        // is an error.
        if (avail().substr(j, nl_.size()) != nl_) throw MultipartError("multipart: malformed delimiter line");
        pos_ += j + nl_.size();
        return false;
      }
      // The boundary text inside longer text: contents after all.
      sink(avail().substr(0, 1));
      // Advances by just the byte handed over, so the next search starts right behind it.
      pos_ += 1;
    }
  }

  Request& r_;
  const MultipartLimits& lim_;
  const std::string dash_;
  std::string nl_ = "\r\n";
  std::string buf_;
  // The unread bytes lie from pos_ up to end_, and pos_ <= end_ <= buf_.size() holds throughout.
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

// Checks the header before touching the body, so these errors leave it unread. The type is
// compared in lower case, while the boundary keeps its case because it must match the body byte
// for byte. Parsing consumes the body, so it must not have been read before.
MultipartForm parseMultipart(Request& r, const MultipartLimits& limits) {
  auto ct = parseParamValue(r.header("Content-Type"));
  if (!ct || ct->type != "multipart/form-data") throw MultipartError("multipart: request Content-Type isn't multipart/form-data");
  const std::string* boundary = ct->param("boundary");
  if (!boundary || boundary->empty()) throw MultipartError("multipart: no boundary in Content-Type");
  if (!validBoundary(*boundary)) throw MultipartError("multipart: invalid boundary");
  return MultipartParser(r, *boundary, limits).run();
}

}  // namespace velora::http
