// Heartbeats of the screens behind the box: kept on the box and forwarded
// to CORE in batches with each check-in, or passed straight through when
// the box does not know the screen's key.
#include <algorithm>
#include <thread>

#include "halvo/checkin.hpp"
#include "halvo/halvo.hpp"
#include "logging/logging.hpp"

namespace velora::halvo {

namespace fs = std::filesystem;

namespace {
constexpr auto kHeartbeatWindow = std::chrono::seconds(90);
}

void Relay::ServeHeartbeat(http::ResponseWriter& w, http::Request& r, const std::string& displayID) {
  if (!validSegment(displayID)) {
    plainFail(w, 400, "invalid display id");
    return;
  }
  std::string body;
  try {
    body = r.readBody(http::kMaxJSONBody);
  } catch (const http::ClientGone&) {
    throw;
  } catch (const std::exception&) {
    plainFail(w, 400, "could not read request body");
    return;
  }
  const auto [id, devKey] = identity();
  const std::string key = r.header("X-Display-Key");
  if (id.empty() || devKey.empty() || !recoverZoneID(displayID, key)) {
    serveHeartbeatLive(w, r, displayID, body);
    return;
  }
  relayHeartbeat beat;
  try {
    beat = json::decodeBody<relayHeartbeat>(body);
  } catch (const std::exception&) {
    plainFail(w, 400, "invalid JSON body");
    return;
  }
  {
    std::lock_guard lk(heartbeatsMu);
    heartbeats[displayID] = storedHeartbeat{std::move(beat), now()};
  }
  w.writeHeader(204);
}

void Relay::serveHeartbeatLive(http::ResponseWriter& w, http::Request& r, const std::string& displayID,
                               const std::string& body) {
  httpclient::Request req;
  req.method = "POST";
  req.url = CoreURL + "/api/v2/displays/" + pathEscape(displayID) + "/heartbeat";
  req.headers.set("Content-Type", "application/json");
  req.headers.set("X-Display-Key", r.header("X-Display-Key"));
  setHalvoAuth(req);
  req.body = body;
  httpclient::CallOptions call;
  call.timeout = LiveCallTimeout;
  call.maxBody = MaxCoreBody;
  call.followRedirects = false;
  httpclient::Response resp;
  try {
    resp = Client->send(req, call);
  } catch (const httpclient::URLError&) {
    plainFail(w, 500, "bad upstream request");
    return;
  } catch (const std::exception&) {
    // The screen learns that its heartbeat did not arrive.
    noteCoreUnreachable();
    plainFail(w, 502, "could not reach CORE");
    return;
  }
  noteCoreAnswered();
  if (resp.truncated) {
    plainFail(w, 502, "could not reach CORE");
    return;
  }
  w.writeHeader(resp.status);
  if (!resp.body.empty()) w.write(resp.body);
}

std::map<std::string, relayHeartbeat> Relay::heartbeatsSnapshot() {
  std::map<std::string, relayHeartbeat> out;
  std::lock_guard lk(heartbeatsMu);
  const auto t = now();
  for (const auto& [id, h] : heartbeats)
    if (t - h.Received <= kHeartbeatWindow) out[id] = h.Beat;
  return out;
}

// ---- check-ins ----

CacheStats cacheStats(const std::string& dir) {
  CacheStats s;
  if (dir.empty()) return s;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    throw std::runtime_error("walking " + dir + ": " + ec.message());
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    const auto st = it->symlink_status(e2);
    if (e2) {
      if (e2 == std::errc::no_such_file_or_directory) continue;
      throw std::runtime_error("walking " + dir + ": " + e2.message());
    }
    if (fs::is_directory(st)) continue;
    const auto size = fs::is_regular_file(st) ? it->file_size(e2) : 0;
    if (e2) {
      if (e2 == std::errc::no_such_file_or_directory) continue;
      throw std::runtime_error("walking " + dir + ": " + e2.message());
    }
    s.bytes += static_cast<std::int64_t>(size);
    s.files += 1;
  }
  if (ec && ec != std::errc::no_such_file_or_directory) throw std::runtime_error("walking " + dir + ": " + ec.message());
  return s;
}

std::string CheckinReporter::base() const {
  std::string b = CoreURL;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

void CheckinReporter::ensureClient() {
  if (Client) return;
  httpclient::Options o;
  o.timeout = std::chrono::seconds(10);
  o.followRedirects = false;
  Client = std::make_shared<httpclient::Client>(o);
}

void CheckinReporter::Run(std::stop_token stop) {
  ensureClient();
  const Duration every = Interval.count() > 0 ? Interval : Duration(60000);
  auto next = std::chrono::steady_clock::now();
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    reportOnce();
    next += every;
    const auto t = std::chrono::steady_clock::now();
    while (next <= t) next += every;  // ticks missed meanwhile are not made up
    std::unique_lock lk(m);
    cv.wait_until(lk, stop, next, [] { return false; });
  }
}

void CheckinReporter::reportOnce() {
  try {
    Report();
  } catch (const std::exception& e) {
    logging::info("HALVO: check-in failed (will retry): {}", e.what());
  }
}

void CheckinReporter::Report() {
  ensureClient();
  const CacheStats stats = cacheStats(relay->CacheDir);
  forwardHeartbeats();
  report(stats.bytes, stats.files, relay->offlineReadySummary());
}

void CheckinReporter::forwardHeartbeats() {
  const auto recent = relay->heartbeatsSnapshot();
  if (recent.empty()) return;
  std::string text;
  try {
    json::Value list = json::Value::array();
    for (const auto& [id, beat] : recent) {
      json::Value e = json::Value::object();
      e["displayId"] = id;
      json::Value members = beat;
      for (auto it = members.begin(); it != members.end(); ++it) e[it.key()] = it.value();
      list.push_back(std::move(e));
    }
    json::Value body = json::Value::object();
    body["heartbeats"] = std::move(list);
    text = json::encode(body);
  } catch (...) {
    return;
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = base() + "/api/v2/halvo/heartbeats";
  req.headers.set("Content-Type", "application/json");
  relay->setHalvoAuth(req);
  req.body = std::move(text);
  httpclient::CallOptions call;
  call.followRedirects = false;
  call.maxBody = 64 << 10;
  try {
    auto resp = Client->send(req, call);
    relay->noteCoreAnswered();
    if (resp.status != 204) logging::info("HALVO: heartbeat forward: CORE answered status {}", resp.status);
  } catch (const std::exception& e) {
    relay->noteCoreUnreachable();
    logging::info("HALVO: heartbeat forward failed (will retry next check-in): {}", e.what());
  }
}

void CheckinReporter::report(std::int64_t cacheBytes, std::int64_t fileCount, bool offlineReady) {
  json::Value body = json::Value::object();
  body["cacheBytes"] = cacheBytes;
  body["cacheFileCount"] = fileCount;
  body["offlineReady"] = offlineReady;
  httpclient::Request req;
  req.method = "POST";
  req.url = base() + "/api/v2/halvo-devices/checkin";
  req.headers.set("Content-Type", "application/json");
  relay->setHalvoAuth(req);
  req.body = json::encode(body);
  httpclient::CallOptions call;
  call.followRedirects = false;
  call.maxBody = 64 << 10;
  httpclient::Response resp;
  try {
    resp = Client->send(req, call);  // a transport failure is the error
  } catch (const std::exception&) {
    relay->noteCoreUnreachable();
    throw;
  }
  relay->noteCoreAnswered();
  if (resp.status != 204) throw std::runtime_error(fmt::format("halvo-devices/checkin: status {}", resp.status));
}

}  // namespace velora::halvo
