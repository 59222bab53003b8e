/*
 * Wires the domain areas together over one database pool and holds the value sets and text checks
 * they share. The constructor builds each area once and passes earlier areas to later ones as
 * shared pointers, so the order of its lines is the dependency order. The moderators at the end
 * turn a submitted media item into a verdict.
 */
#include "domain/service.hpp"

#include <regex>

#include "domain/displays_service.hpp"
#include "domain/heartbeats_service.hpp"
#include "domain/internal.hpp"
#include "domain/kiosk_service.hpp"
#include "domain/manifests_service.hpp"
#include "domain/moderator.hpp"
#include "domain/operator_jobs_service.hpp"
#include "domain/org_settings_service.hpp"
#include "domain/pairing_service.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/schedules_service.hpp"
#include "domain/sites_zones_service.hpp"
#include "domain/wall_tiles_service.hpp"
#include "pg/pg.hpp"

namespace velora::domain {

// The areas are built in the order they call each other.
Service::Service(std::shared_ptr<pg::Pool> db, std::shared_ptr<Moderator> moderator,
                 std::function<timeutil::Instant()> now, s3::Config s3cfg, std::uint64_t maxImagePixels)
    : db_(std::move(db)) {
  sites_ = std::make_shared<SitesZones>(db_, now);
  programs_ = std::make_shared<ProgramsMedia>(db_, std::move(moderator), now, sites_);
  settings_ = std::make_shared<OrgSettings>(db_, programs_);
  displays_ = std::make_shared<DisplayKeys>(db_, now, sites_);
  pairings_ = std::make_shared<Pairings>(db_, now, displays_);
  schedules_ = std::make_shared<ScheduleBook>(db_, now, sites_, programs_);
  wallTiles_ = std::make_shared<WallTiles>(db_, now, std::move(s3cfg), maxImagePixels, sites_);
  // This line dereferences displays_ to get its feed, so displays_ must already be built; a null
  // pointer would be used otherwise.
  manifests_ = std::make_shared<Manifests>(db_, displays_->ManifestFeed(), sites_, programs_, settings_, wallTiles_);
  heartbeats_ = std::make_shared<HeartbeatLog>(db_, manifests_);
  kiosks_ = std::make_shared<Kiosks>(db_, now, sites_, displays_, programs_, settings_, schedules_);
  relayBoxes_ = std::make_shared<RelayBoxes>(db_, now, sites_);
  // The clock is moved here because this is its last use; an area added below this line could not
  // rely on now.
  jobs_ = std::make_shared<OperatorJobs>(db_, std::move(now), sites_, heartbeats_, relayBoxes_);
}

const std::set<std::string, std::less<>> validFits{"fill", "fit", "blank"};
const std::set<std::string, std::less<>> validEmptySlotPolicies{"blank", "logo", "hold"};
const std::set<std::string, std::less<>> validTransitions{"cut", "fade"};
// The flag separates known from accepted: "grid" is listed but false, so acceptedRecurrence
// refuses it just like an unknown name.
const std::map<std::string, bool, std::less<>> validRecurrences{
    {"none", true}, {"daily", true}, {"weekdays", true}, {"weekly", true}, {"grid", false}};
const std::map<std::string, std::string, std::less<>> jobActionCapabilities{
    {"restart_app", "restartApp"},
    {"restart_device", "restartDevice"},
    {"shutdown", "shutdown"},
    {"sync_catalog", "syncCatalog"},
};
// No anchors are needed because isHexColor uses regex_match, which must consume the whole text.
const std::regex hexColorPattern("#[0-9A-Fa-f]{6}");
const std::regex checksumPattern("sha256:[0-9a-f]{64}");

bool acceptedRecurrence(std::string_view r) {
  auto it = validRecurrences.find(r);
  return it != validRecurrences.end() && it->second;
}

bool isHexColor(std::string_view s) { return std::regex_match(s.begin(), s.end(), hexColorPattern); }

// Only lower-case digits pass, so an accepted checksum is 7 + 64 = 71 characters long.
bool isChecksum(std::string_view s) { return std::regex_match(s.begin(), s.end(), checksumPattern); }

// Both arguments are ignored: the verdict is "pending" whatever the media item is.
moderation::Verdict ManualReview::Submit(std::string_view, const Media&) {
  return {"pending", "waiting for human review"};
}

moderation::Verdict RekognitionModerator::Submit(std::string_view orgID, const Media& m) {
  return rek_->Submit(orgID, m);
}

}  // namespace velora::domain
