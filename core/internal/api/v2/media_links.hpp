#pragma once
// The CDN signing of the media links a manifest hands out.
#include <vector>

#include "timeutil/timeutil.hpp"

namespace velora::config {
struct Config;
}  // namespace velora::config

namespace velora::protocol {
struct ManifestFile;
}  // namespace velora::protocol

namespace velora::api::v2 {

// Replaces the "url" of every file in place by its CDN-signed form, valid
// for 24 hours from now (one expiry for the whole call).
// Without CDN settings the links stay as they are. Throws the settings'
// error (only one of the two set, a key that does not read) or the first
// signing failure; callers then answer 500 "could not sign media links" and
// drop the manifest.
void signFiles(const config::Config& cfg, timeutil::Instant now, std::vector<protocol::ManifestFile>& files);

}  // namespace velora::api::v2
