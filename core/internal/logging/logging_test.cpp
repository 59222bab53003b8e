#include "testing/temp_dir.hpp"
#include "logging/logging.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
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
  auto t = timeutil::parseRFC3339("2026-03-05T04:05:06.789+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(logFileName("core", "0.1.63", *t), "velora-core-v0.1.63-20260305-020506.log");
  EXPECT_EQ(logFileName("HALVO", "1.0", *t), "velora-HALVO-v1.0-20260305-020506.log");
}

TEST(Logging, PruningKeepsTheNineteenNewestOfTheMode) {
  TempDir d;
  const std::time_t base = 1700000000;
  std::set<std::string> want;
  for (int i = 0; i < 25; i++) {
    std::string name = fmt::format("velora-core-v0.1.{}-2023{:04}-000000.log", i, i);
    touch(d.path() + "/" + name, base + i * 60);
    if (i >= 6) want.insert(name);
  }
  for (int i = 0; i < 3; i++) {
    std::string name = fmt::format("velora-halvo-v0.1.63-2020010{}-000000.log", i);
    touch(d.path() + "/" + name, base - 1000 + i);
    want.insert(name);
  }
  // Neither directories, other names nor other modes count or go.
  for (const char* other : {"velora-core-v0.1.63.txt", "store.json", "velora-corex-v1-old.log", "velora-core-1.log"}) {
    touch(d.path() + "/" + other, base - 5000);
    want.insert(other);
  }
  fs::create_directory(d.path() + "/velora-core-vdir.log");
  want.insert("velora-core-vdir.log");

  pruneOldLogFiles(d.path(), "core");
  EXPECT_EQ(names(d.path()), want);
  pruneOldLogFiles(d.path(), "core");  // already within bounds: nothing goes
  EXPECT_EQ(names(d.path()), want);
  pruneOldLogFiles(d.path() + "/missing", "core");  // no directory: nothing happens
}

TEST(Logging, LogFileGetsEveryLineButConsoleLines) {
  TempDir d;
  ::umask(022);
  config::Config cfg;
  cfg.Mode = "core";
  cfg.DataDir = d.path() + "/nested/data";
  auto f = openVersionedLogFile(cfg, "0.1.63");
  ASSERT_TRUE(f);
  struct stat st {};
  ASSERT_EQ(::stat(cfg.DataDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(f->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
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
    auto b = openVersionedLogFile(cfg, "9");
    ASSERT_TRUE(b);
    info("second");
    b->close();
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

}  // namespace
}  // namespace velora::logging
