// The display catalog: for each kiosk program of a display's zone, the files
// the display's slot needs, as local media links, built from the box's own
// caches alone.
#include <set>

#include "halvo/halvo.hpp"

namespace velora::halvo {

std::vector<precacheManifestFile> Relay::filesForProgramSlot(const std::string& zoneID, const std::string& programID,
                                                             int slotNo) {
  std::vector<precacheManifestFile> out;
  auto snap = catalogEntry(zoneID, programID);
  if (!snap) return out;
  auto layout = zoneLayoutFor(zoneID);
  std::set<std::string> seen;
  auto add = [&](const precacheManifestFile& f) {
    if (seen.insert(f.Checksum).second) out.push_back(f);
  };
  for (const auto& scene : snap->Scenes)
    for (const auto& p : scene.Placements) {
      if (p.isWall()) {
        if (!layout) continue;
        if (auto tile = resolveWallPlacementForSlot(zoneID, programID, slotNo, *layout, p)) add(*tile);
        continue;
      }
      if (p.SlotNo != slotNo) continue;
      for (const auto& f : snap->Files)
        if (f.Checksum == p.Checksum) {
          add(f);
          break;
        }
    }
  return out;
}

void Relay::ServeDisplayCatalog(http::ResponseWriter& w, http::Request& r, const std::string& displayID) {
  const std::string key = r.header("X-Display-Key");
  if (key.empty()) {
    plainFail(w, 401, "missing display key");
    return;
  }
  std::optional<precacheDisplayManifest> rec;
  {
    std::lock_guard lk(displayMu);
    auto it = displayManifests.find(displayID);
    if (it != displayManifests.end()) rec = it->second;
  }
  json::Value programs = json::Value::array();
  if (rec) {
    if (!displayKeyMatches(key, rec->KeyHash)) {
      plainFail(w, 401, "unknown or revoked display key");
      return;
    }
    std::vector<std::string> ids;
    {
      std::lock_guard lk(zoneProgramIDsMu);
      auto it = zoneProgramIDs.find(rec->ZoneID);
      if (it != zoneProgramIDs.end()) ids = it->second;
    }
    for (const auto& id : ids) {
      auto files = filesForProgramSlot(rec->ZoneID, id, rec->SlotNo);
      if (files.empty()) continue;
      json::Value list = json::Value::array();
      for (auto& f : files) {
        // A tile cut on the box has no origin: its source names none.
        const std::string src = f.URL.empty() ? "halvo-local://" + f.Checksum : f.URL;
        f.URL = "/halvo-media/" + safeChecksum(f.Checksum) + "?src=" + queryEscape(src) + "&mime=" + queryEscape(f.Mime);
        list.push_back(json::Value(f));
      }
      json::Value prog = json::Value::object();
      prog["programId"] = id;
      prog["files"] = std::move(list);
      programs.push_back(std::move(prog));
    }
  }
  json::Value body = json::Value::object();
  body["programs"] = std::move(programs);
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(json::encode(body) + "\n");
}

}  // namespace velora::halvo
