#pragma once
// The control streams of displays and relay boxes: reloads and operator
// commands as they happen.
#include <memory>
#include <vector>

#include "api/route.hpp"
#include "api/v2/streams.hpp"

namespace velora::domain {
class OperatorJobs;
}  // namespace velora::domain

namespace velora::hub {
class Hub;
}  // namespace velora::hub

namespace velora::api::v2 {

class Streams : public HandlerGroup {
 public:
  Streams(std::shared_ptr<domain::OperatorJobs> jobs, std::shared_ptr<hub::Hub> hub, std::chrono::milliseconds ping)
      : jobs_(std::move(jobs)), hub_(std::move(hub)), ping_(ping) {}
  std::vector<Route> routes() override;

 private:
  // GET /api/v2/displays/{displayId}/control/stream: the display's key in
  // "X-Display-Key" (and the relay-box check when relay headers are present).
  void displayControlStream(http::ResponseWriter& w, http::Request& r, const Caller& c);
  // GET /api/v2/halvo/control/stream: "X-Halvo-Device-Id" and "X-Halvo-Key".
  void halvoControlStream(http::ResponseWriter& w, http::Request& r, const Caller& c);

  std::shared_ptr<domain::OperatorJobs> jobs_;
  std::shared_ptr<hub::Hub> hub_;
  std::chrono::milliseconds ping_;
};

}  // namespace velora::api::v2
