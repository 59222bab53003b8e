#pragma once
// The manifest road: a screen's manifest from its pre-cached entry, from the
// live cache of CORE's recent answers, or from CORE itself.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "halvo/core_gate.hpp"
#include "halvo/served_manifest.hpp"

namespace velora::http {
class Request;
class ResponseWriter;
}  // namespace velora::http
namespace velora::tasks {
class TaskGroup;
}  // namespace velora::tasks

namespace velora::halvo {

class Catalog;
class CoreLink;
class KioskOverrides;
class MediaCache;
class StateFiles;
class Warmer;

// One live-cached answer of CORE, kept ready to serve.
struct LiveManifest {
  int status = 0;
  ServedManifest served;
  Clock::time_point fetched;
  bool forced = false;  // marked stale: not served while CORE answers
};

// A manifest answer as serve gives it, held whole in memory.
struct HeldAnswer {
  int status = 0;
  bool live = false;  // "X-Velora-Live"
  std::string body;
};

class ManifestRoad {
 public:
  ManifestRoad(const Settings& settings, CoreLink& link, StateFiles& state, KioskOverrides& overrides,
               MediaCache& media, Catalog& catalog, Warmer& warmer, tasks::TaskGroup& tasks);

  // GET .../displays/{id}/manifest on the LAN. Its steps below raise a
  // Refusal where the box turns the request down, and serve answers it.
  void serve(http::ResponseWriter& w, http::Request& r, const std::string& displayID);
  // The answer serve gives when the box holds it whole and nothing else is
  // due: the pre-cached entry for its key, or a live answer within its
  // lifetime, while no local kiosk choice plays in the display's zone.
  // Nothing when serve would need more (CORE, a refresh, a kiosk choice, a
  // refusal) or a lock it needs is held by a write of a state file: it
  // never waits on one. Under a concurrent refresh it gives the entry
  // before or after it, whole.
  std::optional<HeldAnswer> held(const std::string& displayID, const std::string& key) const;
  // Writes a held answer as serve does.
  static void answer(http::ResponseWriter& w, const HeldAnswer& a);

  // The display's zone when the key is known for it: by the pre-cached key
  // hash alone when the display has one, else by a live manifest answer for
  // this exact key, else by the display's local override record.
  std::optional<std::string> zoneOf(const std::string& displayID, const std::string& key) const;

  // Marks every live entry stale.
  void invalidate();
  // Keeps an answer in the live cache as if CORE had given it (tests).
  void remember(const std::string& displayID, const std::string& key, int status, const std::string& body,
                Clock::time_point fetched);
  // The live entry of the display and key, if any.
  std::optional<LiveManifest> liveEntry(const std::string& displayID, const std::string& key) const;
  std::size_t liveCount() const;
  // Adds the cache file names the live entries' manifests name.
  void mediaNames(std::set<std::string>& out) const;

  // Runs work in a task of the box unless a refresh of the same key runs.
  void refreshInBackground(const std::string& key, std::function<void(std::stop_token)> work);
  // Waits for the background refreshes started so far (tests).
  void waitRefreshes();
  // The gate of calls to CORE for displays and keys the box does not hold
  // as good (this road's, the kiosk menus' and the heartbeats' pass-through).
  CoreGate& gate() { return gate_; }

 private:
  struct coreAnswer {
    int status = 0;
    std::string body;
  };
  void serveLive(http::ResponseWriter& w, const http::Request& r, const std::string& displayID,
                 const std::string& key);
  std::optional<coreAnswer> fetch(const std::string& displayID, const std::string& key, std::stop_token stop = {});
  // A key that does not match the pre-cached hash: while CORE counts as
  // reachable CORE decides (through the gate), so a key rotated there works
  // before the next pass, and the zone is warmed again on its 200;
  // otherwise 401.
  void serveKeyMismatch(http::ResponseWriter& w, const http::Request& r, const std::string& displayID,
                        const std::string& key, const std::string& zoneID);
  // The manifest of a local kiosk choice playing in the zone, if one plays
  // and can be built.
  std::optional<std::string> localChoice(const std::string& zoneID, int slotNo);
  // Whether a local kiosk choice may play in the zone: one does, or the
  // record of them is being written.
  bool mayPlayLocalChoice(const std::string& zoneID, Clock::time_point now) const;

  const Settings& settings_;
  CoreLink& link_;
  StateFiles& state_;
  KioskOverrides& overrides_;
  MediaCache& media_;
  Catalog& catalog_;
  Warmer& warmer_;
  tasks::TaskGroup& tasks_;
  // Held only for a look-up or a change of live_, never across a call or a
  // file: the connection's own thread takes it (held), shared with the
  // other look-ups.
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const LiveManifest>> live_;  // displayID "|" key
  ConcurrentSet refreshing_;
  WaitGroup refreshes_;
  CoreGate gate_;
};

}  // namespace velora::halvo
