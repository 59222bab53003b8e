// The protocol of version-1 screens: registration (known screens and
// unclaimed devices), manifest, status, the control stream and the uploaded
// files they download.
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/v1/node_protocol.hpp"

#include "api/answers.hpp"
#include "api/support.hpp"
#include "api/client_address.hpp"
#include "api/v1/node_manifest.hpp"
#include "api/v1/screens.hpp"
#include "auth/auth.hpp"
#include "hub/hub.hpp"
#include "json/json.hpp"
#include "protocol/device_texts.hpp"
#include "store/store.hpp"
#include "text/text.hpp"

namespace velora::api {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kRegisterFailed = "could not register";
// A status report or a stream's first read that the store could not take.
constexpr FailureTexts kStatusFailed{.unavailable = kStoreUnavailable, .other = "could not record the status"};

// The bounds of what a screen's reports store (protocol/device_texts.hpp).
using protocol::kMaxDeviceTextBytes;

// The body of POST /api/v1/nodes/register; every member is optional.
struct registerRequest {
  std::string NodeID, TenantID, ZoneID, DeviceID;
  std::string Model, Resolution, Role, Platform, AppVersion, OSVersion, Orientation, MAC;
  std::optional<model::Object> Capabilities;  // set when the body has them
  bool CapabilitiesTooDeep = false;           // nested beyond kMaxFreeFormDepth; not taken
  std::optional<std::string> CapabilitiesRefused;  // beyond the device bounds; not taken
};

// A free JSON object of the body, converted to the stored form; one nested
// too deeply or beyond the bounds of a device's capabilities is not
// converted and sets tooDeep or refused.
std::optional<model::Object> readObjectMember(const json::Value& j, const char* key, bool& tooDeep,
                                              std::optional<std::string>& refused) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) throw json::InvalidBody(std::string("invalid JSON body: ") + key);
  if (json::nestedDeeperThan(*it, kMaxFreeFormDepth)) {
    tooDeep = true;
    return std::nullopt;
  }
  refused = protocol::capabilityObjectRefusal(*it);
  if (refused) return std::nullopt;
  return model::objectOf(*it);
}

// The first text of a registration that the record would keep and that is
// longer than kMaxDeviceTextBytes, named as in the body.
std::optional<std::string_view> overlongText(const registerRequest& r) {
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"deviceId", &r.DeviceID},   {"model", &r.Model},       {"resolution", &r.Resolution},
      {"role", &r.Role},           {"platform", &r.Platform}, {"appVersion", &r.AppVersion},
      {"osVersion", &r.OSVersion}, {"orientation", &r.Orientation}, {"mac", &r.MAC},
  };
  for (const auto& [name, value] : texts)
    if (value->size() > kMaxDeviceTextBytes) return name;
  return std::nullopt;
}

// Found through the record's namespace by the body reader. Read by hand:
// capabilities beyond the bounds are noted, not converted.
void from_json(const json::Value& j, registerRequest& r) {
  if (!j.is_object()) throw json::InvalidBody("invalid JSON body: object expected");
  json::read(j, "nodeId", r.NodeID);
  json::read(j, "tenantId", r.TenantID);
  json::read(j, "zoneId", r.ZoneID);
  json::read(j, "deviceId", r.DeviceID);
  json::read(j, "model", r.Model);
  json::read(j, "resolution", r.Resolution);
  json::read(j, "role", r.Role);
  json::read(j, "platform", r.Platform);
  json::read(j, "appVersion", r.AppVersion);
  json::read(j, "osVersion", r.OSVersion);
  json::read(j, "orientation", r.Orientation);
  json::read(j, "mac", r.MAC);
  r.Capabilities = readObjectMember(j, "capabilities", r.CapabilitiesTooDeep, r.CapabilitiesRefused);
}

// How long a claim token issued at registration stays valid.
constexpr auto kClaimTokenLifetime = 15min;

// The registration answer; members other than "protocol", "nodeId" and
// "status" are left out when empty.
struct registerResponse {
  std::string NodeID, NodeKey, TenantID, ZoneID, Status;
  std::int64_t ManifestVersion = 0;
  std::string ControlURL;
  model::Object Config;
  std::string ClaimToken, FallbackCode;
};

// Written by hand: the protocol number it starts with is no member.
void to_json(json::Value& j, const registerResponse& r) {
  j = json::Value::object();
  j["protocol"] = 1;
  j["nodeId"] = r.NodeID;
  if (!r.NodeKey.empty()) j["nodeKey"] = r.NodeKey;
  if (!r.TenantID.empty()) j["tenantId"] = r.TenantID;
  if (!r.ZoneID.empty()) j["zoneId"] = r.ZoneID;
  j["status"] = r.Status;
  if (r.ManifestVersion != 0) j["manifestVersion"] = r.ManifestVersion;
  if (!r.ControlURL.empty()) j["controlUrl"] = r.ControlURL;
  if (!r.Config.empty()) j["config"] = model::objectValue(r.Config);
  if (!r.ClaimToken.empty()) j["claimToken"] = r.ClaimToken;
  if (!r.FallbackCode.empty()) j["fallbackCode"] = r.FallbackCode;
}

// The body of POST /api/v1/nodes/{id}/status. "online" and "errors" are
// accepted and not used.
struct statusReport {
  std::int64_t ManifestVersion = 0;
  std::string CurrentItemID, OSVersion, Orientation, MAC;
};

// A status report as its request gives it, before the screen's checks.
struct statusTake {
  std::optional<statusReport> s;  // none: refused, for refusal
  std::string refusal;
  bool versionTooLarge = false;  // the version is not written, the rest is
  store::NodeStatusReport one;   // the one-step write of s
};

// Reads what it can: a body that is not JSON gives the empty report, and a
// member of the wrong type is skipped without losing the others. Text
// holding U+0000 is refused (json::NulInText).
statusReport readStatusReport(std::string_view body) {
  statusReport s;
  json::Value j;
  try {
    j = json::parseBody(body);
  } catch (const json::NulInText&) {
    throw;
  } catch (const json::InvalidBody&) {
    return s;
  }
  if (!j.is_object()) return s;
  auto take = [&](const char* key, auto& field) {
    try {
      json::read(j, key, field);
    } catch (const std::exception&) {
    }
  };
  take("manifestVersion", s.ManifestVersion);
  take("currentItemId", s.CurrentItemID);
  take("osVersion", s.OSVersion);
  take("orientation", s.Orientation);
  take("mac", s.MAC);
  return s;
}

// The first text of a status report longer than kMaxDeviceTextBytes, named
// as in the body.
std::optional<std::string_view> overlongText(const statusReport& s) {
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"currentItemId", &s.CurrentItemID}, {"osVersion", &s.OSVersion}, {"orientation", &s.Orientation}, {"mac", &s.MAC}};
  for (const auto& [name, value] : texts)
    if (value->size() > kMaxDeviceTextBytes) return name;
  return std::nullopt;
}

std::string overlongMessage(std::string_view name) { return protocol::overlongText(name, kMaxDeviceTextBytes); }

// The last element of a path value ("a/b" gives "b"); nothing for a value
// that names no file of its own ("", ".", ".." or slashes only) or holds a
// NUL byte, so an asset path never leaves its tenant's folder.
std::optional<std::string> lastPathElement(std::string_view v) {
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  auto slash = v.rfind('/');
  if (slash != std::string_view::npos) v.remove_prefix(slash + 1);
  if (v.empty() || v == "." || v == ".." || v.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(v);
}

// The status report of a request, read before the screen's checks so
// that a well-formed report from an enabled screen with its key is checked
// and written in one step; any other is answered as the checks find it.
statusTake takeStatus(http::Request& r, const Clock& now) {
  statusTake t;
  std::string body;
  try {
    body = r.readBody();
  } catch (const http::BodyError&) {
    // Unreadable like an undecodable body: nothing of it counts.
  }
  try {
    t.s = readStatusReport(body);
  } catch (const json::NulInText& e) {
    t.refusal = e.what();
  }
  // A text longer than any screen reports refuses the report as a whole,
  // as text holding U+0000 does.
  if (t.s) {
    if (auto name = overlongText(*t.s)) {
      t.refusal = overlongMessage(*name);
      t.s.reset();
    }
  }
  if (!t.s) return t;
  // The stored version is a 32-bit integer: a larger one is refused, and
  // the rest of the report (last seen included) is recorded all the same.
  const statusReport& s = *t.s;
  t.versionTooLarge = s.ManifestVersion > 2147483647;
  t.one = store::NodeStatusReport{.TenantID = r.header("X-Tenant-Id"),
                                  .ID = std::string(r.pathValue("id")),
                                  .Key = r.header("X-Node-Key"),
                                  .LastSeen = now(),
                                  .CurrentItemID = s.CurrentItemID,
                                  .IP = clientIP(r),
                                  .ManifestVersion = t.versionTooLarge ? 0 : s.ManifestVersion,
                                  .OSVersion = s.OSVersion,
                                  .Orientation = s.Orientation,
                                  .MAC = s.MAC};
  if (t.one.TenantID.empty()) t.one.TenantID = r.queryValue("tenantId");
  if (t.one.ID.empty()) t.one.ID = r.queryValue("nodeId");
  if (t.one.Key.empty()) t.one.Key = r.queryValue("nodeKey");
  return t;
}

// The answer of a report written in one step.
void answerRecorded(http::ResponseWriter& w, const statusTake& t) {
  if (t.versionTooLarge) return refuse(w, RefusalKind::BadInput, "manifestVersion must be at most 2147483647");
  w.writeHeader(204);
}

// A report that was not written in one step: the screen's checks, then the
// report written over the record read.
void checkAndWriteStatus(store::Store& st, const Guards& guards, const Clock& now, http::ResponseWriter& w,
                         http::Request& r, const statusTake& t) {
  auto n = guards.requireNode(w, r, r.pathValue("id"));
  if (!n) return;
  if (!t.s) return refuse(w, RefusalKind::BadInput, t.refusal);
  const statusReport& s = *t.s;
  n->Online = true;
  n->LastSeen = now();
  n->CurrentItemID = s.CurrentItemID;
  n->IP = clientIP(r);
  if (s.ManifestVersion > 0 && !t.versionTooLarge) n->ManifestVersion = s.ManifestVersion;
  if (!s.OSVersion.empty()) n->OSVersion = s.OSVersion;
  if (!s.Orientation.empty()) n->Orientation = s.Orientation;
  if (!s.MAC.empty()) n->MAC = s.MAC;
  auto saved = store::attempt([&] { st.UpsertNode(*n); });
  if (storeFailed(w, saved, kStatusFailed)) return;
  answerRecorded(w, t);
}

// A report written in one step when it can be, else checked and written.
void recordStatus(store::Store& st, const Guards& guards, const Clock& now, http::ResponseWriter& w,
                  http::Request& r, const statusTake& t) {
  if (t.s) {
    auto one = store::attempt([&] { return st.RecordNodeStatus(t.one); });
    if (storeFailed(w, one, kStatusFailed)) return;
    if (one.value) return answerRecorded(w, t);
  }
  checkAndWriteStatus(st, guards, now, w, r, t);
}

}  // namespace

std::string v1::nodeControlURL(const model::Node& n) {
  return fmt::format("/api/v1/control/stream?nodeId={}&tenantId={}&nodeKey={}", n.ID, n.TenantID, n.Key);
}

namespace {

// Registration of a screen whose key was shown: refreshes and answers it.
void registerKnownNode(store::Store& st, const Clock& now, http::ResponseWriter& w, http::Request& r, model::Node n,
                       const registerRequest& req) {
  if (!n.Enabled || n.Status == "revoked") return refuse(w, RefusalKind::Forbidden, "node disabled");
  n.Online = true;
  n.LastSeen = now();
  n.IP = clientIP(r);
  if (!req.Platform.empty()) n.Platform = req.Platform;
  if (!req.AppVersion.empty()) n.AppVersion = req.AppVersion;
  if (!req.Role.empty()) n.Role = req.Role;
  if (!req.OSVersion.empty()) n.OSVersion = req.OSVersion;
  if (!req.Orientation.empty()) n.Orientation = req.Orientation;
  if (!req.MAC.empty()) n.MAC = req.MAC;
  if (req.Capabilities) n.Capabilities = *req.Capabilities;
  if (n.Status.empty()) n.Status = "active";
  // A screen without a zone has version 0; a zone that cannot be read
  // gives no version at all.
  auto zone = store::attempt([&] { return st.GetZone(n.TenantID, n.ZoneID); });
  if (store::failed(zone.kind))
    return answerStoreFailure(w, zone.kind, {.unavailable = kStoreUnavailable, .other = kRegisterFailed});
  n.ManifestVersion = zone.ok() ? zone.value.ManifestVersion : 0;
  auto saved = store::attempt([&] { st.UpsertNode(n); });
  if (storeFailed(w, saved, {.unavailable = kStoreUnavailable, .other = kRegisterFailed})) return;

  registerResponse out;
  out.NodeID = n.ID;
  out.TenantID = n.TenantID;
  out.ZoneID = n.ZoneID;
  out.Status = n.Status;
  out.ManifestVersion = n.ManifestVersion;
  out.ControlURL = v1::nodeControlURL(n);
  out.Config = n.Config;
  writeJSON(w, 200, json::Value(out));
}

// Registration of a device that is not (yet) in a tenant: a new or reused
// unclaimed screen with a new claim token and fallback code.
void registerUnclaimedNode(store::Store& st, const Clock& clock, http::ResponseWriter& w, http::Request& r,
                           const registerRequest& req) {
  const timeutil::Instant now = clock();
  std::optional<model::Node> reused;
  bool deviceIDTaken = false;
  if (!req.DeviceID.empty()) {
    auto found = store::attempt([&] { return st.GetNodeByDeviceID(req.DeviceID); });
    // A store that cannot tell whether the device is known gives it no new
    // identity.
    if (store::failed(found.kind)) return answerStoreFailure(w, found.kind, {.other = kRegisterFailed});
    if (found.ok()) {
      const bool keyMatches = auth::secretMatches(found.value.Key, r.header("X-Node-Key"));
      if (!found.value.TenantID.empty()) {
        // Claimed: only its own key may speak for it.
        if (!keyMatches) return refuse(w, RefusalKind::Unauthorized, "bad node key");
        return registerKnownNode(st, clock, w, r, std::move(found.value), req);
      }
      // Still unclaimed: only its own key takes the record up again. Anyone
      // else who knows the device ID registers as a screen of its own, so the
      // record's key and a claim on it never go to a stranger.
      if (keyMatches)
        reused = std::move(found.value);
      else
        deviceIDTaken = true;
    }
  }

  model::Node n;
  if (reused) {
    n = std::move(*reused);
  } else {
    n.ID = newID("node");
    n.Key = newSecret();
    n.Enabled = true;
    // The device ID stays with the record that holds it.
    if (!deviceIDTaken) n.DeviceID = req.DeviceID;
    n.CreatedAt = now;
  }
  n.Role = req.Role;
  n.Platform = req.Platform;
  n.AppVersion = req.AppVersion;
  n.Resolution = req.Resolution;
  n.Manufacturer = req.Model;
  n.OSVersion = req.OSVersion;
  n.Orientation = req.Orientation;
  n.MAC = req.MAC;
  n.IP = clientIP(r);
  if (req.Capabilities) n.Capabilities = *req.Capabilities;
  n.Status = "unclaimed";
  n.ClaimToken = newSecret();
  n.ClaimTokenExpiresAt = now + kClaimTokenLifetime;
  n.FallbackCode = newFallbackCode();
  n.LastSeen = now;
  auto saved = store::attempt([&] { st.UpsertNode(n); });
  if (storeFailed(w, saved, {.unavailable = kStoreUnavailable, .other = kRegisterFailed})) return;

  registerResponse out;
  out.NodeID = n.ID;
  out.NodeKey = n.Key;
  out.Status = n.Status;
  out.ClaimToken = n.ClaimToken;
  out.FallbackCode = n.FallbackCode;
  writeJSON(w, 200, json::Value(out));
}

}  // namespace

namespace v1 {

NodeProtocol::NodeProtocol(std::shared_ptr<store::Store> store, std::shared_ptr<hub::Hub> hub, Clock now,
                           Guards guards, std::shared_ptr<const ManifestBuilder> manifests, std::string uploadDir,
                           std::chrono::milliseconds streamPing)
    : store_(std::move(store)),
      hub_(std::move(hub)),
      now_(std::move(now)),
      guards_(std::move(guards)),
      manifests_(std::move(manifests)),
      uploadDir_(std::move(uploadDir)),
      streamPing_(streamPing) {}

std::vector<Route> NodeProtocol::routes() {
  return {
      VELORA_ROUTE("POST /api/v1/nodes/register", NodeProtocol, handleRegister, Guard::none),
      VELORA_ROUTE("GET /api/v1/nodes/{id}/manifest", NodeProtocol, handleManifest, Guard::nodeKeyCounted),
      VELORA_ROUTE("GET /api/v1/nodes/{id}/status", NodeProtocol, handleGetStatus, Guard::nodeKey),
      // The report is read before the screen's check (see handleStatus).
      VELORA_ROUTE("POST /api/v1/nodes/{id}/status", NodeProtocol, handleStatus, Guard::none),
      // The screen is the query's "nodeId".
      VELORA_ROUTE("GET /api/v1/control/stream", NodeProtocol, handleControlStream, Guard::nodeKey),
      VELORA_ROUTE("GET /assets/{tenant}/{name}", NodeProtocol, handleAsset, Guard::none),
  };
}

std::vector<DeferredRoute> NodeProtocol::deferredRoutes() {
  return {
      {"POST /api/v1/nodes/{id}/status", "id",
       [this](http::ResponseWriter& w, http::Request& r, const std::shared_ptr<http::DeferredAnswer>& d) {
         deferStatus(w, r, d);
       }},
  };
}

void NodeProtocol::handleRegister(http::ResponseWriter& w, http::Request& r, const Caller&) {
  auto req = readJSON<registerRequest>(w, r);
  if (!req) return;
  if (req->CapabilitiesTooDeep) {
    return refuse(w, RefusalKind::BadInput,
                  fmt::format("capabilities nested too deeply (at most {} levels)", kMaxFreeFormDepth));
  }
  if (req->CapabilitiesRefused) return refuse(w, RefusalKind::BadInput, *req->CapabilitiesRefused);
  if (auto name = overlongText(*req)) return refuse(w, RefusalKind::BadInput, overlongMessage(*name));
  if (!req->NodeID.empty() && !req->TenantID.empty()) {
    auto known = store::attempt([&] { return store_->GetNode(req->TenantID, req->NodeID); });
    if (store::failed(known.kind)) return answerStoreFailure(w, known.kind, {.other = kRegisterFailed});
    if (known.ok() && auth::secretMatches(known.value.Key, r.header("X-Node-Key"))) {
      return registerKnownNode(*store_, now_, w, r, std::move(known.value), *req);
    }
  }
  registerUnclaimedNode(*store_, now_, w, r, *req);
}

void NodeProtocol::handleManifest(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const model::Node& n = *c.Node;
  std::optional<v1rules::Manifest> m =
      domainCall(w, {.notFound = "zone not found", .unavailable = kStoreUnavailable},
                 [&] { return manifests_->cached(n, c.ManifestCounter); });
  if (!m) return;
  if (!n.Config.empty()) m->Config = n.Config;
  writeJSON(w, 200, json::Value(*m));
}

void NodeProtocol::handleGetStatus(http::ResponseWriter& w, http::Request&, const Caller& c) {
  const auto& n = c.Node;
  json::Sorted out = json::Sorted::object();
  out["status"] = n->Status.empty() ? "active" : n->Status;
  out["tenantId"] = n->TenantID;
  out["zoneId"] = n->ZoneID;
  writeJSON(w, 200, json::Value(out));
}

void NodeProtocol::handleStatus(http::ResponseWriter& w, http::Request& r, const Caller&) {
  recordStatus(*store_, guards_, now_, w, r, takeStatus(r, now_));
}

void NodeProtocol::deferStatus(http::ResponseWriter& w, http::Request& r,
                               const std::shared_ptr<http::DeferredAnswer>& d) {
  if (!decodableInline(r)) {
    d->onWorker([this](http::ResponseWriter& w, http::Request& r) { handleStatus(w, r, Caller{}); });
    return;
  }
  auto t = std::make_shared<const statusTake>(takeStatus(r, now_));
  auto checked = [this, t](http::ResponseWriter& w, http::Request& r) { checkAndWriteStatus(*store_, guards_, now_, w, r, *t); };
  if (!t->s) {
    d->onWorker(std::move(checked));
    return;
  }
  // The writer is the frame's own, kept until the answer ends.
  const bool posted = store_->PostNodeStatus(t->one, [t, d, &w, checked](bool written, std::exception_ptr failure) {
    if (failure) {
      // Not written: the report is answered as the store's failure.
      answerStoreFailure(w, store::errorKind(failure), kStatusFailed);
      d->done();
    } else if (written) {
      answerRecorded(w, *t);
      d->done();
    } else {
      d->onWorker(checked);
    }
  });
  if (!posted) {
    d->onWorker([this, t](http::ResponseWriter& w, http::Request& r) { recordStatus(*store_, guards_, now_, w, r, *t); });
  }
}

void NodeProtocol::handleControlStream(http::ResponseWriter& w, http::Request&, const Caller& c) {
  const auto& n = c.Node;
  if (!w.canFlush()) return refuse(w, RefusalKind::Failed, "streaming unsupported");
  // Subscribed before the first event, so nothing published from here on is missed.
  auto sub = hub_->stream(n->ID);
  // The first event, read afresh when the change feed may have missed
  // events; a screen without a zone is at version 0.
  auto reload = [](const store::Result<model::Zone>& zone) {
    const std::int64_t version = zone.ok() ? zone.value.ManifestVersion : 0;
    return hub::Event{"reload", fmt::format("{{\"manifestVersion\":{}}}", version)};
  };
  auto readZone = [st = store_, tenantID = n->TenantID, zoneID = n->ZoneID] {
    return store::attempt([&] { return st->GetZone(tenantID, zoneID); });
  };
  // A zone that cannot be read when the stream opens is the store's failure,
  // answered before the stream starts, never a version 0.
  const auto zone = readZone();
  if (store::failed(zone.kind))
    return answerStoreFailure(w, zone.kind, {.unavailable = kStoreUnavailable, .other = "could not open the stream"});
  auto stream = http::EventStream::open(w);
  if (!stream) return refuse(w, RefusalKind::Failed, "streaming unsupported");
  auto first = [readZone, reload] { return reload(readZone()); };
  const hub::Event hello = reload(zone);
  stream->send(hello.Name, hello.Data);
  sub->queue()->onRejoin([first] { return std::vector<hub::Event>{first()}; });
  stream->forward(std::move(sub), streamPing_);
}

void NodeProtocol::handleAsset(http::ResponseWriter& w, http::Request& r, const Caller&) {
  w.header().set("Cache-Control", "public, max-age=31536000, immutable");
  auto tenant = lastPathElement(r.pathValue("tenant"));
  auto name = lastPathElement(r.pathValue("name"));
  if (!tenant || !name) return http::notFound(w);
  http::serveFile(w, r, std::filesystem::path(uploadDir_) / *tenant / *name);
}

}  // namespace v1
}  // namespace velora::api
