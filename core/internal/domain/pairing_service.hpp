#pragma once
// The pairing of a screen with a zone slot by a short code.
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

#include "domain/displays.hpp"
#include "domain/pairing.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::pg {
class Pool;
class Tx;
class Param;
template <class Value>
class BatchedReads;
}  // namespace velora::pg

namespace velora::domain {

class DisplayKeys;

class Pairings {
 public:
  // Every operation works on `db`; codes expire after `now`; a claim binds
  // the display through `displays`.
  Pairings(std::shared_ptr<pg::Pool> db, std::function<timeutil::Instant()> now, std::shared_ptr<DisplayKeys> displays)
      : db(std::move(db)), now(std::move(now)), displays(std::move(displays)) {}

  // Makes a new code for a screen (device name trimmed) with its token and
  // expiry; after five failed inserts the last database error is thrown.
  PairingStart StartPairing(std::string_view deviceName);
  // Claims a code (trimmed, upper-cased) for a zone slot and binds the display.
  // ValidationError for an unknown, expired or already claimed code, and the
  // bind's own refusals.
  Display ClaimPairing(std::string_view orgID, std::string_view zoneID, std::string_view code, int slotNo);
  // The screen's poll with its pairing token; Unauthorized for an unknown token.
  PairingPoll PollPairing(std::string_view token);
  // Removes the display and relay-box pairing codes that expired unclaimed
  // more than kUnclaimedPairingKept ago (the starts need no credential);
  // how many went. The pairing sweeper calls it.
  std::size_t RemoveExpiredPairings();

 private:
  std::shared_ptr<pg::Pool> db;
  std::function<timeutil::Instant()> now;
  std::shared_ptr<DisplayKeys> displays;
};

}  // namespace velora::domain
