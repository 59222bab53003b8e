// Cached display manifests against a fresh computation, change by change,
// with two servers on one database (each with its own pool, cache and change
// feed, as two server processes have), and the display rows the servers hold
// in memory while their feeds listen.
#include "domain/manifest_cache.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "domain/displays_service.hpp"
#include "domain/domain_test_support.hpp"
#include "domain/errors.hpp"
#include "domain/manifests_service.hpp"
#include "domain/org_settings_service.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/schedules_service.hpp"
#include "domain/sites_zones_service.hpp"
#include "feed/feed.hpp"
#include "hub/hub.hpp"
#include "json/json.hpp"

namespace velora::domain {
namespace {

using namespace std::chrono_literals;

using timeutil::Instant;

Instant at(const char* rfc3339) { return *timeutil::parseRFC3339(rfc3339); }

template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (f()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// A server's change feed as the entry point runs it: its hub, the feed
// listening and sending, and the service's watch on the manifest channel,
// with a note of every word heard there to wait on.
struct ServerFeed {
  ServerFeed(const std::string& url, Service& s)
      : db(pg::Pool::open(url)), hub(std::make_shared<hub::Hub>()), feed(std::make_shared<feed::Feed>(db, hub, quick())) {
    auto watch = s.displays()->ManifestFeed();
    feed->watch(std::string(kManifestChannel), {.listening = [watch] { watch->listening(); },
                                                .lost = [watch] { watch->lost(); },
                                                .heard = [this, watch](const std::string& org) {
                                                  watch->changed(org);
                                                  std::lock_guard lk(mu);
                                                  heard.insert(org);
                                                }});
    feed->open();
    listen();
    sender = std::jthread([f = feed](std::stop_token st) { f->send(st); });
  }
  ~ServerFeed() {
    listener = {};
    sender = {};
    feed->close();
  }
  static feed::Options quick() {
    feed::Options o;
    o.retryFirst = 20ms;
    o.retryMost = 200ms;
    return o;
  }
  void listen() {
    listener = std::jthread([f = feed](std::stop_token st) { f->listen(st); });
  }
  bool heardWord(const std::string& w) {
    std::lock_guard lk(mu);
    return heard.contains(w);
  }

  std::shared_ptr<pg::Pool> db;
  std::shared_ptr<hub::Hub> hub;
  std::shared_ptr<feed::Feed> feed;
  std::jthread listener, sender;
  std::mutex mu;
  std::set<std::string> heard;
};

class ManifestCacheTest : public testsupport::DomainTest {
 protected:
  void SetUp() override {
    DomainTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = makeOrg("org_a");
    pool2 = pg::Pool::open(databaseURL());
    other = service(pool2);
    feedOne = std::make_unique<ServerFeed>(databaseURL(), svc);
    feedTwo = std::make_unique<ServerFeed>(databaseURL(), other);
    ASSERT_TRUE(eventually([&] { return feedOne->feed->listenCount() == 1 && feedTwo->feed->listenCount() == 1; }));
    site = svc.sites()->CreateSite(org, Site{.Name = "Main", .Timezone = "UTC"}).ID;
    zone = svc.sites()->CreateZone(org, site, "Lobby", {}, GridCanvas(2, 1)).ID;
    for (int slot = 1; slot <= 2; ++slot) {
      Display d = svc.displays()->BindDisplay(org, zone, slot, fmt::format("dev-{}", slot), "1920x1080", "landscape");
      displays.push_back({d.ID, d.DeviceKey});
    }
  }
  void TearDown() override {
    feedOne.reset();
    feedTwo.reset();
    other = service(nullptr);
    pool2.reset();
    DomainTest::TearDown();
  }

  // Returns once both servers heard every change committed before the call.
  void syncFeeds() {
    const std::string word = fmt::format("sync-{}", ++syncs);
    pool->exec("SELECT pg_notify($1, $2)", {std::string(kManifestChannel), word});
    ASSERT_TRUE(eventually([&] { return feedOne->heardWord(word) && feedTwo->heardWord(word); }));
  }

  std::string media(char c, bool approve = true) {
    Media m{.Name = fmt::format("item {}", c), .Type = "image",
            .FileURL = fmt::format("https://cdn.example/{}.png", c),
            .Checksum = "sha256:" + std::string(64, c), .Mime = "image/png", .Bytes = 100};
    std::string id = svc.programs()->CreateMedia(org, m).media.ID;
    if (approve) svc.programs()->ReviewMedia(org, id, "approved", "");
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
    std::string id = svc.programs()->CreateProgram(org, zone, title).ID;
    svc.programs()->SaveProgram(org, id, doc(title, std::move(slotMedia)));
    svc.programs()->PublishProgram(org, id);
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
    KeyedDisplay k = s.displays()->CheckDisplayKey(displays[i].id, displays[i].key);
    const std::string cached = json::encode(json::Value(s.manifests()->DisplayManifest(k, clock)));
    const Zone z = s.sites()->GetZone(org, zone);
    const auto fresh = s.manifests()->ForDisplaySlot(org, zone, k.display.SlotNo, z.Canvas,
                                                     s.manifests()->ZoneManifest(org, zone, clock));
    return {cached, json::encode(json::Value(fresh)), fresh.Version};
  }

  // What s answers from memory alone for the display, encoded; "" when it
  // holds none and the request needs the full path.
  std::string memoryAnswer(Service& s, std::size_t i) {
    auto h = s.manifests()->HeldDisplayManifest(displays[i].id, displays[i].key, clock);
    if (!h) return "";
    ZoneManifest m = *h->manifest;
    m.ServerTime = h->serverTime;
    return json::encode(json::Value(m));
  }

  std::shared_ptr<pg::Pool> pool2;
  Service other = service(nullptr);  // the second server on the same database
  std::unique_ptr<ServerFeed> feedOne, feedTwo;
  int syncs = 0;
  std::string org, site, zone;
  struct Keyed {
    std::string id, key;
  };
  std::vector<Keyed> displays;
};

TEST_F(ManifestCacheTest, EveryChangeIsSeenByBothServersOnceTheirFeedsTellIt) {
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
      {"default program", [&](Service& s) { s.schedules()->SetDefaultProgram(org, zone, p1); }, true},
      {"publish a new draft",
       [&](Service& s) {
         s.programs()->SaveProgram(org, p1, doc("First", {b, b}, 12));
         s.programs()->PublishProgram(org, p1);
       },
       true},
      {"schedule entry",
       [&](Service& s) {
         entry = s.schedules()
                     ->CreateEntry(org, zone, "schedule", p2, "2026-06-01T07:00", "2026-06-01T09:00", "none", "")
                     .ID;
       },
       true},
      {"override",
       [&](Service& s) {
         override_ = s.schedules()
                         ->CreateEntry(org, zone, "override", p1, "2026-06-01T07:30", "2026-06-01T08:30", "none", "")
                         .ID;
       },
       true},
      {"override ends (clock)", [&](Service&) { clock = at("2026-06-01T08:30:00Z"); }, true},
      {"schedule entry removed", [&](Service& s) { s.schedules()->DeleteEntry(org, entry); }, true},
      {"media back to review (plain SQL)",
       [&](Service& s) { s.db()->exec("UPDATE media SET moderation_status = 'pending' WHERE id = $1", {b}); }, true},
      {"media approved", [&](Service& s) { s.programs()->ReviewMedia(org, b, "approved", ""); }, true},
      {"media blocked", [&](Service& s) { s.programs()->ReviewMedia(org, b, "blocked", "no"); }, true},
      {"reviewed and published again",
       [&](Service& s) {
         s.programs()->SaveProgram(org, p1, doc("First", {a, a}, 8));
         s.programs()->ConfirmReview(org, p1);
         s.programs()->PublishProgram(org, p1);
       },
       true},
      {"canvas", [&](Service& s) { s.sites()->ReplaceCanvas(org, zone, GridCanvas(1, 2)); }, true},
      {"organisation setting", [&](Service& s) { s.settings()->SetShowDebugOverlay(org, true); }, true},
      {"relay box assigned", [&](Service& s) { s.relayBoxes()->AssignHalvoDeviceZone(org, halvo, zone); }, false},
      {"key rotated",
       [&](Service& s) {
         const std::string old = displays[0].key;
         displays[0].key = s.displays()->RotateDisplayKey(org, zone, 1).DeviceKey;
         // Refused at once by the server that rotated it, by the other one
         // as soon as its feed tells it.
         EXPECT_THROW(s.displays()->CheckDisplayKey(displays[0].id, old), Unauthorized);
         syncFeeds();
         EXPECT_THROW(svc.displays()->CheckDisplayKey(displays[0].id, old), Unauthorized);
         EXPECT_THROW(other.displays()->CheckDisplayKey(displays[0].id, old), Unauthorized);
       },
       false},
  };

  // Warm both caches, then a request without a change is served from them
  // with no statement: the key check answers from the rows held.
  syncFeeds();
  for (std::size_t i = 0; i < displays.size(); ++i) {
    ask(svc, i);
    ask(other, i);
  }
  for (Service* s : {&svc, &other}) {
    const auto hitsBefore = s->manifests()->displayManifestCache().hits.load();
    const auto readsBefore = s->displays()->keyReadStatements();
    for (std::size_t i = 0; i < displays.size(); ++i) {
      const Answer got = ask(*s, i);
      EXPECT_EQ(memoryAnswer(*s, i), got.fresh);
    }
    EXPECT_EQ(s->manifests()->displayManifestCache().hits.load(), hitsBefore + 2 * displays.size());
    EXPECT_EQ(s->displays()->keyReadStatements(), readsBefore);
  }

  std::vector<Answer> last = {ask(svc, 0), ask(svc, 1)};
  std::string table = "change                            via    counter  display 1 / display 2\n";
  for (std::size_t n = 0; n < steps.size(); ++n) {
    const Step& st = steps[n];
    Service& via = n % 2 == 0 ? svc : other;  // alternate the writing server
    const std::int64_t before = epoch();
    st.apply(via);
    syncFeeds();
    const bool clockOnly = std::string(st.change).find("(clock)") != std::string::npos;
    if (!clockOnly) {
      EXPECT_GT(epoch(), before) << st.change << ": the change counter did not move";
    }
    std::string row = fmt::format("{:<33} {:<6} {:>3}->{:<3}", st.change, n % 2 == 0 ? "one" : "two", before, epoch());
    bool changed = false;
    for (std::size_t i = 0; i < displays.size(); ++i) {
      for (Service* s : {&svc, &other}) {
        const char* server = s == &svc ? "one" : "two";
        // Once the feed told of the change, nothing held answers for the
        // display until the full path has looked again.
        EXPECT_EQ(memoryAnswer(*s, i), "") << st.change << ", display " << i + 1 << ", server " << server;
        const Answer got = ask(*s, i);
        EXPECT_EQ(got.cached, got.fresh) << st.change << ", display " << i + 1 << ", server " << server;
        EXPECT_EQ(memoryAnswer(*s, i), got.fresh) << st.change << ", display " << i + 1 << ", server " << server;
        changed = changed || got.cached != last[i].cached;
        if (s == &other) last[i] = got;
      }
      row += fmt::format("  {}", last[i].version);
    }
    EXPECT_EQ(changed, st.answerChanges) << st.change;
    table += row + (changed ? "  changed\n" : "  same\n");
  }

  // Revoking the key refuses the display on the server that revoked it at
  // once, on the other once its feed tells it.
  ask(other, 0);
  svc.displays()->BindDisplay(org, zone, 1, "", "", "landscape");
  EXPECT_THROW(svc.displays()->CheckDisplayKey(displays[0].id, displays[0].key), Unauthorized);
  syncFeeds();
  EXPECT_THROW(other.displays()->CheckDisplayKey(displays[0].id, displays[0].key), Unauthorized);
  table += "key revoked                       one    display 1 refused by both servers\n";
  std::cout << table;
}

// The answer of a cached entry keeps its content but carries the instant asked.
TEST_F(ManifestCacheTest, CachedAnswerCarriesTheInstantAskedAndEndsAtTheNextBoundary) {
  const std::string a = media('a');
  const std::string p1 = program("First", {a, a});
  svc.schedules()->CreateEntry(org, zone, "schedule", p1, "2026-06-01T09:00", "2026-06-01T10:00", "none", "");
  KeyedDisplay k = svc.displays()->CheckDisplayKey(displays[0].id, displays[0].key);
  const auto first = svc.manifests()->DisplayManifest(k, clock);
  EXPECT_EQ(first.Resolution.Source, "logo");
  const auto misses = svc.manifests()->displayManifestCache().misses.load();
  clock = at("2026-06-01T08:59:59.5Z");
  const auto later = svc.manifests()->DisplayManifest(k, clock);
  EXPECT_EQ(svc.manifests()->displayManifestCache().misses.load(), misses);
  EXPECT_EQ(later.ServerTime, "2026-06-01T08:59:59.5Z");
  EXPECT_EQ(later.Version, first.Version);
  clock = at("2026-06-01T09:00:00Z");  // the occurrence starts: no write, a new answer
  const auto scheduled = svc.manifests()->DisplayManifest(k, clock);
  EXPECT_EQ(scheduled.Resolution.Source, "schedule");
  EXPECT_EQ(svc.manifests()->displayManifestCache().misses.load(), misses + 1);
}

}  // namespace
}  // namespace velora::domain

namespace velora::domain {
namespace {

TEST_F(ManifestCacheTest, AnAnswerBuiltPastAFailedReadIsNotKept) {
  const std::string a = media('a');
  const std::string p1 = program("First", {a, a});
  svc.schedules()->SetDefaultProgram(org, zone, p1);
  svc.settings()->SetShowDebugOverlay(org, true);
  // The setting can't be read for a moment: the answer falls back to no
  // overlay, and no write moves the counter when the column is back.
  pool->exec("ALTER TABLE organizations RENAME COLUMN show_debug_overlay TO show_debug_overlay_away");
  KeyedDisplay k = svc.displays()->CheckDisplayKey(displays[0].id, displays[0].key);
  EXPECT_FALSE(svc.manifests()->DisplayManifest(k, clock).ShowDebug);
  pool->exec("ALTER TABLE organizations RENAME COLUMN show_debug_overlay_away TO show_debug_overlay");
  k = svc.displays()->CheckDisplayKey(displays[0].id, displays[0].key);
  EXPECT_TRUE(svc.manifests()->DisplayManifest(k, clock).ShowDebug);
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
            svc.displays()->CheckDisplayKey(bad, displays[0].key);
            ++acceptedBad;
          } catch (const Unauthorized&) {
          }
        } else {
          try {
            svc.displays()->CheckDisplayKey(displays[t % 2].id, displays[t % 2].key);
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

namespace velora::domain {
namespace {

// Memory alone answers a display only with its row held, its key, and a
// manifest kept for the counter of that row and the instant asked.
TEST_F(ManifestCacheTest, MemoryAloneAnswersOnlyAHeldDisplayWithItsKeyAndACurrentManifest) {
  const std::string a = media('a');
  svc.schedules()->SetDefaultProgram(org, zone, program("First", {a, a}));
  syncFeeds();
  EXPECT_EQ(memoryAnswer(svc, 0), "") << "nothing asked yet";
  const Answer warm = ask(svc, 0);
  EXPECT_EQ(memoryAnswer(svc, 0), warm.fresh);

  struct Case {
    const char* what;
    std::string id, key;
  };
  for (const Case& c : std::vector<Case>{{"wrong key", displays[0].id, displays[1].key},
                                         {"no key", displays[0].id, ""},
                                         {"unknown display", "disp_unknown", displays[0].key},
                                         {"a display not asked before", displays[1].id, displays[1].key}})
    EXPECT_FALSE(svc.manifests()->HeldDisplayManifest(c.id, c.key, clock)) << c.what;

  // The counter moves and the next answer cannot be kept (a setting can't be
  // read): the row held now has the new counter, the manifest kept the old.
  svc.settings()->SetShowDebugOverlay(org, true);
  syncFeeds();
  pool->exec("ALTER TABLE organizations RENAME COLUMN show_debug_overlay TO show_debug_overlay_away");
  ask(svc, 0);
  pool->exec("ALTER TABLE organizations RENAME COLUMN show_debug_overlay_away TO show_debug_overlay");
  EXPECT_EQ(memoryAnswer(svc, 0), "") << "a manifest of an older counter";
  const Answer again = ask(svc, 0);
  EXPECT_EQ(memoryAnswer(svc, 0), again.fresh);
}

// A display that is asked for its manifest after a reload pushed from the
// other server, or from its own, gets the change the reload is about: the
// feed hands the word of the change over before the reload.
TEST_F(ManifestCacheTest, AReloadIsAnsweredWithTheChangeItFollowsOnBothServers) {
  const std::string a = media('a'), b = media('b');
  const std::string p1 = program("First", {a, b});
  const std::string p2 = program("Second", {b, a});
  auto onOne = feedOne->hub->Subscribe(displays[0].id);
  auto onTwo = feedTwo->hub->Subscribe(displays[0].id);
  struct Server {
    Service* svc;
    ServerFeed* feed;
  };
  const Server one{&svc, feedOne.get()}, two{&other, feedTwo.get()};
  for (int round = 0; round < 20; ++round) {
    const Server& writer = round % 2 == 0 ? one : two;
    // Both servers hold the display's row and its manifest.
    for (Service* s : {&svc, &other}) ask(*s, 0);
    writer.svc->schedules()->SetDefaultProgram(org, zone, round % 2 == 0 ? p2 : p1);
    // As the reload route does: the writer drops what it holds, then pushes.
    writer.svc->displays()->ManifestsChangedHere(org);
    writer.feed->hub->Publish(displays[0].id, "reload", R"({"immediate":false})");
    for (auto& [s, q] : {std::pair{&svc, onOne}, std::pair{&other, onTwo}}) {
      ASSERT_TRUE(q->nextFor(5s)) << "round " << round;
      const std::string fromMemory = memoryAnswer(*s, 0);
      const Answer got = ask(*s, 0);
      EXPECT_EQ(got.cached, got.fresh) << "round " << round << ", server " << (s == &svc ? "one" : "two");
      if (!fromMemory.empty()) {
        EXPECT_EQ(fromMemory, got.fresh) << "round " << round;
      }
    }
  }
}

// Without a listening feed every key check reads the database, and after the
// feed listens again nothing held before it is used.
TEST_F(ManifestCacheTest, WithoutItsFeedAServerReadsEveryKeyCheck) {
  const std::string a = media('a'), b = media('b');
  const std::string p1 = program("First", {a, b});
  const std::string p2 = program("Second", {b, a});
  svc.schedules()->SetDefaultProgram(org, zone, p1);
  syncFeeds();
  ask(other, 0);
  const auto held = other.displays()->keyReadStatements();
  ask(other, 0);
  EXPECT_EQ(other.displays()->keyReadStatements(), held);

  // The second server's feed stops: changes are seen without it, each check
  // with its statement.
  feedTwo->listener = {};
  svc.schedules()->SetDefaultProgram(org, zone, p2);
  const std::string old = displays[1].key;
  displays[1].key = svc.displays()->RotateDisplayKey(org, zone, 2).DeviceKey;
  for (int i = 0; i < 3; ++i) {
    const Answer got = ask(other, 0);
    EXPECT_EQ(got.cached, got.fresh);
    EXPECT_EQ(memoryAnswer(other, 0), "");
    EXPECT_THROW(other.displays()->CheckDisplayKey(displays[1].id, old), Unauthorized);
  }
  EXPECT_EQ(other.displays()->keyReadStatements(), held + 6);

  // Listening again, the first check reads (the rows of before are gone),
  // the next ones do not.
  feedTwo->listen();
  ASSERT_TRUE(eventually([&] { return feedTwo->feed->listenCount() == 2; }));
  const auto again = other.displays()->keyReadStatements();
  other.displays()->CheckDisplayKey(displays[0].id, displays[0].key);
  other.displays()->CheckDisplayKey(displays[0].id, displays[0].key);
  EXPECT_EQ(other.displays()->keyReadStatements(), again + 1);

  // The same after a lost listening connection.
  const int pid = feedTwo->feed->listenerBackendPID();
  ASSERT_GT(pid, 0);
  pool->exec("SELECT pg_terminate_backend($1)", {pid});
  ASSERT_TRUE(eventually([&] { return feedTwo->feed->listenCount() == 3; }));
  const auto reconnected = other.displays()->keyReadStatements();
  other.displays()->CheckDisplayKey(displays[0].id, displays[0].key);
  other.displays()->CheckDisplayKey(displays[0].id, displays[0].key);
  EXPECT_EQ(other.displays()->keyReadStatements(), reconnected + 1);
}

// The watch alone: which words a row read after mark must not outlive.
TEST(ManifestWatch, KeepsARowOnlyWhenNoWordOfItsOrganisationCameSinceItsRead) {
  KeyedDisplayRow row;
  row.keyed.display.ID = "disp_1";
  row.keyed.display.OrgID = "org_a";
  row.keyHash = "h";
  struct Case {
    const char* name;
    std::function<void(ManifestWatch&)> beforeMark, afterMark, afterKeep;
    bool kept;
  };
  auto listening = [](ManifestWatch& w) { w.listening(); };
  auto nothing = [](ManifestWatch&) {};
  const std::vector<Case> cases = {
      {"listening, no word", listening, nothing, nothing, true},
      {"never listening", nothing, nothing, nothing, false},
      {"listening only after the read began", nothing, listening, nothing, false},
      {"its organisation changed before the read", [](ManifestWatch& w) { w.listening(); w.changed("org_a"); },
       nothing, nothing, true},
      {"its organisation changed during the read", listening, [](ManifestWatch& w) { w.changed("org_a"); },
       nothing, false},
      {"another organisation changed during the read", listening, [](ManifestWatch& w) { w.changed("org_b"); },
       nothing, true},
      {"every organisation changed during the read", listening, [](ManifestWatch& w) { w.changed(""); },
       nothing, false},
      {"the feed was lost during the read", listening, [](ManifestWatch& w) { w.lost(); }, nothing, false},
      {"the feed listened afresh during the read", listening, [](ManifestWatch& w) { w.listening(); }, nothing,
       false},
      {"its organisation changed after", listening, nothing, [](ManifestWatch& w) { w.changed("org_a"); }, false},
      {"another organisation changed after", listening, nothing, [](ManifestWatch& w) { w.changed("org_b"); },
       true},
      {"every organisation changed after", listening, nothing, [](ManifestWatch& w) { w.changed(""); }, false},
      {"the feed was lost after", listening, nothing, [](ManifestWatch& w) { w.lost(); }, false},
      {"the feed listened afresh after", listening, nothing, [](ManifestWatch& w) { w.listening(); }, false},
  };
  for (const Case& c : cases) {
    ManifestWatch w;
    c.beforeMark(w);
    const auto mark = w.mark();
    c.afterMark(w);
    w.keep(row, mark);
    c.afterKeep(w);
    auto found = w.find("disp_1");
    EXPECT_EQ(found != nullptr, c.kept) << c.name;
    if (found) {
      EXPECT_EQ(found->keyHash, "h") << c.name;
    }
  }
}

}  // namespace
}  // namespace velora::domain
