// The display catalog and the display logs, served by the relay on a
// loopback port.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "halvo/box.hpp"
#include "logging/logging.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_server.hpp"

namespace velora::halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a real box behind a loopback server and checks over HTTP how log uploads, the zipped log
// bundle and the display catalog answer. ServedBox ties the pieces together: its handler picks the
// log or catalog code from the raw path, and its helpers send requests with the right headers. A
// test first plants displays, keys or programs in the box's state, then sends requests and
// compares status, body and the files left in the log directory. Settings are changed on the
// running box between requests, so the order of steps inside a test matters.
std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kKey = "display-key-1";
const std::string kToken = "technician-token-0123456789";

// One path segment with its percent-escapes decoded, as the router does.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the percent sign, so "%2F" becomes "/" while a trailing
    // "%2" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Members are destroyed in reverse order: the client first, then the server, then the box its
// handler calls into, and the directory last. The handler captures this, so a ServedBox must stay
// where it was built.
struct ServedBox {
  testing::TempDir dir{"velora-box"};
  std::unique_ptr<Box> relay;
  std::unique_ptr<testing::TestServer> server;
  std::unique_ptr<testing::HttpClient> client;
  ServedBox() {
    relay = newBox("http://127.0.0.1:9", dir.file("cache"));
    relay->settings().DataDir = dir.file("data");
    // The settings hold only the token's hash, made with the same function as the display key
    // hashes; the requests carry the plain token.
    relay->settings().NodeLogsTokenHash = hashDisplayKeyLocal(kToken);
    server = std::make_unique<testing::TestServer>([this](http::ResponseWriter& w, http::Request& r) {
      const std::string p = r.rawPath();
      if (p == "/api/v2/halvo/node-logs.zip") return relay->logs().serveBundle(w, r);
      const std::string pre = "/api/v2/displays/";
      // The search runs on the still escaped path, so an escaped slash does not end the ID:
      // "disp_ab%2Fc/logs" is cut at the slash before "logs", and only then is the segment decoded
      // to "disp_ab/c".
      auto slash = p.find('/', pre.size());
      const std::string id = unescape(p.substr(pre.size(), slash - pre.size()));
      // Whatever suffix is not "/logs" goes to the catalog. A path with no slash after the ID
      // would make substr throw, so requests need a suffix.
      if (p.substr(slash) == "/logs") return relay->logs().serveUpload(w, r, id);
      relay->catalog().serve(w, r, id);
    });
    client = std::make_unique<testing::HttpClient>(server->url());
  }
  // Only the hash of kKey is stored, so every display planted this way accepts that one key. Zone
  // and slot matter to the catalog tests alone.
  void knowDisplay(const std::string& id, const std::string& zone = "zone1", int slot = 1) {
    relay->state().setDisplayManifest(id, zone, slot, hashDisplayKeyLocal(kKey), "{}");
  }
  // rawID goes into the path unchanged, so the caller escapes it. An empty key or label leaves its
  // header out altogether, which is how the missing key case is made.
  testing::HttpResponse upload(const std::string& rawID, const std::string& body, const std::string& label = "",
                               const std::string& key = kKey) {
    http::Headers h;
    if (!key.empty()) h.set("X-Display-Key", key);
    if (!label.empty()) h.set("X-Device-Label", label);
    return client->post("/api/v2/displays/" + rawID + "/logs", body, h);
  }
  testing::HttpResponse bundle(const std::string& auth = "Bearer " + kToken) {
    http::Headers h;
    if (!auth.empty()) h.set("Authorization", auth);
    return client->get("/api/v2/halvo/node-logs.zip", h);
  }
  std::string logDir() { return relay->logs().dir(); }
  std::vector<std::string> logFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code, opening a missing directory gives no entries instead of throwing, so
    // this can be called before any log was written. Directory order is unspecified, hence the
    // sort below.
    for (auto it = fs::directory_iterator(logDir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Builds the "[time] " prefix by which the trim judges the age of a line.
std::string stamp(Clock::time_point t) {
  std::string s = "[";
  s.append(rfc3339(t)).append("] ");
  return s;
}

// A file is named label, underscore, ID, with unwanted bytes replaced one by one: "é" is two
// bytes, so "Café bar" gives "Caf___bar". Dots stay but slashes do not, so a label cannot lead out
// of the directory. A label of underscores alone counts as none, and 70 letters are cut to 60.
TEST(DisplayLogs, FileNamesComeFromTheFirstUploadsLabelAndTheDisplayID) {
  struct Case {
    std::string id, label, file;
  } cases[] = {
      {"disp_ab/c", " Lobby #2 ", "Lobby__2_disp_ab_c.log"},
      {"d2", "", "d2.log"},
      {"d3", "___", "d3.log"},
      {"d4", "../../etc/passwd", ".._.._etc_passwd_d4.log"},
      {"d.5-x", std::string(70, 'L') + "!", std::string(60, 'L') + "_d.5-x.log"},
      {"d6 \xc3\xa9", "Caf\xc3\xa9 bar", "Caf___bar_d6___.log"},
  };
  ServedBox b;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    b.knowDisplay(c.id);
    http::Headers h;
    h.set("X-Display-Key", kKey);
    h.set("X-Device-Label", c.label);
    // The ID travels escaped as one path segment.
    std::string esc;
    // Every byte is escaped, even plain letters. The unsigned type matters: a negative char would
    // not format as two hex digits.
    for (unsigned char ch : c.id) esc += fmt::format("%{:02X}", ch);
    auto res = b.client->post("/api/v2/displays/" + esc + "/logs", "hello", h);
    EXPECT_EQ(res.status, 204) << res.body;
    // The upload had no final newline; the box adds one, so the next upload starts on its own
    // line.
    EXPECT_EQ(readAll((fs::path(b.logDir()) / c.file).string()), "hello\n");
  }
  // A later label does not move the display to another file.
  b.knowDisplay("disp_ab/c");
  // This body already ends in a newline and gets no second one.
  EXPECT_EQ(b.upload("disp_ab%2Fc", "second\n", "Other name").status, 204);
  EXPECT_EQ(readAll((fs::path(b.logDir()) / "Lobby__2_disp_ab_c.log").string()), "hello\nsecond\n");
  EXPECT_EQ(b.logFiles().size(), std::size(cases));
}

// The key is judged before the body: a missing key and an unknown key get different texts, both
// with 401, and only a display with a good key reaches the body checks.
TEST(DisplayLogs, UploadsAreCheckedInOrderAndBlankOrOversizedBodiesWriteNothing) {
  ServedBox b;
  EXPECT_EQ(b.upload("d1", "x", "", "").status, 401);
  EXPECT_EQ(b.upload("d1", "x", "", "").body, "missing display key\n");
  auto unknown = b.upload("d1", "x");
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body, "unknown or revoked display key\n");
  b.knowDisplay("d1");
  EXPECT_EQ(b.upload("d1", "x", "", "other-key").status, 401);
  // A body of nothing but white space is accepted, yet no file is created for it.
  EXPECT_EQ(b.upload("d1", " \n\t\n").status, 204);
  EXPECT_TRUE(b.logFiles().empty());
  auto big = b.upload("d1", std::string(5 << 20, 'a'));
  EXPECT_EQ(big.status, 400);
  // Only the start of the text is compared, since the rest is the reader's own message.
  EXPECT_EQ(big.body.rfind("could not read body: ", 0), 0u) << big.body;
  EXPECT_TRUE(b.logFiles().empty());

  // A key CORE served this display a manifest for counts as known too.
  {
    // Puts a 200 answer into the live cache without storing a ready manifest, so d9 is known by
    // this road alone. The key must match that entry: "live-key2" is still refused below.
    b.relay->road().remember("d9", "live-key", 200, R"({"zoneId":"zone1"})", Clock::now());
  }
  EXPECT_EQ(b.upload("d9", "x", "", "live-key").status, 204);
  EXPECT_EQ(b.upload("d9", "x", "", "live-key2").status, 401);
}

TEST(DisplayLogs, EachUploadDropsLinesOlderThanAnHourAndBoundsTheFileSize) {
  ServedBox b;
  b.knowDisplay("d1");
  const auto now = Clock::now();
  // Lines of 2 h and 61 min must go, the one of 59 min must stay, and so must the line without a
  // stamp and the one with the odd stamp. All stamps come from one now, so the expected text can
  // be rebuilt exactly.
  const std::string body = stamp(now - 2h) + "old\r\n" + "no stamp\n" + stamp(now - 59min) + "recent\n" +
                           "[2026-01-01T00:00:00.5+01:00] odd stamp\n" + stamp(now - 61min) + "old too\n" + "x";
  ASSERT_EQ(b.upload("d1", body).status, 204);
  EXPECT_EQ(readAll((fs::path(b.logDir()) / "d1.log").string()),
            "no stamp\n" + stamp(now - 59min) + "recent\n[2026-01-01T00:00:00.5+01:00] odd stamp\nx\n");
  EXPECT_EQ(b.logFiles(), std::vector<std::string>{"d1.log"});  // no ".trim" file left
  EXPECT_EQ(fs::status(fs::path(b.logDir()) / "d1.log").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Lines without a stamp cannot age out: the size bound drops the oldest.
  b.relay->settings().NodeLogMaxBytes = 1000;
  for (int i = 0; i < 30; ++i) ASSERT_EQ(b.upload("d1", fmt::format("line {:03} {}", i, std::string(80, '.'))).status, 204);
  const std::string kept = readAll((fs::path(b.logDir()) / "d1.log").string());
  EXPECT_LE(kept.size(), 1000u);
  EXPECT_GE(kept.size(), 900u);
  EXPECT_NE(kept.find("line 029"), std::string::npos);
  EXPECT_EQ(kept.find("line 000"), std::string::npos);
  EXPECT_EQ(kept.back(), '\n');
  EXPECT_EQ(kept.find("line"), 0u);  // whole lines only
}

// When the trim meets a line too long to read, it gives up and leaves the file as it was, so even
// the two hour old line survives. The upload itself still answers 204.
TEST(DisplayLogs, ALineOverAMebibyteStopsTheTrimButNotTheUpload) {
  ServedBox b;
  b.knowDisplay("d1");
  testing::TempDir logDir{"velora-log"};
  const std::string logPath = logDir.file("log.txt");
  // Opened before the upload because the failed trim shows only in the log, which is read back
  // below.
  logging::LogFile logFile(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644), logPath);
  const auto old = stamp(Clock::now() - 2h) + "old\n";
  ASSERT_EQ(b.upload("d1", old + std::string((1 << 20) + 1, 'z')).status, 204);
  // The old line, then 1,048,577 letters and the added newline: old.size() plus 1,048,578.
  EXPECT_EQ(readAll((fs::path(b.logDir()) / "d1.log").string()).size(), old.size() + (1 << 20) + 2);
  EXPECT_NE(readAll(logPath).find("HALVO: trimming node log for d1: "), std::string::npos);
  // appended, not trimmed: still the owner's alone
  EXPECT_EQ(fs::status(fs::path(b.logDir()) / "d1.log").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Past the size bound such a file still keeps only its newest bytes.
  b.relay->settings().NodeLogMaxBytes = 1 << 20;
  // The newest mebibyte begins inside the long line. What is left of that line is dropped as
  // incomplete, so only the ten bytes of the new line remain.
  ASSERT_EQ(b.upload("d1", "tail line").status, 204);
  const std::string kept = readAll((fs::path(b.logDir()) / "d1.log").string());
  EXPECT_LE(kept.size(), std::size_t{1} << 20);
  EXPECT_EQ(kept, "tail line\n");
}

TEST(DisplayLogs, TheBundleHoldsEveryLogFileInNameOrderReadBackByPythonsZipfile) {
  ServedBox b;
  // No directory yet means 404; once it exists but is empty, the answer is 200 with a valid zip
  // without entries.
  EXPECT_EQ(b.bundle().status, 404);
  EXPECT_EQ(b.bundle().body, "no node logs received yet\n");
  fs::create_directories(b.logDir());
  auto empty = b.bundle();
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body.size(), 22u);  // the end record alone

  for (const auto& [id, label] : std::vector<std::pair<std::string, std::string>>{
           {"zeta", ""}, {"alpha", "Hall"}, {"mid", ""}}) {
    b.knowDisplay(id);
    // The sizes expected below follow from this: for alpha 13 bytes of first line, 5,000 letters
    // and the added newline make 5,014.
    ASSERT_EQ(b.upload(id, "log of " + id + "\n" + std::string(5000, 'r'), label).status, 204);
  }
  // Neither a file with another extension nor a directory whose name ends in ".log" may turn up in
  // the bundle.
  std::ofstream(fs::path(b.logDir()) / "notes.txt") << "not a log";
  fs::create_directories(fs::path(b.logDir()) / "dir.log");
  auto res = b.bundle();
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/zip");
  EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=\"node-logs.zip\"");
  const std::string zipPath = b.dir.file("bundle.zip");
  // The temporary stream closes at the end of the statement, so the bytes are on disk before
  // Python opens the file.
  std::ofstream(zipPath, std::ios::binary) << res.body;
  // An independent reader checks the format. Method 8 is deflate, a zero date field reads as 1980
  // with month and day 0, and testzip gives None when every checksum matches.
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "for i in z.infolist():\n"
      "    d = z.read(i)\n"
      "    print(i.filename, i.compress_type, i.date_time, len(i.extra), len(i.comment), len(d), d.split(b\"\\n\")[0].decode())\n"
      "print(z.testzip(), len(z.comment))\n";
  std::ofstream(b.dir.file("read.py")) << script;
  std::string out;
  // Python's error output is joined to its normal output, so a failing script shows up in the
  // comparison.
  FILE* p = ::popen(("/usr/bin/python3 " + b.dir.file("read.py") + " " + zipPath + " 2>&1").c_str(), "r");
  ASSERT_TRUE(p);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  EXPECT_EQ(out,
            "Hall_alpha.log 8 (1980, 0, 0, 0, 0, 0) 0 0 5014 log of alpha\n"
            "mid.log 8 (1980, 0, 0, 0, 0, 0) 0 0 5012 log of mid\n"
            "zeta.log 8 (1980, 0, 0, 0, 0, 0) 0 0 5013 log of zeta\n"
            "None 0\n");
}

// The scheme is matched without regard to case and spaces around the token are ignored, but a
// token without the Bearer scheme counts as missing, not as wrong.
TEST(DisplayLogs, TheBundleNeedsTheBoxsTokenAndIsNotServedWithoutOne) {
  ServedBox b;
  b.knowDisplay("d1");
  ASSERT_EQ(b.upload("d1", "secret line").status, 204);
  struct Case {
    std::string auth;
    int status;
    std::string body;
  } cases[] = {
      {"", 401, "missing node-log token (Authorization: Bearer <token>)\n"},
      {kToken, 401, "missing node-log token (Authorization: Bearer <token>)\n"},
      {"Basic " + kToken, 401, "missing node-log token (Authorization: Bearer <token>)\n"},
      {"Bearer " + kToken + "x", 401, "wrong node-log token\n"},
      {"Bearer " + kToken.substr(1), 401, "wrong node-log token\n"},
      {"Bearer " + kKey, 401, "wrong node-log token\n"},  // a display's key opens nothing here
      {"Bearer " + kToken, 200, ""},
      {"bearer  " + kToken + " ", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    auto res = b.bundle(c.auth);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(res.body, c.body);
      EXPECT_EQ(res.header("WWW-Authenticate"), "Bearer");
    } else {
      // Zip stores entry names uncompressed, so the file name can be found in the raw body.
      EXPECT_NE(res.body.find("d1.log"), std::string::npos);
    }
  }
  // A box without a token does not serve the bundle to anyone.
  b.relay->settings().NodeLogsTokenHash.clear();
  auto off = b.bundle();
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.body, "the node-log bundle is not served by this box: it needs a token (VELORA_RELAY_NODE_LOGS_TOKEN)\n");
}

TEST(DisplayLogs, AllLogFilesTogetherKeepTheirBoundTheLogsWrittenLongestAgoRemovedFirst) {
  ServedBox b;
  testing::TempDir logDir{"velora-log"};
  const std::string logPath = logDir.file("log.txt");
  logging::LogFile logFile(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644), logPath);
  b.relay->settings().NodeLogTotalMaxBytes = 3500;
  // Two characters of ID, a space, 996 dots and the added newline make 1,000 bytes.
  const auto line = [](const std::string& id) { return id + " " + std::string(996, '.'); };  // 1,000 bytes a file
  const auto t0 = fs::file_time_type::clock::now() - 1h;
  int n = 0;
  for (const std::string id : {"d3", "d1", "d2"}) {
    b.knowDisplay(id);
    ASSERT_EQ(b.upload(id, line(id)).status, 204);
    // The times are set by hand, a minute apart and all in the past, so the order does not hang on
    // the file system's clock. It differs from name order on purpose: d3 is the oldest.
    fs::last_write_time(fs::path(b.logDir()) / (id + ".log"), t0 + std::chrono::minutes(n++));
  }
  // At 5,000 bytes this file alone would break the bound if it were counted.
  std::ofstream(fs::path(b.logDir()) / "notes.txt") << std::string(5000, 'n');  // not a log: not counted
  EXPECT_EQ(b.logFiles(), (std::vector<std::string>{"d1.log", "d2.log", "d3.log", "notes.txt"}));

  // The fourth file passes the bound: the one written longest ago goes.
  b.knowDisplay("d4");
  // Four files make 4,000 bytes against 3,500; removing d3 brings them to 3,000, so nothing else
  // has to go.
  ASSERT_EQ(b.upload("d4", line("d4")).status, 204);
  EXPECT_EQ(b.logFiles(), (std::vector<std::string>{"d1.log", "d2.log", "d4.log", "notes.txt"}));
  EXPECT_NE(readAll(logPath).find("removed d3.log (1000 bytes), the log written longest ago"), std::string::npos)
      << readAll(logPath);
  // A display writing again keeps its file; the oldest other one goes.
  ASSERT_EQ(b.upload("d2", line("d2")).status, 204);
  // The second upload made d2 2,000 bytes and the total 4,000 again, so d1, now the oldest, went.
  EXPECT_EQ(b.logFiles(), (std::vector<std::string>{"d2.log", "d4.log", "notes.txt"}));
  EXPECT_EQ(readAll((fs::path(b.logDir()) / "d2.log").string()).size(), 2000u);

  // One file alone never holds more than the total bound.
  ASSERT_EQ(b.upload("d4", line("d4") + "\n" + line("d4") + "\n" + line("d4") + "\n" + line("d4")).status, 204);
  // Now d4 would hold 5,000 bytes by itself, so removing d2 is not enough and d4 is cut as well.
  EXPECT_EQ(b.logFiles(), (std::vector<std::string>{"d4.log", "notes.txt"}));
  EXPECT_LE(fs::file_size(fs::path(b.logDir()) / "d4.log"), 3500u);
}

// ---- the display catalog ----

TEST(DisplayCatalog, ListsTheFilesOfTheDisplaysSlotPerKioskProgramAsLocalLinks) {
  ServedBox b;
  http::Headers h;
  h.set("X-Display-Key", kKey);
  auto none = b.client->get("/api/v2/displays/d1/catalog", h);
  EXPECT_EQ(none.status, 200);
  // A display the box holds nothing for gets an empty list instead of a refusal; without a key it
  // is refused even so.
  EXPECT_EQ(none.body, "{\"programs\":[]}\n");
  EXPECT_EQ(b.client->get("/api/v2/displays/d1/catalog").body, "missing display key\n");

  const precacheManifestFile a{"sha256:aa", "https://cdn.example/a b.png?sig=1", "image", "image/png", 10};
  const precacheManifestFile v{"sha256:bb", "/media/v.mp4", "video", "", 20};
  const precacheManifestFile src{"sha256:cc", "https://cdn.example/wall.mp4", "video", "video/mp4", 30};
  zoneLayout layout;
  layout.Canvas = {2, 1, {{1, 0, 0, 1, 1}, {2, 1, 0, 1, 1}}};
  b.relay->state().setZoneLayout("zone1", layout);
  programSnapshot p1;  // slot 2's file in two scenes, slot 1's elsewhere
  // The file sha256:bb is used by slot 2 in both scenes but may be listed only once.
  p1.Scenes = {{1, 5, "cut", {{1, "sha256:aa", "cover"}, {2, "sha256:bb", "cover"}}},
               {2, 5, "cut", {{2, "sha256:bb", "cover"}}}};
  p1.Files = {a, v};
  programSnapshot p2;  // only slot 1
  p2.Scenes = {{1, 5, "cut", {{1, "sha256:aa", "cover"}}}};
  p2.Files = {a};
  programSnapshot p3;  // a wall over both slots; its tiles are cut for slot 2 only
  p3.Scenes = {{1, 5, "cut", {{1, "sha256:cc", "cover", false, 0, 2, 0}}}};
  p3.WallSourceFiles = {src};
  // The tile has its own checksum and no URL, so the catalog must build a local source for it.
  b.relay->state().setWallTile(WallTiles::tileKey("zone1", "p3", 1, 0, 1), {"sha256:dd", "", "video", "video/mp4", 40});
  b.relay->state().setCatalogEntry("zone1", "p1", p1);
  b.relay->state().setCatalogEntry("zone1", "p2", p2);
  b.relay->state().setCatalogEntry("zone1", "p3", p3);
  // The answer follows this order, not the order of the entries: p3 comes before p1. The ID
  // without a catalog entry is skipped, and p2 is left out for slot 2 because it has no file
  // there.
  b.relay->state().setZoneProgramIDs("zone1", {"p3", "p2", "p1", "missing"});
  b.knowDisplay("d1", "zone1", 2);

  auto res = b.client->get("/api/v2/displays/d1/catalog", h);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body,
            "{\"programs\":["
            "{\"programId\":\"p3\",\"files\":[{\"checksum\":\"sha256:dd\",\"url\":\"/halvo-media/sha256_dd?src="
            "halvo-local%3A%2F%2Fsha256%3Add\\u0026mime=video%2Fmp4\",\"type\":\"video\",\"mime\":\"video/mp4\",\"bytes\":40}]},"
            "{\"programId\":\"p1\",\"files\":[{\"checksum\":\"sha256:bb\",\"url\":\"/halvo-media/sha256_bb?src="
            "%2Fmedia%2Fv.mp4\\u0026mime=\",\"type\":\"video\",\"bytes\":20}]}]}\n");

  b.knowDisplay("d0", "zone1", 1);
  auto slot1 = b.client->get("/api/v2/displays/d0/catalog", h);
  EXPECT_NE(slot1.body.find("\"programId\":\"p2\""), std::string::npos);
  // The source URL travels as a query value: its space turns into "+", and its own "?" and "=" are
  // escaped so they cannot be taken for parts of the link.
  EXPECT_NE(slot1.body.find("src=https%3A%2F%2Fcdn.example%2Fa+b.png%3Fsig%3D1\\u0026mime=image%2Fpng"), std::string::npos);
  // No tile was cut for slot 1, so the whole program is missing from its list.
  EXPECT_EQ(slot1.body.find("\"programId\":\"p3\""), std::string::npos) << slot1.body;

  h.set("X-Display-Key", "wrong");
  // The box now holds a key for d1, so another key is refused, unlike in the first request of this
  // test.
  auto bad = b.client->get("/api/v2/displays/d1/catalog", h);
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "unknown or revoked display key\n");
}

}  // namespace
}  // namespace velora::halvo
