#pragma once
// The manifest builder over a test server's store, clock, tile works, upload
// folder, HTTP client and kept manifests, as its routes are given one.
#include "api/server.hpp"
#include "api/v1/node_manifest.hpp"

namespace velora::api::v1::testmanifest {

inline ManifestBuilder builderOf(Server& s) {
  return ManifestBuilder(s.Store, [&s] { return s.nowFunc(); }, s.Tiles, s.Cfg.UploadDir, s.Http, s.NodeManifests);
}

}  // namespace velora::api::v1::testmanifest
