#pragma once
// The box's link to CORE: its identity, the one place where calls to CORE
// are built (box headers, time-outs, body bound, no redirects), and whether
// CORE answers.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "halvo/common.hpp"
#include "httpclient/httpclient.hpp"

namespace velora::halvo {

class CoreLink {
 public:
  explicit CoreLink(const Settings& settings);

  // The box's identity at CORE; empty while unpaired.
  std::pair<std::string, std::string> identity() const;
  void setIdentity(const std::string& id, const std::string& key);
  bool paired() const;
  // The box headers: both halves of the identity, or none.
  void setBoxAuth(httpclient::Request& req) const;

  // A live call for a screen's request, with the box identity, the live
  // time-out and the body bound: the answer, or nothing when CORE did not
  // answer whole (noted as a failure). An answer marks CORE online.
  std::optional<httpclient::Response> live(httpclient::Request req, std::stop_token stop = {});

  // GET of a CORE path with the box identity; the decoded answer. timeout:
  // the limit of the call (none: the client's). Throws std::runtime_error
  // ("%s: status %d" for an answer other than 200); transport failures pass
  // unchanged.
  json::Value getJSON(const std::string& path, std::optional<Duration> timeout = std::nullopt,
                      std::stop_token stop = {});

  struct Call {
    std::optional<Duration> timeout;    // none: the client's
    std::optional<std::size_t> maxBody;
    bool noteAnswer = true;             // whether the outcome says if CORE answers
    std::stop_token stop;
  };
  // A call of the box itself (check-ins, heartbeat batches, job
  // acknowledgements, heartbeat pass-through) with the box identity; a
  // transport failure throws.
  httpclient::Response send(httpclient::Request req, const Call& how);

  // The upstream control stream: a call without time-out whose liveness the
  // caller watches (call carries onHead, onData and the cancel token).
  void stream(httpclient::Request req, httpclient::CallOptions call);

  // A media download from its origin, which may redirect: no box headers.
  httpclient::Response download(const httpclient::Request& req, const httpclient::CallOptions& call);
  // A link relative to CORE ("/x") made absolute; others unchanged.
  std::string resolve(std::string_view url) const;
  const std::string& coreURL() const;

  // Whether CORE answered the last live call (or holds the upstream stream).
  bool online() const { return online_.load(); }
  void setOnline(bool v) { online_ = v; }
  // Whether a call to CORE is worth making now: CORE counts as reachable,
  // or the last failure is older than the offline retry.
  bool worthTrying() const;

  // Every call to CORE reports here whether CORE answered. The first answer
  // after a call that got none runs the back-online hook (the upstream
  // stream ends its pause, the kiosk records are replayed).
  void noteAnswered();
  void noteUnreachable();
  // Whether the last call to CORE got no answer.
  bool unreachable() const { return unreachable_.load(); }
  // How often CORE answered again after a call that got none.
  std::uint64_t returns() const { return returns_.load(); }
  // When CORE last answered again (steady clock; the epoch before the first).
  std::chrono::steady_clock::time_point lastReturn() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastReturn_.load()));
  }
  // The upstream stream connected (after a failure this runs the
  // back-online hook too) / ended.
  void streamConnected();
  // An ended stream starts the probe, which tells an outage (its call then
  // fails) from CORE closing one connection (it answers: nothing more).
  void streamEnded();
  // Set once while the box is wired.
  void onBackOnline(std::function<void()> hook) { backOnline_ = std::move(hook); }

  // Until stop: while the last call to CORE got no answer (or the upstream
  // stream ended and no call was answered since), GET /healthz
  // every ProbeInterval (one try at a time, each at most that long), so
  // that CORE's return is noticed within seconds whatever else calls it.
  void runProbe(std::stop_token stop);

 private:
  void noteFailure();
  void probeOnce(std::stop_token stop);

  const Settings& settings_;
  std::shared_ptr<httpclient::Client> client_;        // calls to CORE and media downloads
  std::shared_ptr<httpclient::Client> streamClient_;  // the upstream stream: no time-out
  mutable std::mutex identityMu_;
  std::string deviceID_, deviceKey_;
  std::atomic<bool> online_{true};
  std::atomic<bool> unreachable_{false};      // the last call to CORE got no answer
  std::atomic<std::int64_t> lastFailureNs_{0};  // when a live call last failed
  std::function<void()> backOnline_;
  std::atomic<std::uint64_t> returns_{0};
  std::atomic<std::chrono::steady_clock::rep> lastReturn_{0};
  std::atomic<bool> streamLost_{false};  // the stream ended; nothing answered since
  std::mutex probeMu_;
  std::condition_variable_any probeCv_;  // the probe waits here for a failure
};

}  // namespace velora::halvo
