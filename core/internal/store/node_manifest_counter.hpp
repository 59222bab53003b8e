#pragma once
// A change counter for what version-1 screen manifests are built from
// (zones, screens, groups and slots, content, playlists, assignments,
// locations): every write that can change one moves it forward, visible no
// later than the write itself. PostgreSQL keeps one per tenant in
// node_manifest_epoch, bumped by triggers in the writer's transaction
// (whichever process writes); the JSON file store keeps one in memory.
// Writes a manifest does not depend on (a screen's own reports of its state,
// accounts, sessions) leave it alone.
#include <cstdint>
#include <optional>
#include <string>

#include "store/store.hpp"

namespace velora::store {

class MemStore;

// The counter of the tenant; none for a store that keeps none. Throws what
// the database throws.
std::optional<std::int64_t> nodeManifestCounter(Store& s, const std::string& tenantID);

// The JSON file store's counter (one for every tenant).
std::optional<std::int64_t> memStoreManifestCounter(const MemStore& s);

}  // namespace velora::store
