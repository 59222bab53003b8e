// The box's own control stream at CORE: reloads become cache invalidation,
// local pushes and a pre-cache pass; commands reach one screen's local
// stream, or restart the box.
#include <algorithm>
#include <condition_variable>
#include <thread>


#include "halvo/upstream.hpp"

#include "halvo/kiosks.hpp"
#include "halvo/link.hpp"
#include "halvo/manifest_road.hpp"
#include "halvo/warmer.hpp"
#include "halvo/watchdog.hpp"
#include "hub/hub.hpp"
#include "logging/logging.hpp"

namespace velora::halvo {

namespace {

constexpr Duration kFirstDelay{2000};
constexpr Duration kMaxDelay{60000};
constexpr std::size_t kMaxLine = 65536;  // a line and its "\n"

std::string trimSpace(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

Upstream::Upstream(const Settings& settings, CoreLink& link, hub::Hub& hub, ManifestRoad& road, Kiosks& kiosks,
                   Warmer& warmer)
    : settings_(settings), link_(link), hub_(hub), road_(road), kiosks_(kiosks), warmer_(warmer) {}

void Upstream::run(std::stop_token stop) {
  Duration delay = kFirstDelay;
  while (!stop.stop_requested()) {
    {
      std::lock_guard lk(wakeMu_);
      woken_ = false;
    }
    const bool connected = streamOnce(stop);
    delay = connected ? kFirstDelay : std::min(delay * 2, kMaxDelay);
    // The pause ends early on stop, or when another call finds CORE again
    // (then, or already during the try, the next try follows at once).
    std::stop_source pause;
    std::stop_callback onStop(stop, [&pause] { pause.request_stop(); });
    bool woken = false;
    {
      std::lock_guard lk(wakeMu_);
      woken = woken_;
      if (!woken) pause_ = pause;
    }
    bool goOn = true;
    if (!woken) {
      goOn = settings_.backoffSleep ? settings_.backoffSleep(delay, pause.get_token())
                                    : sleepUnlessStopped(delay, pause.get_token());
      std::lock_guard lk(wakeMu_);
      pause_.reset();
      woken = woken_;
    }
    if (stop.stop_requested()) return;
    if (woken) {
      delay = kFirstDelay;  // a try that fails now waits as after a first failure
      continue;
    }
    if (!goOn) return;
  }
}

void Upstream::wake() {
  std::lock_guard lk(wakeMu_);
  woken_ = true;
  if (pause_) pause_->request_stop();
}

bool Upstream::streamOnce(std::stop_token stop) {
  const Duration stall = settings_.streamStallTimeout();
  httpclient::Request req;
  req.url = settings_.CoreURL + "/api/v2/halvo/control/stream";
  req.headers.set("Accept", "text/event-stream");

  httpclient::CancelToken cancel;
  std::stop_callback onStop(stop, [cancel] { cancel.cancel(); });
  // The head must come within its limit (the stall limit when that is
  // shorter); after a 200 each line re-arms the stall limit.
  Watchdog watchdog(cancel, std::min(settings_.StreamHeadTimeout, stall));
  bool connected = false;
  bool answered = false;  // a head came, whatever its status
  std::string line, name, data;
  bool tooLong = false;

  httpclient::CallOptions call;
  call.cancel = cancel;
  call.onHead = [&](const httpclient::Response& head) {
    answered = true;
    if (head.status != 200) {
      logging::info("HALVO: control stream: CORE returned status {}", head.status);
      return false;
    }
    connected = true;
    logging::info("HALVO: control stream connected -- displays on this LAN now get pushed updates instead of only polling");
    link_.streamConnected();
    {
      // A wake during this try is answered by this connection.
      std::lock_guard lk(wakeMu_);
      woken_ = false;
    }
    kiosks_.requestReconcile();
    watchdog.arm(stall);
    return true;
  };
  call.onData = [&](std::string_view chunk) {
    std::size_t pos = 0;
    while (pos < chunk.size()) {
      const auto nl = chunk.find('\n', pos);
      const auto piece = chunk.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (line.size() + piece.size() + 1 > kMaxLine) {
        tooLong = true;
        return false;
      }
      line.append(piece);
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      watchdog.arm(stall);
      if (line.empty()) {
        const std::string ev = std::move(name), d = std::move(data);
        name.clear();
        data.clear();
        dispatch(ev, d);
      } else if (line.rfind("event:", 0) == 0) {
        name = trimSpace(std::string_view(line).substr(6));
      } else if (line.rfind("data:", 0) == 0) {
        data += trimSpace(std::string_view(line).substr(5));
      }
      line.clear();
    }
    return true;
  };
  try {
    link_.stream(std::move(req), std::move(call));
  } catch (const std::exception&) {
    // No answer, a broken connection, the stall or head limit, or stop.
  }
  if (!connected) {
    // The stream is a call to CORE too: whether it was answered counts.
    if (!stop.stop_requested()) answered ? link_.noteAnswered() : link_.noteUnreachable();
    return false;
  }
  if (tooLong) logging::info("HALVO: control stream: a line longer than 64 KiB ended the connection");
  if (watchdog.fired()) logging::info("HALVO: control stream: no line for {}s -- reconnecting", stall.count() / 1000);
  link_.streamEnded();
  return true;
}

void Upstream::dispatch(const std::string& event, const std::string& data) {
  if (event == "reload") {
    road_.invalidate();
    kiosks_.invalidateMenus();
    logging::info(
        "HALVO: reload pushed by CORE over this box's own upstream control stream -- broadcasting to this box's own "
        "displays now");
    hub_.Broadcast("reload", data.empty() ? "{}" : data);
    // The keys and kiosk menus first, on their own: a full pass may be busy
    // downloading for minutes, and a key CORE dropped must stop working now.
    warmer_.requestKnownZonesWarm();
    warmer_.requestPass();
    return;
  }
  if (event != "command") return;
  auto cmd = parseLastKnown(data);
  if (!cmd) return;
  auto text = [&](const char* k) {
    auto it = cmd->find(k);
    return it != cmd->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string jobID = text("jobId"), action = text("action"), displayID = text("displayId");
  if (!displayID.empty()) {
    logging::info(
        "HALVO: command \"{}\" (job {}) forwarded by CORE for display {} -- pushing to this box's own local control "
        "stream",
        action, jobID, displayID);
    hub_.Publish(displayID, "command", data);
    return;
  }
  if (action == "restart_halvo_service") handleRestart(jobID);
}

void Upstream::handleRestart(const std::string& jobID) {
  logging::info("HALVO: restart_halvo_service command received (job {}) -- acknowledging and restarting", jobID);
  ackJob(jobID, "acknowledged");
  std::this_thread::sleep_for(settings_.RestartExitDelay);
  std::fflush(nullptr);
  settings_.exitFunc(1);
}

void Upstream::ackJob(const std::string& jobID, const std::string& result) {
  json::Sorted body = json::Sorted::object();
  body["jobId"] = jobID;
  body["result"] = result;
  std::string text;
  try {
    text = json::encode(body);
  } catch (...) {
    return;
  }
  const auto deviceID = link_.identity().first;
  httpclient::Request req;
  req.method = "POST";
  req.url = settings_.CoreURL + "/api/v2/halvo-devices/" + pathEscape(deviceID) + "/job-ack";
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(text);
  CoreLink::Call how;
  how.maxBody = 0;
  how.noteAnswer = false;
  try {
    link_.send(std::move(req), how);
  } catch (const std::exception& e) {
    logging::info("HALVO: job-ack for {} failed (will not retry): {}", jobID, e.what());
  }
}

}  // namespace velora::halvo
