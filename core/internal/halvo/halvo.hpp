#pragma once
// The on-site relay box: the one service object of relay mode, its caches
// and state files, the pairing client, and the handlers of the routes that
// the screens behind the box call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/http.hpp"
#include "httpclient/httpclient.hpp"
#include "hub/hub.hpp"
#include "json/json.hpp"
#include "protocol/protocol.hpp"

namespace velora::halvo {

using Clock = std::chrono::system_clock;
using Duration = std::chrono::milliseconds;

// ---- records of the caches and state files ----

// One live-cached answer of CORE.
struct cachedManifest {
  int status = 0;
  std::string body;  // the JSON text as it is served
  Clock::time_point fetched;
  bool forced = false;  // marked stale: not served while CORE answers
};

// The display-protocol records, under the names the relay's code uses.
using precacheManifestFile = protocol::ManifestFile;
using precachePlacement = protocol::ManifestPlacement;
using precacheScene = protocol::ManifestScene;
// A kiosk program as the relay keeps it.
using programSnapshot = protocol::ProgramSnapshot;

// One display's ready manifest; the members carry the field names.
struct precacheDisplayManifest {
  std::string ZoneID;
  int SlotNo = 0;
  std::string KeyHash;
  std::string Manifest;  // JSON text; embedded in the file as an object
  bool operator==(const precacheDisplayManifest&) const = default;
};
void to_json(json::Value& j, const precacheDisplayManifest& m);
void from_json(const json::Value& j, precacheDisplayManifest& m);

// One zone's kiosk menu; the members carry the field names.
struct precacheZoneKioskMenu {
  bool HasKiosk = false;
  std::string KioskDisplayID;
  std::string Menu = "null";  // JSON text as CORE sent it
  bool operator==(const precacheZoneKioskMenu&) const = default;
};
void to_json(json::Value& j, const precacheZoneKioskMenu& m);
void from_json(const json::Value& j, precacheZoneKioskMenu& m);

struct localCanvasSlot {
  int No = 0, Col = 0, Row = 0, ColSpan = 0, RowSpan = 0;
  bool operator==(const localCanvasSlot&) const = default;
};
struct localCanvas {
  int Columns = 0, Rows = 0;
  std::vector<localCanvasSlot> Slots;
  bool operator==(const localCanvas&) const = default;
};
struct zoneLayoutSlot {
  int SlotNo = 0;
  std::string Resolution;
  bool operator==(const zoneLayoutSlot&) const = default;
};
// A zone's canvas with the resolution of each slot.
struct zoneLayout {
  localCanvas Canvas;
  std::vector<zoneLayoutSlot> Slots;
  // The resolution of the first slot entry with that number; "" when none.
  std::string resolutionFor(int slotNo) const;
  bool operator==(const zoneLayout&) const = default;
};
void to_json(json::Value& j, const localCanvasSlot& s);
void from_json(const json::Value& j, localCanvasSlot& s);
void to_json(json::Value& j, const localCanvas& c);
void from_json(const json::Value& j, localCanvas& c);
void to_json(json::Value& j, const zoneLayoutSlot& s);
void from_json(const json::Value& j, zoneLayoutSlot& s);
void to_json(json::Value& j, const zoneLayout& l);
void from_json(const json::Value& j, zoneLayout& l);

// The members of a display's heartbeat that the relay keeps.
struct relayHeartbeat {
  std::string ManifestVersion;
  int SceneSeq = 0;
  std::string CacheStatus;
  std::int64_t FreeBytes = 0;
  std::string LastError;
  std::string Resolution;   // left out when empty
  std::string Orientation;  // left out when empty
  std::vector<std::string> Capabilities;  // left out when empty
};
void to_json(json::Value& j, const relayHeartbeat& h);
void from_json(const json::Value& j, relayHeartbeat& h);
struct storedHeartbeat {
  relayHeartbeat Beat;
  Clock::time_point Received;
};

// A kiosk choice made on the box (or a stop that CORE has not taken yet).
// Stored records are never changed; a new decision stores a new record.
struct localKioskOverride {
  std::string ZoneID;
  std::string ProgramID;
  std::string ProgramTitle;
  Clock::time_point StartedAtUTC;
  Clock::time_point EndsAtUTC;
  std::string DisplayKey;
  bool PendingStop = false;  // left out when false
};
void to_json(json::Value& j, const localKioskOverride& o);
void from_json(const json::Value& j, localKioskOverride& o);

// One media download in progress.
struct mediaFetchState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string err;  // empty: success
};

// The box's identity file.
struct pairedIdentity {
  std::string DeviceID;
  std::string Key;
};
void to_json(json::Value& j, const pairedIdentity& p);
void from_json(const json::Value& j, pairedIdentity& p);

// A set of texts whose insert-if-absent is one atomic step.
class ConcurrentSet {
 public:
  bool insert(const std::string& k);  // false when already present
  void erase(const std::string& k);
  bool contains(const std::string& k) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> keys_;
};

// A count of running tasks that can be waited for.
class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// ---- state files ----

inline constexpr std::string_view kDeviceFile = "halvo-device.json";
inline constexpr std::string_view kDisplayManifestsFile = "halvo-display-manifests.json";
inline constexpr std::string_view kZoneKioskMenusFile = "halvo-zone-kiosk-menus.json";
inline constexpr std::string_view kZoneLayoutFile = "halvo-zone-layout.json";
inline constexpr std::string_view kZoneProgramIDsFile = "halvo-zone-program-ids.json";
inline constexpr std::string_view kCatalogFile = "halvo-kiosk-catalog.json";
inline constexpr std::string_view kKioskStateFile = "halvo-kiosk-state.json";
inline constexpr std::string_view kWallTilesFile = "halvo-wall-tiles.json";

// Writes the value whole to path: a temporary file (mode 0600) in the same
// folder (created with mode 0755), written, synced, renamed over path, then
// the folder synced. A crash at any moment leaves the old file or the new
// one, never a part. An empty path does nothing. False (the cause logged)
// when any step failed; the old file then stays as it was.
bool saveLocalJSON(const std::string& path, const json::Value& value);
// Reads path into out. A missing file or an empty path is success with out
// left as it was; a file that cannot be read or decoded is logged once per
// path and gives false, and is left in place.
bool loadLocalJSON(const std::string& path, json::Value& out);

// ---- small shared operations ----

// The cache file name of a checksum: every ":" and "/" becomes "_".
std::string safeChecksum(std::string_view checksum);
// Lowercase hex SHA-256 of the key, as CORE keeps display keys.
std::string hashDisplayKeyLocal(std::string_view key);
// Sets "X-Velora-Live" to "true" or "false", replacing an earlier value.
void liveHeader(http::ResponseWriter& w, bool live);
// The relay's plain-text error answer.
void plainFail(http::ResponseWriter& w, int status, std::string_view message);
// One path segment percent-escaped (everything but unreserved characters).
std::string pathEscape(std::string_view s);
// A query value in form encoding (space as "+").
std::string queryEscape(std::string_view s);
// Whether a cache file name is "sha256_" and 64 hex digits.
bool validMediaName(std::string_view name);
// The one cache file name of a valid media name: its hex digits in lower
// case, as CORE writes checksums.
std::string canonicalMediaName(std::string_view name);
// Whether a path segment may be put into a call to CORE: not empty, ".", "..".
bool validSegment(std::string_view s);
// Decodes bytes to a JSON object; nothing when they are not one.
std::optional<json::Value> parseLastKnown(std::string_view body);
// The bytes with their "serverTime" set to now (UTC, up to nine fractional
// digits) when they are an object that has one; else unchanged.
std::string freshenServerTime(std::string_view body, Clock::time_point now);
// Instants as RFC 3339 in UTC: with up to nine fractional digits / whole seconds.
std::string rfc3339Nano(Clock::time_point t);
std::string rfc3339(Clock::time_point t);
std::optional<Clock::time_point> parseRFC3339(std::string_view s);

// The MIME types the system stores; a "mime" query outside these is ignored.
bool storedMediaType(std::string_view mime);

// ---- the relay ----

class Relay {
 public:
  // Makes the cache directory (with parents, mode 0755); throws
  // std::runtime_error "halvo cache dir: ..." when it cannot.
  static std::unique_ptr<Relay> New(std::string coreURL, std::string cacheDir);
  ~Relay();

  std::string CoreURL;   // without trailing "/"
  std::string CacheDir;  // media cache directory
  // Calls to CORE (no redirects followed) and media downloads.
  std::shared_ptr<httpclient::Client> Client;
  Duration ManifestCacheTTL{0};     // 0: 5 s
  Duration PreCacheInterval{0};     // 0: 300 s
  Duration WallTileCropTimeout{0};  // 0: 180 s
  Duration StreamStallTimeout{0};   // 0: 50 s
  // What the four durations above come to when they are not set.
  static constexpr Duration kDefaultManifestCacheTTL{5000};
  static constexpr Duration kDefaultPreCacheInterval{300000};
  static constexpr Duration kDefaultWallTileCropTimeout{180000};
  static constexpr Duration kDefaultStreamStallTimeout{50000};

  // The box's identity at CORE; empty while unpaired. Under deviceMu.
  std::string DeviceID;
  std::string DeviceKey;
  std::mutex deviceMu;

  // The relay's own hub for the local display streams.
  std::shared_ptr<hub::Hub> Hub;
  // State files live here; empty: none is read or written.
  std::string DataDir;

  std::mutex mu;  // guards cache and kioskCache
  std::map<std::string, cachedManifest> cache;       // displayID "|" key
  std::map<std::string, cachedManifest> kioskCache;  // displayID "|" key
  ConcurrentSet backgroundRefreshing;

  std::mutex displayMu;
  std::map<std::string, precacheDisplayManifest> displayManifests;
  std::mutex zoneKioskMu;
  std::map<std::string, precacheZoneKioskMenu> zoneKioskMenus;
  std::mutex heartbeatsMu;
  std::map<std::string, storedHeartbeat> heartbeats;
  std::mutex catalogMu;
  std::map<std::string, std::map<std::string, programSnapshot>> catalog;
  std::mutex kioskMu;
  std::map<std::string, std::shared_ptr<const localKioskOverride>> kioskOverrides;
  std::mutex layoutMu;
  std::map<std::string, zoneLayout> zoneLayouts;
  std::mutex zoneProgramIDsMu;
  std::map<std::string, std::vector<std::string>> zoneProgramIDs;

  std::string FfmpegPath;  // empty: "ffmpeg" on the search path
  ConcurrentSet wallTileGenerating;
  WaitGroup kioskForwardWG;
  std::mutex wallTilesMu;
  std::map<std::string, precacheManifestFile> wallTiles;
  std::mutex mediaFetchMu;
  std::map<std::string, std::shared_ptr<mediaFetchState>> mediaFetching;
  std::atomic<bool> coreOnline{true};
  std::function<void(int)> exitFunc;

  // Injectable for tests.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  Duration LiveCallTimeout{3000};        // foreground calls to CORE on a display's behalf
  Duration MediaStallTimeout{20000};     // a download without progress this long ends
  Duration OfflineRetryAfter{5000};      // "known offline" is tried again after this
  std::size_t MaxCoreBody = 16 << 20;    // bound on bodies read from CORE

  // ---- identity ----
  std::pair<std::string, std::string> identity();
  void setIdentity(const std::string& id, const std::string& key);
  void setHalvoAuth(httpclient::Request& req);
  // A live call to CORE for a screen's request, with the box identity, the
  // live time-out and the body bound: the answer, or nothing when CORE did
  // not answer whole (noted as a failure). An answer marks CORE online.
  std::optional<httpclient::Response> liveCallToCore(httpclient::Request req);
  // Every call to CORE reports here whether CORE answered. The first answer
  // after a call that got none ends the upstream stream's back-off pause
  // and starts the replay of the local kiosk records at once.
  void noteCoreAnswered();
  void noteCoreUnreachable();

  // ---- the live caches ----
  void invalidateCache();
  void markCacheStale(std::map<std::string, cachedManifest>& m);
  Duration manifestTTL() const;

  // The display-key check of local routes against a held key hash.
  static bool displayKeyMatches(std::string_view key, std::string_view keyHash);

  // ---- pre-cached stores (each writes its state file whole) ----
  std::string statePath(std::string_view name) const;
  void loadDisplayManifests();
  void loadZoneKioskMenus();
  void loadZoneLayouts();
  void loadZoneProgramIDs();
  void loadCatalog();
  void loadKioskState();
  void loadWallTiles();
  // Every state file, before the server listens.
  void loadState();
  void setDisplayManifest(const std::string& displayID, const std::string& zoneID, int slotNo,
                          const std::string& keyHash, const std::string& manifest);
  void setZoneKioskMenu(const std::string& zoneID, bool hasKiosk, const std::string& kioskDisplayID,
                        const std::string& menu);
  void setZoneLayout(const std::string& zoneID, const zoneLayout& l);
  void setZoneProgramIDs(const std::string& zoneID, const std::vector<std::string>& ids);
  void setCatalogEntry(const std::string& zoneID, const std::string& programID, const programSnapshot& p);
  std::optional<zoneLayout> zoneLayoutFor(const std::string& zoneID);
  std::optional<programSnapshot> catalogEntry(const std::string& zoneID, const std::string& programID);
  void saveKioskStateLocked();
  void saveWallTilesLocked();
  // The zone's local kiosk choice that is not a pending stop and ends after t.
  std::shared_ptr<const localKioskOverride> activeLocalOverrideForZone(const std::string& zoneID, Clock::time_point t);

  // ---- manifest relay ----
  void ServeManifest(http::ResponseWriter& w, http::Request& r, const std::string& displayID);
  void serveManifestLive(http::ResponseWriter& w, http::Request& r, const std::string& displayID,
                         const std::string& key);
  struct coreAnswer {
    int status = 0;
    std::string body;
  };
  std::optional<coreAnswer> fetchAndCacheManifest(const std::string& displayID, const std::string& key,
                                                  const std::string& liveKey);
  void refreshInBackground(const std::string& key, std::function<void()> work);
  // Waits for the background refreshes started so far (tests, shutdown).
  void waitBackground();

  // ---- media cache ----
  void ServeMedia(http::ResponseWriter& w, http::Request& r, const std::string& name);
  // Rewrites the file links of a decoded manifest into local media links
  // and learns each origin link for its checksum.
  void rewriteFileURLs(json::Value& manifest);
  // Records that CORE gave this origin link (and size, 0 unknown) for the checksum.
  void learnMediaSource(std::string_view checksum, std::string_view url, std::int64_t bytes);
  // Learns the origin links carried inside local media links of a manifest.
  void learnFromLocalLinks(std::string_view manifest);
  // Joins or starts the one download of the name; waits for it, or, given
  // the screen's request, until that screen leaves (the download runs on
  // for the others). Empty: success; else the error's text.
  std::string fetchAndCacheOnce(const std::string& name, const std::string& url,
                                http::Request* requester = nullptr);
  std::string fetchAndCache(const std::string& name, const std::string& url);
  void waitMedia();

  // ---- display routes the server hands to the relay ----
  void ServeHeartbeat(http::ResponseWriter& w, http::Request& r, const std::string& displayID);
  void ServeControlStream(http::ResponseWriter& w, http::Request& r, const std::string& displayID);
  void ServeKioskMenu(http::ResponseWriter& w, http::Request& r, const std::string& displayID);
  void ServeKioskSelect(http::ResponseWriter& w, http::Request& r, const std::string& displayID);
  void ServeKioskStop(http::ResponseWriter& w, http::Request& r, const std::string& displayID);
  void ServeNodeLogsUpload(http::ResponseWriter& w, http::Request& r, const std::string& displayID);
  void ServeNodeLogsBundle(http::ResponseWriter& w, http::Request& r);
  void ServeDisplayCatalog(http::ResponseWriter& w, http::Request& r, const std::string& displayID);

  // ---- upstream stream, local streams, heartbeats, warmer, readiness ----
  // Intervals and waits the tests shorten; production values by default.
  Duration LocalStreamPing{20000};    // "ping" on a local display stream
  // Connect and answer head of the upstream stream (the stall limit when shorter).
  Duration StreamHeadTimeout{20000};
  Duration RestartExitDelay{1000};    // between acknowledging a restart and exiting
  // The pause between upstream tries; false when stop was asked meanwhile.
  // Its token is also stopped when CORE answers another call after a failure:
  // the pause then ends early and the next try follows at once.
  std::function<bool(Duration, std::stop_token)> backoffSleep;

  // Starts the tasks of a paired box: check-ins every checkinInterval (0:
  // 60 s), the upstream control stream and the pre-cache warmer. They run
  // until the process ends.
  void StartPairedTasks(Duration checkinInterval);

  // Upstream control stream: reconnects until stop; one connection each.
  void RunControlStream(std::stop_token stop);
  bool streamOnce(std::stop_token stop);
  void dispatchUpstream(const std::string& event, const std::string& data);
  void ackJob(const std::string& jobID, const std::string& result);
  void handleRestartCommand(const std::string& jobID);



  // Heartbeats.
  void serveHeartbeatLive(http::ResponseWriter& w, http::Request& r, const std::string& displayID,
                          const std::string& body);
  std::map<std::string, relayHeartbeat> heartbeatsSnapshot();

  // Pre-cache warmer. Passes never overlap: a pass asked for while one runs
  // runs once more after it.
  void RunPreCacheWarmer(std::stop_token stop);
  void requestWarmPass();
  // A pass over one zone's display manifests, with the live time-out, ahead
  // of a full pass that waits; the local displays are told to reload when
  // the zone's stored manifests changed. Returns at once.
  void requestZoneWarm(const std::string& zoneID);
  void WarmOnce();
  void warmZone(const std::string& zoneID);
  // True when the zone's stored manifests changed. timeout: the limit of
  // the call to CORE (none: the Client's).
  bool warmZoneManifests(const std::string& zoneID, std::optional<Duration> timeout = std::nullopt);
  void warmZoneKioskMenu(const std::string& zoneID);
  void pruneDisplayManifestsForZone(const std::string& zoneID, const std::set<std::string>& seen);
  std::string ensureCached(const std::string& checksum, const std::string& url);  // "" on success
  // GET of a CORE path with the box identity; the decoded answer. Throws
  // std::runtime_error ("%s: status %d" for an answer other than 200).
  json::Value halvoGet(const std::string& path, std::optional<Duration> timeout = std::nullopt);
  // Waits until no warm pass runs or is asked for (tests).
  void waitWarmPasses();

  // Offline readiness.
  bool offlineReadySummary();
  bool isFullyCached(const std::string& zoneID, const std::string& programID, const programSnapshot& snap);
  bool wallPlacementFullyCached(const std::string& zoneID, const std::string& programID,
                                const precachePlacement& placement);
  // The recorded tile that a wall placement gives one canvas slot; nothing
  // when none is recorded.
  // ---- kiosks behind the box: menu, choices and stops, local overrides,
  // ---- manifests synthesized from the kiosk catalog ----

  // CORE's answer to a forwarded kiosk write.
  struct forwardedResponse {
    int status = 0;
    std::string body;
    std::string contentType;
  };
  using overrideRef = std::shared_ptr<const localKioskOverride>;

  // Longest kiosk choice the box plays or replays: one week.
  static constexpr std::int64_t kMaxKioskMinutes = 10080;
  // Pause between passes of the expiry watcher.
  Duration KioskWatchInterval{5000};

  // Whether a call to CORE is worth making now: CORE counts as reachable,
  // or the last failure is older than OfflineRetryAfter.
  bool coreWorthTrying();

  // Kiosk menu.
  void serveKioskMenuLive(http::ResponseWriter& w, http::Request& r, const std::string& displayID,
                          const std::string& key);
  std::optional<coreAnswer> fetchAndCacheKioskMenu(const std::string& displayID, const std::string& key,
                                                   const std::string& cacheKey);
  // Sets the menu object's "active" member from a local choice.
  static void injectActive(json::Value& menu, const localKioskOverride& o);

  // Local overrides: every change rewrites the state file under kioskMu.
  void setLocalKioskOverride(const std::string& displayID, overrideRef rec);
  void clearLocalKioskOverride(const std::string& displayID);
  // Removes the display's record only when it is this very record.
  bool clearIfStillCurrent(const std::string& displayID, const overrideRef& rec);
  std::map<std::string, overrideRef> kioskOverridesSnapshot();
  // The replay to CORE that runs on every upstream connect: pending stops
  // are sent even while CORE counts as unreachable, active choices are sent
  // with their remaining whole minutes, ended ones are dropped.
  void reconcileKioskOverrides();
  // Runs reconcileKioskOverrides on a task of its own; asked for while one
  // runs, it runs once more after it.
  void requestReconcile();
  // Whole minutes left of a choice for its replay: at least 1, at most a week.
  static std::int64_t replayMinutes(Clock::duration left);
  // True when CORE answered (the record is then settled).
  bool forwardStopAndComplete(const std::string& displayID, const overrideRef& rec, bool onlyWhenOnline);
  // POST to CORE's kiosk route "<displayID>/kiosk-select" or ".../kiosk-stop";
  // nothing when no answer came (or none was tried while offline).
  std::optional<forwardedResponse> forwardKioskWrite(const std::string& displayID, std::string_view route,
                                                     const std::string& key, bool onlyWhenOnline,
                                                     const std::optional<std::string>& body);
  void completeStopReconciliation(const std::string& displayID, const overrideRef& rec);
  void RunKioskOverrideExpiryWatcher(std::stop_token stop);
  void expireNaturallyEndedOverrides();
  // Tells the local displays to reload (the zone's among them).
  void notifyZoneReload(const std::string& zoneID);
  // A choice CORE refused (a background sync or a replay): the record ends,
  // unless a newer decision replaced it, and the zone reloads.
  void dropRefusedChoice(const std::string& displayID, const overrideRef& rec);
  // Whether a display manifest CORE gives for the zone shows a kiosk choice
  // that the box plays itself from its catalog, or one stopped on the LAN
  // that CORE has not taken yet: the warmer keeps the stored manifest then.
  bool manifestShowsLocalKioskChoice(const std::string& zoneID, const json::Value& manifest);

  // Kiosk choices and stops.
  // The display's zone when the key is known for it: by the pre-cached key
  // hash alone when the display has one, else by a live manifest answer for
  // this exact key, else by the display's local override record.
  std::optional<std::string> recoverZoneID(const std::string& displayID, const std::string& key);
  // Whether the zone's pre-cached kiosk menu names the display as the zone's
  // kiosk; nothing when the box holds no menu for the zone (CORE decides).
  std::optional<bool> isZoneKiosk(const std::string& zoneID, const std::string& displayID);
  bool serveLocalKioskSelectIfReady(http::ResponseWriter& w, const std::string& displayID, const std::string& key,
                                    const std::string& body);
  void serveOfflineKioskSelect(http::ResponseWriter& w, const std::string& displayID, const std::string& key,
                               const std::string& body);
  void setLocalOverrideFromCoreResponse(const std::string& displayID, const std::string& key,
                                        const std::string& body);
  static void writeForwardedResponse(http::ResponseWriter& w, const forwardedResponse& f);

  // Whether the cache holds the file of this checksum.
  bool mediaCached(std::string_view checksum) const;
  // ---- wall tiles, the display catalog and display logs ----
  // Temporary sources and outputs of video crops go here; empty: the
  // system's temporary directory.
  std::string WallTempDir;
  // The largest size a display's log file keeps (its oldest lines go first).
  std::uint64_t NodeLogMaxBytes = 8u << 20;

  // "zone|program|anchor|row|col"; the in-flight key of a wall has -1, -1.
  static std::string wallTileKey(const std::string& zoneID, const std::string& programID, int anchorSlot, int row,
                                 int col);
  void setWallTile(const std::string& key, const precacheManifestFile& f);
  std::optional<precacheManifestFile> wallTileFor(const std::string& key);
  // The recorded tile that the display in slot slotNo shows of the wall.
  std::optional<precacheManifestFile> resolveWallPlacementForSlot(const std::string& zoneID,
                                                                  const std::string& programID, int slotNo,
                                                                  const zoneLayout& layout,
                                                                  const precachePlacement& placement);

  // A key that does not match the pre-cached hash: while CORE counts as
  // reachable CORE decides, so a key rotated there works before the next
  // pass, and the zone is warmed again on its 200; otherwise 401.
  void servePrecachedKeyMismatch(http::ResponseWriter& w, const std::string& displayID, const std::string& key,
                                 const std::string& zoneID);

  std::mutex warmMu_;
  std::condition_variable warmCv_;
  bool warmRunning_ = false;
  bool warmPending_ = false;
  std::set<std::string> warmZonesPending_;  // zones asked for by requestZoneWarm
  void startWarmTask(std::set<std::string> first);
  std::mutex passMu_;  // held for a whole pass
  std::mutex zonesSeenMu_;
  std::optional<std::set<std::string>> zonesSeen_;  // the last zone list CORE gave
  // The manifest of one display while a local choice plays in its zone;
  // nothing (err set) when the zone's catalog lacks the program. A wall the
  // slot shows whose source is cached but whose tiles are not recorded is
  // cut first, in the calling task.
  std::optional<std::string> synthesizeManifest(const std::string& zoneID, int slotNo, const localKioskOverride& o,
                                                std::string* err = nullptr);
  static std::string synthesizedVersion(const json::Value& manifest);
  // Cuts and records the wall's tiles when any is missing; returns at once
  // when another task cuts the same wall. Records all tiles or none.
  void ensureWallTilesCached(std::stop_token stop, const std::string& zoneID, const std::string& programID,
                             const precachePlacement& placement, const precacheManifestFile& source,
                             const zoneLayout& layout);
  // Every wall of one cached kiosk program / of every kiosk program of a zone.
  void warmProgramWallTiles(std::stop_token stop, const std::string& zoneID, const std::string& programID,
                            const programSnapshot& snapshot);
  void warmWallTiles(const std::string& zoneID, std::stop_token stop = {});
  // Whether every wall of every kiosk program the zone lists has each tile
  // its displays show recorded and in the cache.
  bool wallTilesReady(const std::string& zoneID);
  // At start: removes the temporary crop files of processes that are gone
  // and the ".part" files in the cache directory.
  void sweepStaleFiles();
  static std::pair<int, int> wallTileDimensions(const zoneLayout& layout, const localCanvasSlot& anchor, int rows,
                                                int cols);
  static std::optional<std::pair<int, int>> parseResolution(std::string_view s);
  // The extension of a URL's path (".mp4", ".mov"), else fallback.
  static std::string extOf(std::string_view url, const std::string& fallback);

  std::vector<precacheManifestFile> filesForProgramSlot(const std::string& zoneID, const std::string& programID,
                                                        int slotNo);
  std::string nodeLogsDir() const;
  // The display's log file: the one it got first, else a new name.
  static std::string resolveNodeLogPath(const std::string& dir, const std::string& displayID,
                                        const std::string& label);
  static std::optional<Clock::time_point> logLineTimestamp(std::string_view line);
  // Drops lines stamped more than an hour before now, then the oldest lines
  // beyond maxBytes; rewritten through a temporary file.
  static void trimNodeLogFile(const std::string& path, Clock::time_point now, std::uint64_t maxBytes);

 private:
  Relay() = default;
  std::atomic<std::int64_t> lastFailureNs_{0};  // when a live call last failed
  std::atomic<bool> coreUnreachable_{false};     // the last call to CORE got no answer
  std::mutex upstreamWakeMu_;
  bool upstreamWoken_ = false;                   // since the current try began
  std::optional<std::stop_source> upstreamPause_;  // the back-off pause running now
  void wakeUpstream();
  std::mutex reconcileMu_;
  bool reconcileRunning_ = false;
  bool reconcileAgain_ = false;
  WaitGroup background_;
  WaitGroup downloads_;
  std::mutex sourcesMu_;
  struct mediaSource {
    std::set<std::string> urls;
    std::int64_t bytes = 0;
  };
  std::map<std::string, mediaSource> sources_;  // cache file name (lower case)
  std::optional<mediaSource> sourceFor(const std::string& name);
  std::string resolveURL(std::string_view url) const;
  void noteFailure();
};

// ---- pairing ----

class PairingClient {
 public:
  std::string CoreURL;
  std::string DataFile;  // empty: the identity is neither read nor saved
  std::string DeviceName;
  std::shared_ptr<httpclient::Client> Client;  // none: a 10-second client
  Duration PollInterval{0};                     // 0: 3 s
  Duration StartRetryFirst{4000};               // back-off of failed starts
  Duration StartRetryMax{60000};
  std::function<void(Relay&)> OnPaired;

  // Resumes a saved identity (OnPaired on this thread) or starts pairing on
  // a thread of its own; returns at once.
  void Run(Relay& relay);
  // Ends the pairing task and waits for it (tests).
  void Stop();
  ~PairingClient();

  std::optional<pairedIdentity> loadCached() const;
  bool saveCached(const std::string& deviceID, const std::string& key, std::string* err = nullptr) const;

 private:
  void pairInBackground(Relay& relay);
  struct startAnswer {
    std::string code, token;
  };
  startAnswer start();
  struct pollAnswer {
    std::string deviceID, key, status;
  };
  pollAnswer poll(const std::string& token);
  std::string base() const;
  bool sleepFor(Duration d);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread task_;
};

}  // namespace velora::halvo
