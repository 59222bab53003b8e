#pragma once
// Records of the touch kiosk: the menu a kiosk display shows (the zone's
// ready programs with its gallery settings) and the visitor's running choice.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/gallery.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::domain {

// The choice running on a kiosk's zone.
struct KioskActive {
  std::string ProgramID;     // "programId"
  std::string ProgramTitle;  // "programTitle"
  timeutil::Instant EndsAt;  // "endsAt": the exact end, with fractional seconds
  bool operator==(const KioskActive&) const = default;
};
void to_json(nlohmann::ordered_json& j, const KioskActive& a);

// One program card of a kiosk menu.
struct KioskMenuProgram {
  std::string ID;            // "id"
  std::string Title;         // "title"
  std::string Category;      // "category", omitted when empty
  std::string Summary;       // "summary", omitted when empty
  int ItemCount = 0;         // "itemCount": its number of scenes
  std::string CoverFileURL;  // "coverFileUrl", omitted when empty
  bool operator==(const KioskMenuProgram&) const = default;
};
void to_json(nlohmann::ordered_json& j, const KioskMenuProgram& p);

struct KioskMenu {
  std::string ZoneID;  // "zoneId"
  // The zone's gallery settings; their members stand at the menu's own level.
  GallerySettings Gallery;
  int ScreenCount = 0;                     // "screenCount": the zone's display rows, bound or not
  std::vector<KioskMenuProgram> Programs;  // "programs": oldest first; [] when none
  std::optional<KioskActive> Active;       // "active", omitted when no choice runs
};
void to_json(nlohmann::ordered_json& j, const KioskMenu& m);

}  // namespace velora::domain
