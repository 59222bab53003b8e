#include "config/config.hpp"

#include <gtest/gtest.h>

#include <map>

#include "s3/s3.hpp"

namespace velora::config {
namespace {

EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

ParseResult parse(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  return parseArgs(args, envOf(std::move(env)));
}

TEST(Config, DefaultsWithoutEnvironmentOrFlags) {
  auto r = parse({});
  ASSERT_FALSE(r.exitCode);
  const Config& c = r.cfg;
  EXPECT_EQ(c.Mode, "core");
  EXPECT_EQ(c.Addr, ":8080");
  EXPECT_EQ(c.DataDir, "./data");
  EXPECT_EQ(c.UploadDir, "data/uploads");
  EXPECT_EQ(c.RelayCacheDir, "data/halvo-cache");
  EXPECT_EQ(c.AllowOrigin, "*");
  EXPECT_FALSE(c.Seed);
  EXPECT_FALSE(c.RelayMdnsDisable);
  EXPECT_EQ(c.RelayCheckinIntervalSec, 0);
  EXPECT_EQ(c.DatabaseURL, "");
  EXPECT_EQ(c.BootstrapMaster, "");
}

TEST(Config, EnvironmentGivesDefaultsAndFlagsOverride) {
  auto r = parse({"-mode", "core", "--addr=127.0.0.1:9", "-relay-node-logs-max-mb", "64"},
                 {{"VELORA_MODE", "halvo"}, {"VELORA_ADDR", ":1"}, {"VELORA_DATA", "/srv/d"},
                  {"VELORA_RELAY_NODE_LOGS_MAX_MB", "9"}, {"VELORA_RELAY_NODE_LOGS_TOKEN", "tok"},
                  {"VELORA_CORE_URL", "http://core"}, {"VELORA_RELAY_MANIFEST_TTL_SEC", "7"},
                  {"VELORA_RELAY_MDNS_DISABLE", "TRUE"}, {"VELORA_S3_BUCKET", "b"},
                  {"VELORA_CF_PRIVATE_KEY", "pem"}, {"VELORA_SES_FROM", "a@b"}, {"VELORA_MODERATION", "rekognition"},
                  {"VELORA_WEB_DIR", "/w"}, {"VELORA_FFMPEG_PATH", "/bin/ff"}, {"VELORA_DATABASE_URL", "postgres://x"},
                  {"VELORA_SEED", "true"}, {"VELORA_BOOTSTRAP_MASTER", "m@x"}});
  ASSERT_FALSE(r.exitCode);
  const Config& c = r.cfg;
  EXPECT_EQ(c.Mode, "core");
  EXPECT_EQ(c.Addr, "127.0.0.1:9");
  EXPECT_EQ(c.DataDir, "/srv/d");
  EXPECT_EQ(c.UploadDir, "/srv/d/uploads");
  EXPECT_EQ(c.CoreURL, "http://core");
  EXPECT_EQ(c.RelayManifestCacheTTLSec, 7);
  EXPECT_TRUE(c.RelayMdnsDisable);
  EXPECT_EQ(c.S3Bucket, "b");
  EXPECT_EQ(c.CFPrivateKey, "pem");
  EXPECT_EQ(c.SESFrom, "a@b");
  EXPECT_EQ(c.Moderation, "rekognition");
  EXPECT_EQ(c.WebDir, "/w");
  EXPECT_EQ(c.FfmpegPath, "/bin/ff");
  EXPECT_EQ(c.DatabaseURL, "postgres://x");
  EXPECT_EQ(c.RelayNodeLogsMaxMB, 64);
  EXPECT_EQ(c.RelayNodeLogsToken, "tok");  // a secret: the environment alone
  // The seed switch and the bootstrap-master address are flags alone.
  EXPECT_FALSE(c.Seed);
  EXPECT_EQ(c.BootstrapMaster, "");
}

TEST(Config, DemoKeysComeFromTheEnvironmentOnly) {
  auto r = parse({}, {{"VELORA_DEMO_API_KEY", "api-k"}, {"VELORA_DEMO_NODE_KEY", "node-k"}});
  ASSERT_FALSE(r.exitCode);
  EXPECT_EQ(r.cfg.DemoAPIKey, "api-k");
  EXPECT_EQ(r.cfg.DemoNodeKey, "node-k");
  EXPECT_EQ(parse({}).cfg.DemoAPIKey, "");
  EXPECT_EQ(parse({"-demo-api-key", "x"}).exitCode, 2);
}

TEST(Config, EmptyEnvironmentValueKeepsTheDefault) {
  auto r = parse({}, {{"VELORA_MODE", ""}, {"VELORA_ALLOW_ORIGIN", ""}});
  EXPECT_EQ(r.cfg.Mode, "core");
  EXPECT_EQ(r.cfg.AllowOrigin, "*");
}

TEST(Config, EnvironmentValuesThatDoNotParse) {
  struct Case {
    const char* value;
    std::int64_t want;
  } cases[] = {{"abc", 0}, {"12", 12}, {"-3", -3}, {"+4", 4}, {"0x10", 0}, {"1_000", 0}, {" 5", 0},
               {"99999999999999999999", 0}};
  for (const auto& tc : cases) {
    auto r = parse({}, {{"VELORA_RELAY_CHECKIN_INTERVAL_SEC", tc.value}});
    ASSERT_FALSE(r.exitCode) << tc.value;
    EXPECT_EQ(r.cfg.RelayCheckinIntervalSec, tc.want) << tc.value;
  }
  EXPECT_EQ(envInt(envOf({{"X", "zz"}}), "X", 9), 9);
  EXPECT_EQ(envInt(envOf({}), "X", 9), 9);
  EXPECT_EQ(envInt(envOf({{"X", ""}}), "X", 9), 9);
}

// The per-address connection cap: 0 turns it off; unset, negative or
// unreadable keeps the default.
TEST(Config, ConnectionsPerAddress) {
  struct Case {
    const char* value;
    std::int64_t want;
  } cases[] = {{nullptr, 1024}, {"0", 0}, {"64", 64}, {"-3", 1024}, {"many", 1024}, {"", 1024}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.value) env["VELORA_MAX_CONNS_PER_ADDRESS"] = c.value;
    EXPECT_EQ(parse({}, env).cfg.MaxConnsPerAddress, c.want) << (c.value ? c.value : "unset");
  }
}

TEST(Config, EnvironmentTruthValues) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(envBool(envOf({{"B", t}}), "B", false)) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(envBool(envOf({{"B", f}}), "B", true)) << f;
  }
  for (const char* other : {"yes", "no", "on", "tRUE", " true", ""}) {
    EXPECT_TRUE(envBool(envOf({{"B", other}}), "B", true)) << other;
    EXPECT_FALSE(envBool(envOf({{"B", other}}), "B", false)) << other;
  }
  EXPECT_FALSE(parse({}, {{"VELORA_RELAY_MDNS_DISABLE", "yes"}}).cfg.RelayMdnsDisable);
}

TEST(Config, BooleanFlags) {
  struct Case {
    std::vector<std::string> args;
    bool seed;
  } cases[] = {
      {{"-seed"}, true},          {{"--seed"}, true},        {{"-seed=true"}, true},  {{"-seed=false"}, false},
      {{"-seed=0"}, false},       {{"-seed=T"}, true},
  };
  for (const auto& tc : cases) {
    auto r = parse(tc.args);
    ASSERT_FALSE(r.exitCode) << tc.args[0];
    EXPECT_EQ(r.cfg.Seed, tc.seed) << tc.args[0];
  }
  auto env = parse({"-relay-mdns-disable=false"}, {{"VELORA_RELAY_MDNS_DISABLE", "1"}});
  EXPECT_FALSE(env.cfg.RelayMdnsDisable);

  auto bad = parse({"-seed=yes"});
  ASSERT_TRUE(bad.exitCode);
  EXPECT_EQ(*bad.exitCode, 2);
  EXPECT_EQ(bad.output.rfind("invalid boolean value \"yes\" for -seed: parse error\n", 0), 0u) << bad.output;
}

TEST(Config, IntegerFlags) {
  struct Case {
    const char* value;
    std::int64_t want;
  } cases[] = {{"42", 42},        {"-42", -42},   {"+42", 42},    {"0x1F", 31},   {"0X1f", 31},
               {"0o17", 15},      {"0O17", 15},   {"017", 15},    {"0b101", 5},   {"0B101", 5},
               {"0", 0},          {"1_000", 1000}, {"0x_1F", 31}, {"0_17", 15},
               {"9223372036854775807", 9223372036854775807LL}, {"-9223372036854775808", INT64_MIN}};
  for (const auto& tc : cases) {
    auto r = parse({"-relay-checkin-interval-sec", tc.value});
    ASSERT_FALSE(r.exitCode) << tc.value << ": " << r.output;
    EXPECT_EQ(r.cfg.RelayCheckinIntervalSec, tc.want) << tc.value;
  }
  struct Bad {
    const char* value;
    const char* why;
  } bad[] = {{"abc", "parse error"}, {"", "parse error"},       {"1__0", "parse error"}, {"_1", "parse error"},
             {"1_", "parse error"},  {"08", "parse error"},     {"0x", "parse error"},   {"0b2", "parse error"},
             {"1.5", "parse error"}, {"9223372036854775808", "value out of range"},
             {"0x1_0000_0000_0000_0000", "value out of range"}};
  for (const auto& tc : bad) {
    auto r = parse({std::string("--relay-checkin-interval-sec=") + tc.value});
    ASSERT_TRUE(r.exitCode) << tc.value;
    EXPECT_EQ(*r.exitCode, 2);
    std::string want = "invalid value \"" + std::string(tc.value) + "\" for flag -relay-checkin-interval-sec: " + tc.why + "\n";
    EXPECT_EQ(r.output.rfind(want, 0), 0u) << r.output;
    EXPECT_NE(r.output.find("Usage of velora:\n"), std::string::npos);
  }
}

TEST(Config, FlagSyntax) {
  // Values after "=" or as the next argument; the last occurrence wins.
  auto r = parse({"-data", "/srv/x", "--mode=halvo", "-mode", "core", "-allow-origin="});
  ASSERT_FALSE(r.exitCode);
  EXPECT_EQ(r.cfg.Mode, "core");
  EXPECT_EQ(r.cfg.DataDir, "/srv/x");
  EXPECT_EQ(r.cfg.UploadDir, "/srv/x/uploads");
  EXPECT_EQ(r.cfg.RelayCacheDir, "/srv/x/halvo-cache");
  EXPECT_EQ(r.cfg.AllowOrigin, "");

  // "=" inside a value stays with it.
  EXPECT_EQ(parse({"-database-url=host=x port=1"}).cfg.DatabaseURL, "host=x port=1");
  // The next argument is taken even when it looks like a flag.
  EXPECT_EQ(parse({"-addr", "-seed"}).cfg.Addr, "-seed");

  // "--" may end the command line.
  auto dashdash = parse({"-mode", "halvo", "--"});
  ASSERT_FALSE(dashdash.exitCode);
  EXPECT_EQ(dashdash.cfg.Mode, "halvo");
}

TEST(Config, BadFlagsEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* first;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--no-such=1"}, "flag provided but not defined: -no-such"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"---addr"}, "bad flag syntax: ---addr"},
      {{"-=x"}, "bad flag syntax: -=x"},
      // Words that are not flags, wherever they stand: none of the flags
      // after one is left unread.
      {{"-seed", "false"},
       "unexpected argument \"false\": the command line takes flags only (a true/false flag takes its value as -seed=false)"},
      {{"-addr", "127.0.0.1:1", "serve", "-addr", "127.0.0.1:2"}, "unexpected argument \"serve\": the command line takes flags only"},
      {{"-seed", "-mode", "halvo", "serve"}, "unexpected argument \"serve\": the command line takes flags only"},
      {{"-", "-seed"}, "unexpected argument \"-\": the command line takes flags only"},
      {{"--", "-bogus"}, "unexpected argument \"-bogus\": the command line takes flags only"},
  };
  for (const auto& tc : cases) {
    auto r = parse(tc.args);
    ASSERT_TRUE(r.exitCode) << tc.args[0];
    EXPECT_EQ(*r.exitCode, 2);
    EXPECT_EQ(r.output.rfind(std::string(tc.first) + "\nUsage of velora:\n", 0), 0u) << r.output;
  }
}

TEST(Config, HelpListsEveryFlagWithItsEffectiveDefault) {
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    auto r = parse({h}, {{"VELORA_ADDR", ":9090"}, {"VELORA_RELAY_PRECACHE_INTERVAL_SEC", "12"}});
    ASSERT_TRUE(r.exitCode) << h;
    EXPECT_EQ(*r.exitCode, 0);
    EXPECT_EQ(r.output.rfind("Usage of velora:\n", 0), 0u);
  }
  auto r = parse({"-h"}, {{"VELORA_ADDR", ":9090"}, {"VELORA_RELAY_PRECACHE_INTERVAL_SEC", "12"},
                          {"VELORA_RELAY_MDNS_DISABLE", "1"}});
  const std::string& out = r.output;
  EXPECT_NE(out.find("  -addr string\n    \tlisten address (default \":9090\")\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  -seed\n    \tseed demo data when the store is empty\n"), std::string::npos);
  EXPECT_NE(out.find("  -relay-mdns-disable\n    \tdon't advertise via mDNS at all (e.g. a network known to block "
                     "multicast) (default true)\n"),
            std::string::npos);
  EXPECT_NE(out.find("  -relay-precache-interval-sec int\n    \thow often HALVO re-walks its zones' kiosk programs to "
                     "pre-fetch their media (default 300) (default 12)\n"),
            std::string::npos);
  EXPECT_NE(out.find("  -uploads string\n    \tasset upload directory (default <data>/uploads)\n"), std::string::npos);
  EXPECT_NE(out.find("  -data string\n    \tdata directory for the JSON store (default \"./data\")\n"), std::string::npos);
  // Twenty-three flags, in name order.
  std::vector<std::string> names;
  for (std::size_t p = out.find("\n  -"); p != std::string::npos; p = out.find("\n  -", p + 1)) {
    std::size_t e = out.find_first_of(" \n", p + 4);
    names.push_back(out.substr(p + 4, e - p - 4));
  }
  ASSERT_EQ(names.size(), 23u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "addr");
}

TEST(Config, DerivedDirectoriesAreCleanJoins) {
  struct Case {
    const char* data;
    const char* uploads;
    const char* cache;
  } cases[] = {{"./data", "data/uploads", "data/halvo-cache"},
               {"/srv/x/", "/srv/x/uploads", "/srv/x/halvo-cache"},
               {"a//b/../c", "a/c/uploads", "a/c/halvo-cache"},
               {".", "uploads", "halvo-cache"},
               {"", "uploads", "halvo-cache"},
               {"../up", "../up/uploads", "../up/halvo-cache"}};
  for (const auto& tc : cases) {
    auto r = parse({std::string("-data=") + tc.data});
    EXPECT_EQ(r.cfg.UploadDir, tc.uploads) << tc.data;
    EXPECT_EQ(r.cfg.RelayCacheDir, tc.cache) << tc.data;
  }
  // Explicit directories are used as given.
  auto r = parse({"-uploads", "./u/", "-relay-cache-dir", "c"});
  EXPECT_EQ(r.cfg.UploadDir, "./u/");
  EXPECT_EQ(r.cfg.RelayCacheDir, "c");
  EXPECT_EQ(cleanPath("/../a/./b/"), "/a/b");
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("a/.."), ".");
}

TEST(Config, CloudFrontSignerNeedsBothSettings) {
  Config c;
  EXPECT_FALSE(c.CloudFrontSigner().has_value());
  c.CFKeyPairID = "K2JCJMDEHXQW5F";
  try {
    c.CloudFrontSigner();
    FAIL() << "one setting alone must be refused";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "VELORA_CF_KEY_PAIR_ID and VELORA_CF_PRIVATE_KEY must both be set");
  }
  c.CFKeyPairID.clear();
  c.CFPrivateKey = "-----BEGIN PRIVATE KEY-----";
  EXPECT_THROW(c.CloudFrontSigner(), std::runtime_error);
}

}  // namespace
}  // namespace velora::config
