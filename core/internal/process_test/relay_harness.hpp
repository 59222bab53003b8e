#pragma once
// The relay box end to end: CORE run from the built executable on a fresh
// PostgreSQL database, a TCP proxy in front of it, and relay processes
// (mode "halvo") that reach CORE through the proxy, each with a data folder.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process_test/child.hpp"
#include "testing/http_client.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/tcp_proxy.hpp"
#include "testing/temp_dir.hpp"

namespace velora::process {

// CORE on a database of its own with one bootstrapped tenant; consoleKey is
// that tenant's admin key (X-API-Key). Throws std::runtime_error when it
// does not start.
class CoreProcess {
 public:
  CoreProcess();
  ~CoreProcess();
  std::uint16_t port() const { return port_; }
  std::string url() const;
  const std::string& consoleKey() const { return key_; }
  const std::string& databaseURL() const { return db_->url(); }
  http::Headers consoleHeaders() const;
  Child& child() { return *child_; }

 private:
  std::unique_ptr<testing::TestDatabase> db_;
  testing::TempDir data_{"velora-core"};
  std::uint16_t port_ = 0;
  std::string key_;
  std::unique_ptr<Child> child_;
};

// One run of the relay on dataDir, pointed at coreURL; started when
// constructed (waits until it serves), stopped with SIGTERM when destroyed.
class RelayProcess {
 public:
  // extraArgs: further command-line flags (shorter intervals for tests);
  // env: further environment entries ("KEY=value").
  RelayProcess(const std::string& coreURL, const std::string& dataDir, const std::vector<std::string>& extraArgs = {},
               const std::vector<std::string>& env = {});
  std::uint16_t port() const { return port_; }
  ~RelayProcess();
  std::string url() const;
  Child& child() { return *child_; }
  // The pairing code once the relay has logged it.
  std::optional<std::string> pairingCode(std::chrono::milliseconds timeout);
  // Whether a line containing text was logged within timeout.
  bool logged(const std::string& text, std::chrono::milliseconds timeout);

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> child_;
};

// CORE, the proxy in front of it and the relay's data folder; relays are
// started and stopped by the test.
class RelayHarness {
 public:
  RelayHarness();
  CoreProcess core;
  testing::TcpProxy proxy{"127.0.0.1", core.port()};
  testing::TempDir relayData{"velora-relay"};

  std::unique_ptr<RelayProcess> startRelay(const std::vector<std::string>& extraArgs = {}) {
    return std::make_unique<RelayProcess>(proxy.url(), relayData.path(), extraArgs);
  }
  // A site and a zone of the bootstrapped tenant, made through the console
  // API; the zone's ID.
  std::string makeZone(const std::string& name, int columns = 1, int rows = 1);
  // The console claims a relay-box pairing code into a zone.
  testing::HttpResponse claim(const std::string& zoneID, const std::string& code);
  testing::HttpClient& console() { return *console_; }

 private:
  std::unique_ptr<testing::HttpClient> console_;
};

}  // namespace velora::process
