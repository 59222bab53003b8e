// Cached display manifests against a fresh computation, change by change,
// with two services (each with its own pool and cache, as two server
// processes have) on one database.
#include "domain/manifest_cache.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "domain/domain_test_support.hpp"
#include "json/json.hpp"

namespace velora::domain {
namespace {

using testsupport::peer;

using timeutil::Instant;

Instant at(const char* rfc3339) { return *timeutil::parseRFC3339(rfc3339); }

class ManifestCacheTest : public testsupport::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = makeOrg("org_a");
    pool2 = pg::Pool::open(databaseURL());
    other = service(pool2);
    site = svc.CreateSite(org, Site{.Name = "Main", .Timezone = "UTC"}).ID;
    zone = svc.CreateZone(org, site, "Lobby", {}, GridCanvas(2, 1)).ID;
    for (int slot = 1; slot <= 2; ++slot) {
      Display d = svc.BindDisplay(org, zone, slot, fmt::format("dev-{}", slot), "1920x1080", "landscape");
      displays.push_back({d.ID, d.DeviceKey});
    }
  }
  void TearDown() override {
    other = service(nullptr);
    pool2.reset();
    DomainTest::TearDown();
  }

  std::string media(char c, bool approve = true) {
    Media m{.Name = fmt::format("item {}", c), .Type = "image",
            .FileURL = fmt::format("https://cdn.example/{}.png", c),
            .Checksum = "sha256:" + std::string(64, c), .Mime = "image/png", .Bytes = 100};
    std::string id = svc.CreateMedia(org, m).media.ID;
    if (approve) svc.ReviewMedia(org, id, "approved", "");
    return id;
  }
  ProgramDoc doc(const std::string& title, std::vector<std::string> slotMedia, double seconds = 10) {
    ProgramDoc d{.Title = title, .Loop = true, .EmptySlotPolicy = "blank"};
    Scene sc{.Seq = 1, .DurationSec = seconds, .Transition = "cut"};
    for (std::size_t i = 0; i < slotMedia.size(); ++i)
      sc.Placements.push_back(Placement{.SlotNo = static_cast<std::int64_t>(i + 1), .MediaID = slotMedia[i], .Fit = "fit"});
    d.Scenes = std::vector<Scene>{sc};
    return d;
  }
  std::string program(const std::string& title, std::vector<std::string> slotMedia) {
    std::string id = svc.CreateProgram(org, zone, title).ID;
    svc.SaveProgram(org, id, doc(title, std::move(slotMedia)));
    svc.PublishProgram(org, id);
    return id;
  }
  std::int64_t epoch() {
    auto r = pool->exec("SELECT n FROM manifest_epoch WHERE org_id = $1", {org});
    return r.empty() ? 0 : r[0].get<std::int64_t>(0);
  }

  // The manifest as a display request gets it through s, next to what the
  // full computation gives at the same instant, both encoded.
  struct Answer {
    std::string cached, fresh, version;
  };
  Answer ask(Service& s, std::size_t i) {
    KeyedDisplay k = s.CheckDisplayKey(displays[i].id, displays[i].key);
    const std::string cached = json::encode(json::Value(s.DisplayManifest(k, clock)));
    const Zone z = s.GetZone(org, zone);
    const auto fresh = s.ForDisplaySlot(org, zone, k.display.SlotNo, z.Canvas, s.ZoneManifest(org, zone, clock));
    return {cached, json::encode(json::Value(fresh)), fresh.Version};
  }

  std::shared_ptr<pg::Pool> pool2;
  Service other = service(nullptr);  // the second server on the same database
  std::string org, site, zone;
  struct Keyed {
    std::string id, key;
  };
  std::vector<Keyed> displays;
};

TEST_F(ManifestCacheTest, EveryChangeIsSeenAtOnceByBothServers) {
  const std::string a = media('a'), b = media('b');
  const std::string p1 = program("First", {a, b});
  const std::string p2 = program("Second", {b, a});
  std::string entry, override_, newKey;
  std::string halvo = "hlv_1";
  pool->exec(
      "INSERT INTO halvo_device (id, org_id, key_hash, paired_at, created_at) VALUES ($1, $2, 'x', now(), now())",
      {halvo, org});

  // Each row: what changes, through which server, and whether the displays'
  // answers must change with it.
  struct Step {
    const char* change;
    std::function<void(Service&)> apply;
    bool answerChanges;
  };
  const std::vector<Step> steps = {
      {"default program", [&](Service& s) { s.SetDefaultProgram(org, zone, p1); }, true},
      {"publish a new draft",
       [&](Service& s) {
         s.SaveProgram(org, p1, doc("First", {b, b}, 12));
         s.PublishProgram(org, p1);
       },
       true},
      {"schedule entry", [&](Service& s) {
         entry = s.CreateEntry(org, zone, "schedule", p2, "2026-06-01T07:00", "2026-06-01T09:00", "none", "").ID;
       }, true},
      {"override", [&](Service& s) {
         override_ = s.CreateEntry(org, zone, "override", p1, "2026-06-01T07:30", "2026-06-01T08:30", "none", "").ID;
       }, true},
      {"override ends (clock)", [&](Service&) { clock = at("2026-06-01T08:30:00Z"); }, true},
      {"schedule entry removed", [&](Service& s) { s.DeleteEntry(org, entry); }, true},
      {"media back to review (plain SQL)", [&](Service& s) {
         peer(s).db()->exec("UPDATE media SET moderation_status = 'pending' WHERE id = $1", {b});
       }, true},
      {"media approved", [&](Service& s) { s.ReviewMedia(org, b, "approved", ""); }, true},
      {"media blocked", [&](Service& s) { s.ReviewMedia(org, b, "blocked", "no"); }, true},
      {"reviewed and published again", [&](Service& s) {
         s.SaveProgram(org, p1, doc("First", {a, a}, 8));
         s.ConfirmReview(org, p1);
         s.PublishProgram(org, p1);
       }, true},
      {"canvas", [&](Service& s) {
         s.ReplaceCanvas(org, zone, GridCanvas(1, 2));
       }, true},
      {"organisation setting", [&](Service& s) { s.SetShowDebugOverlay(org, true); }, true},
      {"relay box assigned", [&](Service& s) { s.AssignHalvoDeviceZone(org, halvo, zone); }, false},
      {"key rotated", [&](Service& s) {
         const std::string old = displays[0].key;
         displays[0].key = s.RotateDisplayKey(org, zone, 1).DeviceKey;
         EXPECT_THROW(svc.CheckDisplayKey(displays[0].id, old), Unauthorized);
         EXPECT_THROW(other.CheckDisplayKey(displays[0].id, old), Unauthorized);
       }, false},
  };

  // Warm both caches, then a request without a change is served from them.
  for (std::size_t i = 0; i < displays.size(); ++i) {
    ask(svc, i);
    ask(other, i);
  }
  const auto hitsBefore = peer(svc).displayManifests().hits.load();
  for (std::size_t i = 0; i < displays.size(); ++i) ask(svc, i);
  EXPECT_EQ(peer(svc).displayManifests().hits.load(), hitsBefore + displays.size());

  std::vector<Answer> last = {ask(svc, 0), ask(svc, 1)};
  std::string table = "change                            via    counter  display 1 / display 2\n";
  for (std::size_t n = 0; n < steps.size(); ++n) {
    const Step& st = steps[n];
    Service& via = n % 2 == 0 ? svc : other;  // alternate the writing server
    const std::int64_t before = epoch();
    st.apply(via);
    const bool clockOnly = std::string(st.change).find("(clock)") != std::string::npos;
    if (!clockOnly) {
      EXPECT_GT(epoch(), before) << st.change << ": the change counter did not move";
    }
    std::string row = fmt::format("{:<33} {:<6} {:>3}->{:<3}", st.change, n % 2 == 0 ? "one" : "two", before, epoch());
    bool changed = false;
    for (std::size_t i = 0; i < displays.size(); ++i) {
      for (Service* s : {&svc, &other}) {
        const Answer got = ask(*s, i);
        EXPECT_EQ(got.cached, got.fresh) << st.change << ", display " << i + 1 << ", server "
                                          << (s == &svc ? "one" : "two");
        changed = changed || got.cached != last[i].cached;
        if (s == &other) last[i] = got;
      }
      row += fmt::format("  {}", last[i].version);
    }
    EXPECT_EQ(changed, st.answerChanges) << st.change;
    table += row + (changed ? "  changed\n" : "  same\n");
  }

  // Revoking the key refuses the display on both servers at once.
  svc.BindDisplay(org, zone, 1, "", "", "landscape");
  EXPECT_THROW(svc.CheckDisplayKey(displays[0].id, displays[0].key), Unauthorized);
  EXPECT_THROW(other.CheckDisplayKey(displays[0].id, displays[0].key), Unauthorized);
  table += "key revoked                       one    display 1 refused by both servers\n";
  std::cout << table;
}

// The answer of a cached entry keeps its content but carries the instant asked.
TEST_F(ManifestCacheTest, CachedAnswerCarriesTheInstantAskedAndEndsAtTheNextBoundary) {
  const std::string a = media('a');
  const std::string p1 = program("First", {a, a});
  svc.CreateEntry(org, zone, "schedule", p1, "2026-06-01T09:00", "2026-06-01T10:00", "none", "");
  KeyedDisplay k = svc.CheckDisplayKey(displays[0].id, displays[0].key);
  const auto first = svc.DisplayManifest(k, clock);
  EXPECT_EQ(first.Resolution.Source, "logo");
  const auto misses = peer(svc).displayManifests().misses.load();
  clock = at("2026-06-01T08:59:59.5Z");
  const auto later = svc.DisplayManifest(k, clock);
  EXPECT_EQ(peer(svc).displayManifests().misses.load(), misses);
  EXPECT_EQ(later.ServerTime, "2026-06-01T08:59:59.5Z");
  EXPECT_EQ(later.Version, first.Version);
  clock = at("2026-06-01T09:00:00Z");  // the occurrence starts: no write, a new answer
  const auto scheduled = svc.DisplayManifest(k, clock);
  EXPECT_EQ(scheduled.Resolution.Source, "schedule");
  EXPECT_EQ(peer(svc).displayManifests().misses.load(), misses + 1);
}

}  // namespace
}  // namespace velora::domain

namespace velora::domain {
namespace {

TEST_F(ManifestCacheTest, AnAnswerBuiltPastAFailedReadIsNotKept) {
  const std::string a = media('a');
  const std::string p1 = program("First", {a, a});
  svc.SetDefaultProgram(org, zone, p1);
  svc.SetShowDebugOverlay(org, true);
  // The setting can't be read for a moment: the answer falls back to no
  // overlay, and no write moves the counter when the column is back.
  pool->exec("ALTER TABLE organizations RENAME COLUMN show_debug_overlay TO show_debug_overlay_away");
  KeyedDisplay k = svc.CheckDisplayKey(displays[0].id, displays[0].key);
  EXPECT_FALSE(svc.DisplayManifest(k, clock).ShowDebug);
  pool->exec("ALTER TABLE organizations RENAME COLUMN show_debug_overlay_away TO show_debug_overlay");
  k = svc.CheckDisplayKey(displays[0].id, displays[0].key);
  EXPECT_TRUE(svc.DisplayManifest(k, clock).ShowDebug);
}

}  // namespace
}  // namespace velora::domain

namespace velora::domain {
namespace {

TEST_F(ManifestCacheTest, AnUnstorableIDInASharedKeyCheckFailsOnlyItsOwnCaller) {
  // Concurrent key checks share statements: an ID the database can't hold
  // as text is refused alone.
  std::atomic<int> refusedGood{0}, acceptedBad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        if (t % 3 == 0) {
          const std::string bad = i % 2 == 0 ? std::string("disp\xff\xfe") : std::string("disp\0x", 6);
          try {
            svc.CheckDisplayKey(bad, displays[0].key);
            ++acceptedBad;
          } catch (const Unauthorized&) {
          }
        } else {
          try {
            svc.CheckDisplayKey(displays[t % 2].id, displays[t % 2].key);
          } catch (const Unauthorized&) {
            ++refusedGood;
          }
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(refusedGood.load(), 0);
  EXPECT_EQ(acceptedBad.load(), 0);
}

}  // namespace
}  // namespace velora::domain
