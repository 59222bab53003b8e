/*
 * Starts child processes with pipes on their standard streams, either as long-lived Node.js
 * servers owned by an object or as one-off programs run to completion. Both ways go through
 * spawn() to start and waitFor() to reap. A server's constructor reads its stdout until a port is
 * announced, then hands that pipe to a thread which lives until the destructor. The one-off runner
 * instead serves all three pipes from a single poll loop and reports failures in its result.
 */
#include "testing/standin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace velora::testing {

namespace {

// O_CLOEXEC keeps the test's own pipe ends out of the child; the copies that spawn() makes with
// dup2 lose the flag and stay open there. A leaked write end would keep a reader from ever seeing
// end of file.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    r = fds[0];
    w = fds[1];
  }
};

// Resets the variable to -1, so a repeated call does nothing and poll loops can test it for "still
// open".
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Spawns argv[0] from PATH with the given descriptors as 0, 1 and 2 (-1
// keeps the test's own).
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error code itself, hence strerror(rc) and not errno. The pointers in
  // args borrow argv's strings.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Waits for the child up to the limit; returns the wait status or -1.
int waitFor(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    // -2 means still running at the limit, as distinct from -1 for a failed waitpid. The check
    // follows waitpid, so even a zero limit polls once.
    if (std::chrono::steady_clock::now() >= end) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  // SIGKILL follows only on -2: after any other result the pid may already be reaped and must not
  // be signalled again.
  if (waitFor(pid, std::chrono::seconds(2)) == -2) {
    kill(pid, SIGKILL);
    waitFor(pid, std::chrono::seconds(5));
  }
}

}  // namespace

std::string standinsDir() {
  // A variable set to the empty string counts as unset. With only VELORA_SOURCE_DIR=/src the
  // result is /src/core/internal/testing/standins.
  if (const char* d = std::getenv("VELORA_STANDINS_DIR"); d && *d) return d;
  const char* src = std::getenv("VELORA_SOURCE_DIR");
  std::string base = (src && *src) ? src : ".";
  return base + "/core/internal/testing/standins";
}

StandIn::StandIn(const std::string& script, std::vector<std::string> args) {
  const std::string dir = standinsDir();
  struct stat st {};
  if (::stat((dir + "/node_modules").c_str(), &st) != 0)
    throw std::runtime_error("stand-in packages are not installed: run `npm ci` in " + dir + " (scripts/test does)");
  std::vector<std::string> argv{"node", dir + "/" + script};
  for (auto& a : args) argv.push_back(std::move(a));

  Pipe in, out;
  try {
    pid_ = spawn(argv, in.r, out.w, -1);
  } catch (...) {
    ::close(in.r), ::close(in.w), ::close(out.r), ::close(out.w);
    throw;
  }
  ::close(in.r);
  ::close(out.w);
  stdinFd_ = in.w;
  stdoutFd_ = out.r;

  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Port 0 means not announced yet: "PORT 4831" ends the loop with 4831, while a line without that
  // prefix is dropped. Past the deadline r is 0 and so is n, which leads to the same failure
  // branch as end of file.
  while (port_ == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{stdoutFd_, POLLIN, 0};
    int r = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (r < 0 && errno == EINTR) continue;
    char chunk[256];
    ssize_t n = r > 0 ? ::read(stdoutFd_, chunk, sizeof chunk) : 0;
    if (n <= 0) {
      // The destructor does not run when a constructor throws, so the process and both pipes are
      // released here.
      stop(pid_);
      closeFd(stdinFd_);
      closeFd(stdoutFd_);
      throw std::runtime_error("stand-in " + script + " did not report its port" + (r == 0 ? " within 15 s" : ""));
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    auto nl = buf.find('\n');
    if (nl == std::string::npos) continue;
    std::string line = buf.substr(0, nl);
    if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
    buf.erase(0, nl + 1);
  }
  int fd = stdoutFd_;
  drain_ = std::thread([fd] {
    char chunk[4096];
    while (true) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      (void)!::write(2, chunk, static_cast<std::size_t>(n));
    }
  });
}

StandIn::~StandIn() {
  // The order matters: stopping the process ends the drain thread's read, and the descriptor is
  // closed only after the join, so the thread never reads a reused number.
  closeFd(stdinFd_);
  if (pid_ > 0) stop(pid_);
  if (drain_.joinable()) drain_.join();
  closeFd(stdoutFd_);
}

std::string StandIn::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds timeout) {
  ProgramResult res;
  Pipe in, out, err;
  pid_t pid = -1;
  try {
    pid = spawn(argv, in.r, out.w, err.w);
  } catch (const std::exception& e) {
    for (int fd : {in.r, in.w, out.r, out.w, err.r, err.w}) ::close(fd);
    res.err = e.what();
    return res;
  }
  ::close(in.r);
  ::close(out.w);
  ::close(err.w);
  int inFd = in.w, outFd = out.r, errFd = err.r;
  // A blocking write of a large input could hang while the program itself waits for its output to
  // be read.
  fcntl(inFd, F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  if (input.empty()) closeFd(inFd);
  // Writing to a program that has closed its input must give EPIPE, not end the test process. The
  // setting is process-wide and stays in force.
  signal(SIGPIPE, SIG_IGN);

  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  while (outFd >= 0 || errFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    std::vector<pollfd> fds;
    if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
    if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
    if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
    int r = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == inFd) {
        ssize_t n = ::write(inFd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // An error such as EPIPE counts as all written, which closes the input while output is
        // still collected.
        if (n < 0 && errno != EAGAIN) written = input.size();
        if (written >= input.size()) closeFd(inFd);
        continue;
      }
      char chunk[4096];
      ssize_t n = ::read(p.fd, chunk, sizeof chunk);
      if (n > 0) {
        (p.fd == outFd ? res.out : res.err).append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        if (p.fd == outFd) closeFd(outFd);
        else closeFd(errFd);
      }
    }
  }
  closeFd(inFd);
  closeFd(outFd);
  closeFd(errFd);
  if (timedOut) {
    kill(pid, SIGKILL);
    waitFor(pid, std::chrono::seconds(5));
    res.err += "\n(killed after time-out)";
    return res;
  }
  // Both outputs are closed, yet the program may still be running. If it has to be killed, or died
  // from a signal, exitCode stays -1.
  int status = waitFor(pid, std::chrono::seconds(10));
  if (status == -2) {
    kill(pid, SIGKILL);
    waitFor(pid, std::chrono::seconds(5));
  } else if (status >= 0 && WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  }
  return res;
}

}  // namespace velora::testing
