#pragma once
// What the domain's areas share among themselves: the value sets that input
// is checked against, and the reads that more than one area runs.
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/displays.hpp"
#include "domain/errors.hpp"
#include "domain/program_doc.hpp"
#include "domain/sites_zones.hpp"

namespace velora::pg {
class Pool;
}  // namespace velora::pg

namespace velora::domain {

struct KeyedDisplayRow;

// Read-only value sets shared by the operations that check input.
extern const std::set<std::string, std::less<>> validFits;               // placement fit
extern const std::set<std::string, std::less<>> validEmptySlotPolicies;  // program documents
extern const std::set<std::string, std::less<>> validTransitions;        // scene transitions
// Known recurrences and whether a plain schedule may use them ("grid" is
// known but not accepted).
extern const std::map<std::string, bool, std::less<>> validRecurrences;
// Operator job action -> the capability a display must report.
extern const std::map<std::string, std::string, std::less<>> jobActionCapabilities;
extern const std::regex hexColorPattern;  // "#" and six hex digits of either case
extern const std::regex checksumPattern;  // "sha256:" and 64 lowercase hex digits

bool acceptedRecurrence(std::string_view r);
bool isHexColor(std::string_view s);
bool isChecksum(std::string_view s);

// Whether key is the current key of the display row (compared in constant
// time); an unbound row or an empty key never is.
bool keyOpens(const KeyedDisplayRow& row, std::string_view key);

// The zone; NotFound when the organisation has no such zone
// (SitesZones::GetZone).
Zone readZone(pg::Pool& db, std::string_view orgID, std::string_view zoneID);
// The zone's displays in slot order (DisplayKeys::ListDisplays).
std::vector<Display> readZoneDisplays(pg::Pool& db, std::string_view orgID, std::string_view zoneID);
// The zone's programs without scenes (ProgramsMedia::ListPrograms).
std::vector<Program> readZonePrograms(pg::Pool& db, std::string_view orgID, std::string_view zoneID);
// The program with its scenes (ProgramsMedia::GetProgram).
Program readProgram(pg::Pool& db, std::string_view orgID, std::string_view programID);

}  // namespace velora::domain
