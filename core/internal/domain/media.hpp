#pragma once
// An organisation's media library: images and videos, one item per file
// checksum, judged when recorded and reviewable afterwards.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "timeutil/timeutil.hpp"

namespace velora::pg {
class Row;
}

namespace velora::domain {

// A program that places a media item.
struct ProgramRef {
  std::string ID;
  std::string Title;
  std::string ZoneID;
  bool operator==(const ProgramRef&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ProgramRef& r);
void from_json(const nlohmann::ordered_json& j, ProgramRef& r);

struct Media {
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::string Type;  // "image" or "video"
  std::string FileURL;
  std::string Checksum;  // "sha256:" + 64 lowercase hex digits
  std::string Mime;      // omitted when empty
  std::int64_t Bytes = 0;
  double DurationSec = 0;
  int Width = 0;
  int Height = 0;
  std::string ModerationStatus;
  std::string ModerationNote;  // omitted when empty
  timeutil::Instant CreatedAt;
  // Not stored; unset (null) where an operation does not fill it.
  std::optional<std::vector<ProgramRef>> UsedIn;
};
void to_json(nlohmann::ordered_json& j, const Media& m);
void from_json(const nlohmann::ordered_json& j, Media& m);

// The result of CreateMedia: the item, and whether a new row was stored
// (false: the organisation already had an item with this checksum).
struct CreatedMedia {
  Media media;
  bool created = false;
};

// The media columns scanMedia reads (by name), for SELECT lists
// ("SELECT " + mediaColumns + " FROM media WHERE ...").
inline constexpr const char* mediaColumns =
    "id, org_id, name, type, file_url, checksum, mime, bytes, duration_sec, width, height, "
    "moderation_status, moderation_note, created_at";

// Reads one row of mediaColumns (UsedIn left unset).
Media scanMedia(const pg::Row& row);

}  // namespace velora::domain
