#pragma once
// The domain service: the one object through which the organisation model
// (sites, zones, displays, programs, media, schedules, kiosks, operator
// jobs, pairing, relay boxes, organisation settings) is read and changed.
// Every operation works on the PostgreSQL tables with SQL of its own.
//
// Habits every operation keeps:
// - each statement that reads or changes an organisation's row names both
//   the row's key and the organisation, so another organisation's row looks
//   like a missing one (NotFound); device lookups (display key, pairing
//   token, relay-box key) find the row first and then prove the key;
// - changes of more than one statement run in one pg::Tx, rolled back on
//   every early return;
// - structured columns are JSON texts written by json::encode and decoded on
//   every read (a stored value that does not decode fails the read);
// - creation times and expiries come from `now`.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "domain/canvas.hpp"
#include "domain/media.hpp"
#include "domain/wall_tiles.hpp"
#include "domain/org_settings.hpp"
#include "domain/sites_zones.hpp"
#include "domain/gallery.hpp"
#include "domain/displays.hpp"
#include "domain/pairing.hpp"
#include "domain/program_doc.hpp"
#include "domain/schedule_rules.hpp"
#include "domain/schedules.hpp"
#include "domain/relay_boxes.hpp"
#include "domain/operator_jobs.hpp"
#include "domain/manifests.hpp"
#include "domain/manifest_cache.hpp"
#include "domain/heartbeats.hpp"
#include "domain/kiosk.hpp"
#include "httpclient/httpclient.hpp"
#include "moderation/moderation.hpp"
#include "pg/batched_reads.hpp"
#include "pg/pg.hpp"
#include "s3/s3.hpp"
#include "timeutil/timeutil.hpp"
#include "text/random.hpp"

namespace velora::domain {

// A refusal a person can correct; the message is one English sentence in
// lower case and is shown to the user as it stands.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(const std::string& msg) : std::runtime_error(msg), Msg(msg) {}
  std::string Msg;
};

// A refusal because other records still depend on the one addressed (a
// relay box still serving a zone); answered 409 with the message, which is
// shown to the user as it stands.
class Conflict : public ValidationError {
 public:
  using ValidationError::ValidationError;
};

// No row of the caller's organisation, or an update that changed nothing.
// what() is "not found" or "not found: <what>" (NotFound("zone")).
class NotFound : public std::runtime_error {
 public:
  NotFound() : std::runtime_error("not found") {}
  explicit NotFound(std::string_view what) : std::runtime_error("not found: " + std::string(what)) {}
};

// A device key, relay-box key or pairing token that matches nothing.
class Unauthorized : public std::runtime_error {
 public:
  Unauthorized() : std::runtime_error("unauthorized") {}
};

// "<prefix>_" followed by 16 lowercase hex digits from 8 random bytes.
using text::newID;

// Read-only value sets shared by the operations that check input.
extern const std::set<std::string, std::less<>> validFits;               // placement fit
extern const std::set<std::string, std::less<>> validEmptySlotPolicies;  // program documents
extern const std::set<std::string, std::less<>> validTransitions;        // scene transitions
// Known recurrences and whether a plain schedule may use them ("grid" is
// known but not accepted).
extern const std::map<std::string, bool, std::less<>> validRecurrences;
// Operator job action -> the capability a display must report.
extern const std::map<std::string, std::string, std::less<>> jobActionCapabilities;
extern const std::regex hexColorPattern;  // "#" and six hex digits of either case
extern const std::regex checksumPattern;  // "sha256:" and 64 lowercase hex digits

bool acceptedRecurrence(std::string_view r);
bool isHexColor(std::string_view s);
bool isChecksum(std::string_view s);

// Judges a new media item. Implementations never see the row stored first.
class Moderator {
 public:
  virtual ~Moderator() = default;
  // The status ("pending", "approved" or "blocked") and note for the item
  // about to be stored (ID, OrgID and CreatedAt already set). Throws to stop
  // the item from being stored.
  virtual moderation::Verdict Submit(std::string_view orgID, const Media& m) = 0;
};

// Every item waits for a person: "pending", "waiting for human review".
class ManualReview final : public Moderator {
 public:
  moderation::Verdict Submit(std::string_view orgID, const Media& m) override;
};

// The automatic moderator behind the Moderator interface.
class RekognitionModerator final : public Moderator {
 public:
  explicit RekognitionModerator(std::shared_ptr<moderation::Rekognition> r) : rek_(std::move(r)) {}
  moderation::Verdict Submit(std::string_view orgID, const Media& m) override;

 private:
  std::shared_ptr<moderation::Rekognition> rek_;
};

namespace testsupport {
struct ServiceTestPeer;
}  // namespace testsupport

// The public operations are the ones the HTTP handlers, the relay and the
// entry point call; the steps they share among themselves are private.
struct HeartbeatReceipt;
struct ForwardingBox;
struct PostedHeartbeat;
class HeartbeatWrites;

class Service {
 public:
  // Every operation works on `db`; new media items are judged by
  // `moderator`; creation times and expiries come from `now`; wall tiles are
  // uploaded with the storage settings `s3cfg` (empty: tiles cannot be made);
  // an image source of more than maxImagePixels pixels is not cut.
  Service(std::shared_ptr<pg::Pool> db, std::shared_ptr<Moderator> moderator,
          std::function<timeutil::Instant()> now, s3::Config s3cfg,
          std::uint64_t maxImagePixels = 100'000'000);

  // ---- media and review ----
  // Records a new item: name trimmed, type, file URL and checksum checked; an
  // item the organisation already has under this checksum is returned as it is
  // stored (created false) without asking the moderator. ID, OrgID, CreatedAt
  // and the moderation fields of `m` are replaced. UsedIn is not filled.
  CreatedMedia CreateMedia(std::string_view orgID, Media m);
  // Every item of the organisation (wall tiles too), newest first, each with
  // UsedIn filled; empty when there is none (the API writes null then).
  std::vector<Media> ListMedia(std::string_view orgID);
  // One item with UsedIn filled; NotFound when the organisation has no such item.
  Media GetMedia(std::string_view orgID, std::string_view mediaID);
  // A person's decision ("approved" or "blocked", the latter with a note);
  // blocking sends every program that places the item back to draft for
  // review. Returns the item as GetMedia reads it afterwards.
  Media ReviewMedia(std::string_view orgID, std::string_view mediaID, std::string_view decision,
                    std::string_view note);

  // ---- zone layout for relay boxes ----
  // The zone's canvas with each slot's resolution (default "1920x1080").
  ZoneLayout ZoneLayoutForHalvo(std::string_view orgID, std::string_view zoneID);

  // ---- video-wall tile generations ----
  // Where this service and its copies run their generations from now on:
  // the process's task group, which stops and joins them. Until then (and
  // once it refuses) a missing tile starts none and stays missing.
  void runWallTileGenerationsIn(TaskStarter start);

  // ---- organisation settings and labels ----
  // (Inside Service the name Labels is the operation; the map type is domain::Labels.)

  // The organisation's profile ("generic" until one is chosen) with its
  // overrides merged in; NotFound for an unknown organisation.
  Profile Labels(std::string_view orgID);
  // Replaces the overrides entirely (words stored as given; an empty word keeps
  // the profile's). Only the four terms, words of at most 40 bytes.
  void SetLabelOverrides(std::string_view orgID, const domain::Labels& overrides);
  // Chooses the organisation's label profile; empty goes back to "generic".
  // An unknown profile is a ValidationError.
  void SetLabelProfile(std::string_view orgID, std::string_view profileID);
  bool ShowDebugOverlay(std::string_view orgID);
  void SetShowDebugOverlay(std::string_view orgID, bool show);
  // Empty when none is set.
  std::string DefaultCoverMediaID(std::string_view orgID);
  // An approved media item of the organisation, or empty to clear.
  void SetDefaultCoverMediaID(std::string_view orgID, std::string_view mediaID);

  // ---- sites and zones ----
  // Lists are ordered by creation time, then ID; an empty list means none
  // (which the API writes as null). A missing row, or one of another
  // organisation, throws NotFound. Zones are read with scanZone / zoneColumns
  // (sites_zones.hpp).

  // Uses the site's Name, Address and Timezone (empty means "UTC").
  Site CreateSite(std::string_view orgID, const Site& site);
  std::vector<Site> ListSites(std::string_view orgID);
  Site GetSite(std::string_view orgID, std::string_view siteID);
  // Changes name and time zone (the address stays); returns the stored site.
  Site UpdateSite(std::string_view orgID, std::string_view siteID, std::string_view name, std::string_view timezone);
  // Refused while the site has zones.
  void DeleteSite(std::string_view orgID, std::string_view siteID);

  Zone CreateZone(std::string_view orgID, std::string_view siteID, std::string_view name,
                  const std::vector<std::string>& tags, const Canvas& canvas);
  // All zones of the organisation, or of one site when siteID is not empty.
  std::vector<Zone> ListZones(std::string_view orgID, std::string_view siteID = {});
  Zone GetZone(std::string_view orgID, std::string_view zoneID);
  // Changes name and tags only.
  Zone UpdateZone(std::string_view orgID, std::string_view zoneID, std::string_view name,
                  const std::vector<std::string>& tags);
  // Refused while a display is bound or the zone has programs; unbound display
  // rows (and their heartbeats) are deleted with the zone.
  void DeleteZone(std::string_view orgID, std::string_view zoneID);
  // Stores a new canvas (unless it is the same layout) and sends every program
  // of the zone back to review as a draft.
  Zone ReplaceCanvas(std::string_view orgID, std::string_view zoneID, const Canvas& canvas);

  // ---- zone gallery settings ----
  // Checks a whole new set of gallery settings (every member replaces the
  // stored one) and stores it; returns the zone as stored afterwards. Throws
  // ValidationError for the first check that fails, NotFound for an unknown
  // zone of the organisation.
  Zone SetGallerySettings(std::string_view orgID, std::string_view zoneID, const GallerySettings& g);

  // ---- displays and display keys ----
  // The display with that ID, whatever its organisation, when `key` is its
  // current key; Unauthorized otherwise (unknown, unbound, empty or wrong key).
  // A failed read of the database throws its own error, never Unauthorized.
  Display DisplayForKey(std::string_view displayID, std::string_view key);
  // DisplayForKey with the organisation's manifest change counter, read in the
  // same statement, for DisplayManifest. While the change feed listens, a
  // row read before answers from memory (no statement) until the feed tells
  // of a change of its organisation.
  KeyedDisplay CheckDisplayKey(std::string_view displayID, std::string_view key);
  // What the change feed tells of the manifest change counters (wired to the
  // feed's watch of kManifestChannel); shared by copies of the service.
  const std::shared_ptr<ManifestWatch>& ManifestFeed() const { return manifestWatch; }
  // A change made here to what the organisation's display manifests are
  // built from, committed: the rows held in memory for it are read again
  // (before the feed tells of it), so that a push that follows is answered
  // with the change.
  void ManifestsChangedHere(std::string_view orgID) { manifestWatch->changed(orgID); }
  // Binds a device to a slot (a new key in DeviceKey), or unbinds the slot
  // when deviceID is empty. ValidationError for a slot off the canvas or a bad
  // orientation; NotFound for a missing zone or another organisation's row.
  Display BindDisplay(std::string_view orgID, std::string_view zoneID, int slotNo, std::string_view deviceID,
                      std::string_view resolution, std::string_view orientation);
  // The zone's displays in slot order, bound or not; empty when the zone has
  // none (null in JSON). NotFound for a missing zone.
  std::vector<Display> ListDisplays(std::string_view orgID, std::string_view zoneID);
  // The zone's displays in slot order with their key hashes; an unknown zone
  // gives an empty list.
  std::vector<HalvoDisplaySync> ListDisplaysForHalvoSync(std::string_view orgID, std::string_view zoneID);
  // Sets resolution and orientation of a slot, creating an unbound display
  // when the slot has no row yet.
  Display SetDisplaySettings(std::string_view orgID, std::string_view zoneID, int slotNo,
                             std::string_view resolution, std::string_view orientation);
  // Sets both intervals (0 = the player's default); NotFound when the slot has
  // no row.
  Display SetDisplaySyncIntervals(std::string_view orgID, std::string_view zoneID, int slotNo,
                                  int syncIntervalSec, int heartbeatSec);
  // Replaces the key of a bound display (the new key in DeviceKey).
  Display RotateDisplayKey(std::string_view orgID, std::string_view zoneID, int slotNo);

  // ---- display pairing ----
  // Makes a new code for a screen (device name trimmed) with its token and
  // expiry; after five failed inserts the last database error is thrown.
  PairingStart StartPairing(std::string_view deviceName);
  // Claims a code (trimmed, upper-cased) for a zone slot and binds the display.
  // ValidationError for an unknown, expired or already claimed code, and the
  // bind's own refusals.
  Display ClaimPairing(std::string_view orgID, std::string_view zoneID, std::string_view code, int slotNo);
  // The screen's poll with its pairing token; Unauthorized for an unknown token.
  PairingPoll PollPairing(std::string_view token);
  // Removes the display and relay-box pairing codes that expired unclaimed
  // more than kUnclaimedPairingKept ago (the starts need no credential);
  // how many went. The pairing sweeper calls it.
  std::size_t RemoveExpiredPairings();

  // ---- program store ----
  // A program of another organisation is NotFound everywhere. Refusals are
  // ValidationError with the message shown to the user.

  // A draft in the zone: one 10-second "cut" scene without placements, loop
  // on, policy "blank", the zone's slot count. NotFound for an unknown zone.
  Program CreateProgram(std::string_view orgID, std::string_view zoneID, std::string_view title);
  // The zone's programs by creation time, then ID, without scenes (Scenes is
  // unset). NotFound for an unknown zone.
  std::vector<Program> ListPrograms(std::string_view orgID, std::string_view zoneID);
  // The program with its scenes (by seq) and their placements (by slot number).
  Program GetProgram(std::string_view orgID, std::string_view programID);
  // Normalises and validates the document against the home zone's canvas,
  // checks that its media and cover exist and are approved, and replaces the
  // stored document; the program becomes a draft (its review flag is kept).
  Program SaveProgram(std::string_view orgID, std::string_view programID, ProgramDoc doc);
  // Refused while the program needs review or a placement has no content.
  Program PublishProgram(std::string_view orgID, std::string_view programID);
  // Clears the review flag; the status stays.
  Program ConfirmReview(std::string_view orgID, std::string_view programID);
  // A new draft " (copy)" in a zone of the same layout (the home zone too).
  Program CopyProgram(std::string_view orgID, std::string_view programID, std::string_view targetZoneID);
  // The home zone and every zone that schedules it, has it as default program
  // or among its idle programs; sorted.
  std::vector<std::string> ProgramAssignedZones(std::string_view orgID, std::string_view programID);
  // The home zone and every zone of the same layout, in ListZones order.
  std::vector<Zone> EligibleZones(std::string_view orgID, std::string_view programID);
  // Refused while the program is its home zone's default or idle program or
  // is scheduled anywhere; scenes and placements go with it.
  void DeleteProgram(std::string_view orgID, std::string_view programID);

  // ---- schedule entries and occurrences ----
  // Refusals are ValidationError with the message shown to the user; a zone,
  // program or entry missing from the organisation is NotFound.

  // Stores the entry with its occurrences over the next 90 days in one
  // transaction; a clash with an occurrence of the same kind is refused naming
  // the other program. With a grid the entry is a "schedule" grid entry
  // whatever the kind; an override is always a one-off and an empty start means
  // the current minute. endsAtPrecise is stored for kiosk choices.
  Entry CreateEntry(std::string_view orgID, std::string_view zoneID, std::string_view kind,
                    std::string_view programID, std::string_view startsLocal, std::string_view endsLocal,
                    std::string_view recurrence, std::string_view untilDate,
                    const std::optional<GridSpec>& grid = std::nullopt,
                    std::optional<timeutil::Instant> endsAtPrecise = std::nullopt);
  // The zone's entries, newest first (empty when none). NotFound for an
  // unknown zone.
  std::vector<Entry> ListEntries(std::string_view orgID, std::string_view zoneID);
  // Deletes the entry with its occurrences; returns its zone ID.
  std::string DeleteEntry(std::string_view orgID, std::string_view entryID);
  // Sets the zone's default program (an empty ID clears it); returns the zone.
  Zone SetDefaultProgram(std::string_view orgID, std::string_view zoneID, std::string_view programID);
  // Switches a grid entry off (its occurrences are deleted) or on (expanded
  // again from now); returns the entry as listed.
  Entry SetEntryEnabled(std::string_view orgID, std::string_view entryID, bool on);
  // One extension pass: every active, enabled, repeating or grid entry whose
  // horizon is short of now + 90 days is expanded up to it, each in its own
  // transaction under the entry's row lock. Passes of several processes may
  // meet: an entry whose horizon has moved since it was listed (or that was
  // switched off or removed) is skipped. An entry whose new occurrences
  // overlap another entry's is marked "conflict"; any other failure leaves it
  // to the next pass. Stops between entries once stop is requested. Throws
  // only when the candidates can't be read.
  void ExtendSchedules(std::stop_token stop = {});
  // Runs ExtendSchedules every `every` (first pass one interval after the
  // start) until stop is requested; meant for a thread of its own, e.g.
  // std::jthread([&svc](std::stop_token st) { svc.RunScheduleExtension(st); }).
  // With `leading`, a period's pass runs only when it answers true (the lead
  // among processes on one database).
  void RunScheduleExtension(std::stop_token stop, std::chrono::milliseconds every = kScheduleExtensionEvery,
                            const std::function<bool()>& leading = {});

  // ---- relay-box pairing and devices ----
  // A new pairing code for a box (15 minutes to claim it) with its secret token.
  HalvoPairingStart StartHalvoPairing(std::string_view deviceName, std::string_view mac);
  // Claims a box's code for the organisation and one of its zones.
  HalvoDevice ClaimHalvoDevice(std::string_view orgID, std::string_view zoneID, std::string_view code);
  // A box's poll with its pairing token; the key is answered once. Unauthorized
  // for a token that matches no pairing.
  HalvoPairingPoll PollHalvoPairing(std::string_view token);
  // The active box whose key this is; Unauthorized for an unknown box, a
  // wrong key or a revoked box (NotFound when the box goes while it is
  // read). A database that cannot answer throws its own error: no refusal.
  HalvoDevice HalvoDeviceForKey(std::string_view deviceID, std::string_view key);
  void RecordHalvoCheckin(std::string_view deviceID, std::int64_t cacheBytes, std::int64_t cacheFileCount,
                          bool offlineReady);
  // Every box of the organisation, active or revoked, oldest first.
  std::vector<HalvoDevice> ListHalvoDevices(std::string_view orgID);
  HalvoDevice AssignHalvoDeviceZone(std::string_view orgID, std::string_view deviceID, std::string_view zoneID);
  HalvoDevice UnassignHalvoDeviceZone(std::string_view orgID, std::string_view deviceID, std::string_view zoneID);
  void RevokeHalvoDevice(std::string_view orgID, std::string_view deviceID);

  // ---- operator jobs and fleet view ----
  // Every bound display of the organisation's zones with its liveness, sync
  // state and relay bypass; an empty list when there is none.
  std::vector<FleetNode> ListFleetNodes(std::string_view orgID);
  // A display job (action a key of jobActionCapabilities) for the displays that
  // are online and report the action's capability; the others are excluded. A
  // ttl of zero or less means 15 minutes.
  JobCreated CreateJob(std::string_view orgID, std::string_view actorUserID, std::string_view action,
                       std::string_view reason, const std::vector<std::string>& displayIDs, bool deferUntilIdle,
                       std::chrono::seconds ttl);
  // A "restart_halvo_service" job for the organisation's active relay boxes.
  JobCreated CreateHalvoJob(std::string_view orgID, std::string_view actorUserID, std::string_view reason,
                            std::chrono::seconds ttl, const std::vector<std::string>& halvoDeviceIDs);
  Job GetJob(std::string_view orgID, std::string_view jobID);
  // Newest first, each with its targets; a limit outside 1 to 200 means 50.
  std::vector<Job> ListJobs(std::string_view orgID, int limit);
  // A device's report on its target; NotFound when the job is not the
  // organisation's or does not target that device.
  void UpdateJobTargetState(std::string_view orgID, std::string_view jobID, std::string_view displayID,
                            std::string_view state, std::string_view errorCode);
  void UpdateHalvoJobTargetState(std::string_view orgID, std::string_view jobID, std::string_view halvoDeviceID,
                                 std::string_view state, std::string_view errorCode);
  // The oldest undelivered or unreported command of a device whose job has not
  // expired; a "queued" target becomes "sent".
  std::optional<PendingJob> PendingJobTargetForDisplay(std::string_view displayID);
  std::optional<PendingJob> PendingJobTargetForHalvoDevice(std::string_view halvoDeviceID);
  // Marks every "queued" or "sent" target of an expired job "expired"; the
  // job-expiry sweeper calls it every minute.
  void ExpireStaleJobTargets();
  // The display's zone; NotFound when the organisation has no such display.
  std::string DisplayZoneID(std::string_view orgID, std::string_view displayID);

  // ---- resolution and manifests ----
  // (Inside Service the name ZoneManifest is the operation; the record is
  // domain::ZoneManifest.) They only read, except that ForDisplaySlot may start
  // the generation of wall tiles.

  // What plays on the zone at the instant: an override occurrence, else a
  // schedule occurrence, else the zone's default program, else the logo; only
  // published programs that need no review play. NotFound for an unknown zone.
  Resolution Resolve(std::string_view orgID, std::string_view zoneID, timeutil::Instant at);
  // The manifest of the whole zone at the instant, versioned over its content.
  domain::ZoneManifest ZoneManifest(std::string_view orgID, std::string_view zoneID, timeutil::Instant at);
  // The zone manifest narrowed to what the display in slotNo shows: only the
  // placements covering its cell, spanning ones replaced by its wall tile (left
  // out while the tile is not ready), with a version of its own.
  // tilesComplete, when given, is cleared when a wall tile was left out for not
  // being ready.
  domain::ZoneManifest ForDisplaySlot(std::string_view orgID, std::string_view zoneID, int slotNo,
                                      const Canvas& canvas, const domain::ZoneManifest& zoneManifest,
                                      bool* tilesComplete = nullptr);
  // The display's manifest at the instant: its zone's manifest narrowed to its
  // slot, as ForDisplaySlot gives it, served from the cache while the
  // organisation's change counter read with the key check is the one it was
  // built under and no schedule boundary has passed since.
  domain::ZoneManifest DisplayManifest(const KeyedDisplay& display, timeutil::Instant at);
  // The answer of CheckDisplayKey and DisplayManifest when memory holds all
  // of it, else nothing: the feed listens and the display's row is held,
  // key is its key (a missing or wrong one is nothing too) and the manifest
  // kept for the display holds for that row's counter and the instant. Runs
  // no statement and takes only locks never held across one.
  std::optional<HeldManifest> HeldDisplayManifest(std::string_view displayID, std::string_view key,
                                                  timeutil::Instant at) const;
  // A program's scenes and files for a relay box, with the sources of wall
  // placements listed apart. NotFound for an unknown program.
  ProgramSnapshot ProgramManifestFiles(std::string_view orgID, std::string_view programID);

  // ---- heartbeats and zone status ----
  // Stores the heartbeat as the display's one latest report (only the display's
  // ID and OrgID are read). Empty resolution, orientation and capabilities keep
  // the stored ones; seen_at is the database's clock. NotFound when the display
  // is not one of that organisation's.
  // Concurrent heartbeats are written together (heartbeat_write.hpp).
  void RecordHeartbeat(bool viaHalvo, const Display& display, const Heartbeat& heartbeat);
  // RecordHeartbeat for several displays of the organisation at once: what
  // each entry's write came to, in their order (none when written, else its
  // error: NotFound for a display that is not one of the organisation's).
  std::vector<std::exception_ptr> RecordHeartbeats(bool viaHalvo, std::string_view orgID,
                                                   const std::vector<OrgHeartbeat>& beats);
  // The zones of those displays that are the organisation's, by display ID,
  // in one statement (a relay box's batch keeps the entries of its zones).
  std::map<std::string, std::string, std::less<>> DisplayZoneIDs(std::string_view orgID,
                                                                 const std::vector<std::string>& displayIDs);
  // Every display of the zone in slot order with its latest heartbeat, whether
  // it is online at the instant and whether it plays its manifest of that
  // instant. NotFound for an unknown zone.
  std::vector<DisplayStatus> ZoneStatus(std::string_view orgID, std::string_view zoneID, timeutil::Instant at);

  // ---- kiosk ----
  // (Inside Service the name KioskMenu is the operation; the record is
  // domain::KioskMenu.)

  // Sets or clears the display's kiosk flag and answers the display as read
  // afterwards. A second kiosk in one zone is refused; NotFound for a display
  // of another organisation. Clearing the flag leaves a running choice alone.
  Display SetKiosk(std::string_view orgID, std::string_view displayID, bool isKiosk);
  // The kiosk's menu: its zone's gallery settings, screen count, published
  // programs that need no review (oldest first) and the running choice.
  domain::KioskMenu KioskMenu(std::string_view orgID, std::string_view displayID);
  // Replaces the kiosk's running choice by an override of the program from now
  // for `minutes` (clamped into the zone's viewing-time limits).
  KioskActive KioskSelect(std::string_view orgID, std::string_view displayID, std::string_view programID,
                          int minutes);
  // Ends the running choice, if any.
  void KioskStop(std::string_view orgID, std::string_view displayID);

 private:
  friend struct testsupport::ServiceTestPeer;
  // The one-statement display heartbeat (heartbeat_write.hpp) runs on the
  // service's pool.
  friend HeartbeatReceipt RecordKeyedHeartbeat(Service& svc, std::string_view displayID, std::string_view key,
                                               const Heartbeat& heartbeat, const ForwardingBox* box);
  friend bool PostKeyedHeartbeat(Service& svc, std::string_view displayID, std::string_view key,
                                 std::shared_ptr<const Heartbeat> heartbeat, const ForwardingBox* box,
                                 std::function<void(PostedHeartbeat)> done);
  friend void RefreshPendingCommand(Service& svc, HeartbeatReceipt& receipt);

  std::shared_ptr<pg::Pool> db;
  std::shared_ptr<Moderator> moderator;
  std::function<timeutil::Instant()> now;
  s3::Config s3cfg;
  std::uint64_t maxImagePixels;
  // Built display manifests (DisplayManifest); shared by copies of the service.
  std::shared_ptr<DisplayManifestCache> displayManifests = std::make_shared<DisplayManifestCache>();
  // Display rows held while the change feed listens (CheckDisplayKey).
  std::shared_ptr<ManifestWatch> manifestWatch = std::make_shared<ManifestWatch>();
  // Shared by the copies of the service, as the cache above.
  std::shared_ptr<WallTileRuns> wallTileRuns = std::make_shared<WallTileRuns>();
  // Downloads of wall sources.
  std::shared_ptr<httpclient::Client> http = std::make_shared<httpclient::Client>();
  // The key checks of displays: concurrent ones share statements.
  std::shared_ptr<pg::BatchedReads<KeyedDisplayRow>> displayKeyReads;
  static std::shared_ptr<pg::BatchedReads<KeyedDisplayRow>> displayKeyReadsOn(std::shared_ptr<pg::Pool> db);
  // Heartbeat writes: concurrent ones share statements.
  std::shared_ptr<HeartbeatWrites> heartbeatWrites;
  static std::shared_ptr<HeartbeatWrites> heartbeatWritesOn(std::shared_ptr<pg::Pool> db);
  // Heartbeats waiting for a write, and the heartbeat statements run so far.
  std::size_t heartbeatsWaiting() const;
  std::size_t heartbeatStatements() const;

  // ---- media and wall tiles: steps of the operations above ----
  // The organisation's item with this checksum (UsedIn unset); NotFound when none.
  Media mediaByChecksum(std::string_view orgID, std::string_view checksum);
  // Media ID -> the programs placing it, ordered by program title, then ID.
  std::map<std::string, std::vector<ProgramRef>> mediaUsage(std::string_view orgID);
  // The tile of the wall anchored at anchorSlot (spanning rowSpan x colSpan
  // cells of canvas) for the display at (rowOffset, colOffset) from the anchor;
  // the audio cell is at (audioRowOffset, audioColOffset). A missing tile starts
  // (or joins) the generation of the whole wall and is waited for up to
  // wallTileWait; nothing when it is not ready by then.
  std::optional<Media> resolveWallTile(std::string_view orgID, std::string_view zoneID, int anchorSlot,
                                       int rowOffset, int colOffset, int rowSpan, const domain::Canvas& canvas,
                                       int colSpan, const Media& source, int audioRowOffset, int audioColOffset);
  // Width and height of every tile of the wall: the first usable resolution of
  // the displays under it, row by row, else 1920 by 1080.
  std::pair<int, int> wallTileDimensions(std::string_view orgID, std::string_view zoneID, int anchorSlot,
                                         int rowSpan, int colSpan, const domain::Canvas& canvas);
  // The slot's configured display resolution, else the one its heartbeats
  // detected, else "" (also without a display row or on a query failure).
  std::string slotResolution(std::string_view orgID, std::string_view zoneID, int slotNo);
  // Starts the generation for this wall in the background unless one runs for
  // the same key; returns the signal of the one that runs.
  std::shared_ptr<DoneSignal> ensureWallTilesGenerating(std::string_view orgID, std::string_view zoneID,
                                                        int anchorSlot, int rowSpan, int colSpan, int tileWidth,
                                                        const domain::Canvas& canvas, const Media& source,
                                                        int tileHeight, int audioRowOffset, int audioColOffset);
  // The generation as one among several processes on the database: under
  // the claim on the generation's key (an advisory lock held until the cut
  // has ended), and only while a tile of the wall is still missing,
  // generateWallTiles. False (nothing cut) when another process holds the
  // claim or every tile is there already; throws as generateWallTiles does.
  // The cut itself waits for its turn at the process's tile-set gate (see
  // media::TileSetTurn), claim held, up to videoTileCutLimit. A stop request
  // ends the wait, the download and a running ffmpeg.
  bool generateWallTilesOnce(std::string_view key, std::string_view orgID, std::string_view zoneID, int anchorSlot,
                             int rowSpan, int colSpan, int tileWidth, const domain::Canvas& canvas,
                             const Media& source, int tileHeight, int audioRowOffset, int audioColOffset,
                             std::stop_token stop = {});
  // Fetches the source, cuts every tile, then uploads and records them in
  // row-major order. Throws on the first failure; a stop request ends the
  // download or the running cut, and no further tile is uploaded.
  void generateWallTiles(std::string_view orgID, std::string_view zoneID, int anchorSlot, int rowSpan, int colSpan,
                         int tileWidth, const domain::Canvas& canvas, const Media& source, int tileHeight,
                         int audioRowOffset, int audioColOffset, std::stop_token stop = {});
  // Stores a tile row (approved, "video wall tile"); an existing row of that ID
  // gets the new URL, checksum, MIME type and size.
  void insertTileMedia(std::string_view orgID, std::string_view tileID, std::string_view publicURL,
                       std::string_view mime, std::string_view data);

  // ---- organisation settings: steps of the operations above ----
  // Runs `sql` with the organisation ID as $1 and `args` as $2...; NotFound
  // when no row changed.
  void updateOrg(std::string_view orgID, std::string_view sql, std::vector<pg::Param> args);

  // ---- displays, schedules and relay boxes: steps of the operations above ----
  // BindDisplay inside the caller's transaction (the zone is read on the pool).
  // Used by pairing so that a claim binds and records in one step.
  Display bindDisplayIn(pg::Tx& tx, std::string_view orgID, std::string_view zoneID, int slotNo,
                        std::string_view deviceID, std::string_view resolution, std::string_view orientation);
  // The zone and its site's loaded time zone.
  ZoneClock zoneClock(std::string_view orgID, std::string_view zoneID);
  // The program when it may be scheduled on the zone: published, needing no
  // review, and of the zone's layout when it comes from another zone.
  Program requireScheduable(std::string_view orgID, std::string_view zoneID, std::string_view programID);
  // The full record of a box by its identifier alone (any organisation);
  // NotFound when there is no such box.
  HalvoDevice getHalvoDeviceByID(std::string_view deviceID);

  // ---- manifests and kiosk: steps of the operations above ----
  // The manifest scenes of a program (approved media only) and each of their
  // files once, in order of first use, from its media as placedMedia read
  // them (NotFound for one missing).
  ManifestContent programScenesAndFiles(const Program& program,
                                        const std::map<std::string, Media, std::less<>>& media);
  // The media items the placements of a program name, by ID, read in one
  // statement (their usage left unset). NotFound when one of them is gone.
  std::map<std::string, Media, std::less<>> placedMedia(std::string_view orgID, const Program& program);
  // The zone's manifest at the instant with what it was built from, so that
  // the manifests of its displays are cut without reading them again.
  struct ZoneBuild {
    Zone zone;
    std::optional<Program> program;  // none when the logo plays
    std::map<std::string, Media, std::less<>> media;
    domain::ZoneManifest manifest;
    // False when a read that failed was passed over (the answer is served,
    // not kept).
    bool complete = true;
  };
  ZoneBuild buildZoneManifest(std::string_view orgID, std::string_view zoneID, timeutil::Instant at);
  Resolution resolveIn(std::string_view orgID, const Zone& zone, timeutil::Instant at);
  domain::ZoneManifest forDisplaySlot(std::string_view orgID, const ZoneBuild& build, int slotNo,
                                      bool* tilesComplete);
  domain::ZoneManifest forDisplaySlot(std::string_view orgID, std::string_view zoneID, int slotNo,
                                      const Canvas& canvas, const domain::ZoneManifest& zoneManifest,
                                      const Program* program, const std::map<std::string, Media, std::less<>>& media,
                                      bool* tilesComplete);
  // The display (without its key); NotFound when the organisation has none.
  Display getDisplayByID(std::string_view orgID, std::string_view displayID);
  // The display when it is flagged as its zone's kiosk, else a ValidationError.
  Display requireKioskDisplay(std::string_view orgID, std::string_view displayID);
  // The running choice named by the entry; NotFound when the entry is gone or
  // its end's minute has come.
  KioskActive activeKioskEntry(std::string_view orgID, std::string_view zoneID, std::string_view entryID);
};

}  // namespace velora::domain
