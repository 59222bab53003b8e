/*
 * Builds the program's settings from environment variables and command-line flags. parseArgs fills
 * a Config from the environment first, keeps a copy for the help text, then lets flags overwrite
 * single fields through a table whose entries point to Config members; the member's type decides
 * how a value is read. Two directories are derived last, from the final data directory if nothing
 * named them. An environment number or boolean that does not parse falls back silently, while a
 * bad flag yields a message, the usage text and an exit code, which Parse prints and exits with.
 */
#include "config/config.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <variant>

#include "s3/s3.hpp"
#include "text/text.hpp"

namespace velora::config {

namespace {

using TextField = std::string Config::*;
using IntField = std::int64_t Config::*;
using BoolField = bool Config::*;

// The alternative held in field decides how the flag is parsed, which type word the help shows and
// when a default is listed. A new flag takes one table entry and, unless its initial value in
// Config is enough, a line in parseArgs that reads its default from the environment.
struct FlagDef {
  const char* name;
  std::variant<TextField, IntField, BoolField> field;
  const char* help;
};

// In the order of registration.
const std::vector<FlagDef>& flagDefs() {
  // The table's help member is a bare pointer, so this text must live as long as the table; as a
  // static declared before defs it is built first and destroyed last.
  static const std::string kMdnsHelp = [] {
    std::string s = "LAN host name HALVO advertises via mDNS (default ";
    s.append(kDefaultMdnsName);
    s.append("); give each box its own name when more than one HALVO box shares a LAN");
    return s;
  }();
  static const std::vector<FlagDef> defs = {
      {"mode", &Config::Mode, "run mode: core | halvo"},
      {"addr", &Config::Addr, "listen address"},
      {"data", &Config::DataDir, "data directory for the JSON store"},
      {"uploads", &Config::UploadDir, "asset upload directory (default <data>/uploads)"},
      {"core-url", &Config::CoreURL, "upstream CORE URL (HALVO mode)"},
      {"relay-cache-dir", &Config::RelayCacheDir, "where HALVO caches media fetched from CORE (default <data>/halvo-cache)"},
      {"relay-manifest-ttl-sec", &Config::RelayManifestCacheTTLSec,
       "how long HALVO replays a cached manifest/kiosk-menu before asking CORE again (default 5)"},
      {"relay-checkin-interval-sec", &Config::RelayCheckinIntervalSec,
       "how often a paired HALVO box reports liveness/cache size to CORE (default 60)"},
      {"relay-precache-interval-sec", &Config::RelayPreCacheIntervalSec,
       "how often HALVO re-walks its zones' kiosk programs to pre-fetch their media (default 300)"},
      {"relay-wall-tile-crop-timeout-sec", &Config::RelayWallTileCropTimeoutSec,
       "deadline for one ffmpeg video-wall-tile crop during HALVO's offline pre-cache (default 180)"},
      {"relay-stream-stall-timeout-sec", &Config::RelayStreamStallTimeoutSec,
       "how long HALVO's upstream control stream can go silent before it's reconnected (default 50)"},
      {"relay-cache-max-mb", &Config::RelayCacheMaxMB,
       "most MiB HALVO's media cache holds; files no cached manifest names go first to make room (default 16384)"},
      {"relay-node-logs-max-mb", &Config::RelayNodeLogsMaxMB,
       "the most MiB HALVO keeps of all its displays' log files together, the oldest removed first (default 256)"},
      {"relay-mdns-name", &Config::RelayMdnsName, kMdnsHelp.c_str()},
      {"relay-mdns-disable", &Config::RelayMdnsDisable, "don't advertise via mDNS at all (e.g. a network known to block multicast)"},
      {"web-dir", &Config::WebDir,
       "directory with kiosk/ and screen/ to serve locally at /kiosk/ and /screen/ (HALVO; empty disables both)"},
      {"ffmpeg-path", &Config::FfmpegPath,
       "ffmpeg binary for HALVO's own offline video-wall tile cropping (HALVO; empty resolves 'ffmpeg' on PATH)"},
      {"allow-origin", &Config::AllowOrigin, "CORS allow-origin"},
      {"trusted-proxies", &Config::TrustedProxies,
       "comma-separated addresses and CIDR networks of the proxies in front of the server; a request from one takes its "
       "client address from X-Forwarded-For (empty: none)"},
      {"seed", &Config::Seed, "seed demo data when the store is empty"},
      {"bootstrap-admin", &Config::BootstrapAdmin, "create one real tenant with this ID and a random admin key when the store is empty"},
      {"database-url", &Config::DatabaseURL, "Postgres connection string; empty uses the JSON file store"},
      {"bootstrap-master", &Config::BootstrapMaster,
       "make this email the master admin, with a new temporary password printed once, then exit"},
  };
  return defs;
}

// An empty variable counts as unset: an empty VELORA_ALLOW_ORIGIN still gives "*". Only a flag, as
// in "-allow-origin=", can put an empty text over a non-empty default.
std::string envText(const EnvLookup& env, const std::string& name, const std::string& fallback) {
  auto v = env(name);
  if (!v || v->empty()) return fallback;
  return *v;
}

// The default's text as the help list shows it, or nothing for a zero value.
std::string defaultNote(const FlagDef& d, const Config& c) {
  if (auto f = std::get_if<TextField>(&d.field)) {
    const std::string& v = c.*(*f);
    if (v.empty()) return "";
    return " (default " + text::quote(v) + ")";
  }
  if (auto f = std::get_if<IntField>(&d.field)) {
    std::int64_t v = c.*(*f);
    // Zero gets no note; the integer flags, which default to zero here, name their effective value
    // in the help text itself.
    if (v == 0) return "";
    return " (default " + std::to_string(v) + ")";
  }
  bool v = c.*std::get<BoolField>(d.field);
  return v ? " (default true)" : "";
}

// The help list, flags in name order, each with its type, help text and
// effective default.
std::string usage(std::string_view program, const Config& defaults) {
  std::vector<const FlagDef*> sorted;
  for (const auto& d : flagDefs()) sorted.push_back(&d);
  std::sort(sorted.begin(), sorted.end(), [](const FlagDef* a, const FlagDef* b) { return std::string_view(a->name) < b->name; });
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const FlagDef* d : sorted) {
    std::string line = "  -" + std::string(d->name);
    if (std::holds_alternative<TextField>(d->field)) line += " string";
    if (std::holds_alternative<IntField>(d->field)) line += " int";
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += d->help;
    line += defaultNote(*d, defaults);
    out += line + "\n";
  }
  return out;
}

bool isDigitIn(char c, int base) {
  int v;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'a' && c <= 'z') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'Z') {
    v = c - 'A' + 10;
  } else {
    return false;
  }
  return v < base;
}

// Only for a character that isDigitIn has accepted; anything else falls through to the last line
// and gives a meaningless number.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return c - 'A' + 10;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only stand between digits, or between a base prefix and a
// digit.
bool underscoreOK(std::string_view s) {
  // Holds the kind of the last character: '^' for the start, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for anything else. An underscore needs '0' before it and a digit after
  // it: "0x_1F" passes, while "_1", "1__2" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Decimal only, optional sign, no underscores (how environment integers read).
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const std::uint64_t limit = neg ? (std::uint64_t(1) << 63) : (std::uint64_t(1) << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying that n * 10 + d stays within limit. With the positive limit
    // 9223372036854775807 and n = 922337203685477580, d = 7 passes and d = 8 is refused.
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // A magnitude of 2^63 has no positive int64 form to negate, so the minimum is returned directly.
  if (neg) return n == (std::uint64_t(1) << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

}  // namespace

// Just these twelve spellings count; "yes" or "tRUE" give nothing, which a flag reports as an
// error and an environment variable turns into its fallback.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Reads an integer whose prefix picks the base: "0x1F" is 31, "0b101" is 5, "0o17" and "017" are
// 15, and "1_000" is 1000. A bare leading zero means octal, so "010" is 8 here but 10 in an
// environment variable, and "09" is refused. When nothing is returned, *rangeError tells a value
// out of range (true) from bad syntax (false); the pointer may be null.
std::optional<std::int64_t> parseFlagInt(std::string_view s0, bool* rangeError) {
  if (rangeError) *rangeError = false;
  std::string_view s = s0;
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  int base = 10;
  if (s[0] == '0') {
    // A prefix needs something after it: a lone "0x" drops to the octal branch, where 'x' is
    // refused.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      digits = s.substr(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      digits = s.substr(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      digits = s.substr(2);
    } else {
      base = 8;
      // For "0" alone this leaves no digits, and n stays 0, which is the right result.
      digits = s.substr(1);
    }
  }
  std::uint64_t n = 0;
  bool underscores = false;
  // The smallest n for which n * base no longer fits 64 bits; for base 10 it is
  // 1844674407370955162. Adding the digit after the multiplication can still wrap, which shows as
  // n1 < n.
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(base) + 1;
  for (char c : digits) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (!isDigitIn(c, base)) return std::nullopt;
    if (n >= cutoff) {
      if (rangeError) *rangeError = true;
      return std::nullopt;
    }
    n *= static_cast<std::uint64_t>(base);
    std::uint64_t n1 = n + static_cast<std::uint64_t>(digitValue(c));
    if (n1 < n) {
      if (rangeError) *rangeError = true;
      return std::nullopt;
    }
    n = n1;
  }
  // Passes s with its base prefix, not digits, because an underscore may follow the prefix
  // directly, as in "0x_1".
  if (underscores && !underscoreOK(s)) return std::nullopt;
  const std::uint64_t top = std::uint64_t(1) << 63;
  // The magnitude was gathered in 64 unsigned bits; now the sign decides the range: 2^63 itself is
  // allowed only with a minus.
  if ((!neg && n >= top) || (neg && n > top)) {
    if (rangeError) *rangeError = true;
    return std::nullopt;
  }
  if (neg) return n == top ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

std::optional<std::string> processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Text that is not a plain decimal, such as "0x10" or "1_000", or that overflows gives the
// fallback without any message.
std::int64_t envInt(const EnvLookup& env, const std::string& name, std::int64_t fallback) {
  auto v = env(name);
  if (!v || v->empty()) return fallback;
  auto n = parseDecimal(*v);
  return n ? *n : fallback;
}

std::int64_t envInt(const std::string& name, std::int64_t fallback) { return envInt(processEnv, name, fallback); }

bool envBool(const EnvLookup& env, const std::string& name, bool fallback) {
  auto v = env(name);
  if (!v || v->empty()) return fallback;
  auto b = parseBool(*v);
  return b ? *b : fallback;
}

bool envBool(const std::string& name, bool fallback) { return envBool(processEnv, name, fallback); }

// Shortens a path by its text alone, without looking at the file system, so links are not
// followed: "a/./b/../c" becomes "a/c", "/.." becomes "/", and "a/.." or an empty path becomes
// ".".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the name before it. With none to remove, it is dropped at the root and kept
      // in a relative path, so "../../x" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// An absolute b does not replace a: "a" and "/b" give "a/b". Two empty parts give an empty text,
// not ".".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

// Neither prints nor exits: exitCode is set for help and for errors, with the text to print in
// output, and is otherwise left unset with cfg complete. When a flag is repeated, the last one
// wins.
ParseResult parseArgs(const std::vector<std::string>& args, const EnvLookup& env, std::string_view program) {
  ParseResult res;
  Config& c = res.cfg;

  // Environment first: it gives every flag its default.
  c.Moderation = envText(env, "VELORA_MODERATION", "");
  c.Mode = envText(env, "VELORA_MODE", "core");
  c.Addr = envText(env, "VELORA_ADDR", ":8080");
  c.DataDir = envText(env, "VELORA_DATA", "./data");
  c.UploadDir = envText(env, "VELORA_UPLOADS", "");
  c.CoreURL = envText(env, "VELORA_CORE_URL", "");
  c.AllowOrigin = envText(env, "VELORA_ALLOW_ORIGIN", "*");
  c.TrustedProxies = envText(env, "VELORA_TRUSTED_PROXIES", "");
  c.RelayCacheDir = envText(env, "VELORA_RELAY_CACHE_DIR", "");
  c.RelayManifestCacheTTLSec = envInt(env, "VELORA_RELAY_MANIFEST_TTL_SEC", 0);
  c.RelayMdnsName = envText(env, "VELORA_RELAY_MDNS_NAME", "");
  c.RelayMdnsDisable = envBool(env, "VELORA_RELAY_MDNS_DISABLE", false);
  c.RelayCheckinIntervalSec = envInt(env, "VELORA_RELAY_CHECKIN_INTERVAL_SEC", 0);
  c.RelayPreCacheIntervalSec = envInt(env, "VELORA_RELAY_PRECACHE_INTERVAL_SEC", 0);
  c.RelayWallTileCropTimeoutSec = envInt(env, "VELORA_RELAY_WALL_TILE_CROP_TIMEOUT_SEC", 0);
  c.RelayStreamStallTimeoutSec = envInt(env, "VELORA_RELAY_STREAM_STALL_TIMEOUT_SEC", 0);
  c.RelayCacheMaxMB = envInt(env, "VELORA_RELAY_CACHE_MAX_MB", 0);
  c.RelayNodeLogsMaxMB = envInt(env, "VELORA_RELAY_NODE_LOGS_MAX_MB", 0);
  c.RelayNodeLogsToken = envText(env, "VELORA_RELAY_NODE_LOGS_TOKEN", "");
  c.WebDir = envText(env, "VELORA_WEB_DIR", "");
  c.FfmpegPath = envText(env, "VELORA_FFMPEG_PATH", "");
  c.BootstrapAdmin = envText(env, "VELORA_BOOTSTRAP_ADMIN", "");
  c.DatabaseURL = envText(env, "VELORA_DATABASE_URL", "");
  c.DatabaseConnectTimeoutMs = envInt(env, "VELORA_DATABASE_CONNECT_TIMEOUT_MS", 0);
  c.DatabaseStatementTimeoutMs = envInt(env, "VELORA_DATABASE_STATEMENT_TIMEOUT_MS", 0);
  c.DatabaseMaxConns = envInt(env, "VELORA_DATABASE_MAX_CONNS", 0);
  c.MaxConnsPerAddress = envInt(env, "VELORA_MAX_CONNS_PER_ADDRESS", kDefaultMaxConnsPerAddress);
  if (c.MaxConnsPerAddress < 0) c.MaxConnsPerAddress = kDefaultMaxConnsPerAddress;
  c.ScheduleTickMs = envInt(env, "VELORA_SCHEDULE_TICK_MS", 0);
  c.MaxImagePixels = envInt(env, "VELORA_MAX_IMAGE_PIXELS", 0);
  // 150 becomes 100 and -5 becomes 0, while text that is no number gives 25. The template argument
  // is spelled out because the bounds are int and the value is int64.
  c.AddressSharePercent = std::clamp<std::int64_t>(envInt(env, "VELORA_ADDRESS_SHARE_PERCENT", 25), 0, 100);
  c.S3Endpoint = envText(env, "VELORA_S3_ENDPOINT", "");
  c.S3Region = envText(env, "VELORA_S3_REGION", "");
  c.S3Bucket = envText(env, "VELORA_S3_BUCKET", "");
  c.S3AccessKey = envText(env, "VELORA_S3_ACCESS_KEY", "");
  c.S3SecretKey = envText(env, "VELORA_S3_SECRET_KEY", "");
  c.S3PublicURL = envText(env, "VELORA_S3_PUBLIC_URL", "");
  c.CFKeyPairID = envText(env, "VELORA_CF_KEY_PAIR_ID", "");
  c.CFPrivateKey = envText(env, "VELORA_CF_PRIVATE_KEY", "");
  c.PublicURL = envText(env, "VELORA_PUBLIC_URL", "");
  c.SESRegion = envText(env, "VELORA_SES_REGION", "");
  c.SESFrom = envText(env, "VELORA_SES_FROM", "");
  c.SESAccessKey = envText(env, "VELORA_SES_ACCESS_KEY", "");
  c.SESSecretKey = envText(env, "VELORA_SES_SECRET_KEY", "");
  c.DemoAPIKey = envText(env, "VELORA_DEMO_API_KEY", "");
  c.DemoNodeKey = envText(env, "VELORA_DEMO_NODE_KEY", "");
  // Copied before any flag is read, so the usage text shows the environment's values and not what
  // earlier flags on the same command line set. Seed and BootstrapMaster are not read from the
  // environment and keep their initial value from Config.
  const Config defaults = c;

  auto fail = [&](std::string msg, int code) {
    res.output = msg.empty() ? usage(program, defaults) : msg + "\n" + usage(program, defaults);
    res.exitCode = code;
    return res;
  };

  // The command line holds flags only: a word that is not one is refused
  // rather than ending the flags, as it would leave every flag after it
  // unread ("-seed false" would seed, "-addr A serve -addr B" listen on A).
  const BoolField* lastBool = nullptr;  // the flag before, when a true/false one without "=value"
  auto stray = [&](const std::string& word) {
    std::string msg = "unexpected argument " + text::quote(word) + ": the command line takes flags only";
    // The hint appears only when the stray word follows a boolean flag and itself reads as a
    // boolean: "-seed false" is answered with "-seed=false". The flag's name is found again by
    // comparing member pointers.
    if (lastBool && parseBool(word)) {
      for (const auto& d : flagDefs())
        if (auto f = std::get_if<BoolField>(&d.field); f && *f == *lastBool)
          msg += " (a true/false flag takes its value as -" + std::string(d.name) + "=" + word + ")";
    }
    return fail(msg, 2);
  };
  for (std::size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') return stray(s);
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags; nothing may follow it
        if (i + 1 < args.size()) return stray(args[i + 1]);
        break;
      }
    }
    // Cleared only here, because the stray calls above still need to know the flag before this
    // word.
    lastBool = nullptr;
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s, 2);
    i++;
    bool hasValue = false;
    std::string value;
    // Splits at the first '=' only, so "-database-url=host=a" keeps "host=a" as its value.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    const FlagDef* def = nullptr;
    for (const auto& d : flagDefs()) {
      if (name == d.name) def = &d;
    }
    if (!def) {
      if (name == "help" || name == "h") return fail("", 0);
      return fail("flag provided but not defined: -" + name, 2);
    }
    if (auto f = std::get_if<BoolField>(&def->field)) {
      // A boolean flag never takes the next word as its value; the next round judges that word on
      // its own.
      if (!hasValue) {
        c.*(*f) = true;
        lastBool = f;
        continue;
      }
      auto b = parseBool(value);
      if (!b) return fail("invalid boolean value " + text::quote(value) + " for -" + name + ": parse error", 2);
      c.*(*f) = *b;
      continue;
    }
    if (!hasValue && i < args.size()) {
      // The next word is taken whatever it looks like: "-addr -seed" sets the address to "-seed".
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name, 2);
    if (auto f = std::get_if<TextField>(&def->field)) {
      c.*(*f) = value;
      continue;
    }
    bool range = false;
    auto n = parseFlagInt(value, &range);
    if (!n) {
      return fail("invalid value " + text::quote(value) + " for flag -" + name + ": " + (range ? "value out of range" : "parse error"), 2);
    }
    c.*std::get<IntField>(def->field) = *n;
  }

  // Derived after the flags so that -data moves both: "-data /srv/v" gives /srv/v/uploads and
  // /srv/v/halvo-cache, unless a variable or flag named them. The default "./data" gives
  // data/uploads, as joinPath drops the "./".
  if (c.UploadDir.empty()) c.UploadDir = joinPath(c.DataDir, "uploads");
  if (c.RelayCacheDir.empty()) c.RelayCacheDir = joinPath(c.DataDir, "halvo-cache");
  return res;
}

Config Parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  std::string program = argc > 0 && argv[0] ? argv[0] : "velora";
  ParseResult r = parseArgs(args, processEnv, program);
  // Tests whether a code is present, not its value: help has code 0 and must still print and exit.
  if (r.exitCode) {
    std::fputs(r.output.c_str(), stderr);
    std::fflush(stderr);
    std::exit(*r.exitCode);
  }
  return r.cfg;
}

std::optional<s3::CloudFrontSigner> Config::CloudFrontSigner() const {
  return s3::NewCloudFrontSigner(CFKeyPairID, CFPrivateKey);
}

}  // namespace velora::config
