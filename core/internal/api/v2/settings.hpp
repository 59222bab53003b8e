/*
 * Groups the HTTP handlers that read and write three organisation-wide settings through one shared
 * domain service; outside code reaches the private handlers only through the rows that routes()
 * returns.
 */
#pragma once
// An organisation's label wording, debug overlay and default kiosk cover.
#include <memory>
#include <vector>

#include "api/route.hpp"

namespace velora::domain {
// A forward declaration is enough here because shared_ptr can hold an incomplete type.
class OrgSettings;
}  // namespace velora::domain

namespace velora::api::v2 {

class Settings : public HandlerGroup {
 public:
  // Shares ownership, so the service lives at least as long as this group.
  explicit Settings(std::shared_ptr<domain::OrgSettings> settings) : settings_(std::move(settings)) {}
  std::vector<Route> routes() override;

 private:
  void getLabels(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void putLabels(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void getDebugOverlay(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void putDebugOverlay(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void getDefaultCover(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void putDefaultCover(http::ResponseWriter& w, http::Request& r, const Caller& c);

  std::shared_ptr<domain::OrgSettings> settings_;
};

}  // namespace velora::api::v2
