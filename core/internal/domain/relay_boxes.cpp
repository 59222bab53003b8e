// Relay boxes: pairing with a code, the key collected once, key checks,
// check-ins, zone assignments and revocation. Keys and pairing tokens are
// made and hashed like display keys and display pairing tokens; only their
// hashes are stored, and presented keys are compared in constant time.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "domain/internal.hpp"
#include "domain/pairing.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/sites_zones_service.hpp"
#include "json/json.hpp"
#include "pg/pg.hpp"
#include "json/record.hpp"
#include "text/text.hpp"

namespace velora::domain {

VELORA_JSON_RECORD(HalvoDevice, field("id", &R::ID), field("orgId", &R::OrgID), omitEmpty("mac", &R::Mac),
                   field("kind", &R::Kind), field("status", &R::Status), omitEmpty("mdnsName", &R::MdnsName),
                   omitEmpty("manifestCacheTtlSec", &R::ManifestCacheTTLSec), field("pairedAt", &R::PairedAt),
                   field("createdAt", &R::CreatedAt), nullWhenEmpty("zoneIds", &R::ZoneIDs),
                   omitEmpty("lastSeenAt", &R::LastSeenAt), omitEmpty("cacheBytes", &R::CacheBytes),
                   omitEmpty("cacheFileCount", &R::CacheFileCount), field("offlineReady", &R::OfflineReady))

namespace {

constexpr auto boxPairingLifetime = std::chrono::minutes(15);
constexpr int boxCodeAttempts = 5;

// Codes are made of ASCII characters only, so an ASCII upper-casing is
// enough to match one typed in lower case.
std::string upperASCII(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

HalvoPairingStart RelayBoxes::StartHalvoPairing(std::string_view deviceName, std::string_view mac) {
  std::string name = text::trimSpace(deviceName);
  std::string trimmedMac = text::trimSpace(mac);
  checkPairingStart(name, trimmedMac);
  HalvoPairingStart out;
  out.Token = newDisplayKey();
  timeutil::Instant created = now();
  out.ExpiresAt = created + boxPairingLifetime;
  std::string tokenHash = hashToken(out.Token);
  for (int attempt = 1;; ++attempt) {
    std::string code = randomCode();
    try {
      db->exec(
          "INSERT INTO halvo_pairing (code, token_hash, device_name, mac, created_at, expires_at) "
          "VALUES ($1, $2, $3, $4, $5, $6)",
          {code, tokenHash, name, trimmedMac, created, out.ExpiresAt});
      out.Code = code;
      return out;
    } catch (const pg::Error&) {
      // A code already taken (codes are never reused) or any other failed
      // insert: try a new code; the fifth failure is the answer.
      if (attempt >= boxCodeAttempts) throw;
    }
  }
}

HalvoDevice RelayBoxes::ClaimHalvoDevice(std::string_view orgID, std::string_view zoneID, std::string_view code) {
  std::string wanted = upperASCII(text::trimSpace(code));
  pg::Tx tx = db->begin();
  // The pairing row stays locked until the claim commits, so a second claim
  // of the same code waits and then finds it paired.
  pg::Result r = tx.exec("SELECT expires_at, org_id, mac FROM halvo_pairing WHERE code = $1 FOR UPDATE", {wanted});
  if (r.empty()) throw ValidationError("that code isn't known; check it on the HALVO box");
  timeutil::Instant expires = r[0].get<timeutil::Instant>("expires_at");
  std::string claimedBy = r[0].get<std::string>("org_id");
  std::string mac = r[0].get<std::string>("mac");
  if (now() > expires) throw ValidationError("that code has expired; the HALVO box shows a new one after a restart");
  if (!claimedBy.empty()) throw ValidationError("that HALVO box is already paired");
  sites->GetZone(orgID, zoneID);  // NotFound for a zone that is not the organisation's

  HalvoDevice d;
  d.ID = newID("halvo");
  d.OrgID = std::string(orgID);
  d.Mac = mac;
  d.Kind = "pairing-code";
  d.Status = "active";
  d.PairedAt = now();
  d.CreatedAt = d.PairedAt;
  d.ZoneIDs = {std::string(zoneID)};
  tx.exec(
      "INSERT INTO halvo_device (id, org_id, mac, kind, key_hash, status, paired_at, created_at) "
      "VALUES ($1, $2, $3, $4, '', $5, $6, $7)",
      {d.ID, d.OrgID, d.Mac, d.Kind, d.Status, d.PairedAt, d.CreatedAt});
  tx.exec("INSERT INTO halvo_device_zone (halvo_device_id, zone_id) VALUES ($1, $2)", {d.ID, zoneID});
  tx.exec("UPDATE halvo_pairing SET org_id = $1, halvo_device_id = $2 WHERE code = $3", {orgID, d.ID, wanted});
  tx.commit();
  return d;
}

HalvoPairingPoll RelayBoxes::PollHalvoPairing(std::string_view token) {
  pg::Result r = db->exec(
      "SELECT code, org_id, halvo_device_id, collected, expires_at FROM halvo_pairing WHERE token_hash = $1 "
      "ORDER BY created_at LIMIT 1",
      {hashToken(token)});
  if (r.empty()) throw Unauthorized();
  std::string code = r[0].get<std::string>("code");
  std::string orgID = r[0].get<std::string>("org_id");
  std::string deviceID = r[0].get<std::string>("halvo_device_id");
  bool collected = r[0].get<bool>("collected");
  timeutil::Instant expires = r[0].get<timeutil::Instant>("expires_at");

  HalvoPairingPoll out;
  if (orgID.empty()) {
    out.Status = now() > expires ? "expired" : "waiting";
    return out;
  }
  out.Status = "paired";
  out.DeviceID = deviceID;
  if (collected) return out;

  pg::Tx tx = db->begin();
  // Only the poll that flips the flag hands out a key.
  pg::Result flipped =
      tx.exec("UPDATE halvo_pairing SET collected = true WHERE code = $1 AND NOT collected", {code});
  if (flipped.rowsAffected() == 0) return out;
  std::string key = newDisplayKey();
  pg::Result stored = tx.exec("UPDATE halvo_device SET key_hash = $1 WHERE id = $2 AND org_id = $3",
                              {hashDisplayKey(key), deviceID, orgID});
  if (stored.rowsAffected() == 0) throw NotFound();
  tx.commit();
  out.Key = key;
  return out;
}

HalvoDevice RelayBoxes::HalvoDeviceForKey(std::string_view deviceID, std::string_view key) {
  // An ID no row can hold names no box: refused without asking the database,
  // whose refusal of such text would read as a failed check.
  if (!text::validUTF8(deviceID) || deviceID.find('\0') != std::string_view::npos) throw Unauthorized();
  pg::Result r = db->exec("SELECT key_hash, status FROM halvo_device WHERE id = $1", {deviceID});
  if (r.empty()) throw Unauthorized();
  std::string stored = r[0].get<std::string>("key_hash");
  if (stored.empty() || key.empty()) throw Unauthorized();
  if (!sameKeyHash(hashDisplayKey(key), stored)) throw Unauthorized();
  if (r[0].get<std::string>("status") != "active") throw Unauthorized();
  return getHalvoDeviceByID(deviceID);
}

void RelayBoxes::RecordHalvoCheckin(std::string_view deviceID, std::int64_t cacheBytes, std::int64_t cacheFileCount,
                                    bool offlineReady) {
  db->exec(
      "INSERT INTO halvo_device_status (halvo_device_id, last_seen_at, cache_bytes, cache_file_count, offline_ready) "
      "VALUES ($1, $2, $3, $4, $5) "
      "ON CONFLICT (halvo_device_id) DO UPDATE SET last_seen_at = EXCLUDED.last_seen_at, "
      "cache_bytes = EXCLUDED.cache_bytes, cache_file_count = EXCLUDED.cache_file_count, "
      "offline_ready = EXCLUDED.offline_ready",
      {deviceID, now(), cacheBytes, cacheFileCount, offlineReady});
}

HalvoDevice RelayBoxes::getHalvoDeviceByID(std::string_view deviceID) {
  pg::Result r = db->exec(
      "SELECT id, org_id, mac, kind, status, mdns_name, manifest_cache_ttl_sec, paired_at, created_at "
      "FROM halvo_device WHERE id = $1",
      {deviceID});
  if (r.empty()) throw NotFound();
  pg::Row row = r[0];
  HalvoDevice d;
  d.ID = row.get<std::string>("id");
  d.OrgID = row.get<std::string>("org_id");
  d.Mac = row.get<std::string>("mac");
  d.Kind = row.get<std::string>("kind");
  d.Status = row.get<std::string>("status");
  d.MdnsName = row.get<std::string>("mdns_name");
  d.ManifestCacheTTLSec = row.get<std::int64_t>("manifest_cache_ttl_sec");
  d.PairedAt = row.get<timeutil::Instant>("paired_at");
  d.CreatedAt = row.get<timeutil::Instant>("created_at");
  for (pg::Row z : db->exec("SELECT zone_id FROM halvo_device_zone WHERE halvo_device_id = $1 ORDER BY zone_id",
                            {deviceID}))
    d.ZoneIDs.push_back(z.get<std::string>("zone_id"));
  pg::Result s = db->exec(
      "SELECT last_seen_at, cache_bytes, cache_file_count, offline_ready FROM halvo_device_status "
      "WHERE halvo_device_id = $1",
      {deviceID});
  if (!s.empty()) {
    d.LastSeenAt = s[0].get<timeutil::Instant>("last_seen_at");
    d.CacheBytes = s[0].get<std::int64_t>("cache_bytes");
    d.CacheFileCount = s[0].get<std::int64_t>("cache_file_count");
    d.OfflineReady = s[0].get<bool>("offline_ready");
  }
  return d;
}

std::vector<HalvoDevice> RelayBoxes::ListHalvoDevices(std::string_view orgID) {
  std::vector<HalvoDevice> out;
  for (pg::Row row : db->exec("SELECT id FROM halvo_device WHERE org_id = $1 ORDER BY created_at, id", {orgID}))
    out.push_back(getHalvoDeviceByID(row.get<std::string>("id")));
  return out;
}

namespace {

// The box when it is the organisation's; NotFound otherwise.
HalvoDevice orgBox(HalvoDevice d, std::string_view orgID) {
  if (d.OrgID != orgID) throw NotFound();
  return d;
}

}  // namespace

HalvoDevice RelayBoxes::AssignHalvoDeviceZone(std::string_view orgID, std::string_view deviceID,
                                              std::string_view zoneID) {
  HalvoDevice d = orgBox(getHalvoDeviceByID(deviceID), orgID);
  if (std::find(d.ZoneIDs.begin(), d.ZoneIDs.end(), zoneID) != d.ZoneIDs.end()) return d;
  sites->GetZone(orgID, zoneID);
  pg::Result added;
  try {
    added = db->exec(
        "INSERT INTO halvo_device_zone (halvo_device_id, zone_id) "
        "SELECT d.id, z.id FROM halvo_device d, zone z "
        "WHERE d.id = $1 AND d.org_id = $3 AND z.id = $2 AND z.org_id = $3 "
        "ON CONFLICT DO NOTHING",
        {deviceID, zoneID, orgID});
  } catch (const pg::Error& e) {
    // The zone was deleted while the assignment was written.
    if (e.is(pg::ForeignKeyViolation) && e.constraint() == "halvo_device_zone_zone_id_fkey") throw NotFound();
    throw;
  }
  // Nothing written: already assigned meanwhile, or the zone is gone since
  // it was read (which is not found, as the read would have said).
  if (added.rowsAffected() == 0) sites->GetZone(orgID, zoneID);
  return getHalvoDeviceByID(deviceID);
}

HalvoDevice RelayBoxes::UnassignHalvoDeviceZone(std::string_view orgID, std::string_view deviceID,
                                                std::string_view zoneID) {
  orgBox(getHalvoDeviceByID(deviceID), orgID);
  db->exec(
      "DELETE FROM halvo_device_zone dz USING halvo_device d "
      "WHERE dz.halvo_device_id = $1 AND dz.zone_id = $2 AND d.id = dz.halvo_device_id AND d.org_id = $3",
      {deviceID, zoneID, orgID});
  return getHalvoDeviceByID(deviceID);
}

void RelayBoxes::RevokeHalvoDevice(std::string_view orgID, std::string_view deviceID) {
  pg::Result r =
      db->exec("UPDATE halvo_device SET status = 'revoked' WHERE id = $1 AND org_id = $2", {deviceID, orgID});
  if (r.rowsAffected() == 0) throw NotFound();
}

}  // namespace velora::domain
