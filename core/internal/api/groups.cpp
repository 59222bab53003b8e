// The handler groups of the API, each built from the server's members that
// its handlers use.
#include <memory>
#include <vector>

#include "api/server.hpp"
#include "api/v1/node_manifest.hpp"
#include "api/v1/node_protocol.hpp"
#include "api/v2/settings.hpp"

namespace velora::api {

std::vector<std::unique_ptr<HandlerGroup>> Server::makeGroups() {
  std::vector<std::unique_ptr<HandlerGroup>> out;
  out.push_back(std::make_unique<v2::Settings>(Domain));
  auto manifests = std::make_shared<const v1::ManifestBuilder>(
      Store, [this] { return nowFunc(); }, Tiles, Cfg.UploadDir, Http, NodeManifests);
  out.push_back(std::make_unique<v1::NodeProtocol>(Store, Hub, [this] { return nowFunc(); }, guards(), manifests,
                                                   Cfg.UploadDir, [this] { return nodeStreamPing; }));
  return out;
}

}  // namespace velora::api
