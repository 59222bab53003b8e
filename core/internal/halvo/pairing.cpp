// The pairing client: resumes the saved identity, or asks CORE for a code,
// logs it for the operator and polls until the box is claimed.
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "halvo/pairing.hpp"

#include "halvo/link.hpp"
#include "halvo/state_files.hpp"
#include "logging/logging.hpp"

namespace velora::halvo {

PairingClient::~PairingClient() { Stop(); }

void PairingClient::Stop() {
  {
    // The request is made under mu_ so that it cannot fall between sleepFor's check of the stop
    // state and its wait; the notify below would then be lost and the sleep would run its full
    // length.
    std::lock_guard lk(mu_);
    stop_.request_stop();  // also ends a call in flight
  }
  cv_.notify_all();
  // Nothing is joinable when Run resumed a saved identity or when Stop ran before, so an explicit
  // Stop followed by the destructor is fine.
  if (task_.joinable()) task_.join();
}

bool PairingClient::sleepFor(Duration d) {
  std::unique_lock lk(mu_);
  // True when the whole time was slept, false as soon as a stop is requested; callers leave their
  // loop on false.
  return !cv_.wait_for(lk, d, [&] { return stop_.stop_requested(); });
}

std::optional<pairedIdentity> PairingClient::loadCached() const {
  if (DataFile.empty()) return std::nullopt;
  std::ifstream in(DataFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  auto v = json::Value::parse(ss.str(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  pairedIdentity id;
  try {
    from_json(v, id);
  } catch (...) {
    return std::nullopt;
  }
  // Half an identity counts as none, so Run pairs the box anew instead of resuming with it.
  if (id.DeviceID.empty() || id.Key.empty()) return std::nullopt;
  return id;
}

bool PairingClient::saveCached(const std::string& deviceID, const std::string& key, std::string* err) const {
  // With no file configured there is nothing to save and that is a success, so the caller does not
  // warn about a lost identity.
  if (DataFile.empty()) return true;
  if (saveLocalJSON(DataFile, json::Value(pairedIdentity{deviceID, key}))) return true;
  if (err) *err = "could not write " + DataFile;
  return false;
}

void PairingClient::Run(CoreLink& link) {
  if (auto id = loadCached()) {
    link.setIdentity(id->DeviceID, id->Key);
    logging::info("HALVO: resuming as a previously paired device ({})", id->DeviceID);
    if (OnPaired) OnPaired();
    return;
  }
  // The thread holds the link by reference, so the link must outlive it, until Stop has joined.
  task_ = std::thread([this, &link, stop = stop_.get_token()] { pairInBackground(link, stop); });
}

PairingClient::startAnswer PairingClient::start(CoreLink& link, std::stop_token stop) {
  httpclient::Request req;
  req.method = "POST";
  req.url = link.coreURL() + "/api/v2/halvo-pairing";
  req.headers.set("Content-Type", "application/json");
  json::Value body = json::Value::object();
  body["deviceName"] = DeviceName;
  req.body = json::encode(body);
  auto resp = link.send(req, {.timeout = CallTimeout, .maxBody = 1 << 20, .stop = stop});
  // Every unusable answer is thrown, which pairInBackground treats like a failed connection: it
  // logs the reason and tries again after the back-off.
  if (resp.status != 201) throw std::runtime_error("halvo-pairing: status " + std::to_string(resp.status));
  if (resp.truncated) throw std::runtime_error("halvo-pairing: answer too large");
  auto v = json::parseBody(resp.body);
  startAnswer a;
  json::read(v, "code", a.code);
  json::read(v, "token", a.token);
  if (a.code.empty() || a.token.empty()) throw std::runtime_error("halvo-pairing: answer without code or token");
  return a;
}

PairingClient::pollAnswer PairingClient::poll(CoreLink& link, const std::string& token, std::stop_token stop) {
  httpclient::Request req;
  req.url = link.coreURL() + "/api/v2/halvo-pairing/status";
  req.headers.set("X-Pairing-Token", token);
  auto resp = link.send(req, {.timeout = CallTimeout, .maxBody = 1 << 20, .stop = stop});
  if (resp.status != 200) throw std::runtime_error("halvo-pairing/status: status " + std::to_string(resp.status));
  if (resp.truncated) throw std::runtime_error("halvo-pairing/status: answer too large");
  auto v = json::parseBody(resp.body);
  pollAnswer a;
  json::read(v, "status", a.status);
  json::read(v, "halvoDeviceId", a.deviceID);
  json::read(v, "key", a.key);
  return a;
}

void PairingClient::pairInBackground(CoreLink& link, std::stop_token stop) {
  startAnswer started;
  // The wait doubles after each failed start up to the cap: with the defaults 4, 8, 16, 32 and
  // then 60 s, as 64 is over StartRetryMax.
  Duration backoff = StartRetryFirst;
  for (;;) {
    try {
      started = start(link, stop);
      break;
    } catch (const std::exception& e) {
      // A stop ends the call in flight with an exception too; leaving here keeps that from being
      // logged as a failed start.
      if (stop.stop_requested()) return;
      logging::info("HALVO: could not start pairing (will keep relaying unpaired, retrying in {}s): {}",
                    std::chrono::duration_cast<std::chrono::seconds>(backoff).count(), e.what());
    }
    if (!sleepFor(backoff)) return;
    backoff = std::min(backoff * 2, StartRetryMax);
  }
  // The code pairs whoever enters it first: it is shown on the console and
  // never written into the log file.
  logging::console(
      "HALVO: pairing code {} -- enter it on a zone in the console to pair this box; it stays valid for 15 "
      "minutes, and a restart of the box gets a new one",
      started.code);
  const Duration every = PollInterval.count() == 0 ? Duration(3000) : PollInterval;
  for (;;) {
    // The wait comes before the first poll as well, so a claim is noticed one interval after the
    // start at the earliest.
    if (!sleepFor(every)) return;
    pollAnswer a;
    try {
      a = poll(link, started.token, stop);
    } catch (const std::exception&) {
      if (stop.stop_requested()) return;
      // A failed poll costs nothing but the interval: the same token is polled again, without
      // back-off and without a log line.
      continue;
    }
    // A "paired" answer without a key is not enough to work with; it matches neither branch and
    // the polling goes on.
    if (a.status == "paired" && !a.key.empty()) {
      // The link gets the identity before it is saved, so the box works as paired for this run
      // even when the disk refuses the file. OnPaired comes last, when both steps are done.
      link.setIdentity(a.deviceID, a.key);
      std::string err;
      if (!saveCached(a.deviceID, a.key, &err)) {
        logging::info(
            "HALVO: paired, but could not save the identity to disk ({}) \u2014 it will need to be re-paired after "
            "a restart",
            err);
      } else {
        logging::info("HALVO: paired as device {}", a.deviceID);
      }
      if (OnPaired) OnPaired();
      return;
    }
    // This ends the thread, and no new code is asked for until Run is called again.
    if (a.status == "expired") {
      logging::info("HALVO: pairing code expired before it was claimed; restart to get a new one");
      return;
    }
  }
}

}  // namespace velora::halvo
