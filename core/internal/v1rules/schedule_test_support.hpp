#pragma once
// Assignments with schedules, for the schedule tests: each with an ID of its
// own and nothing set but what is given.
#include <cstdint>
#include <string>
#include <vector>

#include "model/model.hpp"
#include "text/random.hpp"

namespace velora::v1rules::testsched {

// A recurring schedule: weekdays (0 Sunday) and a daily window.
inline model::Assignment sched(std::vector<std::int64_t> days, std::string start, std::string end) {
  model::Assignment a;
  a.ID = text::newID("asn");
  a.Days = std::move(days);
  a.StartTime = std::move(start);
  a.EndTime = std::move(end);
  return a;
}
// A one-off span, with its own time zone when tz is set.
inline model::Assignment oneOff(std::string startAt, std::string endAt, std::string tz = "") {
  model::Assignment a;
  a.ID = text::newID("asn");
  a.StartAt = std::move(startAt);
  a.EndAt = std::move(endAt);
  a.Timezone = std::move(tz);
  return a;
}

}  // namespace velora::v1rules::testsched
