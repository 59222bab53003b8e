// The relay box pairs with CORE end to end: both run from the built
// executable, the relay reaching CORE through the TCP proxy.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "process_test/relay_harness.hpp"

namespace velora::process {
namespace {

using namespace std::chrono_literals;

const std::string kStart = "/api/v2/halvo-pairing";
const std::string kStatus = "/api/v2/halvo-pairing/status";

// Claims the code shown on the console into a new zone and waits for the
// relay to save its identity; the identity file's path (and the code).
std::string pairThroughConsole(RelayHarness& h, RelayProcess& relay, std::string* shown = nullptr) {
  auto code = relay.pairingCode(15s);
  EXPECT_TRUE(code) << ::testing::PrintToString(relay.child().lines());
  if (!code) return "";
  if (shown) *shown = *code;
  const std::string zone = h.makeZone("Lobby");
  auto res = h.claim(zone, *code);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find(zone), std::string::npos) << res.body;
  EXPECT_TRUE(relay.logged("HALVO: paired as device halvo_", 10s)) << ::testing::PrintToString(relay.child().lines());
  return h.relayData.file("halvo-device.json");
}

TEST(RelayPairing, ACodeClaimedInTheConsolePairsTheBoxAndARestartResumesWithoutPairing) {
  VELORA_REQUIRE_TEST_DATABASE();
  RelayHarness h;
  {
    auto relay = h.startRelay();
    std::string code;
    const std::string file = pairThroughConsole(h, *relay, &code);
    ASSERT_FALSE(HasFailure());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The code is shown on the console only: the box's log file, which is
    // the owner's alone, has the pairing but not the code.
    int logFiles = 0;
    for (const auto& e : std::filesystem::directory_iterator(h.relayData.path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("velora-halvo-v", 0) != 0) continue;
      ++logFiles;
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
      // The console has the line; the file gets it just after.
      std::string logged = testing::readFile(e.path());
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
           logged.find("HALVO: paired as device halvo_") == std::string::npos &&
           std::chrono::steady_clock::now() < until;
           logged = testing::readFile(e.path()))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_NE(logged.find("HALVO: paired as device halvo_"), std::string::npos) << logged;
      // (a code of digits alone might be part of a time stamp)
      if (code.find_first_not_of("0123456789") != std::string::npos) {
        EXPECT_EQ(logged.find(code), std::string::npos) << logged;
      }
      EXPECT_EQ(logged.find("pairing code"), std::string::npos) << logged;
    }
    EXPECT_EQ(logFiles, 1);
    EXPECT_NE(testing::readFile(file).find("halvo_"), std::string::npos);
    EXPECT_EQ(h.proxy.requests(kStart), 1);
    EXPECT_GE(h.proxy.requests(kStatus), 1);
    auto boxes = h.console().get("/api/v2/halvo-devices", h.core.consoleHeaders());
    EXPECT_EQ(boxes.status, 200);
    EXPECT_NE(boxes.body.find("halvo_"), std::string::npos) << boxes.body;
  }
  const auto before = h.proxy.requestCounts();
  auto relay = h.startRelay();
  EXPECT_TRUE(relay->logged("HALVO: resuming as a previously paired device (halvo_", 5s))
      << ::testing::PrintToString(relay->child().lines());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(h.proxy.requests(kStart), before.count(kStart) ? before.at(kStart) : 0);
  EXPECT_EQ(h.proxy.requests(kStatus), before.count(kStatus) ? before.at(kStatus) : 0);
  EXPECT_FALSE(relay->logged("pairing code", 0ms));
}

TEST(RelayPairing, AStartWhileCoreRefusesPairsOnceItIsReachable) {
  VELORA_REQUIRE_TEST_DATABASE();
  RelayHarness h;
  h.proxy.setMode(testing::TcpProxy::Mode::refuse);
  auto relay = h.startRelay();
  ASSERT_TRUE(relay->logged("HALVO: could not start pairing", 10s)) << ::testing::PrintToString(relay->child().lines());
  h.proxy.setMode(testing::TcpProxy::Mode::pass);
  // The next try comes after the first back-off (4 s).
  pairThroughConsole(h, *relay);
  EXPECT_EQ(h.proxy.requests(kStart), 1);
}

}  // namespace
}  // namespace velora::process
