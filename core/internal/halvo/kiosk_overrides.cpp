// Local kiosk overrides: the box's own record of each kiosk display's
// choice (or of a stop CORE has not taken yet), kept in a state file,
// replayed to CORE when the upstream stream connects, and ended by a
// watcher when its time is up.
#include <algorithm>
#include <condition_variable>
#include <thread>

#include "halvo/kiosks.hpp"

#include "halvo/link.hpp"
#include "halvo/manifest_road.hpp"
#include "halvo/state_files.hpp"
#include "halvo/warmer.hpp"
#include "hub/hub.hpp"
#include "tasks/task_group.hpp"
#include "logging/logging.hpp"

namespace velora::halvo {

namespace {
constexpr std::string_view kReloadImmediate = R"({"immediate":true})";
}  // namespace

KioskOverrides::KioskOverrides(const Settings& settings, UnusableStateFiles& unusable)
    : settings_(settings), unusable_(unusable) {}

// The file is read into a map of its own first, so a failure part way leaves the records in memory
// untouched. A JSON null counts as a file with no records and empties them.
void KioskOverrides::load() {
  const std::string path = settings_.statePath(kKioskStateFile);
  auto v = loadStateObject(path, unusable_);
  if (!v) return;
  std::map<std::string, localKioskOverride> m;
  if (!v->is_null()) {
    try {
      json::readValue(*v, m);
    } catch (const std::exception& e) {
      logging::info("HALVO: state file {} left as it is: {}", path, e.what());
      return;
    }
  }
  std::lock_guard lk(mu_);
  records_.clear();
  for (auto& [id, o] : m) records_[id] = std::make_shared<const localKioskOverride>(std::move(o));
}

// The caller must hold mu_ exclusively. Writing under the same lock as the change keeps the file
// in step with the order of the changes.
void KioskOverrides::saveLocked() {
  std::map<std::string, localKioskOverride> plain;
  for (const auto& [id, o] : records_)
    if (o) plain[id] = *o;
  saveLocalJSON(settings_.statePath(kKioskStateFile), json::Value(plain));
}

void KioskOverrides::set(const std::string& displayID, overrideRef rec) {
  std::lock_guard lk(mu_);
  records_[displayID] = std::move(rec);
  saveLocked();
}

void KioskOverrides::clear(const std::string& displayID) {
  std::lock_guard lk(mu_);
  if (records_.erase(displayID) == 0) return;
  saveLocked();
}

// Compares pointers, not contents: a new record with the same fields is still a newer decision and
// stays. The caller's reference keeps the old record alive, so its address cannot be reused by
// another one in the meantime.
bool KioskOverrides::clearIfStillCurrent(const std::string& displayID, const overrideRef& rec) {
  if (!rec) return false;
  std::lock_guard lk(mu_);
  auto it = records_.find(displayID);
  if (it == records_.end() || it->second != rec) return false;
  records_.erase(it);
  saveLocked();
  return true;
}

bool KioskOverrides::replaceIfStillCurrent(const std::string& displayID, const overrideRef& rec, overrideRef next) {
  if (!rec) return false;
  std::lock_guard lk(mu_);
  auto it = records_.find(displayID);
  if (it == records_.end() || it->second != rec) return false;
  // From here the old reference no longer matches, so a task that still holds it can neither clear
  // nor replace the new record.
  it->second = std::move(next);
  saveLocked();
  return true;
}

overrideRef KioskOverrides::find(const std::string& displayID) const {
  std::shared_lock lk(mu_);
  auto it = records_.find(displayID);
  return it == records_.end() ? nullptr : it->second;
}

// Copies the pointers only. The records are const, so callers can walk the copy without the lock
// and change the live map through the other methods as they go.
std::map<std::string, overrideRef> KioskOverrides::snapshot() const {
  std::shared_lock lk(mu_);
  return records_;
}

bool KioskOverrides::empty() const {
  std::shared_lock lk(mu_);
  return records_.empty();
}

overrideRef KioskOverrides::activeForZone(const std::string& zoneID, Clock::time_point t) const {
  std::shared_lock lk(mu_);
  return activeLocked(zoneID, t);
}

std::optional<overrideRef> KioskOverrides::activeForZoneIfFree(const std::string& zoneID, Clock::time_point t) const {
  std::shared_lock lk(mu_, std::try_to_lock);
  // An empty optional means the lock was busy and nothing is known; a null reference inside it
  // means that no choice is active.
  if (!lk.owns_lock()) return std::nullopt;
  return activeLocked(zoneID, t);
}

// The caller holds mu_, shared or exclusive. The end is exclusive: a choice ending exactly at t is
// over, which agrees with expireEnded. If several displays of a zone have a choice, the lowest
// display id wins.
overrideRef KioskOverrides::activeLocked(const std::string& zoneID, Clock::time_point t) const {
  for (const auto& [id, o] : records_)
    if (o && o->ZoneID == zoneID && !o->PendingStop && o->EndsAtUTC > t) return o;
  return nullptr;
}

// Tells whether a manifest whose resolution has the source "override" is to be seen in the light
// of a local record of the zone. A pending stop is enough by itself; a running choice must also
// name the same program and have a catalog entry.
bool KioskOverrides::showsLocalChoice(const std::string& zoneID, const json::Value& manifest,
                                      const StateFiles& state) const {
  if (!manifest.is_object()) return false;
  auto res = manifest.find("resolution");
  if (res == manifest.end() || !res->is_object()) return false;
  auto source = res->find("source");
  if (source == res->end() || !source->is_string() || source->get<std::string>() != "override") return false;
  std::string program;
  if (auto p = res->find("programId"); p != res->end() && p->is_string()) program = p->get<std::string>();
  const auto t = settings_.now();
  for (const auto& [displayID, rec] : snapshot()) {
    if (!rec || rec->ZoneID != zoneID) continue;
    // CORE still plays what was stopped here until the stop reaches it.
    if (rec->PendingStop) return true;
    // A choice the box synthesizes itself; one it cannot build plays from
    // CORE's manifests.
    if (rec->EndsAtUTC > t && !program.empty() && rec->ProgramID == program && state.catalogEntry(zoneID, program))
      return true;
  }
  return false;
}

// ---- kiosks ----

Kiosks::Kiosks(const Settings& settings, CoreLink& link, StateFiles& state, KioskOverrides& overrides,
               ManifestRoad& road, Catalog& catalog, Warmer& warmer, hub::Hub& hub, tasks::TaskGroup& tasks)
    : settings_(settings),
      link_(link),
      state_(state),
      overrides_(overrides),
      road_(road),
      catalog_(catalog),
      warmer_(warmer),
      hub_(hub),
      tasks_(tasks) {}

void Kiosks::inBackground(std::function<void(std::stop_token)> work) {
  // Counted before the task starts, so waitForwards cannot slip through between the start and the
  // count. The catch blocks in the task and the check after the start see to it that the count
  // comes down again.
  forwards_.add();
  const bool started = tasks_.start([this, work = std::move(work)](std::stop_token stop) {
    try {
      work(stop);
    } catch (const std::exception& e) {
      logging::info("HALVO: kiosk task: {}", e.what());
    } catch (...) {
    }
    forwards_.done();
  });
  if (!started) forwards_.done();
}

void Kiosks::waitForwards() { forwards_.wait(); }

std::int64_t Kiosks::replayMinutes(Clock::duration left) {
  // The cast drops the part minute, so CORE does not play much past the local end: 10 minutes 50
  // seconds become 10. With 30 seconds left the result is 0, which the clamp raises to 1.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(left).count();
  return std::clamp<std::int64_t>(minutes, 1, kMaxKioskMinutes);
}

// Works on a snapshot, so each record is looked up again once its turn in the display's line has
// come. A return on stop leaves the remaining records for a later pass.
void Kiosks::reconcile(std::stop_token stop) {
  const auto t = settings_.now();
  for (const auto& [displayID, rec] : overrides_.snapshot()) {
    if (stop.stop_requested()) return;
    if (!rec) continue;
    if (rec->PendingStop) {
      auto place = joinLine(displayID);
      if (!place->awaitTurn(stop)) return;
      // A forward made before this pass may have settled it meanwhile.
      if (overrides_.find(displayID) != rec) continue;
      if (!settleAfterUnanswered(displayID, stop)) return;
      // Passes false for onlyWhenOnline, so the stop is tried even when the link does not seem
      // worth trying. Without an answer the record stays for the next pass.
      forwardStopAndComplete(displayID, rec, false, stop);
      continue;
    }
    if (!(rec->EndsAtUTC > t)) {
      // Ended while nobody looked; CORE's own entry ends by itself.
      overrides_.clearIfStillCurrent(displayID, rec);
      continue;
    }
    if (rec->TakenByCore) continue;  // CORE has it already
    json::Value body = json::Value::object();
    body["durationMinutes"] = replayMinutes(rec->EndsAtUTC - t);
    body["programId"] = rec->ProgramID;
    auto place = joinLine(displayID);
    if (!place->awaitTurn(stop)) return;
    if (overrides_.find(displayID) != rec) continue;
    if (!settleAfterUnanswered(displayID, stop)) return;
    auto answer = forward(displayID, "kiosk-select", rec->DisplayKey, false, json::encode(body), stop);
    if (!answer) continue;  // tried again at the next connect
    const bool taken = answer->status >= 200 && answer->status < 300;
    if (taken) {
      logging::info("HALVO: reconciled an offline kiosk selection for display {} with CORE", displayID);
    } else {
      logging::info("HALVO: dropping an offline kiosk selection for display {} -- CORE refused the replay with status {}",
                    displayID, answer->status);
    }
    // A choice CORE took stays the box's own: a stop made here while CORE
    // is away then ends it on the LAN at once, as it does any local choice.
    if (!(taken ? markTaken(displayID, rec) : overrides_.clearIfStillCurrent(displayID, rec))) {
      logging::info("HALVO: offline kiosk-select replay for display {} superseded by a newer decision -- leaving it alone",
                    displayID);
    } else if (!taken) {
      // CORE pushes a reload for a choice it takes; for a refused one the
      // zone's displays leave the choice here.
      notifyReload();
    }
  }
}

// Keeps to one replay at a time. Requests that come during a pass, however many, add up to one
// more pass after it.
void Kiosks::requestReconcile() {
  {
    std::lock_guard lk(reconcileMu_);
    if (reconcileRunning_) {
      reconcileAgain_ = true;  // records may have changed since it began
      return;
    }
    reconcileRunning_ = true;
  }
  forwards_.add();
  const bool started = tasks_.start([this](std::stop_token stop) {
    for (;;) {
      try {
        reconcile(stop);
      } catch (const std::exception& e) {
        logging::info("HALVO: kiosk override replay: {}", e.what());
      }
      // The flag is tested and the running mark taken back under one lock. A request therefore
      // either sets reconcileAgain_ before this test or finds no pass running and starts its own;
      // none is lost in between.
      std::lock_guard lk(reconcileMu_);
      if (!reconcileAgain_ || stop.stop_requested()) {
        reconcileRunning_ = false;
        reconcileAgain_ = false;
        break;
      }
      reconcileAgain_ = false;
    }
    forwards_.done();
  });
  if (!started) {
    std::lock_guard lk(reconcileMu_);
    // Without this reset later requests would only set reconcileAgain_, and no pass would start
    // again.
    reconcileRunning_ = false;
    forwards_.done();
  }
}

void Kiosks::dropRefusedChoice(const std::string& displayID, const overrideRef& rec) {
  if (overrides_.clearIfStillCurrent(displayID, rec)) notifyReload();
}

// Stored records are not changed in place, as other threads may be reading them; a changed copy
// takes the old one's place. The result is false when a newer decision has already replaced the
// record.
bool Kiosks::markTaken(const std::string& displayID, const overrideRef& rec) {
  if (!rec) return false;
  auto taken = std::make_shared<localKioskOverride>(*rec);
  taken->TakenByCore = true;
  return overrides_.replaceIfStillCurrent(displayID, rec, std::move(taken));
}

// Gives out a numbered place in the display's line, which lasts until the last holder of the
// pointer lets go. Numbers come from one counter but lines are separate: if display A holds 7 and
// 9 and display B holds 8, then 9 waits for 7 while 8 goes at once.
std::shared_ptr<Kiosks::forwardPlace> Kiosks::joinLine(const std::string& displayID) {
  std::lock_guard lk(lineMu_);
  const std::uint64_t n = nextPlace_++;
  line_[displayID].insert(n);
  return std::make_shared<forwardPlace>(*this, displayID, n);
}

namespace {
// The displays whose unanswered forward is remembered at once.
constexpr std::size_t kMaxUnanswered = 1024;
}  // namespace

bool Kiosks::leftToReplay(const std::string& displayID) {
  std::lock_guard lk(lineMu_);
  auto it = unanswered_.find(displayID);
  if (it == unanswered_.end()) return false;
  // The stored value is what link_.returns() gave when the forward went unanswered. If 3 was
  // stored and it is still 3, the replay is left to do the work; at 4 the note is out of date and
  // is removed.
  if (it->second == link_.returns()) return true;
  unanswered_.erase(it);
  return false;
}

void Kiosks::noteForward(const std::string& displayID, bool answered) {
  std::lock_guard lk(lineMu_);
  // Any answer counts here, a refusal too, since what matters is whether CORE was reached.
  if (answered) {
    unanswered_.erase(displayID);
    return;
  }
  const std::uint64_t now = link_.returns();
  // When the table is full, notes from earlier link returns go first. If that frees nothing, a new
  // display is not remembered, while one already in the table is still updated.
  if (unanswered_.size() >= kMaxUnanswered)
    std::erase_if(unanswered_, [now](const auto& e) { return e.second != now; });
  if (unanswered_.size() < kMaxUnanswered || unanswered_.count(displayID)) unanswered_[displayID] = now;
}

// Holds back a forward that follows an unanswered one until ForwardSettle has passed since the
// link's last return. With 10 seconds to settle and a return 4 seconds ago it sleeps about 6. True
// means go on; false means the sleep was cut short by a stop.
bool Kiosks::settleAfterUnanswered(const std::string& displayID, std::stop_token stop) {
  {
    std::lock_guard lk(lineMu_);
    auto it = unanswered_.find(displayID);
    if (it == unanswered_.end() || it->second == link_.returns()) return true;
  }
  const auto until = link_.lastReturn() + settings_.ForwardSettle;
  const auto left = until - std::chrono::steady_clock::now();
  if (left <= Duration(0)) return true;
  // Rounded up, so the sleep does not end just short of the set time.
  return sleepUnlessStopped(std::chrono::ceil<Duration>(left), stop);
}

// The lowest number in the display's line goes first. False means a stop was requested before the
// turn came; with the default token, which cannot be stopped, the wait lasts until the places
// ahead are gone.
bool Kiosks::forwardPlace::awaitTurn(std::stop_token stop) const {
  std::unique_lock lk(k_.lineMu_);
  return k_.lineCv_.wait(lk, stop, [this] {
    auto it = k_.line_.find(id_);
    return it != k_.line_.end() && !it->second.empty() && *it->second.begin() == n_;
  });
}

Kiosks::forwardPlace::~forwardPlace() {
  {
    std::lock_guard lk(k_.lineMu_);
    auto it = k_.line_.find(id_);
    if (it != k_.line_.end()) {
      // Also takes out a place that never got its turn, which would otherwise block those behind
      // it.
      it->second.erase(n_);
      if (it->second.empty()) k_.line_.erase(it);
    }
  }
  // Waiters of all displays share this condition variable, so all are woken and each checks its
  // own line. Waking just one could pick a waiter of another display.
  k_.lineCv_.notify_all();
}

bool Kiosks::forwardStopAndComplete(const std::string& displayID, const overrideRef& rec, bool onlyWhenOnline,
                                    std::stop_token stop) {
  if (!rec) return false;
  auto answer = forward(displayID, "kiosk-stop", rec->DisplayKey, onlyWhenOnline, std::nullopt, stop);
  // The record keeps its pending stop, so a later reconcile sends it again. Any answer, even a
  // refusal, finishes the stop below.
  if (!answer) return false;
  if (answer->status >= 200 && answer->status < 300) {
    logging::info("HALVO: kiosk-stop for display {} confirmed by CORE", displayID);
  } else {
    logging::info("HALVO: kiosk-stop for display {} rejected by CORE with status {} -- dropping it locally", displayID,
                  answer->status);
  }
  completeStop(displayID, rec);
  return true;
}

// An empty result means either that nothing was sent or that CORE did not answer. Only a request
// that was really tried reaches noteForward, so the two early returns leave the unanswered notes
// alone.
std::optional<Kiosks::forwardedResponse> Kiosks::forward(const std::string& displayID, std::string_view route,
                                                         const std::string& key, bool onlyWhenOnline,
                                                         const std::optional<std::string>& body, std::stop_token stop) {
  if (onlyWhenOnline && !link_.worthTrying()) return std::nullopt;
  if (!validSegment(displayID)) return std::nullopt;
  httpclient::Request req;
  req.method = "POST";
  req.url = settings_.CoreURL + "/api/v2/displays/" + pathEscape(displayID) + "/" + std::string(route);
  req.headers.set("X-Display-Key", key);
  if (body) {
    req.headers.set("Content-Type", "application/json");
    req.body = *body;
  }
  auto resp = link_.live(std::move(req), stop);
  noteForward(displayID, resp.has_value());
  if (!resp) return std::nullopt;
  return forwardedResponse{resp->status, resp->body, resp->headers.value("Content-Type")};
}

// Nothing here waits for CORE: the displays reload at once (to what the
// box holds without the choice), and the zone's manifests are fetched again
// by the warm task, which tells the displays to reload once more when they
// changed.
void Kiosks::completeStop(const std::string& displayID, const overrideRef& rec) {
  // Whoever removes the record does the rest. If a newer decision has taken its place, the caches
  // and the displays are left alone.
  if (!overrides_.clearIfStillCurrent(displayID, rec)) return;
  road_.invalidate();
  invalidateMenus();
  if (rec->ZoneID.empty()) return;
  if (!link_.paired()) return;
  // Comes after the record is cleared and the caches are invalidated, so displays that ask again
  // because of it do not find the ended choice.
  notifyReload();
  warmer_.requestZoneWarm(rec->ZoneID);
}

void Kiosks::runExpiryWatcher(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  while (!stop.stop_requested()) {
    if (cv.wait_for(lk, stop, settings_.KioskWatchInterval, [] { return false; })) break;
    if (stop.stop_requested()) break;
    // This mutex guards no data and serves only the wait, so it is not held while the records are
    // worked through.
    lk.unlock();
    try {
      expireEnded();
    } catch (const std::exception& e) {
      logging::info("HALVO: kiosk override watcher: {}", e.what());
    }
    lk.lock();
  }
}

void Kiosks::expireEnded() {
  const auto t = settings_.now();
  for (const auto& [displayID, rec] : overrides_.snapshot()) {
    // Pending stops are passed over because serveStop sets no end time on them; judged by time
    // they could be dropped before CORE has heard of the stop.
    if (!rec || rec->PendingStop || rec->EndsAtUTC > t) continue;
    logging::info("HALVO: local kiosk override for display {} ended naturally -- refreshing its zone", displayID);
    completeStop(displayID, rec);
  }
}

void Kiosks::notifyReload() {
  // The local streams are keyed by display; every display of the box
  // reloads, which covers the zone's.
  hub_.Broadcast("reload", std::string(kReloadImmediate));
}

}  // namespace velora::halvo
