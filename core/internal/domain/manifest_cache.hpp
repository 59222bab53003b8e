#pragma once
// Built display manifests kept per display. An entry holds for the
// organisation's manifest change counter it was built under and for the
// instants from its build up to the zone's next schedule boundary; the
// counter is bumped by the database on every write a manifest depends on, so
// one read of it tells whether an entry still answers exactly.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "domain/displays.hpp"
#include "domain/manifests.hpp"
#include "timeutil/timeutil.hpp"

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

class DisplayManifestCache {
 public:
  struct Entry {
    std::string orgID;
    std::string zoneID;
    int slotNo = 0;
    std::int64_t epoch = 0;
    timeutil::Instant from;                  // the instant it was built for
    std::optional<timeutil::Instant> until;  // the next schedule boundary; none when no occurrence follows
    // Shared, so that a hit copies it outside the lock.
    std::shared_ptr<const domain::ZoneManifest> manifest;
  };

  // The cached manifest of the display when it holds for that display's
  // organisation, zone and slot, counter and instant.
  std::optional<domain::ZoneManifest> find(const KeyedDisplay& d, timeutil::Instant at) const;
  void put(std::string_view displayID, Entry e);
  void clear();
  std::size_t size() const;

  // Entries kept at most; beyond it the cache starts over.
  std::size_t capacity = 200000;
  // Answers served from an entry, and requests that built one.
  mutable std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace velora::domain
