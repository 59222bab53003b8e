// The pairing client against a scripted CORE.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "halvo/box.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_server.hpp"

namespace velora::halvo {
namespace {

using namespace std::chrono_literals;

// CORE's two pairing routes: starts refused until `acceptStarts`, then the
// poll answers "waiting" until `claimed`.
struct PairingCore {
  // The flags and counters are atomic because the server's handler uses them while the test's
  // thread sets and reads them.
  std::atomic<bool> acceptStarts{true};
  std::atomic<bool> claimed{false};
  std::atomic<bool> expired{false};
  std::atomic<int> starts{0}, polls{0};
  std::atomic<bool> tokenSeen{false};
  // Declared last, so it is destroyed first and the handler never outlives the members it uses.
  testing::TestServer server{[this](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Content-Type", "application/json");
    if (r.path() == "/api/v2/halvo-pairing") {
      starts++;
      if (!acceptStarts) {
        w.writeHeader(503);
        return;
      }
      w.writeHeader(201);
      w.write(R"({"code":"ABC234","expiresAt":"x","token":"tok"})");
      return;
    }
    polls++;
    if (r.header("X-Pairing-Token") == "tok") tokenSeen = true;
    // Looked at before `claimed`, so an expired code stays expired whatever else the test sets.
    if (expired) return w.write(R"({"status":"expired"})");
    if (!claimed) return w.write(R"({"status":"waiting"})");
    w.write(R"({"core":"http://x","halvoDeviceId":"hd_1","key":"secret","status":"paired"})");
  }};
};

TEST(HalvoPairing, RetriedStartPairsSavesIdentityAndResumesWithoutCore) {
  testing::TempDir dir;
  PairingCore core;
  core.acceptStarts = false;
  auto relay = newBox(core.server.url("/"), dir.file("cache"));
  std::atomic<int> paired{0};
  {
    PairingClient pc;
    pc.DataFile = dir.file("data/halvo-device.json");
    pc.PollInterval = 50ms;
    pc.StartRetryFirst = 50ms;
    pc.OnPaired = [&] { paired++; };
    pc.Run(relay->link());
    // Waits up to 5 s (250 times 20 ms) but goes on as soon as the condition holds; the checks
    // after such loops decide whether the test fails.
    for (int i = 0; i < 250 && core.starts.load() < 2; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_GE(core.starts.load(), 2);  // retried with back-off
    core.acceptStarts = true;
    for (int i = 0; i < 250 && core.polls.load() < 2; ++i) std::this_thread::sleep_for(20ms);
    // At least two polls have come in and none was answered "paired", so OnPaired must not have
    // run yet.
    EXPECT_EQ(paired.load(), 0);
    core.claimed = true;
    // OnPaired runs after the identity was set and saved, so once the counter moves, both can be
    // checked.
    for (int i = 0; i < 250 && paired.load() == 0; ++i) std::this_thread::sleep_for(20ms);
    // Stop joins the pairing thread, so the counts read below can no longer change.
    pc.Stop();
  }
  EXPECT_EQ(paired.load(), 1);
  EXPECT_TRUE(core.tokenSeen.load());
  EXPECT_EQ(relay->link().identity(), (std::pair<std::string, std::string>{"hd_1", "secret"}));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("data/halvo-device.json").c_str(), &st), 0);
  // The mode is the one saveLocalJSON sets on its temporary file; the key in the file is for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A restart resumes at once, on the caller's thread, with no call to CORE.
  const int before = core.starts + core.polls;
  // A second box starts without an identity, so the one checked below can only come from the saved
  // file.
  auto again = newBox(core.server.url(), dir.file("cache"));
  PairingClient pc;
  pc.DataFile = dir.file("data/halvo-device.json");
  // A plain bool is enough here: on a resume, Run calls OnPaired on this thread before it returns.
  bool resumed = false;
  pc.OnPaired = [&] { resumed = true; };
  pc.Run(again->link());
  EXPECT_TRUE(resumed);
  EXPECT_EQ(again->link().identity().first, "hd_1");
  EXPECT_EQ(core.starts + core.polls, before);
}

// The saved file has an id but an empty key. loadCached takes that as no identity, so a start call
// must reach CORE, and the "expired" poll answer must then end the task.
TEST(HalvoPairing, IncompleteIdentityPairsAnewAndExpiredEndsPairing) {
  testing::TempDir dir;
  PairingCore core;
  core.expired = true;
  { std::ofstream(dir.file("halvo-device.json")) << R"({"deviceId":"hd_1","key":""})"; }
  auto relay = newBox(core.server.url(), dir.file("cache"));
  PairingClient pc;
  pc.DataFile = dir.file("halvo-device.json");
  pc.PollInterval = 30ms;
  bool paired = false;
  pc.OnPaired = [&] { paired = true; };
  pc.Run(relay->link());
  for (int i = 0; i < 250 && core.polls.load() < 1; ++i) std::this_thread::sleep_for(20ms);
  // Leaves time for about six more intervals of 30 ms, so a poller that had not ended would push
  // the count past 1.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(core.starts.load(), 1);
  EXPECT_EQ(core.polls.load(), 1);  // "expired" ends the poller
  EXPECT_FALSE(paired);
  EXPECT_EQ(relay->link().identity().first, "");
}

// A CORE that takes the pairing call and never answers it: stopping the box
// ends the call in flight, so the box stops within a second rather than at
// the call's time limit.
TEST(HalvoPairing, StoppingTheBoxEndsAPairingCallThatCoreNeverAnswers) {
  for (const bool hangAtPoll : {false, true}) {
    SCOPED_TRACE(hangAtPoll ? "the poll hangs" : "the start hangs");
    std::atomic<bool> held{false}, released{false};
    std::atomic<int> calls{0};
    testing::TestServer core([&](http::ResponseWriter& w, http::Request& r) {
      calls++;
      // In the first round the start call itself is held. In the second the start is answered
      // below and the status call, which has another path, is held.
      if (!hangAtPoll || r.path() != "/api/v2/halvo-pairing") {
        held = true;
        while (!released) std::this_thread::sleep_for(5ms);
        return;
      }
      w.header().set("Content-Type", "application/json");
      w.writeHeader(201);
      w.write(R"({"code":"ABC234","expiresAt":"x","token":"tok"})");
    });
    // Declared after the server, so it is destroyed before it, also when a failed ASSERT leaves
    // the round early; the held handler would otherwise loop forever.
    struct release {
      std::atomic<bool>& flag;
      ~release() { flag = true; }  // before the server waits for its handler
    } releaseAtEnd{released};
    testing::TempDir dir;
    auto relay = newBox(core.url(), dir.file("cache"));
    relay->startPairing("box");
    // Up to 5 s, which leaves room for the 3 s that a default PollInterval puts before the first
    // poll.
    for (int i = 0; i < 500 && !held; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(held.load());
    const auto t0 = std::chrono::steady_clock::now();
    relay->stop();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // Two calls are the answered start and the held poll; one is the held start, which must not be
    // retried after the stop.
    EXPECT_EQ(calls.load(), hangAtPoll ? 2 : 1);  // no call after the stop
  }
}

TEST(HalvoRelay, WiringTakesTheNodeLogBoundAndRefusesAShortToken) {
  testing::TempDir dir;
  config::Config cfg;
  cfg.CoreURL = "http://127.0.0.1:9";
  cfg.DataDir = dir.file("data");
  cfg.RelayCacheDir = dir.file("cache");
  cfg.RelayMdnsDisable = true;
  // 15 characters, one below the minimum; the token further down has exactly 16 and must be taken.
  cfg.RelayNodeLogsToken = "fifteen-chars!!";
  try {
    wire(cfg);
    ADD_FAILURE() << "a short token was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "VELORA_RELAY_NODE_LOGS_TOKEN must be at least 16 characters long");
  }
  cfg.RelayNodeLogsToken = "sixteen-chars!!!";
  cfg.RelayNodeLogsMaxMB = 64;
  auto box = wire(cfg);
  // The setting is in MB and the bound in bytes: 64 << 20 is 67108864.
  EXPECT_EQ(box->settings().NodeLogTotalMaxBytes, 64u << 20);
  // The settings hold the token's hash, made the same way as a display key's.
  EXPECT_EQ(box->settings().NodeLogsTokenHash, hashDisplayKeyLocal("sixteen-chars!!!"));
  // No token gives an empty hash rather than the hash of an empty text, and a size of 0 selects
  // the default bound.
  cfg.RelayNodeLogsToken.clear();
  cfg.RelayNodeLogsMaxMB = 0;
  box.reset();
  box = wire(cfg);
  EXPECT_EQ(box->settings().NodeLogTotalMaxBytes, Settings::kDefaultNodeLogTotalMaxBytes);
  EXPECT_EQ(box->settings().NodeLogsTokenHash, "");
}

TEST(HalvoRelay, NewTrimsTheURLAndIdentityHeadersNeedBothHalves) {
  testing::TempDir dir;
  auto relay = newBox("http://core.example//", dir.file("a/b/cache"));
  EXPECT_EQ(relay->settings().CoreURL, "http://core.example");
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("a/b/cache")));
  httpclient::Request req;
  // An id without a key must add no header at all, so CORE never sees half an identity.
  relay->link().setIdentity("hd", "");
  relay->link().setBoxAuth(req);
  EXPECT_FALSE(req.headers.has("X-Halvo-Device-Id"));
  relay->link().setIdentity("hd", "k");
  relay->link().setBoxAuth(req);
  EXPECT_EQ(req.headers.value("X-Halvo-Key"), "k");
  EXPECT_EQ(safeChecksum("sha256:ab/c"), "sha256_ab_c");
  EXPECT_NE(hashDisplayKeyLocal("Key"), hashDisplayKeyLocal("key"));
  // No directory can be made under /proc, so creating the cache directory fails and the box is not
  // built.
  EXPECT_THROW(newBox("http://x", "/proc/nope/cache"), std::runtime_error);
}

}  // namespace
}  // namespace velora::halvo
