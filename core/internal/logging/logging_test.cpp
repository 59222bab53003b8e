/*
 * Runs the logger against real files in a temporary directory: names, pruning, going on in a new
 * file, and the folder probe. A typical test fills a config, opens the log through
 * openVersionedLogFile, logs through the free functions, closes the file and then compares the
 * names and contents left on disk. The logger belongs to the whole process, so closing is what
 * detaches one test's file before the next test logs.
 */
#include "testing/temp_dir.hpp"
#include "logging/logging.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace velora::logging {
namespace {

namespace fs = std::filesystem;

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("velora-logging") {}
};

// The content goes in first because writing would set the modification time to now again. Both
// entries of ts get the same second: the first is the access time, the second the modification
// time that pruning sorts by.
void touch(const std::string& path, std::time_t mtime) {
  std::ofstream(path) << "x";
  struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string slurp(const fs::path& p) { return testing::readFile(p); }

TEST(Logging, FileNameCarriesModeVersionAndUTCStart) {
  // 04:05:06 at +02:00 is 02:05:06 in UTC; the name takes that time and drops the .789.
  auto t = timeutil::parseRFC3339("2026-03-05T04:05:06.789+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(logFileName("core", "0.1.63", *t), "velora-core-v0.1.63-20260305-020506.log");
  EXPECT_EQ(logFileName("HALVO", "1.0", *t), "velora-HALVO-v1.0-20260305-020506.log");
}

TEST(Logging, PruningKeepsTheNineteenNewestOfTheMode) {
  TempDir d;
  const std::time_t base = 1700000000;
  std::set<std::string> want;
  // File i is i minutes newer than the first, so of 0 to 24 the nineteen newest are 6 to 24 and
  // the six oldest must go.
  for (int i = 0; i < 25; i++) {
    std::string name = fmt::format("velora-core-v0.1.{}-2023{:04}-000000.log", i, i);
    touch(d.path() + "/" + name, base + i * 60);
    if (i >= 6) want.insert(name);
  }
  for (int i = 0; i < 3; i++) {
    std::string name = fmt::format("velora-halvo-v0.1.63-2020010{}-000000.log", i);
    // Older than all the core files, so these would be the first to go if pruning mixed the modes.
    touch(d.path() + "/" + name, base - 1000 + i);
    want.insert(name);
  }
  // Neither directories, other names nor other modes count or go.
  for (const char* other : {"velora-core-v0.1.63.txt", "store.json", "velora-corex-v1-old.log", "velora-core-1.log"}) {
    touch(d.path() + "/" + other, base - 5000);
    want.insert(other);
  }
  // The name fits the core pattern, but it is a directory. Being freshly made it is also the
  // newest entry, so counting it would take one of the nineteen places and cost file 6.
  fs::create_directory(d.path() + "/velora-core-vdir.log");
  want.insert("velora-core-vdir.log");

  pruneOldLogFiles(d.path(), "core");
  EXPECT_EQ(names(d.path()), want);
  pruneOldLogFiles(d.path(), "core");  // already within bounds: nothing goes
  EXPECT_EQ(names(d.path()), want);
  pruneOldLogFiles(d.path() + "/missing", "core");  // no directory: nothing happens
}

TEST(Logging, PruningOrdersFilesOfOneClockTickByStartAndNumber) {
  TempDir d;
  const std::time_t t = 1700000000;
  for (const char* n : {"velora-core-v0.1.63-20231114-221320.log", "velora-core-v0.1.63-20231114-221320.2.log",
                        "velora-core-v0.1.63-20231114-221320.10.log", "velora-core-v0.1.63-20231114-221319.3.log"})
    touch(d.path() + "/" + n, t);
  // All four share one modification time, so the start in the name decides first and the number
  // after it next, compared as a number: 221319.3 is the oldest, then 221320 without a number, .2
  // and .10. Comparing the names as text would put .10 before .2 and the plain .log last, and the
  // wrong pair would stay.
  pruneOldLogFiles(d.path(), "core", 2);
  EXPECT_EQ(names(d.path()), (std::set<std::string>{"velora-core-v0.1.63-20231114-221320.2.log",
                                                    "velora-core-v0.1.63-20231114-221320.10.log"}));
}

TEST(Logging, LogFileGetsEveryLineButConsoleLines) {
  TempDir d;
  ::umask(022);
  // The umask set above leaves 0755 whole (0755 & ~022 is 0755), so the directory check below does
  // not depend on the umask the test was started with.
  config::Config cfg;
  cfg.Mode = "core";
  cfg.DataDir = d.path() + "/nested/data";
  auto f = openVersionedLogFile(cfg, "0.1.63");
  ASSERT_TRUE(f);
  struct stat st {};
  ASSERT_EQ(::stat(cfg.DataDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(f->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::regex_match(fs::path(f->path()).filename().string(),
                               std::regex(R"(velora-core-v0\.1\.63-\d{8}-\d{6}\.log)")));

  info("hello {} {}", "world", 42);
  console("secret key {}", "abc123");
  info("ends with newline\n");
  f->close();
  info("after close");

  std::string got = slurp(f->path());
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} hello world 42\n)"
                  R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} ends with newline\n)");
  // regex_match must cover the whole content, so the line logged after close would fail it just as
  // a console line would.
  EXPECT_TRUE(std::regex_match(got, line)) << got;
  EXPECT_EQ(got.find("secret"), std::string::npos);
}

TEST(Logging, ReopeningAppends) {
  TempDir d;
  config::Config cfg;
  cfg.Mode = "core";
  cfg.DataDir = d.path();
  // Two opens in the same second share one file; retry when a second
  // boundary fell in between.
  for (int attempt = 0; attempt < 3; attempt++) {
    auto a = openVersionedLogFile(cfg, "9");
    ASSERT_TRUE(a);
    info("first");
    a->close();
    // made by an earlier start with a wider mode: the reopening narrows it
    ::chmod(a->path().c_str(), 0644);
    auto b = openVersionedLogFile(cfg, "9");
    ASSERT_TRUE(b);
    struct stat st {};
    ASSERT_EQ(::stat(b->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    info("second");
    b->close();
    // The name holds the start to the second, so differing paths mean the clock ticked between the
    // two opens and nothing was appended. Both files go and the next attempt starts afresh.
    if (a->path() != b->path()) {
      fs::remove(a->path());
      fs::remove(b->path());
      continue;
    }
    std::string got = slurp(a->path());
    EXPECT_NE(got.find(" first\n"), std::string::npos);
    EXPECT_NE(got.find(" second\n"), std::string::npos);
    return;
  }
  FAIL() << "never opened twice within one second";
}

// The log files of the mode in dir, each with its content.
std::map<std::string, std::string> logFilesOf(const std::string& dir, const std::string& mode) {
  std::map<std::string, std::string> out;
  const std::string prefix = "velora-" + mode + "-v";
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".log") out[n] = slurp(e.path());
  }
  return out;
}

TEST(Logging, AFullLogFileGoesOnInANewOneAndTheModeKeepsItsCount) {
  TempDir d;
  const std::time_t base = 1700000000;
  for (int i = 0; i < 6; i++) touch(d.path() + fmt::format("/velora-core-v0.1.{}-20230101-00000{}.log", i, i), base + i);
  for (int i = 0; i < 2; i++) touch(d.path() + fmt::format("/velora-halvo-v0.1.{}-20230101-00000{}.log", i, i), base + i);
  config::Config cfg;
  cfg.Mode = "core";
  cfg.DataDir = d.path();
  // A stamped line is 27 bytes of time and space, 29 of text and a newline, 57 in all: seven make
  // 399 and fit in 400, an eighth would not.
  const LogFileBounds bounds{400, 4};
  auto f = openVersionedLogFile(cfg, "9", bounds);
  ASSERT_TRUE(f);
  // The start keeps the three newest older files beside its own.
  EXPECT_EQ(logFilesOf(d.path(), "core").size(), 4u);
  EXPECT_EQ(logFilesOf(d.path(), "core").count("velora-core-v0.1.5-20230101-000005.log"), 1u);

  const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} line (\d+) x+)");
  for (int i = 0; i < 60; i++) {
    info("line {:03} {}", i, std::string(20, 'x'));
    if (i == 30) console("secret {}", "k3y");
  }
  info("long {}", std::string(500, 'y'));  // longer than a whole file
  info("line {:03} {}", 60, std::string(20, 'x'));
  const std::string current = fs::path(f->path()).filename().string();
  f->close();

  auto files = logFilesOf(d.path(), "core");
  EXPECT_EQ(files.size(), 4u);  // the older files of earlier starts are gone
  EXPECT_EQ(logFilesOf(d.path(), "halvo").size(), 2u);
  ASSERT_EQ(files.count(current), 1u);
  std::set<int> seen;
  int longLines = 0;
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(velora-core-v9-\d{8}-\d{6}(\.\d+)?\.log)")));
    EXPECT_EQ(content.find("secret"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((d.path() + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::istringstream in(content);
    std::string l;
    while (std::getline(in, l)) {
      std::smatch m;
      if (l.find(" long ") != std::string::npos) {
        // Alone in its file, whole.
        longLines++;
        EXPECT_EQ(content, l + "\n");
        EXPECT_EQ(l.size(), 27u + 5 + 500);
      } else {
        ASSERT_TRUE(std::regex_match(l, m, stamped)) << l;
        seen.insert(std::stoi(m[1]));
      }
    }
    // Only a line longer than a whole file makes a file pass the bound.
    EXPECT_TRUE(content.size() <= bounds.maxFileBytes || content.find(" long ") != std::string::npos);
  }
  // The newest lines survive, without a gap, up to the last one, which is
  // in the file written last.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(*seen.rbegin(), 60);
  // Numbers without a gap are as many as their span: 49 to 60 gives 60 - 49 + 1 = 12.
  EXPECT_EQ(static_cast<int>(seen.size()), 60 - *seen.begin() + 1);
  EXPECT_NE(files[current].find(" line 060 "), std::string::npos);
  EXPECT_EQ(longLines, 1);
}

TEST(Logging, ConcurrentWritersLoseNoLineAcrossNewFiles) {
  TempDir d;
  config::Config cfg;
  cfg.Mode = "halvo";
  cfg.DataDir = d.path();
  // A line is at most 45 bytes here, so 600 lines run through a dozen or so files of 2048 bytes;
  // room for 1000 files means pruning takes none of them away.
  const LogFileBounds bounds{2048, 1000};
  auto f = openVersionedLogFile(cfg, "9", bounds);
  ASSERT_TRUE(f);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++)
    writers.emplace_back([t] {
      for (int i = 0; i < 150; i++) info("writer {} line {}", t, i);
    });
  for (auto& w : writers) w.join();
  f->close();

  auto files = logFilesOf(d.path(), "halvo");
  EXPECT_GT(files.size(), 5u);
  std::set<std::string> lines;
  std::size_t total = 0;
  for (const auto& [name, content] : files) {
    EXPECT_LE(content.size(), bounds.maxFileBytes) << name;
    std::istringstream in(content);
    std::string l;
    while (std::getline(in, l)) {
      ASSERT_GT(l.size(), 27u) << l;
      // Cutting the 27 bytes of time and space leaves the text, unique per writer and number. The
      // total would show a line written twice, the set one that was lost or torn.
      lines.insert(l.substr(27));
      total++;
    }
  }
  EXPECT_EQ(total, 600u);
  EXPECT_EQ(lines.size(), 600u);
}

TEST(Logging, NoLogFileWhenTheDirectoryCannotBeMade) {
  TempDir d;
  std::ofstream(d.path() + "/file") << "x";
  config::Config cfg;
  cfg.Mode = "core";
  cfg.DataDir = d.path() + "/file/sub";
  EXPECT_FALSE(openVersionedLogFile(cfg, "0.1.63"));
  cfg.DataDir = "";
  EXPECT_FALSE(openVersionedLogFile(cfg, "0.1.63"));
  info("still logging to standard error");
}

// A folder is writable when a file can be made in it and removed; the
// answer names the first step that failed with its own cause.
TEST(Logging, WritableFolderNamesTheCauseOfTheFirstFailingStep) {
  TempDir d;
  std::ofstream(d.path() + "/file") << "x";
  // mkdir finds the name taken and says EEXIST, while a look through the link would say that
  // nothing is there.
  fs::create_symlink(d.path() + "/nowhere", d.path() + "/dangling");
  EXPECT_EQ(writableFolder(d.path() + "/made/data"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(d.path() + "/made/data"));
  EXPECT_TRUE(fs::is_empty(d.path() + "/made/data"));
  EXPECT_EQ(writableFolder(d.path() + "/file/sub"),
            "mkdir " + d.path() + "/file/sub: " + std::strerror(ENOTDIR));
  // mkdir's own cause, not that of looking at the path afterwards
  EXPECT_EQ(writableFolder(d.path() + "/dangling"), "mkdir " + d.path() + "/dangling: " + std::strerror(EEXIST));
  errno = 0;
  EXPECT_FALSE(mkdirAll(d.path() + "/dangling", 0755));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(writableFolder(""), "mkdir : " + std::string(std::strerror(ENOENT)));
}

}  // namespace
}  // namespace velora::logging
