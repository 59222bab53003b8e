#pragma once
// Built display manifests kept per display. An entry holds for the
// organisation's manifest change counter it was built under and for the
// instants from its build up to the zone's next schedule boundary; the
// counter is bumped by the database on every write a manifest depends on, so
// one read of it tells whether an entry still answers exactly.
#include <cstdint>
#include <string>

#include "domain/counted_cache.hpp"
#include "domain/displays.hpp"
#include "domain/manifests.hpp"

namespace velora::domain {

// A display whose key was just checked, with the organisation's manifest
// change counter read in the same statement.
struct KeyedDisplay {
  Display display;
  std::int64_t manifestEpoch = 0;
};

// A display row as the key check reads it: the display, its counter and its
// key's digest.
struct KeyedDisplayRow {
  KeyedDisplay keyed;
  std::string keyHash;
};

// What a display's cached manifest was built for.
struct DisplayBasis {
  std::string orgID;
  std::string zoneID;
  int slotNo = 0;
  bool operator==(const DisplayBasis&) const = default;
};

inline DisplayBasis basisOf(const Display& d) { return {d.OrgID, d.ZoneID, d.SlotNo}; }

// Its entries end at the zone's next schedule boundary, or never when no
// occurrence follows.
using DisplayManifestCache = CountedCache<DisplayBasis, ZoneManifest>;

}  // namespace velora::domain
