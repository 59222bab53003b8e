// Version-2 device control streams (displays and relay boxes) and the
// publisher of zone reloads.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "api/v2/control_streams.hpp"

#include "api/answers.hpp"
#include "api/v2/command_payload.hpp"
#include "api/v2/reload.hpp"
#include "api/v2/streams.hpp"
#include "api/v2/unavailable.hpp"
#include "domain/displays_service.hpp"
#include "domain/errors.hpp"
#include "domain/operator_jobs_service.hpp"
#include "domain/relay_boxes_service.hpp"
#include "halvo/routes.hpp"
#include "hub/hub.hpp"

namespace velora::api::v2 {

namespace {

std::string halvoKey(std::string_view boxID) { return "halvo:" + std::string(boxID); }

// "reload" with data under the stream key of every active box of the
// organisation that serves the zone; nothing when the boxes cannot be listed.
void reloadZoneBoxes(domain::RelayBoxes& boxesOf, hub::Hub& hub, std::string_view orgID, std::string_view zoneID,
                     const std::string& data) {
  std::vector<domain::HalvoDevice> boxes;
  try {
    boxes = boxesOf.ListHalvoDevices(orgID);
  } catch (const std::exception&) {
    return;
  }
  for (const auto& b : boxes) {
    if (b.Status != "active") continue;
    if (std::find(b.ZoneIDs.begin(), b.ZoneIDs.end(), zoneID) == b.ZoneIDs.end()) continue;
    hub.Publish(halvoKey(b.ID), "reload", data);
  }
}

}  // namespace

void pushReloadToZone(domain::DisplayKeys* displays, domain::RelayBoxes* boxes, hub::Hub& hub, std::string_view orgID,
                      std::string_view zoneID, bool immediate) {
  if (!displays || !boxes || zoneID.empty()) return;
  // What the reload makes a display ask here is answered with the change:
  // the feed tells this process of it only a moment later.
  displays->ManifestsChangedHere(orgID);
  const std::string data = immediate ? R"({"immediate":true})" : R"({"immediate":false})";
  try {
    for (const auto& d : displays->ListDisplays(orgID, zoneID)) hub.Publish(d.ID, "reload", data);
  } catch (const std::exception&) {
    // The zone may be gone; the relay boxes still hear about it.
  }
  reloadZoneBoxes(*boxes, hub, orgID, zoneID, data);
}

void pushReloadToZoneBoxes(domain::DisplayKeys* displays, domain::RelayBoxes* boxes, hub::Hub& hub,
                           std::string_view orgID, std::string_view zoneID) {
  if (!displays || !boxes || zoneID.empty()) return;
  displays->ManifestsChangedHere(orgID);
  reloadZoneBoxes(*boxes, hub, orgID, zoneID, R"({"immediate":false})");
}

void serveDomainStream(hub::Hub& hub, std::chrono::milliseconds ping, http::ResponseWriter& w, const std::string& key, std::string_view firstEvent,
                       std::string_view firstData, std::function<std::optional<std::string>()> replay) {
  if (!w.canFlush()) return refuse(w, RefusalKind::Failed, "streaming unsupported");
  auto stream = http::EventStream::open(w);
  if (!stream) return refuse(w, RefusalKind::Failed, "streaming unsupported");
  auto sub = hub.stream(key);
  stream->send(firstEvent, firstData);
  if (replay) {
    // Subscribed before the read, so that no command made meanwhile is
    // missed; one the read finds may then come through the hub as well
    // (made meanwhile, or made on another process and heard only now).
    if (auto command = replay()) {
      sub->queue()->dropEcho(hub::Event{"command", *command});
      stream->send("command", *command);
    }
  }
  sub->queue()->onRejoin([first = hub::Event{std::string(firstEvent), std::string(firstData)}, replay] {
    std::vector<hub::Event> events{first};
    if (replay) {
      if (auto command = replay()) events.push_back(hub::Event{"command", std::move(*command)});
    }
    return events;
  });
  stream->forward(std::move(sub), ping);
}

std::vector<Route> Streams::routes() {
  return {
      VELORA_ROUTE("GET /api/v2/displays/{displayId}/control/stream", Streams, displayControlStream, Guard::displayKey,
                   kDeviceNeedsPostgres, &halvo::routes::controlStream),
      VELORA_ROUTE("GET /api/v2/halvo/control/stream", Streams, halvoControlStream, Guard::relayBox,
                   kDeviceNeedsPostgres),
  };
}

void Streams::displayControlStream(http::ResponseWriter& w, http::Request&, const Caller& c) {
  auto jobs = jobs_;
  const std::string displayID = c.Display->ID;
  serveDomainStream(*hub_, ping_, w, displayID, "reload", "{}", [jobs, displayID]() -> std::optional<std::string> {
    try {
      auto pending = jobs->PendingJobTargetForDisplay(displayID);
      if (!pending) return std::nullopt;
      const auto& job = pending->job;
      return commandPayload(job.ID, job.Action, job.Reason, job.ExpiresAt);
    } catch (const std::exception&) {
      return std::nullopt;  // the stream goes on without a command
    }
  });
}

void Streams::halvoControlStream(http::ResponseWriter& w, http::Request&, const Caller& c) {
  auto jobs = jobs_;
  const std::string boxID = c.Box->ID;
  // Only the box's own targets are replayed, never those of its displays.
  serveDomainStream(*hub_, ping_, w, halvoKey(boxID), "reload", "{}", [jobs, boxID]() -> std::optional<std::string> {
    try {
      auto pending = jobs->PendingJobTargetForHalvoDevice(boxID);
      if (!pending) return std::nullopt;
      const auto& job = pending->job;
      return commandPayload(job.ID, job.Action, job.Reason, job.ExpiresAt);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });
}

}  // namespace velora::api::v2
