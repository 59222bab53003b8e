// What the owners of the box share: small text and answer helpers.
#include <condition_variable>
#include <filesystem>

#include "protocol/protocol.hpp"
#include "halvo/halvo.hpp"
#include "http/http.hpp"

namespace velora::halvo {

// ---- small helpers ----

bool ConcurrentSet::insert(const std::string& k) {
  std::lock_guard lk(mu_);
  // The check and the insert share one lock, so of two tasks that insert the same text at once,
  // exactly one gets true.
  return keys_.insert(k).second;
}
void ConcurrentSet::erase(const std::string& k) {
  std::lock_guard lk(mu_);
  keys_.erase(k);
}
bool ConcurrentSet::contains(const std::string& k) const {
  std::lock_guard lk(mu_);
  return keys_.count(k) != 0;
}

// Call it before the task it counts can reach done; otherwise wait may see zero and return too
// early.
void WaitGroup::add(int n) {
  std::lock_guard lk(mu_);
  n_ += n;
}
void WaitGroup::done() {
  std::lock_guard lk(mu_);
  // Notified with mu_ still held: a waiter needs mu_ to leave wait, so it cannot return before
  // this call is made.
  if (--n_ <= 0) cv_.notify_all();
}
void WaitGroup::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return n_ <= 0; });
}

std::string safeChecksum(std::string_view checksum) {
  std::string out(checksum);
  for (auto& c : out)
    if (c == ':' || c == '/') c = '_';
  return out;
}

std::string hashDisplayKeyLocal(std::string_view key) { return protocol::hashDisplayKey(key); }

bool displayKeyMatches(std::string_view key, std::string_view keyHash) {
  if (key.empty()) return false;
  return protocol::sameKeyHash(hashDisplayKeyLocal(key), keyHash);
}

void answerJSON(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(body);
}

bool sleepUnlessStopped(Duration d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // Nothing notifies cv and the predicate stays false, so only the time or the stop ends the wait.
  // A stop that arrives just as the time runs out still gives false.
  return !cv.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
}

std::string Settings::statePath(std::string_view name) const {
  // Without this, an empty DataDir would yield the bare name, a path in the working directory.
  if (DataDir.empty()) return "";
  return (std::filesystem::path(DataDir) / std::string(name)).string();
}

void liveHeader(http::ResponseWriter& w, bool live) { w.header().set("X-Velora-Live", live ? "true" : "false"); }

namespace {
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

namespace {
// Percent-encodes every byte but the unreserved ones; a space is "+" when
// plusForSpace (query values), "%20" otherwise.
std::string percentEncode(std::string_view s, bool plusForSpace) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15; "/" (0x2F) becomes "%2F".
  for (unsigned char c : s) {
    // A literal "+" is not unreserved and becomes "%2B", so it stays distinct from a space.
    if (plusForSpace && c == ' ') {
      out += '+';
    } else if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
}  // namespace

std::string pathEscape(std::string_view s) { return percentEncode(s, false); }

std::string queryEscape(std::string_view s) { return percentEncode(s, true); }

bool validMediaName(std::string_view name) {
  constexpr std::string_view prefix = "sha256_";
  // The length must be exactly 7 + 64 = 71, which leaves 64 characters for the digit check below.
  // Upper-case digits pass too; canonicalMediaName folds them.
  if (name.size() != prefix.size() + 64 || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size()))
    if (!isHex(c)) return false;
  return true;
}

std::string canonicalMediaName(std::string_view name) {
  std::string out(name);
  for (auto& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// pathEscape leaves dots as they are, so "." and ".." have to be refused here.
bool validSegment(std::string_view s) { return !s.empty() && s != "." && s != ".."; }

bool storedMediaType(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "video/mp4" || mime == "video/quicktime";
}

std::optional<json::Value> parseLastKnown(std::string_view body) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  auto v = json::Value::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

std::string freshenServerTime(std::string_view body, Clock::time_point now) {
  auto v = parseLastKnown(body);
  if (!v || !v->contains("serverTime")) return std::string(body);
  (*v)["serverTime"] = rfc3339Nano(now);
  try {
    // The object is encoded anew, so its spacing may differ from the body's; if encoding throws,
    // the body is returned with its old time.
    return json::encode(json::Sorted(*v));
  } catch (...) {
    return std::string(body);
  }
}

}  // namespace velora::halvo
