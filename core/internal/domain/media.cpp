#include "domain/media.hpp"

#include "json/json.hpp"

namespace velora::domain {

void to_json(nlohmann::ordered_json& j, const ProgramRef& r) {
  j = nlohmann::ordered_json{{"id", r.ID}, {"title", r.Title}, {"zoneId", r.ZoneID}};
}

void to_json(nlohmann::ordered_json& j, const Media& m) {
  j = nlohmann::ordered_json::object();
  j["id"] = m.ID;
  j["orgId"] = m.OrgID;
  j["name"] = m.Name;
  j["type"] = m.Type;
  j["fileUrl"] = m.FileURL;
  j["checksum"] = m.Checksum;
  if (!m.Mime.empty()) j["mime"] = m.Mime;
  j["bytes"] = m.Bytes;
  j["durationSec"] = m.DurationSec;
  j["width"] = m.Width;
  j["height"] = m.Height;
  j["moderationStatus"] = m.ModerationStatus;
  if (!m.ModerationNote.empty()) j["moderationNote"] = m.ModerationNote;
  j["createdAt"] = m.CreatedAt;
  if (m.UsedIn)
    j["usedIn"] = *m.UsedIn;
  else
    j["usedIn"] = nullptr;
}

}  // namespace velora::domain
