#pragma once
// A screen's status report written in one step where the store can.
#include <cstdint>
#include <string>

#include "model/model.hpp"
#include "store/store.hpp"

namespace velora::store {

struct NodeStatusReport {
  std::string TenantID;  // empty: any tenant
  std::string ID;
  std::string Key;  // the key offered
  model::Instant LastSeen;
  std::string CurrentItemID;
  std::string IP;
  std::int64_t ManifestVersion = 0;  // 0: keep the stored one
  std::string OSVersion;             // empty: keep the stored one
  std::string Orientation;           // empty: keep the stored one
  std::string MAC;                   // empty: keep the stored one
};

// The report of an enabled screen whose key is the one offered, in one
// statement on PostgreSQL: online, last seen, item and address set, and the
// version, OS version, orientation and MAC where given; every other field as
// it stands. False when nothing was written (no such screen, another key, a
// disabled screen, or a store without the one-step form): the caller then
// reads the screen, checks it and writes it back. Storage failures throw.
bool RecordNodeStatus(Store& store, const NodeStatusReport& report);

}  // namespace velora::store
