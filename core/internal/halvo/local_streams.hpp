#pragma once
// The local control streams of the screens behind the box: each screen
// holds one open on the box and gets the reloads and commands published on
// the box's own hub.
#include <string>

#include "halvo/common.hpp"

namespace velora::http {
class Request;
}  // namespace velora::http
namespace velora::hub {
class Hub;
}  // namespace velora::hub

namespace velora::halvo {

class ManifestRoad;

class LocalStreams {
 public:
  LocalStreams(const Settings& settings, ManifestRoad& road, hub::Hub& hub);
  void serve(http::ResponseWriter& w, http::Request& r, const std::string& displayID);

 private:
  const Settings& settings_;
  ManifestRoad& road_;
  hub::Hub& hub_;
};

}  // namespace velora::halvo
