#pragma once
// Sites (an organisation's venues, each with a time zone) and zones (groups
// of screens at a site with one canvas, tags, a default program and the
// touch-kiosk gallery settings), and the helpers that read and write a zone
// row.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/canvas.hpp"
#include "domain/gallery.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::pg {
class Row;
}

namespace velora::domain {

struct Site {
  std::string ID;        // "site_..."
  std::string OrgID;
  std::string Name;      // trimmed, not empty
  std::string Address;   // omitted from JSON when empty
  std::string Timezone;  // IANA name, "UTC" by default
  timeutil::Instant CreatedAt;
};
void to_json(nlohmann::ordered_json& j, const Site& s);
void from_json(const nlohmann::ordered_json& j, Site& s);

struct Zone {
  std::string ID;  // "zone_..."
  std::string OrgID;
  std::string SiteID;
  std::string Name;               // trimmed, not empty
  std::vector<std::string> Tags;  // trimmed, distinct, first-seen order; [] in JSON when none
  domain::Canvas Canvas;
  std::string DefaultProgramID;  // omitted from JSON when empty
  timeutil::Instant CreatedAt;
  // Its members are written at the zone's own level, after "createdAt".
  GallerySettings Gallery;
};
void to_json(nlohmann::ordered_json& j, const Zone& z);
void from_json(const nlohmann::ordered_json& j, Zone& z);

// The columns scanZone reads (by name), for "SELECT <zoneColumns> FROM zone
// WHERE ...". zoneColumnsZ is the same list qualified with "z." for queries
// that join the zone table as z.
inline constexpr std::string_view zoneColumns =
    "id, org_id, site_id, name, tags, canvas, default_program_id, idle_mode, idle_program_ids, "
    "idle_rotation_seconds, gallery_duration_default_min, gallery_duration_min_min, gallery_duration_max_min, "
    "venue_name, term_singular, term_plural, attract_title, browse_header, theme_primary, theme_accent, "
    "search_placeholder, details_cta, end_body, end_keep_label, end_confirm_label, complete_body, "
    "complete_more_label, complete_finish_label, idle_continue_label, idle_restart_label, idle_warning_seconds, "
    "idle_timeout_seconds, offline_headline, offline_body, offline_retry_label, created_at";
inline constexpr std::string_view zoneColumnsZ =
    "z.id, z.org_id, z.site_id, z.name, z.tags, z.canvas, z.default_program_id, z.idle_mode, z.idle_program_ids, "
    "z.idle_rotation_seconds, z.gallery_duration_default_min, z.gallery_duration_min_min, "
    "z.gallery_duration_max_min, z.venue_name, z.term_singular, z.term_plural, z.attract_title, z.browse_header, "
    "z.theme_primary, z.theme_accent, z.search_placeholder, z.details_cta, z.end_body, z.end_keep_label, "
    "z.end_confirm_label, z.complete_body, z.complete_more_label, z.complete_finish_label, z.idle_continue_label, "
    "z.idle_restart_label, z.idle_warning_seconds, z.idle_timeout_seconds, z.offline_headline, z.offline_body, "
    "z.offline_retry_label, z.created_at";
// How many columns zoneColumns lists.
inline constexpr int zoneColumnCount = 36;

// Reads a zone from a row that holds the columns of zoneColumns, in any order
// and among others of different names (default_program_id NULL reads as
// empty). The JSON columns (tags, canvas, idle_program_ids) are decoded; a
// value that does not decode throws.
Zone scanZone(const pg::Row& row);

// The JSON texts of a zone's columns, each as json::encode writes it.
struct ZoneJSON {
  std::string Tags;            // JSON array
  std::string Canvas;          // canvas object
  std::string IdleProgramIDs;  // JSON array, "[]" when none
};
ZoneJSON encodeZoneJSON(const Zone& z);

// Each tag trimmed; empty ones and exact repeats dropped; first-seen order.
// Never absent: an empty list when nothing is kept.
std::vector<std::string> normalizeTags(const std::vector<std::string>& tags);

}  // namespace velora::domain
