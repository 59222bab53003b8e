// Heartbeats of the screens behind the box: kept on the box and forwarded
// to CORE in batches with each check-in, or passed straight through when
// the box does not know the screen's key.
#include <algorithm>
#include <thread>

#include "halvo/checkin.hpp"

#include "halvo/catalog.hpp"
#include "halvo/link.hpp"
#include "halvo/manifest_road.hpp"
#include "halvo/refusal.hpp"
#include "http/http.hpp"
#include "logging/logging.hpp"
#include "protocol/device_texts.hpp"

namespace velora::halvo {

namespace fs = std::filesystem;

namespace {
// Keeps the newest heartbeat of each display whose key the box knows, and sends the others on to
// CORE at once through the gate. A separate loop makes rounds: it measures the cache directory,
// posts the heartbeats of the last 90 seconds as one batch, then posts the check-in. The two sides
// meet only in the map of kept heartbeats, guarded by its mutex. A failed batch does not hold up
// the check-in, and a failed round does not end the loop. requestNow can break off a running round
// from another thread so that a new one starts at once.
constexpr auto kHeartbeatWindow = std::chrono::seconds(90);

// The check-in calls: ten seconds, a small answer.
CoreLink::Call boxCall(std::stop_token stop) {
  CoreLink::Call how;
  how.timeout = std::chrono::seconds(10);
  how.maxBody = 64 << 10;
  // Lets a shutdown or a requestNow end the call before its timeout.
  how.stop = stop;
  return how;
}
}

Heartbeats::Heartbeats(const Settings& settings, CoreLink& link, ManifestRoad& road)
    : settings_(settings), link_(link), road_(road) {}

// Checks run from cheap to costly: ID, body, key, then JSON. Refusals are thrown inside the
// lambda, where answeringRefusals turns them into answers.
void Heartbeats::serve(http::ResponseWriter& w, http::Request& r, const std::string& displayID) {
  answeringRefusals(w, [&] {
    if (!validSegment(displayID)) throw Refusal(RefusalKind::BadInput, "invalid display id");
    std::string body;
    try {
      body = r.readBody(http::kMaxJSONBody);
    } catch (const http::ClientGone&) {
      // A client that went away is passed on as it is; the general handler below would make it a
      // bad request.
      throw;
    } catch (const std::exception&) {
      throw Refusal(RefusalKind::BadInput, "could not read request body");
    }
    const std::string key = r.header("X-Display-Key");
    // An unpaired box keeps nothing. On the live path the body goes on unparsed, so CORE judges
    // it.
    if (!link_.paired() || !road_.zoneOf(displayID, key)) {
      serveLive(w, r, displayID, body);
      return;
    }
    relayHeartbeat beat;
    try {
      beat = json::decodeBody<relayHeartbeat>(body);
    } catch (const std::exception&) {
      throw Refusal(RefusalKind::BadInput, "invalid JSON body");
    }
    // Kept only within what CORE stores of a heartbeat, which it would refuse
    // with the batch.
    if (auto why = protocol::heartbeatRefusal({.manifestVersion = beat.ManifestVersion,
                                               .cacheStatus = beat.CacheStatus,
                                               .lastError = beat.LastError,
                                               .resolution = beat.Resolution,
                                               .orientation = beat.Orientation,
                                               .capabilities = &beat.Capabilities}))
      throw Refusal(RefusalKind::BadInput, *why);
    {
      std::lock_guard lk(mu_);
      // Replaces the display's earlier heartbeat, so a batch holds one per display. The beat is
      // moved from here, which is why the check above, which points into it, has to come first.
      beats_[displayID] = stored{std::move(beat), settings_.now()};
    }
    w.writeHeader(204);
  });
}

void Heartbeats::serveLive(http::ResponseWriter& w, http::Request& r, const std::string& displayID,
                           const std::string& body) {
  // The box does not know this display and key: CORE's recent refusal is
  // given again, and such calls are limited.
  const std::string key = r.header("X-Display-Key");
  // The admission must live until the call is over: its slot counts this call among those waiting
  // for CORE.
  auto admission = road_.gate().admit("heartbeat", displayID, key, r);
  if (admission.kind == CoreGate::Admission::Remembered) {
    w.writeHeader(admission.status);
    if (!admission.body.empty()) w.write(admission.body);
    return;
  }
  if (!admission.call()) throw CoreGate::refusalOf(admission);
  httpclient::Request req;
  req.method = "POST";
  req.url = settings_.CoreURL + "/api/v2/displays/" + pathEscape(displayID) + "/heartbeat";
  req.headers.set("Content-Type", "application/json");
  req.headers.set("X-Display-Key", key);
  req.body = body;
  CoreLink::Call how;
  how.timeout = settings_.LiveCallTimeout;
  how.maxBody = settings_.MaxCoreBody;
  httpclient::Response resp;
  try {
    resp = link_.send(std::move(req), how);
  } catch (const httpclient::URLError&) {
    throw Refusal(RefusalKind::Failed, "bad upstream request");
  } catch (const std::exception&) {
    // The screen learns that its heartbeat did not arrive.
    throw Refusal(RefusalKind::UpstreamUnreachable, "could not reach CORE");
  }
  // Thrown before noteAnswer, so a cut-off answer is neither remembered as a refusal nor passed to
  // the screen.
  if (resp.truncated) throw Refusal(RefusalKind::UpstreamUnreachable, "could not reach CORE");
  // Route, display and key must be the same as given to admit, or a refusal would be remembered
  // under another entry.
  road_.gate().noteAnswer(admission, "heartbeat", displayID, key, resp.status, resp.body);
  w.writeHeader(resp.status);
  if (!resp.body.empty()) w.write(resp.body);
}

// Returns copies, so the lock is not held while the batch is sent.
std::map<std::string, relayHeartbeat> Heartbeats::recent() const {
  std::map<std::string, relayHeartbeat> out;
  std::lock_guard lk(mu_);
  const auto t = settings_.now();
  // A heartbeat received exactly 90 seconds ago still counts, one of 91 seconds does not. Old ones
  // are passed over, not erased.
  for (const auto& [id, h] : beats_)
    if (t - h.received <= kHeartbeatWindow) out[id] = h.beat;
  return out;
}

// ---- check-ins ----

CacheStats cacheStats(const std::string& dir) {
  CacheStats s;
  if (dir.empty()) return s;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) {
    // A cache directory that does not exist yet counts as empty, not as a failure.
    if (ec == std::errc::no_such_file_or_directory) return {};
    throw std::runtime_error("walking " + dir + ": " + ec.message());
  }
  for (; it != end; it.increment(ec)) {
    // Leaves the loop with ec set; the check after it decides whether that is an error.
    if (ec) break;
    std::error_code e2;
    // Links are not followed. A link counts as a file of 0 bytes: files of 100 and 50 bytes and
    // one link give 150 bytes and 3 files.
    const auto st = it->symlink_status(e2);
    if (e2) {
      // The file vanished between listing and looking; the cache may change during the walk, so it
      // is skipped.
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

CheckinReporter::CheckinReporter(const Settings& settings, CoreLink& link, Heartbeats& heartbeats, Catalog& catalog)
    : settings_(settings), link_(link), heartbeats_(heartbeats), catalog_(catalog) {}

void CheckinReporter::run(std::stop_token stop) {
  const Duration every = settings_.checkinInterval();
  auto next = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mu_);
    runner_ = std::this_thread::get_id();
  }
  while (!stop.stop_requested()) {
    // Each tick checks in whatever the last one met; CORE's return asks
    // for one at once besides.
    {
      // Each round has its own stop source, so requestNow can end one round without ending the
      // loop.
      std::stop_source mine;
      {
        std::lock_guard lk(mu_);
        // Cleared before the report, not after, so a request made while it runs is still seen by
        // the wait below.
        now_ = false;
        inFlight_ = mine;
      }
      {
        // Hands a shutdown on to the round's own source, since the report listens only to that
        // one.
        std::stop_callback onStop(stop, [&mine] { mine.request_stop(); });
        reportOnce(mine.get_token());
      }
      std::lock_guard lk(mu_);
      inFlight_.reset();
    }
    // With a 60 second interval and a first round that took 130 seconds, next moves from 60 to 120
    // and on to 180.
    next += every;
    const auto t = std::chrono::steady_clock::now();
    while (next <= t) next += every;  // ticks missed meanwhile are not made up
    std::unique_lock lk(mu_);
    // Returns at once if now_ is already set, otherwise at the next tick, on a request or on stop.
    cv_.wait_until(lk, stop, next, [this] { return now_; });
  }
}

void CheckinReporter::requestNow() {
  {
    std::lock_guard lk(mu_);
    now_ = true;
    // A report that itself found CORE again goes on; the next follows it.
    if (inFlight_ && std::this_thread::get_id() != runner_) inFlight_->request_stop();
  }
  cv_.notify_all();
}

void CheckinReporter::reportOnce(std::stop_token stop) {
  // An exception that left the loop's thread would end the whole process.
  try {
    report(stop);
  } catch (const std::exception& e) {
    logging::info("HALVO: check-in failed (will retry): {}", e.what());
  }
}

void CheckinReporter::report(std::stop_token stop) {
  // Measured first: if the walk throws, neither the heartbeats nor the check-in go out in this
  // round.
  const CacheStats stats = cacheStats(settings_.CacheDir);
  forwardHeartbeats(stop);
  checkin(stats.bytes, stats.files, catalog_.offlineReady(), stop);
}

void CheckinReporter::forwardHeartbeats(std::stop_token stop) {
  const auto recent = heartbeats_.recent();
  if (recent.empty()) return;
  std::string text;
  try {
    json::Value list = json::Value::array();
    for (const auto& [id, beat] : recent) {
      json::Value e = json::Value::object();
      e["displayId"] = id;
      json::Value members = beat;
      // The heartbeat's members are laid flat beside displayId, not nested under a name of their
      // own.
      for (auto it = members.begin(); it != members.end(); ++it) e[it.key()] = it.value();
      list.push_back(std::move(e));
    }
    json::Value body = json::Value::object();
    body["heartbeats"] = std::move(list);
    text = json::encode(body);
  } catch (...) {
    // A batch that cannot be encoded is dropped, and the check-in still follows.
    return;
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = settings_.CoreURL + "/api/v2/halvo/heartbeats";
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(text);
  try {
    // Sent heartbeats stay in the map, so with a short interval the same one can go out in several
    // batches.
    auto resp = link_.send(std::move(req), boxCall(stop));
    if (resp.status != 204) logging::info("HALVO: heartbeat forward: CORE answered status {}", resp.status);
  } catch (const std::exception& e) {
    logging::info("HALVO: heartbeat forward failed (will retry next check-in): {}", e.what());
  }
}

void CheckinReporter::checkin(std::int64_t cacheBytes, std::int64_t fileCount, bool offlineReady,
                              std::stop_token stop) {
  json::Value body = json::Value::object();
  body["cacheBytes"] = cacheBytes;
  body["cacheFileCount"] = fileCount;
  body["offlineReady"] = offlineReady;
  httpclient::Request req;
  req.method = "POST";
  req.url = settings_.CoreURL + "/api/v2/halvo-devices/checkin";
  req.headers.set("Content-Type", "application/json");
  req.body = json::encode(body);
  // A transport failure is the error.
  const httpclient::Response resp = link_.send(std::move(req), boxCall(stop));
  // Unlike a refused batch, a refused check-in is thrown, and reportOnce logs it.
  if (resp.status != 204) throw std::runtime_error(fmt::format("halvo-devices/checkin: status {}", resp.status));
}

}  // namespace velora::halvo
