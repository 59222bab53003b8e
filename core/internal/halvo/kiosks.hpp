#pragma once
// Kiosks behind the box: the menu, choices and stops made on the LAN, the
// box's own record of each kiosk's choice, its replay to CORE and the end of
// choices whose time is up.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "halvo/halvo.hpp"

namespace velora::http {
class Request;
}  // namespace velora::http
namespace velora::hub {
class Hub;
}  // namespace velora::hub
namespace velora::tasks {
class TaskGroup;
}  // namespace velora::tasks

namespace velora::halvo {

class Catalog;
class CoreLink;
class ManifestRoad;
class StateFiles;
class UnusableStateFiles;
class Warmer;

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
  // CORE has taken this choice (its sync or replay was answered): it is not
  // replayed again, and it stays the box's to end. Left out when false.
  bool TakenByCore = false;
};
void to_json(json::Value& j, const localKioskOverride& o);
void from_json(const json::Value& j, localKioskOverride& o);
using overrideRef = std::shared_ptr<const localKioskOverride>;

// Longest kiosk choice the box plays or replays: one week.
inline constexpr std::int64_t kMaxKioskMinutes = 10080;

// The local kiosk records, one per display, kept in their state file: every
// change rewrites it.
class KioskOverrides {
 public:
  // Its state file, when unusable, is noted in unusable (the box's StateFiles').
  KioskOverrides(const Settings& settings, UnusableStateFiles& unusable);
  void load();

  void set(const std::string& displayID, overrideRef rec);
  void clear(const std::string& displayID);
  // Removes the display's record only when it is this very record.
  bool clearIfStillCurrent(const std::string& displayID, const overrideRef& rec);
  // Stores next in place of the display's record only when that is this
  // very record.
  bool replaceIfStillCurrent(const std::string& displayID, const overrideRef& rec, overrideRef next);
  overrideRef find(const std::string& displayID) const;
  std::map<std::string, overrideRef> snapshot() const;
  bool empty() const;
  // The zone's local kiosk choice that is not a pending stop and ends after t.
  overrideRef activeForZone(const std::string& zoneID, Clock::time_point t) const;
  // The same without waiting for the lock, which a write of the state file
  // holds: nothing (rather than a null record) while it is taken.
  std::optional<overrideRef> activeForZoneIfFree(const std::string& zoneID, Clock::time_point t) const;
  // Whether a display manifest CORE gives for the zone shows a kiosk choice
  // that the box plays itself from its catalog, or one stopped on the LAN
  // that CORE has not taken yet: the warmer keeps the stored manifest then.
  bool showsLocalChoice(const std::string& zoneID, const json::Value& manifest, const StateFiles& state) const;

 private:
  void saveLocked();
  overrideRef activeLocked(const std::string& zoneID, Clock::time_point t) const;

  const Settings& settings_;
  UnusableStateFiles& unusable_;
  // Shared by readers, as StateFiles' manifests.
  mutable std::shared_mutex mu_;
  std::map<std::string, overrideRef> records_;
};

class Kiosks {
 public:
  Kiosks(const Settings& settings, CoreLink& link, StateFiles& state, KioskOverrides& overrides, ManifestRoad& road,
         Catalog& catalog, Warmer& warmer, hub::Hub& hub, tasks::TaskGroup& tasks);

  // The display routes a kiosk calls. Their steps below raise a Refusal
  // where the box turns the request down, and these answer it.
  void serveMenu(http::ResponseWriter& w, http::Request& r, const std::string& displayID);
  void serveSelect(http::ResponseWriter& w, http::Request& r, const std::string& displayID);
  void serveStop(http::ResponseWriter& w, http::Request& r, const std::string& displayID);

  // The replay to CORE that runs on every upstream connect: pending stops
  // are sent even while CORE counts as unreachable, active choices are sent
  // with their remaining whole minutes, ended ones are dropped.
  void reconcile(std::stop_token stop = {});
  // Runs reconcile in a task of the box; asked for while one runs, it runs
  // once more after it.
  void requestReconcile();
  // Ends the local choices whose time is up, every watch interval until stop.
  void runExpiryWatcher(std::stop_token stop);
  void expireEnded();
  // Whole minutes left of a choice for its replay: at least 1, at most a week.
  static std::int64_t replayMinutes(Clock::duration left);
  // Marks the live-cached menus stale.
  void invalidateMenus();
  // Waits for the forwards and replays started so far (tests).
  void waitForwards();

 private:
  struct forwardedResponse {
    int status = 0;
    std::string body;
    std::string contentType;
  };
  struct coreAnswer {
    int status = 0;
    std::string body;
  };
  void serveMenuLive(http::ResponseWriter& w, const http::Request& r, const std::string& displayID,
                     const std::string& key);
  std::optional<coreAnswer> fetchMenu(const std::string& displayID, const std::string& key,
                                      const std::string& cacheKey, std::stop_token stop = {});
  bool serveLocalSelectIfReady(http::ResponseWriter& w, const std::string& displayID, const std::string& key,
                               const std::string& body);
  void serveOfflineSelect(http::ResponseWriter& w, const std::string& displayID, const std::string& key,
                          const std::string& body);
  overrideRef playLocally(http::ResponseWriter& w, const std::string& displayID, const std::string& key,
                          const std::string& zoneID, const std::string& programID, const std::string& title,
                          std::int64_t asked);
  void setFromCoreResponse(const std::string& displayID, const std::string& key, const std::string& body);
  // POST to CORE's kiosk route "<displayID>/kiosk-select" or ".../kiosk-stop";
  // nothing when no answer came (or none was tried while offline).
  std::optional<forwardedResponse> forward(const std::string& displayID, std::string_view route,
                                           const std::string& key, bool onlyWhenOnline,
                                           const std::optional<std::string>& body, std::stop_token stop = {});
  // Runs work in a task of the box, counted for waitForwards.
  void inBackground(std::function<void(std::stop_token)> work);
  // True when CORE answered (the record is then settled).
  bool forwardStopAndComplete(const std::string& displayID, const overrideRef& rec, bool onlyWhenOnline,
                              std::stop_token stop = {});
  void completeStop(const std::string& displayID, const overrideRef& rec);
  // A choice CORE refused: the record ends, unless a newer decision
  // replaced it, and the zone reloads.
  void dropRefusedChoice(const std::string& displayID, const overrideRef& rec);
  // A choice CORE took: kept as the box's own, marked so that it is not
  // replayed again, unless a newer decision replaced it.
  bool markTaken(const std::string& displayID, const overrideRef& rec);

  // One display's forwards to CORE leave in the order they were made: each
  // takes its place when its decision is made, and is sent once every
  // earlier place of that display has had CORE's answer (or none). A place
  // is given up when its holder goes.
  class forwardPlace {
   public:
    forwardPlace(Kiosks& k, std::string displayID, std::uint64_t n) : k_(k), id_(std::move(displayID)), n_(n) {}
    ~forwardPlace();
    forwardPlace(const forwardPlace&) = delete;
    forwardPlace& operator=(const forwardPlace&) = delete;
    // Waits for this place's turn; false when stop came first.
    bool awaitTurn(std::stop_token stop = {}) const;

   private:
    Kiosks& k_;
    std::string id_;
    std::uint64_t n_;
  };
  std::shared_ptr<forwardPlace> joinLine(const std::string& displayID);
  // Whether a forward of the display got no answer and CORE has not
  // answered again since: it may still be on its way, so what the display
  // decided later goes with the replay that follows CORE's return.
  bool leftToReplay(const std::string& displayID);
  void noteForward(const std::string& displayID, bool answered);
  // For the replay: when the display's last forward got no answer before
  // CORE's return, waits until ForwardSettle after that return. False on stop.
  bool settleAfterUnanswered(const std::string& displayID, std::stop_token stop);
  void notifyReload();

  const Settings& settings_;
  CoreLink& link_;
  StateFiles& state_;
  KioskOverrides& overrides_;
  ManifestRoad& road_;
  Catalog& catalog_;
  Warmer& warmer_;
  hub::Hub& hub_;
  tasks::TaskGroup& tasks_;
  std::mutex menusMu_;
  std::map<std::string, cachedManifest> menus_;  // displayID "|" key
  std::mutex lineMu_;
  std::condition_variable_any lineCv_;
  std::map<std::string, std::set<std::uint64_t>> line_;  // display: places not yet served
  std::uint64_t nextPlace_ = 0;
  std::map<std::string, std::uint64_t> unanswered_;  // display: CORE's returns when its forward got no answer
  std::mutex reconcileMu_;
  bool reconcileRunning_ = false;
  bool reconcileAgain_ = false;
  WaitGroup forwards_;
};

}  // namespace velora::halvo
