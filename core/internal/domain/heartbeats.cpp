#include "domain/heartbeats.hpp"

#include <chrono>

#include <fmt/format.h>

#include "domain/heartbeat_write.hpp"
#include "domain/job_target_rows.hpp"
#include "domain/service.hpp"
#include "json/json.hpp"
#include "pg/pg.hpp"

namespace velora::domain {

void to_json(nlohmann::ordered_json& j, const Heartbeat& h) {
  j = nlohmann::ordered_json::object();
  j["manifestVersion"] = h.ManifestVersion;
  j["sceneSeq"] = h.SceneSeq;
  j["cacheStatus"] = h.CacheStatus;
  j["freeBytes"] = h.FreeBytes;
  j["lastError"] = h.LastError;
  if (!h.Resolution.empty()) j["resolution"] = h.Resolution;
  if (!h.Orientation.empty()) j["orientation"] = h.Orientation;
  if (!h.Capabilities.empty()) j["capabilities"] = h.Capabilities;
}

void from_json(const nlohmann::ordered_json& j, Heartbeat& h) {
  json::read(j, "manifestVersion", h.ManifestVersion);
  json::read(j, "sceneSeq", h.SceneSeq);
  json::read(j, "cacheStatus", h.CacheStatus);
  json::read(j, "freeBytes", h.FreeBytes);
  json::read(j, "lastError", h.LastError);
  json::read(j, "resolution", h.Resolution);
  json::read(j, "orientation", h.Orientation);
  json::read(j, "capabilities", h.Capabilities);
}

void to_json(nlohmann::ordered_json& j, const DisplayStatus& s) {
  j = nlohmann::ordered_json::object();
  j["displayId"] = s.DisplayID;
  j["slotNo"] = s.SlotNo;
  j["deviceId"] = s.DeviceID;
  j["bound"] = s.Bound;
  j["online"] = s.Online;
  j["inSync"] = s.InSync;
  j["manifestVersion"] = s.ManifestVersion;
  j["sceneSeq"] = s.SceneSeq;
  j["cacheStatus"] = s.CacheStatus;
  j["freeBytes"] = s.FreeBytes;
  j["lastError"] = s.LastError;
  if (s.SeenAt) j["seenAt"] = *s.SeenAt;
  if (!s.DetectedResolution.empty()) j["detectedResolution"] = s.DetectedResolution;
  if (!s.DetectedOrientation.empty()) j["detectedOrientation"] = s.DetectedOrientation;
  if (!s.Capabilities.empty()) j["capabilities"] = s.Capabilities;
  j["viaHalvo"] = s.ViaHalvo;
}

// ---- recording and status ----

namespace {

std::string joinCapabilities(const std::vector<std::string>& caps) {
  std::string out;
  for (std::size_t i = 0; i < caps.size(); ++i) {
    if (i > 0) out += ',';
    out += caps[i];
  }
  return out;
}

// The stored text split at ","; none for an empty text.
std::vector<std::string> splitCapabilities(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

// The latest report of a display; an existing row keeps its detected
// values when the new ones are empty, and a row of another organisation is
// left alone.
constexpr std::string_view heartbeatUpsert =
    "INSERT INTO device_heartbeat (display_id, org_id, manifest_version, scene_seq, cache_status, free_bytes, "
    "last_error, detected_resolution, detected_orientation, capabilities, via_halvo, seen_at) "
    "SELECT d.id, d.org_id, $3, $4, $5, $6, $7, $8, $9, $10, $11, now() ";
constexpr std::string_view heartbeatConflict =
    "ON CONFLICT (display_id) DO UPDATE SET "
    "manifest_version = EXCLUDED.manifest_version, "
    "scene_seq = EXCLUDED.scene_seq, "
    "cache_status = EXCLUDED.cache_status, "
    "free_bytes = EXCLUDED.free_bytes, "
    "last_error = EXCLUDED.last_error, "
    "detected_resolution = CASE WHEN EXCLUDED.detected_resolution <> '' THEN EXCLUDED.detected_resolution "
    "ELSE device_heartbeat.detected_resolution END, "
    "detected_orientation = CASE WHEN EXCLUDED.detected_orientation <> '' THEN EXCLUDED.detected_orientation "
    "ELSE device_heartbeat.detected_orientation END, "
    "capabilities = CASE WHEN EXCLUDED.capabilities <> '' THEN EXCLUDED.capabilities "
    "ELSE device_heartbeat.capabilities END, "
    "via_halvo = EXCLUDED.via_halvo, "
    "seen_at = now() "
    "WHERE device_heartbeat.org_id = EXCLUDED.org_id ";

// $1 display, $2 the hash of the key offered, $3 to $11 the report as in
// RecordHeartbeat. The display row is found only with its key; the report
// is written only for it; the oldest waiting command is looked up only
// once the report is written, and a queued one is marked sent. One row when
// the key matched, none else.
const std::string& keyedHeartbeat() {
  static const std::string text = fmt::format(
      "WITH d AS (SELECT id, org_id FROM display WHERE id = $1 AND key_hash <> '' AND key_hash = $2 "
      "AND ($12 = '' OR EXISTS (SELECT 1 FROM halvo_device b JOIN halvo_device_zone bz ON bz.halvo_device_id = b.id "
      "WHERE b.id = $12 AND b.key_hash <> '' AND b.key_hash = $13 AND b.status = 'active' "
      "AND b.org_id = display.org_id AND bz.zone_id = display.zone_id))), "
      "w AS ({} FROM d {} RETURNING display_id), "
      "p AS (SELECT {} FROM operator_job_target t JOIN operator_job j ON j.id = t.job_id "
      "WHERE t.display_id = (SELECT display_id FROM w) AND t.state IN ('queued', 'sent') AND j.expires_at > now() "
      "ORDER BY t.updated_at, j.created_at, t.id LIMIT 1), "
      "s AS (UPDATE operator_job_target u SET state = 'sent', updated_at = now() FROM p "
      "WHERE u.id = p.id AND p.state = 'queued' AND u.state = 'queued' "
      "RETURNING u.state AS sent_state, u.updated_at AS sent_at) "
      "SELECT (SELECT count(*) FROM w) AS written, p.*, s.* FROM d LEFT JOIN p ON true LEFT JOIN s ON true",
      heartbeatUpsert, heartbeatConflict, pendingJobColumns());
  return text;
}

}  // namespace

void Service::RecordHeartbeat(bool viaHalvo, const Display& display, const Heartbeat& hb) {
  // The row is written only for a display of that organisation.
  auto r = db->exec(fmt::format("{} FROM display d WHERE d.id = $1 AND d.org_id = $2 {}", heartbeatUpsert,
                                heartbeatConflict),
                    {display.ID, display.OrgID, hb.ManifestVersion, hb.SceneSeq, hb.CacheStatus, hb.FreeBytes,
                     hb.LastError, hb.Resolution, hb.Orientation, joinCapabilities(hb.Capabilities), viaHalvo});
  if (r.rowsAffected() == 0) throw NotFound("display");
}

HeartbeatReceipt RecordKeyedHeartbeat(Service& svc, std::string_view displayID, std::string_view key,
                                      const Heartbeat& hb, const ForwardingBox* box) {
  HeartbeatReceipt out;
  if (key.empty()) return out;
  if (box != nullptr && (box->deviceID.empty() || box->key.empty())) return out;
  const std::string boxID = box != nullptr ? std::string(box->deviceID) : std::string();
  const std::string boxKeyHash = box != nullptr ? hashDisplayKey(box->key) : std::string();
  pg::Result r = svc.db->exec(keyedHeartbeat(),
                              {displayID, hashDisplayKey(key), hb.ManifestVersion, hb.SceneSeq, hb.CacheStatus,
                               hb.FreeBytes, hb.LastError, hb.Resolution, hb.Orientation,
                               joinCapabilities(hb.Capabilities), box != nullptr, boxID, boxKeyHash});
  if (r.empty()) return out;
  out.KeyMatched = true;
  out.Recorded = r[0].get<std::int64_t>("written") > 0;
  if (r[0].isNull("id")) return out;
  PendingJob p = scanPendingJob(r[0]);
  if (p.target.State == "queued") {
    if (r[0].isNull("sent_state")) {  // changed meanwhile: answer the target as it now stands
      refreshPendingTarget(*svc.db, p);
    } else {
      p.target.State = r[0].get<std::string>("sent_state");
      p.target.UpdatedAt = r[0].get<timeutil::Instant>("sent_at");
    }
  }
  out.Pending = std::move(p);
  return out;
}

std::vector<DisplayStatus> Service::ZoneStatus(std::string_view orgID, std::string_view zoneID,
                                               timeutil::Instant at) {
  const ZoneBuild zone = buildZoneManifest(orgID, zoneID, at);

  auto rows = db->exec(
      "SELECT d.id, d.slot_no, d.device_id, d.status, "
      "COALESCE(h.manifest_version, '') AS manifest_version, COALESCE(h.scene_seq, 0) AS scene_seq, "
      "COALESCE(h.cache_status, '') AS cache_status, COALESCE(h.free_bytes, 0) AS free_bytes, "
      "COALESCE(h.last_error, '') AS last_error, h.seen_at, "
      "COALESCE(h.detected_resolution, '') AS detected_resolution, "
      "COALESCE(h.detected_orientation, '') AS detected_orientation, "
      "COALESCE(h.capabilities, '') AS capabilities, COALESCE(h.via_halvo, false) AS via_halvo "
      "FROM display d LEFT JOIN device_heartbeat h ON h.display_id = d.id AND h.org_id = d.org_id "
      "WHERE d.zone_id = $1 AND d.org_id = $2 "
      "ORDER BY d.slot_no",
      {zoneID, orgID});

  std::vector<DisplayStatus> out;
  out.reserve(rows.rows());
  for (auto row : rows) {
    DisplayStatus s;
    s.DisplayID = row.get<std::string>("id");
    s.SlotNo = row.get<int>("slot_no");
    s.DeviceID = row.get<std::string>("device_id");
    s.Bound = row.get<std::string>("status") == "bound";
    s.ManifestVersion = row.get<std::string>("manifest_version");
    s.SceneSeq = row.get<std::int64_t>("scene_seq");
    s.CacheStatus = row.get<std::string>("cache_status");
    s.FreeBytes = row.get<std::int64_t>("free_bytes");
    s.LastError = row.get<std::string>("last_error");
    s.SeenAt = row.get<std::optional<timeutil::Instant>>("seen_at");
    s.DetectedResolution = row.get<std::string>("detected_resolution");
    s.DetectedOrientation = row.get<std::string>("detected_orientation");
    s.Capabilities = splitCapabilities(row.get<std::string>("capabilities"));
    s.ViaHalvo = row.get<bool>("via_halvo");
    s.Online = s.SeenAt && (at - *s.SeenAt) <= std::chrono::seconds(kOnlineWindowSeconds);

    domain::ZoneManifest mine = forDisplaySlot(orgID, zone, s.SlotNo, nullptr);
    s.InSync = s.Online && s.ManifestVersion == mine.Version;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace velora::domain
