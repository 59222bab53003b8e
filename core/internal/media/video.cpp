// Video tiles: one ffmpeg run per tile, started from an argument vector.
#include "media/media.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "text/text.hpp"

// Passed on at the spawn, so the program runs with this process's own environment.
extern char** environ;

namespace velora::media {

// Nothing signals the end of a Cancel; callers have to poll this. The steady clock keeps a
// deadline unaffected by changes to the system time.
bool Cancel::done() const {
  return stop.stop_requested() || std::chrono::steady_clock::now() >= deadline;
}

namespace {

// Why a Cancel has ended.
std::string cancelReason(const Cancel& c) {
  // Meaningful only once done() is true. An explicit stop takes precedence when the deadline has
  // passed too.
  return c.stop.stop_requested() ? "cancelled" : "deadline exceeded";
}

// Children that were still there 2 seconds after their kill. One thread of
// this file reaps them as they end, so that none stays a zombie; it ends when
// none is left, and is joined by the next hand-over or when the process
// ends.
class Reaper {
 public:
  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  // The thread (the last member, so the first to go) is asked to stop and
  // joined.
  ~Reaper() = default;

  void adopt(pid_t pid) {
    std::lock_guard lock(mu_);
    pids_.push_back(pid);
    if (running_) return;
    // Joining with mu_ held cannot deadlock: run clears running_ under the same lock and needs it
    // no more after that.
    if (thread_.joinable()) thread_.join();  // it ended when its list ran empty
    running_ = true;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      // Drops a pid that was reaped, or that waitpid rejects, for instance because it is no longer
      // our child. A result of 0 means still running and keeps it in the list.
      std::erase_if(pids_, [](pid_t pid) {
        int st = 0;
        pid_t w = waitpid(pid, &st, WNOHANG);
        return w == pid || (w < 0 && errno != EINTR);
      });
      if (pids_.empty() || stop.stop_requested()) {
        running_ = false;
        return;
      }
      // The predicate is never true, so the wait ends after 100 ms or on a stop request. mu_ is
      // released meanwhile, which lets adopt add pids.
      wake_.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
    }
  }

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::vector<pid_t> pids_;
  bool running_ = false;
  std::jthread thread_;
};

// Created on first use and destroyed at process exit, which is what stops and joins the thread.
Reaper& reaper() {
  static Reaper r;
  return r;
}

constexpr std::size_t maxStderr = 64 * 1024;  // the tail of ffmpeg's messages kept for the error

struct RunOutcome {
  bool ok = false;
  std::string error;   // why the run failed
  std::string stderrText;
};

// Keeps the newest bytes. With 65,000 held and 8,192 added, the first 7,656 are dropped to get
// back to 65,536. The flag is set but never cleared, so one cut marks the whole run.
void appendTail(std::string& buf, const char* data, std::size_t n, bool& cut) {
  buf.append(data, n);
  if (buf.size() > maxStderr) {
    buf.erase(0, buf.size() - maxStderr);
    cut = true;
  }
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    std::string s = name ? name : fmt::format("{}", WTERMSIG(status));
    // Gives "killed" for "Killed". The cast avoids passing a negative value to tolower.
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return "signal: " + s;
  }
  return fmt::format("wait status {}", status);
}

// Runs program with args: standard input and output on /dev/null, standard
// error collected. The program leads its own process group, so that a kill
// reaches whatever it started as well.
RunOutcome runProgram(const std::string& program, const std::vector<std::string>& args, const Cancel& cancel) {
  RunOutcome out;
  if (cancel.done()) {
    out.error = cancelReason(cancel);
    return out;
  }
  int fds[2];
  // Close-on-exec keeps the pipe out of programs that other threads start at the same time; the
  // dup2 below gives the child its own copy as descriptor 2.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    out.error = fmt::format("pipe: {}", std::strerror(errno));
    return out;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group numbered like the child's pid, which kill(-pid) relies on further
  // down.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t mask;
  sigemptyset(&mask);
  // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
  // handling whatever this process has set.
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Otherwise this process would itself hold the pipe open and never see its end.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // posix_spawnp returns the error number and does not report it through errno.
    out.error = fmt::format("exec: {}: {}", text::quote(program), std::strerror(rc));
    return out;
  }
  // drain reads until nothing is left; a blocking read there would hold up the checks for exit and
  // cancellation.
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);

  bool pipeOpen = true;
  bool cut = false;
  char buf[8192];
  auto drain = [&] {
    while (pipeOpen) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        appendTail(out.stderrText, buf, static_cast<std::size_t>(n), cut);
      } else if (n == 0) {
        pipeOpen = false;
      } else if (errno == EINTR) {
        continue;
      } else {
        if (errno != EAGAIN && errno != EWOULDBLOCK) pipeOpen = false;
        break;
      }
    }
  };

  bool killed = false;
  std::string killReason;
  std::chrono::steady_clock::time_point killedAt;
  int status = 0;
  bool exited = false;
  for (;;) {
    if (pipeOpen) {
      pollfd p{fds[0], POLLIN, 0};
      // At most 50 ms pass before exit and cancellation are checked again, even if the program
      // stays silent.
      poll(&p, 1, 50);
      drain();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Checked before cancellation, so a program that has already ended is reported by its own
    // status and its reaped pid is not signalled.
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      exited = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;  // not our child any more
    if (!killed && cancel.done()) {
      killReason = cancelReason(cancel);
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      killed = true;
      killedAt = std::chrono::steady_clock::now();
    }
    // Gives up after 2 seconds, so the caller is not held by a process that the kill cannot end at
    // once.
    if (killed && std::chrono::steady_clock::now() - killedAt > std::chrono::seconds(2)) break;
  }
  // Picks up what was written between the last read and the exit. It does not wait for end of
  // file, since a surviving child could hold the pipe open.
  drain();
  close(fds[0]);
  // Still not gone 2 seconds after the kill: reaped when it ends.
  if (!exited) reaper().adopt(pid);
  if (cut) out.stderrText.insert(0, "...");
  while (!out.stderrText.empty() && (out.stderrText.back() == '\n' || out.stderrText.back() == '\r')) {
    out.stderrText.pop_back();
  }
  // Comes first, so a cancelled run is a failure whatever its status says.
  if (killed) {
    out.error = fmt::format("signal: killed ({})", killReason);
  } else if (!exited) {
    out.error = "lost track of the process";
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    out.error = describeStatus(status);
  } else {
    out.ok = true;
  }
  return out;
}

}  // namespace

std::vector<std::string> videoTileArgs(const std::string& sourcePath, const std::string& outputPath, int row,
                                       int col, int rows, int cols, int tileWidth, int tileHeight, bool audio) {
  // Widened before multiplying, so large walls do not overflow int.
  long long wt = static_cast<long long>(cols) * tileWidth;
  long long ht = static_cast<long long>(rows) * tileHeight;
  // Fits the picture onto the whole wall, pads it with black and cuts out one tile. For row 1,
  // column 0 of a 2x2 wall at 160x90 that is scale 320:180 and crop 160:90:0:90.
  std::string filter = fmt::format(
      "scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2:black,crop={}:{}:{}:{}", wt,
      ht, wt, ht, tileWidth, tileHeight, static_cast<long long>(col) * tileWidth,
      static_cast<long long>(row) * tileHeight);
  // The interval options with scene-cut detection off put key frames at fixed places, the same for
  // all tiles whatever they show.
  std::vector<std::string> args = {"-y",         "-i",     sourcePath, "-vf",          filter, "-c:v",
                                   "libx264",    "-preset", "veryfast", "-g",           "30",   "-keyint_min",
                                   "30",         "-sc_threshold", "0"};
  if (audio) {
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k"});
  } else {
    args.push_back("-an");
  }
  args.push_back(outputPath);
  return args;
}

void CropVideoTile(const Cancel& cancel, const std::string& sourcePath, const std::string& outputPath, int row,
                   int col, int rows, int cols, int tileWidth, int tileHeight, bool audio,
                   const std::string& ffmpegPath) {
  // Throws before anything is started or removed, so a bad grid leaves an existing output file
  // alone.
  checkGrid(rows, cols, tileWidth, tileHeight);
  std::string program = ffmpegPath.empty() ? "ffmpeg" : ffmpegPath;
  RunOutcome r = runProgram(
      program, videoTileArgs(sourcePath, outputPath, row, col, rows, cols, tileWidth, tileHeight, audio), cancel);
  if (!r.ok) {
    // A cut that did not finish leaves nothing half-written behind.
    std::error_code ec;
    // A failed removal is ignored, so the reason for the failed run is what gets thrown. This also
    // runs when the program never started, so an older file at that path goes too.
    std::filesystem::remove(outputPath, ec);
    throw std::runtime_error(fmt::format("ffmpeg crop tile ({},{}): {}: {}", row, col, r.error, r.stderrText));
  }
}

}  // namespace velora::media
