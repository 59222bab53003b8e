// The box's upstream control stream against a scripted CORE, and the local
// display streams of its screens.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "halvo/box.hpp"
#include "hub/hub.hpp"
#include "halvo/scripted_core_test.hpp"
#include "testing/http_client.hpp"
#include "testing/tcp_proxy.hpp"

namespace velora::halvo {
namespace {

using namespace std::chrono_literals;
using testcore::PairedRelay;

// The same path that streamOnce appends to CoreURL. The scripts and the call counts are keyed by
// it, so the two must stay equal.
const std::string kStream = "/api/v2/halvo/control/stream";

// Opens an event stream answer and writes the text; then holds it open for
// hold (or until the relay goes).
testcore::Core::Script streamOf(std::string text, std::chrono::milliseconds hold = 0ms) {
  // The text and hold are captured by value because the script runs on later requests, when the
  // arguments of this call are gone.
  return [text, hold](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", "text/event-stream");
    w.writeHeader(200);
    w.write(text);
    w.flush();
    const auto end = std::chrono::steady_clock::now() + hold;
    // With hold 0 the loop is skipped and the answer ends right after the text. Otherwise bytes
    // keep flowing every 20 ms, which shows that streamOnce re-arms its stall limit on a line end
    // and not on mere traffic.
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      w.write(" ");  // not a line: the relay still sees no line end
      w.flush();
    }
  };
}

// A head other than 200 makes streamOnce return false, so run counts the try as failed and doubles
// the delay.
void refuse(http::ResponseWriter& w, http::Request&) { http::plainError(w, "refused", 401); }

// Drives run on the test's own thread through nine tries; the injected sleep records each pause
// instead of waiting it out.
TEST(HalvoUpstream, BackOffDoublesToSixtySecondsAndAConnectionResetsIt) {
  PairedRelay f;
  std::atomic<int> tries{0};
  f.core.on(kStream, [&](http::ResponseWriter& w, http::Request& r) {
    EXPECT_EQ(r.header("X-Halvo-Device-Id"), "hb1");
    EXPECT_EQ(r.header("X-Halvo-Key"), "boxkey");
    // Six refusals, one stream that CORE closes, then refusals again.
    if (++tries == 7) return streamOf("event: ping\ndata: {}\n\n")(w, r);
    refuse(w, r);
  });
  std::vector<long long> waits;
  // The ninth pause returns false, and with no wake pending that makes run return, so no stop
  // request is needed.
  f.relay->settings().backoffSleep = [&](Duration d, std::stop_token) {
    waits.push_back(d.count() / 1000);  // the injected clock moves on at once
    return waits.size() < 9;
  };
  f.relay->upstream().run(std::stop_token{});
  // The delay starts at 2 s and is doubled before the first pause, hence 4 first; 32 doubles to 64
  // and is capped at 60. Try 7 connects, which sets the pause to 2, and the two refusals after it
  // give 4 and 8.
  EXPECT_EQ(waits, (std::vector<long long>{4, 8, 16, 32, 60, 60, 2, 4, 8}));
  EXPECT_FALSE(f.relay->link().online());  // the closed connection left CORE offline
}

// The stream thread is brought into a real 60 s pause while CORE is out of reach, then a check-in
// from the main thread has to cut that pause short and get the pending stop sent.
TEST(HalvoUpstream, ACheckInThatReachesCoreAgainEndsTheBackOffAndSendsThePendingStopAtOnce) {
  PairedRelay f;
  // The relay reaches CORE through the proxy, so the connection can be cut and restored while the
  // scripted CORE keeps its scripts and counts.
  testing::TcpProxy proxy("127.0.0.1", f.core.port());
  f.relay->settings().CoreURL = proxy.url();
  CheckinReporter& reporter = f.relay->checkins();
  f.core.on("/api/v2/halvo-devices/checkin", [](http::ResponseWriter& w, http::Request&) { w.writeHeader(204); });
  // CORE still refuses the stream when it is back: the stop must not wait for it.
  f.core.on(kStream, [](http::ResponseWriter& w, http::Request&) { http::plainError(w, "starting", 503); });
  std::atomic<bool> stopArrived{false};
  f.core.on("/api/v2/displays/d1/kiosk-stop", [&](http::ResponseWriter& w, http::Request& r) {
    EXPECT_EQ(r.header("X-Display-Key"), "k1");
    stopArrived = true;
    w.writeHeader(204);
  });
  auto pending = std::make_shared<localKioskOverride>();
  pending->ZoneID = "z1";
  pending->DisplayKey = "k1";
  pending->PendingStop = true;
  f.relay->overrides().set("d1", pending);

  proxy.setMode(testing::TcpProxy::Mode::refuse);
  std::mutex mu;
  std::vector<long long> waits;
  std::atomic<bool> longPause{false};
  f.relay->settings().backoffSleep = [&](Duration d, std::stop_token token) {
    {
      // The sleep runs on the stream thread while the main thread compares waits, so both take the
      // lock.
      std::lock_guard lk(mu);
      waits.push_back(d.count() / 1000);
    }
    if (d < 60s && !longPause) return true;  // the clock moves on at once until the pause is 60 s
    // Once this is set, shorter pauses are waited out too. Without that, the 503 answers after the
    // wake would make run retry without any pause.
    longPause = true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // The predicate is always false, so only the token or the full 60 s ends the wait. The token
    // belongs to the pause, and both wake and the stop of run trigger it.
    cv.wait_for(lk, token, d, [] { return false; });
    // A woken pause returns false as well, yet run goes on, because it looks at woken before it
    // looks at this result.
    return !token.stop_requested();
  };
  std::stop_source stop;
  std::thread stream([&] { f.relay->upstream().run(stop.get_token()); });
  reporter.reportOnce();  // fails: CORE cannot be reached
  for (int i = 0; i < 500 && !longPause; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(longPause);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(waits, (std::vector<long long>{4, 8, 16, 32, 60}));
  }
  // The proxy refused all five tries, so none of them reached CORE's script.
  EXPECT_EQ(f.core.count(kStream), 0);

  proxy.setMode(testing::TcpProxy::Mode::pass);
  reporter.reportOnce();  // the first call that CORE answers again
  ASSERT_EQ(f.core.count("/api/v2/halvo-devices/checkin"), 1);
  const auto back = std::chrono::steady_clock::now();
  // The 5 s limit is far below the 60 s pause, so a stream call seen in time can't come from the
  // pause running out.
  while (!(stopArrived && f.core.count(kStream) > 0) && std::chrono::steady_clock::now() - back < 5s)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stopArrived);           // replayed at once, without the stream
  EXPECT_GE(f.core.count(kStream), 1);  // and the 60-s pause was cut short
  // CORE's script sets stopArrived before its answer is back at the relay, so the override may
  // still be there until the background work is done.
  f.relay->waitBackground();
  {
    EXPECT_TRUE(f.relay->overrides().empty());
  }
  // Ends a pause that is still running through the stop callback in run. The thread must be joined
  // before the locals its sleep uses go out of scope.
  stop.request_stop();
  stream.join();
}

TEST(HalvoUpstream, EventsReachTheLocalDisplaysAndTheRestartJobIsAcknowledgedThenExits) {
  PairedRelay f;
  // A display the box knows, with an open local stream.
  f.relay->state().setDisplayManifest("d1", "z1", 1, hashDisplayKeyLocal("k1"), R"({"version":"v"})");
  // Long enough that no ping slips in between the events that next() reads in order below.
  f.relay->settings().LocalStreamPing = 10s;
  testing::TestServer box([&](http::ResponseWriter& w, http::Request& r) { f.relay->streams().serve(w, r, "d1"); });
  http::Headers h;
  h.set("X-Display-Key", "k1");
  testing::SseReader local(box.url("/s"), h);
  ASSERT_EQ(local.waitStatus(), 200);
  auto first = local.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "reload");
  EXPECT_EQ(first->data, R"({"immediate":true})");

  // A live-cached entry that a reload must force.
  {
    f.relay->road().remember("d9", "k", 200, "{}", Clock::now());
  }
  std::string ack;
  f.core.on("/api/v2/halvo-devices/hb1/job-ack", [&](http::ResponseWriter& w, http::Request& r) {
    ack = r.readBody();
    w.writeHeader(204);
  });
  f.core.json("/api/v2/halvo/zones", R"({"zoneIds":null})");
  const std::string cmd = R"({"action":"restart_app","displayId":"d1","expiresAt":"x","jobId":"j1","reason":"r"})";
  // The first reload has no data and goes out as "{}". The command is split after 30 characters
  // and joined without a separator; it holds no spaces, so trimming each piece loses nothing. The
  // text that isn't JSON is dropped, and the last command names no display, so it is for the box
  // itself.
  f.core.on(kStream, streamOf("event: reload\n\n"
                              ": a comment line\r\n"
                              "event: command\r\n"
                              "data: " + cmd.substr(0, 30) + "\n"
                              "data: " + cmd.substr(30) + "\n\n"
                              "event: command\ndata: not json\n\n"
                              "event: command\ndata: {\"action\":\"restart_halvo_service\",\"jobId\":\"j2\"}\n\n"));
  std::atomic<int> exitStatus{-1};
  std::atomic<std::int64_t> exitedAfterMs{0};
  const auto start = std::chrono::steady_clock::now();
  f.relay->settings().RestartExitDelay = 300ms;
  // Replaces the real exit, so handleRestart returns and streamOnce can read on to the end of the
  // stream.
  f.relay->settings().exitFunc = [&](int s) {
    exitedAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    exitStatus = s;
  };
  // Events are dispatched inside this call, so the acknowledgement and the exit have happened when
  // it returns.
  EXPECT_TRUE(f.relay->upstream().streamOnce(std::stop_token{}));

  auto reload = local.next();
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->name, "reload");
  EXPECT_EQ(reload->data, "{}");
  auto command = local.next();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->name, "command");
  EXPECT_EQ(command->data, cmd);  // the joined data lines, unchanged
  {
    EXPECT_TRUE(f.relay->road().liveEntry("d9", "k")->forced);
  }
  EXPECT_EQ(ack, R"({"jobId":"j2","result":"acknowledged"})");
  EXPECT_EQ(exitStatus.load(), 1);
  EXPECT_GE(exitedAfterMs.load(), 300);
  // The pass runs apart from the stream, so its call to CORE is certain only after this wait.
  f.relay->warmer().waitPasses();
  EXPECT_GE(f.core.count("/api/v2/halvo/zones"), 1);  // the reload started a pass
}

TEST(HalvoUpstream, StallHeadLimitAndOverlongLineEndTheConnection) {
  PairedRelay f;
  f.relay->settings().StreamStallTimeout = 300ms;
  f.relay->settings().StreamHeadTimeout = 300ms;
  struct Case {
    const char* name;
    testcore::Core::Script script;
    bool connected;
  };
  // The first case gets past the head and then sends spaces without a line end, so the stall limit
  // fires. The second sleeps past the head limit. In the third, 70000 characters exceed the 65536
  // a line may have, which ends the connection at once.
  const Case cases[] = {
      {"no line after the first event", streamOf("event: ping\ndata: {}\n\n", 3s), true},
      {"no answer head", [](http::ResponseWriter& w, http::Request&) {
         std::this_thread::sleep_for(3s);
         w.writeHeader(200);
       }, false},
      {"a line over 64 KiB", streamOf("data: " + std::string(70000, 'x') + "\n\n", 3s), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.core.on(kStream, c.script);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(f.relay->upstream().streamOnce(std::stop_token{}), c.connected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);  // the script holds for 3 s
    // Only a stream that had connected leaves CORE counted as offline.
    EXPECT_EQ(f.relay->link().online(), !c.connected);
    // The connected cases leave the link offline; setting it back lets each case prove its own
    // effect.
    f.relay->link().setOnline(true);
  }
}

TEST(HalvoLocalStream, KeysAreCheckedAndPingsFollowTheFirstReload) {
  PairedRelay f;
  f.relay->settings().LocalStreamPing = 200ms;
  f.relay->state().setDisplayManifest("d1", "z1", 1, hashDisplayKeyLocal("k1"), "{}");
  {
    // A key that CORE served a manifest for is known too.
    f.relay->road().remember("d2", "k2", 200, R"({"zoneId":"z1"})", Clock::now());
  }
  testing::TestServer box([&](http::ResponseWriter& w, http::Request& r) {
    f.relay->streams().serve(w, r, r.queryValue("d"));
  });
  testing::HttpClient c(box.url());
  struct Case {
    const char* display;
    const char* key;
    const char* want;
  };
  // The key is compared with its case, so "K1" fails for d1, and it is bound to its display, so
  // "k1" fails for d3.
  for (const Case& k : {Case{"d1", "", "missing display key\n"}, Case{"d1", "K1", "unknown or revoked display key\n"},
                        Case{"d3", "k1", "unknown or revoked display key\n"}}) {
    http::Headers h;
    if (*k.key) h.set("X-Display-Key", k.key);
    auto res = c.get(std::string("/s?d=") + k.display, h);
    EXPECT_EQ(res.status, 401) << k.display << " " << k.key;
    EXPECT_EQ(res.body, k.want);
  }
  http::Headers h;
  h.set("X-Display-Key", "k2");
  testing::SseReader s(box.url("/s?d=d2"), h);
  ASSERT_EQ(s.waitStatus(), 200);
  EXPECT_EQ(s.headers().get("Content-Type"), "text/event-stream");
  auto first = s.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "reload");
  auto ping = s.next(2s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->name, "ping");
  EXPECT_EQ(ping->data.rfind(R"({"t":)", 0), 0u) << ping->data;
  // Published first, so if it leaked to d2 it would arrive before the right command and the data
  // check below would see "{}".
  f.relay->hub().Publish("d1", "command", "{}");  // another display's command
  f.relay->hub().Publish("d2", "command", R"({"jobId":"j"})");
  // Pings keep coming every 200 ms, so the command is awaited by name and not taken as the next
  // event.
  auto cmd = s.waitFor("command", 2s);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->data, R"({"jobId":"j"})");
}

}  // namespace
}  // namespace velora::halvo
