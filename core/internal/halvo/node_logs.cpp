// Display logs: each display behind the box appends its log lines to a file
// of its own in "node-logs", which keeps the last hour (and a bounded size);
// a technician downloads them all as one zip.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "halvo/node_logs.hpp"

#include "halvo/manifest_road.hpp"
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

std::uint32_t le(const std::string& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The archive writer stamps every entry with a time; the bundle's entries
// carry none, so the time and date fields of each local and central header
// are cleared (no checksum covers them).
void zeroEntryTimes(std::string& zip) {
  if (zip.size() < 22 || zip.compare(zip.size() - 22, 4, "PK\x05\x06") != 0) return;
  const std::size_t eocd = zip.size() - 22;
  const std::uint32_t entries = le(zip, eocd + 10, 2);
  std::size_t pos = le(zip, eocd + 16, 4);
  for (std::uint32_t e = 0; e < entries; ++e) {
    if (pos + 46 > eocd || zip.compare(pos, 4, "PK\x01\x02") != 0) return;
    std::fill_n(zip.begin() + static_cast<std::ptrdiff_t>(pos + 12), 4, '\0');
    const std::size_t local = le(zip, pos + 42, 4);
    if (local + 30 <= pos && zip.compare(local, 4, "PK\x03\x04") == 0)
      std::fill_n(zip.begin() + static_cast<std::ptrdiff_t>(local + 10), 4, '\0');
    pos += 46 + le(zip, pos + 28, 2) + le(zip, pos + 30, 2) + le(zip, pos + 32, 2);
  }
}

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
  const std::string key = r.header("X-Display-Key");
  if (key.empty()) {
    plainFail(w, 401, "missing display key");
    return;
  }
  if (displayID.empty()) {
    plainFail(w, 400, "missing display id");
    return;
  }
  if (!road_.zoneOf(displayID, key)) {
    plainFail(w, 401, "unknown or revoked display key");
    return;
  }
  std::string body;
  try {
    body = r.readBody(kMaxUpload);
  } catch (const http::BodyError& e) {
    plainFail(w, 400, std::string("could not read body: ") + e.what());
    return;
  }
  if (blank(body)) {
    w.writeHeader(204);
    return;
  }
  const std::string dir = this->dir();
  if (!logging::mkdirAll(dir, 0755)) {
    plainFail(w, 500, fmt::format("could not create log directory: mkdir {}: {}", dir, std::strerror(errno)));
    return;
  }
  std::string path;
  try {
    path = resolvePath(dir, displayID, r.header("X-Device-Label"));
  } catch (const std::exception& e) {
    plainFail(w, 500, std::string("could not resolve log path: ") + e.what());
    return;
  }
  std::lock_guard lk(mu_);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    plainFail(w, 500, fmt::format("could not open log file: open {}: {}", path, std::strerror(errno)));
    return;
  }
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
      plainFail(w, 500, fmt::format("could not write log file: write {}: {}", path, std::strerror(err)));
      return;
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  try {
    trimFile(path, settings_.now(), settings_.NodeLogMaxBytes);
  } catch (const std::exception& e) {
    logging::info("HALVO: trimming node log for {}: {}", displayID, e.what());
  }
  w.writeHeader(204);
}

void DisplayLogs::serveBundle(http::ResponseWriter& w, http::Request&) {
  const std::string dir = this->dir();
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code dec;
    const std::string n = it->path().filename().string();
    if (it->is_directory(dec) || n.size() < 4 || n.compare(n.size() - 4, 4, ".log") != 0) continue;
    names.push_back(n);
  }
  if (ec == std::errc::no_such_file_or_directory) {
    plainFail(w, 404, "no node logs received yet");
    return;
  }
  if (ec) {
    plainFail(w, 500, fmt::format("could not list node logs: open {}: {}", dir, ec.message()));
    return;
  }
  std::sort(names.begin(), names.end());

  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &zerr);
  zip_t* za = out ? zip_open_from_source(out, ZIP_TRUNCATE, &zerr) : nullptr;
  if (!za) {
    if (out) zip_source_free(out);
    plainFail(w, 500, std::string("could not list node logs: zip: ") + zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return;
  }
  zip_source_keep(out);
  int added = 0;
  for (const auto& n : names) {
    std::ifstream in(fs::path(dir) / n, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) continue;
    std::string data = ss.str();
    void* copy = std::malloc(data.empty() ? 1 : data.size());
    if (!copy) continue;
    std::memcpy(copy, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(za, copy, data.size(), 1);
    if (!src) {
      std::free(copy);
      continue;
    }
    zip_int64_t idx = zip_file_add(za, n.c_str(), src, ZIP_FL_ENC_GUESS);
    if (idx < 0) {
      zip_source_free(src);
      continue;
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
    ++added;
  }
  std::string archive;
  if (zip_close(za) != 0) {
    zip_discard(za);
    added = 0;
  } else if (added > 0 && zip_source_open(out) == 0) {
    char buf[64 * 1024];
    zip_int64_t n;
    while ((n = zip_source_read(out, buf, sizeof buf)) > 0) archive.append(buf, static_cast<std::size_t>(n));
    zip_source_close(out);
  }
  zip_source_free(out);
  zip_error_fini(&zerr);
  // With no entry the archive is the end record alone.
  if (added == 0 || archive.empty()) archive = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  zeroEntryTimes(archive);

  w.header().set("Content-Type", "application/zip");
  w.header().set("Content-Disposition", "attachment; filename=\"node-logs.zip\"");
  w.writeHeader(200);
  for (std::size_t off = 0; off < archive.size(); off += 4096)
    w.write(std::string_view(archive).substr(off, 4096));
}

}  // namespace velora::halvo
