// The velora executable: the central server (mode "core") or the on-site
// relay box (mode "halvo").
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "api/server.hpp"
#include "config/config.hpp"
#include "http/http.hpp"
#include "hub/hub.hpp"
#include "logging/logging.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  logging::init();
  ::signal(SIGPIPE, SIG_IGN);

  const config::Config cfg = config::Parse(argc, argv);
  std::unique_ptr<logging::LogFile> logFile = logging::openVersionedLogFile(cfg, kVersion);

  // Store and shared services.
  auto srv = std::make_unique<api::Server>();
  // Store: the PGStore when cfg.DatabaseURL is set, else the MemStore on the
  // data directory ("store: %v" on failure); then the upload directory
  // ("uploads: %v").
  srv->Hub = std::make_shared<hub::Hub>();
  srv->Cfg = cfg;
  // The four rate limiters: register 5/hour, login 10/10 min, forgot
  // 5/hour, pairing claims 10/10 min.
  srv->nowFunc = [] { return timeutil::Instant::now(); };

  // Optional services: the relay (mode "halvo" with a CORE URL), the e-mail
  // sender, the domain service with moderation and its schedule extension
  // (PostgreSQL only), bootstrap-master (ends the process), seed,
  // bootstrap-admin, the schedule ticker and the job-expiry sweeper.

  http::Handler handler = srv->Routes();

  http::ServerOptions opts;
  opts.addr = cfg.Addr;
  opts.handler = std::move(handler);
  opts.readHeaderTimeout = std::chrono::seconds(10);
  http::Server server(std::move(opts));

  watchSignals();

  std::thread serving([&] {
    logging::info("Velora {} v{}", cfg.Mode == "halvo" ? "HALVO" : "CORE", kVersion);
    logging::info("mode={}  addr={}  protocol={}", cfg.Mode, cfg.Addr, kProtocol);
    logging::info("store=file data={} uploads={}", cfg.DataDir, cfg.UploadDir);
    try {
      server.listen();
      server.serve();
    } catch (const std::exception& e) {
      logging::fatal("server: {}", e.what());
    }
  });

  waitForSignal();
  logging::info("shutting down...");
  server.shutdown(std::chrono::seconds(5));
  serving.join();
  // Cancel the job-expiry sweeper, then the schedule ticker; close the mDNS
  // advertisement when one was started.
  if (logFile) logFile->close();

  // Tasks that were never meant to stop end with the process.
  std::fflush(nullptr);
  std::_Exit(0);
}
