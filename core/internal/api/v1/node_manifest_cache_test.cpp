// Cached version-1 screen manifests against a fresh computation, change by
// change, on both stores; with PostgreSQL also through a second server (its
// own pool, cache and change feed, as a second process has) on the same
// database. While the feeds listen, a request without a change runs no
// statement: the screens' key check answers from the rows held.
#include "api/v1/gallery.hpp"
#include "api/v1/manifest_test_support.hpp"
#include "api/v1/node_manifest_cache.hpp"
#include "v1rules/tile_ids.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/people_test_support.hpp"
#include "feed/feed.hpp"

namespace velora::api {
namespace {

using namespace std::chrono_literals;
using testfix::ApiTest;
using testfix::eventually;
using testfix::makeOrg;
using v1::testmanifest::at;
using v1::testmanifest::FixedClock;

// A server screens reach, with its store and cache.
struct Side {
  Server* srv;
  testing::HttpClient* client;
  // What the server's manifests are built with.
  std::shared_ptr<v1rules::TileWorks> tiles;
  std::shared_ptr<httpclient::Client> http;
  std::shared_ptr<NodeManifestCache> kept;
  std::uint64_t hits() const { return kept->hits.load(); }
  // The reads the key check of manifest requests made of the store.
  std::uint64_t keyReads() const {
    if (auto* pg = dynamic_cast<store::PGStore*>(srv->store().get())) return pg->nodeKeyReads();
    return dynamic_cast<store::MemStore&>(*srv->store()).nodeKeyReads();
  }
};

// A server's change feed listening and sending as the entry point runs
// them, with a note of every word heard on the screens' channel to wait on.
struct RunningFeed {
  explicit RunningFeed(feed::Feed& f) : feed(f) {
    feed.watch(std::string(store::kNodeManifestChannel), {.heard = [this](const std::string& word) {
                                                            std::lock_guard lk(mu);
                                                            heard.insert(word);
                                                          }});
    feed.open();
    listener = std::jthread([&f](std::stop_token st) { f.listen(st); });
    sender = std::jthread([&f](std::stop_token st) { f.send(st); });
  }
  ~RunningFeed() {
    listener = {};
    sender = {};
    feed.close();
  }
  bool heardWord(const std::string& w) {
    std::lock_guard lk(mu);
    return heard.contains(w);
  }
  feed::Feed& feed;
  std::mutex mu;
  std::set<std::string> heard;
  std::jthread listener, sender;
};

// A screen as the test last wrote it.
struct Screen {
  model::Node n;
  bool deleted = false;
  std::string oldKey;  // a key it had before, refused since
};

class NodeManifestCacheTest : public ApiTest {
 protected:
  void parts(ServerParts& p) override {
    clock.set("2026-06-15T12:00:10Z");  // a Monday
    p.clock = clock.fn();
  }
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sides.push_back({&srv(), &client(), harness().tiles(), harness().http(), harness().nodeManifests()});
    if (harness().pg()) {
      second = wire(srv().cfg(), store::NewPostgresStore(sameDatabase()),
                    {.clock = clock.fn(), .http = secondHttp, .nodeManifests = secondKept});
      feeds.push_back(std::make_unique<RunningFeed>(*srv().feed()));
      feeds.push_back(std::make_unique<RunningFeed>(*second->feed()));
      ASSERT_TRUE(eventually(
          [&] { return srv().feed()->listenCount() == 1 && second->feed()->listenCount() == 1; }, 5s));
      testing::TestServerOptions o;
      o.runInline = &Server::AnswersInline;
      secondServer = std::make_unique<testing::TestServer>(second->Routes(), o);
      secondClient = std::make_unique<testing::HttpClient>(secondServer->url());
      sides.push_back({second.get(), secondClient.get(), nullptr, secondHttp, secondKept});
    }

    org = makeOrg(store(), harness().clock(), "A");
    loc = location("UTC");
    loc2 = location("UTC");
    img1 = content("image");
    img2 = content("image");
    img3 = content("image");
    vid1 = content("video");
    plMain = playlist({img1.ID, vid1.ID});
    plAlt = playlist({img2.ID});
    plOther = playlist({img3.ID});
    z1 = testfix::zoneOf(newID("zone"), org.ID, "Lobby", loc.ID, 1);
    z1.ActivePlaylistID = plMain.ID;
    store().UpsertZone(z1);
    z2 = testfix::zoneOf(newID("zone"), org.ID, "Hall", "", 7);
    z2.ActivePlaylistID = plOther.ID;
    store().UpsertZone(z2);
    g = testfix::groupOf(newID("grp"), org.ID, 1, 2);
    g.CreatedAt = clock.now();
    store().UpsertGroup(g);
    screens.push_back(Screen{node("", 0, 0), false, ""});
    screens.push_back(Screen{node(g.ID, 0, 0), false, ""});
    screens.push_back(Screen{node(g.ID, 0, 1), false, ""});
    // Every wall tile the playlists need, as the tile cutting records them.
    for (const auto* c : {&img1, &img2, &img3, &vid1}) {
      for (std::int64_t col = 0; col < 2; ++col) recordTile(srv(), *c, col, "first");
    }
  }

  void TearDown() override {
    feeds.clear();
    secondClient.reset();
    secondServer.reset();
    second.reset();
    ApiTest::TearDown();
  }

  // The URL of the harness's database: the test server's with its name.
  std::string sameDatabase() {
    const std::string name = harness().pg()->db()->exec("SELECT current_database()")[0].get<std::string>(0);
    std::string url = testing::testServerURL();
    const auto query = url.find('?');
    const auto slash = url.rfind('/', query);
    return url.substr(0, slash + 1) + name + (query == std::string::npos ? "" : url.substr(query));
  }

  // Returns once every server's feed heard each change committed before the
  // call (at once on the file store, which tells its own writes).
  void syncFeeds() {
    if (feeds.empty()) return;
    const std::string word = "sync-" + std::to_string(++syncs);
    harness().pg()->db()->exec("SELECT pg_notify($1, $2)", {std::string(store::kNodeManifestChannel), word});
    ASSERT_TRUE(eventually([&] {
      for (const auto& f : feeds)
        if (!f->heardWord(word)) return false;
      return true;
    }, 5s));
  }

  model::Location location(const std::string& tz) {
    model::Location l;
    l.ID = newID("loc");
    l.OrgID = org.ID;
    l.Name = "Site";
    l.Timezone = tz;
    l.CreatedAt = clock.now();
    store().CreateLocation(l);
    return l;
  }
  model::Content content(const std::string& type) {
    return v1::testmanifest::addContent(store(), org.ID, type, 0, "approved", clock.now());
  }
  model::Playlist playlist(const std::vector<std::string>& items) {
    model::Playlist p = testfix::playlistOf(newID("pl"), org.ID, "List");
    for (const auto& id : items) p.Items.push_back({id, 0, ""});
    p.CreatedAt = p.UpdatedAt = clock.now();
    store().SavePlaylist(p);
    return p;
  }
  model::Node node(const std::string& groupID, std::int64_t row, std::int64_t col) {
    model::Node n;
    n.ID = newID("node");
    n.TenantID = org.ID;
    n.Key = newSecret();
    n.Name = "Screen";
    n.Role = "player";
    n.ZoneID = z1.ID;
    n.Enabled = true;
    n.Status = "active";
    n.GroupID = groupID;
    n.GroupRow = row;
    n.GroupCol = col;
    n.CreatedAt = clock.now();
    store().UpsertNode(n);
    return n;
  }
  model::Assignment assignment(const std::string& targetType, const std::string& targetID,
                               const std::string& playlistID, model::Assignment a = {}) {
    a.ID = newID("asg");
    a.OrgID = org.ID;
    a.PlaylistID = playlistID;
    a.TargetType = targetType;
    a.TargetID = targetID;
    a.CreatedAt = clock.now();
    return a;
  }
  void recordTile(Server& s, const model::Content& c, std::int64_t col, const std::string& file) {
    const std::string id = v1rules::groupTileContentID(g.ID, 0, col, c);
    v1::recordTileContent(*s.store(), s.clock()(), org.ID, id, id + "-" + file + ".png", "image/png", "image", 99);
  }

  struct Answer {
    int status = 0;
    std::string body;  // without "generatedAt"
  };
  // What the screen gets through the side; "generatedAt" must be the
  // request's own instant.
  Answer ask(const Side& s, const model::Node& n, const std::string& key) {
    http::Headers h;
    h.set("X-Node-Key", key);
    auto res = s.client->get("/api/v1/nodes/" + n.ID + "/manifest", h);
    Answer a{res.status, ""};
    if (res.status != 200) return a;
    json::Value j = json::Value::parse(res.body);
    EXPECT_EQ(j.value("generatedAt", ""), clock.now().rfc3339()) << res.body;
    j.erase("generatedAt");
    a.body = json::encode(j);
    return a;
  }
  // What the full computation gives through the side, as the handler would
  // answer it (a refusal as its status).
  std::string fresh(const Side& s, const Screen& sc) {
    if (sc.deleted) return "refused 401";
    if (!sc.n.Enabled) return "refused 403";
    model::Node stored = s.srv->store()->GetNode(sc.n.TenantID, sc.n.ID);
    v1rules::Manifest m = v1::testmanifest::builderOf(*s.srv, s.tiles, s.http, s.kept).build(stored.TenantID, stored.ZoneID, stored.ID).manifest;
    if (!stored.Config.empty()) m.Config = stored.Config;
    json::Value j(m);
    j.erase("generatedAt");
    return json::encode(j);
  }
  std::vector<std::string> freshAll(const Side& s) {
    std::vector<std::string> out;
    for (const auto& sc : screens) out.push_back(fresh(s, sc));
    return out;
  }
  // Asks every screen through every side and compares with the fresh
  // answers; gives how many were answered 200 per side.
  int compareAll(const std::string& what, const std::vector<std::string>& want) {
    int served = 0;
    for (std::size_t si = 0; si < sides.size(); ++si) {
      served = 0;
      for (std::size_t i = 0; i < screens.size(); ++i) {
        const Screen& sc = screens[i];
        Answer a = ask(sides[si], sc.n, sc.n.Key);
        const std::string got = a.status == 200 ? a.body : "refused " + std::to_string(a.status);
        EXPECT_EQ(got, want[i]) << what << ": screen " << i << " through server " << si;
        if (a.status == 200) ++served;
        if (!sc.oldKey.empty()) {
          EXPECT_EQ(ask(sides[si], sc.n, sc.oldKey).status, 401) << what << ": old key of screen " << i;
        }
      }
    }
    return served;
  }

  FixedClock clock;
  std::vector<Side> sides;
  std::shared_ptr<httpclient::Client> secondHttp = std::make_shared<httpclient::Client>();
  std::shared_ptr<NodeManifestCache> secondKept = newNodeManifestCache();
  std::unique_ptr<Server> second;
  std::vector<std::unique_ptr<RunningFeed>> feeds;
  int syncs = 0;
  std::unique_ptr<testing::TestServer> secondServer;
  std::unique_ptr<testing::HttpClient> secondClient;

  model::Organization org;
  model::Location loc, loc2;
  model::Content img1, img2, img3, vid1;
  model::Playlist plMain, plAlt, plOther;
  model::Zone z1, z2;
  model::Group g;
  std::vector<Screen> screens;  // 0: on its own; 1 and 2: the wall's two cells
};

TEST_P(NodeManifestCacheTest, EveryChangeShowsAtOnceThroughEveryServer) {
  enum Expect { Changes, Same, SameAndCached };
  struct Change {
    const char* what;
    std::function<void(const Side&)> apply;
    Expect expect = Changes;
  };
  model::Assignment onZone = assignment("zone", z1.ID, plMain.ID);
  model::Assignment sched;
  sched.StartTime = "11:00";
  sched.EndTime = "13:00";
  model::Assignment onScreen = assignment("screen", screens[0].n.ID, plOther.ID, sched);
  auto st = [](const Side& s) -> store::Store& { return *s.srv->store(); };
  auto upsert = [&](const Side& s, int i) { st(s).UpsertNode(screens[i].n); };

  const std::vector<Change> changes = {
      {"zone published", [&](const Side& s) { z1.ManifestVersion = 2, st(s).UpsertZone(z1); }},
      {"zone plays another playlist", [&](const Side& s) { z1.ActivePlaylistID = plAlt.ID, st(s).UpsertZone(z1); }},
      {"playlist edited",
       [&](const Side& s) {
         plAlt.Items.push_back({img1.ID, 4, "fill"});
         st(s).SavePlaylist(plAlt);
       }},
      {"content renamed", [&](const Side& s) { img2.Name = "renamed", st(s).AddContent(img2); }},
      {"screen reports its state",
       [&](const Side& s) {
         http::Headers h;
         h.set("X-Node-Key", screens[0].n.Key);
         auto res = s.client->post("/api/v1/nodes/" + screens[0].n.ID + "/status",
                                   R"({"manifestVersion":2,"currentItemId":"x","osVersion":"14"})", h);
         EXPECT_EQ(res.status, 204) << res.body;
       },
       SameAndCached},
      {"assignment on the zone", [&](const Side& s) { st(s).CreateAssignment(onZone); }},
      {"scheduled assignment on a screen", [&](const Side& s) { st(s).CreateAssignment(onScreen); }},
      {"assignment paused", [&](const Side& s) { st(s).SetAssignmentPaused(onScreen.ID, true); }},
      {"assignment resumed", [&](const Side& s) { st(s).SetAssignmentPaused(onScreen.ID, false); }},
      // 12:00 UTC is 21:00 in Tokyo: the window is over there.
      {"location's time zone", [&](const Side& s) { loc.Timezone = "Asia/Tokyo", st(s).UpdateLocation(loc); }},
      {"zone placed at another location", [&](const Side& s) { z1.LocationID = loc2.ID, st(s).UpsertZone(z1); }},
      {"content held for review", [&](const Side& s) { img1.ModerationStatus = "pending", st(s).AddContent(img1); }},
      {"content deleted", [&](const Side& s) { st(s).DeleteContent(org.ID, vid1.ID); }},
      {"content approved", [&](const Side& s) { img1.ModerationStatus = "approved", st(s).AddContent(img1); }},
      {"wall tile recorded again", [&](const Side& s) { recordTile(*s.srv, img1, 0, "second"); }},
      {"screen moved within its wall", [&](const Side& s) { screens[2].n.GroupCol = 0, upsert(s, 2); }},
      {"group deleted", [&](const Side& s) { st(s).DeleteGroup(org.ID, g.ID); }},
      {"group created again", [&](const Side& s) { st(s).UpsertGroup(g); }},
      {"slot layout",
       [&](const Side& s) {
         model::Slot slot{"slot_1", org.ID, g.ID, 0, 0, 1, 1, "", plAlt.ID, clock.now()};
         st(s).ReplaceSlots(org.ID, g.ID, {slot});
       }},
      {"slot layout cleared", [&](const Side& s) { st(s).ReplaceSlots(org.ID, g.ID, {}); }},
      {"zone room and bookings",
       [&](const Side& s) {
         z1.Room = model::Room{"room_1", "Fjord", 5};
         z1.Bookings = {model::Booking{"bk_1", at("2026-06-15T13:00:00Z"), at("2026-06-15T14:00:00Z"), ""}};
         st(s).UpsertZone(z1);
       }},
      {"screen moved to another zone", [&](const Side& s) { screens[0].n.ZoneID = z2.ID, upsert(s, 0); }},
      {"screen configuration",
       [&](const Side& s) { screens[0].n.Config = {{"volume", json::Sorted(0.5)}}, upsert(s, 0); }},
      {"playlist deleted", [&](const Side& s) { st(s).DeletePlaylist(org.ID, plMain.ID); }},
      {"screen key rotated",
       [&](const Side& s) {
         screens[0].oldKey = screens[0].n.Key;
         screens[0].n.Key = newSecret();
         upsert(s, 0);
       },
       Same},
      {"screen revoked",
       [&](const Side& s) {
         screens[1].n.Enabled = false;
         screens[1].n.Status = "revoked";
         upsert(s, 1);
       }},
      {"screen deleted",
       [&](const Side& s) {
         st(s).DeleteNode(org.ID, screens[2].n.ID);
         screens[2].deleted = true;
       }},
  };

  syncFeeds();
  std::vector<std::string> before = freshAll(sides[0]);
  int served = compareAll("at the start", before);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    clock.advance(std::chrono::seconds(1));  // every answer within the same minute
    const Side& through = sides[i % sides.size()];
    std::vector<std::uint64_t> hitsBefore;
    for (const auto& s : sides) hitsBefore.push_back(s.hits());
    c.apply(through);
    syncFeeds();

    const std::vector<std::string> after = freshAll(sides[0]);
    if (c.expect == Changes) {
      EXPECT_NE(after, before) << c.what << " changed no manifest";
    } else {
      EXPECT_EQ(after, before) << c.what;
    }
    for (std::size_t si = 1; si < sides.size(); ++si) EXPECT_EQ(freshAll(sides[si]), after) << c.what;
    served = compareAll(c.what, after);
    for (std::size_t si = 0; si < sides.size(); ++si) {
      // A report of the screen's own state keeps every answer cached.
      if (c.expect == SameAndCached) {
        EXPECT_EQ(sides[si].hits(), hitsBefore[si] + served) << c.what;
      }
      // Asked again, every screen is answered from the cache, and its key
      // is checked against the row held: no read of the store.
      const std::uint64_t h = sides[si].hits(), reads = sides[si].keyReads();
      for (const auto& sc : screens) {
        if (!sc.deleted && sc.n.Enabled) {
          EXPECT_EQ(ask(sides[si], sc.n, sc.n.Key).status, 200);
        }
      }
      EXPECT_EQ(sides[si].hits(), h + served) << c.what << ": server " << si;
      EXPECT_EQ(sides[si].keyReads(), reads) << c.what << ": server " << si;
    }
    before = after;
  }
}

// A screen told to reload after an assignment made through either server
// is answered with it by every server at once: the writer drops what it
// holds before it pushes, the other hears the change before the push.
TEST_P(NodeManifestCacheTest, AReloadIsAnsweredWithTheChangeItFollowsOnEveryServer) {
  const std::string adminKey = "key-admin-" + newSecret();
  store().CreateAPIKey({adminKey, org.ID, "admin", "ops"});
  const Screen& sc = screens[0];
  std::vector<hub::QueuePtr> told;
  for (const auto& s : sides) told.push_back(s.srv->hub()->Subscribe(sc.n.ID));
  for (int round = 0; round < 6; ++round) {
    const Side& writer = sides[round % sides.size()];
    // The writer of the round before heard its own change as well.
    syncFeeds();
    // Every server holds the screen's row and its manifest.
    for (const auto& s : sides) {
      ASSERT_EQ(ask(s, sc.n, sc.n.Key).status, 200);
      const std::uint64_t reads = s.keyReads();
      ASSERT_EQ(ask(s, sc.n, sc.n.Key).status, 200);
      ASSERT_EQ(s.keyReads(), reads) << "round " << round;
    }
    const std::string playlist = round % 2 == 0 ? plAlt.ID : plOther.ID;
    http::Headers h;
    h.set("X-API-Key", adminKey);
    auto created = writer.client->post(
        "/api/v1/admin/assignments",
        R"({"playlistId":")" + playlist + R"(","targetType":"screen","targetId":")" + sc.n.ID +
            R"(","priority":)" + std::to_string(round + 1) + "}",
        h);
    ASSERT_EQ(created.status, 201) << created.body;
    for (std::size_t si = 0; si < sides.size(); ++si) {
      ASSERT_TRUE(told[si]->nextFor(5s)) << "round " << round << ", server " << si;
      Answer a = ask(sides[si], sc.n, sc.n.Key);
      EXPECT_EQ(a.body, fresh(sides[si], sc)) << "round " << round << ", server " << si;
      EXPECT_NE(a.body.find(round % 2 == 0 ? img2.ID : img3.ID), std::string::npos) << a.body;
    }
  }
}

TEST_P(NodeManifestCacheTest, AMissingWallTileIsLookedForAgainUntilRecorded) {
  model::Content wide = content("image");  // no tiles yet; its cutting fails, the file is missing
  plMain.Items = {{wide.ID, 0, ""}};
  store().SavePlaylist(plMain);
  const Side& s = sides[0];
  const Screen& cell = screens[1];
  const std::string tileID = v1rules::groupTileContentID(g.ID, 0, 0, wide);

  const std::uint64_t hits = s.hits();
  for (int i = 0; i < 2; ++i) {
    Answer a = ask(s, cell.n, cell.n.Key);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, fresh(s, cell));
    EXPECT_EQ(a.body.find(tileID), std::string::npos);
  }
  EXPECT_EQ(s.hits(), hits) << "an answer without its tile was kept";

  recordTile(srv(), wide, 0, "cut");
  for (const auto& side : sides) {
    Answer a = ask(side, cell.n, cell.n.Key);
    EXPECT_EQ(a.body, fresh(side, cell));
    EXPECT_NE(a.body.find(tileID), std::string::npos) << a.body;
  }
}

TEST_P(NodeManifestCacheTest, AnAnswerBuiltPastAFailedReadIsNotKept) {
  if (!harness().pg()) GTEST_SKIP() << "the failing read is made on PostgreSQL";
  const Side& s = sides[0];
  const Screen& plain = screens[0];
  // The playlist can't be read for a moment: the screen is told so and keeps
  // what it plays, rather than take a manifest without the playlist; no
  // write moves the counter when it is back.
  const auto db = harness().pg()->db();
  db->exec("ALTER TABLE playlists RENAME TO playlists_away");
  Answer during = ask(s, plain.n, plain.n.Key);
  db->exec("ALTER TABLE playlists_away RENAME TO playlists");
  ASSERT_EQ(during.status, 503) << during.body;
  EXPECT_EQ(during.body.find(img1.ID), std::string::npos) << during.body;
  Answer after = ask(s, plain.n, plain.n.Key);
  EXPECT_EQ(after.body, fresh(s, plain));
  EXPECT_NE(after.body.find(img1.ID), std::string::npos) << after.body;
}

TEST_P(NodeManifestCacheTest, ScheduleBoundariesEndACachedAnswer) {
  // Berlin is two hours ahead in June; New York four hours behind.
  loc.Timezone = "Europe/Berlin";
  store().UpdateLocation(loc);
  model::Assignment window;
  window.StartTime = "11:00";
  window.EndTime = "12:00";
  store().CreateAssignment(assignment("zone", z1.ID, plAlt.ID, window));
  model::Assignment once;
  once.StartAt = "2026-06-15T06:30";
  once.EndAt = "2026-06-15T06:31";
  once.Timezone = "America/New_York";
  store().CreateAssignment(assignment("screen", screens[0].n.ID, plOther.ID, once));

  struct Step {
    const char* now;
    const model::Content* plays;  // the first item of screen 0
    bool cached;                  // answered from the entry of the step before
  };
  const std::vector<Step> steps = {
      {"2026-06-15T08:59:30Z", &img1, false},
      {"2026-06-15T08:59:59.999999Z", &img1, true},
      {"2026-06-15T09:00:00Z", &img2, false},
      {"2026-06-15T09:59:59.5Z", &img2, false},
      {"2026-06-15T09:59:59.75Z", &img2, true},
      {"2026-06-15T10:00:00Z", &img1, false},
      {"2026-06-15T10:29:59Z", &img1, false},
      {"2026-06-15T10:30:00Z", &img3, false},
      {"2026-06-15T10:30:59Z", &img3, true},
      {"2026-06-15T10:31:00Z", &img1, false},
  };
  for (const auto& step : steps) {
    clock.set(step.now);
    for (const auto& s : sides) {
      const std::uint64_t hits = s.hits();
      Answer a = ask(s, screens[0].n, screens[0].n.Key);
      ASSERT_EQ(a.status, 200) << step.now;
      EXPECT_EQ(a.body, fresh(s, screens[0])) << step.now;
      EXPECT_EQ(json::Value::parse(a.body)["items"][0]["id"], step.plays->ID) << step.now;
      EXPECT_EQ(s.hits(), hits + (step.cached ? 1 : 0)) << step.now;
    }
  }
}

}  // namespace

VELORA_API_BOTH_STORES(NodeManifestCacheTest);

}  // namespace velora::api
