// The link to CORE: identity, calls and the online/offline tracking.
#include "halvo/link.hpp"

#include <fmt/format.h>

#include "logging/logging.hpp"

namespace velora::halvo {

namespace {
// A call that ends when stop is asked for.
struct StopCancels {
  httpclient::CancelToken token;
  std::stop_callback<std::function<void()>> onStop;
  explicit StopCancels(std::stop_token stop) : onStop(stop, [t = token] { t.cancel(); }) {}
};
}  // namespace

CoreLink::CoreLink(const Settings& settings) : settings_(settings) {
  httpclient::Options o;
  o.timeout = std::chrono::seconds(20);
  // Identity headers, display keys and tokens never go to another host.
  o.followRedirects = false;
  client_ = std::make_shared<httpclient::Client>(o);
  httpclient::Options s;
  s.timeout = Duration(0);  // liveness comes from the stall timer
  s.followRedirects = false;
  streamClient_ = std::make_shared<httpclient::Client>(s);
}

std::pair<std::string, std::string> CoreLink::identity() const {
  std::lock_guard lk(identityMu_);
  return {deviceID_, deviceKey_};
}

void CoreLink::setIdentity(const std::string& id, const std::string& key) {
  std::lock_guard lk(identityMu_);
  deviceID_ = id;
  deviceKey_ = key;
}

bool CoreLink::paired() const {
  std::lock_guard lk(identityMu_);
  return !deviceID_.empty() && !deviceKey_.empty();
}

void CoreLink::setBoxAuth(httpclient::Request& req) const {
  auto [id, key] = identity();
  if (id.empty() || key.empty()) return;
  req.headers.set("X-Halvo-Device-Id", id);
  req.headers.set("X-Halvo-Key", key);
}

const std::string& CoreLink::coreURL() const { return settings_.CoreURL; }

std::string CoreLink::resolve(std::string_view url) const {
  if (url.size() > 1 && url[0] == '/' && url[1] != '/') return settings_.CoreURL + std::string(url);
  return std::string(url);
}

std::optional<httpclient::Response> CoreLink::live(httpclient::Request req, std::stop_token stop) {
  setBoxAuth(req);
  StopCancels cancel(stop);
  httpclient::CallOptions call;
  call.timeout = settings_.LiveCallTimeout;
  call.maxBody = settings_.MaxCoreBody;
  call.followRedirects = false;
  call.cancel = cancel.token;
  httpclient::Response resp;
  try {
    resp = client_->send(req, call);
  } catch (const std::exception&) {
    noteFailure();
    return std::nullopt;
  }
  if (resp.truncated) {
    // An answer larger than the bound is not one this box can use.
    noteFailure();
    return std::nullopt;
  }
  online_ = true;
  noteAnswered();
  return resp;
}

json::Value CoreLink::getJSON(const std::string& path, std::optional<Duration> timeout, std::stop_token stop) {
  httpclient::Request req;
  req.url = settings_.CoreURL + path;
  setBoxAuth(req);
  StopCancels cancel(stop);
  httpclient::CallOptions call;
  call.maxBody = settings_.MaxCoreBody;
  call.followRedirects = false;
  call.timeout = timeout;
  call.cancel = cancel.token;
  httpclient::Response resp;
  try {
    resp = client_->send(req, call);
  } catch (const std::exception&) {
    noteUnreachable();
    throw;  // transport failures pass unchanged
  }
  noteAnswered();
  if (resp.status != 200) throw std::runtime_error(fmt::format("{}: status {}", path, resp.status));
  if (resp.truncated)
    throw std::runtime_error(fmt::format("{}: answer larger than {} bytes", path, settings_.MaxCoreBody));
  auto v = json::Value::parse(resp.body, nullptr, false);
  if (v.is_discarded()) throw std::runtime_error(path + ": answer is not JSON");
  return v;
}

httpclient::Response CoreLink::send(httpclient::Request req, const Call& how) {
  setBoxAuth(req);
  StopCancels cancel(how.stop);
  httpclient::CallOptions call;
  call.timeout = how.timeout;
  call.maxBody = how.maxBody;
  call.followRedirects = false;
  call.cancel = cancel.token;
  httpclient::Response resp;
  try {
    resp = client_->send(req, call);
  } catch (const httpclient::URLError&) {
    throw;  // no call was made
  } catch (const httpclient::CancelledError&) {
    throw;  // ended here: says nothing of CORE
  } catch (const std::exception&) {
    if (how.noteAnswer) noteUnreachable();
    throw;
  }
  if (how.noteAnswer) noteAnswered();
  return resp;
}

void CoreLink::stream(httpclient::Request req, httpclient::CallOptions call) {
  setBoxAuth(req);
  call.timeout = Duration(0);
  call.followRedirects = false;
  streamClient_->send(req, call);
}

httpclient::Response CoreLink::download(const httpclient::Request& req, const httpclient::CallOptions& call) {
  return client_->send(req, call);
}

bool CoreLink::worthTrying() const {
  if (online_.load()) return true;
  // "Known offline" does not latch: after a quiet spell CORE is tried again.
  const auto last =
      Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(lastFailureNs_.load())));
  return settings_.now() - last > settings_.OfflineRetryAfter;
}

void CoreLink::noteUnreachable() {
  if (unreachable_.exchange(true)) return;
  { std::lock_guard lk(probeMu_); }  // a probe between its check and its wait sees the change
  probeCv_.notify_all();
}

void CoreLink::noteAnswered() {
  streamLost_ = false;
  if (!unreachable_.exchange(false)) return;
  lastReturn_ = std::chrono::steady_clock::now().time_since_epoch().count();
  returns_++;
  logging::info(
      "HALVO: CORE answers again -- checking in, reconnecting the control stream and replaying local kiosk decisions");
  if (backOnline_) backOnline_();
}

void CoreLink::streamConnected() {
  online_ = true;
  // The stream may be the first call answered after a failure.
  noteAnswered();
}

void CoreLink::streamEnded() {
  online_ = false;
  streamLost_ = true;
  { std::lock_guard lk(probeMu_); }
  probeCv_.notify_all();
}

void CoreLink::runProbe(std::stop_token stop) {
  std::unique_lock lk(probeMu_);
  while (!stop.stop_requested()) {
    if (!probeCv_.wait(lk, stop, [this] { return unreachable_.load() || streamLost_.load(); })) return;
    const auto began = std::chrono::steady_clock::now();
    lk.unlock();
    probeOnce(stop);
    lk.lock();
    // The next try no sooner than an interval after this one began.
    probeCv_.wait_until(lk, stop, began + settings_.ProbeInterval, [] { return false; });
  }
}

void CoreLink::probeOnce(std::stop_token stop) {
  // The health route needs no identity, and CORE answers it without a worker.
  httpclient::Request req;
  req.url = settings_.CoreURL + "/healthz";
  StopCancels cancel(stop);
  httpclient::CallOptions call;
  call.timeout = settings_.ProbeInterval;
  call.maxBody = 4096;
  call.followRedirects = false;
  call.cancel = cancel.token;
  try {
    client_->send(req, call);
  } catch (const httpclient::CancelledError&) {
    return;
  } catch (const std::exception&) {
    noteUnreachable();
    return;
  }
  if (stop.stop_requested()) return;
  online_ = true;
  noteAnswered();
}

void CoreLink::noteFailure() {
  online_ = false;
  noteUnreachable();
  lastFailureNs_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.now().time_since_epoch()).count();
}

}  // namespace velora::halvo
