#include "logging/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <vector>

#include <date/date.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace velora::logging {

namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S.%f %v";

// Writes a whole line with one write(2) call (retrying short writes), so
// lines of concurrent writers never interleave and nothing is buffered. The
// bytes written.
std::size_t writeLine(int fd, const char* p, std::size_t left) {
  std::size_t done = 0;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    done += static_cast<std::size_t>(n);
    left -= static_cast<std::size_t>(n);
  }
  return done;
}

class FdSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    writeLine(fd_, buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  int fd_;
};

struct State {
  std::shared_ptr<FdSink> stderrSink = std::make_shared<FdSink>(2);
  std::shared_ptr<spdlog::sinks::dist_sink_mt> all = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::logger> main;
  std::shared_ptr<spdlog::logger> console;

  State() {
    stderrSink->set_pattern(kPattern);
    all->add_sink(stderrSink);
    main = std::make_shared<spdlog::logger>("velora", all);
    console = std::make_shared<spdlog::logger>("velora-console", stderrSink);
    for (auto* l : {&main, &console}) {
      (*l)->set_level(spdlog::level::info);
      (*l)->flush_on(spdlog::level::info);
    }
    // Lines that libraries write through spdlog's default logger take the
    // same way and format.
    spdlog::set_default_logger(main);
  }
};

// Never destroyed: threads may still log while the process ends.
State& state() {
  static State* s = new State();
  return *s;
}

// A line ends with exactly one newline, which the pattern adds.
std::string_view trimNewline(std::string_view m) {
  if (!m.empty() && m.back() == '\n') m.remove_suffix(1);
  return m;
}

}  // namespace

// The log file's writer: the lines of one start, going on in a new file
// when the current one is full.
class LogFile::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  Sink(int fd, std::string path, std::string dataDir, std::string mode, std::string version, LogFileBounds bounds)
      : fd_(fd),
        path_(std::move(path)),
        dataDir_(std::move(dataDir)),
        mode_(std::move(mode)),
        version_(std::move(version)),
        bounds_(bounds) {
    set_pattern(kPattern);
    struct stat st {};
    if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
  }

  std::string path() {
    std::lock_guard<std::mutex> lk(mutex_);
    return path_;
  }
  void closeFile() {
    std::lock_guard<std::mutex> lk(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (fd_ < 0) return;
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (size_ > 0 && size_ + buf.size() > bounds_.maxFileBytes && size_ >= retryAt_) next();
    size_ += writeLine(fd_, buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  // Goes on in a new file and removes the oldest files of the mode beyond
  // the bound. When no new file can be made the current one stays, and the
  // next try waits for another file's worth of lines.
  void next() {
    const std::string stamp = logFileName(mode_, version_, timeutil::Instant::now());
    const std::string base = stamp.substr(0, stamp.size() - 4);  // without ".log"
    for (int n = 1; n <= 1000; n++) {
      const std::string name = n == 1 ? stamp : fmt::format("{}.{}.log", base, n);
      const std::string path = config::joinPath(dataDir_, name);
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        break;
      }
      ::close(fd_);
      fd_ = fd;
      path_ = path;
      size_ = 0;
      retryAt_ = 0;
      pruneOldLogFiles(dataDir_, mode_, bounds_.keepFiles > 0 ? bounds_.keepFiles - 1 : 0, name);
      return;
    }
    retryAt_ = size_ + bounds_.maxFileBytes;
  }

  int fd_;
  std::string path_;
  const std::string dataDir_, mode_, version_;
  const LogFileBounds bounds_;
  std::uint64_t size_ = 0;
  std::uint64_t retryAt_ = 0;
};

void init() { state(); }

void write(std::string_view message) { state().main->info("{}", trimNewline(message)); }

void writeConsole(std::string_view message) { state().console->info("{}", trimNewline(message)); }

void fatalLine(std::string_view message) {
  write(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

LogFile::LogFile(int fd, std::string path)
    : LogFile(fd, std::move(path), "", "", "", LogFileBounds{std::numeric_limits<std::uint64_t>::max(), 0}) {}

LogFile::LogFile(int fd, std::string path, std::string dataDir, std::string mode, std::string version,
                 LogFileBounds bounds)
    : sink_(std::make_shared<Sink>(fd, std::move(path), std::move(dataDir), std::move(mode), std::move(version),
                                   bounds)),
      attached_(true) {
  state().all->add_sink(sink_);
}

LogFile::~LogFile() { close(); }

std::string LogFile::path() const { return sink_->path(); }

void LogFile::close() {
  if (!attached_) return;
  state().all->remove_sink(sink_);
  sink_->closeFile();
  attached_ = false;
}

std::string logFileName(std::string_view mode, std::string_view version, timeutil::Instant start) {
  auto secs = std::chrono::floor<std::chrono::seconds>(start.tp);
  return fmt::format("velora-{}-v{}-{}.log", mode, version, date::format("%Y%m%d-%H%M%S", secs));
}

bool mkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) {
    errno = ENOENT;
    return false;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  auto slash = d.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (!mkdirAll(d.substr(0, slash), mode)) return false;
  }
  if (::mkdir(d.c_str(), static_cast<mode_t>(mode)) == 0) return true;
  // Someone else may have made it in between; otherwise errno stays the
  // cause that mkdir gave.
  const int err = errno;
  if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  errno = err;
  return false;
}

std::optional<std::string> writableFolder(const std::string& dir) {
  if (!mkdirAll(dir, 0755)) return fmt::format("mkdir {}: {}", dir, std::strerror(errno));
  const std::string probe = config::joinPath(dir, fmt::format(".velora-write-probe-{}", ::getpid()));
  ::unlink(probe.c_str());  // left by an earlier process of this number
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fmt::format("create {}: {}", probe, std::strerror(errno));
  const char byte = '\n';
  std::optional<std::string> failed;
  if (::write(fd, &byte, 1) != 1) failed = fmt::format("write {}: {}", probe, std::strerror(errno));
  if (::close(fd) != 0 && !failed) failed = fmt::format("close {}: {}", probe, std::strerror(errno));
  if (::unlink(probe.c_str()) != 0 && !failed) failed = fmt::format("remove {}: {}", probe, std::strerror(errno));
  return failed;
}

namespace {

// Where a log file stands among files of the same modification time: its
// name without ".log" and without the number ".N" that a file begun within
// the same second as an earlier one carries, then that number (1 without).
std::pair<std::string, int> nameOrder(const std::string& name) {
  std::string stem = name.substr(0, name.size() - 4);
  const auto dot = stem.rfind('.');
  const auto dash = stem.rfind('-');
  if (dot == std::string::npos || (dash != std::string::npos && dot < dash)) return {stem, 1};
  const std::string digits = stem.substr(dot + 1);
  if (digits.empty() || digits.size() > 6 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {stem, 1};
  return {stem.substr(0, dot), std::stoi(digits)};
}

}  // namespace

void pruneOldLogFiles(const std::string& dataDir, std::string_view mode, std::size_t keepOlder,
                      std::string_view keepName) {
  namespace fs = std::filesystem;
  struct LogEntry {
    std::string name;
    struct timespec modTime;
  };
  const std::string prefix = "velora-" + std::string(mode) + "-v";
  std::vector<LogEntry> entries;
  if (dataDir.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(dataDir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& e = *it;
    std::string name = e.path().filename().string();
    if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".log") != 0 || name == keepName) {
      continue;
    }
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    entries.push_back({name, st.st_mtim});
  }
  // Newest first; files written within one tick of the clock go by name.
  std::sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
    if (a.modTime.tv_sec != b.modTime.tv_sec) return a.modTime.tv_sec > b.modTime.tv_sec;
    if (a.modTime.tv_nsec != b.modTime.tv_nsec) return a.modTime.tv_nsec > b.modTime.tv_nsec;
    return nameOrder(a.name) > nameOrder(b.name);
  });
  for (std::size_t i = keepOlder; i < entries.size(); i++) {
    ::unlink(config::joinPath(dataDir, entries[i].name).c_str());
  }
}

std::unique_ptr<LogFile> openVersionedLogFile(const config::Config& cfg, std::string_view version,
                                              LogFileBounds bounds) {
  if (!mkdirAll(cfg.DataDir, 0755)) return nullptr;
  pruneOldLogFiles(cfg.DataDir, cfg.Mode, bounds.keepFiles > 0 ? bounds.keepFiles - 1 : 0);
  std::string path = config::joinPath(cfg.DataDir, logFileName(cfg.Mode, version, timeutil::Instant::now()));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // The owner's alone, also when an earlier start made it with a wider mode.
  ::fchmod(fd, 0600);
  return std::make_unique<LogFile>(fd, path, cfg.DataDir, cfg.Mode, std::string(version), bounds);
}

std::string errorText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace velora::logging
