#pragma once
// What a version-1 screen plays: the assignment that wins on it, whether a
// scheduled assignment plays now, and the manifest's entries and form.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "model/model.hpp"
#include "store/store.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::v1rules {

// The current instant as the rules read it.
using Clock = std::function<timeutil::Instant()>;

// One entry of a version-1 screen's manifest, in play order. "id", "type",
// "url" and "checksum" are always written; the others are left out when 0 or
// empty.
struct ManifestItem {
  std::string ID;
  std::string Type;
  std::string URL;
  std::string Checksum;
  std::int64_t Bytes = 0;
  double DurationSec = 0;
  std::string Fit;
  std::string Mime;
  std::string Name;
  bool operator==(const ManifestItem&) const = default;
};
void to_json(json::Value& j, const ManifestItem& m);

// The entry that plays c for durationSec (an image without one plays 10 s)
// with that fit.
ManifestItem itemOf(const model::Content& c, double durationSec, std::string fit);

// What a version-1 screen plays: its zone's version, room and bookings and
// the items of the winning assignment's playlist (or of its gallery slot).
struct Manifest {
  std::int64_t Protocol = 1;
  std::int64_t ManifestVersion = 0;  // always written
  std::string TenantID;              // left out when empty
  std::string ZoneID;
  timeutil::Instant GeneratedAt;
  std::vector<ManifestItem> Items;       // [] when empty
  model::Object Config;                  // left out when empty
  std::optional<model::Room> Room;       // left out when none
  std::vector<model::Booking> Bookings;  // left out when empty
};
void to_json(json::Value& j, const Manifest& m);

// What a manifest build went without: an answer with either is short of
// what the screen would show, and is not to be kept.
struct ManifestGaps {
  bool readFailed = false;   // a read failed for another reason than a missing row
  bool tileMissing = false;  // a wall or slot tile it would show is still being cut
  std::exception_ptr failure;  // the first such read's error
  bool any() const { return readFailed || tileMissing; }
};

// r as it is; a failure other than NotFound is noted in gaps (when given).
template <class T>
store::Result<T> noted(store::Result<T> r, ManifestGaps* gaps) {
  if (gaps && !r.ok() && r.kind != store::ErrorKind::NotFound) {
    gaps->readFailed = true;
    if (!gaps->failure) gaps->failure = r.error;
  }
  return r;
}

// A built manifest and what it went without.
struct BuiltManifest {
  Manifest manifest;
  ManifestGaps gaps;
};

// The assignment that plays on a screen: the first active scheduled one on
// the screen, its group, its zone, the zone's location and the organisation
// (in that order, highest priority first within each), else the first one
// without a schedule in the same order. Only the tenant's own assignments
// take part; empty IDs are skipped. locationID is the zone's location, whose
// time zone (UTC by default) judges the schedules at now's instants. Failed
// reads are noted in gaps (when given).
std::optional<model::Assignment> resolveAssignment(store::Store& st, const Clock& now, const std::string& tenantID,
                                                   const std::string& nodeID, const std::string& groupID,
                                                   const std::string& zoneID, const std::string& locationID,
                                                   ManifestGaps* gaps = nullptr);

// Whether the assignment plays at the instant now, judged in the named time
// zone (UTC when it cannot be loaded). Unscheduled: always; paused and
// scheduled: never.
bool assignmentActiveNow(timeutil::Instant now, const std::string& timezone, const model::Assignment& a);

}  // namespace velora::v1rules
