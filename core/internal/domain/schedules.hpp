#pragma once
// Schedule entries: a program on a zone at certain times, either the
// ordinary timetable ("schedule") or a temporary replacement ("override"),
// described by a ScheduleSpec or a weekly GridSpec. Their expansion, the
// occurrences, is what plays; it is kept about 90 days ahead by an hourly
// extension pass.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/program_doc.hpp"
#include "domain/schedule_rules.hpp"
#include "domain/sites_zones.hpp"
#include "timeutil/timeutil.hpp"

namespace date {
class time_zone;
}

namespace velora::domain {

// How far ahead occurrences are expanded.
inline constexpr int kScheduleHorizonDays = 90;
inline constexpr std::chrono::hours kScheduleHorizon{24 * kScheduleHorizonDays};
// How often the background extension runs.
inline constexpr std::chrono::hours kScheduleExtensionEvery{1};

// One row of schedule_entry, as created, listed and switched.
struct Entry {
  std::string ID;            // "id": "sch_..."
  std::string OrgID;         // "orgId"
  std::string ZoneID;        // "zoneId"
  std::string ProgramID;     // "programId"
  std::string ProgramTitle;  // "programTitle": read from the program
  std::string Kind;          // "kind": "schedule" or "override"
  std::string StartsLocal;   // "startsLocal": "YYYY-MM-DDTHH:MM"; empty for a grid entry
  std::string EndsLocal;     // "endsLocal": same form; empty for a grid entry
  std::string Recurrence;    // "recurrence": "none", "daily", "weekdays", "weekly" or "grid"
  std::string UntilDate;     // "untilDate", omitted when empty
  std::string Timezone;      // "timezone": the site's IANA zone name when read
  std::string Status;        // "status": "active" or "conflict"
  bool Enabled = true;       // "enabled"
  std::optional<GridSpec> Grid;                   // "grid", omitted when absent
  timeutil::Instant CreatedAt;                    // "createdAt"
  std::optional<timeutil::Instant> EndsAtPrecise;  // "endsAtPrecise", omitted when absent
};
void to_json(nlohmann::ordered_json& j, const Entry& e);
void from_json(const nlohmann::ordered_json& j, Entry& e);

// A zone with its site's time zone, as schedules read local times.
struct ZoneClock {
  Zone zone;
  std::string Timezone;               // the site's zone name ("UTC" when none or unknown)
  const date::time_zone* Loc = nullptr;  // the loaded zone
};

}  // namespace velora::domain
