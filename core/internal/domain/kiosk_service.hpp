#pragma once
// Kiosk displays: their menu of programs and the running choice.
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
#include "domain/kiosk.hpp"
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
class DisplayKeys;
class ProgramsMedia;
class OrgSettings;
class ScheduleBook;

class Kiosks {
 public:
  // Every operation works on `db` and reads the time from `now`; a choice is
  // an override entry of `schedules`.
  Kiosks(std::shared_ptr<pg::Pool> db, std::function<timeutil::Instant()> now, std::shared_ptr<SitesZones> sites,
         std::shared_ptr<DisplayKeys> displays, std::shared_ptr<ProgramsMedia> programs,
         std::shared_ptr<OrgSettings> settings, std::shared_ptr<ScheduleBook> schedules)
      : db(std::move(db)),
        now(std::move(now)),
        sites(std::move(sites)),
        displays(std::move(displays)),
        programs(std::move(programs)),
        settings(std::move(settings)),
        schedules(std::move(schedules)) {}

  // (Inside Kiosks the name KioskMenu is the operation; the record is
  // domain::KioskMenu.)

  // Sets or clears the display's kiosk flag and answers the display as read
  // afterwards. A second kiosk in one zone is refused; NotFound for a display
  // of another organisation. Clearing the flag leaves a running choice alone.
  Display SetKiosk(std::string_view orgID, std::string_view displayID, bool isKiosk);
  // The kiosk's menu: its zone's gallery settings, screen count, published
  // programs that need no review (oldest first) and the running choice.
  domain::KioskMenu KioskMenu(std::string_view orgID, std::string_view displayID);
  // Replaces the kiosk's running choice by an override of the program from now
  // for `minutes` (clamped into the zone's viewing-time limits).
  KioskActive KioskSelect(std::string_view orgID, std::string_view displayID, std::string_view programID, int minutes);
  // Ends the running choice, if any.
  void KioskStop(std::string_view orgID, std::string_view displayID);

  // The display (without its key); NotFound when the organisation has none.
  Display getDisplayByID(std::string_view orgID, std::string_view displayID);
  // The running choice named by the entry; NotFound when the entry is gone or
  // its end's minute has come.
  KioskActive activeKioskEntry(std::string_view orgID, std::string_view zoneID, std::string_view entryID);

 private:
  // The display when it is flagged as its zone's kiosk, else a ValidationError.
  Display requireKioskDisplay(std::string_view orgID, std::string_view displayID);

  std::shared_ptr<pg::Pool> db;
  std::function<timeutil::Instant()> now;
  std::shared_ptr<SitesZones> sites;
  std::shared_ptr<DisplayKeys> displays;
  std::shared_ptr<ProgramsMedia> programs;
  std::shared_ptr<OrgSettings> settings;
  std::shared_ptr<ScheduleBook> schedules;
};

}  // namespace velora::domain
