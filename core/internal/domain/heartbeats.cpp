#include "domain/heartbeats.hpp"

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "domain/heartbeat_write.hpp"
#include "domain/heartbeats_service.hpp"
#include "domain/internal.hpp"
#include "domain/job_target_rows.hpp"
#include "domain/manifests_service.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "pg/batched_writes.hpp"
#include "pg/pg.hpp"
#include "pg/prepared.hpp"
#include "protocol/device_texts.hpp"
#include "text/text.hpp"

namespace velora::domain {

VELORA_JSON_RECORD(Heartbeat, field("manifestVersion", &R::ManifestVersion), field("sceneSeq", &R::SceneSeq),
                   field("cacheStatus", &R::CacheStatus), field("freeBytes", &R::FreeBytes),
                   field("lastError", &R::LastError), omitEmpty("resolution", &R::Resolution),
                   omitEmpty("orientation", &R::Orientation), omitEmpty("capabilities", &R::Capabilities))

std::optional<std::string> overlongMember(const Heartbeat& h, std::string_view prefix) {
  return protocol::heartbeatRefusal({.manifestVersion = h.ManifestVersion,
                                     .cacheStatus = h.CacheStatus,
                                     .lastError = h.LastError,
                                     .resolution = h.Resolution,
                                     .orientation = h.Orientation,
                                     .capabilities = &h.Capabilities},
                                    prefix);
}

VELORA_JSON_WRITER(DisplayStatus, field("displayId", &R::DisplayID), field("slotNo", &R::SlotNo),
                   field("deviceId", &R::DeviceID), field("bound", &R::Bound), field("online", &R::Online),
                   field("inSync", &R::InSync), field("manifestVersion", &R::ManifestVersion),
                   field("sceneSeq", &R::SceneSeq), field("cacheStatus", &R::CacheStatus),
                   field("freeBytes", &R::FreeBytes), field("lastError", &R::LastError), omitEmpty("seenAt", &R::SeenAt),
                   omitEmpty("detectedResolution", &R::DetectedResolution),
                   omitEmpty("detectedOrientation", &R::DetectedOrientation),
                   omitEmpty("capabilities", &R::Capabilities), field("viaHalvo", &R::ViaHalvo))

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

}  // namespace

// One heartbeat of a shared write: either proven by the display's key (and
// the key of the relay box it came through, if any), or of a display of one
// organisation.
struct HeartbeatWrite {
  bool keyed = false;
  std::string displayID;
  std::string keyHash;        // keyed
  std::string boxID, boxKeyHash;  // keyed, through a relay box; empty else
  std::string orgID;          // not keyed
  bool viaHalvo = false;
  const Heartbeat* beat = nullptr;
};

// What the write came to for one heartbeat: whether its checks found the
// display, whether the report was stored and, for a keyed one, the command
// waiting for the display.
struct HeartbeatWritten {
  bool matched = false;
  bool written = false;
  std::optional<PendingJob> pending;
  bool pendingChanged = false;  // a queued command that changed meanwhile: read it again
};

class HeartbeatWrites : public pg::BatchedWrites<HeartbeatWrite, HeartbeatWritten> {
 public:
  using BatchedWrites::BatchedWrites;
};

namespace {

// The latest report of each display, for many displays at once: a keyed
// heartbeat finds its display row only with the display's key (and, through
// a relay box, only with an active box of the display's organisation serving
// its zone, with that box's key); another finds it only in its
// organisation. An existing row keeps its detected values when the new ones
// are empty, and a row of another organisation is left alone. For a keyed
// heartbeat whose report was written, the oldest waiting command is looked
// up and a queued one is marked sent. One row for each heartbeat whose
// checks passed, by its ordinal n. The rows are written in display order,
// so that writes of several servers take their row locks in one order.
//
// The statement is kept prepared. Its arrays are read through subqueries, so
// that the server estimates the rows the same whatever the values: the plan
// it makes once for any values is then no costlier than the ones it would
// make for each batch, and it keeps that plan from the sixth write of a
// connection on. The display rows are looked up by the batch's IDs, so that
// they come from the index however many displays there are.
const pg::Prepared& heartbeatBatch() {
  static const pg::Prepared statement(fmt::format(
      "WITH r AS (SELECT * FROM unnest((SELECT $1::text[]), (SELECT $2::boolean[]), (SELECT $3::text[]), "
      "(SELECT $4::text[]), (SELECT $5::text[]), (SELECT $6::text[]), (SELECT $7::text[]), (SELECT $8::bigint[]), "
      "(SELECT $9::text[]), (SELECT $10::bigint[]), (SELECT $11::text[]), (SELECT $12::text[]), "
      "(SELECT $13::text[]), (SELECT $14::text[]), (SELECT $15::boolean[])) WITH ORDINALITY "
      "AS r(display_id, keyed, key_hash, box_id, box_key_hash, org_id, manifest_version, scene_seq, cache_status, "
      "free_bytes, last_error, resolution, orientation, capabilities, via_halvo, n)), "
      "d AS (SELECT r.*, display.org_id AS display_org FROM r JOIN display ON display.id = r.display_id "
      "WHERE display.id = ANY ((SELECT $1::text[])::text[]) "
      "AND CASE WHEN r.keyed THEN display.key_hash <> '' AND display.key_hash = r.key_hash "
      "AND (r.box_id = '' OR EXISTS (SELECT 1 FROM halvo_device b JOIN halvo_device_zone bz "
      "ON bz.halvo_device_id = b.id WHERE b.id = r.box_id AND b.key_hash <> '' AND b.key_hash = r.box_key_hash "
      "AND b.status = 'active' AND b.org_id = display.org_id AND bz.zone_id = display.zone_id)) "
      "ELSE display.org_id = r.org_id END), "
      "w AS (INSERT INTO device_heartbeat (display_id, org_id, manifest_version, scene_seq, cache_status, "
      "free_bytes, last_error, detected_resolution, detected_orientation, capabilities, via_halvo, seen_at) "
      "SELECT display_id, display_org, manifest_version, scene_seq, cache_status, free_bytes, last_error, "
      "resolution, orientation, capabilities, via_halvo, now() FROM d ORDER BY display_id "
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
      "WHERE device_heartbeat.org_id = EXCLUDED.org_id "
      "RETURNING display_id), "
      "p AS (SELECT DISTINCT ON (t.display_id) {} FROM operator_job_target t JOIN operator_job j ON j.id = t.job_id "
      "WHERE t.display_id IN (SELECT w.display_id FROM w JOIN d ON d.display_id = w.display_id WHERE d.keyed) "
      "AND t.state IN ('queued', 'sent') AND j.expires_at > now() "
      "ORDER BY t.display_id, t.updated_at, j.created_at, t.id), "
      "s AS (UPDATE operator_job_target u SET state = 'sent', updated_at = now() FROM p "
      "WHERE u.id = p.id AND p.state = 'queued' AND u.state = 'queued' "
      "RETURNING u.id AS sent_id, u.state AS sent_state, u.updated_at AS sent_at) "
      "SELECT d.n, EXISTS (SELECT 1 FROM w WHERE w.display_id = d.display_id) AS written, p.*, "
      "s.sent_state, s.sent_at FROM d LEFT JOIN p ON p.display_id = d.display_id LEFT JOIN s ON s.sent_id = p.id",
      pendingJobColumns()));
  return statement;
}

std::vector<HeartbeatWritten> writeHeartbeats(pg::Pool& db, const std::vector<const HeartbeatWrite*>& items) {
  std::vector<std::string> display, keyed, keyHash, boxID, boxKeyHash, org, version, seq, cache, freeBytes, error,
      resolution, orientation, caps, via;
  for (const HeartbeatWrite* w : items) {
    const Heartbeat& hb = *w->beat;
    display.push_back(w->displayID);
    keyed.push_back(w->keyed ? "t" : "f");
    keyHash.push_back(w->keyHash);
    boxID.push_back(w->boxID);
    boxKeyHash.push_back(w->boxKeyHash);
    org.push_back(w->orgID);
    version.push_back(hb.ManifestVersion);
    seq.push_back(std::to_string(hb.SceneSeq));
    cache.push_back(hb.CacheStatus);
    freeBytes.push_back(std::to_string(hb.FreeBytes));
    error.push_back(hb.LastError);
    resolution.push_back(hb.Resolution);
    orientation.push_back(hb.Orientation);
    caps.push_back(joinCapabilities(hb.Capabilities));
    via.push_back(w->viaHalvo ? "t" : "f");
  }
  pg::Result r = db.exec(heartbeatBatch().sql(),
                         {pg::textArray(display), pg::textArray(keyed), pg::textArray(keyHash),
                          pg::textArray(boxID), pg::textArray(boxKeyHash), pg::textArray(org),
                          pg::textArray(version), pg::textArray(seq), pg::textArray(cache), pg::textArray(freeBytes),
                          pg::textArray(error), pg::textArray(resolution), pg::textArray(orientation),
                          pg::textArray(caps), pg::textArray(via)});
  std::vector<HeartbeatWritten> out(items.size());
  for (pg::Row row : r) {
    const auto n = row.get<std::int64_t>("n");
    if (n < 1 || static_cast<std::size_t>(n) > items.size()) continue;
    HeartbeatWritten& o = out[static_cast<std::size_t>(n - 1)];
    o.matched = true;
    o.written = row.get<bool>("written");
    if (row.isNull("id")) continue;
    PendingJob p = scanPendingJob(row);
    if (p.target.State == "queued") {
      if (row.isNull("sent_state")) {
        o.pendingChanged = true;
      } else {
        p.target.State = row.get<std::string>("sent_state");
        p.target.UpdatedAt = row.get<timeutil::Instant>("sent_at");
      }
    }
    o.pending = std::move(p);
  }
  return out;
}

}  // namespace

HeartbeatLog::HeartbeatLog(std::shared_ptr<pg::Pool> db, std::shared_ptr<Manifests> manifests)
    : db(std::move(db)), manifests(std::move(manifests)), heartbeatWrites(heartbeatWritesOn(this->db)) {}

std::shared_ptr<HeartbeatWrites> HeartbeatLog::heartbeatWritesOn(std::shared_ptr<pg::Pool> db) {
  return std::make_shared<HeartbeatWrites>(
      [db](const std::vector<const HeartbeatWrite*>& items) { return writeHeartbeats(*db, items); }, 256,
      kHeartbeatWriteLanes);
}

std::size_t HeartbeatLog::heartbeatsWaiting() const { return heartbeatWrites->waiting(); }

std::size_t HeartbeatLog::heartbeatStatements() const { return heartbeatWrites->statements(); }

void HeartbeatLog::RecordHeartbeat(bool viaHalvo, const Display& display, const Heartbeat& hb) {
  // The row is written only for a display of that organisation.
  HeartbeatWrite w{.displayID = display.ID, .orgID = display.OrgID, .viaHalvo = viaHalvo, .beat = &hb};
  if (!heartbeatWrites->write(display.ID, w).written) throw NotFound("display");
}

std::vector<std::exception_ptr> HeartbeatLog::RecordHeartbeats(bool viaHalvo, std::string_view orgID,
                                                               const std::vector<OrgHeartbeat>& beats) {
  std::vector<HeartbeatWrite> writes;
  writes.reserve(beats.size());
  for (const OrgHeartbeat& b : beats)
    writes.push_back(HeartbeatWrite{.displayID = std::string(b.displayID), .orgID = std::string(orgID),
                                    .viaHalvo = viaHalvo, .beat = b.beat});
  std::vector<std::pair<std::string, const HeartbeatWrite*>> items;
  items.reserve(writes.size());
  for (const HeartbeatWrite& w : writes) items.emplace_back(w.displayID, &w);
  std::vector<std::exception_ptr> out;
  out.reserve(items.size());
  for (auto& a : heartbeatWrites->writeAll(items)) {
    if (a.error)
      out.push_back(a.error);
    else if (!a.value->written)
      out.push_back(std::make_exception_ptr(NotFound("display")));
    else
      out.push_back(nullptr);
  }
  return out;
}

std::map<std::string, std::string, std::less<>> HeartbeatLog::DisplayZoneIDs(
    std::string_view orgID, const std::vector<std::string>& displayIDs) {
  std::map<std::string, std::string, std::less<>> out;
  const std::vector<std::string> ids = text::storableOnly(displayIDs);
  if (ids.empty()) return out;
  pg::Result r = db->exec("SELECT id, zone_id FROM display WHERE id = ANY($1::text[]) AND org_id = $2",
                          {pg::textArray(ids), orgID});
  for (pg::Row row : r) out.emplace(row.get<std::string>("id"), row.get<std::string>("zone_id"));
  return out;
}

namespace {

// The shared write of a keyed heartbeat; the key is not empty.
HeartbeatWrite keyedWrite(std::string_view displayID, std::string_view key, const Heartbeat& hb,
                          const ForwardingBox* box) {
  return HeartbeatWrite{.keyed = true,
                        .displayID = std::string(displayID),
                        .keyHash = hashDisplayKey(key),
                        .boxID = box != nullptr ? std::string(box->deviceID) : std::string(),
                        .boxKeyHash = box != nullptr ? hashDisplayKey(box->key) : std::string(),
                        .viaHalvo = box != nullptr,
                        .beat = &hb};
}

// The receipt of a written keyed heartbeat; stale tells that its waiting
// command changed meanwhile and is to be read again.
HeartbeatReceipt receiptOf(HeartbeatWritten r, bool& stale) {
  HeartbeatReceipt out;
  stale = false;
  if (!r.matched) return out;
  out.KeyMatched = true;
  out.Recorded = r.written;
  stale = r.pending && r.pendingChanged;
  out.Pending = std::move(r.pending);
  return out;
}

}  // namespace

HeartbeatReceipt RecordKeyedHeartbeat(HeartbeatLog& log, std::string_view displayID, std::string_view key,
                                      const Heartbeat& hb, const ForwardingBox* box) {
  HeartbeatReceipt out;
  if (key.empty()) return out;
  if (box != nullptr && (box->deviceID.empty() || box->key.empty())) return out;
  HeartbeatWrite w = keyedWrite(displayID, key, hb, box);
  bool stale = false;
  out = receiptOf(log.heartbeatWrites->write(w.displayID, w), stale);
  if (stale) refreshPendingTarget(*log.db, *out.Pending);
  return out;
}

bool PostKeyedHeartbeat(HeartbeatLog& log, std::string_view displayID, std::string_view key,
                        std::shared_ptr<const Heartbeat> hb, const ForwardingBox* box,
                        std::function<void(PostedHeartbeat)> done) {
  if (key.empty() || !hb) return false;
  if (box != nullptr && (box->deviceID.empty() || box->key.empty())) return false;
  HeartbeatWrite w = keyedWrite(displayID, key, *hb, box);
  std::string id = w.displayID;
  log.heartbeatWrites->post(std::move(id), std::move(w),
                            [hb = std::move(hb), done = std::move(done)](HeartbeatWrites::Answer a) {
                              PostedHeartbeat out;
                              if (a.error)
                                out.error = a.error;
                              else
                                out.receipt = receiptOf(std::move(*a.value), out.pendingStale);
                              done(std::move(out));
                            });
  return true;
}

void RefreshPendingCommand(HeartbeatLog& log, HeartbeatReceipt& receipt) {
  if (receipt.Pending) refreshPendingTarget(*log.db, *receipt.Pending);
}

std::vector<DisplayStatus> HeartbeatLog::ZoneStatus(std::string_view orgID, std::string_view zoneID,
                                                    timeutil::Instant at) {
  const Manifests::ZoneBuild zone = manifests->buildZoneManifest(orgID, zoneID, at);

  auto rows = db->exec(
      "SELECT d.id, d.slot_no, d.device_id, d.status, "
      // A row stored before the device bounds held is shown cut to them (left
      // counts characters, the cut below bytes), so a status costs at most
      // the bounds per display; the row itself is left as it is, and the
      // display's next report replaces it.
      "COALESCE(left(h.manifest_version, $3), '') AS manifest_version, COALESCE(h.scene_seq, 0) AS scene_seq, "
      "COALESCE(left(h.cache_status, $3), '') AS cache_status, COALESCE(h.free_bytes, 0) AS free_bytes, "
      "COALESCE(left(h.last_error, $4), '') AS last_error, h.seen_at, "
      "COALESCE(left(h.detected_resolution, $3), '') AS detected_resolution, "
      "COALESCE(left(h.detected_orientation, $3), '') AS detected_orientation, "
      "COALESCE(left(h.capabilities, $5), '') AS capabilities, COALESCE(h.via_halvo, false) AS via_halvo "
      "FROM display d LEFT JOIN device_heartbeat h ON h.display_id = d.id AND h.org_id = d.org_id "
      "WHERE d.zone_id = $1 AND d.org_id = $2 "
      "ORDER BY d.slot_no",
      {zoneID, orgID, static_cast<std::int64_t>(protocol::kMaxDeviceTextBytes),
       static_cast<std::int64_t>(protocol::kMaxLastErrorBytes),
       static_cast<std::int64_t>(protocol::kMaxHeartbeatCapabilitiesBytes + 1)});

  std::vector<DisplayStatus> out;
  out.reserve(rows.rows());
  for (auto row : rows) {
    DisplayStatus s;
    s.DisplayID = row.get<std::string>("id");
    s.SlotNo = row.get<int>("slot_no");
    s.DeviceID = row.get<std::string>("device_id");
    s.Bound = row.get<std::string>("status") == "bound";
    auto text = [&](const char* column, std::size_t maxBytes) {
      return text::cutUTF8(row.get<std::string>(column), maxBytes);
    };
    s.ManifestVersion = text("manifest_version", protocol::kMaxDeviceTextBytes);
    s.SceneSeq = row.get<std::int64_t>("scene_seq");
    s.CacheStatus = text("cache_status", protocol::kMaxDeviceTextBytes);
    s.FreeBytes = row.get<std::int64_t>("free_bytes");
    s.LastError = text("last_error", protocol::kMaxLastErrorBytes);
    s.SeenAt = row.get<std::optional<timeutil::Instant>>("seen_at");
    s.DetectedResolution = text("detected_resolution", protocol::kMaxDeviceTextBytes);
    s.DetectedOrientation = text("detected_orientation", protocol::kMaxDeviceTextBytes);
    s.Capabilities = protocol::listedCapabilities(row.get<std::string>("capabilities"));
    s.ViaHalvo = row.get<bool>("via_halvo");
    s.Online = s.SeenAt && (at - *s.SeenAt) <= std::chrono::seconds(kOnlineWindowSeconds);

    domain::ZoneManifest mine = manifests->forDisplaySlot(orgID, zone, s.SlotNo, nullptr);
    s.InSync = s.Online && s.ManifestVersion == mine.Version;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace velora::domain
