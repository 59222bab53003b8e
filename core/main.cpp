// The velora executable: the central server (mode "core") or the on-site
// relay box (mode "halvo").
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "api/accounts/bootstrap.hpp"
#include "api/server.hpp"
#include "api/task_group.hpp"
#include "api/v1/node_manifest.hpp"
#include "api/v2/job_sweeper.hpp"
#include "api/v2/pairing_sweeper.hpp"
#include "api/wiring.hpp"
#include "awssig/awssig.hpp"
#include "config/config.hpp"
#include "domain/moderator.hpp"
#include "domain/schedules_service.hpp"
#include "domain/service.hpp"
#include "feed/feed.hpp"
#include "halvo/box.hpp"
#include "http/http.hpp"
#include "httpclient/httpclient.hpp"
#include "logging/logging.hpp"
#include "mail/mail.hpp"
#include "media/media.hpp"
#include "moderation/moderation.hpp"
#include "pg/leader.hpp"
#include "store/mem_store.hpp"
#include "store/pg_store.hpp"
#include "text/text.hpp"
#include "timeutil/timeutil.hpp"
#include "v1rules/schedule_ticker.hpp"
#include "v1rules/tile_work.hpp"

#ifndef VELORA_VERSION
#error "VELORA_VERSION must be defined by the build"
#endif

namespace {

using namespace velora;

constexpr const char* kVersion = VELORA_VERSION;
constexpr int kProtocol = 1;

// SIGINT and SIGTERM are written to this pipe; main waits on its read end.
int signalPipe[2] = {-1, -1};

extern "C" void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &b, 1);
  errno = saved;
}

void watchSignals() {
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) logging::fatal("signals: {}", std::strerror(errno));
  // A full pipe only means a signal is already waiting.
  ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void waitForSignal() {
  unsigned char b;
  for (;;) {
    ssize_t n = ::read(signalPipe[0], &b, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    logging::fatal("signals: {}", std::strerror(errno));
  }
}

// Every connection holds a descriptor: the soft limit (often 1,024) is
// raised to the hard one, so that it is not what caps the clients served.
void raiseOpenFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rlim_t was = rl.rlim_cur;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
    logging::info("open-file limit stays at {}: {}", static_cast<unsigned long long>(was), std::strerror(errno));
}

// The folders the process writes into are made and tried with a file
// written and removed: one it cannot write ends the start with the cause,
// rather than failing every later write.
void checkWritableFolders(const config::Config& cfg) {
  if (auto err = logging::writableFolder(cfg.DataDir)) logging::fatal("data: {}", *err);
  if (auto err = logging::writableFolder(cfg.UploadDir)) logging::fatal("uploads: {}", *err);
  if (cfg.Mode != "halvo" || cfg.CoreURL.empty()) return;  // no relay, no cache
  if (auto err = logging::writableFolder(cfg.RelayCacheDir)) logging::fatal("halvo relay: halvo cache dir: {}", *err);
}

// The store: PostgreSQL when a database URL is set (pg set too), else the
// JSON file store.
struct Stores {
  std::shared_ptr<store::PGStore> pg;
  std::shared_ptr<store::MemStore> mem;
  std::shared_ptr<store::Store> data;
  pg::PoolOptions pool;
};

Stores openStore(const config::Config& cfg) {
  Stores s;
  try {
    if (!cfg.DatabaseURL.empty()) {
      // A bounded pool that keeps what it opened: a connection closed after
      // each request under load is a new backend for the next one.
      s.pool.maxOpen = cfg.DatabaseMaxConns > 0 ? static_cast<std::size_t>(cfg.DatabaseMaxConns) : 64;
      s.pool.maxIdle = s.pool.maxOpen;
      if (cfg.DatabaseConnectTimeoutMs > 0)
        s.pool.timeouts.connect = std::chrono::milliseconds(cfg.DatabaseConnectTimeoutMs);
      if (cfg.DatabaseStatementTimeoutMs > 0)
        s.pool.timeouts.statement = std::chrono::milliseconds(cfg.DatabaseStatementTimeoutMs);
      s.pg = store::NewPostgresStore(cfg.DatabaseURL, store::embeddedMigrations(), s.pool);
      s.data = s.pg;
    } else {
      s.mem = store::NewMemStore(cfg.DataDir);
      s.data = s.mem;
    }
  } catch (const std::exception& e) {
    logging::fatal("store: {}", e.what());
  }
  if (!logging::mkdirAll(cfg.UploadDir, 0755)) {
    logging::fatal("uploads: mkdir {}: {}", cfg.UploadDir, std::strerror(errno));
  }
  return s;
}

// The settings that are read as more than text, checked before anything is
// opened: a bad one ends the start naming it.
http::TrustedProxies checkSettings(const config::Config& cfg) {
  if (cfg.Mode == "halvo" && !cfg.CoreURL.empty()) {
    // CORE's paths are appended to the URL: it must be an absolute http(s)
    // one, without a query or fragment. Shown without its user information.
    const std::string shown = text::quote(httpclient::redactURL(cfg.CoreURL));
    bool absolute = true;
    try {
      auto parts = httpclient::parseURL(cfg.CoreURL);
      if (parts.hasQuery || cfg.CoreURL.find('#') != std::string::npos)
        logging::fatal("halvo relay: -core-url {} must not carry a query or a fragment: CORE's paths are appended to it", shown);
    } catch (const httpclient::URLError&) {
      absolute = false;
    }
    if (!absolute)
      logging::fatal("halvo relay: -core-url {} is not an absolute http or https URL (such as http://core.example:8080)", shown);
  }
  try {
    return http::TrustedProxies::parse(cfg.TrustedProxies);
  } catch (const std::invalid_argument& e) {
    logging::fatal("trusted proxies (-trusted-proxies / VELORA_TRUSTED_PROXIES): {}", e.what());
  }
}

// The relay box of mode "halvo" with a CORE URL: its state files read
// before the server listens, pairing and mDNS under way; none otherwise.
std::unique_ptr<halvo::Box> startRelay(const config::Config& cfg) {
  if (cfg.Mode != "halvo" || cfg.CoreURL.empty()) return nullptr;
  try {
    return halvo::wire(cfg);
  } catch (const std::exception& e) {
    logging::fatal("halvo relay: {}", e.what());
  }
}

// The optional services handed to the server: e-mail and moderation.
api::ServerParts optionalServices(const config::Config& cfg, const Stores& stores) {
  api::ServerParts parts;
  // E-mail through Amazon SES when a sender address is configured; without
  // one, notices are written to the console only.
  if (!cfg.SESFrom.empty()) {
    auto ses = std::make_shared<mail::SES>();
    ses->Region = cfg.SESRegion;
    ses->From = cfg.SESFrom;
    if (!cfg.SESAccessKey.empty() && !cfg.SESSecretKey.empty()) {
      ses->Creds = awssig::Credentials{cfg.SESAccessKey, cfg.SESSecretKey, ""};
      logging::info("account email: Amazon SES ({}), static key", cfg.SESRegion);
    } else {
      auto role = std::make_shared<awssig::InstanceRoleCredentials>();
      ses->CredsSource = [role] { return role->Get(); };
      logging::info("account email: Amazon SES ({}), EC2 instance role", cfg.SESRegion);
    }
    parts.mailer = ses;
  }
  // Automatic moderation of new media (PostgreSQL store only) when asked
  // for; otherwise new media waits for manual review.
  if (stores.pg && cfg.Moderation == "rekognition") {
    moderation::Config mc;
    mc.Region = cfg.S3Region;
    mc.Bucket = cfg.S3Bucket;
    mc.PublicBase = cfg.S3PublicURL;
    mc.Credentials = awssig::Credentials{cfg.S3AccessKey, cfg.S3SecretKey, ""};
    parts.moderator = std::make_shared<domain::RekognitionModerator>(moderation::NewRekognition(mc));
    logging::info("media moderation: Amazon Rekognition ({})", cfg.S3Region);
  }
  return parts;
}

// The demo seed and the tenant bootstrap act only on an empty store, so
// after a seed the bootstrap does nothing.
void seedOrBootstrap(const config::Config& cfg, api::Server& srv) {
  if (cfg.Seed && srv.store()->IsEmpty()) {
    api::accounts::SeededKeys keys;
    try {
      keys = api::accounts::Seed(*srv.store(), srv.cfg(), srv.clock());
    } catch (const std::exception& e) {
      logging::fatal("seed: {}", e.what());
    }
    logging::info("seeded demo data:");
    logging::info("  tenant     = {}", "demo");
    logging::console("  admin key  = {}   (X-API-Key for the console)", keys.APIKey);
    logging::info("  node id    = {}", "node_demo");
    logging::console("  node key   = {}", keys.NodeKey);
    logging::info("  zone       = {}", "lobby-01");
  }
  if (!cfg.BootstrapAdmin.empty() && srv.store()->IsEmpty()) {
    std::string key;
    try {
      key = api::accounts::BootstrapAdmin(*srv.store(), srv.clock(), cfg.BootstrapAdmin);
    } catch (const std::exception& e) {
      logging::fatal("bootstrap: {}", e.what());
    }
    logging::info("bootstrap tenant = {}", cfg.BootstrapAdmin);
    logging::console("bootstrap admin key = {}   (save this now \u2014 shown once, X-API-Key for the console)", key);
  }
}

// CORE's background work: the change feed, the schedule extension, the
// version-1 schedule ticker, the job-expiry and pairing sweepers. With PostgreSQL,
// several processes may share the database: the periodic passes run only
// in the process that holds the lead, asked again every period. The file
// store has one process and runs them always.
void startCoreTasks(const config::Config& cfg, const Stores& stores, api::Server& srv, api::TaskGroup& background) {
  // The change feed to the other processes on the same database: pushes
  // made here go out, theirs come in, and this process's streams are
  // recorded; from before the first stream is served.
  if (auto feed = srv.feed()) {
    feed->open();
    background.start([feed](std::stop_token stop) { feed->listen(stop); });
    background.start([feed](std::stop_token stop) { feed->send(stop); });
    background.start([feed](std::stop_token stop) { feed->keepPresence(stop); });
  }
  std::function<bool()> leading;
  if (stores.pg) {
    auto leader = std::make_shared<pg::Leader>(stores.pg->db(), "velora periodic work");
    leading = [leader] { return leader->lead(); };
  }
  // The hourly schedule extension of the domain service, for the life of
  // the process.
  if (auto svc = srv.domain())
    background.start([svc, leading](std::stop_token stop) {
      svc->schedules()->RunScheduleExtension(stop, domain::kScheduleExtensionEvery, leading);
    });
  // The ticker judges each screen's winner as its manifest does.
  auto ticker = std::make_shared<v1rules::ScheduleTicker>(
      srv.store(), srv.hub(),
      [st = srv.store(), now = srv.clock()](const std::string& tenantID, const model::Node& n,
                                          const std::string& locationID) {
        return v1rules::resolveAssignment(*st, now, tenantID, n.ID, n.GroupID, n.ZoneID, locationID);
      });
  const std::chrono::milliseconds tickEvery =
      cfg.ScheduleTickMs > 0 ? std::chrono::milliseconds(cfg.ScheduleTickMs) : std::chrono::seconds(30);
  background.start([t = std::move(ticker), leading, tickEvery](std::stop_token stop) {
    t->RunScheduleTicker(stop, tickEvery, leading);
  });
  background.start([jobs = srv.domain() ? srv.domain()->jobs() : nullptr, leading](std::stop_token stop) {
    api::v2::RunJobExpirySweeper(jobs, stop, std::chrono::seconds(60), leading);
  });
  background.start([pairings = srv.domain() ? srv.domain()->pairings() : nullptr, st = srv.store(), now = srv.clock(),
                    leading](std::stop_token stop) {
    api::v2::RunPairingSweeper(pairings, st, now, stop, std::chrono::minutes(10), leading);
  });
}

// The address to open in a browser for a listen address and its bound port:
// "http://127.0.0.1:8080", "http://[::1]:8080", or localhost for a server
// that listens on every interface.
std::string listenURL(const std::string& addr, std::uint16_t port) {
  std::string host = addr.substr(0, addr.rfind(':'));
  if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::")
    return fmt::format("http://localhost:{} (every interface)", port);
  return fmt::format("http://{}:{}", host, port);
}

// For CORE without an approved platform administrator: the line that says
// how to make the first one (a one-shot run that prints a temporary
// password). Nothing when one exists, or when the store cannot say.
std::optional<std::string> firstAdminHint(const config::Config& cfg, const Stores& stores) {
  if (cfg.Mode == "halvo") return std::nullopt;
  try {
    for (const auto& u : stores.data->ListUsers("approved"))
      if (u.IsPlatformAdmin) return std::nullopt;
  } catch (const std::exception& e) {
    logging::info("store: checking for a platform administrator: {}", e.what());
    return std::nullopt;
  }
  // The file store serves one process at a time: the one-shot run needs
  // this server stopped first.
  if (stores.pg)
    return "no platform administrator yet: make one with \"velora -bootstrap-master <email>\" on this server's "
           "VELORA_DATABASE_URL; it shows the password for the first sign-in on its console";
  return fmt::format("no platform administrator yet: stop this server and run \"velora -data {} -bootstrap-master <email>\" "
                     "once; it shows the password for the first sign-in on its console",
                     cfg.DataDir);
}

// Serves until SIGINT or SIGTERM, then lets the requests in flight end
// (five seconds at most).
void serveUntilSignal(const config::Config& cfg, const Stores& stores, api::Server& srv,
                      const http::TrustedProxies& trusted) {
  http::ServerOptions opts;
  opts.addr = cfg.Addr;
  opts.handler = srv.Routes();
  opts.runInline = &api::Server::AnswersInline;
  opts.tryInline = srv.InlineAnswers();
  opts.tryDeferred = srv.DeferredAnswers();
  opts.readHeaderTimeout = std::chrono::seconds(10);
  opts.addressSharePercent = static_cast<int>(cfg.AddressSharePercent);
  opts.connectionsPerAddress = static_cast<std::size_t>(cfg.MaxConnsPerAddress);
  opts.trustedProxies = trusted;
  http::Server server(std::move(opts));
  const std::optional<std::string> adminHint = firstAdminHint(cfg, stores);

  watchSignals();

  std::thread serving([&] {
    logging::info("Velora {} v{}", cfg.Mode == "halvo" ? "HALVO" : "CORE", kVersion);
    logging::info("mode={}  addr={}  protocol={}", cfg.Mode, cfg.Addr, kProtocol);
    if (stores.pg) {
      logging::info("store=postgres uploads={}", cfg.UploadDir);
    } else {
      logging::info("store=file data={} uploads={}", cfg.DataDir, cfg.UploadDir);
    }
    if (cfg.Mode == "halvo" && cfg.CoreURL.empty())
      logging::info("HALVO: no -core-url (VELORA_CORE_URL) set: no relay to CORE; this box serves only its own store");
    try {
      server.listen();
      logging::info("listening on {}", listenURL(cfg.Addr, server.port()));
      if (!trusted.empty())
        logging::info("trusted proxies: {} (their X-Forwarded-For names the client)", cfg.TrustedProxies);
      if (adminHint) logging::info("{}", *adminHint);
      server.serve();
    } catch (const std::exception& e) {
      logging::fatal("server: {}", e.what());
    }
  });

  waitForSignal();
  logging::info("shutting down...");
  // The database holds the shutdown a moment past the drain at most,
  // whatever it does: requests still waiting on it then, and the background
  // work's last statements (the stream presence is removed on a best-effort
  // basis; it expires anyway), give up.
  constexpr std::chrono::milliseconds drain(5000), databaseGrace(100);
  auto giveUpIn = [&](std::chrono::milliseconds d) {
    if (stores.pg) stores.pg->db()->giveUpAt(std::chrono::steady_clock::now() + d);
  };
  giveUpIn(drain + databaseGrace);
  server.shutdown(drain);
  giveUpIn(databaseGrace);
  serving.join();
}

// The relay's tasks (its loops, downloads, forwards, refreshes, pairing and
// mDNS) stop and are joined, then CORE's; the server goes before the relay
// it serves for.
void stopAll(std::unique_ptr<halvo::Box>& relay, api::TaskGroup& background, std::unique_ptr<api::Server>& srv) {
  if (relay) relay->stop();
  background.stop();
  if (srv->feed()) srv->feed()->close();
  srv.reset();
  relay.reset();
}

}  // namespace

int main(int argc, char** argv) {
  api::returnFreedMemoryPromptly();
  logging::init();
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  const config::Config cfg = config::Parse(argc, argv);
  std::unique_ptr<logging::LogFile> logFile = logging::openVersionedLogFile(cfg, kVersion);
  const http::TrustedProxies trusted = checkSettings(cfg);
  checkWritableFolders(cfg);

  const Stores stores = openStore(cfg);
  std::unique_ptr<halvo::Box> relay = startRelay(cfg);
  // CORE's background work and its wall-tile generations, stopped and
  // joined at shutdown before the server goes.
  api::TaskGroup background;
  api::ServerParts parts = optionalServices(cfg, stores);
  parts.relay = relay.get();
  parts.tiles = std::make_shared<v1rules::TileWorks>(background);
  parts.tiles->maxImagePixels = media::pixelBudget(cfg.MaxImagePixels);
  // Processes on one database cut each tile set once between them.
  if (stores.pg) parts.tiles->claims = stores.pg->db();

  // The server, with the domain service when the store is PostgreSQL.
  std::unique_ptr<api::Server> srv =
      stores.pg ? api::wire(cfg, stores.pg, std::move(parts)) : api::wire(cfg, stores.mem, std::move(parts));
  api::runDomainTasksIn(*srv, background);

  // A bootstrap-master request does its work and ends the process.
  if (!cfg.BootstrapMaster.empty()) {
    std::string password;
    try {
      password = api::accounts::BootstrapMaster(*srv->store(), srv->clock(), cfg.BootstrapMaster);
    } catch (const std::exception& e) {
      logging::fatal("bootstrap-master: {}", e.what());
    }
    logging::info("master admin = {}", cfg.BootstrapMaster);
    logging::console("temporary password = {}   (shown once; it must be changed at first sign-in)", password);
    stopAll(relay, background, srv);
    if (logFile) logFile->close();
    return 0;
  }

  startCoreTasks(cfg, stores, *srv, background);
  seedOrBootstrap(cfg, *srv);
  serveUntilSignal(cfg, stores, *srv, trusted);

  stopAll(relay, background, srv);
  logging::info("background tasks stopped");
  if (logFile) logFile->close();
  return 0;
}
