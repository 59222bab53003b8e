#pragma once
// Version-1 schedules over the store: the conflict check between scheduled
// assignments on shared screens, and the ticker that tells screens to reload
// when the assignment winning on them changes.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::store {
class Store;
}  // namespace velora::store

namespace velora::hub {
class Hub;
}  // namespace velora::hub

namespace velora::v1rules {

// The tenant's screens and zones as one listing of each read them, with
// the screens each assignment target covers found from them.
class TenantScreens {
 public:
  // A listing that fails throws its error.
  static TenantScreens read(store::Store& store, const std::string& tenantID);
  // The screens the target covers, in the store's order: "org" every
  // screen, "zone", "group" and "screen" those with that zone, group or ID,
  // "location" those whose zone lies at the location; any other kind none.
  // Valid while this object lives.
  std::vector<const model::Node*> covered(std::string_view targetType, std::string_view targetID) const;
  // The location of the screen's zone; empty when it has none or the zone
  // is not the tenant's.
  const std::string& locationOf(const model::Node& n) const;

 private:
  using Index = std::map<std::string, std::vector<std::size_t>, std::less<>>;
  std::vector<model::Node> nodes_;
  std::map<std::string, std::string, std::less<>> zoneLocation_;
  Index byID_, byZone_, byGroup_, byLocation_;
};

// The tenant's screens an assignment target covers (TenantScreens::covered);
// a listing that fails throws its error.
std::vector<model::Node> screensForTarget(store::Store& store, const std::string& tenantID,
                                          std::string_view targetType, std::string_view targetID);
// The time-zone name of the screen's zone's location; "UTC" when the screen
// has no zone, the zone no location, or the name is empty. A read that
// fails otherwise throws its error.
std::string screenLocation(store::Store& store, const std::string& tenantID, const model::Node& screen);
// The first other unpaused scheduled assignment of the tenant that plays at
// the same time as a on a screen both cover, judged from the instant now in
// the time zone of that screen's location. Reads the tenant's screens, zones
// and assignments once each, and each location needed once. A read that
// fails throws its error: the check has not been made.
std::optional<model::Assignment> findScheduleConflict(store::Store& store, timeutil::Instant now,
                                                      const std::string& tenantID, const model::Assignment& a);
// The refusal text naming the other assignment's playlist.
std::string scheduleConflictMessage(store::Store& store, const std::string& tenantID,
                                    const model::Assignment& other);

// Looks at every screen of every tenant and sends "reload" to each screen
// whose winning assignment changed since its last look. What each screen was
// told is kept in the store (Store::RecordScheduleWinners), so a ticker that
// takes over from another process, or from a handler that told the screens
// itself, compares with that.
class ScheduleTicker {
 public:
  // The assignment that plays now on a screen of the tenant whose zone lies
  // at locationID (resolveAssignment), or none.
  using Winner = std::function<std::optional<model::Assignment>(
      const std::string& tenantID, const model::Node& screen, const std::string& locationID)>;

  ScheduleTicker(std::shared_ptr<store::Store> store, std::shared_ptr<hub::Hub> hub, Winner winner)
      : store_(std::move(store)), hub_(std::move(hub)), winner_(std::move(winner)) {}

  // Looks once per period until stop is requested (the first look one period
  // after the start); a failed look is logged and the next one comes. With
  // `leading`, a period's look runs only when it answers true (the lead among
  // processes on one database).
  void RunScheduleTicker(std::stop_token stop, std::chrono::milliseconds period = std::chrono::seconds(30),
                         const std::function<bool()>& leading = {});
  // One look. A screen seen for the first time is only recorded; screens
  // without a zone are passed over. Of looks that meet (two processes, one
  // after a change of lead), one tells each change.
  void scheduleTick();

  // The winner's assignment ID ("" for none) recorded for the screen;
  // nothing when it was never looked at. Store failures throw.
  std::optional<std::string> lastWinner(const std::string& screenID) const;

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<hub::Hub> hub_;
  Winner winner_;
};

// For a change whose handler reloaded the screens itself: records the winner
// judged now on each of the screens (of the tenant, those with one of its
// zones) as what it was told, so the ticker's next look does not tell it
// again. A failure is logged; the ticker then tells those screens once more.
void recordToldWinners(store::Store& store, const std::function<timeutil::Instant()>& now,
                       const std::string& tenantID, const std::vector<model::Node>& screens);

}  // namespace velora::v1rules
