/*
 * Runs CORE and the relay as child processes of one built executable and drives CORE's console API
 * for the tests. Each constructor picks a free loopback port and returns only once its child
 * serves there, so requests may follow at once; a failed start throws with the child's log lines.
 * The admin key and the pairing code are read from those lines.
 */
#include "process_test/relay_harness.hpp"

#include <signal.h>

#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "domain/errors.hpp"
#include "json/json.hpp"

namespace velora::process {

using namespace std::chrono_literals;

namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Asks with SIGTERM first and kills only after 10 s, so a destructor that calls this can block for
// about 15 s at worst.
void stopChild(Child& c) {
  c.signal(SIGTERM);
  if (!c.wait(10s)) {
    c.signal(SIGKILL);
    c.wait(5s);
  }
}

}  // namespace

CoreProcess::CoreProcess() : db_(testing::createTestDatabase()), port_(freePort()) {
  child_ = std::make_unique<Child>(
      veloraBinary(), std::vector<std::string>{"-data", data_.path(), "-addr", fmt::format("127.0.0.1:{}", port_),
                                               "-database-url", db_->url(), "-bootstrap-admin", "relay-e2e"});
  const std::regex keyLine("bootstrap admin key = ([0-9a-f]{48})");
  auto line = child_->waitForLine([&](const std::string& l) { return std::regex_search(l, keyLine); }, 30s);
  std::smatch m;
  // The wait tells only that a line matched, so the search runs again to capture the key. The
  // captures in m point into *line, which must stay alive until key_ has its copy.
  if (!line || !std::regex_search(*line, m, keyLine) || !waitServing(*child_, port_, 30s)) {
    throw std::runtime_error("CORE did not start:\n" + joined(child_->lines()));
  }
  key_ = m[1];
}

CoreProcess::~CoreProcess() { stopChild(*child_); }

std::string CoreProcess::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

http::Headers CoreProcess::consoleHeaders() const {
  http::Headers h;
  h.set("X-API-Key", key_);
  h.set("Content-Type", "application/json");
  return h;
}

// The port is picked anew for each process while dataDir belongs to the caller: a relay started
// again on the same directory finds its earlier files but may have another URL, so clients must be
// made again from url().
RelayProcess::RelayProcess(const std::string& coreURL, const std::string& dataDir,
                           const std::vector<std::string>& extraArgs, const std::vector<std::string>& env)
    : port_(freePort()) {
  std::vector<std::string> args{"-mode", "halvo", "-core-url", coreURL, "-data", dataDir,
                                "-addr", fmt::format("127.0.0.1:{}", port_)};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  child_ = std::make_unique<Child>(veloraBinary(), args, env);
  if (!waitServing(*child_, port_, 30s)) throw std::runtime_error("the relay did not start:\n" + joined(child_->lines()));
}

RelayProcess::~RelayProcess() { stopChild(*child_); }

std::string RelayProcess::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Gives the unbroken run of characters before " -- ", so "HALVO: pairing code AB12 -- " yields
// AB12, or nullopt when no such line comes in time.
std::optional<std::string> RelayProcess::pairingCode(std::chrono::milliseconds timeout) {
  const std::regex codeLine("HALVO: pairing code (\\S+) -- ");
  auto line = child_->waitForLine([&](const std::string& l) { return std::regex_search(l, codeLine); }, timeout);
  std::smatch m;
  if (!line || !std::regex_search(*line, m, codeLine)) return std::nullopt;
  return m[1].str();
}

bool RelayProcess::logged(const std::string& text, std::chrono::milliseconds timeout) {
  return child_->waitForLine([&](const std::string& l) { return l.find(text) != std::string::npos; }, timeout)
      .has_value();
}

// Reads core's URL, so core must be declared ahead of console_ in the class.
RelayHarness::RelayHarness() : console_(std::make_unique<testing::HttpClient>(core.url())) {}

std::string RelayHarness::makeZone(const std::string& name, int columns, int rows) {
  auto site = console_->post("/api/v2/sites", R"({"name":"HQ"})", core.consoleHeaders());
  if (site.status != 201) throw std::runtime_error("create site: " + std::to_string(site.status) + " " + site.body);
  const std::string siteID = json::Value::parse(site.body).at("id").get<std::string>();
  json::Value body = json::Value::object();
  body["name"] = name;
  body["columns"] = columns;
  body["rows"] = rows;
  auto zone = console_->post("/api/v2/sites/" + siteID + "/zones", json::Value(body).dump(), core.consoleHeaders());
  if (zone.status != 201) throw std::runtime_error("create zone: " + std::to_string(zone.status) + " " + zone.body);
  return json::Value::parse(zone.body).at("id").get<std::string>();
}

// Hands back the response unchecked, unlike makeZone, which throws on a status other than 201; the
// caller judges the status.
testing::HttpResponse RelayHarness::claim(const std::string& zoneID, const std::string& code) {
  json::Value body = json::Value::object();
  body["code"] = code;
  return console_->post("/api/v2/zones/" + zoneID + "/halvo-pair", body.dump(), core.consoleHeaders());
}

}  // namespace velora::process
