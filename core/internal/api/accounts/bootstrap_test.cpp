// The start-up operations on both stores: master bootstrap (new and existing
// account), tenant bootstrap and the demo seed with its slide files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <openssl/evp.h>

#include "api/accounts/bootstrap.hpp"
#include "api/test_fixture.hpp"

namespace velora::api {
namespace {

namespace fs = std::filesystem;
using testfix::ApiTest;

// Calls the master, tenant and demo-seed operations directly on the fixture's store, then reads
// the records back and compares them with fixed expectations. BootstrapTest switches off serving
// at set-up, SeedTest derives from it to supply fixed demo keys, and SeedRandomKeysTest derives
// from it without supplying any. Only the sign-out test sends HTTP requests, after installing a
// small handler of its own. The helpers read slide files as raw bytes, hash them separately from
// the seed and check the shape of generated keys. The macros at the end instantiate each suite for
// both stores.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Computes the digest with OpenSSL directly, so the seed's checksum is held against an
// independently made value. Each byte gives two lower-case digits, high half first: 0x3f becomes
// "3f", and 32 bytes become 64 characters.
std::string sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

// regex_match must cover the whole string, so 47 or 49 digits fail, and so does any capital
// letter.
bool isHex48(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{48}")); }

class BootstrapTest : public ApiTest {
 protected:
  // The tests work on the store without a listening server; the sign-out test calls serve itself
  // with its own handler.
  bool serveOnSetUp() const override { return false; }
};

TEST_P(BootstrapTest, MasterCreatesANormalisedPlatformAdmin) {
  // Taken before the call as a lower bound: the bootstrap reads the clock later, so its times can
  // only be compared with "not earlier than".
  const auto before = timeutil::Instant::now();
  // Outer blanks, a tab and capitals are all in the input; the lookup below succeeds only if the
  // stored address was trimmed and lower-cased.
  std::string pw = accounts::BootstrapMaster(*srv().store(), srv().clock(), "  Root@Example.COM \t");
  EXPECT_TRUE(std::regex_match(pw, std::regex("[A-Za-z0-9_-]{20}"))) << pw;

  model::User u = store().GetUserByEmail("root@example.com");
  EXPECT_EQ(u.Email, "root@example.com");
  EXPECT_TRUE(std::regex_match(u.ID, std::regex("user_[0-9a-f]{16}"))) << u.ID;
  EXPECT_EQ(u.Name, "Master admin");
  EXPECT_EQ(u.AuthProvider, "password");
  EXPECT_EQ(u.Status, "approved");
  EXPECT_TRUE(u.IsPlatformAdmin);
  EXPECT_TRUE(u.MustChangePassword);
  EXPECT_GE(u.EmailVerifiedAt, before);
  EXPECT_GE(u.CreatedAt, before);
  // The status becomes approved without an approval time being recorded, so a zero ApprovedAt does
  // not mean that the account is unapproved.
  EXPECT_TRUE(u.ApprovedAt.isZero());
  EXPECT_TRUE(u.Phone.empty());
  EXPECT_TRUE(auth::VerifyPassword(pw, u.PasswordHash));
  EXPECT_EQ(store().ListUsers("").size(), 1u);
  // The password is drawn afresh each time.
  EXPECT_NE(accounts::BootstrapMaster(*srv().store(), srv().clock(), "root@example.com"), pw);
  // The second run found the account by its address and updated it; a count of two would mean it
  // had added a duplicate.
  EXPECT_EQ(store().ListUsers("").size(), 1u);
}

TEST_P(BootstrapTest, MasterNeedsAnAddress) {
  // None of these holds an "@": an empty string, blanks only, and a host-like name.
  for (const char* bad : {"", "   ", "root.example.com"}) {
    SCOPED_TRACE(bad);
    try {
      accounts::BootstrapMaster(*srv().store(), srv().clock(), bad);
      // Records the failure without throwing, so the loop still tries the remaining inputs.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "the master admin needs an email address");
    }
  }
  // The refusal has to come before any write, so no half-made account is left behind.
  EXPECT_TRUE(store().ListUsers("").empty());
}

TEST_P(BootstrapTest, MasterOnAnExistingAccountKeepsItsDataAndSignsItOut) {
  // The tenant shares the organisation's ID and goes in first; the membership comes after both the
  // user and the organisation it names.
  store().CreateTenant({"org_a", "Org A", timeutil::Instant::now()});
  model::Organization o{"org_a", "Org A", "free", "approved", "", "", "", timeutil::Instant::now()};
  store().CreateOrg(o);
  model::User u;
  u.ID = "user_existing";
  u.Email = "ann@example.com";
  u.Name = "Ann";
  u.Phone = "+1 555";
  u.AuthProvider = "password";
  u.PasswordHash = auth::HashPassword("old password 1");
  // Suspended, yet with an approval time, so the test can tell the status that must change from
  // the time that must stay.
  u.Status = "suspended";
  // Fixed instants in the past: a bootstrap that overwrote them with the current time would fail
  // the comparisons below.
  u.ApprovedAt = timeutil::Instant::fromUnixSeconds(1700000000);
  u.CreatedAt = timeutil::Instant::fromUnixSeconds(1690000000);
  store().CreateUser(u);
  store().CreateMembership({"m1", u.ID, "org_a", "editor", "approved", timeutil::Instant::now()});
  auto now = timeutil::Instant::now();
  // Replacing the first two characters keeps the token as long as a plain secret while making the
  // two sessions distinct.
  store().CreateSession({"s1" + newSecret().substr(2), u.ID, now, now + std::chrono::hours(1)});
  store().CreateSession({"s2" + newSecret().substr(2), u.ID, now, now + std::chrono::hours(1)});

  std::string pw = accounts::BootstrapMaster(*srv().store(), srv().clock(), "ANN@example.com");
  model::User got = store().GetUser(u.ID);
  EXPECT_EQ(got.Name, "Ann");
  EXPECT_EQ(got.Phone, "+1 555");
  EXPECT_EQ(got.ApprovedAt, u.ApprovedAt);
  EXPECT_EQ(got.CreatedAt, u.CreatedAt);
  EXPECT_EQ(got.Status, "approved");
  EXPECT_TRUE(got.IsPlatformAdmin);
  EXPECT_TRUE(got.MustChangePassword);
  // The account was set up without a confirmation time, so this one was set by the bootstrap.
  EXPECT_FALSE(got.EmailVerifiedAt.isZero());
  EXPECT_FALSE(auth::VerifyPassword("old password 1", got.PasswordHash));
  EXPECT_TRUE(auth::VerifyPassword(pw, got.PasswordHash));
  EXPECT_EQ(store().ListMembershipsByUser(u.ID).size(), 1u);
  EXPECT_EQ(store().ListUsers("").size(), 1u);

  // Signed out everywhere: the old sessions no longer pass the guard.
  harness().serve([s = &srv()](http::ResponseWriter& w, http::Request& r) {
    // The guard writes its own refusal, so 204 is sent only when the session was accepted.
    if (s->guards().requireUser(w, r)) w.writeHeader(204);
  });
  auto now2 = timeutil::Instant::now();
  std::string fresh = newSecret();
  store().CreateSession({fresh, u.ID, now2, now2 + std::chrono::hours(1)});
  // Without a cookie the guard refuses, which shows that the 204 below is earned by the session.
  EXPECT_EQ(client().get("/", http::Headers{}).status, 401);
  http::Headers h;
  h.add("Cookie", "velora_session=" + fresh);
  EXPECT_EQ(client().get("/", h).status, 204);
  accounts::BootstrapMaster(*srv().store(), srv().clock(), "ann@example.com");
  // The same cookie passed a moment ago and has nearly an hour left, so it was the bootstrap that
  // ended the session, not its expiry.
  EXPECT_EQ(client().get("/", h).status, 401);
}

TEST_P(BootstrapTest, AdminMakesATenantWithAPilotKey) {
  std::string key = accounts::BootstrapAdmin(*srv().store(), srv().clock(), "acme");
  EXPECT_TRUE(isHex48(key)) << key;
  model::Tenant t = store().GetTenant("acme");
  EXPECT_EQ(t.Name, "acme");
  EXPECT_FALSE(t.CreatedAt.isZero());
  // Compares the whole record at once. The parentheses around the braces keep their commas from
  // splitting the macro's arguments.
  EXPECT_EQ(store().GetAPIKey(key), (model::APIKey{key, "acme", "admin", "pilot admin"}));
  EXPECT_FALSE(store().IsEmpty());

  EXPECT_THROW(
      {
        try {
          accounts::BootstrapAdmin(*srv().store(), srv().clock(), "");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "bootstrap: tenant id is required");
          // Rethrown so that EXPECT_THROW still sees the exception; swallowed here, it would
          // report that nothing was thrown.
          throw;
        }
      },
      std::runtime_error);
}

// The first slide byte for byte. Adjacent literals join, so each text element is one line of
// output and the file has five lines, with no newline after the last. Since the file is named by
// its hash, even a changed blank would give another name and checksum.
const char* kSlide1 =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1920\" height=\"1080\" viewBox=\"0 0 1920 1080\">\n"
    "  <rect width=\"1920\" height=\"1080\" fill=\"#0f172a\"/>\n"
    "  <text x=\"960\" y=\"500\" fill=\"#ffffff\" font-family=\"Helvetica,Arial,sans-serif\" font-size=\"140\" "
    "font-weight=\"700\" text-anchor=\"middle\">Velora</text>\n"
    "  <text x=\"960\" y=\"620\" fill=\"#cbd5e1\" font-family=\"Helvetica,Arial,sans-serif\" font-size=\"56\" "
    "text-anchor=\"middle\">Lightweight digital signage</text>\n"
    "</svg>";

class SeedTest : public BootstrapTest {
 protected:
  // With both settings non-empty, the seed must use them as they stand instead of drawing random
  // keys.
  void configure(config::Config& c) override {
    c.DemoAPIKey = "demo-api-key-from-settings";
    c.DemoNodeKey = "demo-node-key-from-settings";
  }
};

TEST_P(SeedTest, WritesTheDemo) {
  ASSERT_TRUE(store().IsEmpty());
  accounts::SeededKeys keys = accounts::Seed(*srv().store(), srv().cfg(), srv().clock());
  EXPECT_EQ(keys.APIKey, "demo-api-key-from-settings");
  EXPECT_EQ(keys.NodeKey, "demo-node-key-from-settings");
  EXPECT_FALSE(store().IsEmpty());

  EXPECT_EQ(store().GetTenant("demo").Name, "Demo Company");
  EXPECT_EQ(store().GetAPIKey(keys.APIKey), (model::APIKey{keys.APIKey, "demo", "admin", "dev admin"}));

  model::Zone z = store().GetZone("demo", "lobby-01");
  EXPECT_EQ(z.Name, "Lobby Screen");
  EXPECT_EQ(z.ActivePlaylistID, "pl_demo");
  EXPECT_EQ(z.ManifestVersion, 1);

  model::Node n = store().GetNode("demo", "node_demo");
  EXPECT_EQ(n.Key, keys.NodeKey);
  EXPECT_EQ(n.Name, "Lobby Player");
  EXPECT_EQ(n.Role, "node");
  EXPECT_EQ(n.ZoneID, "lobby-01");
  EXPECT_TRUE(n.Enabled);
  // Sorting the members first makes the text independent of the order in which the store returns
  // them.
  EXPECT_EQ(json::encode(json::Sorted(n.Config)), R"({"cacheLimitMB":512,"heartbeatSec":30,"orientation":"landscape"})");

  model::Playlist p = store().GetPlaylist("demo", "pl_demo");
  EXPECT_EQ(p.Name, "Welcome Loop");
  EXPECT_EQ(p.ZoneID, "lobby-01");
  ASSERT_EQ(p.Items.size(), 3u);

  const fs::path demoDir = fs::path(harness().cfg().UploadDir) / "demo";
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(demoDir)) files.insert(e.path().filename().string());
  // Files are named by content hash, so three names mean three different slides and nothing else
  // in the folder.
  EXPECT_EQ(files.size(), 3u);

  // In playlist order: the title at index i must appear in the slide that item i shows.
  const char* titles[] = {"Velora", "Upload once", "Runs anywhere"};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(p.Items[i].DurationSec, 8);
    EXPECT_EQ(p.Items[i].Fit, "cover");
    model::Content c = store().GetContent("demo", p.Items[i].ContentID);
    EXPECT_TRUE(std::regex_match(c.ID, std::regex("c_[0-9a-f]{16}"))) << c.ID;
    EXPECT_EQ(c.Name, "slide-" + std::to_string(i + 1) + ".svg");
    EXPECT_EQ(c.Type, "image");
    EXPECT_EQ(c.Mime, "image/svg+xml");
    EXPECT_EQ(c.ModerationStatus, "approved");
    // The eight seconds belong to the playlist item; the content record itself carries no
    // duration.
    EXPECT_EQ(c.DurationSec, 0);
    // The prefix is seven characters long. This must stop the test on a mismatch, because
    // substr(7) throws on a shorter string.
    ASSERT_EQ(c.Checksum.substr(0, 7), "sha256:");
    const std::string hex = c.Checksum.substr(7);
    ASSERT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]{64}"))) << hex;
    // The link names the stored file, which the asset route serves.
    EXPECT_EQ(c.URL, "/assets/demo/" + hex + ".svg");
    // Must hold before the file is read: slurp returns an empty string for a missing file, and
    // back() on that is undefined.
    ASSERT_TRUE(files.count(hex + ".svg"));
    const std::string svg = slurp(demoDir / (hex + ".svg"));
    EXPECT_EQ(sha256Hex(svg), hex);
    EXPECT_EQ(c.Bytes, static_cast<std::int64_t>(svg.size()));
    // The surrounding ">" and "</text>" make the title match the end of an element's text, not a
    // stray word in an attribute.
    EXPECT_NE(svg.find(std::string(">") + titles[i] + "</text>"), std::string::npos);
    EXPECT_NE(svg.back(), '\n');
    EXPECT_EQ(std::count(svg.begin(), svg.end(), '\n'), 4);
    if (i == 0) { EXPECT_EQ(svg, kSlide1); }
    if (i == 2) { EXPECT_NE(svg.find(">Android \u00b7 Fire TV \u00b7 Linux \u00b7 Raspberry Pi</text>"), std::string::npos); }
  }
  EXPECT_EQ(store().ListContent("demo").size(), 3u);
}

// Sets no demo keys, so the seed takes the path that draws them.
class SeedRandomKeysTest : public BootstrapTest {};

TEST_P(SeedRandomKeysTest, EmptySettingsGiveRandomKeys) {
  accounts::SeededKeys keys = accounts::Seed(*srv().store(), srv().cfg(), srv().clock());
  EXPECT_TRUE(isHex48(keys.APIKey)) << keys.APIKey;
  EXPECT_TRUE(isHex48(keys.NodeKey)) << keys.NodeKey;
  // The two keys must come from separate draws, not one secret used twice.
  EXPECT_NE(keys.APIKey, keys.NodeKey);
  EXPECT_EQ(store().GetAPIKey(keys.APIKey).TenantID, "demo");
  EXPECT_EQ(store().GetNode("demo", "node_demo").Key, keys.NodeKey);
}

TEST_P(SeedRandomKeysTest, SlideFolderThatCannotBeMadeFailsTheSeed) {
  // A plain file where the "demo" folder belongs.
  fs::create_directories(harness().cfg().UploadDir);
  // The temporary stream closes at the end of this statement, so the blocking file is on disk
  // before the seed runs.
  std::ofstream(fs::path(harness().cfg().UploadDir) / "demo") << "x";
  EXPECT_THROW(accounts::Seed(*srv().store(), srv().cfg(), srv().clock()), std::runtime_error);
  // What was written before the failure stays: the store is no longer empty.
  EXPECT_FALSE(store().IsEmpty());
  // The folder fails before the first content record is stored, so no record points at a slide
  // file that was never written.
  EXPECT_TRUE(store().ListContent("demo").empty());
}

// A TEST_P suite runs only where it is instantiated, and a derived fixture does not repeat its
// base's tests, so each suite needs its own line.
VELORA_API_BOTH_STORES(BootstrapTest);
VELORA_API_BOTH_STORES(SeedTest);
VELORA_API_BOTH_STORES(SeedRandomKeysTest);

}  // namespace
}  // namespace velora::api
