// JSON forms of the relay's cache and state-file records.
#include <chrono>
#include <limits>

#include "halvo/checkin.hpp"
#include "halvo/halvo.hpp"
#include "halvo/kiosks.hpp"
#include "halvo/pairing.hpp"
#include "json/record.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::halvo {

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

namespace {

// JSON text kept as it came, embedded in the file as a value (null when it
// does not parse); read back as the encoding of that value ("null" when the
// member is missing).
struct EmbeddedText {
  static json::Value write(const std::string& text) {
    auto v = json::Value::parse(text, nullptr, false);
    return v.is_discarded() ? json::Value() : v;
  }
  static void read(const json::Value& j, const char* key, std::string& out) {
    auto it = j.find(key);
    out = it == j.end() ? "null" : json::encode(*it);
  }
};

// A time on the box's clock as its state-file text; an empty text leaves the
// member as it is.
struct StateTime {
  static json::Value write(Clock::time_point t) { return stateTime(t); }
  static void read(const json::Value& j, const char* key, Clock::time_point& out) {
    std::string t;
    json::read(j, key, t);
    if (!t.empty()) out = timeOf(t);
  }
};

}  // namespace

VELORA_JSON_RECORD(precacheDisplayManifest, field("ZoneID", &R::ZoneID), field("SlotNo", &R::SlotNo),
                   field("KeyHash", &R::KeyHash), field<EmbeddedText>("Manifest", &R::Manifest))

VELORA_JSON_RECORD(precacheZoneKioskMenu, field("HasKiosk", &R::HasKiosk), field("KioskDisplayID", &R::KioskDisplayID),
                   field<EmbeddedText>("Menu", &R::Menu))

VELORA_JSON_RECORD(relayHeartbeat, field("manifestVersion", &R::ManifestVersion), field("sceneSeq", &R::SceneSeq),
                   field("cacheStatus", &R::CacheStatus), field("freeBytes", &R::FreeBytes),
                   field("lastError", &R::LastError), omitEmpty("resolution", &R::Resolution),
                   omitEmpty("orientation", &R::Orientation), omitEmpty("capabilities", &R::Capabilities))

VELORA_JSON_RECORD(localKioskOverride, field("zoneId", &R::ZoneID), field("programId", &R::ProgramID),
                   field("programTitle", &R::ProgramTitle), field<StateTime>("startedAtUtc", &R::StartedAtUTC),
                   field<StateTime>("endsAtUtc", &R::EndsAtUTC), field("displayKey", &R::DisplayKey),
                   omitEmpty("pendingStop", &R::PendingStop), omitEmpty("takenByCore", &R::TakenByCore))

VELORA_JSON_RECORD(pairedIdentity, field("deviceId", &R::DeviceID), field("key", &R::Key))

}  // namespace velora::halvo
