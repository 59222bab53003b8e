// Pairing of displays and relay boxes: a device asks for a short code and a
// secret token, an organisation admin claims the code for a zone (and slot),
// and the device's polls with the token then learn its ID and, once, its key.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "api/v2/pairing.hpp"

#include "api/answers.hpp"
#include "api/v2/answer.hpp"
#include "api/v2/reload.hpp"
#include "api/v2/unavailable.hpp"
#include "auth/auth.hpp"
#include "domain/displays_service.hpp"
#include "domain/errors.hpp"
#include "domain/pairing_service.hpp"
#include "domain/relay_boxes_service.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace velora::api::v2 {

namespace {

// The optional body of both starts.
struct pairingStartRequest {
  std::string DeviceName;
  std::string Mac;
};
VELORA_JSON_READER(pairingStartRequest, field("deviceName", &R::DeviceName), field("mac", &R::Mac))

struct pairingClaimRequest {
  std::string Code;
  int SlotNo = 0;
};
VELORA_JSON_READER(pairingClaimRequest, field("code", &R::Code), field("slotNo", &R::SlotNo))

struct halvoClaimRequest {
  std::string Code;
};
VELORA_JSON_READER(halvoClaimRequest, field("code", &R::Code))

// The start body, or an empty one when it is missing or does not decode;
// nothing (after answering 400) when its text holds U+0000, or (413) when
// it is over the bound of a JSON body.
std::optional<pairingStartRequest> readStartRequest(http::ResponseWriter& w, http::Request& r) {
  try {
    return json::decodeBody<pairingStartRequest>(r.readBody());
  } catch (const json::NulInText& e) {
    refuse(w, RefusalKind::BadInput, e.what());
    return std::nullopt;
  } catch (const http::BodyTooLarge&) {
    writeBodyTooLarge(w);
    return std::nullopt;
  } catch (const json::InvalidBody&) {
  } catch (const http::BodyError&) {
  }
  return pairingStartRequest{};
}

json::Value startAnswer(const std::string& code, timeutil::Instant expiresAt, const std::string& token) {
  json::Value out = json::Value::object();
  out["code"] = code;
  out["expiresAt"] = expiresAt.rfc3339Seconds();
  out["token"] = token;
  return out;
}

// Where the device reaches this server, as the request shows it.
std::string coreAddress(const http::Request& r) {
  const bool https = r.tls() || r.header("X-Forwarded-Proto") == "https";
  return std::string(https ? "https" : "http") + "://" + r.host();
}

constexpr std::string_view kUnknownToken = "unknown pairing token";
constexpr std::string_view kStartFailed = "could not start pairing";
constexpr std::string_view kTooManyClaims = "too many attempts; wait a few minutes and try again";
constexpr std::string_view kTooManyStarts = "too many pairing starts from this address; wait a few minutes and try again";

// A device's poll of its pairing: 401 for a token the service refuses, 503
// when the database could not tell (the device keeps its token), else the
// status and, once paired, where CORE is, the device's own members (paired)
// and its key when there is one.
template <class Area, class Poll, class Paired>
void answerPoll(http::ResponseWriter& w, http::Request& r, Area& svc, Poll (Area::*poll)(std::string_view),
                Paired paired) {
  Poll p;
  if (!domainCall(w, {.unauthorized = kUnknownToken},
                  [&] { p = (svc.*poll)(r.header("X-Pairing-Token")); }))
    return;
  json::Sorted out = json::Sorted::object();
  out["status"] = p.Status;
  if (p.Status == "paired") {
    out["core"] = coreAddress(r);
    paired(out, p);
    if (!p.Key.empty()) out["key"] = p.Key;
  }
  writeJSON(w, 200, json::Value(out));
}

}  // namespace

// The starts and polls need no credentials: the poll's token is the device's
// own secret.
std::vector<Route> Pairing::routes() {
  return {
      VELORA_ROUTE("POST /api/v2/pairing", Pairing, startPairing, Guard::none, kDeviceNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/pairing/status", Pairing, pairingStatus, Guard::none, kDeviceNeedsPostgres),
      VELORA_ROUTE("POST /api/v2/zones/{zoneId}/pair", Pairing, claimPairing, Guard::apiKeyNoEditor,
                   kDomainNeedsPostgres),
      VELORA_ROUTE("POST /api/v2/halvo-pairing", Pairing, startRelayPairing, Guard::none, kDeviceNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/halvo-pairing/status", Pairing, relayPairingStatus, Guard::none,
                   kDeviceNeedsPostgres),
      VELORA_ROUTE("POST /api/v2/zones/{zoneId}/halvo-pair", Pairing, claimRelayBox, Guard::apiKeyNoEditor,
                   kDomainNeedsPostgres),
  };
}

bool Pairing::claimAllowed(http::ResponseWriter& w, http::Request& r) {
  return limiterAllows(w, r, claimLimiter_.get(), kTooManyClaims);
}

bool Pairing::startAllowed(http::ResponseWriter& w, http::Request& r) {
  return limiterAllows(w, r, startLimiter_.get(), kTooManyStarts);
}

void Pairing::startPairing(http::ResponseWriter& w, http::Request& r, const Caller&) {
  if (!startAllowed(w, r)) return;
  const auto in = readStartRequest(w, r);
  if (!in) return;
  domain::PairingStart st;
  if (!domainCall(w, {.other = kStartFailed}, [&] { st = pairings_->StartPairing(in->DeviceName); })) return;
  writeJSON(w, 201, startAnswer(st.Code, st.ExpiresAt, st.Token));
}

void Pairing::startRelayPairing(http::ResponseWriter& w, http::Request& r, const Caller&) {
  if (!startAllowed(w, r)) return;
  const auto in = readStartRequest(w, r);
  if (!in) return;
  domain::HalvoPairingStart st;
  if (!domainCall(w, {.other = kStartFailed}, [&] { st = relayBoxes_->StartHalvoPairing(in->DeviceName, in->Mac); }))
    return;
  writeJSON(w, 201, startAnswer(st.Code, st.ExpiresAt, st.Token));
}

void Pairing::pairingStatus(http::ResponseWriter& w, http::Request& r, const Caller&) {
  answerPoll(w, r, *pairings_, &domain::Pairings::PollPairing, [](json::Sorted& out, const domain::PairingPoll& p) {
    out["displayId"] = p.DisplayID;
    out["isKiosk"] = p.IsKiosk;
  });
}

void Pairing::relayPairingStatus(http::ResponseWriter& w, http::Request& r, const Caller&) {
  answerPoll(w, r, *relayBoxes_, &domain::RelayBoxes::PollHalvoPairing,
             [](json::Sorted& out, const domain::HalvoPairingPoll& p) { out["halvoDeviceId"] = p.DeviceID; });
}

void Pairing::claimPairing(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  if (!claimAllowed(w, r)) return;
  auto in = readJSON<pairingClaimRequest>(w, r);
  if (!in) return;
  domain::Display d;
  if (!domainCall(w, [&] { d = pairings_->ClaimPairing(c.OrgID, r.pathValue("zoneId"), in->Code, in->SlotNo); }))
    return;
  // A device bound before in the slot loses its key: boxes drop it too.
  pushReloadToZoneBoxes(displays_.get(), relayBoxes_.get(), *hub_, c.OrgID, d.ZoneID);
  json::Value out = json::Value::object();
  out["displayId"] = d.ID;
  out["slotNo"] = d.SlotNo;
  writeJSON(w, 200, out);
}

void Pairing::claimRelayBox(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  if (!claimAllowed(w, r)) return;
  auto in = readJSON<halvoClaimRequest>(w, r);
  if (!in) return;
  domainAnswer(w, 200, [&] {
    const auto d = relayBoxes_->ClaimHalvoDevice(c.OrgID, r.pathValue("zoneId"), in->Code);
    json::Value out = json::Value::object();
    out["id"] = d.ID;
    out["zoneIds"] = listOrNull(d.ZoneIDs);
    return out;
  });
}

}  // namespace velora::api::v2
