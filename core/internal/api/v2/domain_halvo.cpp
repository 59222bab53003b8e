// Relay boxes at CORE: the console's management of paired boxes, the routes
// a paired box calls with its own credentials, and the access check of
// display requests that reach CORE through a box.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/guards.hpp"
#include "api/server.hpp"
#include "api/v2/answer.hpp"
#include "api/v2/media_links.hpp"
#include "api/v2/unavailable.hpp"
#include "domain/service.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::api {

namespace {

bool servesZone(const std::vector<std::string>& zones, std::string_view zoneID) {
  return std::find(zones.begin(), zones.end(), zoneID) != zones.end();
}

// One display's manifest as the display manifest route answers it: the slot
// number, the zone manifest's members, then the intervals that are set.
json::Value displayManifestJSON(int slotNo, const domain::ZoneManifest& m, int syncIntervalSec, int heartbeatSec) {
  json::Value out = json::Value::object();
  out["slotNo"] = slotNo;
  json::Value inner = m;
  for (auto it = inner.begin(); it != inner.end(); ++it) out[it.key()] = it.value();
  if (syncIntervalSec != 0) out["syncIntervalSec"] = syncIntervalSec;
  if (heartbeatSec != 0) out["heartbeatSec"] = heartbeatSec;
  return out;
}

// One entry of a relay box's heartbeat batch: the display and, at the same
// level, its heartbeat.
struct batchedHeartbeat {
  std::string DisplayID;
  domain::Heartbeat Beat;
};
void from_json(const json::Value& j, batchedHeartbeat& b) {
  json::read(j, "displayId", b.DisplayID);
  from_json(j, b.Beat);
}

struct heartbeatBatch {
  std::vector<batchedHeartbeat> Heartbeats;
};
void from_json(const json::Value& j, heartbeatBatch& b) { json::read(j, "heartbeats", b.Heartbeats); }

struct halvoCheckin {
  std::int64_t CacheBytes = 0;
  std::int64_t CacheFileCount = 0;
  bool OfflineReady = false;
};
void from_json(const json::Value& j, halvoCheckin& c) {
  json::read(j, "cacheBytes", c.CacheBytes);
  json::read(j, "cacheFileCount", c.CacheFileCount);
  json::read(j, "offlineReady", c.OfflineReady);
}

}  // namespace

// ---- the relay-box checks ----

// ---- relay-box management ----

void Server::domainListHalvoDevices(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  v2::domainAnswer(w, 200, [&] {
    // An organisation without boxes gets an empty list, not null.
    json::Value out = json::Value::object();
    out["halvoDevices"] = json::Value::array();
    for (const auto& d : c->Svc->ListHalvoDevices(c->OrgID)) out["halvoDevices"].push_back(d);
    return out;
  });
}

void Server::domainAssignHalvoDeviceZone(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  v2::domainAnswer(w, 200, [&] { return c->Svc->AssignHalvoDeviceZone(c->OrgID, r.pathValue("halvoDeviceId"), r.pathValue("zoneId")); });
}

void Server::domainUnassignHalvoDeviceZone(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  v2::domainAnswer(w, 200, [&] { return c->Svc->UnassignHalvoDeviceZone(c->OrgID, r.pathValue("halvoDeviceId"), r.pathValue("zoneId")); });
}

void Server::domainRevokeHalvoDevice(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  v2::domainAnswer(w, 204, [&] { c->Svc->RevokeHalvoDevice(c->OrgID, r.pathValue("halvoDeviceId")); });
}

// ---- relay-facing routes ----

void Server::domainHalvoZones(http::ResponseWriter& w, http::Request& r) {
  auto box = requireHalvoDevice(w, r);
  if (!box) return;
  json::Value out = json::Value::object();
  out["zoneIds"] = listOrNull(box->ZoneIDs);
  writeJSON(w, 200, out);
}

void Server::domainHalvoZoneKioskPrograms(http::ResponseWriter& w, http::Request& r) {
  auto box = requireHalvoDevice(w, r);
  if (!box) return;
  const std::string zoneID = r.pathValue("zoneId");
  if (!servesZone(box->ZoneIDs, zoneID)) {
    writeErr(w, 403, kZoneNotServed);
    return;
  }
  v2::domainAnswer(w, 200, [&] {
    json::Value ids = json::Value::array();
    for (const auto& p : Domain->ListPrograms(box->OrgID, zoneID)) {
      if (p.Status == "published" && !p.NeedsReview) ids.push_back(p.ID);
    }
    json::Value out = json::Value::object();
    out["programIds"] = std::move(ids);
    return out;
  });
}

void Server::domainHalvoZoneLayout(http::ResponseWriter& w, http::Request& r) {
  auto box = requireHalvoDevice(w, r);
  if (!box) return;
  const std::string zoneID = r.pathValue("zoneId");
  if (!servesZone(box->ZoneIDs, zoneID)) {
    writeErr(w, 403, kZoneNotServed);
    return;
  }
  v2::domainAnswer(w, 200, [&] { return Domain->ZoneLayoutForHalvo(box->OrgID, zoneID); });
}

void Server::domainProgramManifestFiles(http::ResponseWriter& w, http::Request& r) {
  auto box = requireHalvoDevice(w, r);
  if (!box) return;
  const std::string programID = r.pathValue("programId");
  domain::ProgramSnapshot snap;
  const auto reaches = domainCall(w, [&] {
    const auto zones = Domain->ProgramAssignedZones(box->OrgID, programID);
    return std::any_of(box->ZoneIDs.begin(), box->ZoneIDs.end(), [&](const std::string& z) {
      return std::find(zones.begin(), zones.end(), z) != zones.end();
    });
  });
  if (!reaches) return;
  if (!*reaches) {
    writeErr(w, 403, "this HALVO box does not serve a zone of this program");
    return;
  }
  if (!domainCall(w, [&] { snap = Domain->ProgramManifestFiles(box->OrgID, programID); })) return;
  try {
    v2::signFiles(Cfg, nowFunc(), snap.Files);
    v2::signFiles(Cfg, nowFunc(), snap.WallSourceFiles);
  } catch (const std::exception&) {
    writeErr(w, 500, "could not sign media links");
    return;
  }
  writeJSON(w, 200, snap);
}

void Server::domainHalvoZoneManifests(http::ResponseWriter& w, http::Request& r) {
  auto box = requireHalvoDevice(w, r);
  if (!box) return;
  const std::string zoneID = r.pathValue("zoneId");
  if (!checkHalvoZoneAccess(w, r, box->OrgID, zoneID)) return;
  json::Value entries = json::Value::array();
  bool signFailed = false;
  const bool listed = domainCall(w, [&] {
    const auto zone = Domain->GetZone(box->OrgID, zoneID);
    const auto zoneManifest = Domain->ZoneManifest(box->OrgID, zoneID, nowFunc());
    const auto displays = Domain->ListDisplaysForHalvoSync(box->OrgID, zoneID);
    for (const auto& d : displays) {
      domain::ZoneManifest m;
      try {
        m = Domain->ForDisplaySlot(box->OrgID, zoneID, d.SlotNo, zone.Canvas, zoneManifest);
      } catch (const std::exception&) {
        continue;  // this display cannot be served now; the others still are
      }
      try {
        v2::signFiles(Cfg, nowFunc(), m.Files);
      } catch (const std::exception&) {
        signFailed = true;
        return;
      }
      try {
        json::Value e = json::Value::object();
        e["displayId"] = d.ID;
        e["slotNo"] = d.SlotNo;
        e["keyHash"] = d.KeyHash;
        e["manifest"] = displayManifestJSON(d.SlotNo, m, d.SyncIntervalSec, d.HeartbeatSec);
        entries.push_back(std::move(e));
      } catch (const std::exception&) {
      }
    }
  });
  if (!listed) return;
  if (signFailed) {
    writeErr(w, 500, "could not sign media links");
    return;
  }
  json::Value out = json::Value::object();
  out["displays"] = std::move(entries);
  writeJSON(w, 200, out);
}

void Server::domainHalvoZoneKioskMenu(http::ResponseWriter& w, http::Request& r) {
  auto box = requireHalvoDevice(w, r);
  if (!box) return;
  const std::string zoneID = r.pathValue("zoneId");
  if (!checkHalvoZoneAccess(w, r, box->OrgID, zoneID)) return;
  v2::domainAnswer(w, 200, [&] {
    const auto displays = Domain->ListDisplays(box->OrgID, zoneID);
    auto kiosk = std::find_if(displays.begin(), displays.end(), [](const domain::Display& d) { return d.IsKiosk; });
    json::Value out = json::Value::object();
    if (kiosk == displays.end()) {
      out["hasKiosk"] = false;
      return out;
    }
    auto menu = Domain->KioskMenu(box->OrgID, kiosk->ID);
    menu.Active.reset();
    out["hasKiosk"] = true;
    out["kioskDisplayId"] = kiosk->ID;
    out["menu"] = menu;
    return out;
  });
}

void Server::domainHalvoHeartbeats(http::ResponseWriter& w, http::Request& r) {
  auto box = requireHalvoDevice(w, r);
  if (!box) return;
  auto batch = readJSON<heartbeatBatch>(w, r);
  if (!batch) return;
  // The entries of displays in the box's zones are written together; a
  // foreign display or a storage failure only drops its entry.
  std::vector<domain::OrgHeartbeat> served;
  try {
    std::vector<std::string> ids;
    for (const auto& hb : batch->Heartbeats) ids.push_back(hb.DisplayID);
    const auto zones = Domain->DisplayZoneIDs(box->OrgID, ids);
    for (const auto& hb : batch->Heartbeats) {
      const auto zone = zones.find(hb.DisplayID);
      if (zone == zones.end() || zone->second.empty() || !servesZone(box->ZoneIDs, zone->second)) continue;
      served.push_back(domain::OrgHeartbeat{hb.DisplayID, &hb.Beat});
    }
  } catch (const std::exception&) {
    served.clear();
  }
  try {
    Domain->RecordHeartbeats(true, box->OrgID, served);
  } catch (const std::exception&) {
  }
  w.writeHeader(204);
}

void Server::domainHalvoCheckin(http::ResponseWriter& w, http::Request& r) {
  auto box = requireHalvoDevice(w, r);
  if (!box) return;
  auto in = readJSONWithin<halvoCheckin>(w, r, {{"cacheFileCount", kInt32Min, kInt32Max}});
  if (!in) return;
  v2::domainAnswer(w, 204, [&] { Domain->RecordHalvoCheckin(box->ID, in->CacheBytes, in->CacheFileCount, in->OfflineReady); });
}

}  // namespace velora::api
