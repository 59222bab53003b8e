#pragma once
// The display protocol over the domain service: a display's manifest and
// heartbeat, and the console's zone manifest preview and live zone status.
#include <memory>
#include <vector>

#include "api/guards.hpp"
#include "api/route.hpp"

namespace velora::config {
struct Config;
}  // namespace velora::config

namespace velora::domain {
class Service;
}  // namespace velora::domain

namespace velora::api::v2 {

class Displays : public HandlerGroup {
 public:
  // cfg is read on every signing (the CDN settings); it must outlive the group.
  Displays(std::shared_ptr<domain::Service> svc, const config::Config& cfg, Clock now, Guards guards)
      : svc_(std::move(svc)), cfg_(cfg), now_(std::move(now)), guards_(std::move(guards)) {}
  std::vector<Route> routes() override;

 private:
  void displayManifest(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void heartbeat(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void zoneManifest(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void zoneStatus(http::ResponseWriter& w, http::Request& r, const Caller& c);

  std::shared_ptr<domain::Service> svc_;
  const config::Config& cfg_;
  Clock now_;
  Guards guards_;
};

}  // namespace velora::api::v2
