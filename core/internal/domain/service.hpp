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
#include "domain/programs.hpp"
#include "domain/schedule_rules.hpp"
#include "domain/schedules.hpp"
#include "domain/relay_boxes.hpp"
#include "domain/operator_jobs.hpp"
#include "domain/manifests.hpp"
#include "domain/heartbeats.hpp"
#include "domain/kiosk.hpp"
#include "moderation/moderation.hpp"
#include "pg/pg.hpp"
#include "s3/s3.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::domain {

// A refusal a person can correct; the message is one English sentence in
// lower case and is shown to the user as it stands.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(const std::string& msg) : std::runtime_error(msg), Msg(msg) {}
  std::string Msg;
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

// "<prefix>_" followed by 16 lowercase hex digits from 8 random bytes. A
// failing random source throws std::runtime_error ("domain: random id: ...").
std::string newID(std::string_view prefix);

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

// Lets one video tile be cut at a time in the whole process.
std::mutex& videoCutGate();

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

class Service {
 public:
  std::shared_ptr<pg::Pool> db;
  std::shared_ptr<Moderator> moderator;
  std::function<timeutil::Instant()> now;
  s3::Config s3cfg;

  // ---- media and review ----
#include "domain/media_ops.inc"

  // ---- wall tiles ----
#include "domain/wall_tiles_ops.inc"

  // ---- organisation settings and labels ----
#include "domain/org_settings_ops.inc"

  // ---- sites and zones ----
#include "domain/sites_zones_ops.inc"

  // ---- zone gallery settings ----
#include "domain/gallery_ops.inc"

  // ---- displays and display keys ----
#include "domain/displays_ops.inc"

  // ---- display pairing ----
#include "domain/pairing_ops.inc"

  // ---- program documents ----
#include "domain/program_doc_ops.inc"

  // ---- program store ----
#include "domain/programs_ops.inc"

  // ---- schedule rules and expansion ----
#include "domain/schedule_rules_ops.inc"

  // ---- schedule entries and occurrences ----
#include "domain/schedules_ops.inc"

  // ---- relay-box pairing and devices ----
#include "domain/relay_boxes_ops.inc"

  // ---- operator jobs and fleet view ----
#include "domain/operator_jobs_ops.inc"

  // ---- resolution and manifests ----
#include "domain/manifests_ops.inc"

  // ---- heartbeats and zone status ----
#include "domain/heartbeats_ops.inc"

  // ---- kiosk ----
#include "domain/kiosk_ops.inc"
};

}  // namespace velora::domain
