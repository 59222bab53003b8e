#pragma once
// The manifest builder over a test harness's store, clock, tile works,
// upload folder, HTTP client and kept manifests, as its server's routes are
// given one; and a server whose clock tests set, with one organisation's zone
// and screen, for the tests of which assignment wins on a screen and what its
// manifest holds.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/people_test_support.hpp"
#include "api/server.hpp"
#include "api/test_fixture.hpp"
#include "api/v1/node_manifest.hpp"

namespace velora::api::v1::testmanifest {

inline ManifestBuilder builderOf(const Server& s, std::shared_ptr<v1rules::TileWorks> tiles,
                                 std::shared_ptr<httpclient::Client> http, std::shared_ptr<NodeManifestCache> kept) {
  return ManifestBuilder(s.store(), s.clock(), std::move(tiles), s.cfg().UploadDir, std::move(http), std::move(kept));
}
inline ManifestBuilder builderOf(testfix::Harness& h) {
  return builderOf(h.srv(), h.tiles(), h.http(), h.nodeManifests());
}

inline timeutil::Instant at(const std::string& rfc3339) {
  auto t = timeutil::parseRFC3339(rfc3339);
  if (!t) throw std::runtime_error("bad test time " + rfc3339);
  return *t;
}

// A clock that tests set to fixed instants.
struct FixedClock {
  std::shared_ptr<std::atomic<std::int64_t>> micros = std::make_shared<std::atomic<std::int64_t>>(0);
  void set(const std::string& t) { micros->store(at(t).unixMicros()); }
  void advance(std::chrono::microseconds d) { micros->fetch_add(d.count()); }
  timeutil::Instant now() const { return timeutil::Instant::fromUnixMicros(micros->load()); }
  std::function<timeutil::Instant()> fn() const {
    return [m = micros] { return timeutil::Instant::fromUnixMicros(m->load()); };
  }
};

// A recurring schedule, with a date range when given; and a paused copy.
inline model::Assignment sched(std::vector<std::int64_t> days, std::string startTime, std::string endTime,
                               std::string startDate = "", std::string endDate = "") {
  model::Assignment a;
  a.Days = std::move(days);
  a.StartTime = std::move(startTime);
  a.EndTime = std::move(endTime);
  a.StartDate = std::move(startDate);
  a.EndDate = std::move(endDate);
  return a;
}
inline model::Assignment paused(model::Assignment a) {
  a.Paused = true;
  return a;
}

// A stored content item of the organisation's: an image or a video file.
inline model::Content addContent(store::Store& st, const std::string& orgID, const std::string& type,
                                 double duration, const std::string& moderation, timeutil::Instant created) {
  model::Content c;
  c.ID = newID("content");
  c.TenantID = orgID;
  c.Name = type + " file";
  c.Type = type;
  c.Mime = type == "image" ? "image/png" : "video/mp4";
  c.URL = "/assets/" + orgID + "/" + c.ID;
  c.Checksum = "sha256:" + std::string(64, 'a');
  c.Bytes = 1234;
  c.DurationSec = duration;
  c.ModerationStatus = moderation;
  c.CreatedAt = created;
  st.AddContent(c);
  return c;
}

// Two organisations; the first has a zone (manifest version 4) with an
// active screen in it. The server's clock starts on a Friday at noon UTC.
class ScreenManifestTest : public testfix::ApiTest {
 protected:
  void parts(ServerParts& p) override {
    clock.set("2026-12-18T12:00:00.25Z");  // a Friday
    p.clock = clock.fn();
  }
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = testfix::makeOrg(store(), harness().clock(), "A");
    other = testfix::makeOrg(store(), harness().clock(), "B");
    zone.ID = newID("zone");
    zone.TenantID = org.ID;
    zone.Name = "Lobby";
    zone.ManifestVersion = 4;
    store().UpsertZone(zone);
    node.ID = newID("node");
    node.TenantID = org.ID;
    node.Key = newSecret();
    node.Name = "Screen";
    node.Role = "player";
    node.ZoneID = zone.ID;
    node.Enabled = true;
    node.Status = "active";
    node.CreatedAt = clock.fn()();
    store().UpsertNode(node);
  }

  model::Assignment assign(const std::string& targetType, const std::string& targetID, std::int64_t priority,
                           model::Assignment a = {}, const std::string& orgID = "") {
    a.ID = newID("asg");
    a.OrgID = orgID.empty() ? org.ID : orgID;
    a.PlaylistID = "pl_" + a.ID;
    a.TargetType = targetType;
    a.TargetID = targetID;
    a.Priority = priority;
    a.CreatedAt = clock.fn()();
    store().CreateAssignment(a);
    return a;
  }
  // The winner's ID, "" for none.
  std::string winner(const std::string& groupID = "", const std::string& locationID = "") {
    auto w = v1rules::resolveAssignment(store(), srv().clock(), org.ID, node.ID, groupID, zone.ID, locationID);
    return w ? w->ID : "";
  }
  model::Content content(const std::string& type, double duration, const std::string& moderation = "") {
    return addContent(store(), org.ID, type, duration, moderation, clock.fn()());
  }
  http::Headers nodeHeaders() const {
    http::Headers h;
    h.set("X-Node-Key", node.Key);
    return h;
  }

  FixedClock clock;
  model::Organization org, other;
  model::Zone zone;
  model::Node node;
};

}  // namespace velora::api::v1::testmanifest
