// The state files: the atomic writer and reader, and the pre-cached maps.
#include "halvo/state_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "halvo/media_cache.hpp"
#include "logging/logging.hpp"

namespace velora::halvo {

namespace fs = std::filesystem;

namespace {
bool syncDir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

template <class Map>
std::optional<Map> loadMap(const std::string& path, UnusableStateFiles& unusable) {
  auto v = loadStateObject(path, unusable);
  if (!v) return std::nullopt;
  if (v->is_null()) return Map{};
  try {
    Map m;
    json::readValue(*v, m);
    return m;
  } catch (const std::exception& e) {
    logging::info("HALVO: state file {} left as it is: {}", path, e.what());
    return std::nullopt;
  }
}

StoredManifestRef stored(precacheDisplayManifest rec) {
  auto s = std::make_shared<StoredManifest>();
  s->served = ServedManifest(rec.Manifest);
  s->record = std::move(rec);
  return s;
}
}  // namespace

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
  try {
    text = json::encode(value);
  } catch (const std::exception& e) {
    logging::info("HALVO: could not encode {}: {}", path, e.what());
    return false;
  }
  std::string tmpl = (dir / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail("create", errno);
  auto abandon = [&](const char* step) {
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
      if (errno == EINTR) continue;
      return abandon("write");
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon("fsync");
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
  if (!syncDir(dir)) return fail("fsync dir", errno);
  return true;
}

void sweepStateTempFiles(const std::string& dir) {
  if (dir.empty()) return;
  static constexpr std::string_view names[] = {kDeviceFile,         kDisplayManifestsFile, kZoneKioskMenusFile,
                                               kZoneLayoutFile,     kZoneProgramIDsFile,   kCatalogFile,
                                               kKioskStateFile,     kWallTilesFile};
  constexpr std::string_view tmp = ".tmp-";
  constexpr std::size_t suffix = 6;  // mkostemp's "XXXXXX"
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.empty() || n[0] != '.') continue;
    const std::string_view rest = std::string_view(n).substr(1);
    bool ours = false;
    for (auto name : names)
      ours = ours || (rest.size() == name.size() + tmp.size() + suffix && rest.starts_with(name) &&
                      rest.substr(name.size(), tmp.size()) == tmp);
    std::error_code rec;
    if (!ours || !it->is_regular_file(rec)) continue;
    fs::remove(it->path(), rec);
  }
}

void UnusableStateFiles::note(const std::string& path, std::string_view why) {
  std::lock_guard lk(mu_);
  if (paths_.insert(path).second) logging::info("HALVO: state file {} left as it is: {}", path, why);
}

bool loadLocalJSON(const std::string& path, json::Value& out, UnusableStateFiles& unusable) {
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
  if (!ok) unusable.note(path, why);
  return ok;
}

std::optional<json::Value> loadStateObject(const std::string& path, UnusableStateFiles& unusable) {
  json::Value v;
  if (!loadLocalJSON(path, v, unusable)) return std::nullopt;
  if (!v.is_null() && !v.is_object()) {
    logging::info("HALVO: state file {} left as it is: not a JSON object", path);
    return std::nullopt;
  }
  return v;
}

StateFiles::StateFiles(const Settings& settings, MediaCache& media) : settings_(settings), media_(media) {}

void StateFiles::load() {
  std::vector<std::string> manifests;
  {
    std::lock_guard lk(displayMu_);
    if (auto m = loadMap<std::map<std::string, precacheDisplayManifest>>(settings_.statePath(kDisplayManifestsFile),
                                                                         unusable_)) {
      displayManifests_.clear();
      for (auto& [id, e] : *m) {
        manifests.push_back(e.Manifest);
        displayManifests_[id] = stored(std::move(e));
      }
    } else {
      for (const auto& [id, e] : displayManifests_) manifests.push_back(e->record.Manifest);
    }
  }
  for (const auto& m : manifests) media_.learnFromLocalLinks(m);
  {
    std::lock_guard lk(menuMu_);
    if (auto m =
            loadMap<std::map<std::string, precacheZoneKioskMenu>>(settings_.statePath(kZoneKioskMenusFile), unusable_))
      zoneKioskMenus_ = std::move(*m);
  }
  {
    std::lock_guard lk(layoutMu_);
    if (auto m = loadMap<std::map<std::string, zoneLayout>>(settings_.statePath(kZoneLayoutFile), unusable_))
      zoneLayouts_ = std::move(*m);
  }
  {
    std::lock_guard lk(programsMu_);
    if (auto m = loadMap<std::map<std::string, std::vector<std::string>>>(settings_.statePath(kZoneProgramIDsFile),
                                                                          unusable_))
      zoneProgramIDs_ = std::move(*m);
  }
  std::vector<precacheManifestFile> files;
  {
    std::lock_guard lk(catalogMu_);
    using Catalog = std::map<std::string, std::map<std::string, programSnapshot>>;
    if (auto m = loadMap<Catalog>(settings_.statePath(kCatalogFile), unusable_)) catalog_ = std::move(*m);
    for (const auto& [z, progs] : catalog_)
      for (const auto& [p, snap] : progs) {
        files.insert(files.end(), snap.Files.begin(), snap.Files.end());
        files.insert(files.end(), snap.WallSourceFiles.begin(), snap.WallSourceFiles.end());
      }
  }
  for (const auto& f : files) media_.learnSource(f.Checksum, f.URL, f.Bytes);
  {
    std::lock_guard lk(tilesMu_);
    if (auto m =
            loadMap<std::map<std::string, precacheManifestFile>>(settings_.statePath(kWallTilesFile), unusable_))
      wallTiles_ = std::move(*m);
  }
}

// ---- display manifests ----

void StateFiles::saveDisplayManifestsLocked() {
  json::Value all = json::Value::object();
  for (const auto& [id, e] : displayManifests_) all[id] = json::Value(e->record);
  saveLocalJSON(settings_.statePath(kDisplayManifestsFile), all);
}

StoredManifestRef StateFiles::displayManifest(const std::string& displayID) const {
  std::shared_lock lk(displayMu_);
  return displayManifestLocked(displayID);
}

std::optional<StoredManifestRef> StateFiles::displayManifestIfFree(const std::string& displayID) const {
  std::shared_lock lk(displayMu_, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  return displayManifestLocked(displayID);
}

StoredManifestRef StateFiles::displayManifestLocked(const std::string& displayID) const {
  auto it = displayManifests_.find(displayID);
  return it == displayManifests_.end() ? nullptr : it->second;
}

std::vector<std::string> StateFiles::displayIDs() const {
  std::shared_lock lk(displayMu_);
  std::vector<std::string> out;
  for (const auto& [id, e] : displayManifests_) out.push_back(id);
  return out;
}

void StateFiles::setDisplayManifest(const std::string& displayID, const std::string& zoneID, int slotNo,
                                    const std::string& keyHash, const std::string& manifest) {
  auto e = stored(precacheDisplayManifest{zoneID, slotNo, keyHash, manifest});
  std::lock_guard lk(displayMu_);
  displayManifests_[displayID] = std::move(e);
  saveDisplayManifestsLocked();
}

bool StateFiles::replaceZoneManifests(const std::string& zoneID, std::map<std::string, precacheDisplayManifest> fresh,
                                      const std::set<std::string>& keepBody, const std::set<std::string>& seen) {
  std::lock_guard lk(displayMu_);
  bool changed = false;
  for (auto& [id, e] : fresh) {
    auto it = displayManifests_.find(id);
    if (it != displayManifests_.end() && keepBody.count(id)) e.Manifest = it->second->record.Manifest;
    if (it == displayManifests_.end() || !(it->second->record == e)) {
      displayManifests_[id] = stored(std::move(e));
      changed = true;
    }
  }
  for (auto it = displayManifests_.begin(); it != displayManifests_.end();) {
    if (it->second->record.ZoneID == zoneID && !seen.count(it->first)) {
      it = displayManifests_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) saveDisplayManifestsLocked();
  return changed;
}

void StateFiles::keepZones(const std::set<std::string>& listed) {
  {
    std::lock_guard lk(displayMu_);
    bool dropped = false;
    for (auto it = displayManifests_.begin(); it != displayManifests_.end();) {
      if (!listed.count(it->second->record.ZoneID)) {
        it = displayManifests_.erase(it);
        dropped = true;
      } else {
        ++it;
      }
    }
    if (dropped) saveDisplayManifestsLocked();
  }
  std::lock_guard lk(menuMu_);
  bool dropped = false;
  for (auto it = zoneKioskMenus_.begin(); it != zoneKioskMenus_.end();) {
    if (!listed.count(it->first)) {
      it = zoneKioskMenus_.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  if (dropped) saveLocalJSON(settings_.statePath(kZoneKioskMenusFile), json::Value(zoneKioskMenus_));
}

void StateFiles::noteZonesSeen(const std::set<std::string>& zones) {
  std::lock_guard lk(displayMu_);
  zonesSeen_ = zones;
}

std::optional<std::set<std::string>> StateFiles::zonesSeen() const {
  std::shared_lock lk(displayMu_);
  return zonesSeen_;
}

// ---- kiosk menus ----

std::optional<precacheZoneKioskMenu> StateFiles::zoneKioskMenu(const std::string& zoneID) const {
  std::lock_guard lk(menuMu_);
  auto it = zoneKioskMenus_.find(zoneID);
  if (it == zoneKioskMenus_.end()) return std::nullopt;
  return it->second;
}

void StateFiles::setZoneKioskMenu(const std::string& zoneID, bool hasKiosk, const std::string& kioskDisplayID,
                                  const std::string& menu) {
  std::lock_guard lk(menuMu_);
  zoneKioskMenus_[zoneID] = precacheZoneKioskMenu{hasKiosk, kioskDisplayID, menu.empty() ? "null" : menu};
  saveLocalJSON(settings_.statePath(kZoneKioskMenusFile), json::Value(zoneKioskMenus_));
}

void StateFiles::dropZoneKioskMenu(const std::string& zoneID) {
  std::lock_guard lk(menuMu_);
  if (zoneKioskMenus_.erase(zoneID) == 0) return;
  saveLocalJSON(settings_.statePath(kZoneKioskMenusFile), json::Value(zoneKioskMenus_));
}

std::optional<bool> StateFiles::isZoneKiosk(const std::string& zoneID, const std::string& displayID) const {
  std::lock_guard lk(menuMu_);
  auto it = zoneKioskMenus_.find(zoneID);
  if (it == zoneKioskMenus_.end()) return std::nullopt;
  return it->second.HasKiosk && it->second.KioskDisplayID == displayID;
}

// ---- layouts and kiosk programs ----

std::optional<zoneLayout> StateFiles::zoneLayoutFor(const std::string& zoneID) const {
  std::lock_guard lk(layoutMu_);
  auto it = zoneLayouts_.find(zoneID);
  if (it == zoneLayouts_.end()) return std::nullopt;
  return it->second;
}

void StateFiles::setZoneLayout(const std::string& zoneID, const zoneLayout& l) {
  std::lock_guard lk(layoutMu_);
  zoneLayouts_[zoneID] = l;
  saveLocalJSON(settings_.statePath(kZoneLayoutFile), json::Value(zoneLayouts_));
}

void StateFiles::dropZoneLayout(const std::string& zoneID) {
  std::lock_guard lk(layoutMu_);
  if (zoneLayouts_.erase(zoneID) == 0) return;
  saveLocalJSON(settings_.statePath(kZoneLayoutFile), json::Value(zoneLayouts_));
}

std::vector<std::string> StateFiles::zoneProgramIDs(const std::string& zoneID) const {
  std::lock_guard lk(programsMu_);
  auto it = zoneProgramIDs_.find(zoneID);
  return it == zoneProgramIDs_.end() ? std::vector<std::string>{} : it->second;
}

std::map<std::string, std::vector<std::string>> StateFiles::allZoneProgramIDs() const {
  std::lock_guard lk(programsMu_);
  return zoneProgramIDs_;
}

void StateFiles::setZoneProgramIDs(const std::string& zoneID, const std::vector<std::string>& ids) {
  std::lock_guard lk(programsMu_);
  zoneProgramIDs_[zoneID] = ids;
  saveLocalJSON(settings_.statePath(kZoneProgramIDsFile), json::Value(zoneProgramIDs_));
}

std::optional<programSnapshot> StateFiles::catalogEntry(const std::string& zoneID, const std::string& programID) const {
  std::lock_guard lk(catalogMu_);
  auto z = catalog_.find(zoneID);
  if (z == catalog_.end()) return std::nullopt;
  auto p = z->second.find(programID);
  if (p == z->second.end()) return std::nullopt;
  return p->second;
}

void StateFiles::setCatalogEntry(const std::string& zoneID, const std::string& programID, const programSnapshot& p) {
  for (const auto& f : p.Files) media_.learnSource(f.Checksum, f.URL, f.Bytes);
  for (const auto& f : p.WallSourceFiles) media_.learnSource(f.Checksum, f.URL, f.Bytes);
  std::lock_guard lk(catalogMu_);
  catalog_[zoneID][programID] = p;
  saveLocalJSON(settings_.statePath(kCatalogFile), json::Value(catalog_));
}

// ---- wall tiles ----

std::optional<precacheManifestFile> StateFiles::wallTileFor(const std::string& key) const {
  std::lock_guard lk(tilesMu_);
  auto it = wallTiles_.find(key);
  if (it == wallTiles_.end()) return std::nullopt;
  return it->second;
}

void StateFiles::setWallTile(const std::string& key, const precacheManifestFile& f) {
  std::lock_guard lk(tilesMu_);
  wallTiles_[key] = f;
  saveLocalJSON(settings_.statePath(kWallTilesFile), json::Value(wallTiles_));
}

void StateFiles::dropWallTile(const std::string& key) {
  std::lock_guard lk(tilesMu_);
  if (wallTiles_.erase(key) == 0) return;
  saveLocalJSON(settings_.statePath(kWallTilesFile), json::Value(wallTiles_));
}

std::size_t StateFiles::wallTileCount() const {
  std::lock_guard lk(tilesMu_);
  return wallTiles_.size();
}

void StateFiles::mediaNames(std::set<std::string>& out) const {
  const auto add = [&out](const std::string& checksum) {
    const std::string n = safeChecksum(checksum);
    if (validMediaName(n)) out.insert(canonicalMediaName(n));
  };
  {
    std::shared_lock lk(displayMu_);
    for (const auto& [id, e] : displayManifests_)
      if (e) MediaCache::namesInText(e->record.Manifest, out);
  }
  {
    std::lock_guard lk(catalogMu_);
    for (const auto& [zone, programs] : catalog_)
      for (const auto& [id, p] : programs) {
        for (const auto& f : p.Files) add(f.Checksum);
        for (const auto& f : p.WallSourceFiles) add(f.Checksum);
      }
  }
  std::lock_guard lk(tilesMu_);
  for (const auto& [key, f] : wallTiles_) add(f.Checksum);
}

}  // namespace velora::halvo
