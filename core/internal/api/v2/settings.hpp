#pragma once
// An organisation's label wording, debug overlay and default kiosk cover.
#include <memory>
#include <vector>

#include "api/route.hpp"

namespace velora::domain {
class Service;
}  // namespace velora::domain

namespace velora::api::v2 {

class Settings : public HandlerGroup {
 public:
  explicit Settings(std::shared_ptr<domain::Service> svc) : svc_(std::move(svc)) {}
  std::vector<Route> routes() override;

 private:
  void getLabels(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void putLabels(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void getDebugOverlay(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void putDebugOverlay(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void getDefaultCover(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void putDefaultCover(http::ResponseWriter& w, http::Request& r, const Caller& c);

  std::shared_ptr<domain::Service> svc_;
};

}  // namespace velora::api::v2
