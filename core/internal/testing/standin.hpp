#pragma once
// Starting the Node.js stand-ins of the cloud services from a test, and
// running external programs without a shell.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace velora::testing {

// Folder of the stand-in scripts (core/internal/testing/standins under
// VELORA_SOURCE_DIR, or VELORA_STANDINS_DIR when set).
std::string standinsDir();

// A stand-in script run as `node <script> <args...>` on a loopback port of
// the system's choosing. The constructor waits (up to 15 s) for the script's
// "PORT <n>" line and throws std::runtime_error when it does not come; the
// destructor stops the process (SIGTERM, then SIGKILL) and reaps it.
class StandIn {
 public:
  explicit StandIn(const std::string& script, std::vector<std::string> args = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int stdinFd_ = -1;   // closing it tells the stand-in its test is gone
  int stdoutFd_ = -1;
  std::thread drain_;  // copies later stdout lines to stderr
};

struct ProgramResult {
  int exitCode = -1;  // -1 when it did not exit normally or could not start
  std::string out;    // standard output
  std::string err;    // standard error
};

// Runs a program found on PATH with the arguments as given (no shell),
// optionally feeding `input` to its standard input, and waits for it (at
// most `timeout`, then it is killed).
ProgramResult runProgram(const std::vector<std::string>& argv, const std::string& input = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace velora::testing
