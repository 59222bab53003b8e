#pragma once
// The schedule entries of the zones and their occurrences.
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

#include "domain/program_doc.hpp"
#include "domain/schedule_rules.hpp"
#include "domain/schedules.hpp"
#include "domain/sites_zones.hpp"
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
class ProgramsMedia;

class ScheduleBook {
 public:
  // Every operation works on `db`; the current minute comes from `now`;
  // zones and sites are read from `sites`, programs from `programs`.
  ScheduleBook(std::shared_ptr<pg::Pool> db, std::function<timeutil::Instant()> now, std::shared_ptr<SitesZones> sites,
               std::shared_ptr<ProgramsMedia> programs)
      : db(std::move(db)), now(std::move(now)), sites(std::move(sites)), programs(std::move(programs)) {}

  // Refusals are ValidationError with the message shown to the user; a zone,
  // program or entry missing from the organisation is NotFound.

  // Stores the entry with its occurrences over the next 90 days in one
  // transaction; a clash with an occurrence of the same kind is refused naming
  // the other program. With a grid the entry is a "schedule" grid entry
  // whatever the kind; an override is always a one-off and an empty start means
  // the current minute. endsAtPrecise is stored for kiosk choices.
  Entry CreateEntry(std::string_view orgID, std::string_view zoneID, std::string_view kind, std::string_view programID,
                    std::string_view startsLocal, std::string_view endsLocal, std::string_view recurrence,
                    std::string_view untilDate, const std::optional<GridSpec>& grid = std::nullopt,
                    std::optional<timeutil::Instant> endsAtPrecise = std::nullopt);
  // The zone's entries, newest first (empty when none). NotFound for an
  // unknown zone.
  std::vector<Entry> ListEntries(std::string_view orgID, std::string_view zoneID);
  // Deletes the entry with its occurrences; returns its zone ID.
  std::string DeleteEntry(std::string_view orgID, std::string_view entryID);
  // Sets the zone's default program (an empty ID clears it); returns the zone.
  Zone SetDefaultProgram(std::string_view orgID, std::string_view zoneID, std::string_view programID);
  // Switches a grid entry off (its occurrences are deleted) or on (expanded
  // again from now); returns the entry as listed.
  Entry SetEntryEnabled(std::string_view orgID, std::string_view entryID, bool on);
  // One extension pass: every active, enabled, repeating or grid entry whose
  // horizon is short of now + 90 days is expanded up to it, each in its own
  // transaction under the entry's row lock. Passes of several processes may
  // meet: an entry whose horizon has moved since it was listed (or that was
  // switched off or removed) is skipped. An entry whose new occurrences
  // overlap another entry's is marked "conflict"; any other failure leaves it
  // to the next pass. Stops between entries once stop is requested. Throws
  // only when the candidates can't be read.
  void ExtendSchedules(std::stop_token stop = {});
  // Runs ExtendSchedules every `every` (first pass one interval after the
  // start) until stop is requested; meant for a thread of its own, e.g.
  // std::jthread([&svc](std::stop_token st) { svc.RunScheduleExtension(st); }).
  // With `leading`, a period's pass runs only when it answers true (the lead
  // among processes on one database).
  void RunScheduleExtension(std::stop_token stop, std::chrono::milliseconds every = kScheduleExtensionEvery,
                            const std::function<bool()>& leading = {});

  // The zone and its site's loaded time zone.
  ZoneClock zoneClock(std::string_view orgID, std::string_view zoneID);

 private:
  // The program when it may be scheduled on the zone: published, needing no
  // review, and of the zone's layout when it comes from another zone.
  Program requireScheduable(std::string_view orgID, std::string_view zoneID, std::string_view programID);

  std::shared_ptr<pg::Pool> db;
  std::function<timeutil::Instant()> now;
  std::shared_ptr<SitesZones> sites;
  std::shared_ptr<ProgramsMedia> programs;
};

}  // namespace velora::domain
