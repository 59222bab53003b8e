#pragma once
// An organisation's media library: images and videos, one item per file
// checksum, judged when recorded and reviewable afterwards.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "timeutil/timeutil.hpp"

namespace velora::domain {

// A program that places a media item.
struct ProgramRef {
  std::string ID;
  std::string Title;
  std::string ZoneID;
};
void to_json(nlohmann::ordered_json& j, const ProgramRef& r);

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

}  // namespace velora::domain
