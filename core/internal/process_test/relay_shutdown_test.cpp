// Shutdown of the relay box: SIGTERM while its tasks are in flight against a
// CORE stand-in on a loopback port that holds them there (a warm pass waiting
// for a media download, the download itself, a kiosk stop forwarded to CORE
// and the upstream control stream) ends the process with status 0 within
// the five-second limit, and leaves no temporary or partial file behind.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "halvo/halvo.hpp"
#include "http/http.hpp"
#include "process_test/child.hpp"
#include "process_test/relay_harness.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_server.hpp"

namespace velora::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until cond holds or the limit passes.
template <class Cond>
bool waitUntil(Cond cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A CORE that answers the box's warm pass for one zone with one display and
// one kiosk program, and holds the media download, the kiosk stop and the
// control stream open until released (or until the box goes).
class HoldingCore {
 public:
  HoldingCore() {
    media_ = std::string(1 << 20, 'v');
    server_ = std::make_unique<testing::TestServer>([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); },
                                                    quickShutdown());
  }
  ~HoldingCore() { released = true; }
  std::string url() const { return server_->url(); }

  std::atomic<bool> released{false};
  std::atomic<bool> streamOpen{false};
  std::atomic<bool> mediaStarted{false};
  std::atomic<bool> stopArrived{false};

 private:
  static testing::TestServerOptions quickShutdown() {
    testing::TestServerOptions o;
    o.shutdownDeadline = 200ms;
    return o;
  }
  void hold(http::Request& r) {
    while (!released && !r.clientGone()) std::this_thread::sleep_for(10ms);
  }
  static void json(http::ResponseWriter& w, const std::string& body) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(body);
  }
  void serve(http::ResponseWriter& w, http::Request& r) {
    const std::string p = r.path();
    if (p == "/api/v2/halvo/control/stream") {
      w.header().set("Content-Type", "text/event-stream");
      w.writeHeader(200);
      w.write(": open\n\n");
      w.flush();
      streamOpen = true;
      return hold(r);
    }
    if (p == "/api/v2/halvo-devices/checkin" || p == "/api/v2/halvo/heartbeats") return w.writeHeader(204);
    if (p == "/api/v2/halvo/zones") return json(w, R"({"zoneIds":["z1"]})");
    if (p == "/api/v2/halvo/zones/z1/layout")
      return json(w, R"({"canvas":{"columns":1,"rows":1,"slots":[{"no":1,"col":0,"row":0,"colSpan":1,"rowSpan":1}]},)"
                     R"("slots":[{"slotNo":1,"resolution":"1920x1080"}]})");
    if (p == "/api/v2/halvo/zones/z1/manifests")
      return json(w, fmt::format(R"({{"displays":[{{"displayId":"d1","slotNo":1,"keyHash":"{}","manifest":)"
                                 R"({{"serverTime":"t","version":"v1","zoneId":"z1","slotNo":1,"files":[]}}}}]}})",
                                 halvo::hashDisplayKeyLocal("k1")));
    if (p == "/api/v2/halvo/zones/z1/kiosk-menu")
      return json(w, R"({"hasKiosk":true,"kioskDisplayId":"d1","menu":{"zoneId":"z1","programs":[]}})");
    if (p == "/api/v2/halvo/zones/z1/kiosk-programs") return json(w, R"({"programIds":["p1"]})");
    if (p == "/api/v2/programs/p1/manifest-files")
      return json(w, fmt::format(R"({{"scenes":[],"files":[{{"checksum":"sha256:{}","url":"/media/big.mp4",)"
                                 R"("type":"video","bytes":{}}}],"loop":true,"emptySlotPolicy":"blank","title":"P"}})",
                                 halvo::hashDisplayKeyLocal(media_), media_.size()));
    if (p == "/media/big.mp4") {
      // A part of the file, then nothing more: the download stays in flight.
      w.header().set("Content-Type", "video/mp4");
      w.writeHeader(200);
      w.write(std::string_view(media_).substr(0, 64 << 10));
      w.flush();
      mediaStarted = true;
      return hold(r);
    }
    if (p == "/api/v2/displays/d1/kiosk-stop") {
      stopArrived = true;
      hold(r);
      return w.writeHeader(204);
    }
    http::plainError(w, "404 page not found", 404);
  }

  std::string media_;
  std::unique_ptr<testing::TestServer> server_;
};

// The files a write or download in progress leaves: "*.part" and the state
// files' ".*.tmp-*".
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.size() > 5 && n.ends_with(".part")) out.push_back(n);
    if (n.find(".tmp-") != std::string::npos) out.push_back(n);
  }
  return out;
}

TEST(RelayShutdown, SigtermWhileAWarmPassADownloadAKioskForwardAndTheStreamRunExitsZeroAndLeavesNoPartFile) {
  HoldingCore core;
  testing::TempDir data("velora-relay-shutdown");
  { std::ofstream(data.file("halvo-device.json")) << R"({"deviceId":"hb1","key":"boxkey"})"; }
  RelayProcess relay(core.url(), data.path(), {"-relay-mdns-disable"});

  // The paired box warms at once: the pass waits for the held download.
  ASSERT_TRUE(waitUntil([&] { return core.streamOpen && core.mediaStarted; }, 20s));
  ASSERT_TRUE(waitUntil([&] { return !leftovers(data.path()).empty(); }, 5s)) << "no download in progress";
  // A kiosk stop on the LAN is answered at once and forwarded to CORE, which holds it.
  testing::HttpClient screens(relay.url());
  http::Headers key;
  key.set("X-Display-Key", "k1");
  ASSERT_EQ(screens.post("/api/v2/displays/d1/kiosk-stop", "", key).status, 204);
  ASSERT_TRUE(waitUntil([&] { return core.stopArrived.load(); }, 5s));

  const auto t0 = std::chrono::steady_clock::now();
  relay.child().signal(SIGTERM);
  const auto status = relay.child().wait(8s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(status) << "still running after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(leftovers(data.path()), std::vector<std::string>{});
  const auto lines = relay.child().lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("background tasks stopped"), std::string::npos) << ::testing::PrintToString(lines);
}

// An unpaired box whose pairing start CORE takes and never answers: SIGTERM
// ends the call in flight, and the process exits within a second.
TEST(RelayShutdown, SigtermWhileCoreNeverAnswersThePairingStartExitsWithinASecond) {
  std::atomic<bool> held{false}, released{false};
  testing::TestServerOptions o;
  o.shutdownDeadline = 200ms;
  testing::TestServer core(
      [&](http::ResponseWriter& w, http::Request& r) {
        if (r.path() != "/api/v2/halvo-pairing") return http::plainError(w, "404 page not found", 404);
        held = true;
        while (!released) std::this_thread::sleep_for(10ms);
      },
      o);
  struct release {
    std::atomic<bool>& flag;
    ~release() { flag = true; }  // before the server waits for its handler
  } releaseAtEnd{released};
  testing::TempDir data("velora-relay-pairing-stop");
  RelayProcess relay(core.url(), data.path(), {"-relay-mdns-disable"});
  ASSERT_TRUE(waitUntil([&] { return held.load(); }, 20s));

  const auto t0 = std::chrono::steady_clock::now();
  relay.child().signal(SIGTERM);
  const auto status = relay.child().wait(12s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(status) << "still running after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
}  // namespace velora::process
