#pragma once
// Built display manifests kept per display. An entry holds for the
// organisation's manifest change counter it was built under and for the
// instants from its build up to the zone's next schedule boundary; the
// counter is bumped by the database on every write a manifest depends on, so
// one read of it tells whether an entry still answers exactly.
//
// While the change feed listens, that read is not made for every request:
// a ManifestWatch keeps the display rows (with their key digests and the
// counter) read since, and drops an organisation's rows when the database
// tells that its counter moved.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/counted_cache.hpp"
#include "domain/displays.hpp"
#include "domain/manifests.hpp"
#include "feed/held_rows.hpp"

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

// A display's manifest answered from memory alone
// (Manifests::HeldDisplayManifest): the display's row and the manifest as
// held (its ServerTime that of its build), and the server time to answer
// with.
struct HeldManifest {
  std::shared_ptr<const KeyedDisplayRow> row;
  std::shared_ptr<const ZoneManifest> manifest;
  std::string serverTime;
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

// The channel on which the database tells each bump of an organisation's
// counter (the organisation's ID; empty for every organisation).
inline constexpr std::string_view kManifestChannel = "velora_manifest";

// Display rows as the key check read them, kept while the change feed
// listens (feed::HeldRows, owned by the display's organisation): a row
// answers in place of the statement until the feed tells of a change of its
// organisation (or of every organisation), stops listening, or listens
// afresh.
class ManifestWatch : public feed::HeldRows<KeyedDisplayRow> {
 public:
  // Keeps the row unless a word about its organisation came since mark.
  void keep(const KeyedDisplayRow& row, std::uint64_t mark) {
    HeldRows::keep(row.keyed.display.ID, row.keyed.display.OrgID, row, mark);
  }
};

}  // namespace velora::domain
