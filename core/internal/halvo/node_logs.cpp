// Display logs: each display behind the box appends its log lines to a file
// of its own in "node-logs", which keeps the last hour (and a bounded size,
// with a bound on all files together); a technician with the box's log token
// downloads them all as one zip, written as each file is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "halvo/node_logs.hpp"

#include "halvo/manifest_road.hpp"
#include "halvo/refusal.hpp"
#include "http/http.hpp"
#include "logging/logging.hpp"

namespace velora::halvo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxUpload = 4u << 20;
constexpr std::size_t kMaxLine = 1u << 20;

bool fileNameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

std::string cleanName(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (!fileNameChar(static_cast<unsigned char>(c))) c = '_';
  return out;
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

void put16(std::string& b, std::uint32_t v) {
  b += static_cast<char>(v & 0xff);
  b += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// A zip archive written front to back into a sink, one entry at a time:
// each entry's checksum and sizes follow its data in a data descriptor, so
// nothing but the central directory (a few dozen bytes an entry) is held.
// Entries carry their name and the Deflate method only: no time, no extra
// field, no comment. Without the 64-bit extension the archive holds at most
// 65,535 entries and 4 GiB.
class ZipStream {
 public:
  explicit ZipStream(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}

  // Whether an entry of about size bytes still fits the archive.
  bool fits(std::uint64_t size) const {
    // Deflate grows bytes it cannot compress by a few per 16 KiB block.
    const std::uint64_t most = size + size / 1024 + 1024;
    return entries_ < 0xffff && offset_ + most + central_.size() + (1u << 16) < 0xffffffffu;
  }

  // Adds the bytes of fd as the entry name. False (and nothing written)
  // when the compressor cannot start; a read that fails part way ends the
  // entry with the bytes read so far (err says why). The sink's exceptions
  // pass.
  bool add(const std::string& name, int fd, std::string* err) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      *err = "the compressor did not start";
      return false;
    }
    std::unique_ptr<z_stream, int (*)(z_stream*)> end(&zs, deflateEnd);
    const std::uint64_t local = offset_;
    std::string head;
    put32(head, 0x04034b50);
    put16(head, 20);      // version needed: Deflate
    put16(head, 0x0008);  // sizes and checksum in the data descriptor
    put16(head, 8);       // Deflate
    put32(head, 0);       // no time, no date
    put32(head, 0);       // checksum,
    put32(head, 0);       // compressed and
    put32(head, 0);       // uncompressed size follow the data
    put16(head, static_cast<std::uint32_t>(name.size()));
    put16(head, 0);
    head += name;
    emit(head);

    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    std::uint64_t in = 0, out = 0;
    std::string inBuf(64 * 1024, '\0'), outBuf(64 * 1024, '\0');
    bool eof = false;
    while (!eof) {
      ssize_t n = ::read(fd, inBuf.data(), inBuf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) *err = std::strerror(errno);
      if (n <= 0) {
        eof = true;
        n = 0;
      }
      crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(inBuf.data()), static_cast<uInt>(n)));
      in += static_cast<std::uint64_t>(n);
      zs.next_in = reinterpret_cast<Bytef*>(inBuf.data());
      zs.avail_in = static_cast<uInt>(n);
      int rc;
      do {
        zs.next_out = reinterpret_cast<Bytef*>(outBuf.data());
        zs.avail_out = static_cast<uInt>(outBuf.size());
        rc = deflate(&zs, eof ? Z_FINISH : Z_NO_FLUSH);
        const std::size_t made = outBuf.size() - zs.avail_out;
        out += made;
        if (made > 0) emit(std::string_view(outBuf.data(), made));
      } while (zs.avail_out == 0 || (eof && rc == Z_OK));
    }
    std::string desc;
    put32(desc, 0x08074b50);
    put32(desc, crc);
    put32(desc, static_cast<std::uint32_t>(out));
    put32(desc, static_cast<std::uint32_t>(in));
    emit(desc);

    std::string& c = central_;
    put32(c, 0x02014b50);
    put16(c, 20);  // made by: version 2.0
    put16(c, 20);
    put16(c, 0x0008);
    put16(c, 8);
    put32(c, 0);
    put32(c, crc);
    put32(c, static_cast<std::uint32_t>(out));
    put32(c, static_cast<std::uint32_t>(in));
    put16(c, static_cast<std::uint32_t>(name.size()));
    put16(c, 0);  // extra field
    put16(c, 0);  // comment
    put16(c, 0);  // disk
    put16(c, 0);  // internal attributes
    put32(c, 0);  // external attributes
    put32(c, static_cast<std::uint32_t>(local));
    c += name;
    ++entries_;
    return true;
  }

  // The central directory and the end record.
  void finish() {
    const std::uint64_t at = offset_;
    const std::size_t size = central_.size();
    std::string tail;
    tail.swap(central_);
    put32(tail, 0x06054b50);
    put16(tail, 0);
    put16(tail, 0);
    put16(tail, entries_);
    put16(tail, entries_);
    put32(tail, static_cast<std::uint32_t>(size));
    put32(tail, static_cast<std::uint32_t>(at));
    put16(tail, 0);
    emit(tail);
  }

 private:
  void emit(std::string_view b) {
    sink_(b);
    offset_ += b.size();
  }

  std::function<void(std::string_view)> sink_;
  std::uint64_t offset_ = 0;
  std::uint32_t entries_ = 0;
  std::string central_;
};

}  // namespace

DisplayLogs::DisplayLogs(const Settings& settings, ManifestRoad& road) : settings_(settings), road_(road) {}

std::string DisplayLogs::dir() const { return (fs::path(settings_.DataDir) / "node-logs").string(); }

std::string DisplayLogs::resolvePath(const std::string& dir, const std::string& displayID, const std::string& label) {
  const std::string file = cleanName(displayID) + ".log";
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code dec;
    if (it->is_directory(dec)) continue;
    names.push_back(it->path().filename().string());
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw std::runtime_error(fmt::format("open {}: {}", dir, ec.message()));
  std::sort(names.begin(), names.end());
  // The display's own unlabelled file first, so that a labelled file of
  // another display whose ID ends the same way does not take its lines.
  for (const auto& n : names)
    if (n == file) return (fs::path(dir) / n).string();
  const std::string tail = "_" + file;
  for (const auto& n : names)
    if (n.size() > tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0)
      return (fs::path(dir) / n).string();
  std::string l = cleanName(label);
  auto first = l.find_first_not_of('_');
  l = first == std::string::npos ? "" : l.substr(first, l.find_last_not_of('_') - first + 1);
  if (l.size() > 60) l.resize(60);
  return (fs::path(dir) / (l.empty() ? file : l + "_" + file)).string();
}

std::optional<Clock::time_point> DisplayLogs::lineTimestamp(std::string_view line) {
  // "[" yyyy-mm-dd "T" [0-9:.]+ "Z" "]"
  auto digits = [&](std::size_t at, std::size_t n) {
    if (line.size() < at + n) return false;
    for (std::size_t i = at; i < at + n; ++i)
      if (line[i] < '0' || line[i] > '9') return false;
    return true;
  };
  if (line.size() < 14 || line[0] != '[' || !digits(1, 4) || line[5] != '-' || !digits(6, 2) || line[8] != '-' ||
      !digits(9, 2) || line[11] != 'T')
    return std::nullopt;
  std::size_t i = 12;
  while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') || line[i] == ':' || line[i] == '.')) ++i;
  if (i == 12 || i + 1 >= line.size() || line[i] != 'Z' || line[i + 1] != ']') return std::nullopt;
  return parseRFC3339(line.substr(1, i));
}

void DisplayLogs::trimFile(const std::string& path, Clock::time_point now, std::uint64_t maxBytes) {
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("open {}: {}", path, std::strerror(errno)));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw std::runtime_error(fmt::format("read {}: failed", path));
    text = ss.str();
  }
  const auto cutoff = now - std::chrono::hours(1);
  std::deque<std::string_view> kept;
  std::uint64_t keptBytes = 0;
  std::string longLine;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + pos, end - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      longLine = fmt::format("a line of {} bytes is longer than {} bytes", line.size(), kMaxLine);
      break;
    }
    auto t = lineTimestamp(line);
    if (t && *t < cutoff) continue;
    kept.push_back(line);
    keptBytes += line.size() + 1;
  }
  std::string out;
  if (!longLine.empty()) {
    // Lines cannot be told apart by age here; the size bound still holds:
    // the file keeps its newest bytes from a line start.
    if (text.size() <= maxBytes) throw std::runtime_error(longLine);
    std::size_t from = text.size() - maxBytes;
    auto nl = text.find('\n', from == 0 ? 0 : from - 1);
    if (nl != std::string::npos && nl + 1 < text.size()) from = std::max(from, nl + 1);
    out = text.substr(from);
  } else {
    // The oldest lines go first when the rest still exceeds the bound.
    while (keptBytes > maxBytes && !kept.empty()) {
      keptBytes -= kept.front().size() + 1;
      kept.pop_front();
    }
    out.reserve(keptBytes);
    for (auto l : kept) {
      out.append(l);
      out += '\n';
    }
  }
  const std::string tmp = path + ".trim";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  // The owner's alone, also over a file left behind with a wider mode.
  ::fchmod(fd, 0600);
  std::size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error(fmt::format("write {}: {}", tmp, std::strerror(err)));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error(fmt::format("rename {}: {}", path, std::strerror(err)));
  }
  if (!longLine.empty()) throw std::runtime_error(longLine + "; kept the newest " + std::to_string(out.size()) +
                                                  " bytes");
}

void DisplayLogs::serveUpload(http::ResponseWriter& w, http::Request& r, const std::string& displayID) {
  answeringRefusals(w, [&] {
    const std::string key = r.header("X-Display-Key");
    if (key.empty()) throw Refusal(RefusalKind::Unauthorized, kMissingDisplayKey);
    if (displayID.empty()) throw Refusal(RefusalKind::BadInput, "missing display id");
    if (!road_.zoneOf(displayID, key)) throw Refusal(RefusalKind::Unauthorized, kUnknownDisplayKey);
    std::string body;
    try {
      body = r.readBody(kMaxUpload);
    } catch (const http::BodyError& e) {
      throw Refusal(RefusalKind::BadInput, fmt::format("could not read body: {}", e.what()));
    }
    if (blank(body)) {
      w.writeHeader(204);
      return;
    }
    const std::string dir = this->dir();
    if (!logging::mkdirAll(dir, 0755))
      throw Refusal(RefusalKind::Failed,
                    fmt::format("could not create log directory: mkdir {}: {}", dir, std::strerror(errno)));
    std::string path;
    try {
      path = resolvePath(dir, displayID, r.header("X-Device-Label"));
    } catch (const std::exception& e) {
      throw Refusal(RefusalKind::Failed, fmt::format("could not resolve log path: {}", e.what()));
    }
    std::lock_guard lk(mu_);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
      throw Refusal(RefusalKind::Failed,
                    fmt::format("could not open log file: open {}: {}", path, std::strerror(errno)));
    // A display's log is the box owner's alone, like the box's own logs.
    ::fchmod(fd, 0600);
    if (body.back() != '\n') body += '\n';
    std::size_t off = 0;
    while (off < body.size()) {
      ssize_t n = ::write(fd, body.data() + off, body.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        throw Refusal(RefusalKind::Failed,
                      fmt::format("could not write log file: write {}: {}", path, std::strerror(err)));
      }
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
    try {
      trimFile(path, settings_.now(), std::min(settings_.NodeLogMaxBytes, settings_.NodeLogTotalMaxBytes));
    } catch (const std::exception& e) {
      logging::info("HALVO: trimming node log for {}: {}", displayID, e.what());
    }
    keepTotalBound(dir, path);
    w.writeHeader(204);
  });
}

void DisplayLogs::keepTotalBound(const std::string& dir, const std::string& written) {
  struct logFile {
    fs::path path;
    std::uint64_t bytes;
    fs::file_time_type written;
  };
  std::vector<logFile> files;
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec) || it->path().extension() != ".log") continue;
    const auto bytes = it->file_size(fec);
    if (fec) continue;
    const auto when = it->last_write_time(fec);
    if (fec) continue;
    files.push_back({it->path(), bytes, when});
    total += bytes;
  }
  const std::uint64_t bound = settings_.NodeLogTotalMaxBytes;
  if (total <= bound) return;
  std::sort(files.begin(), files.end(), [](const logFile& a, const logFile& b) {
    return a.written != b.written ? a.written < b.written : a.path < b.path;
  });
  for (const auto& f : files) {
    if (total <= bound) break;
    if (f.path == fs::path(written)) continue;
    std::error_code rec;
    if (!fs::remove(f.path, rec) || rec) {
      logging::info("HALVO: node logs hold {} bytes, more than their bound of {}: could not remove {}: {}", total, bound,
                    f.path.filename().string(), rec ? rec.message() : "gone");
      continue;
    }
    total -= f.bytes;
    logging::info("HALVO: node logs held more than their bound of {} bytes: removed {} ({} bytes), the log written "
                  "longest ago",
                  bound, f.path.filename().string(), f.bytes);
  }
}

void DisplayLogs::requireBundleToken(const http::Request& r) const {
  if (settings_.NodeLogsTokenHash.empty())
    throw Refusal(RefusalKind::Forbidden,
                  "the node-log bundle is not served by this box: it needs a token (VELORA_RELAY_NODE_LOGS_TOKEN)");
  const std::string header = r.header("Authorization");
  std::string_view auth = header;
  constexpr std::string_view scheme = "bearer ";
  const bool bearer = auth.size() > scheme.size() &&
                      std::equal(scheme.begin(), scheme.end(), auth.begin(), [](char a, char b) {
                        return a == std::tolower(static_cast<unsigned char>(b));
                      });
  if (!bearer)
    throw Refusal(RefusalKind::Unauthorized, "missing node-log token (Authorization: Bearer <token>)",
                  {{"WWW-Authenticate", "Bearer"}});
  auth.remove_prefix(scheme.size());
  while (!auth.empty() && auth.front() == ' ') auth.remove_prefix(1);
  while (!auth.empty() && auth.back() == ' ') auth.remove_suffix(1);
  if (!displayKeyMatches(auth, settings_.NodeLogsTokenHash))
    throw Refusal(RefusalKind::Unauthorized, "wrong node-log token", {{"WWW-Authenticate", "Bearer"}});
}

void DisplayLogs::serveBundle(http::ResponseWriter& w, http::Request& r) {
  answeringRefusals(w, [&] {
    requireBundleToken(r);
    // A bundle reads every log file; a second one waits for nobody.
    if (bundling_.exchange(true))
      throw Refusal(RefusalKind::Unavailable, "another node-log bundle is being sent; try again once it has finished",
                    {{"Retry-After", "10"}});
    struct release {
      std::atomic<bool>& busy;
      ~release() { busy = false; }
    } done{bundling_};

    const std::string dir = this->dir();
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code dec;
      const std::string n = it->path().filename().string();
      if (it->is_directory(dec) || n.size() < 4 || n.compare(n.size() - 4, 4, ".log") != 0) continue;
      names.push_back(n);
    }
    if (ec == std::errc::no_such_file_or_directory) throw Refusal(RefusalKind::NotFound, "no node logs received yet");
    if (ec)
      throw Refusal(RefusalKind::Failed, fmt::format("could not list node logs: open {}: {}", dir, ec.message()));
    std::sort(names.begin(), names.end());

    w.header().set("Content-Type", "application/zip");
    w.header().set("Content-Disposition", "attachment; filename=\"node-logs.zip\"");
    w.writeHeader(200);
    // Written as it is made: the connection sends it on (chunked) and the
    // writes wait while the client is behind.
    ZipStream zip([&w](std::string_view b) { w.write(b); });
    for (const auto& n : names) {
      const std::string path = (fs::path(dir) / n).string();
      // A trim renames a new file over the old one: the open file stays whole.
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!zip.fits(static_cast<std::uint64_t>(st.st_size))) {
        logging::info("HALVO: node-log bundle: {} and the files after it left out, the archive is full", n);
        break;
      }
      std::string err;
      if (!zip.add(n, fd, &err) || !err.empty()) logging::info("HALVO: node-log bundle: {}: {}", n, err);
    }
    zip.finish();
  });
}

}  // namespace velora::halvo
