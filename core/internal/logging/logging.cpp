#include "logging/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include <date/date.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace velora::logging {

namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S.%f %v";
constexpr std::size_t kKeepOlder = 19;

// Writes each formatted line with one write(2) call (retrying short writes),
// so lines of concurrent writers never interleave and nothing is buffered.
class FdSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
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

struct LogFile::Attached {
  int fd;
  std::shared_ptr<FdSink> sink;
};

void init() { state(); }

void write(std::string_view message) { state().main->info("{}", trimNewline(message)); }

void writeConsole(std::string_view message) { state().console->info("{}", trimNewline(message)); }

void fatalLine(std::string_view message) {
  write(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

LogFile::LogFile(int fd, std::string path) : path_(std::move(path)) {
  auto sink = std::make_shared<FdSink>(fd);
  sink->set_pattern(kPattern);
  attached_ = std::make_shared<Attached>(Attached{fd, sink});
  state().all->add_sink(sink);
}

LogFile::~LogFile() { close(); }

void LogFile::close() {
  if (!attached_) return;
  state().all->remove_sink(attached_->sink);
  ::close(attached_->fd);
  attached_.reset();
}

std::string logFileName(std::string_view mode, std::string_view version, timeutil::Instant start) {
  auto secs = std::chrono::floor<std::chrono::seconds>(start.tp);
  return fmt::format("velora-{}-v{}-{}.log", mode, version, date::format("%Y%m%d-%H%M%S", secs));
}

bool mkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return false;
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
  // Someone else may have made it in between.
  return ::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void pruneOldLogFiles(const std::string& dataDir, std::string_view mode) {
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
        name.compare(name.size() - 4, 4, ".log") != 0) {
      continue;
    }
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    entries.push_back({name, st.st_mtim});
  }
  std::sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
    if (a.modTime.tv_sec != b.modTime.tv_sec) return a.modTime.tv_sec > b.modTime.tv_sec;
    return a.modTime.tv_nsec > b.modTime.tv_nsec;
  });
  for (std::size_t i = kKeepOlder; i < entries.size(); i++) {
    ::unlink(config::joinPath(dataDir, entries[i].name).c_str());
  }
}

std::unique_ptr<LogFile> openVersionedLogFile(const config::Config& cfg, std::string_view version) {
  if (!mkdirAll(cfg.DataDir, 0755)) return nullptr;
  pruneOldLogFiles(cfg.DataDir, cfg.Mode);
  std::string path = config::joinPath(cfg.DataDir, logFileName(cfg.Mode, version, timeutil::Instant::now()));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  return std::make_unique<LogFile>(fd, path);
}

}  // namespace velora::logging
