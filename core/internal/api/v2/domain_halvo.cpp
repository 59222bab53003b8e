// Relay boxes at CORE: the console's management of paired boxes, the routes
// a paired box calls with its own credentials, and the routes only a relay
// box serves (404 here).
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/v2/relay_boxes.hpp"

#include "api/answers.hpp"
#include "api/support.hpp"
#include "api/v2/answer.hpp"
#include "api/v2/media_links.hpp"
#include "api/v2/unavailable.hpp"
#include "config/config.hpp"
#include "domain/displays_service.hpp"
#include "domain/errors.hpp"
#include "domain/heartbeats_service.hpp"
#include "domain/kiosk_service.hpp"
#include "domain/manifests_service.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/sites_zones_service.hpp"
#include "domain/wall_tiles_service.hpp"
#include "halvo/routes.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::api::v2 {

namespace {

// Exact, case-sensitive match over the box's zones. An empty list serves nothing, so a box whose
// last zone was taken away fails this check for each zone it names.
bool servesZone(const std::vector<std::string>& zones, std::string_view zoneID) {
  return std::find(zones.begin(), zones.end(), zoneID) != zones.end();
}

// One display's manifest as the display manifest route answers it: the slot
// number, the zone manifest's members, then the intervals that are set.
json::Value displayManifestJSON(int slotNo, const domain::ZoneManifest& m, int syncIntervalSec, int heartbeatSec) {
  // The manifest's members are copied up beside slotNo, not nested under a key of their own. They
  // are assigned by name, so a manifest member called slotNo would replace the one set first, and
  // the two intervals, written last, win over members of the same name.
  json::Value out = json::Value::object();
  out["slotNo"] = slotNo;
  json::Value inner = m;
  for (auto it = inner.begin(); it != inner.end(); ++it) out[it.key()] = it.value();
  // Zero stands for "not set" and leaves the member out: 30 and 15 give both members, 0 and 0 give
  // neither.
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
// splice reads the heartbeat's members from the same JSON object that holds displayId, so an entry
// is flat: {"displayId": "...", "manifestVersion": "v-1"}.
VELORA_JSON_READER(batchedHeartbeat, field("displayId", &R::DisplayID), splice(&R::Beat))

struct heartbeatBatch {
  std::vector<batchedHeartbeat> Heartbeats;
};
VELORA_JSON_READER(heartbeatBatch, field("heartbeats", &R::Heartbeats))

struct halvoCheckin {
  std::int64_t CacheBytes = 0;
  std::int64_t CacheFileCount = 0;
  bool OfflineReady = false;
};
VELORA_JSON_READER(halvoCheckin, field("cacheBytes", &R::CacheBytes), field("cacheFileCount", &R::CacheFileCount),
                   field("offlineReady", &R::OfflineReady))

}  // namespace

// The guard chosen here is what the handlers rely on: those under Guard::relayBox dereference
// c.Box without a test, so moving one to another guard would break it. The management routes run
// under Guard::apiKeyNoEditor and use c.OrgID instead. The check-in shares the halvo-devices path
// with them but is called by the box itself.
std::vector<Route> RelayBoxes::routes() {
  return {
      VELORA_ROUTE("GET /api/v2/halvo/zones", RelayBoxes, boxZones, Guard::relayBox, kDeviceNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/halvo/zones/{zoneId}/kiosk-programs", RelayBoxes, zoneKioskPrograms,
                   Guard::relayBox, kDeviceNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/halvo/zones/{zoneId}/layout", RelayBoxes, zoneLayout, Guard::relayBox,
                   kDeviceNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/halvo/zones/{zoneId}/manifests", RelayBoxes, zoneManifests, Guard::relayBox,
                   kDeviceNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/halvo/zones/{zoneId}/kiosk-menu", RelayBoxes, zoneKioskMenu, Guard::relayBox,
                   kDeviceNeedsPostgres),
      VELORA_ROUTE("POST /api/v2/halvo/heartbeats", RelayBoxes, heartbeats, Guard::relayBox, kDeviceNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/programs/{programId}/manifest-files", RelayBoxes, programManifestFiles,
                   Guard::relayBox, kDeviceNeedsPostgres),

      // Served only by a relay box.
      relayOnlyRoute("GET /halvo-media/{checksum}", "RelayBoxes::media", &halvo::routes::media),
      relayOnlyRoute("POST /api/v2/displays/{displayId}/logs", "RelayBoxes::nodeLogsUpload",
                     &halvo::routes::nodeLogsUpload),
      relayOnlyRoute("GET /api/v2/halvo/node-logs.zip", "RelayBoxes::nodeLogsBundle", &halvo::routes::nodeLogsBundle),
      relayOnlyRoute("GET /api/v2/displays/{displayId}/catalog", "RelayBoxes::displayCatalog",
                     &halvo::routes::displayCatalog),

      VELORA_ROUTE("GET /api/v2/halvo-devices", RelayBoxes, listBoxes, Guard::apiKeyNoEditor, kDomainNeedsPostgres),
      VELORA_ROUTE("POST /api/v2/halvo-devices/checkin", RelayBoxes, checkin, Guard::relayBox, kDeviceNeedsPostgres),
      VELORA_ROUTE("POST /api/v2/halvo-devices/{halvoDeviceId}/zones/{zoneId}", RelayBoxes, assignZone,
                   Guard::apiKeyNoEditor, kDomainNeedsPostgres),
      VELORA_ROUTE("DELETE /api/v2/halvo-devices/{halvoDeviceId}/zones/{zoneId}", RelayBoxes, unassignZone,
                   Guard::apiKeyNoEditor, kDomainNeedsPostgres),
      VELORA_ROUTE("DELETE /api/v2/halvo-devices/{halvoDeviceId}", RelayBoxes, revokeBox, Guard::apiKeyNoEditor,
                   kDomainNeedsPostgres),
  };
}

// ---- relay-box management ----

void RelayBoxes::listBoxes(http::ResponseWriter& w, http::Request&, const Caller& c) {
  domainAnswer(w, 200, [&] {
    // An organisation without boxes gets an empty list, not null.
    json::Value out = json::Value::object();
    out["halvoDevices"] = json::Value::array();
    // Boxes keep the order the service lists them in, and revoked ones are not filtered out here.
    for (const auto& d : relayBoxes_->ListHalvoDevices(c.OrgID)) out["halvoDevices"].push_back(d);
    return out;
  });
}

// The caller's organisation goes along with both path values, so a box or a zone of another
// organisation is answered as not found. The answer is the service's result, the box with its
// zones after the change.
void RelayBoxes::assignZone(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  domainAnswer(w, 200, [&] { return relayBoxes_->AssignHalvoDeviceZone(c.OrgID, r.pathValue("halvoDeviceId"), r.pathValue("zoneId")); });
}

void RelayBoxes::unassignZone(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  domainAnswer(w, 200, [&] { return relayBoxes_->UnassignHalvoDeviceZone(c.OrgID, r.pathValue("halvoDeviceId"), r.pathValue("zoneId")); });
}

// Answers 204 without a body. Revoking a box that is already revoked gives the same answer.
void RelayBoxes::revokeBox(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  domainAnswer(w, 204, [&] { relayBoxes_->RevokeHalvoDevice(c.OrgID, r.pathValue("halvoDeviceId")); });
}

// ---- relay-facing routes ----

void RelayBoxes::boxZones(http::ResponseWriter& w, http::Request&, const Caller& c) {
  // c.Box is set by the relay-box guard before the handler runs. The zones come from that record,
  // so this route makes no store call of its own.
  const RelayBox& box = *c.Box;
  json::Value out = json::Value::object();
  // A box without zones answers {"zoneIds":null}, unlike the console's list of boxes, which is []
  // when empty.
  out["zoneIds"] = listOrNull(box.ZoneIDs);
  writeJSON(w, 200, out);
}

void RelayBoxes::zoneKioskPrograms(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const RelayBox& box = *c.Box;
  const std::string zoneID = r.pathValue("zoneId");
  // The zone is compared with the box's own list before the service is asked, so a zone the box
  // does not serve costs no program lookup.
  if (!servesZone(box.ZoneIDs, zoneID)) {
    refuse(w, RefusalKind::Forbidden, kZoneNotServed);
    return;
  }
  domainAnswer(w, 200, [&] {
    json::Value ids = json::Value::array();
    for (const auto& p : programs_->ListPrograms(box.OrgID, zoneID)) {
      // Both conditions must hold. Of a draft, a published program and a published one awaiting
      // review, only the second gets its ID into the list.
      if (p.Status == "published" && !p.NeedsReview) ids.push_back(p.ID);
    }
    json::Value out = json::Value::object();
    out["programIds"] = std::move(ids);
    return out;
  });
}

void RelayBoxes::zoneLayout(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const RelayBox& box = *c.Box;
  const std::string zoneID = r.pathValue("zoneId");
  if (!servesZone(box.ZoneIDs, zoneID)) {
    refuse(w, RefusalKind::Forbidden, kZoneNotServed);
    return;
  }
  // The organisation comes from the box's record and not from the request, so the box cannot ask
  // for a layout outside its own organisation.
  domainAnswer(w, 200, [&] { return wallTiles_->ZoneLayoutForHalvo(box.OrgID, zoneID); });
}

// The path names a program and no zone, so access is worked out from the program: the box may read
// it when at least one zone the program is assigned to is also one of the box's. Only then is the
// snapshot loaded, its links signed and the answer written.
void RelayBoxes::programManifestFiles(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const RelayBox& box = *c.Box;
  const std::string programID = r.pathValue("programId");
  domain::ProgramSnapshot snap;
  // Two results are folded into one value. Empty means the call failed and domainCall has already
  // answered; otherwise it holds whether a shared zone was found. The emptiness test must
  // therefore come before the dereference. A program at home in z2 but set as the default of z1 is
  // reachable for a box that serves z1.
  const auto reaches = domainCall(w, [&] {
    const auto zones = programs_->ProgramAssignedZones(box.OrgID, programID);
    return std::any_of(box.ZoneIDs.begin(), box.ZoneIDs.end(), [&](const std::string& z) {
      return std::find(zones.begin(), zones.end(), z) != zones.end();
    });
  });
  if (!reaches) return;
  if (!*reaches) {
    refuse(w, RefusalKind::Forbidden, "this HALVO box does not serve a zone of this program");
    return;
  }
  if (!domainCall(w, [&] { snap = manifests_->ProgramManifestFiles(box.OrgID, programID); })) return;
  // Both file lists are signed before anything is written, so a failure in the second can still
  // turn the whole answer into a refusal.
  try {
    signFiles(cfg_, now_(), snap.Files);
    signFiles(cfg_, now_(), snap.WallSourceFiles);
  } catch (const std::exception&) {
    refuse(w, RefusalKind::Failed, "could not sign media links");
    return;
  }
  writeJSON(w, 200, snap);
}

void RelayBoxes::zoneManifests(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const RelayBox& box = *c.Box;
  const std::string zoneID = r.pathValue("zoneId");
  // The check writes its own refusal, so the handler just returns when it fails.
  if (!checks_.checkRelayZoneAccess(w, r, box.OrgID, zoneID)) return;
  json::Value entries = json::Value::array();
  // Signing fails inside the callback below, where a plain return counts as success to domainCall.
  // This flag carries the failure out so that it can be answered with its own text.
  bool signFailed = false;
  const bool listed = domainCall(w, [&] {
    const auto zone = sites_->GetZone(box.OrgID, zoneID);
    // The zone's manifest is built once, and each slot's manifest is derived from it, so the
    // displays in one answer share the same starting point and the zone is not worked out again
    // per display.
    const auto zoneManifest = manifests_->ZoneManifest(box.OrgID, zoneID, now_());
    const auto displays = displays_->ListDisplaysForHalvoSync(box.OrgID, zoneID);
    for (const auto& d : displays) {
      domain::ZoneManifest m;
      try {
        m = manifests_->ForDisplaySlot(box.OrgID, zoneID, d.SlotNo, zone.Canvas, zoneManifest);
      } catch (const domain::NotFound&) {
        continue;  // this display cannot be served now; the others still are
      } catch (const domain::ValidationError&) {
        continue;
      } catch (const store::NotFound&) {
        continue;
      }  // a read that failed otherwise fails the answer: no display is left out for it
      // A link that cannot be signed ends the whole listing, where a slot that cannot be served is
      // merely skipped above.
      try {
        signFiles(cfg_, now_(), m.Files);
      } catch (const std::exception&) {
        signFailed = true;
        // Leaves only the callback; the refusal is written after domainCall has returned.
        return;
      }
      try {
        json::Value e = json::Value::object();
        e["displayId"] = d.ID;
        e["slotNo"] = d.SlotNo;
        // This is the hash of the display's key, never the key. It is empty for a display that has
        // settings but no bound player.
        e["keyHash"] = d.KeyHash;
        e["manifest"] = displayManifestJSON(d.SlotNo, m, d.SyncIntervalSec, d.HeartbeatSec);
        entries.push_back(std::move(e));
      } catch (const std::exception&) {
      }
    }
  });
  // Here domainCall has already sent the failure, so a second answer must not be written.
  if (!listed) return;
  if (signFailed) {
    refuse(w, RefusalKind::Failed, "could not sign media links");
    return;
  }
  json::Value out = json::Value::object();
  out["displays"] = std::move(entries);
  writeJSON(w, 200, out);
}

void RelayBoxes::zoneKioskMenu(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const RelayBox& box = *c.Box;
  const std::string zoneID = r.pathValue("zoneId");
  if (!checks_.checkRelayZoneAccess(w, r, box.OrgID, zoneID)) return;
  domainAnswer(w, 200, [&] {
    const auto displays = displays_->ListDisplays(box.OrgID, zoneID);
    // If several displays are marked as kiosks, the first in the service's order is used.
    auto kiosk = std::find_if(displays.begin(), displays.end(), [](const domain::Display& d) { return d.IsKiosk; });
    json::Value out = json::Value::object();
    if (kiosk == displays.end()) {
      out["hasKiosk"] = false;
      return out;
    }
    auto menu = kiosks_->KioskMenu(box.OrgID, kiosk->ID);
    // Clears the current selection in this local copy only, so the box gets the menu without what
    // happens to be playing; the kiosk's stored state is untouched.
    menu.Active.reset();
    out["hasKiosk"] = true;
    out["kioskDisplayId"] = kiosk->ID;
    out["menu"] = menu;
    return out;
  });
}

void RelayBoxes::heartbeats(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const RelayBox& box = *c.Box;
  auto batch = readJSON<heartbeatBatch>(w, r);
  if (!batch) return;
  // An entry beyond what a display stores refuses the batch before any of
  // it is written, naming the entry and its member (the box checks the same
  // bounds when its screens report).
  for (std::size_t i = 0; i < batch->Heartbeats.size(); ++i)
    if (auto why = domain::overlongMember(batch->Heartbeats[i].Beat, fmt::format("heartbeats[{}].", i)))
      return refuse(w, RefusalKind::BadInput, *why);
  // The entries of displays in the box's zones are written together; a
  // foreign display only drops its entry. A store that could not look the
  // displays up or keep the batch has recorded nothing, and says so.
  constexpr FailureTexts kBatchFailed{
      .notFound = kDomainTexts.notFound, .unavailable = kStoreUnavailable, .other = kDomainTexts.other};
  const bool recorded = domainCall(w, kBatchFailed, [&] {
    std::vector<std::string> ids;
    for (const auto& hb : batch->Heartbeats) ids.push_back(hb.DisplayID);
    // One lookup covers the whole batch, and the result maps display IDs to zone IDs.
    const auto zones = heartbeats_->DisplayZoneIDs(box.OrgID, ids);
    std::vector<domain::OrgHeartbeat> served;
    for (const auto& hb : batch->Heartbeats) {
      const auto zone = zones.find(hb.DisplayID);
      // Three cases drop an entry: the display is not in the map, it has no zone, or its zone is
      // not one of the box's.
      if (zone == zones.end() || zone->second.empty() || !servesZone(box.ZoneIDs, zone->second)) continue;
      // The record points at the heartbeat inside batch and does not copy it. The loop must keep
      // taking entries by reference, and batch must stay unchanged until RecordHeartbeats has
      // returned.
      served.push_back(domain::OrgHeartbeat{hb.DisplayID, &hb.Beat});
    }
    // An entry whose display went meanwhile is dropped like a foreign one;
    // any other failed write fails the batch, which the box sends again.
    for (const auto& failed : heartbeats_->RecordHeartbeats(true, box.OrgID, served)) {
      // A null entry means that write succeeded. The others are rethrown to sort them by type:
      // NotFound is swallowed, and the rest leave the callback for domainCall to answer with the
      // batch's texts.
      if (!failed) continue;
      try {
        std::rethrow_exception(failed);
      } catch (const domain::NotFound&) {
      }
    }
  });
  if (!recorded) return;
  // Also sent when entries were dropped, even if none was left to record, so 204 does not tell the
  // box which displays were kept.
  w.writeHeader(204);
}

void RelayBoxes::checkin(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const RelayBox& box = *c.Box;
  // Only the file count needs an explicit range, that of a 32-bit integer; a body that cannot be
  // read is answered by the reader itself.
  auto in = readJSONWithin<halvoCheckin>(w, r, {{"cacheFileCount", kInt32Min, kInt32Max}});
  if (!in) return;
  // The box is identified by its credentials and the body has no ID, so a box can only report on
  // itself.
  domainAnswer(w, 204, [&] { relayBoxes_->RecordHalvoCheckin(box.ID, in->CacheBytes, in->CacheFileCount, in->OfflineReady); });
}

}  // namespace velora::api::v2
