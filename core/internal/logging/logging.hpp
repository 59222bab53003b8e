#pragma once
// The process logger: every line begins with the local date and time to the
// microsecond ("2026/03/01 14:05:09.123456 message") and goes to standard
// error and, once it is open, to the per-start log file.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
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
// The message of a caught error, for log lines.
std::string errorText(const std::exception_ptr& e);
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

// How much disk the log files of one mode may take: a file that would grow
// past maxFileBytes with the next line is followed by a new one (a line is
// never split), and at most keepFiles files of the mode stay in the data
// directory, the one being written included (the oldest go first).
struct LogFileBounds {
  std::uint64_t maxFileBytes = 16ull << 20;  // 16 MiB
  std::size_t keepFiles = 20;  // 0 counts as 1
};

// The open per-start log file. While it is open every logged line (console
// lines excepted) is appended to it; closing detaches it from the logger.
// When it reaches its size bound the logger goes on in a new file of the
// same name pattern, stamped with that moment (".2", ".3", ... before
// ".log" when that name is taken), and the oldest files of the mode beyond
// the bound are removed.
class LogFile {
 public:
  class Sink;
  // A file of the caller's own, open on fd: it grows without bound.
  LogFile(int fd, std::string path);
  // fd is open on path, the file named by logFileName in dataDir.
  LogFile(int fd, std::string path, std::string dataDir, std::string mode, std::string version,
          LogFileBounds bounds = {});
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  // The file being written now (the last one written, once closed).
  std::string path() const;
  void close();

 private:
  std::shared_ptr<Sink> sink_;
  bool attached_ = false;
};

// "velora-<mode>-v<version>-<yyyymmdd-hhmmss>.log", the time in UTC.
std::string logFileName(std::string_view mode, std::string_view version, timeutil::Instant start);

// Creates the data directory (0755, with parents), prunes the older log
// files of the mode (keeping bounds.keepFiles - 1 of them), opens
// (appending, created 0600: the owner's alone) this start's log file and
// attaches it to the logger. Nothing, and no message, when the directory
// or the file cannot be made.
std::unique_ptr<LogFile> openVersionedLogFile(const config::Config& cfg, std::string_view version,
                                              LogFileBounds bounds = {});

// Removes all but the keepOlder newest (by modification time) log files of
// the mode in the data directory; the file named keepName, when given, is
// neither counted nor removed. Other files and other modes are left alone,
// and failures are ignored.
void pruneOldLogFiles(const std::string& dataDir, std::string_view mode, std::size_t keepOlder = 19,
                      std::string_view keepName = {});

// Creates a directory and its missing parents with the given permission
// (before the umask). False when that fails, with errno set to the cause.
bool mkdirAll(const std::string& dir, unsigned mode);

// Makes the directory (0755, with parents) and writes and removes a file in
// it. Nothing when that works, else the first failing step with its cause
// ("create /srv/data/.velora-write-probe-12: Permission denied").
std::optional<std::string> writableFolder(const std::string& dir);

}  // namespace velora::logging
