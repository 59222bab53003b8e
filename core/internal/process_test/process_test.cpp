// Starts the built executable and checks what it writes, the files it makes
// and how it ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "testing/temp_dir.hpp"
#include "process_test/child.hpp"
#include "testing/http_client.hpp"

namespace velora::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Regex source for the start of a log line: date, time with six fraction digits, then one space,
// as in "2024/01/02 03:04:05.000006 ". Tests append the rest of the pattern and use regex_match,
// so the whole line has to fit.
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )";

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("velora-process") {}
};

std::string slurp(const fs::path& p) { return testing::readFile(p); }

// Returns bare file names, so callers put the directory in front. The match on the mode is
// case-sensitive, which lets a test tell "HALVO" from "halvo". Directory iteration has no defined
// order, hence the sort. The size test keeps the subtraction before substr from wrapping on a
// short name.
std::vector<std::string> logFiles(const std::string& dir, const std::string& mode) {
  std::vector<std::string> out;
  std::string prefix = "velora-" + mode + "-v";
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".log") out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The predicate owns its copy of the text through the init capture, so it stays valid after the
// caller's argument is gone.
auto contains(std::string needle) {
  return [needle = std::move(needle)](const std::string& l) { return l.find(needle) != std::string::npos; };
}

// A started server: waits for the banner's last line.
struct Running {
  std::string dataDir;
  std::string addr;
  std::uint16_t port = 0;
  std::unique_ptr<Child> child;

  // Only launches the process; a test calls started() before it relies on the banner or the port.
  // The address is passed here in the "--addr=value" form, while other tests pass "-addr" and the
  // value as two arguments, so both spellings are exercised.
  Running(const std::string& data, std::vector<std::string> extra = {}, std::vector<std::string> env = {}) : dataDir(data) {
    port = freePort();
    addr = fmt::format("127.0.0.1:{}", port);
    std::vector<std::string> args{"-data", dataDir, "--addr=" + addr};
    args.insert(args.end(), extra.begin(), extra.end());
    child = std::make_unique<Child>(veloraBinary(), args, env);
  }

  // The two waits run in turn with 10 s each, so this can take about 20 s. If the banner line
  // never appears, the port is not tried.
  bool started() { return child->waitForLine(contains("store=file data="), 10s) && waitServing(*child, port, 10s); }

  // SIGTERM, then the exit status.
  std::optional<int> stop(std::chrono::milliseconds within = 8s) {
    // An empty result means the process was still running when the time ran out. Comparing that
    // with 0 is false, so EXPECT_EQ(s.stop(), 0) fails on a hang as well as on a bad status.
    child->signal(SIGTERM);
    return child->wait(within);
  }
};

TEST(Process, BannerLogFileAndCleanShutdown) {
  TempDir tmp;
  std::string data = tmp.path() + "/data";
  Running s(data);
  ASSERT_TRUE(s.started());
  auto lines = s.child->lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kStamp + R"(Velora CORE v0\.1\.63)"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(kStamp + "mode=core  addr=" + s.addr + "  protocol=1"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(kStamp + "store=file data=" + data + " uploads=" + data + "/uploads")))
      << lines[2];

  auto files = logFiles(data, "core");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(velora-core-v0\.1\.63-\d{8}-\d{6}\.log)"))) << files[0];
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The test never creates this subfolder of the temporary directory, so the mode is the one the
  // started process gave it.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Serving, and a kept-alive connection stays open into the shutdown.
  testing::HttpClient client("http://" + s.addr);
  auto h = client.get("/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\"mode\":\"core\",\"protocol\":1,\"status\":\"ok\"}\n");

  // The client above is still in scope, so its connection may be open while the server stops. The
  // 6 s limit is shorter than the 8 s stop() waits, so a slow but successful exit is reported by
  // the timing check.
  auto t0 = std::chrono::steady_clock::now();
  auto status = s.stop();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  EXPECT_TRUE(s.child->waitForLine(contains("shutting down..."), 1s));

  std::string logged = slurp(data + "/" + files[0]);
  EXPECT_NE(logged.find(" Velora CORE v0.1.63\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find(" shutting down...\n"), std::string::npos) << logged;
}

TEST(Process, ModeTextOtherThanHalvoRunsAsCore) {
  TempDir tmp;
  Running s(tmp.path(), {}, {"VELORA_MODE=HALVO"});
  ASSERT_TRUE(s.started());
  auto lines = s.child->lines();
  EXPECT_NE(lines[0].find(" Velora CORE v0.1.63"), std::string::npos) << lines[0];
  // The mode text is kept as given in the banner and in the log file name, although the title in
  // the line before is CORE.
  EXPECT_NE(lines[1].find(" mode=HALVO  addr="), std::string::npos) << lines[1];
  EXPECT_EQ(logFiles(tmp.path(), "HALVO").size(), 1u);
  EXPECT_EQ(s.stop(), 0);
}

TEST(Process, HalvoTitle) {
  TempDir tmp;
  Running s(tmp.path(), {"-mode", "halvo"});
  ASSERT_TRUE(s.started());
  EXPECT_NE(s.child->lines()[0].find(" Velora HALVO v0.1.63"), std::string::npos);
  EXPECT_EQ(logFiles(tmp.path(), "halvo").size(), 1u);
  EXPECT_EQ(s.stop(), 0);
}

TEST(Process, StartPrunesOlderLogFilesOfItsMode) {
  TempDir tmp;
  const std::time_t base = 1700000000;
  std::set<std::string> newestCore;
  for (int i = 0; i < 25; i++) {
    std::string name = fmt::format("velora-core-v0.1.60-202311{:02}-000000.log", i + 1);
    std::string path = tmp.path() + "/" + name;
    std::ofstream(path) << "old\n";
    // The files are written within moments of each other, so their times are set explicitly, one
    // second apart and in the same order as the dates in their names.
    struct timespec ts[2] = {{base + i, 0}, {base + i, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
    // Indexes 6 to 24 are the 19 newest files, dated 07 to 25. With the log the new process opens,
    // they make the 20 expected below.
    if (i >= 6) newestCore.insert(name);
  }
  // These names carry older dates than all the core files, yet must survive: a start in core mode
  // leaves the logs of another mode alone.
  for (int i = 0; i < 3; i++) {
    std::ofstream(tmp.path() + fmt::format("/velora-halvo-v0.1.60-2020010{}-000000.log", i + 1)) << "old\n";
  }
  Running s(tmp.path());
  ASSERT_TRUE(s.started());
  auto core = logFiles(tmp.path(), "core");
  EXPECT_EQ(core.size(), 20u);
  std::set<std::string> older;
  for (const auto& n : core) {
    // The version in the name separates the planted files from the one this start created, which
    // carries v0.1.63.
    if (n.find("-v0.1.60-") != std::string::npos) older.insert(n);
  }
  EXPECT_EQ(older, newestCore);
  EXPECT_EQ(logFiles(tmp.path(), "halvo").size(), 3u);
  EXPECT_EQ(s.stop(), 0);
}

TEST(Process, StartsWithinOneSecondShareTheLogFile) {
  TempDir tmp;
  // A loaded machine can stretch two starts past one second; try a few times.
  for (int attempt = 0; attempt < 8; attempt++) {
    // Begin just after a second boundary so that both starts fit in it.
    auto now = std::chrono::system_clock::now();
    // At 12.3 s this sleeps until 13.02 s, leaving about 980 ms for both starts to reach the
    // naming of their log file.
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + 20ms);
    {
      // Both are launched at once so that a slow start cannot push the
      // second one into the next second. One of them holds the folder's
      // store; the other ends on its lock, having logged that as well.
      Running first(tmp.path());
      Running second(tmp.path());
      Running* refused = nullptr;
      // Which process gets the store is a race, so both are polled without blocking until one has
      // ended; the other is then taken as the server.
      ASSERT_TRUE(eventually(
          [&] {
            for (Running* r : {&first, &second})
              if (r->child->wait(0ms)) refused = r;
            return refused != nullptr;
          },
          20s));
      Running& serving = refused == &first ? second : first;
      EXPECT_EQ(refused->child->wait(0ms), 1);
      ASSERT_TRUE(serving.started());
      EXPECT_EQ(serving.stop(), 0);
    }
    auto files = logFiles(tmp.path(), "core");
    // The time in a log file's name goes down to the second, so a single file means both starts
    // shared it. Otherwise the files are removed and the next attempt begins with none.
    if (files.size() == 1) {
      std::string logged = slurp(tmp.path() + "/" + files[0]);
      std::size_t banners = 0;
      // One banner is expected although two processes wrote here: the refused one logs the lock
      // message but ends before its banner.
      for (std::size_t p = logged.find("Velora CORE"); p != std::string::npos; p = logged.find("Velora CORE", p + 1)) banners++;
      EXPECT_EQ(banners, 1u) << logged;
      EXPECT_NE(logged.find("store.json is in use by process"), std::string::npos) << logged;
      return;
    }
    for (const auto& f : files) fs::remove(tmp.path() + "/" + f);
  }
  FAIL() << "two starts never fell within one second";
}

TEST(Process, AddressInUseEndsWithStatusOne) {
  TempDir tmp;
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(l, 0);
  // The port stays zero, so the kernel picks a free one at bind and getsockname reads it back. The
  // socket is kept listening until the child has ended, so the child finds the address taken.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string addr = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));

  Child c(veloraBinary(), {"-data", tmp.path(), "-addr", addr});
  auto status = c.wait(10s);
  ::close(l);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  auto line = c.waitForLine([](const std::string& l) { return l.find(" server: ") != std::string::npos; }, 1s);
  ASSERT_TRUE(line);
  // The text after "server: " is left open; only the stamp and the prefix are fixed.
  EXPECT_TRUE(std::regex_match(*line, std::regex(kStamp + "server: .+"))) << *line;
}

TEST(Process, CommandLineErrorsAndHelp) {
  TempDir tmp;
  {
    Child c(veloraBinary(), {"-data", tmp.path(), "-bogus"});
    EXPECT_EQ(c.wait(10s), 2);
    EXPECT_TRUE(c.waitForLine(contains("flag provided but not defined: -bogus"), 1s));
    // A rejected flag also prints the usage text, checked through one line of it that starts with
    // a tab.
    EXPECT_TRUE(c.waitForLine(contains("\tlisten address (default \":8080\")"), 1s));
  }
  {
    Child c(veloraBinary(), {"-relay-checkin-interval-sec", "abc"});
    EXPECT_EQ(c.wait(10s), 2);
    EXPECT_TRUE(c.waitForLine(contains("invalid value \"abc\" for flag -relay-checkin-interval-sec: parse error"), 1s));
  }
  {
    Child c(veloraBinary(), {"-h"});
    // Asking for help ends with 0, unlike the two command line errors above, which end with 2.
    EXPECT_EQ(c.wait(10s), 0);
    EXPECT_TRUE(c.waitForLine(contains("  -relay-mdns-disable"), 1s));
  }
  // Neither wrote a log file: flags are read before it is opened.
  EXPECT_TRUE(logFiles(tmp.path(), "core").empty());
}

}  // namespace
}  // namespace velora::process
