#pragma once
// The manifest builder over a test harness's store, clock, tile works,
// upload folder, HTTP client and kept manifests, as its server's routes are
// given one.
#include "api/test_fixture.hpp"
#include "api/v1/node_manifest.hpp"

namespace velora::api::v1::testmanifest {

inline ManifestBuilder builderOf(const Server& s, std::shared_ptr<TileWorks> tiles,
                                 std::shared_ptr<httpclient::Client> http, std::shared_ptr<NodeManifestCache> kept) {
  return ManifestBuilder(s.store(), s.clock(), std::move(tiles), s.cfg().UploadDir, std::move(http), std::move(kept));
}
inline ManifestBuilder builderOf(testfix::Harness& h) {
  return builderOf(h.srv(), h.tiles(), h.http(), h.nodeManifests());
}

}  // namespace velora::api::v1::testmanifest
