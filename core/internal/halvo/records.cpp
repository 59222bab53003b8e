// JSON forms of the relay's cache and state-file records.
#include <chrono>
#include <limits>

#include "halvo/checkin.hpp"
#include "halvo/halvo.hpp"
#include "halvo/kiosks.hpp"
#include "halvo/pairing.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::halvo {

using json::read;

namespace {
// Raw JSON text as an embedded value (null when it does not parse).
json::Value embedded(const std::string& text) {
  auto v = json::Value::parse(text, nullptr, false);
  return v.is_discarded() ? json::Value() : v;
}
}  // namespace

void to_json(json::Value& j, const precacheDisplayManifest& m) {
  j = json::Value::object();
  j["ZoneID"] = m.ZoneID;
  j["SlotNo"] = m.SlotNo;
  j["KeyHash"] = m.KeyHash;
  j["Manifest"] = embedded(m.Manifest);
}
void from_json(const json::Value& j, precacheDisplayManifest& m) {
  read(j, "ZoneID", m.ZoneID);
  read(j, "SlotNo", m.SlotNo);
  read(j, "KeyHash", m.KeyHash);
  auto it = j.find("Manifest");
  m.Manifest = it == j.end() ? "null" : json::encode(*it);
}

void to_json(json::Value& j, const precacheZoneKioskMenu& m) {
  j = json::Value::object();
  j["HasKiosk"] = m.HasKiosk;
  j["KioskDisplayID"] = m.KioskDisplayID;
  j["Menu"] = embedded(m.Menu);
}
void from_json(const json::Value& j, precacheZoneKioskMenu& m) {
  read(j, "HasKiosk", m.HasKiosk);
  read(j, "KioskDisplayID", m.KioskDisplayID);
  auto it = j.find("Menu");
  m.Menu = it == j.end() ? "null" : json::encode(*it);
}

void to_json(json::Value& j, const localCanvasSlot& s) {
  j = json::Value::object();
  j["no"] = s.No;
  j["col"] = s.Col;
  j["row"] = s.Row;
  j["colSpan"] = s.ColSpan;
  j["rowSpan"] = s.RowSpan;
}
void from_json(const json::Value& j, localCanvasSlot& s) {
  read(j, "no", s.No);
  read(j, "col", s.Col);
  read(j, "row", s.Row);
  read(j, "colSpan", s.ColSpan);
  read(j, "rowSpan", s.RowSpan);
}
void to_json(json::Value& j, const localCanvas& c) {
  j = json::Value::object();
  j["columns"] = c.Columns;
  j["rows"] = c.Rows;
  j["slots"] = c.Slots;
}
void from_json(const json::Value& j, localCanvas& c) {
  read(j, "columns", c.Columns);
  read(j, "rows", c.Rows);
  read(j, "slots", c.Slots);
}
void to_json(json::Value& j, const zoneLayoutSlot& s) {
  j = json::Value::object();
  j["slotNo"] = s.SlotNo;
  j["resolution"] = s.Resolution;
}
void from_json(const json::Value& j, zoneLayoutSlot& s) {
  read(j, "slotNo", s.SlotNo);
  read(j, "resolution", s.Resolution);
}
void to_json(json::Value& j, const zoneLayout& l) {
  j = json::Value::object();
  j["canvas"] = l.Canvas;
  j["slots"] = l.Slots;
}
void from_json(const json::Value& j, zoneLayout& l) {
  read(j, "canvas", l.Canvas);
  read(j, "slots", l.Slots);
}
std::string zoneLayout::resolutionFor(int slotNo) const {
  for (const auto& s : Slots)
    if (s.SlotNo == slotNo) return s.Resolution;
  return "";
}

void to_json(json::Value& j, const relayHeartbeat& h) {
  j = json::Value::object();
  j["manifestVersion"] = h.ManifestVersion;
  j["sceneSeq"] = h.SceneSeq;
  j["cacheStatus"] = h.CacheStatus;
  j["freeBytes"] = h.FreeBytes;
  j["lastError"] = h.LastError;
  if (!h.Resolution.empty()) j["resolution"] = h.Resolution;
  if (!h.Orientation.empty()) j["orientation"] = h.Orientation;
  if (!h.Capabilities.empty()) j["capabilities"] = h.Capabilities;
}
void from_json(const json::Value& j, relayHeartbeat& h) {
  read(j, "manifestVersion", h.ManifestVersion);
  read(j, "sceneSeq", h.SceneSeq);
  read(j, "cacheStatus", h.CacheStatus);
  read(j, "freeBytes", h.FreeBytes);
  read(j, "lastError", h.LastError);
  read(j, "resolution", h.Resolution);
  read(j, "orientation", h.Orientation);
  read(j, "capabilities", h.Capabilities);
}

namespace {
timeutil::Instant instantOf(Clock::time_point t) {
  return timeutil::Instant(std::chrono::time_point_cast<timeutil::Micros>(t));
}
// The instant on the box's clock, which spans a few centuries around 1970;
// nothing for an instant outside it.
std::optional<Clock::time_point> clockOf(const timeutil::Instant& t) {
  constexpr auto perMicro = std::chrono::duration_cast<Clock::duration>(timeutil::Micros(1)).count();
  constexpr auto limit = std::numeric_limits<Clock::rep>::max() / perMicro;
  const auto us = t.tp.time_since_epoch().count();
  if (us > limit || us < -limit) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(t.tp.time_since_epoch()));
}
// State-file times: "no time" (the clock's zero point) is written as the
// zero instant of year 1, and read back from it or from the Unix epoch
// that earlier files hold.
std::string stateTime(Clock::time_point t) {
  return t == Clock::time_point{} ? timeutil::Instant{}.rfc3339() : instantOf(t).rfc3339();
}
Clock::time_point timeOf(const std::string& s) {
  auto t = timeutil::parseRFC3339(s);
  if (!t) throw json::InvalidBody("bad time");
  if (t->isZero()) return Clock::time_point{};
  auto c = clockOf(*t);
  if (!c) throw json::InvalidBody("bad time");
  return *c;
}
}  // namespace

std::string rfc3339Nano(Clock::time_point t) { return instantOf(t).rfc3339(); }
std::string rfc3339(Clock::time_point t) { return instantOf(t).rfc3339Seconds(); }
std::optional<Clock::time_point> parseRFC3339(std::string_view s) {
  auto t = timeutil::parseRFC3339(s);
  if (!t) return std::nullopt;
  return clockOf(*t);
}

void to_json(json::Value& j, const localKioskOverride& o) {
  j = json::Value::object();
  j["zoneId"] = o.ZoneID;
  j["programId"] = o.ProgramID;
  j["programTitle"] = o.ProgramTitle;
  j["startedAtUtc"] = stateTime(o.StartedAtUTC);
  j["endsAtUtc"] = stateTime(o.EndsAtUTC);
  j["displayKey"] = o.DisplayKey;
  if (o.PendingStop) j["pendingStop"] = true;
  if (o.TakenByCore) j["takenByCore"] = true;
}
void from_json(const json::Value& j, localKioskOverride& o) {
  read(j, "zoneId", o.ZoneID);
  read(j, "programId", o.ProgramID);
  read(j, "programTitle", o.ProgramTitle);
  std::string t;
  read(j, "startedAtUtc", t);
  if (!t.empty()) o.StartedAtUTC = timeOf(t);
  t.clear();
  read(j, "endsAtUtc", t);
  if (!t.empty()) o.EndsAtUTC = timeOf(t);
  read(j, "displayKey", o.DisplayKey);
  read(j, "pendingStop", o.PendingStop);
  read(j, "takenByCore", o.TakenByCore);
}

void to_json(json::Value& j, const pairedIdentity& p) {
  j = json::Value::object();
  j["deviceId"] = p.DeviceID;
  j["key"] = p.Key;
}
void from_json(const json::Value& j, pairedIdentity& p) {
  read(j, "deviceId", p.DeviceID);
  read(j, "key", p.Key);
}

}  // namespace velora::halvo
