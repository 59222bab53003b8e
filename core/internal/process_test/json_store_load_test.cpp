// The JSON file store of the built executable under many writers: sixteen
// clients that each create locations one after another on a store file of
// about 4 MB, beside an honest signed-in client reading its account. The
// honest reads never wait for a file write, the writes are written together
// (far fewer files than changes), and the process's memory stays near one
// encoded copy of the file above what it holds idle.
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "json/json.hpp"
#include "model/model.hpp"
#include "process_test/child.hpp"
#include "process_test/equipment_store.hpp"
#include "store/mem_store.hpp"
#include "testing/http_client.hpp"
#include "testing/process_memory.hpp"
#include "testing/temp_dir.hpp"
#include "testing/timing.hpp"

namespace velora::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("velora-jstore") {}
};

using testing::residentBytes;

struct Seeded {
  std::string orgID = "org_load", session = std::string(43, 's');
  std::size_t fileBytes = 0;
};

// A store file of an organisation with an admin signed in and about
// targetBytes of equipment records (long notes), written as the store
// writes it.
Seeded seedStore(const std::string& dir, std::size_t targetBytes) {
  Seeded s;
  s.fileBytes = writeEquipmentStore(dir,
                                    {.orgID = s.orgID, .userID = "user_load", .email = "load@example.com",
                                     .session = s.session, .kind = "display", .noteBytes = 2000},
                                    targetBytes);
  return s;
}

TEST(JsonStoreLoad, SixteenWritersBesideAnHonestReaderOnAFourMegabyteFile) {
  TempDir dir;
  const Seeded seed = seedStore(dir.path(), 4u << 20);
  ASSERT_GT(seed.fileBytes, 4'000'000u);
  const auto port = freePort();
  // A small quarantine, so that the sanitizer's hold on freed memory does
  // not hide what the process keeps.
  Child child(veloraBinary(), {"-addr", fmt::format("127.0.0.1:{}", port), "-data", dir.path()},
              {"ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16:thread_local_quarantine_size_kb=256"});
  ASSERT_TRUE(waitServing(child, port, 60s));

  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  http::Headers auth;
  auth.set("Cookie", "velora_session=" + seed.session);
  auth.set("X-Requested-With", "velora");
  const std::string locations = "/api/v1/orgs/" + seed.orgID + "/locations";
  const std::string body = R"({"name":"Hall","city":"Leeds","timezone":"Europe/London"})";
  {
    // Warm-up: the first write and reads (threads, buffers, the encoder's
    // buffer) before the baseline is taken.
    testing::HttpClient c(base);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(c.post(locations, body, auth).status, 201);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(c.get("/api/v1/auth/me", auth).status, 200);
  }
  // Counts the files renamed into place from now on.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_TO), 0);
  int filesWritten = 0;
  auto countFiles = [&] {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && std::string(e->name) == "store.json") ++filesWritten;
        p += sizeof(inotify_event) + e->len;
      }
  };
  const std::size_t baseline = residentBytes(child.pid());
  ASSERT_GT(baseline, 0u);

  constexpr int kWriters = 16, kWritesEach = 8;
  std::atomic<int> writersLeft{kWriters}, created{0}, writeFailures{0};
  std::atomic<std::size_t> peak{baseline};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&] {
      testing::HttpClient c(base);
      for (int i = 0; i < kWritesEach; ++i) {
        if (c.post(locations, body, auth).status == 201) ++created;
        else ++writeFailures;
      }
      --writersLeft;
    });
  std::vector<double> readMs;
  int readFailures = 0;
  std::thread reader([&] {
    testing::HttpClient c(base);
    while (writersLeft.load() > 0) {
      const auto t = Clock::now();
      const auto r = c.get("/api/v1/auth/me", auth);
      readMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      if (r.status != 200) ++readFailures;
      std::this_thread::sleep_for(5ms);
    }
  });
  std::thread sampler([&] {
    while (writersLeft.load() > 0) {
      peak = std::max(peak.load(), residentBytes(child.pid()));
      countFiles();
      std::this_thread::sleep_for(10ms);
    }
  });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  reader.join();
  sampler.join();
  countFiles();
  ::close(watch);

  EXPECT_EQ(created.load(), kWriters * kWritesEach);
  EXPECT_EQ(writeFailures.load(), 0);
  EXPECT_EQ(readFailures, 0);
  ASSERT_GE(readMs.size(), 10u);
  std::sort(readMs.begin(), readMs.end());
  const double p99 = readMs[std::min(readMs.size() - 1, (readMs.size() * 99) / 100)];
  const double growthMB = double(peak.load() - baseline) / (1 << 20);
  std::printf("json store: %d writes in %.2f s (%.0f/s) on a %.1f MB file; honest p99 %.1f ms over %zu reads; "
              "%d files written; RSS %.0f MB idle, +%.0f MB at peak\n",
              created.load(), seconds, created.load() / seconds, seed.fileBytes / 1e6, p99, readMs.size(),
              filesWritten, baseline / double(1 << 20), growthMB);
  // The honest reads wait for no encode or sync of the writes (an encode of
  // this file alone takes longer than this in a sanitized build).
  const double p99BoundMs = testing::kSlowBuildFactor > 1 ? 250 : 50;
  EXPECT_LT(p99, p99BoundMs);
  // One encoded copy (4 MB) and the request buffers, with room for the
  // sanitizer's bookkeeping: far below the sixteen copies of one per writer.
  EXPECT_LT(growthMB, 48.0);

  // Changes that waited for a write in flight were written together.
  EXPECT_GT(filesWritten, 0);
  EXPECT_LE(filesWritten, created.load() / 4);

  // Every acknowledged location is in the file.
  const auto onDisk = json::Value::parse(testing::readFile(fs::path(dir.path()) / "store.json"));
  EXPECT_EQ(onDisk["locations"].size(), std::size_t(kWriters * kWritesEach + 2));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(30s), 0);
}

}  // namespace
}  // namespace velora::process
