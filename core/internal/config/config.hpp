#pragma once
// The process's settings: one record filled once at start from the
// environment and the command line.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora::s3 {
class CloudFrontSigner;
}

namespace velora::config {

// The LAN host name a relay box advertises when none is configured.
inline constexpr const char* kDefaultMdnsName = "velora.local";

// Enough for a large site whose screens reach the server through one
// address, far below the process's descriptors.
constexpr std::int64_t kDefaultMaxConnsPerAddress = 1024;

struct Config {
  std::string Moderation;
  std::string Mode;
  std::string Addr;
  std::string DataDir;
  std::string UploadDir;
  bool Seed = false;
  std::string CoreURL;
  std::string AllowOrigin;
  std::string RelayCacheDir;
  std::int64_t RelayManifestCacheTTLSec = 0;
  std::string RelayMdnsName;
  bool RelayMdnsDisable = false;
  std::int64_t RelayCheckinIntervalSec = 0;
  std::int64_t RelayPreCacheIntervalSec = 0;
  std::int64_t RelayWallTileCropTimeoutSec = 0;
  std::int64_t RelayStreamStallTimeoutSec = 0;
  std::int64_t RelayCacheMaxMB = 0;
  // The most MiB the relay's display log files keep together (0 or less: 256).
  std::int64_t RelayNodeLogsMaxMB = 0;
  // The token of the relay's node-log bundle (environment only: a secret);
  // empty: the bundle is not served.
  std::string RelayNodeLogsToken;
  std::string WebDir;
  std::string FfmpegPath;
  std::string BootstrapAdmin;
  std::string DatabaseURL;
  // Time-outs of the PostgreSQL connections, in milliseconds (0 or less: the
  // defaults of 5 s to connect and 30 s per statement).
  std::int64_t DatabaseConnectTimeoutMs = 0;
  std::int64_t DatabaseStatementTimeoutMs = 0;
  // Most PostgreSQL connections open at once, all of them kept open while
  // idle (0 or less: 64).
  std::int64_t DatabaseMaxConns = 0;
  // Open connections one client address may hold (environment only; 0: no
  // cap, for a server behind a balancer; unset, negative or not a number:
  // the default).
  std::int64_t MaxConnsPerAddress = kDefaultMaxConnsPerAddress;
  // The version-1 schedule ticker's period in milliseconds (environment
  // only; 0 or less: 30 s).
  std::int64_t ScheduleTickMs = 0;
  // The most pixels a decoded image may have, at upload and when walls are
  // cut (environment only; 0 or less: 100 million).
  std::int64_t MaxImagePixels = 0;
  // The percentage of the request-body memory and of the upload places one
  // client address may hold (environment only; 0 for no share per address,
  // for a server behind a balancer).
  std::int64_t AddressSharePercent = 25;
  // The proxies (balancers) in front of the server whose X-Forwarded-For
  // names the client: comma-separated addresses and CIDR networks; empty:
  // none, every client is the connection's peer.
  std::string TrustedProxies;
  std::string S3Endpoint;
  std::string S3Region;
  std::string S3Bucket;
  std::string S3AccessKey;
  std::string S3SecretKey;
  std::string S3PublicURL;
  std::string CFKeyPairID;
  std::string CFPrivateKey;
  std::string PublicURL;
  std::string SESRegion;
  std::string SESFrom;
  std::string SESAccessKey;
  std::string SESSecretKey;
  std::string BootstrapMaster;
  // The seed's demo API key and demo node key (environment only). When one
  // is empty the seed draws a random secret for it.
  std::string DemoAPIKey;
  std::string DemoNodeKey;

  // The CDN link signer of the two CloudFront settings: nothing when both
  // are empty; throws "VELORA_CF_KEY_PAIR_ID and VELORA_CF_PRIVATE_KEY must
  // both be set" when only one is, and the key's parse error when it does not
  // read. Called each time links are signed, so a bad setting fails those
  // requests rather than the start.
  std::optional<s3::CloudFrontSigner> CloudFrontSigner() const;
};

// Reads one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> processEnv(const std::string& name);

// The variable as a decimal integer; the fallback when it is unset, empty or
// not a decimal integer.
std::int64_t envInt(const EnvLookup& env, const std::string& name, std::int64_t fallback);
std::int64_t envInt(const std::string& name, std::int64_t fallback);
// The variable as a truth value (1 t T TRUE true True / 0 f F FALSE false
// False); the fallback when it is unset, empty or anything else.
bool envBool(const EnvLookup& env, const std::string& name, bool fallback);
bool envBool(const std::string& name, bool fallback);

// What parsing the command line came to. When exitCode is set the process
// ends with it after writing output to standard error (the help list, or an
// error followed by the help list).
struct ParseResult {
  Config cfg;
  std::optional<int> exitCode;
  std::string output;
};

// Parses args (the arguments after the program name) over the defaults that
// env gives. program names the executable in the help list.
ParseResult parseArgs(const std::vector<std::string>& args, const EnvLookup& env,
                      std::string_view program = "velora");

// Reads the real environment and command line; on a bad flag or -h it writes
// the message to standard error and ends the process (status 2 or 0).
Config Parse(int argc, char** argv);

// Joins path elements and cleans the result lexically, dropping empty
// elements ("./data" + "uploads" gives "data/uploads").
std::string joinPath(std::string_view a, std::string_view b);
// The shortest lexically equivalent path ("" gives ".").
std::string cleanPath(std::string_view p);

// Integer text as the command line accepts it: optional sign, decimal, or
// 0x / 0o / 0b / leading-0 octal, with "_" between digits. Nothing for a
// malformed text; rangeError is set when it is well formed but does not fit.
std::optional<std::int64_t> parseFlagInt(std::string_view s, bool* rangeError = nullptr);
// 1 t T TRUE true True / 0 f F FALSE false False.
std::optional<bool> parseBool(std::string_view s);

}  // namespace velora::config
