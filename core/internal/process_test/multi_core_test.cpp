// Two CORE processes on one database, as behind a load balancer: every push
// made through one reaches the streams held by the other once, presence is
// answered the same by both, and a process whose listening connection is cut
// reloads every stream it holds and loses no command.
#include <signal.h>

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "json/json.hpp"
#include "pg/pg.hpp"
#include "process_test/child.hpp"
#include "testing/http_client.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace velora::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

json::Value parse(const std::string& body) {
  auto v = json::Value::parse(body, nullptr, false);
  return v.is_discarded() ? json::Value() : v;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// One CORE process on the shared database.
struct Core {
  Core(const std::string& dbURL, const std::string& dataDir, bool bootstrap, const std::vector<std::string>& env = {})
      : port(freePort()) {
    std::vector<std::string> args{"-data", dataDir, "-addr", fmt::format("127.0.0.1:{}", port), "-database-url", dbURL};
    if (bootstrap) args.insert(args.end(), {"-bootstrap-admin", "two-cores"});
    child = std::make_unique<Child>(veloraBinary(), args, env);
    if (bootstrap) {
      const std::regex keyLine("bootstrap admin key = ([0-9a-f]{48})");
      auto line = child->waitForLine([&](const std::string& l) { return std::regex_search(l, keyLine); }, 30s);
      std::smatch m;
      if (!line || !std::regex_search(*line, m, keyLine)) throw std::runtime_error("no key:\n" + joined(child->lines()));
      key = m[1];
    }
    if (!waitServing(*child, port, 30s)) throw std::runtime_error("CORE did not start:\n" + joined(child->lines()));
    client = std::make_unique<testing::HttpClient>(url());
  }
  ~Core() {
    child->signal(SIGTERM);
    if (!child->wait(10s)) child->signal(SIGKILL), child->wait(5s);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }
  bool logged(const std::string& text, std::chrono::milliseconds timeout) {
    return child->waitForLine([&](const std::string& l) { return l.find(text) != std::string::npos; }, timeout)
        .has_value();
  }

  std::uint16_t port;
  std::string key;
  std::unique_ptr<Child> child;
  std::unique_ptr<testing::HttpClient> client;
};

struct Display {
  std::string id, key;
};

// A stream a device or the console holds; opened on either process.
struct StreamSpec {
  std::string path;
  http::Headers headers;
  std::string firstEvent;
};

// Two processes A and B, one organisation with a zone of displays and a
// relay box, a version-1 zone with one screen.
class TwoCores : public ::testing::Test {
 protected:
  void SetUp() override {
    VELORA_REQUIRE_TEST_DATABASE();
    db = testing::createTestDatabase();
    a = std::make_unique<Core>(db->url(), tmp.path() + "/a", true);
    b = std::make_unique<Core>(db->url(), tmp.path() + "/b", false);
    console.set("X-API-Key", a->key);
    console.set("Content-Type", "application/json");
    pool = pg::Pool::open(db->url());

    auto site = post(*a, "/api/v2/sites", R"({"name":"HQ"})", 201);
    zone = makeZone(site.value("id", ""), "Lobby");
    boxZone = makeZone(site.value("id", ""), "Hall");
    orgID = parse(a->client->get("/api/v2/zones/" + zone, console).body).value("orgId", "");
    d1 = bind(zone, 1);
    d2 = bind(boxZone, 1);
    for (const auto& d : {d1, d2}) heartbeat(d);
    programs = {program(zone, "First"), program(zone, "Second")};
    put(*a, "/api/v2/zones/" + zone + "/default", fmt::format(R"({{"programId":"{}"}})", programs[0]));
    pairBox();

    post(*a, "/api/v1/admin/zones", R"({"id":"v1-lobby","name":"V1 Lobby"})", 201);
    auto node = post(*a, "/api/v1/admin/nodes", R"({"name":"screen 1","zoneId":"v1-lobby"})", 201);
    nodeID = node.value("id", "");
    nodeKey = node.value("key", "");
    tenantID = node.value("tenantId", "");
    playlistID = post(*a, "/api/v1/admin/playlists", R"({"name":"Morning","zoneId":"v1-lobby"})", 201).value("id", "");
  }

  json::Value post(Core& c, const std::string& path, const std::string& body, int want, const http::Headers* h = nullptr) {
    auto r = c.client->post(path, body, h ? *h : console);
    EXPECT_EQ(r.status, want) << path << ": " << r.body;
    return parse(r.body);
  }
  json::Value put(Core& c, const std::string& path, const std::string& body) {
    auto r = c.client->put(path, body, console);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return parse(r.body);
  }
  std::string makeZone(const std::string& siteID, const std::string& name) {
    return post(*a, "/api/v2/sites/" + siteID + "/zones", fmt::format(R"({{"name":"{}","columns":1,"rows":1}})", name), 201)
        .value("id", "");
  }
  Display bind(const std::string& z, int slot) {
    auto v = put(*a, fmt::format("/api/v2/zones/{}/displays/{}", z, slot), fmt::format(R"({{"deviceId":"dev-{}-{}"}})", z, slot));
    return {v.value("id", ""), v.value("deviceKey", "")};
  }
  http::Headers displayHeaders(const Display& d) {
    http::Headers h;
    h.set("X-Display-Key", d.key);
    h.set("Content-Type", "application/json");
    return h;
  }
  void heartbeat(const Display& d) {
    auto h = displayHeaders(d);
    auto r = b->client->post("/api/v2/displays/" + d.id + "/heartbeat",
                             R"({"manifestVersion":"v","capabilities":["restartApp"]})", h);
    EXPECT_EQ(r.status, 204) << r.body;
  }
  // A published program of the zone that shows one approved image.
  std::string program(const std::string& z, const std::string& title) {
    const std::string mediaID = "med_" + title;
    pool->exec(
        "INSERT INTO media (id, org_id, name, type, file_url, checksum, mime, bytes, moderation_status) "
        "VALUES ($1, $2, $1, 'image', 'http://127.0.0.1:9/x.png', $3, 'image/png', 4, 'approved')",
        {mediaID, orgID, "sha256:" + std::string(64, title[0] == 'F' ? 'a' : 'b')});
    const std::string id = post(*a, "/api/v2/zones/" + z + "/programs", fmt::format(R"({{"title":"{}"}})", title), 201)
                               .value("id", "");
    put(*a, "/api/v2/programs/" + id,
        fmt::format(R"({{"title":"{}","loop":true,"emptySlotPolicy":"blank","scenes":[{{"seq":1,"durationSec":10,)"
                    R"("transition":"cut","placements":[{{"slotNo":1,"mediaId":"{}","fit":"fill"}}]}}]}})",
                    title, mediaID));
    post(*a, "/api/v2/programs/" + id + "/publish", "", 200);
    return id;
  }
  // A relay box paired into the hall zone, as the box itself would do it.
  void pairBox() {
    http::Headers json;
    json.set("Content-Type", "application/json");
    auto start = post(*b, "/api/v2/halvo-pairing", R"({"deviceName":"box"})", 201, &json);
    post(*a, "/api/v2/zones/" + boxZone + "/halvo-pair", fmt::format(R"({{"code":"{}"}})", start.value("code", "")), 200);
    http::Headers token;
    token.set("X-Pairing-Token", start.value("token", ""));
    auto st = parse(b->client->get("/api/v2/halvo-pairing/status", token).body);
    ASSERT_EQ(st.value("status", ""), "paired") << st.dump();
    boxID = st.value("halvoDeviceId", "");
    boxKey = st.value("key", "");
  }
  std::string createJob(const std::string& body) {
    auto job = post(*a, "/api/v2/operator/jobs", body, 202);
    return job["job"].value("id", "");
  }
  std::string displayJob(const Display& d) {
    return createJob(fmt::format(R"({{"action":"restart_app","targetDisplayIds":["{}"],"reason":"test"}})", d.id));
  }
  std::string boxJob() {
    return createJob(
        fmt::format(R"({{"action":"restart_halvo_service","targetHalvoDeviceIds":["{}"],"reason":"update"}})", boxID));
  }

  StreamSpec displayStream(const Display& d) {
    http::Headers h;
    h.set("X-Display-Key", d.key);
    return {"/api/v2/displays/" + d.id + "/control/stream", h, "reload"};
  }
  StreamSpec boxStream() {
    http::Headers h;
    h.set("X-Halvo-Device-Id", boxID);
    h.set("X-Halvo-Key", boxKey);
    return {"/api/v2/halvo/control/stream", h, "reload"};
  }
  StreamSpec jobStream(const std::string& jobID) {
    return {"/api/v2/operator/jobs/" + jobID + "/events", console, "snapshot"};
  }
  StreamSpec nodeStream() {
    http::Headers h;
    h.set("X-Node-Key", nodeKey);
    h.set("X-Tenant-Id", tenantID);
    return {"/api/v1/control/stream?nodeId=" + nodeID, h, "reload"};
  }
  // A stream opened on c, past its first event.
  std::unique_ptr<testing::SseReader> open(Core& c, const StreamSpec& s) {
    auto r = std::make_unique<testing::SseReader>(c.url() + s.path, s.headers);
    EXPECT_EQ(r->waitStatus(), 200) << s.path << " " << r->body();
    auto first = r->next();
    EXPECT_TRUE(first && first->name == s.firstEvent) << s.path;
    return r;
  }

  testing::TempDir tmp{"velora-two-cores"};
  std::unique_ptr<testing::TestDatabase> db;
  std::unique_ptr<Core> a, b;
  std::shared_ptr<pg::Pool> pool;
  http::Headers console;
  std::string orgID, zone, boxZone, boxID, boxKey;
  Display d1, d2;
  std::vector<std::string> programs;
  std::string nodeID, nodeKey, tenantID, playlistID;
};

// Waits for the first event that satisfies want, then a quiet moment for a
// second one; the count of matching events and the time to the first.
std::pair<int, Clock::duration> matching(testing::SseReader& r, const std::function<bool(const http::StreamEvent&)>& want,
                                         Clock::time_point since) {
  int n = 0;
  Clock::duration first{};
  const auto end = Clock::now() + 3s;
  while (Clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    auto e = r.next(n == 0 ? std::max(left, 1ms) : 400ms);
    if (!e) {
      if (n > 0) break;
      continue;
    }
    if (!want(*e)) continue;
    if (n++ == 0) first = Clock::now() - since;
  }
  return {n, first};
}

TEST_F(TwoCores, EveryPushMadeThroughOneProcessReachesTheStreamsOfBothOnce) {
  ASSERT_FALSE(HasFatalFailure());
  // A job of d1 whose event stream is watched, acknowledged in its row.
  const std::string watched = displayJob(d1);

  struct Row {
    std::string what;
    std::function<StreamSpec()> stream;
    std::string event;
    // The change, made through A; what the event's data must hold.
    std::function<json::Value()> change;
  };
  const std::vector<Row> rows = {
      {"1: a display reload (default program)", [&] { return displayStream(d1); }, "reload",
       [&] {
         put(*a, "/api/v2/zones/" + zone + "/default", fmt::format(R"({{"programId":"{}"}})", programs[1]));
         return json::Value::object();
       }},
      {"2: an operator command to a display", [&] { return displayStream(d1); }, "command",
       [&] { return json::Value{{"jobId", displayJob(d1)}}; }},
      {"3: a command to a relay box", [&] { return boxStream(); }, "command",
       [&] { return json::Value{{"jobId", boxJob()}}; }},
      {"3: a box reload (a display key of its zone replaced)", [&] { return boxStream(); }, "reload",
       [&] {
         post(*a, "/api/v2/zones/" + boxZone + "/displays/1/rotate-key", "", 200);
         return json::Value::object();
       }},
      {"3: a box reload (its zone's kiosk set)", [&] { return boxStream(); }, "reload",
       [&] {
         put(*a, "/api/v2/displays/" + d2.id + "/kiosk", R"({"isKiosk":true})");
         return json::Value::object();
       }},
      {"3: a display's command forwarded to its box", [&] { return boxStream(); }, "command",
       [&] { return json::Value{{"jobId", displayJob(d2)}, {"displayId", d2.id}}; }},
      {"4: a job event (an acknowledgement)", [&] { return jobStream(watched); }, "target",
       [&] {
         auto h = displayHeaders(d1);
         auto r = a->client->post("/api/v2/displays/" + d1.id + "/job-ack",
                                  fmt::format(R"({{"jobId":"{}","result":"acknowledged"}})", watched), h);
         EXPECT_EQ(r.status, 204) << r.body;
         return json::Value{{"displayId", d1.id}, {"state", "acknowledged"}};
       }},
      {"5: a version-1 publish", [&] { return nodeStream(); }, "reload",
       [&] {
         auto out = post(*a, "/api/v1/admin/publish", fmt::format(R"({{"zoneId":"v1-lobby","playlistId":"{}"}})", playlistID), 200);
         EXPECT_EQ(out.value("notified", 0), 1);
         return json::Value{{"manifestVersion", out.value("manifestVersion", 0)}};
       }},
      {"5: a version-1 assignment", [&] { return nodeStream(); }, "reload",
       [&] {
         post(*a, "/api/v1/admin/assignments",
              fmt::format(R"({{"playlistId":"{}","targetType":"screen","targetId":"{}"}})", playlistID, nodeID), 201);
         return json::Value::object();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto onA = open(*a, row.stream());
    auto onB = open(*b, row.stream());
    if (HasFailure()) return;
    const json::Value want = row.change();
    const auto since = Clock::now();
    auto fits = [&](const http::StreamEvent& e) {
      if (e.name != row.event) return false;
      const auto data = parse(e.data);
      for (const auto& [k, v] : want.items())
        if (!data.contains(k) || data[k] != v) return false;
      return true;
    };
    // Both streams are read at once: an event is timed when it arrives, not
    // after the other stream's quiet moment.
    std::pair<int, Clock::duration> seenOnA;
    std::thread readA([&] { seenOnA = matching(*onA, fits, since); });
    const auto seenOnB = matching(*onB, fits, since);
    readA.join();
    for (const auto& [where, seen] : {std::pair{"on B", seenOnB}, std::pair{"on A", seenOnA}}) {
      const auto [n, took] = seen;
      EXPECT_EQ(n, 1) << where;
      EXPECT_LE(took, 1s) << where << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms";
    }
  }

  // 6: the console's "online" of a version-1 screen, asked of either process.
  auto online = [&](Core& c) {
    auto nodes = parse(c.client->get("/api/v1/admin/nodes", console).body).value("nodes", json::Value::array());
    for (const auto& n : nodes)
      if (n.value("id", "") == nodeID) return n.value("online", false);
    return false;
  };
  // The rows' streams of the screen have gone from both processes.
  ASSERT_TRUE(eventually([&] { return !online(*a) && !online(*b); }, 2s, 50ms));
  auto held = open(*b, nodeStream());
  EXPECT_TRUE(eventually([&] { return online(*a); }, 1s, 50ms));
  EXPECT_TRUE(online(*b));
  held->disconnect();
  EXPECT_TRUE(eventually([&] { return !online(*a) && !online(*b); }, 1s, 50ms));
}

TEST_F(TwoCores, AProcessThatLostItsListeningConnectionReloadsEveryStreamAndLosesNoCommand) {
  ASSERT_FALSE(HasFatalFailure());
  const std::string watched = displayJob(d1);
  // Nothing pending for d1 or the box beyond what the gap brings.
  {
    auto h = displayHeaders(d1);
    ASSERT_EQ(a->client->post("/api/v2/displays/" + d1.id + "/job-ack",
                              fmt::format(R"({{"jobId":"{}","result":"running"}})", watched), h)
                  .status,
              204);
  }
  auto display = open(*b, displayStream(d1));
  auto box = open(*b, boxStream());
  auto job = open(*b, jobStream(watched));
  auto node = open(*b, nodeStream());
  ASSERT_FALSE(HasFailure());

  // B cannot listen again until connections to the database are allowed
  // back; meanwhile A makes two commands whose notifications B misses.
  auto listener = pool->exec("SELECT pid FROM pg_stat_activity WHERE application_name = $1",
                             {fmt::format("velora listen {}", b->child->pid())});
  ASSERT_EQ(listener.rows(), 1);
  testing::serverExec(fmt::format("ALTER DATABASE \"{}\" ALLOW_CONNECTIONS false", db->name()));
  pool->exec("SELECT pg_terminate_backend($1)", {listener[0].get<int>("pid")});
  ASSERT_TRUE(b->logged("change feed: listening connection lost", 5s)) << joined(b->child->lines());
  const std::string command = displayJob(d1);
  const std::string boxCommand = boxJob();
  testing::serverExec(fmt::format("ALTER DATABASE \"{}\" ALLOW_CONNECTIONS true", db->name()));
  ASSERT_TRUE(b->logged("change feed: listening again", 10s)) << joined(b->child->lines());

  auto expectRejoin = [](testing::SseReader& r, const std::string& first, const std::string& jobID) {
    auto e = r.next(5s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, first);
    if (jobID.empty()) return;
    auto c = r.waitFor("command", 5s);
    ASSERT_TRUE(c);
    EXPECT_EQ(parse(c->data).value("jobId", ""), jobID);
  };
  {
    SCOPED_TRACE("display");
    expectRejoin(*display, "reload", command);
  }
  {
    SCOPED_TRACE("box");
    expectRejoin(*box, "reload", boxCommand);
  }
  {
    SCOPED_TRACE("job events");
    expectRejoin(*job, "snapshot", "");
  }
  {
    SCOPED_TRACE("version-1 screen");
    expectRejoin(*node, "reload", "");
  }

  // Listening again: the next change crosses as before.
  const std::string after = displayJob(d1);
  EXPECT_TRUE(eventually(
      [&] {
        auto c = display->waitFor("command", 100ms);
        return c && parse(c->data).value("jobId", "") == after;
      },
      2s, 50ms));
}

// A display holds its stream on B and asks B for its manifest while the
// changes are made through A: each reload that crosses to B is followed by
// the changed manifest, never by the one B held in memory before.
TEST_F(TwoCores, AReloadCrossingToTheOtherProcessIsFollowedByTheChangedManifest) {
  ASSERT_FALSE(HasFatalFailure());
  // B's feed listens, so B answers a manifest it holds from memory.
  ASSERT_TRUE(eventually(
      [&] {
        return pool->exec("SELECT 1 FROM pg_stat_activity WHERE application_name = $1",
                          {fmt::format("velora listen {}", b->child->pid())})
                   .rows() == 1;
      },
      10s, 50ms));
  auto stream = open(*b, displayStream(d1));
  ASSERT_FALSE(HasFailure());
  const auto h = displayHeaders(d1);
  auto manifestOn = [&](Core& c) {
    auto r = c.client->get("/api/v2/displays/" + d1.id + "/manifest", h);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r.body).value("version", "");
  };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // The second answer comes from what B holds.
    const std::string held = manifestOn(*b);
    EXPECT_EQ(manifestOn(*b), held);
    put(*a, "/api/v2/zones/" + zone + "/default", fmt::format(R"({{"programId":"{}"}})", programs[(round + 1) % 2]));
    ASSERT_TRUE(stream->waitFor("reload", 5s));
    const std::string after = manifestOn(*b);
    EXPECT_NE(after, held);
    EXPECT_EQ(after, manifestOn(*a));
  }
}

// Two processes on one database with the version-1 console only: a zone
// with two screens, two playlists, and a schedule ticker that looks every
// kTick.
class TwoV1Cores : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kTick{300};

  void SetUp() override {
    VELORA_REQUIRE_TEST_DATABASE();
    db = testing::createTestDatabase();
    const std::vector<std::string> env{fmt::format("VELORA_SCHEDULE_TICK_MS={}", kTick.count())};
    a = std::make_unique<Core>(db->url(), tmp.path() + "/a", true, env);
    b = std::make_unique<Core>(db->url(), tmp.path() + "/b", false, env);
    console.set("X-API-Key", a->key);
    console.set("Content-Type", "application/json");
    pool = pg::Pool::open(db->url());
    post(*a, "/api/v1/admin/zones", R"({"id":"v1-lobby","name":"V1 Lobby"})", 201);
    for (auto* s : {&first, &second}) {
      auto node = post(*a, "/api/v1/admin/nodes", R"({"name":"screen","zoneId":"v1-lobby"})", 201);
      *s = {node.value("id", ""), node.value("key", "")};
      tenantID = node.value("tenantId", "");
    }
    for (auto* p : {&morning, &evening})
      *p = post(*a, "/api/v1/admin/playlists", R"({"name":"list","zoneId":"v1-lobby"})", 201).value("id", "");
  }

  json::Value post(Core& c, const std::string& path, const std::string& body, int want) {
    auto r = c.client->post(path, body, console);
    EXPECT_EQ(r.status, want) << path << ": " << r.body;
    return parse(r.body);
  }
  // Creates an assignment of the morning playlist on a screen; its ID.
  std::string assign(Core& c, const Display& screen, int priority) {
    return post(c, "/api/v1/admin/assignments",
                fmt::format(R"({{"playlistId":"{}","targetType":"screen","targetId":"{}","priority":{}}})", morning,
                            screen.id, priority),
                201)
        .value("id", "");
  }
  void unassign(Core& c, const std::string& id) {
    auto r = c.client->del("/api/v1/admin/assignments/" + id, console);
    EXPECT_EQ(r.status, 204) << r.body;
  }
  // A screen's control stream on c, past its first event.
  std::unique_ptr<testing::SseReader> stream(Core& c, const Display& screen) {
    http::Headers h;
    h.set("X-Node-Key", screen.key);
    h.set("X-Tenant-Id", tenantID);
    auto r = std::make_unique<testing::SseReader>(c.url() + "/api/v1/control/stream?nodeId=" + screen.id, h);
    EXPECT_EQ(r->waitStatus(), 200) << r->body();
    auto e = r->next();
    EXPECT_TRUE(e && e->name == "reload");
    return r;
  }
  // The process whose session holds the lead of the periodic work, if any.
  Core* leader() {
    auto r = pool->exec("SELECT application_name FROM pg_stat_activity WHERE application_name LIKE 'velora lead %'");
    for (pg::Row row : r) {
      const auto name = row.get<std::string>("application_name");
      for (Core* c : {a.get(), b.get()})
        if (c && name == fmt::format("velora lead {}", c->child->pid())) return c;
    }
    return nullptr;
  }
  // Reloads that arrive until a quiet moment.
  static int reloadsUntilQuiet(testing::SseReader& r) {
    int n = 0;
    while (auto e = r.next(std::chrono::milliseconds(3 * kTick)))
      if (e->name == "reload") ++n;
    return n;
  }

  testing::TempDir tmp{"velora-two-v1-cores"};
  std::unique_ptr<testing::TestDatabase> db;
  std::unique_ptr<Core> a, b;
  std::shared_ptr<pg::Pool> pool;
  http::Headers console;
  Display first, second;
  std::string tenantID, morning, evening;
};

// 50 publishes through each process at once, of one playlist and then of
// two: every publish answers a version of its own, and the screen is told
// each version once, by the publish that made it.
TEST_F(TwoV1Cores, PublishesThroughBothProcessesEachGetAVersionOfTheirOwn) {
  ASSERT_FALSE(HasFatalFailure());
  auto screen = stream(*b, first);
  ASSERT_FALSE(HasFailure());
  std::int64_t last = 0;
  // Every version a publish answered and every one the screen was told, over
  // both rounds: a reload that went through the other process's change feed
  // can arrive after a later one made here, so a round may still hear one
  // of the round before.
  std::set<std::int64_t> answeredEver, told;
  for (bool twoPlaylists : {false, true}) {
    SCOPED_TRACE(twoPlaylists ? "two playlists" : "one playlist");
    constexpr int kPerProcess = 50, kClients = 5;
    std::mutex mu;
    std::set<std::int64_t> versions;
    int answered = 0;
    std::vector<std::thread> clients;
    for (Core* c : {a.get(), b.get()}) {
      const std::string playlist = twoPlaylists && c == b.get() ? evening : morning;
      for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, c, playlist] {
          testing::HttpClient client(c->url());
          for (int k = 0; k < kPerProcess / kClients; ++k) {
            auto r = client.post("/api/v1/admin/publish",
                                 fmt::format(R"({{"zoneId":"v1-lobby","playlistId":"{}"}})", playlist), console);
            EXPECT_EQ(r.status, 200) << r.body;
            std::lock_guard lk(mu);
            ++answered;
            versions.insert(parse(r.body).value("manifestVersion", std::int64_t(0)));
          }
        });
      }
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered, 2 * kPerProcess);
    ASSERT_EQ(versions.size(), std::size_t(2 * kPerProcess));
    EXPECT_EQ(*versions.begin(), last + 1);
    EXPECT_EQ(*versions.rbegin(), last + 2 * kPerProcess);
    last = *versions.rbegin();
    answeredEver.insert(versions.begin(), versions.end());

    // What the screen heard (its queue may drop some in a burst): each
    // version at most once, and only versions a publish answered; the last
    // one comes through.
    bool sawLast = false;
    while (!sawLast) {
      auto e = screen->next(5s);
      ASSERT_TRUE(e) << "no reload to " << last;
      if (e->name != "reload") continue;
      const auto v = parse(e->data).value("manifestVersion", std::int64_t(0));
      EXPECT_TRUE(told.insert(v).second) << "told twice: " << v;
      EXPECT_TRUE(answeredEver.contains(v)) << v;
      sawLast = v == last;
    }
  }
  auto zones = parse(a->client->get("/api/v1/admin/zones", console).body)["zones"];
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].value("manifestVersion", 0), last);
}

// The leading process stops between looks and is killed; meanwhile the
// winning assignment of a screen goes. The process that leads next tells the
// screen at its first look, though it never saw the winner before; a change
// whose handler told the screens is not told again by the looks after it.
TEST_F(TwoV1Cores, TheProcessThatLeadsNextTellsTheSwitchTheOneBeforeMissed) {
  ASSERT_FALSE(HasFatalFailure());
  const std::string winner = assign(*a, first, 1);
  // The second screen's two assignments mark looks: each one deleted is told
  // by the next look.
  const std::string marks[] = {assign(*a, second, 2), assign(*a, second, 1)};
  Core* old = nullptr;
  ASSERT_TRUE(eventually([&] { return (old = leader()) != nullptr; }, 10s, 50ms));
  Core* next = old == a.get() ? b.get() : a.get();
  auto screen = stream(*next, first);
  auto marker = stream(*next, second);
  ASSERT_FALSE(HasFailure());
  // What the screen was told is on record for whichever process leads.
  EXPECT_EQ(pool->exec("SELECT 1 FROM schedule_winners WHERE screen_id = $1 AND winner = $2", {first.id, winner}).rows(), 1);

  // The leader looks no more; the switch falls after its last look.
  old->child->signal(SIGSTOP);
  unassign(*next, winner);
  old->child->signal(SIGKILL);
  ASSERT_TRUE(old->child->wait(10s));
  const auto killed = Clock::now();
  ASSERT_TRUE(eventually([&] { return leader() == next; }, 10s, 20ms)) << joined(next->child->lines());
  const auto leads = Clock::now();
  auto told = screen->waitFor("reload", 5s);
  ASSERT_TRUE(told) << "the switch was never told";
  const auto arrived = Clock::now();
  // The lead changes hands at a look of the next process, which tells the
  // switch at once; the lead is seen here no sooner than that.
  EXPECT_LE(arrived - leads, kTick + 500ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(arrived - leads).count() << " ms";
  EXPECT_LE(arrived - killed, 2 * kTick + 1s);
  EXPECT_EQ(reloadsUntilQuiet(*screen), 0);

  // One change told by its handler: one reload, however many looks follow.
  assign(*next, first, 3);
  unassign(*next, marks[0]);
  ASSERT_TRUE(marker->waitFor("reload", 5s));
  unassign(*next, marks[1]);
  ASSERT_TRUE(marker->waitFor("reload", 5s));
  EXPECT_EQ(reloadsUntilQuiet(*screen), 1);
}

}  // namespace
}  // namespace velora::process
