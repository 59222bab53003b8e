// The relay's frame: construction, identity, the live caches, the shared
// small operations, the state files and the pre-cached stores.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "halvo/halvo.hpp"
#include "logging/logging.hpp"

namespace velora::halvo {

namespace fs = std::filesystem;

// ---- small helpers ----

bool ConcurrentSet::insert(const std::string& k) {
  std::lock_guard lk(mu_);
  // True only for the caller that added the key, so of several threads inserting the same key
  // exactly one is told that it came first.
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

// Call this before the work is handed to its thread; a wait that runs in between would see 0 and
// return too early.
void WaitGroup::add(int n) {
  std::lock_guard lk(mu_);
  n_ += n;
}
void WaitGroup::done() {
  std::lock_guard lk(mu_);
  // Notifying under the lock keeps a waiter from returning, and perhaps destroying the group,
  // while notify_all still uses cv_.
  if (--n_ <= 0) cv_.notify_all();
}
void WaitGroup::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return n_ <= 0; });
}

// Makes a checksum usable as a file name: "sha256:ab/c" becomes "sha256_ab_c". Other characters
// stay, so "." and ".." come back unchanged and mediaCached checks for them itself.
std::string safeChecksum(std::string_view checksum) {
  std::string out(checksum);
  for (auto& c : out)
    if (c == ':' || c == '/') c = '_';
  return out;
}

std::string hashDisplayKeyLocal(std::string_view key) { return protocol::hashDisplayKey(key); }

void liveHeader(http::ResponseWriter& w, bool live) { w.header().set("X-Velora-Live", live ? "true" : "false"); }

void plainFail(http::ResponseWriter& w, int status, std::string_view message) { http::plainError(w, message, status); }

namespace {
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

// Percent-encodes every byte outside the unreserved set, '/' included, so the result stays a
// single path segment: "a b/c" gives "a%20b%2Fc".
std::string pathEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned char, because a byte above 0x7F would be negative as a signed char and the
  // shift below would index outside the hex digits.
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Unlike pathEscape, a space becomes '+'. A real '+' is not unreserved and goes out as "%2B", so
// the two stay apart: "a b+c" gives "a+b%2Bc".
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c == ' ') {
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

// Accepts exactly 71 characters: the 7 of the prefix and 64 hex digits in either case.
// canonicalMediaName then folds the case, so that both spellings lead to one name.
bool validMediaName(std::string_view name) {
  constexpr std::string_view prefix = "sha256_";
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

// The three refused values are those that would not name an entry of their own when joined to a
// path.
bool validSegment(std::string_view s) { return !s.empty() && s != "." && s != ".."; }

bool storedMediaType(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "video/mp4" || mime == "video/quicktime";
}

std::optional<json::Value> parseLastKnown(std::string_view body) {
  auto v = json::Value::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// Puts the box's current time into a stored answer. A body that is not a JSON object, or has no
// serverTime, is returned byte for byte; a changed one is encoded anew, so its layout can differ.
std::string freshenServerTime(std::string_view body, Clock::time_point now) {
  auto v = parseLastKnown(body);
  if (!v || !v->contains("serverTime")) return std::string(body);
  (*v)["serverTime"] = rfc3339Nano(now);
  try {
    return json::encode(json::Sorted(*v));
  } catch (...) {
    // A value that cannot be encoded falls back to the stored body with its old time.
    return std::string(body);
  }
}

// ---- state files ----

namespace {
std::mutex badFilesMu;
std::set<std::string> badFiles;  // logged once each

// Flushes the directory itself: after a rename the new entry may otherwise be lost in a power cut
// even though the file's content was flushed. An empty path stands for the current directory, as
// with a bare file name.
bool syncDir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

// Replaces the file as a whole: the text goes to a temporary file beside it, is flushed, and is
// renamed over the old one, so a crash leaves either the old content or the new. An empty path
// means that nothing is kept on disk and counts as success.
bool saveLocalJSON(const std::string& path, const json::Value& value) {
  if (path.empty()) return true;
  const fs::path p(path);
  const fs::path dir = p.parent_path();
  auto fail = [&](const char* step, int err) {
    logging::info("HALVO: could not write {}: {}: {}", path, step, std::strerror(err));
    return false;
  };
  if (!dir.empty() && !logging::mkdirAll(dir.string(), 0755)) return fail("mkdir", errno);
  std::string text;
  // Encoded before any file is created, so a value that cannot be encoded leaves nothing to clean
  // up.
  try {
    text = json::encode(value);
  } catch (const std::exception& e) {
    logging::info("HALVO: could not encode {}: {}", path, e.what());
    return false;
  }
  // The temporary file sits in the target's own directory because rename replaces a file
  // atomically only within one file system.
  std::string tmpl = (dir / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp writes the chosen name into tmpl, which the unlink and rename calls below rely on.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail("create", errno);
  auto abandon = [&](const char* step) {
    // Taken first, since close and unlink may overwrite errno and the log would then name the
    // wrong error.
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(step, err);
  };
  if (::fchmod(fd, 0600) != 0) return abandon("chmod");
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      // A signal that interrupts the write is no failure. A short write is none either: off moves
      // on by what was taken and the loop writes the rest.
      if (errno == EINTR) continue;
      return abandon("write");
    }
    off += static_cast<std::size_t>(n);
  }
  // Must come before the rename; otherwise the new name could reach the disk ahead of its content,
  // and a crash would leave an empty or partial state file.
  if (::fsync(fd) != 0) return abandon("fsync");
  // Not through abandon, which would close the descriptor a second time; by then its number may
  // belong to another file.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail("close", err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail("rename", err);
  }
  // At this point the new content is already in place under its name; false only says that it
  // might not survive a power cut.
  if (!syncDir(dir)) return fail("fsync dir", errno);
  return true;
}

// True with out untouched means that there is nothing to load: no path or no such file. False
// means that a file is there but cannot be used; it is not modified, and out keeps its value.
bool loadLocalJSON(const std::string& path, json::Value& out) {
  if (path.empty()) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT || !fs::exists(path)) return true;
  }
  std::string text;
  bool ok = false;
  std::string why;
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
      why = "read failed";
    } else {
      text = ss.str();
      auto v = json::Value::parse(text, nullptr, false);
      if (v.is_discarded()) {
        why = "not valid JSON";
      } else {
        out = std::move(v);
        ok = true;
      }
    }
  } else {
    why = std::strerror(errno);
  }
  if (!ok) {
    std::lock_guard lk(badFilesMu);
    // insert tells whether the path is new to the set, so a file that stays unusable is logged
    // once per run and not at each load.
    if (badFiles.insert(path).second) logging::info("HALVO: state file {} left as it is: {}", path, why);
  }
  return ok;
}

// ---- the relay ----

std::unique_ptr<Relay> Relay::New(std::string coreURL, std::string cacheDir) {
  if (!logging::mkdirAll(cacheDir, 0755))
    throw std::runtime_error("halvo cache dir: mkdir " + cacheDir + ": " + std::strerror(errno));
  std::unique_ptr<Relay> r(new Relay());
  while (!coreURL.empty() && coreURL.back() == '/') coreURL.pop_back();
  r->CoreURL = std::move(coreURL);
  r->CacheDir = std::move(cacheDir);
  httpclient::Options o;
  // The client's general limit; liveCallToCore sets its own on each call.
  o.timeout = std::chrono::seconds(20);
  // Identity headers, display keys and tokens never go to another host.
  o.followRedirects = false;
  r->Client = std::make_shared<httpclient::Client>(o);
  r->Hub = std::make_shared<hub::Hub>();
  // Ends at once, without the shutdown steps: whatever supervises the box
  // starts it again.
  r->exitFunc = [](int status) {
    // _Exit skips the flushing that a normal exit does, so buffered output, the last log lines
    // among it, is written out first.
    std::fflush(nullptr);
    std::_Exit(status);
  };
  r->sweepStaleFiles();
  return r;
}

Relay::~Relay() {
  // The waits are in the destructor's body because members are destroyed only after it; work still
  // running would otherwise use them when they are gone.
  kioskForwardWG.wait();
  waitBackground();
  waitMedia();
}

std::pair<std::string, std::string> Relay::identity() {
  // Both halves are copied under one lock, so a caller never gets the id of one identity with the
  // key of another.
  std::lock_guard lk(deviceMu);
  return {DeviceID, DeviceKey};
}

void Relay::setIdentity(const std::string& id, const std::string& key) {
  std::lock_guard lk(deviceMu);
  DeviceID = id;
  DeviceKey = key;
}

void Relay::setHalvoAuth(httpclient::Request& req) {
  auto [id, key] = identity();
  if (id.empty() || key.empty()) return;
  req.headers.set("X-Halvo-Device-Id", id);
  req.headers.set("X-Halvo-Key", key);
}

// An answer of any status, a 500 included, counts as CORE being reachable and is returned for the
// caller to judge. Nothing is returned when the call throws or the body exceeds MaxCoreBody, and
// both are noted as a failure. The request is taken by value, as the identity headers are added to
// it.
std::optional<httpclient::Response> Relay::liveCallToCore(httpclient::Request req) {
  setHalvoAuth(req);
  httpclient::CallOptions call;
  call.timeout = LiveCallTimeout;
  call.maxBody = MaxCoreBody;
  call.followRedirects = false;
  httpclient::Response resp;
  try {
    resp = Client->send(req, call);
  } catch (const std::exception&) {
    noteFailure();
    return std::nullopt;
  }
  if (resp.truncated) {
    // An answer larger than the bound is not one this box can use.
    noteFailure();
    return std::nullopt;
  }
  coreOnline = true;
  noteCoreAnswered();
  return resp;
}

void Relay::noteCoreUnreachable() { coreUnreachable_ = true; }

void Relay::noteCoreAnswered() {
  // exchange lets exactly one of several calls that succeed at the same time see the change from
  // unreachable to answering, so the work below runs once per outage. While CORE keeps answering,
  // this returns at once.
  if (!coreUnreachable_.exchange(false)) return;
  // CORE is back: the upstream stream need not sit out its back-off, and
  // what waits for CORE (pending stops, offline choices) goes out now.
  logging::info("HALVO: CORE answers again -- reconnecting the control stream and replaying local kiosk decisions");
  wakeUpstream();
  auto [id, key] = identity();
  if (id.empty() || key.empty()) return;
  {
    // The lock covers only the look at the map and is released before requestReconcile is called.
    std::lock_guard lk(kioskMu);
    if (kioskOverrides.empty()) return;
  }
  requestReconcile();
}

// The entries stay in the map with their content and are only marked: 8760 hours is 365 days, and
// forced is set besides. The caller holds the lock that guards the map, as invalidateCache does
// with mu.
void Relay::markCacheStale(std::map<std::string, cachedManifest>& m) {
  const auto old = now() - std::chrono::hours(8760);
  for (auto& [k, e] : m) {
    e.fetched = old;
    e.forced = true;
  }
}

void Relay::invalidateCache() {
  std::lock_guard lk(mu);
  markCacheStale(cache);
  markCacheStale(kioskCache);
}

Duration Relay::manifestTTL() const {
  // Zero or a negative setting selects the default.
  return ManifestCacheTTL.count() > 0 ? ManifestCacheTTL : kDefaultManifestCacheTTL;
}

bool Relay::displayKeyMatches(std::string_view key, std::string_view keyHash) {
  // An empty key matches nothing, whatever hash is stored for the display.
  if (key.empty()) return false;
  return protocol::sameKeyHash(hashDisplayKeyLocal(key), keyHash);
}

// Sets all that a failed call changes: the online flag, the mark that makes the next answer
// trigger the reconnect, and the time of the failure in nanoseconds since the clock's epoch.
void Relay::noteFailure() {
  coreOnline = false;
  noteCoreUnreachable();
  lastFailureNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
}

// ---- pre-cached stores ----

std::string Relay::statePath(std::string_view name) const {
  // Without a data directory the path is empty, which saveLocalJSON and loadLocalJSON take as
  // success without touching the disk; the stores then live in memory alone.
  if (DataDir.empty()) return "";
  return (fs::path(DataDir) / std::string(name)).string();
}

namespace {
// Decodes the state file into a fresh map; nothing when it is missing a
// usable content (the store then keeps what it holds).
template <class Map>
std::optional<Map> loadMap(const std::string& path) {
  json::Value v;
  if (!loadLocalJSON(path, v)) return std::nullopt;
  // v is still null when there is no path or no file, so the caller gets an empty map and its
  // store is emptied, unlike the unusable file, where the store stays.
  if (v.is_null()) return Map{};
  if (!v.is_object()) {
    logging::info("HALVO: state file {} left as it is: not a JSON object", path);
    return std::nullopt;
  }
  try {
    // Decoding goes into a map of its own, so an entry that throws halfway leaves no partly loaded
    // store behind.
    Map m;
    json::readValue(v, m);
    return m;
  } catch (const std::exception& e) {
    logging::info("HALVO: state file {} left as it is: {}", path, e.what());
    return std::nullopt;
  }
}
}  // namespace

void Relay::loadDisplayManifests() {
  std::vector<std::string> manifests;
  {
    std::lock_guard lk(displayMu);
    auto m = loadMap<std::map<std::string, precacheDisplayManifest>>(statePath(kDisplayManifestsFile));
    if (m) displayManifests = std::move(*m);
    // The texts are copied out so that learnFromLocalLinks runs after displayMu is released. They
    // are taken from the store and not from the file, so they are there also when the file was
    // unusable.
    for (const auto& [id, e] : displayManifests) manifests.push_back(e.Manifest);
  }
  for (const auto& m : manifests) learnFromLocalLinks(m);
}

void Relay::loadZoneKioskMenus() {
  std::lock_guard lk(zoneKioskMu);
  auto m = loadMap<std::map<std::string, precacheZoneKioskMenu>>(statePath(kZoneKioskMenusFile));
  if (m) zoneKioskMenus = std::move(*m);
}

void Relay::loadZoneLayouts() {
  std::lock_guard lk(layoutMu);
  auto m = loadMap<std::map<std::string, zoneLayout>>(statePath(kZoneLayoutFile));
  if (m) zoneLayouts = std::move(*m);
}

void Relay::loadZoneProgramIDs() {
  std::lock_guard lk(zoneProgramIDsMu);
  auto m = loadMap<std::map<std::string, std::vector<std::string>>>(statePath(kZoneProgramIDsFile));
  if (m) zoneProgramIDs = std::move(*m);
}

void Relay::loadCatalog() {
  std::vector<precacheManifestFile> files;
  {
    std::lock_guard lk(catalogMu);
    auto m = loadMap<std::map<std::string, std::map<std::string, programSnapshot>>>(statePath(kCatalogFile));
    if (m) catalog = std::move(*m);
    for (const auto& [z, progs] : catalog)
      for (const auto& [p, snap] : progs) {
        files.insert(files.end(), snap.Files.begin(), snap.Files.end());
        files.insert(files.end(), snap.WallSourceFiles.begin(), snap.WallSourceFiles.end());
      }
  }
  // Done after catalogMu is released, on copies of the file records; setCatalogEntry likewise
  // learns its sources outside that lock.
  for (const auto& f : files) learnMediaSource(f.Checksum, f.URL, f.Bytes);
}

void Relay::loadKioskState() {
  std::lock_guard lk(kioskMu);
  auto m = loadMap<std::map<std::string, localKioskOverride>>(statePath(kKioskStateFile));
  if (!m) return;
  kioskOverrides.clear();
  // Each override is held as a shared pointer to const, so a reader can keep using the one it got
  // after kioskMu is released, even if the map's entry is replaced meanwhile.
  for (auto& [id, o] : *m) kioskOverrides[id] = std::make_shared<const localKioskOverride>(std::move(o));
}

void Relay::loadWallTiles() {
  std::lock_guard lk(wallTilesMu);
  auto m = loadMap<std::map<std::string, precacheManifestFile>>(statePath(kWallTilesFile));
  if (m) wallTiles = std::move(*m);
}

// Each store is loaded on its own: loadMap turns an unusable file into "nothing", so one bad file
// does not keep the others from loading.
void Relay::loadState() {
  loadDisplayManifests();
  loadZoneKioskMenus();
  loadZoneLayouts();
  loadZoneProgramIDs();
  loadCatalog();
  loadKioskState();
  loadWallTiles();
}

void Relay::setDisplayManifest(const std::string& displayID, const std::string& zoneID, int slotNo,
                               const std::string& keyHash, const std::string& manifest) {
  // The lock is held through the save, here and in the setters below, so the files are written in
  // the order of the changes and an older map cannot overwrite a newer one. Each save writes the
  // whole map. Its result is not used: after a failed write, which saveLocalJSON logs, the new
  // entry still counts in memory.
  std::lock_guard lk(displayMu);
  displayManifests[displayID] = precacheDisplayManifest{zoneID, slotNo, keyHash, manifest};
  saveLocalJSON(statePath(kDisplayManifestsFile), json::Value(displayManifests));
}

void Relay::setZoneKioskMenu(const std::string& zoneID, bool hasKiosk, const std::string& kioskDisplayID,
                             const std::string& menu) {
  std::lock_guard lk(zoneKioskMu);
  // An empty menu is stored as the JSON text "null", the same text that comes back when the state
  // file is read without a menu.
  zoneKioskMenus[zoneID] = precacheZoneKioskMenu{hasKiosk, kioskDisplayID, menu.empty() ? "null" : menu};
  saveLocalJSON(statePath(kZoneKioskMenusFile), json::Value(zoneKioskMenus));
}

void Relay::setZoneLayout(const std::string& zoneID, const zoneLayout& l) {
  std::lock_guard lk(layoutMu);
  zoneLayouts[zoneID] = l;
  saveLocalJSON(statePath(kZoneLayoutFile), json::Value(zoneLayouts));
}

void Relay::setZoneProgramIDs(const std::string& zoneID, const std::vector<std::string>& ids) {
  // The zone's list is replaced, not merged: ids missing from the new list are gone from the zone.
  std::lock_guard lk(zoneProgramIDsMu);
  zoneProgramIDs[zoneID] = ids;
  saveLocalJSON(statePath(kZoneProgramIDsFile), json::Value(zoneProgramIDs));
}

void Relay::setCatalogEntry(const std::string& zoneID, const std::string& programID, const programSnapshot& p) {
  for (const auto& f : p.Files) learnMediaSource(f.Checksum, f.URL, f.Bytes);
  for (const auto& f : p.WallSourceFiles) learnMediaSource(f.Checksum, f.URL, f.Bytes);
  std::lock_guard lk(catalogMu);
  catalog[zoneID][programID] = p;
  saveLocalJSON(statePath(kCatalogFile), json::Value(catalog));
}

// Returns a copy, because a reference into the map could change under the caller once layoutMu is
// released.
std::optional<zoneLayout> Relay::zoneLayoutFor(const std::string& zoneID) {
  std::lock_guard lk(layoutMu);
  auto it = zoneLayouts.find(zoneID);
  if (it == zoneLayouts.end()) return std::nullopt;
  return it->second;
}

std::optional<programSnapshot> Relay::catalogEntry(const std::string& zoneID, const std::string& programID) {
  std::lock_guard lk(catalogMu);
  // find is used rather than [], which would add an empty zone to the catalog for each look-up
  // that misses.
  auto z = catalog.find(zoneID);
  if (z == catalog.end()) return std::nullopt;
  auto p = z->second.find(programID);
  if (p == z->second.end()) return std::nullopt;
  return p->second;
}

// The caller holds kioskMu. The overrides are copied out of their pointers into a plain map that
// can be encoded, and an empty pointer is left out of the file.
void Relay::saveKioskStateLocked() {
  std::map<std::string, localKioskOverride> plain;
  for (const auto& [id, o] : kioskOverrides)
    if (o) plain[id] = *o;
  saveLocalJSON(statePath(kKioskStateFile), json::Value(plain));
}

// The caller holds wallTilesMu, as the whole map is read here.
void Relay::saveWallTilesLocked() { saveLocalJSON(statePath(kWallTilesFile), json::Value(wallTiles)); }

std::shared_ptr<const localKioskOverride> Relay::activeLocalOverrideForZone(const std::string& zoneID,
                                                                            Clock::time_point t) {
  std::lock_guard lk(kioskMu);
  for (const auto& [id, o] : kioskOverrides)
    if (o && o->ZoneID == zoneID && !o->PendingStop && o->EndsAtUTC > t) return o;
  return nullptr;
}

}  // namespace velora::halvo
