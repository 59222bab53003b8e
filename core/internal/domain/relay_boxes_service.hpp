#pragma once
// Relay boxes: their pairing, keys, check-ins and zones.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/relay_boxes.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::pg {
class Pool;
class Tx;
class Param;
template <class Value>
class BatchedReads;
}  // namespace velora::pg

namespace velora::domain {

class SitesZones;

class RelayBoxes {
 public:
  // Every operation works on `db`; times come from `now`; zones are read
  // from `sites`.
  RelayBoxes(std::shared_ptr<pg::Pool> db, std::function<timeutil::Instant()> now, std::shared_ptr<SitesZones> sites)
      : db(std::move(db)), now(std::move(now)), sites(std::move(sites)) {}

  // A new pairing code for a box (15 minutes to claim it) with its secret token.
  HalvoPairingStart StartHalvoPairing(std::string_view deviceName, std::string_view mac);
  // Claims a box's code for the organisation and one of its zones.
  HalvoDevice ClaimHalvoDevice(std::string_view orgID, std::string_view zoneID, std::string_view code);
  // A box's poll with its pairing token; the key is answered once. Unauthorized
  // for a token that matches no pairing.
  HalvoPairingPoll PollHalvoPairing(std::string_view token);
  // The active box whose key this is; Unauthorized for an unknown box, a
  // wrong key or a revoked box (NotFound when the box goes while it is
  // read). A database that cannot answer throws its own error: no refusal.
  HalvoDevice HalvoDeviceForKey(std::string_view deviceID, std::string_view key);
  void RecordHalvoCheckin(std::string_view deviceID, std::int64_t cacheBytes, std::int64_t cacheFileCount,
                          bool offlineReady);
  // Every box of the organisation, active or revoked, oldest first.
  std::vector<HalvoDevice> ListHalvoDevices(std::string_view orgID);
  HalvoDevice AssignHalvoDeviceZone(std::string_view orgID, std::string_view deviceID, std::string_view zoneID);
  HalvoDevice UnassignHalvoDeviceZone(std::string_view orgID, std::string_view deviceID, std::string_view zoneID);
  void RevokeHalvoDevice(std::string_view orgID, std::string_view deviceID);

  // The full record of a box by its identifier alone (any organisation);
  // NotFound when there is no such box.
  HalvoDevice getHalvoDeviceByID(std::string_view deviceID);

 private:
  std::shared_ptr<pg::Pool> db;
  std::function<timeutil::Instant()> now;
  std::shared_ptr<SitesZones> sites;
};

}  // namespace velora::domain
