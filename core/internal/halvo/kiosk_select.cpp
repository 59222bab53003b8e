// Kiosk choices and stops behind the box: a choice of a program that is
// complete in the box's cache plays at once and CORE is told in the
// background; other choices go to CORE while it answers, and the box
// answers offline as far as its cache allows. A stop takes effect on the
// LAN at once and reaches CORE as soon as it can.
#include <cmath>
#include <cstdint>

#include "halvo/catalog.hpp"
#include "halvo/kiosks.hpp"
#include "halvo/link.hpp"
#include "halvo/manifest_road.hpp"
#include "halvo/refusal.hpp"
#include "halvo/state_files.hpp"
#include "http/http.hpp"
#include "hub/hub.hpp"
#include "logging/logging.hpp"

namespace velora::halvo {

namespace {

constexpr std::string_view kReloadImmediate = R"({"immediate":true})";
constexpr std::string_view kNotKiosk = "this display is not set up as a touch kiosk";

struct selectRequest {
  std::string programID;
  std::int64_t minutes = 0;  // as asked; 0 when missing
};

// The body as a kiosk choice: an object whose "programId" is a text and
// whose "durationMinutes", when set, is a whole number. Minutes beyond the
// range of a 64-bit number read as the nearest one.
std::optional<selectRequest> decodeSelect(std::string_view body) {
  auto v = parseLastKnown(body);
  if (!v) return std::nullopt;
  selectRequest out;
  if (auto p = v->find("programId"); p != v->end() && !p->is_null()) {
    if (!p->is_string()) return std::nullopt;
    out.programID = p->get<std::string>();
  }
  if (auto d = v->find("durationMinutes"); d != v->end() && !d->is_null()) {
    if (d->is_number_unsigned()) {
      const auto u = d->get<std::uint64_t>();
      out.minutes = u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    } else if (d->is_number_integer()) {
      out.minutes = d->get<std::int64_t>();
    } else if (d->is_number_float()) {
      // A whole number too large for the integer forms.
      const double x = d->get<double>();
      if (!std::isfinite(x) || std::floor(x) != x) return std::nullopt;
      out.minutes = x >= 9.2e18 ? INT64_MAX : x <= -9.2e18 ? INT64_MIN : static_cast<std::int64_t>(x);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The minutes a local choice plays: 5 when none or not positive, at most a week.
std::int64_t localMinutes(std::int64_t asked) {
  if (asked <= 0) return 5;
  return std::min(asked, kMaxKioskMinutes);
}

}  // namespace

namespace {
template <class Forwarded>
void writeForwarded(http::ResponseWriter& w, const Forwarded& f) {
  liveHeader(w, true);
  if (!f.contentType.empty()) w.header().set("Content-Type", f.contentType);
  w.writeHeader(f.status);
  w.write(f.body);
}
}  // namespace

// Records the choice, tells the local displays and answers it; the record.
overrideRef Kiosks::playLocally(http::ResponseWriter& w, const std::string& displayID, const std::string& key,
                                const std::string& zoneID, const std::string& programID, const std::string& title,
                                std::int64_t asked) {
  const auto start = settings_.now();
  auto rec = std::make_shared<localKioskOverride>();
  rec->ZoneID = zoneID;
  rec->ProgramID = programID;
  rec->ProgramTitle = title;
  rec->StartedAtUTC = start;
  rec->EndsAtUTC = start + std::chrono::minutes(localMinutes(asked));
  rec->DisplayKey = key;
  overrides_.set(displayID, rec);
  hub_.Broadcast("reload", std::string(kReloadImmediate));
  json::Value answer = json::Value::object();
  answer["endsAt"] = rfc3339(rec->EndsAtUTC);
  answer["programId"] = rec->ProgramID;
  answer["programTitle"] = rec->ProgramTitle;
  liveHeader(w, false);
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(json::encode(answer));
  return rec;
}

bool Kiosks::serveLocalSelectIfReady(http::ResponseWriter& w, const std::string& displayID, const std::string& key,
                                     const std::string& body) {
  auto req = decodeSelect(body);
  if (!req || req->programID.empty()) return false;
  auto zone = road_.zoneOf(displayID, key);
  if (!zone) return false;
  auto snap = state_.catalogEntry(*zone, req->programID);
  if (!snap || !catalog_.isFullyCached(*zone, req->programID, *snap)) return false;
  auto rec = playLocally(w, displayID, key, *zone, req->programID, snap->Title, req->minutes);

  auto place = joinLine(displayID);
  inBackground([this, displayID, key, body, rec, place](std::stop_token stop) {
    if (!place->awaitTurn(stop)) return;
    if (leftToReplay(displayID)) return;
    auto answer = forward(displayID, "kiosk-select", key, true, body, stop);
    if (answer && answer->status >= 200 && answer->status < 300) {
      logging::info("HALVO: background kiosk-select sync for display {} succeeded with CORE", displayID);
      markTaken(displayID, rec);
    } else if (answer && answer->status >= 400 && answer->status < 500) {
      // CORE will not play it: the box stops playing it too. Without an
      // answer, or on CORE's own failure, the replay offers it again.
      logging::info("HALVO: dropping a kiosk selection for display {} -- CORE refused its sync with status {}",
                    displayID, answer->status);
      dropRefusedChoice(displayID, rec);
    }
  });
  return true;
}

void Kiosks::serveOfflineSelect(http::ResponseWriter& w, const std::string& displayID, const std::string& key,
                                const std::string& body) {
  auto req = decodeSelect(body);
  if (!req || req->programID.empty()) throw Refusal(RefusalKind::BadInput, "programId is required");
  auto zone = road_.zoneOf(displayID, key);
  if (!zone)
    throw Refusal(RefusalKind::Unavailable, "not available offline yet: this screen has never connected while online");
  auto snap = state_.catalogEntry(*zone, req->programID);
  if (!snap || !catalog_.isFullyCached(*zone, req->programID, *snap))
    throw Refusal(RefusalKind::Unavailable, "not available offline yet: this program isn't fully cached on this LAN");
  playLocally(w, displayID, key, *zone, req->programID, snap->Title, req->minutes);
}

void Kiosks::setFromCoreResponse(const std::string& displayID, const std::string& key, const std::string& body) {
  auto entry = state_.displayManifest(displayID);
  if (!entry) return;
  const std::string zoneID = entry->record.ZoneID;
  auto v = parseLastKnown(body);
  if (!v) return;
  auto pid = v->find("programId");
  auto ends = v->find("endsAt");
  if (pid == v->end() || !pid->is_string() || pid->get<std::string>().empty()) return;
  if (ends == v->end() || !ends->is_string()) return;
  auto end = parseRFC3339(ends->get<std::string>());
  if (!end) return;
  auto rec = std::make_shared<localKioskOverride>();
  rec->ZoneID = zoneID;
  rec->ProgramID = pid->get<std::string>();
  if (auto t = v->find("programTitle"); t != v->end() && t->is_string()) rec->ProgramTitle = t->get<std::string>();
  rec->StartedAtUTC = settings_.now();
  rec->EndsAtUTC = *end;
  rec->DisplayKey = key;
  overrides_.set(displayID, rec);
}

void Kiosks::serveSelect(http::ResponseWriter& w, http::Request& r, const std::string& displayID) {
  answeringRefusals(w, [&] {
    const std::string key = r.header("X-Display-Key");
    std::string body;
    try {
      body = r.readBody();
    } catch (const std::exception&) {
      throw Refusal(RefusalKind::BadInput, "could not read request body");
    }
    if (!validSegment(displayID)) throw Refusal(RefusalKind::BadInput, "invalid display id");
    // Only the zone's kiosk chooses for the zone. Without a stored menu for
    // the zone the box cannot tell, and CORE decides.
    std::optional<bool> kiosk;
    if (auto zone = road_.zoneOf(displayID, key)) kiosk = state_.isZoneKiosk(*zone, displayID);
    if (kiosk && !*kiosk) throw Refusal(RefusalKind::Forbidden, kNotKiosk);
    if (kiosk && serveLocalSelectIfReady(w, displayID, key, body)) return;
    // After this display's earlier forwards, each bounded by its time-out.
    auto place = joinLine(displayID);
    place->awaitTurn();
    const overrideRef before = overrides_.find(displayID);
    auto answer = forward(displayID, "kiosk-select", key, true, body);
    if (!answer) {
      place.reset();
      return serveOfflineSelect(w, displayID, key, body);
    }
    if (answer->status >= 200 && answer->status < 300) {
      road_.invalidate();
      invalidateMenus();
      // A stop made here while CORE answered is later than this choice: it stays.
      if (overrides_.find(displayID) == before) setFromCoreResponse(displayID, key, answer->body);
      place.reset();
      logging::info(
          "HALVO: live kiosk-select for display {} succeeded with CORE -- broadcasting reload to this box's own "
          "displays now",
          displayID);
      hub_.Broadcast("reload", std::string(kReloadImmediate));
    }
    writeForwarded(w, *answer);
  });
}

void Kiosks::serveStop(http::ResponseWriter& w, http::Request& r, const std::string& displayID) {
  answeringRefusals(w, [&] {
    const std::string key = r.header("X-Display-Key");
    if (!validSegment(displayID)) throw Refusal(RefusalKind::BadInput, "invalid display id");
    auto zone = road_.zoneOf(displayID, key);
    if (!zone) throw Refusal(RefusalKind::Unauthorized, kUnknownDisplayKey);
    // Only the zone's kiosk stops; without a stored menu for the zone the
    // stop goes to CORE, which refuses a display that is not the kiosk.
    if (auto kiosk = state_.isZoneKiosk(*zone, displayID); kiosk && !*kiosk)
      throw Refusal(RefusalKind::Forbidden, kNotKiosk);
    auto rec = std::make_shared<localKioskOverride>();
    rec->ZoneID = *zone;
    rec->DisplayKey = key;
    rec->PendingStop = true;
    overrideRef stored = rec;
    overrides_.set(displayID, stored);
    hub_.Broadcast("reload", std::string(kReloadImmediate));
    liveHeader(w, false);
    w.writeHeader(204);

    auto place = joinLine(displayID);
    inBackground([this, displayID, stored, place](std::stop_token stop) {
      if (!place->awaitTurn(stop)) return;
      if (leftToReplay(displayID)) return;
      forwardStopAndComplete(displayID, stored, true, stop);
    });
  });
}

}  // namespace velora::halvo
