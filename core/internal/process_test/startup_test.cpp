// Start-up of the built executable: the store it opens, the one-shot
// administrative requests and what they show, that the per-start log file
// never receives a secret, and the relay box's start-up lines and settings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "testing/temp_dir.hpp"
#include "json/json.hpp"
#include "process_test/child.hpp"
#include "process_test/relay_harness.hpp"
#include "testing/http_client.hpp"
#include "testing/pg_fixture.hpp"

namespace velora::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )";

struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("velora-startup") {}
};

std::string slurp(const fs::path& p) { return testing::readFile(p); }

// Everything the data directory's log files hold.
std::string logged(const std::string& dataDir) {
  std::string all;
  for (const auto& e : fs::directory_iterator(dataDir)) {
    std::string n = e.path().filename().string();
    if (n.rfind("velora-", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".log") all += slurp(e.path());
  }
  return all;
}

// Every output line once the child's output has ended.
std::vector<std::string> allLines(Child& c) {
  c.waitForLine([](const std::string&) { return false; }, 5s);
  return c.lines();
}

// The message of each line (the time stamp removed); the lines must carry one.
std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  const std::regex stamped(kStamp + "(.*)");
  for (const auto& l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, stamped)) out.push_back(m[1]);
    else out.push_back("<unstamped> " + l);
  }
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

bool anyContains(const std::vector<std::string>& v, const std::string& s) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
}

bool listening(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &a.sin_addr);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// One run of the executable on a data directory (and a database when given).
struct Started {
  std::uint16_t port = freePort();
  std::string addr = fmt::format("127.0.0.1:{}", port);
  std::unique_ptr<Child> child;

  Started(const std::string& dataDir, std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> all{"-data", dataDir, "-addr", addr};
    all.insert(all.end(), args.begin(), args.end());
    child = std::make_unique<Child>(veloraBinary(), all, env);
  }
  bool started() { return waitServing(*child, port, 20s); }
  std::optional<int> stop() {
    child->signal(SIGTERM);
    return child->wait(10s);
  }
};

const std::string kSeedAPIKey = "seed-api-key-7f3a9c1e55";
const std::string kSeedNodeKey = "seed-node-key-0b8d24e6aa";

std::vector<std::string> seedLines(const std::string& apiKey, const std::string& nodeKey) {
  return {"seeded demo data:",
          "  tenant     = demo",
          "  admin key  = " + apiKey + "   (X-API-Key for the console)",
          "  node id    = node_demo",
          "  node key   = " + nodeKey,
          "  zone       = lobby-01"};
}

// The seed's six lines, in order and together, somewhere in msgs.
bool hasSeedLines(const std::vector<std::string>& msgs, const std::vector<std::string>& want) {
  auto it = std::find(msgs.begin(), msgs.end(), want[0]);
  if (it == msgs.end() || msgs.end() - it < static_cast<long>(want.size())) return false;
  return std::equal(want.begin(), want.end(), it);
}

// ---- both stores ----

enum class StoreKind { File, Postgres };

class StartupStores : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::Postgres) {
      VELORA_REQUIRE_TEST_DATABASE();
      db_ = testing::createTestDatabase();
      env_.push_back("VELORA_DATABASE_URL=" + db_->url());
    }
  }
  std::string storeLine(const std::string& data) const {
    return GetParam() == StoreKind::Postgres ? "store=postgres uploads=" + data + "/uploads"
                                             : "store=file data=" + data + " uploads=" + data + "/uploads";
  }

  TempDir tmp_;
  std::unique_ptr<testing::TestDatabase> db_;
  std::vector<std::string> env_;
};

TEST_P(StartupStores, SeedWinsOverBootstrapAdminAndNeitherActsTwice) {
  std::vector<std::string> env = env_;
  env.push_back("VELORA_DEMO_API_KEY=" + kSeedAPIKey);
  env.push_back("VELORA_DEMO_NODE_KEY=" + kSeedNodeKey);
  const std::string data = tmp_.path() + "/data";
  {
    Started r(data, {"-seed", "-bootstrap-admin", "pilot"}, env);
    ASSERT_TRUE(r.started());
    EXPECT_EQ(r.stop(), 0);
    auto msgs = messages(allLines(*r.child));
    EXPECT_TRUE(hasSeedLines(msgs, seedLines(kSeedAPIKey, kSeedNodeKey))) << ::testing::PrintToString(msgs);
    EXPECT_FALSE(anyContains(msgs, "bootstrap tenant")) << ::testing::PrintToString(msgs);
    EXPECT_TRUE(has(msgs, storeLine(data))) << ::testing::PrintToString(msgs);
    int svgs = 0;
    for (const auto& e : fs::directory_iterator(data + "/uploads/demo")) svgs += e.path().extension() == ".svg";
    EXPECT_EQ(svgs, 3);

    std::string log = logged(data);
    EXPECT_NE(log.find(" seeded demo data:\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" zone       = lobby-01\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(kSeedAPIKey), std::string::npos) << log;
    EXPECT_EQ(log.find(kSeedNodeKey), std::string::npos) << log;
    EXPECT_EQ(log.find("admin key"), std::string::npos) << log;
  }
  {
    // The store is no longer empty: nothing is seeded or bootstrapped.
    Started r(data, {"-seed", "-bootstrap-admin", "pilot"}, env);
    ASSERT_TRUE(r.started());
    EXPECT_EQ(r.stop(), 0);
    auto msgs = messages(allLines(*r.child));
    EXPECT_FALSE(anyContains(msgs, "seeded demo data")) << ::testing::PrintToString(msgs);
    EXPECT_FALSE(anyContains(msgs, "bootstrap tenant")) << ::testing::PrintToString(msgs);
    EXPECT_FALSE(anyContains(msgs, "bootstrap admin key")) << ::testing::PrintToString(msgs);
  }
}

TEST_P(StartupStores, BootstrapMasterOnAStoreWithDataExitsWithoutServing) {
  const std::string data = tmp_.path() + "/data";
  {
    Started r(data, {"-seed"}, env_);
    ASSERT_TRUE(r.started());
    EXPECT_EQ(r.stop(), 0);
  }
  std::vector<std::string> passwords;
  for (int i = 0; i < 2; i++) {
    Started r(data, {"-bootstrap-master", "  Root@Example.COM "}, env_);
    auto status = r.child->wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(listening(r.addr));
    auto msgs = messages(allLines(*r.child));
    EXPECT_FALSE(anyContains(msgs, "Velora CORE")) << ::testing::PrintToString(msgs);
    EXPECT_FALSE(anyContains(msgs, "seeded demo data")) << ::testing::PrintToString(msgs);
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[msgs.size() - 2], "master admin =   Root@Example.COM ");
    std::smatch m;
    const std::regex pwLine(R"(temporary password = ([A-Za-z0-9_-]{20})   \(shown once; it must be changed at first sign-in\))");
    ASSERT_TRUE(std::regex_match(msgs.back(), m, pwLine)) << msgs.back();
    passwords.push_back(m[1]);
  }
  EXPECT_NE(passwords[0], passwords[1]);

  std::string log = logged(data);
  EXPECT_NE(log.find(" master admin =   Root@Example.COM \n"), std::string::npos) << log;
  EXPECT_EQ(log.find("temporary password"), std::string::npos) << log;
  for (const auto& pw : passwords) EXPECT_EQ(log.find(pw), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Stores, StartupStores, ::testing::Values(StoreKind::File, StoreKind::Postgres),
                         [](const ::testing::TestParamInfo<StoreKind>& i) {
                           return i.param == StoreKind::File ? "File" : "Postgres";
                         });

// ---- the file store ----

TEST(Startup, BootstrapAdminAloneShowsItsKeyOnTheConsoleOnly) {
  TempDir tmp;
  Started r(tmp.path(), {"-bootstrap-admin", "pilot"});
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.stop(), 0);
  auto msgs = messages(allLines(*r.child));
  EXPECT_TRUE(has(msgs, "bootstrap tenant = pilot")) << ::testing::PrintToString(msgs);
  std::string key;
  const std::regex keyLine("bootstrap admin key = ([0-9a-f]{48})   \\(save this now \u2014 shown once, X-API-Key for the console\\)");
  for (const auto& l : msgs) {
    std::smatch m;
    if (std::regex_match(l, m, keyLine)) key = m[1];
  }
  ASSERT_FALSE(key.empty()) << ::testing::PrintToString(msgs);
  std::string log = logged(tmp.path());
  EXPECT_NE(log.find(" bootstrap tenant = pilot\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(key), std::string::npos) << log;
  EXPECT_EQ(log.find("bootstrap admin key"), std::string::npos) << log;
}

TEST(Startup, SeedWithoutKeySettingsDrawsKeysAndKeepsThemOutOfTheLog) {
  TempDir tmp;
  Started r(tmp.path(), {"-seed"});
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.stop(), 0);
  auto msgs = messages(allLines(*r.child));
  std::string apiKey, nodeKey;
  for (const auto& l : msgs) {
    std::smatch m;
    if (std::regex_match(l, m, std::regex(R"(  admin key  = ([0-9a-f]{48})   \(X-API-Key for the console\))"))) apiKey = m[1];
    if (std::regex_match(l, m, std::regex(R"(  node key   = ([0-9a-f]{48}))"))) nodeKey = m[1];
  }
  ASSERT_FALSE(apiKey.empty()) << ::testing::PrintToString(msgs);
  ASSERT_FALSE(nodeKey.empty()) << ::testing::PrintToString(msgs);
  EXPECT_NE(apiKey, nodeKey);
  EXPECT_TRUE(hasSeedLines(msgs, seedLines(apiKey, nodeKey))) << ::testing::PrintToString(msgs);
  std::string log = logged(tmp.path());
  EXPECT_EQ(log.find(apiKey), std::string::npos) << log;
  EXPECT_EQ(log.find(nodeKey), std::string::npos) << log;
  // The store file keeps the keys (the guards look them up), the log never.
  EXPECT_NE(slurp(tmp.path() + "/store.json").find(apiKey), std::string::npos);
}

// The data folder has one writer: while a server runs on it, a second server
// and each one-shot request on the same folder end with status 1 and a line
// naming the server's process, before they write anything; the server goes
// on, and what it stored is there after its restart. A server killed outright
// leaves the folder free.
TEST(Startup, ASecondProcessOnARunningServersFolderEndsAndNothingIsLost) {
  TempDir tmp;
  const std::string data = tmp.path() + "/data";
  auto registerUser = [](const std::string& addr, const std::string& email) {
    testing::HttpClient c("http://" + addr);
    return c.post("/api/v1/auth/register",
                  fmt::format(R"({{"email":"{}","password":"a long password 1","name":"N","organization":"O","country":"NL"}})", email));
  };
  auto first = std::make_unique<Started>(data, std::vector<std::string>{});
  ASSERT_TRUE(first->started());
  ASSERT_EQ(registerUser(first->addr, "first@example.com").status, 201);
  const std::string before = slurp(data + "/store.json");
  const std::string inUse = fmt::format(
      "store: {0}/store.json is in use by process {1} (it holds {0}/store.json.lock); a data folder serves one "
      "server at a time",
      data, first->child->pid());
  const std::vector<std::string> others[] = {
      {}, {"-bootstrap-master", "root@example.com"}, {"-seed"}, {"-bootstrap-admin", "pilot"}};
  for (const auto& args : others) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Started second(data, args);
    auto status = second.child->wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_FALSE(listening(second.addr));
    auto msgs = messages(allLines(*second.child));
    EXPECT_TRUE(has(msgs, inUse)) << ::testing::PrintToString(msgs);
    EXPECT_FALSE(anyContains(msgs, "temporary password")) << ::testing::PrintToString(msgs);
    EXPECT_FALSE(anyContains(msgs, "Velora CORE")) << ::testing::PrintToString(msgs);
    EXPECT_EQ(slurp(data + "/store.json"), before);
  }
  ASSERT_EQ(registerUser(first->addr, "second@example.com").status, 201);
  EXPECT_EQ(first->stop(), 0);
  first.reset();

  Started again(data, {});
  ASSERT_TRUE(again.started());
  auto file = json::Value::parse(slurp(data + "/store.json"));
  EXPECT_TRUE(file["userEmails"].contains("first@example.com")) << file["userEmails"].dump();
  EXPECT_TRUE(file["userEmails"].contains("second@example.com")) << file["userEmails"].dump();
  auto taken = registerUser(again.addr, "first@example.com");
  EXPECT_NE(taken.body.find("an account with this email already exists"), std::string::npos) << taken.body;

  again.child->signal(SIGKILL);
  ASSERT_TRUE(again.child->wait(10s));
  Started master(data, {"-bootstrap-master", "root@example.com"});
  EXPECT_EQ(master.child->wait(20s), 0) << ::testing::PrintToString(allLines(*master.child));
}

// Start-up failures end the process with status 1 and the named line, before
// anything listens.
TEST(Startup, FatalStartupFailures) {
  TempDir tmp;
  std::ofstream(tmp.path() + "/a-file") << "x";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string line;  // regex of the message
  } cases[] = {
      {"unreachable database", {}, {"VELORA_DATABASE_URL=postgres://127.0.0.1:1/x?connect_timeout=5"}, "store: .+"},
      {"upload directory under a file", {"-uploads", tmp.path() + "/a-file/uploads"}, {}, "uploads: .+"},
      {"master address without @", {"-bootstrap-master", "root.example.com"}, {},
       "bootstrap-master: the master admin needs an email address"},
      {"relay cache directory under a file",
       {"-mode", "halvo", "-core-url", "http://127.0.0.1:9", "-relay-cache-dir", tmp.path() + "/a-file/cache"},
       {},
       "halvo relay: halvo cache dir: mkdir " + tmp.path() + "/a-file/cache: .+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Started r(tmp.path() + "/data-" + std::to_string(&c - cases), c.args, c.env);
    auto status = r.child->wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_FALSE(listening(r.addr));
    auto msgs = messages(allLines(*r.child));
    ASSERT_FALSE(msgs.empty());
    EXPECT_TRUE(std::any_of(msgs.begin(), msgs.end(), [&](const std::string& l) { return std::regex_match(l, std::regex(c.line)); }))
        << ::testing::PrintToString(msgs);
    EXPECT_FALSE(anyContains(msgs, "Velora CORE")) << ::testing::PrintToString(msgs);
    EXPECT_FALSE(anyContains(msgs, "Velora HALVO")) << ::testing::PrintToString(msgs);
  }
}

// Settings that cannot hold end the start before anything listens: a word
// on the command line that is not a flag (status 2, with the flags' list),
// a relay's CORE URL that is not an absolute http(s) one and a trusted proxy
// that is not an address or network (status 1).
TEST(Startup, SettingsThatCannotHoldEndTheStartNamingTheValue) {
  TempDir tmp;
  const std::string other = fmt::format("127.0.0.1:{}", freePort());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // the message, exactly
  } cases[] = {
      {{"-seed", "false"},
       2,
       "unexpected argument \"false\": the command line takes flags only (a true/false flag takes its value as -seed=false)"},
      {{"serve", "-addr", other}, 2, "unexpected argument \"serve\": the command line takes flags only"},
      {{"-mode", "halvo", "-core-url", "notaurl"},
       1,
       "halvo relay: -core-url \"notaurl\" is not an absolute http or https URL (such as http://core.example:8080)"},
      {{"-mode", "halvo", "-core-url", "ftp://core.example"},
       1,
       "halvo relay: -core-url \"ftp://core.example\" is not an absolute http or https URL (such as http://core.example:8080)"},
      // Shown without its user information.
      {{"-mode", "halvo", "-core-url", "https://box:secret@core.example/base?x=1"},
       1,
       "halvo relay: -core-url \"https://core.example/base\" must not carry a query or a fragment: CORE's paths are appended to it"},
      {{"-trusted-proxies", "10.0.0.0/8, balancer.internal"},
       1,
       "trusted proxies (-trusted-proxies / VELORA_TRUSTED_PROXIES): \"balancer.internal\" is not an IPv4 or IPv6 address or network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::string data = tmp.path() + "/data-" + std::to_string(&c - cases);
    Started r(data, c.args);
    auto status = r.child->wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status);
    EXPECT_FALSE(listening(r.addr));
    EXPECT_FALSE(listening(other));
    auto lines = allLines(*r.child);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(c.line); }))
        << ::testing::PrintToString(lines);
    EXPECT_FALSE(anyContains(lines, "seeded demo data")) << ::testing::PrintToString(lines);
    EXPECT_FALSE(fs::exists(data + "/store.json"));
    if (c.status == 2) {
      EXPECT_TRUE(anyContains(lines, "Usage of ")) << ::testing::PrintToString(lines);
    }
  }
}

// The first start says where it listens and, while no platform
// administrator exists, how to make one; a relay box without a CORE URL
// says it serves only its own store.
TEST(Startup, TheFirstStartSaysWhatToDoNext) {
  TempDir tmp;
  const std::string data = tmp.path() + "/data";
  const std::string hint = "no platform administrator yet: stop this server and run \"velora -data " + data +
                           " -bootstrap-master <email>\" once; it shows the password for the first sign-in on its console";
  {
    Started r(data, {"-bootstrap-admin", "pilot"});  // a tenant key is not a platform administrator
    ASSERT_TRUE(r.started());
    EXPECT_EQ(r.stop(), 0);
    auto msgs = messages(allLines(*r.child));
    EXPECT_TRUE(has(msgs, "listening on http://" + r.addr)) << ::testing::PrintToString(msgs);
    EXPECT_TRUE(has(msgs, hint)) << ::testing::PrintToString(msgs);
  }
  {
    Started master(data, {"-bootstrap-master", "root@example.com"});
    EXPECT_EQ(master.child->wait(20s), 0) << ::testing::PrintToString(allLines(*master.child));
  }
  {
    Started r(data, {});
    ASSERT_TRUE(r.started());
    EXPECT_EQ(r.stop(), 0);
    auto msgs = messages(allLines(*r.child));
    EXPECT_TRUE(has(msgs, "listening on http://" + r.addr)) << ::testing::PrintToString(msgs);
    EXPECT_FALSE(anyContains(msgs, "no platform administrator")) << ::testing::PrintToString(msgs);
  }
  {
    Started r(tmp.path() + "/box", {"-mode", "halvo"});
    ASSERT_TRUE(r.started());
    EXPECT_EQ(r.stop(), 0);
    auto msgs = messages(allLines(*r.child));
    EXPECT_TRUE(has(msgs, "HALVO: no -core-url (VELORA_CORE_URL) set: no relay to CORE; this box serves only its own store"))
        << ::testing::PrintToString(msgs);
    EXPECT_FALSE(anyContains(msgs, "no platform administrator")) << ::testing::PrintToString(msgs);
  }
}

// A store file that does not decode ends the start naming the place; the
// fatal line, on the console and in the log file (the owner's alone), holds
// nothing of the file, whose keys are secrets.
TEST(Startup, ACorruptStoreFileIsNamedByItsPlaceAndNoneOfItsBytes) {
  TempDir tmp;
  const std::string data = tmp.path() + "/data";
  fs::create_directories(data);
  const std::string key = "sk_live_4f1c9e0b7a2d6e8f3a5c1b9d7e2f4a6c8b0d3e5f";
  std::ofstream(data + "/store.json") << "{\n  \"apiKeys\": {\n    \"" + key + "\": {\"key\": " + key + "}\n  }\n}\n";
  Started r(data, {});
  auto status = r.child->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  auto msgs = messages(allLines(*r.child));
  const std::string fatal = "store: decoding " + data + "/store.json: not JSON at line 3, column 65 (byte 82): syntax error "
                            "while parsing value - invalid literal";
  EXPECT_TRUE(has(msgs, fatal)) << ::testing::PrintToString(msgs);
  EXPECT_FALSE(anyContains(msgs, key.substr(8, 12))) << ::testing::PrintToString(msgs);
  int files = 0;
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("velora-core-v", 0) != 0) continue;
    ++files;
    EXPECT_EQ(fs::status(e.path()).permissions(), fs::perms::owner_read | fs::perms::owner_write) << n;
    const std::string log = slurp(e.path());
    EXPECT_NE(log.find(" " + fatal + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(key.substr(8, 12)), std::string::npos) << log;
  }
  EXPECT_EQ(files, 1);
}

// A folder the process cannot write ends the start with status 1 and the
// cause, before anything listens; also when the upload folder is already
// there (nothing else would write into the data folder before the first
// request). Permissions bind root only without its capabilities, so as root
// the child runs without them (setpriv), as the same user.
TEST(Startup, AFolderItCannotWriteEndsTheStartNamingThePermission) {
  std::vector<std::string> wrap;
  if (::geteuid() == 0) {
    const std::string setpriv = fs::exists("/usr/bin/setpriv") ? "/usr/bin/setpriv" : "/bin/setpriv";
    ASSERT_TRUE(fs::exists(setpriv)) << "running as root needs setpriv (util-linux) to drop the capabilities";
    wrap = {setpriv, "--bounding-set=-all", "--inh-caps=-all", "--"};
  }
  const std::string denied = std::strerror(EACCES);
  struct Case {
    const char* name;
    std::vector<std::string> made;      // folders made, writable
    std::vector<std::string> readOnly;  // folders made, then made read-only
    std::vector<std::string> args;
    std::string line;  // regex of the message, the tree's path as <t>
  } cases[] = {
      {"data folder without uploads", {}, {"data"}, {}, "data: create <t>/data/\\.velora-write-probe-\\d+: " + denied},
      {"data folder with uploads", {"data/uploads"}, {"data"}, {}, "data: create <t>/data/\\.velora-write-probe-\\d+: " + denied},
      {"data folder in a folder it cannot write", {}, {"parent"}, {"-data", "<t>/parent/data"},
       "data: mkdir <t>/parent/data: " + denied},
      {"upload folder", {"data/uploads"}, {"data/uploads"}, {},
       "uploads: create <t>/data/uploads/\\.velora-write-probe-\\d+: " + denied},
      {"relay cache folder", {"data/halvo-cache"}, {"data/halvo-cache"},
       {"-mode", "halvo", "-core-url", "http://127.0.0.1:9"},
       "halvo relay: halvo cache dir: create <t>/data/halvo-cache/\\.velora-write-probe-\\d+: " + denied},
  };
  auto withTree = [](std::string s, const std::string& tree) {
    for (auto at = s.find("<t>"); at != std::string::npos; at = s.find("<t>", at + tree.size())) s.replace(at, 3, tree);
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::create_directories(tmp.path() + "/data");
    for (const auto& d : c.made) fs::create_directories(tmp.path() + "/" + d);
    for (const auto& d : c.readOnly) {
      fs::create_directories(tmp.path() + "/" + d);
      fs::permissions(tmp.path() + "/" + d, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const std::uint16_t port = freePort();
    const std::string addr = fmt::format("127.0.0.1:{}", port);
    std::vector<std::string> args = wrap;
    args.push_back(veloraBinary());
    for (const auto& a : std::vector<std::string>{"-data", tmp.path() + "/data", "-addr", addr})
      args.push_back(a);
    for (const auto& a : c.args) args.push_back(withTree(a, tmp.path()));
    const std::string exe = args.front();
    args.erase(args.begin());
    Child child(exe, args);
    auto status = child.wait(20s);
    ASSERT_TRUE(status) << ::testing::PrintToString(child.lines());
    EXPECT_EQ(*status, 1);
    EXPECT_FALSE(listening(addr));
    auto msgs = messages(allLines(child));
    const std::regex want(withTree(c.line, tmp.path()));
    EXPECT_TRUE(std::any_of(msgs.begin(), msgs.end(), [&](const std::string& l) { return std::regex_match(l, want); }))
        << ::testing::PrintToString(msgs);
    EXPECT_FALSE(anyContains(msgs, "Velora ")) << ::testing::PrintToString(msgs);
    for (const auto& d : c.readOnly) fs::permissions(tmp.path() + "/" + d, fs::perms::owner_all);
    // no probe is left behind anywhere
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
      EXPECT_EQ(e.path().filename().string().find(".velora-write-probe"), std::string::npos) << e.path();
  }
}

// ---- the relay box ----

// The box's start-up lines and its four durations and check-in interval: a
// setting below 1 means the default, in the lines and in effect (the live
// manifest cache keeps CORE's answer for its time to live).
TEST(Startup, RelayBoxStartupLinesAndSettings) {
  VELORA_REQUIRE_TEST_DATABASE();
  RelayHarness h;
  const std::string zone = h.makeZone("Lobby", 2, 1);
  std::string ids[2], keys[2];
  for (int slot = 1; slot <= 2; slot++) {
    auto res = h.console().put(fmt::format("/api/v2/zones/{}/displays/{}", zone, slot),
                               fmt::format(R"({{"deviceId":"dev-{}"}})", slot), h.core.consoleHeaders());
    ASSERT_EQ(res.status, 200) << res.body;
    auto v = json::Value::parse(res.body);
    ids[slot - 1] = v.value("id", "");
    keys[slot - 1] = v.value("deviceKey", "");
  }
  const std::string defaults = "manifest-ttl=5s precache-interval=5m0s wall-tile-crop-timeout=3m0s stream-stall-timeout=50s cache-max=16384 MiB";
  const std::string mdnsFailed = "HALVO: mDNS did not start (a manual LAN IP in the kiosk link still works): ";
  struct Case {
    const char* setting;
    std::vector<std::string> mdnsArgs;
    std::string durations;  // as the relay line shows them
    std::string checkin;
    std::string mdnsName;  // empty: switched off
  } cases[] = {
      {"0", {}, defaults, "1m0s", "velora.local"},
      {"-3", {"-relay-mdns-disable"}, defaults, "1m0s", ""},
      {"7", {"-relay-mdns-name", "Box-7.local"},
       "manifest-ttl=7s precache-interval=7s wall-tile-crop-timeout=7s stream-stall-timeout=7s cache-max=16384 MiB", "7s", "Box-7.local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("settings ") + c.setting);
    TempDir data;
    std::vector<std::string> args;
    for (const char* flag : {"-relay-manifest-ttl-sec", "-relay-precache-interval-sec", "-relay-wall-tile-crop-timeout-sec",
                             "-relay-stream-stall-timeout-sec", "-relay-checkin-interval-sec"}) {
      args.push_back(flag);
      args.push_back(c.setting);
    }
    args.insert(args.end(), c.mdnsArgs.begin(), c.mdnsArgs.end());
    RelayProcess relay(h.proxy.url(), data.path(), args);
    auto msgs = messages(relay.child().lines());
    EXPECT_TRUE(has(msgs, "HALVO relay: core=" + h.proxy.url() + " cache=" + data.path() + "/halvo-cache " + c.durations))
        << ::testing::PrintToString(msgs);
    if (c.mdnsName.empty()) {
      EXPECT_TRUE(has(msgs, "HALVO: mDNS advertisement switched off")) << ::testing::PrintToString(msgs);
    } else {
      // Whether this machine lets the box open a multicast socket decides
      // which of the two lines it writes.
      EXPECT_TRUE(has(msgs, "HALVO: advertising " + c.mdnsName + " on the LAN") || anyContains(msgs, mdnsFailed))
          << ::testing::PrintToString(msgs);
    }

    // Repeated manifest requests of one display within the time to live are
    // one call to CORE; the other display's request, a call of its own made
    // after them, lets a refresh the first requests set off arrive first.
    testing::HttpClient screens(relay.url());
    const std::string path = "/api/v2/displays/" + ids[0] + "/manifest";
    const int before = h.proxy.requests(path);
    http::Headers hd;
    hd.set("X-Display-Key", keys[0]);
    for (int i = 0; i < 5; i++) {
      auto res = screens.get(path, hd);
      EXPECT_EQ(res.status, 200) << res.body;
    }
    hd.set("X-Display-Key", keys[1]);
    EXPECT_EQ(screens.get("/api/v2/displays/" + ids[1] + "/manifest", hd).status, 200);
    EXPECT_EQ(h.proxy.requests(path) - before, 1);

    // The check-in interval once the box is paired.
    auto code = relay.pairingCode(15s);
    ASSERT_TRUE(code) << ::testing::PrintToString(relay.child().lines());
    ASSERT_EQ(h.claim(zone, *code).status, 200);
    const std::string every = "HALVO: reporting liveness/cache size to CORE every " + c.checkin;
    EXPECT_TRUE(relay.child().waitForLine([&](const std::string& l) { return l.ends_with(" " + every); }, 15s))
        << ::testing::PrintToString(relay.child().lines());
  }
}

}  // namespace
}  // namespace velora::process
