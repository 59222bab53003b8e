/*
 * Starts a program as a child process for tests, collects its output and reaps it. The constructor
 * joins standard output and error into one pipe, and a reader thread splits that into lines, which
 * waitForLine and lines read under mu_. signal, wait and the destructor share status_ without that
 * lock, so they belong on one thread. Once status_ is set the child has been reaped, and its pid
 * is not used again. waitServing builds on both sides: it waits for a log line, then tries the
 * port while watching for an early exit.
 */
#include "domain/errors.hpp"
#include "process_test/child.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

extern char** environ;

namespace velora::process {

std::string veloraBinary() {
  const char* dir = std::getenv("VELORA_BINARY_DIR");
  if (dir && *dir) return std::string(dir) + "/core/velora";
  // Without the variable: this test runs from <build>/core/internal/process_test.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("VELORA_BINARY_DIR is not set");
  // Three steps up from <build>/core/internal/process_test/<test> lead to <build>/core, the same
  // place the variable gives.
  return (self.parent_path().parent_path().parent_path() / "velora").string();
}

namespace {

// Binds a loopback socket to port (0: any) and gives the port it got, or 0
// when the port is taken.
std::uint16_t bindLoopback(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(s);
  // The socket is closed by now, so the port was free a moment ago but is not reserved.
  return ok ? ntohs(a.sin_port) : 0;
}

}  // namespace

// A port below the kernel's ephemeral range, picked at random and free now:
// every outgoing connection (and bind to port 0) draws its port from that
// range, so none of the many connections the tests open can take the port
// before the child listens on it. Where the range starts too low, any port.
std::uint16_t freePort() {
  int low = 32768;
  if (std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range"); f) f >> low;
  thread_local std::mt19937 rng(std::random_device{}());
  // The bound of 11000 leaves over 1000 ports to draw from; after 200 failed draws the kernel
  // picks one.
  for (int i = 0; low > 11000 && i < 200; ++i) {
    const auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(10000, low - 1)(rng));
    if (bindLoopback(port) == port) return port;
  }
  if (auto port = bindLoopback(0)) return port;
  throw std::runtime_error("bind failed");
}

Child::Child(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other programs started meanwhile. The copies made as
  // 1 and 2 lose the flag and survive. A stray write end elsewhere would keep the reader from
  // seeing the end.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the signal mask and ignored signals, so a test process that blocks or ignores
  // SIGTERM would start a child deaf to it. Both are reset here.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dflt;
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGINT);
  sigaddset(&dflt, SIGTERM);
  sigaddset(&dflt, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStore{exe};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore;
  // The child sees PATH and the given variables, not the rest of the test's environment.
  const bool ownPath = std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PATH="); });
  if (const char* path = std::getenv("PATH"); path && !ownPath) envStore.push_back(std::string("PATH=") + path);
  envStore.insert(envStore.end(), env.begin(), env.end());
  // These pointers reach into the two string vectors, which must not grow from here on.
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = posix_spawn(&pid_, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + exe + ": " + std::strerror(rc));
  }
  out_ = fds[0];
  reader_ = std::thread([this] { readLoop(); });
}

Child::~Child() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  // The reader ends when the last write end closes, so a process the child left behind with its
  // output open would hold up this join. out_ is closed after it, as the thread reads from it.
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void Child::readLoop() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Taken after the blocking read, so a silent child does not lock out the callers.
    std::lock_guard lock(mu_);
    if (n <= 0) {
      // A last line without a newline still counts as a line.
      if (!partial_.empty()) lines_.push_back(std::move(partial_));
      eof_ = true;
      cv_.notify_all();
      return;
    }
    partial_.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // After "ab\ncd" the line "ab" is stored and "cd" waits for its end.
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
}

std::optional<std::string> Child::waitForLine(const std::function<bool(const std::string&)>& pred,
                                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The search starts at the first line kept, so one printed before the call matches too. pred
  // runs with mu_ held and must not call back into lines.
  std::size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < lines_.size(); seen++) {
      if (pred(lines_[seen])) return lines_[seen];
    }
    if (eof_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && seen == lines_.size()) return std::nullopt;
  }
}

std::vector<std::string> Child::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

void Child::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    // Checked after the poll, so a time-out of zero still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool waitServing(Child& child, std::uint16_t port, std::chrono::milliseconds timeout) {
  // One deadline covers both the log line and the port.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!child.waitForLine([](const std::string& l) { return l.find(" store=") != std::string::npos; }, timeout)) {
    return false;
  }
  for (;;) {
    // A new socket for each try, since one whose connect failed cannot be reused portably.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool accepted = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (accepted) return true;
    if (child.wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velora::process
