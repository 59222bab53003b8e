#pragma once
// A zone's touch-kiosk gallery settings: the idle programme, the viewing
// times a visitor may pick, and the kiosk's own wording and colours. They
// live in columns of the zone row and appear in JSON at the level of the
// record that holds them (a zone, a kiosk menu).
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velora::domain {

// Default-constructed settings are all empty / 0 (what a request that leaves
// a member out means); a new zone's stored defaults are in the database:
// "fixed", no idle programs, 30 s rotation, viewing times 5 / 1 / 15 minutes.
struct GallerySettings {
  std::string IdleMode;                     // "fixed" or "rotate"
  std::vector<std::string> IdleProgramIDs;  // always written, [] when none
  int IdleRotationSeconds = 0;
  int GalleryDurationDefaultMin = 0;
  int GalleryDurationMinMin = 0;
  int GalleryDurationMaxMin = 0;
  // Kiosk texts and colours: omitted from JSON when empty.
  std::string VenueName;
  std::string TermSingular;
  std::string TermPlural;
  std::string AttractTitle;
  std::string BrowseHeader;
  std::string ThemePrimary;
  std::string ThemeAccent;
  std::string SearchPlaceholder;
  std::string DetailsCta;
  std::string EndBody;
  std::string EndKeepLabel;
  std::string EndConfirmLabel;
  std::string CompleteBody;
  std::string CompleteMoreLabel;
  std::string CompleteFinishLabel;
  std::string IdleContinueLabel;
  std::string IdleRestartLabel;
  int IdleWarningSeconds = 0;  // omitted when 0
  int IdleTimeoutSeconds = 0;  // omitted when 0
  std::string OfflineHeadline;
  std::string OfflineBody;
  std::string OfflineRetryLabel;

  bool operator==(const GallerySettings&) const = default;
};

// The settings' members; the zone and the kiosk menu write them among their
// own.
void to_json(nlohmann::ordered_json& j, const GallerySettings& g);
// Reads the settings' members from an object (absent or null members leave
// the field as it is; a wrong type throws).
void from_json(const nlohmann::ordered_json& j, GallerySettings& g);

}  // namespace velora::domain
