#include "domain/displays.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "domain/displays_service.hpp"
#include "domain/internal.hpp"
#include "domain/sites_zones_service.hpp"
#include "json/json.hpp"
#include "pg/batched_reads.hpp"
#include "json/record.hpp"
#include "pg/pg.hpp"
#include "text/hex.hpp"
#include "text/text.hpp"

namespace velora::domain {

namespace {


std::string sql(std::string_view head, std::string_view tail) {
  std::string s(head);
  s += tail;
  return s;
}

// Statements that answer a display row with the columns of scanDisplay.
// The key check also reads the organisation's manifest change counter, so a
// cached manifest is checked in the same round trip.
const std::string selectByIDsWithHash =
    sql(sql("SELECT ", displayColumns),
        ", key_hash, COALESCE((SELECT e.n FROM manifest_epoch e WHERE e.org_id = display.org_id), 0) AS manifest_epoch "
        "FROM display WHERE id = ANY($1::text[])");
const std::string selectOfZone =
    sql(sql("SELECT ", displayColumns), " FROM display WHERE zone_id = $1 AND org_id = $2 ORDER BY slot_no");
// A new row, or the slot's existing row of the same organisation with new
// device, resolution, orientation, status and key hash; another
// organisation's row is left alone and nothing is returned.
const std::string upsertBind = sql(
    "INSERT INTO display (id, org_id, zone_id, slot_no, device_id, resolution, orientation, status, created_at, "
    "key_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
    "ON CONFLICT (zone_id, slot_no) DO UPDATE SET device_id = EXCLUDED.device_id, "
    "resolution = EXCLUDED.resolution, orientation = EXCLUDED.orientation, status = EXCLUDED.status, "
    "key_hash = EXCLUDED.key_hash WHERE display.org_id = EXCLUDED.org_id RETURNING ",
    displayColumns);
const std::string upsertSettings = sql(
    "INSERT INTO display (id, org_id, zone_id, slot_no, device_id, resolution, orientation, status, created_at, "
    "key_hash) VALUES ($1, $2, $3, $4, '', $5, $6, 'unbound', $7, '') "
    "ON CONFLICT (zone_id, slot_no) DO UPDATE SET resolution = EXCLUDED.resolution, "
    "orientation = EXCLUDED.orientation WHERE display.org_id = EXCLUDED.org_id RETURNING ",
    displayColumns);
const std::string updateIntervals = sql(
    "UPDATE display SET sync_interval_sec = $4, heartbeat_sec = $5 "
    "WHERE org_id = $1 AND zone_id = $2 AND slot_no = $3 RETURNING ",
    displayColumns);
// Only a bound display gets a key: a row unbound since it was listed is
// left as it is.
const std::string updateKey = sql(
    "UPDATE display SET key_hash = $3 WHERE id = $1 AND org_id = $2 AND status = 'bound' AND device_id <> '' "
    "RETURNING ",
    displayColumns);

// The slot count of the zone's canvas; NotFound for a zone the
// organisation does not have.
int zoneSlotCount(SitesZones& s, std::string_view orgID, std::string_view zoneID) {
  return s.GetZone(orgID, zoneID).Canvas.SlotCount();
}

void checkSlot(int slotNo, int slotCount) {
  if (slotNo < 1 || slotNo > slotCount)
    throw ValidationError(
        fmt::format("slot {} is not on this zone's canvas (slots 1 to {})", slotNo, slotCount));
}

std::string checkOrientation(std::string_view orientation) {
  if (orientation.empty()) return "landscape";
  if (orientation != "landscape" && orientation != "portrait")
    throw ValidationError("orientation must be landscape or portrait");
  return std::string(orientation);
}

// The shared body of BindDisplay, run on the pool or inside a transaction;
// `at` is the row's creation time when it is new.
template <class DB>
Display bindOn(SitesZones& s, DB& db, std::string_view orgID, std::string_view zoneID, int slotNo,
               std::string_view deviceID, std::string_view resolution, std::string_view orientation,
               timeutil::Instant at) {
  checkSlot(slotNo, zoneSlotCount(s, orgID, zoneID));
  std::string orient = checkOrientation(orientation);
  std::string key, keyHash;
  std::string_view status = "unbound";
  if (!deviceID.empty()) {
    status = "bound";
    key = newDisplayKey();
    keyHash = hashDisplayKey(key);
  }
  pg::Result r = db.exec(upsertBind, {newID("disp"), orgID, zoneID, slotNo, deviceID, resolution, orient, status,
                                      at, keyHash});
  if (r.empty()) throw NotFound();
  Display d = scanDisplay(r[0]);
  d.DeviceKey = key;
  return d;
}

}  // namespace

VELORA_JSON_RECORD(Display, field("id", &R::ID), field("orgId", &R::OrgID), field("zoneId", &R::ZoneID),
                   field("slotNo", &R::SlotNo), omitEmpty("deviceId", &R::DeviceID),
                   omitEmpty("resolution", &R::Resolution), field("orientation", &R::Orientation),
                   field("status", &R::Status), field("createdAt", &R::CreatedAt), omitEmpty("deviceKey", &R::DeviceKey),
                   field("isKiosk", &R::IsKiosk), omitEmpty("syncIntervalSec", &R::SyncIntervalSec),
                   omitEmpty("heartbeatSec", &R::HeartbeatSec))

std::string newDisplayKey() {
  unsigned char b[24];
  if (RAND_bytes(b, sizeof b) != 1) {
    char msg[256];
    ERR_error_string_n(ERR_get_error(), msg, sizeof msg);
    throw std::runtime_error(fmt::format("domain: random key: {}", msg));
  }
  return text::hexEncode(b, sizeof b);
}

Display scanDisplay(const pg::Row& row) {
  Display d;
  d.ID = row.get<std::string>("id");
  d.OrgID = row.get<std::string>("org_id");
  d.ZoneID = row.get<std::string>("zone_id");
  d.SlotNo = row.get<int>("slot_no");
  d.DeviceID = row.get<std::string>("device_id");
  d.Resolution = row.get<std::string>("resolution");
  d.Orientation = row.get<std::string>("orientation");
  d.Status = row.get<std::string>("status");
  d.CreatedAt = row.get<timeutil::Instant>("created_at");
  d.IsKiosk = row.get<bool>("is_kiosk");
  d.KioskActiveEntryID = row.get<std::string>("kiosk_active_entry_id");
  d.SyncIntervalSec = row.get<int>("sync_interval_sec");
  d.HeartbeatSec = row.get<int>("heartbeat_sec");
  return d;
}

DisplayKeys::DisplayKeys(std::shared_ptr<pg::Pool> db, std::function<timeutil::Instant()> now,
                         std::shared_ptr<SitesZones> sites)
    : db(std::move(db)), now(std::move(now)), sites(std::move(sites)), displayKeyReads(displayKeyReadsOn(this->db)) {}

std::size_t DisplayKeys::keyReadStatements() const { return displayKeyReads->statements(); }

std::shared_ptr<pg::BatchedReads<KeyedDisplayRow>> DisplayKeys::displayKeyReadsOn(std::shared_ptr<pg::Pool> db) {
  return std::make_shared<pg::BatchedReads<KeyedDisplayRow>>([db](const std::vector<std::string>& ids) {
    std::unordered_map<std::string, KeyedDisplayRow> out;
    pg::Result r = db->exec(selectByIDsWithHash, {pg::textArray(text::storableOnly(ids))});
    for (pg::Row row : r) {
      KeyedDisplayRow k;
      k.keyed.display = scanDisplay(row);
      k.keyed.manifestEpoch = row.get<std::int64_t>("manifest_epoch");
      k.keyHash = row.get<std::string>("key_hash");
      std::string id = k.keyed.display.ID;
      out.emplace(std::move(id), std::move(k));
    }
    return out;
  });
}

Display DisplayKeys::DisplayForKey(std::string_view displayID, std::string_view key) {
  return CheckDisplayKey(displayID, key).display;
}

bool keyOpens(const KeyedDisplayRow& row, std::string_view key) {
  return !row.keyHash.empty() && !key.empty() && sameKeyHash(hashDisplayKey(key), row.keyHash);
}

KeyedDisplay DisplayKeys::CheckDisplayKey(std::string_view displayID, std::string_view key) {
  // Which check failed is never told: an unknown display and a wrong key are
  // both Unauthorized. A read that fails is no refusal of the key: its error
  // goes to the caller as it came.
  auto check = [&](const KeyedDisplayRow& row) {
    if (!keyOpens(row, key)) throw Unauthorized();
  };
  if (auto held = manifestWatch->find(displayID)) {
    check(*held);
    return held->keyed;
  }
  const std::uint64_t mark = manifestWatch->mark();
  std::optional<KeyedDisplayRow> row = displayKeyReads->get(std::string(displayID));
  if (!row) throw Unauthorized();
  manifestWatch->keep(*row, mark);
  check(*row);
  return std::move(row->keyed);
}

Display DisplayKeys::BindDisplay(std::string_view orgID, std::string_view zoneID, int slotNo, std::string_view deviceID,
                                 std::string_view resolution, std::string_view orientation) {
  Display d = bindOn(*sites, *db, orgID, zoneID, slotNo, deviceID, resolution, orientation, now());
  // The slot's earlier key is refused here at once.
  ManifestsChangedHere(orgID);
  return d;
}

Display DisplayKeys::bindDisplayIn(pg::Tx& tx, std::string_view orgID, std::string_view zoneID, int slotNo,
                                   std::string_view deviceID, std::string_view resolution,
                                   std::string_view orientation) {
  return bindOn(*sites, tx, orgID, zoneID, slotNo, deviceID, resolution, orientation, now());
}

std::vector<Display> readZoneDisplays(pg::Pool& db, std::string_view orgID, std::string_view zoneID) {
  readZone(db, orgID, zoneID);
  std::vector<Display> out;
  for (const pg::Row& row : db.exec(selectOfZone, {zoneID, orgID})) out.push_back(scanDisplay(row));
  return out;
}

std::vector<Display> DisplayKeys::ListDisplays(std::string_view orgID, std::string_view zoneID) {
  return readZoneDisplays(*db, orgID, zoneID);
}

std::vector<HalvoDisplaySync> DisplayKeys::ListDisplaysForHalvoSync(std::string_view orgID, std::string_view zoneID) {
  std::vector<HalvoDisplaySync> out;
  pg::Result r = db->exec(
      "SELECT id, slot_no, COALESCE(key_hash, '') AS key_hash, sync_interval_sec, heartbeat_sec FROM display "
      "WHERE zone_id = $1 AND org_id = $2 ORDER BY slot_no",
      {zoneID, orgID});
  for (const pg::Row& row : r)
    out.push_back(HalvoDisplaySync{.ID = row.get<std::string>("id"),
                                   .SlotNo = row.get<int>("slot_no"),
                                   .KeyHash = row.get<std::string>("key_hash"),
                                   .SyncIntervalSec = row.get<int>("sync_interval_sec"),
                                   .HeartbeatSec = row.get<int>("heartbeat_sec")});
  return out;
}

Display DisplayKeys::SetDisplaySettings(std::string_view orgID, std::string_view zoneID, int slotNo,
                                        std::string_view resolution, std::string_view orientation) {
  checkSlot(slotNo, zoneSlotCount(*sites, orgID, zoneID));
  std::string orient = checkOrientation(orientation);
  pg::Result r = db->exec(upsertSettings, {newID("disp"), orgID, zoneID, slotNo, resolution, orient, now()});
  if (r.empty()) throw NotFound();
  return scanDisplay(r[0]);
}

Display DisplayKeys::SetDisplaySyncIntervals(std::string_view orgID, std::string_view zoneID, int slotNo,
                                             int syncIntervalSec, int heartbeatSec) {
  if (syncIntervalSec < 0 || heartbeatSec < 0)
    throw ValidationError("syncIntervalSec and heartbeatSec must be 0 or positive");
  pg::Result r = db->exec(updateIntervals, {orgID, zoneID, slotNo, syncIntervalSec, heartbeatSec});
  if (r.empty()) throw NotFound();
  return scanDisplay(r[0]);
}

Display DisplayKeys::RotateDisplayKey(std::string_view orgID, std::string_view zoneID, int slotNo) {
  std::vector<Display> all = ListDisplays(orgID, zoneID);
  const Display* found = nullptr;
  for (const Display& d : all)
    if (d.SlotNo == slotNo) found = &d;
  if (found == nullptr) throw NotFound();
  if (found->Status != "bound" || found->DeviceID.empty())
    throw ValidationError(fmt::format("slot {} has no device bound; nothing to rotate", slotNo));
  std::string key = newDisplayKey();
  pg::Result r = db->exec(updateKey, {found->ID, orgID, hashDisplayKey(key)});
  if (r.empty()) throw NotFound();
  ManifestsChangedHere(orgID);
  Display d = scanDisplay(r[0]);
  d.DeviceKey = key;
  return d;
}

}  // namespace velora::domain
