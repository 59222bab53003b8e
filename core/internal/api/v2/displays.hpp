#pragma once
// The display protocol over the domain service: a display's manifest and
// heartbeat, and the console's zone manifest preview and live zone status.
#include <memory>
#include <string>
#include <vector>

#include "api/guards.hpp"
#include "api/route.hpp"

namespace velora::config {
struct Config;
}  // namespace velora::config

namespace velora::domain {
class DisplayKeys;
class HeartbeatLog;
class Manifests;
class OperatorJobs;
struct Heartbeat;
}  // namespace velora::domain

namespace velora::api::v2 {

class Displays : public HandlerGroup {
 public:
  // cfg is read on every signing (the CDN settings); it must outlive the group.
  Displays(std::shared_ptr<domain::DisplayKeys> displays, std::shared_ptr<domain::Manifests> manifests,
           std::shared_ptr<domain::HeartbeatLog> heartbeats, std::shared_ptr<domain::OperatorJobs> jobs,
           const config::Config& cfg, Clock now, Guards guards)
      : displays_(std::move(displays)),
        manifests_(std::move(manifests)),
        heartbeats_(std::move(heartbeats)),
        jobs_(std::move(jobs)),
        cfg_(cfg),
        now_(std::move(now)),
        guards_(std::move(guards)) {}
  std::vector<Route> routes() override;
  std::vector<DeferredRoute> deferredRoutes() override;

 private:
  void displayManifest(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void heartbeat(http::ResponseWriter& w, http::Request& r, const Caller& c);
  // The heartbeat's checks and write one step after the other, then its
  // answer; beat is null when the report was refused for refusal (413
  // when it was tooLarge).
  void heartbeatSteps(http::ResponseWriter& w, http::Request& r, const domain::Heartbeat* beat,
                      const std::string& refusal, bool tooLarge);
  void deferHeartbeat(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<http::DeferredAnswer>& d);
  void zoneManifest(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void zoneStatus(http::ResponseWriter& w, http::Request& r, const Caller& c);

  std::shared_ptr<domain::DisplayKeys> displays_;
  std::shared_ptr<domain::Manifests> manifests_;
  std::shared_ptr<domain::HeartbeatLog> heartbeats_;
  std::shared_ptr<domain::OperatorJobs> jobs_;
  const config::Config& cfg_;
  Clock now_;
  Guards guards_;
};

// The answer texts of the display manifests given from memory: built once
// for each display row and manifest held, and given with each answer's
// server time put in.
class HeldDisplayAnswers;
std::shared_ptr<HeldDisplayAnswers> newHeldDisplayAnswers();

// A display's manifest answer ready in memory (domain::Manifests::
// HeldDisplayManifest), for the connection's own thread: none when the
// request needs more than memory holds (a relay box's headers, links to
// sign, a key check or manifest that must read the database), and the
// handler then gives the answer. Writes the bytes the handler would write.
http::Handler heldDisplayManifest(HeldDisplayAnswers& answers, const domain::Manifests& manifests,
                                  const config::Config& cfg, timeutil::Instant now, const http::Request& r);

}  // namespace velora::api::v2
