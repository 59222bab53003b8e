// The relay box: its owners wired once, its tasks, and the routes it serves.
#include "halvo/box.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "config/config.hpp"
#include "halvo/mdns.hpp"
#include "halvo/routes.hpp"
#include "http/http.hpp"
#include "hub/hub.hpp"
#include "logging/logging.hpp"
#include "media/media.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::halvo {

namespace {
// Runs while settings_, the first member, is initialised, so a cache directory that cannot be made
// throws before any owner is built. The loop strips every trailing slash: a CoreURL ending in "//"
// loses both.
Settings prepared(Settings s) {
  while (!s.CoreURL.empty() && s.CoreURL.back() == '/') s.CoreURL.pop_back();
  if (!logging::mkdirAll(s.CacheDir, 0755))
    throw std::runtime_error("halvo cache dir: mkdir " + s.CacheDir + ": " + std::strerror(errno));
  // An exitFunc the caller has set is kept, so a caller can replace the real process exit.
  if (!s.exitFunc) {
    // Ends at once, without the shutdown steps: whatever supervises the box
    // starts it again.
    s.exitFunc = [](int status) {
      // std::_Exit does not flush stdio buffers, so without this the last buffered output could be
      // lost.
      std::fflush(nullptr);
      std::_Exit(status);
    };
  }
  return s;
}
}  // namespace

// Members are built in the order box.hpp declares them, not in the order of this list. Each owner
// is handed only members declared before it (tasks_ comes right after settings_), so moving a
// declaration in the header can hand an owner something not yet built.
Box::Box(Settings settings)
    : settings_(prepared(std::move(settings))),
      hub_(std::make_shared<hub::Hub>()),
      link_(settings_),
      media_(settings_, link_, tasks_),
      state_(settings_, media_),
      overrides_(settings_, state_.unusableFiles()),
      tiles_(settings_, state_, media_),
      catalog_(settings_, state_, media_, tiles_),
      warmer_(settings_, link_, state_, overrides_, media_, tiles_, *hub_, tasks_),
      road_(settings_, link_, state_, overrides_, media_, catalog_, warmer_, tasks_),
      kiosks_(settings_, link_, state_, overrides_, road_, catalog_, warmer_, *hub_, tasks_),
      upstream_(settings_, link_, *hub_, road_, kiosks_, warmer_),
      heartbeats_(settings_, link_, road_),
      checkins_(settings_, link_, heartbeats_, catalog_),
      logs_(settings_, road_),
      streams_(settings_, road_, *hub_) {
  // CORE answering again ends the upstream stream's back-off pause, and
  // what waits for CORE (the check-in with the held heartbeats, pending
  // stops, offline choices) goes out now.
  link_.onBackOnline([this] {
    upstream_.wake();
    checkins_.requestNow();
    // Waking the stream and the check-in happen either way; a reconcile is asked for only when the
    // box is paired and holds at least one local choice.
    if (!link_.paired() || overrides_.empty()) return;
    kiosks_.requestReconcile();
  });
  // What the cache keeps when it makes room: every file a cached manifest,
  // kiosk catalog or wall tile names.
  media_.setNamedFiles([this] {
    std::set<std::string> named;
    state_.mediaNames(named);
    road_.mediaNames(named);
    return named;
  });
  // Swept inside the constructor, before any of the start methods can be called, and after
  // prepared() has made the cache directory.
  sweepStaleFiles();
}

void Box::invalidateCaches() {
  road_.invalidate();
  kiosks_.invalidateMenus();
}

void Box::sweepStaleFiles() {
  tiles_.sweepTempFiles();
  media_.sweepPartFiles();
  sweepStateTempFiles(settings_.DataDir);
}

// The waits run one after the other, once each: work that starts in an owner after its own wait
// has returned is not waited for.
void Box::waitBackground() {
  road_.waitRefreshes();
  kiosks_.waitForwards();
  warmer_.waitPasses();
}

// Tasks capture this and use the owners, so they must end while every member is still alive.
// tasks_ is declared ahead of the owners and would otherwise be destroyed only after them.
Box::~Box() { stop(); }

void Box::loadState() {
  state_.load();
  overrides_.load();
}

// Also starts the link's probe. Nothing here checks for an earlier call, so a second one would add
// four more tasks.
void Box::startPairedTasks() {
  tasks_.start([this](std::stop_token stop) { checkins_.run(stop); });
  tasks_.start([this](std::stop_token stop) { upstream_.run(stop); });
  tasks_.start([this](std::stop_token stop) { warmer_.run(stop); });
  tasks_.start([this](std::stop_token stop) { link_.runProbe(stop); });
}

void Box::startExpiryWatcher() {
  tasks_.start([this](std::stop_token stop) { kiosks_.runExpiryWatcher(stop); });
}

// Every field and the OnPaired callback are set before Run, because pairing may go on after this
// method has returned and call back into the box from there.
void Box::startPairing(const std::string& deviceName) {
  pairing_ = std::make_unique<PairingClient>();
  pairing_->DataFile = settings_.DataDir.empty() ? "" : settings_.statePath(kDeviceFile);
  pairing_->DeviceName = deviceName;
  // After pairing (or resuming): check-ins, the upstream control stream
  // and the pre-cache warmer.
  pairing_->OnPaired = [this] {
    startPairedTasks();
    logging::info("HALVO: reporting liveness/cache size to CORE every {}",
                  timeutil::durationText(settings_.checkinInterval()));
  };
  pairing_->Run(link_);
}

// mdns_ is assigned only once StartMdns has returned, so after a failure it stays null and stop()
// skips it.
void Box::startMdns(const std::string& name) {
  try {
    mdns_ = StartMdns(name);
    logging::info("HALVO: advertising {} on the LAN", name);
  } catch (const std::exception& e) {
    logging::info("HALVO: mDNS did not start (a manual LAN IP in the kiosk link still works): {}", e.what());
  }
}

// Pairing is stopped ahead of the task group because its OnPaired callback starts tasks in that
// group. Both pointers may be null, as in a box from newBox that was never started. They are not
// reset here, and the destructor calls stop() again after an explicit call, so each of these calls
// must bear repeating.
void Box::stop() {
  if (mdns_) mdns_->close();
  if (pairing_) pairing_->Stop();
  tasks_.stop();
}

namespace {
constexpr std::size_t kMinNodeLogsToken = 16;

// A relay duration setting in seconds: that many when 1 or more, else 0
// (the relay's default).
Duration relaySeconds(std::int64_t setting) {
  if (setting < 1) return Duration(0);
  // Held to what a duration in nanoseconds can hold (about 292 years).
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max() / 1000000000;
  // Turning seconds into nanoseconds multiplies by 1,000,000,000, which would overflow for large
  // settings. The limit comes to 9,223,372,036 seconds: a setting of 30 stays 30 s, one of
  // 10,000,000,000 is cut to the limit.
  return std::chrono::seconds(std::min(setting, most));
}

// Settings store 0 for "use the default", so the log shows the fallback in its place.
std::string durationText(Duration d, Duration fallback) {
  return timeutil::durationText(d.count() > 0 ? d : fallback);
}

Settings settingsOf(const config::Config& cfg) {
  Settings s;
  s.CoreURL = cfg.CoreURL;
  s.CacheDir = cfg.RelayCacheDir;
  s.DataDir = cfg.DataDir;
  s.FfmpegPath = cfg.FfmpegPath;
  // A setting below 1 leaves the relay's default in place.
  s.ManifestCacheTTL = relaySeconds(cfg.RelayManifestCacheTTLSec);
  s.PreCacheInterval = relaySeconds(cfg.RelayPreCacheIntervalSec);
  s.WallTileCropTimeout = relaySeconds(cfg.RelayWallTileCropTimeoutSec);
  s.StreamStallTimeout = relaySeconds(cfg.RelayStreamStallTimeoutSec);
  s.CheckinInterval = relaySeconds(cfg.RelayCheckinIntervalSec);
  // Mebibytes become bytes by a shift of 20 bits: 512 gives 536,870,912. Capping at 2^40 first
  // keeps the result within 2^60, and the test above zero keeps a negative setting from turning
  // into a huge unsigned one.
  if (cfg.RelayCacheMaxMB > 0)
    s.MediaCacheMaxBytes = std::min<std::uint64_t>(static_cast<std::uint64_t>(cfg.RelayCacheMaxMB), 1ull << 40) << 20;
  s.MaxImagePixels = media::pixelBudget(cfg.MaxImagePixels);
  if (cfg.RelayNodeLogsMaxMB >= 1)  // up to 1 PiB
    s.NodeLogTotalMaxBytes = static_cast<std::uint64_t>(std::min<std::int64_t>(cfg.RelayNodeLogsMaxMB, 1 << 30)) << 20;
  if (!cfg.RelayNodeLogsToken.empty()) {
    // Guessed over the LAN otherwise: a token of a few characters is refused.
    if (cfg.RelayNodeLogsToken.size() < kMinNodeLogsToken)
      throw std::runtime_error(fmt::format("VELORA_RELAY_NODE_LOGS_TOKEN must be at least {} characters long",
                                           kMinNodeLogsToken));
    // Settings carry only the hash. When no token is configured it stays empty, which wire()
    // reports as the bundle not being served.
    s.NodeLogsTokenHash = hashDisplayKeyLocal(cfg.RelayNodeLogsToken);
  }
  return s;
}
}  // namespace

// Only builds the box: reading the state files and starting tasks are left to the caller.
std::unique_ptr<Box> newBox(std::string coreURL, std::string cacheDir) {
  Settings s;
  s.CoreURL = std::move(coreURL);
  s.CacheDir = std::move(cacheDir);
  return std::make_unique<Box>(std::move(s));
}

std::unique_ptr<Box> wire(const config::Config& cfg) {
  // A node-log token of 1 to 15 characters throws from settingsOf, before the box exists or its
  // cache directory is made.
  auto box = std::make_unique<Box>(settingsOf(cfg));
  const Settings& s = box->settings();
  // Comes before pairing and the expiry watcher start, so their tasks find the state files already
  // read.
  box->loadState();
  logging::info(
      "HALVO relay: core={} cache={} manifest-ttl={} precache-interval={} wall-tile-crop-timeout={} "
      "stream-stall-timeout={} cache-max={} MiB",
      cfg.CoreURL, s.CacheDir, durationText(s.ManifestCacheTTL, Settings::kDefaultManifestCacheTTL),
      durationText(s.PreCacheInterval, Settings::kDefaultPreCacheInterval),
      durationText(s.WallTileCropTimeout, Settings::kDefaultWallTileCropTimeout),
      durationText(s.StreamStallTimeout, Settings::kDefaultStreamStallTimeout), s.mediaCacheMaxBytes() >> 20);
  logging::info("HALVO: display logs keep at most {} MiB in all; {}", s.NodeLogTotalMaxBytes >> 20,
                s.NodeLogsTokenHash.empty() ? "their bundle is not served (no VELORA_RELAY_NODE_LOGS_TOKEN)"
                                            : "their bundle needs the node-log token");
  char host[256] = {};
  // The buffer starts zeroed and its last byte is never offered, so a cut-off name is still
  // terminated. On failure the device name is empty.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  box->startPairing(host);
  // The LAN advertisement; the box serves on without it.
  if (cfg.RelayMdnsDisable) {
    logging::info("HALVO: mDNS advertisement switched off");
  } else {
    box->startMdns(cfg.RelayMdnsName.empty() ? config::kDefaultMdnsName : cfg.RelayMdnsName);
  }
  // Not one of the paired tasks: local choices run out on a box that has not paired too.
  box->startExpiryWatcher();
  return box;
}

// ---- the routes the route table hands over ----

namespace routes {
void manifest(Box& box, http::ResponseWriter& w, http::Request& r) {
  box.road().serve(w, r, r.pathValue("displayId"));
}
// Returns an empty function when the road holds no answer for this display and key, so the caller
// must test it before calling. The answer is moved into the returned function, which uses neither
// the box nor the first request afterwards.
std::function<void(http::ResponseWriter&, http::Request&)> heldManifest(Box& box, const http::Request& r) {
  auto held = box.road().held(r.pathValue("displayId"), r.header("X-Display-Key"));
  if (!held) return {};
  return [a = std::move(*held)](http::ResponseWriter& w, http::Request&) { ManifestRoad::answer(w, a); };
}
void heartbeat(Box& box, http::ResponseWriter& w, http::Request& r) {
  box.heartbeats().serve(w, r, r.pathValue("displayId"));
}
void controlStream(Box& box, http::ResponseWriter& w, http::Request& r) {
  box.streams().serve(w, r, r.pathValue("displayId"));
}
void kioskMenu(Box& box, http::ResponseWriter& w, http::Request& r) {
  box.kiosks().serveMenu(w, r, r.pathValue("displayId"));
}
void kioskSelect(Box& box, http::ResponseWriter& w, http::Request& r) {
  box.kiosks().serveSelect(w, r, r.pathValue("displayId"));
}
void kioskStop(Box& box, http::ResponseWriter& w, http::Request& r) {
  box.kiosks().serveStop(w, r, r.pathValue("displayId"));
}
void media(Box& box, http::ResponseWriter& w, http::Request& r) { box.media().serve(w, r, r.pathValue("checksum")); }
void nodeLogsUpload(Box& box, http::ResponseWriter& w, http::Request& r) {
  box.logs().serveUpload(w, r, r.pathValue("displayId"));
}
void nodeLogsBundle(Box& box, http::ResponseWriter& w, http::Request& r) { box.logs().serveBundle(w, r); }
void displayCatalog(Box& box, http::ResponseWriter& w, http::Request& r) {
  box.catalog().serve(w, r, r.pathValue("displayId"));
}
}  // namespace routes

}  // namespace velora::halvo
