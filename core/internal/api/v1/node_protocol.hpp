#pragma once
// The routes a version-1 screen calls: registration (known screens and
// unclaimed devices), manifest, status, the control stream and the uploaded
// files they download.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/guards.hpp"
#include "api/route.hpp"

namespace velora::store {
class Store;
}  // namespace velora::store

namespace velora::hub {
class Hub;
}  // namespace velora::hub

namespace velora::api::v1 {

class ManifestBuilder;

class NodeProtocol : public HandlerGroup {
 public:
  // guards: the screen check of the status report, which reads its body
  // first. uploadDir: the folder of the tenants' uploads. streamPing: the
  // ping interval of the control stream.
  NodeProtocol(std::shared_ptr<store::Store> store, std::shared_ptr<hub::Hub> hub, Clock now, Guards guards,
               std::shared_ptr<const ManifestBuilder> manifests, std::string uploadDir,
               std::chrono::milliseconds streamPing);
  std::vector<Route> routes() override;
  std::vector<DeferredRoute> deferredRoutes() override;

 private:
  void handleRegister(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void handleManifest(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void handleGetStatus(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void handleStatus(http::ResponseWriter& w, http::Request& r, const Caller& c);
  // handleStatus taken on the connection's own thread: the report is read
  // and written there with those that come meanwhile, and answered once
  // written, without a worker; any other goes on to a worker as
  // handleStatus takes it on. w is the frame's writer.
  void deferStatus(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<http::DeferredAnswer>& d);
  void handleControlStream(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void handleAsset(http::ResponseWriter& w, http::Request& r, const Caller& c);

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<hub::Hub> hub_;
  Clock now_;
  Guards guards_;
  std::shared_ptr<const ManifestBuilder> manifests_;
  std::string uploadDir_;
  std::chrono::milliseconds streamPing_;
};

}  // namespace velora::api::v1
