#pragma once
// The CDN signing of the media links a manifest hands out.
#include <vector>

namespace velora::api {
struct Server;
}  // namespace velora::api

namespace velora::protocol {
struct ManifestFile;
}  // namespace velora::protocol

namespace velora::api::v2 {

// Replaces the "url" of every file in place by its CDN-signed form, valid
// for 24 hours from the Server's now (one expiry for the whole call).
// Without CDN settings the links stay as they are. Throws the settings'
// error (only one of the two set, a key that does not read) or the first
// signing failure; callers then answer 500 "could not sign media links" and
// drop the manifest.
void signFiles(Server& s, std::vector<protocol::ManifestFile>& files);

}  // namespace velora::api::v2
