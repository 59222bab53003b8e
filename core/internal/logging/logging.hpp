#pragma once
// The process logger: every line begins with the local date and time to the
// microsecond ("2026/03/01 14:05:09.123456 message") and goes to standard
// error and, once it is open, to the per-start log file.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "config/config.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::logging {

// Sets the logger up (standard error only). Logging before calling it works
// too; main calls it first.
void init();

// One line to standard error and the log file.
void write(std::string_view message);
// One line to standard error only, never into the log file: for lines that
// show a password or a key.
void writeConsole(std::string_view message);
// Writes the line, then ends the process with status 1 (nothing else runs).
[[noreturn]] void fatalLine(std::string_view message);

template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  write(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void console(fmt::format_string<Args...> f, Args&&... args) {
  writeConsole(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... args) {
  fatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// The open per-start log file. While it is open every logged line (console
// lines excepted) is appended to it; closing detaches it from the logger.
class LogFile {
 public:
  LogFile(int fd, std::string path);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  const std::string& path() const { return path_; }
  void close();

 private:
  struct Attached;
  std::string path_;
  std::shared_ptr<Attached> attached_;
};

// "velora-<mode>-v<version>-<yyyymmdd-hhmmss>.log", the time in UTC.
std::string logFileName(std::string_view mode, std::string_view version, timeutil::Instant start);

// Creates the data directory (0755, with parents), prunes the older log
// files of the mode, opens (appending, created 0644) this start's log file
// and attaches it to the logger. Nothing, and no message, when the
// directory or the file cannot be made.
std::unique_ptr<LogFile> openVersionedLogFile(const config::Config& cfg, std::string_view version);

// Removes all but the 19 newest (by modification time) log files of the mode
// in the data directory; other files and other modes are left alone, and
// failures are ignored.
void pruneOldLogFiles(const std::string& dataDir, std::string_view mode);

// Creates a directory and its missing parents with the given permission
// (before the umask). False when that fails.
bool mkdirAll(const std::string& dir, unsigned mode);

}  // namespace velora::logging
