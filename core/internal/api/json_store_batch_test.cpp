// The JSON file store's batched writes through the real server: while one
// file is being written, signed-in reads answer at once and the changes of
// sixteen clients gather for the next file; when that file cannot be
// written, every one of the sixteen gets the store's outage answer (503 with
// its text), the change before them stays acknowledged, and the next file
// carries what they changed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/people_test_support.hpp"
#include "api/support.hpp"
#include "api/test_fixture.hpp"

namespace velora::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(JsonStoreBatch, AFailedFileReachesEveryCallerOfItsBatch) {
  store::TempDir dir;
  const std::string file = dir.file("store.json");
  // Once armed: the first file waits for release; the second finds a
  // directory in the way of its temporary file.
  std::atomic<bool> armed{false};
  std::atomic<int> calls{0};
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  store::MemStoreOptions opts;
  opts.beforeFileWrite = [&] {
    if (!armed) return;
    const int n = ++calls;
    if (n == 1) {
      entered.set_value();
      released.wait();
    } else if (n == 2) {
      fs::create_directory(file + ".tmp");
    }
  };
  std::shared_ptr<store::MemStore> st = store::NewMemStore(dir.path(), opts);

  config::Config cfg;
  cfg.Mode = "core";
  cfg.Addr = "127.0.0.1:0";
  cfg.DataDir = dir.path();
  cfg.UploadDir = config::joinPath(dir.path(), "uploads");
  logging::mkdirAll(cfg.UploadDir, 0755);
  testfix::TestClock clock;
  ServerParts parts;
  parts.clock = [&clock] { return clock.now(); };
  auto srv = wire(cfg, st, std::move(parts));
  const auto org = testfix::makeOrg(*st, clock, "Gallery");
  const auto admin = testfix::signedIn(*st, clock, "admin@example.com");
  testfix::addMember(*st, clock, admin.user.ID, org.ID, "admin");
  testing::TestServerOptions o;
  o.runInline = &Server::AnswersInline;
  o.tryInline = srv->InlineAnswers();
  o.tryDeferred = srv->DeferredAnswers();
  auto ts = std::make_unique<testing::TestServer>(srv->Routes(), o);

  const std::string path = "/api/v1/orgs/" + org.ID + "/locations";
  const std::string body = R"({"name":"Hall"})";
  const auto writesBefore = st->fileWrites();
  armed = true;
  std::thread first([&] {
    testing::HttpClient c(ts->url());
    EXPECT_EQ(c.post(path, body, admin.headers()).status, 201);
  });
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

  // The file is held: a signed-in read answers meanwhile, from memory.
  testing::HttpClient reader(ts->url());
  const auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(reader.get("/api/v1/auth/me", admin.headers()).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t, 5s);

  constexpr int kCallers = 16;
  std::vector<testing::HttpResponse> answers(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      testing::HttpClient c(ts->url());
      answers[i] = c.post(path, body, admin.headers());
    });
  ASSERT_TRUE(testfix::eventually([&] { return st->ListLocationsByOrg(org.ID).size() == kCallers + 1; }, 30s));
  release.set_value();
  first.join();
  for (auto& c : callers) c.join();

  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_EQ(testfix::errorOf(a), kStoreUnavailable);
  }
  EXPECT_EQ(st->fileWrites() - writesBefore, 2u);
  EXPECT_EQ(store::openCopy(dir.path())->ListLocationsByOrg(org.ID).size(), 1u);

  // The disk back, the next change carries the failed ones into the file.
  fs::remove(file + ".tmp");
  EXPECT_EQ(reader.post(path, body, admin.headers()).status, 201);
  EXPECT_EQ(store::openCopy(dir.path())->ListLocationsByOrg(org.ID).size(), std::size_t{kCallers + 2});
  ts.reset();
  srv.reset();
}

}  // namespace
}  // namespace velora::api
