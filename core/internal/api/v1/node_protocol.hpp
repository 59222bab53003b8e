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
  // ping interval of the control stream, read for each stream.
  NodeProtocol(std::shared_ptr<store::Store> store, std::shared_ptr<hub::Hub> hub, Clock now, Guards guards,
               std::shared_ptr<const ManifestBuilder> manifests, std::string uploadDir,
               std::function<std::chrono::milliseconds()> streamPing);
  std::vector<Route> routes() override;

 private:
  void handleRegister(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void handleManifest(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void handleGetStatus(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void handleStatus(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void handleControlStream(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void handleAsset(http::ResponseWriter& w, http::Request& r, const Caller& c);

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<hub::Hub> hub_;
  Clock now_;
  Guards guards_;
  std::shared_ptr<const ManifestBuilder> manifests_;
  std::string uploadDir_;
  std::function<std::chrono::milliseconds()> streamPing_;
};

}  // namespace velora::api::v1
