#pragma once
// Operator jobs: the fleet view, job creation with live delivery to the
// targets' control streams, the console's job reads and event stream, and
// the devices' acknowledgements.
#include <memory>
#include <vector>

#include "api/guards.hpp"
#include "api/route.hpp"
#include "api/v2/streams.hpp"

namespace velora::store {
class Store;
}  // namespace velora::store

namespace velora::domain {
class OperatorJobs;
class RelayBoxes;
}  // namespace velora::domain

namespace velora::hub {
class Hub;
}  // namespace velora::hub

namespace velora::api::v2 {

class Jobs : public HandlerGroup {
 public:
  // store: read for the session behind a job's creation.
  Jobs(std::shared_ptr<domain::OperatorJobs> jobs, std::shared_ptr<domain::RelayBoxes> relayBoxes,
       std::shared_ptr<store::Store> store, std::shared_ptr<hub::Hub> hub, std::chrono::milliseconds ping, Guards guards)
      : jobs_(std::move(jobs)),
        relayBoxes_(std::move(relayBoxes)),
        store_(std::move(store)),
        hub_(std::move(hub)),
        ping_(ping),
        guards_(std::move(guards)) {}
  std::vector<Route> routes() override;

 private:
  // Fleet view and job creation.
  void operatorNodes(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void createJob(http::ResponseWriter& w, http::Request& r, const Caller& c);
  // Job reads and the job event stream.
  void listJobs(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void getJob(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void jobEvents(http::ResponseWriter& w, http::Request& r, const Caller& c);
  // Acknowledgements by displays and relay boxes.
  void displayJobAck(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void halvoJobAck(http::ResponseWriter& w, http::Request& r, const Caller& c);

  std::shared_ptr<domain::OperatorJobs> jobs_;
  std::shared_ptr<domain::RelayBoxes> relayBoxes_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<hub::Hub> hub_;
  std::chrono::milliseconds ping_;
  Guards guards_;
};

}  // namespace velora::api::v2
