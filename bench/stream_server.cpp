// A load target for scripts/bench: the real HTTP server, hub and API routes
// (JSON file store in the given data directory), plus two routes of its own:
//
//   GET  /bench/stream/{key}   an event stream on the hub key: "hello" first,
//                              then every hub event, with the 20 s ping
//   POST /bench/publish?seq=N&n=K
//                              reads CLOCK_MONOTONIC once (t), then publishes
//                              event "bench" with data {"seq":N,"t":<ns>,
//                              "tp":<ns just before this key's Publish>} to
//                              the keys s0 .. s<K-1> (K = 0: one Broadcast);
//                              answers {"fanout_ns":<time spent publishing>}
//   GET  /bench/list?n=N&notes=B
//                              a list built in memory per request, as the
//                              equipment list is: N records whose notes are
//                              B bytes each, made into one JSON answer as
//                              the equipment list's is
//
// With VELORA_DATABASE_URL set, the store is PostgreSQL and the hub is linked
// to the change feed, as in the velora executable: what one such server
// publishes reaches the streams held by the others on the same database.
//
// Usage: velora_bench_server ADDR DATA_DIR   (prints "listening <port>")
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/answers.hpp"
#include "api/build_gate.hpp"
#include "api/server.hpp"
#include "api/task_group.hpp"
#include "api/wiring.hpp"
#include "auth/auth.hpp"
#include "config/config.hpp"
#include "feed/feed.hpp"
#include "http/http.hpp"
#include "monotonic.hpp"
#include "hub/hub.hpp"
#include "json/json.hpp"
#include "logging/logging.hpp"
#include "model/model.hpp"
#include "store/mem_store.hpp"
#include "store/pg_store.hpp"

namespace {

using namespace velora;

std::uint64_t queryNumber(const http::Request& r, std::string_view name) {
  std::string v = r.queryValue(name);
  return v.empty() ? 0 : std::strtoull(v.c_str(), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ADDR DATA_DIR\n", argv[0]);
    return 2;
  }
  api::returnFreedMemoryPromptly();  // as the velora executable
  logging::init();
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // every thread inherits this

  // The executable's defaults (mode "core", ...) with this address and store.
  std::string addrFlag = std::string("-addr=") + argv[1], dataFlag = std::string("-data=") + argv[2];
  char* args[] = {argv[0], addrFlag.data(), dataFlag.data(), nullptr};
  const config::Config cfg = config::Parse(3, args);

  // The store and the server's parts as the executable wires them.
  std::shared_ptr<store::MemStore> memStore;
  std::shared_ptr<store::PGStore> pgStore;
  try {
    if (cfg.DatabaseURL.empty()) {
      memStore = store::NewMemStore(cfg.DataDir);
    } else {
      pg::PoolOptions po;
      po.maxOpen = cfg.DatabaseMaxConns > 0 ? static_cast<std::size_t>(cfg.DatabaseMaxConns) : 64;
      po.maxIdle = po.maxOpen;
      pgStore = store::NewPostgresStore(cfg.DatabaseURL, store::embeddedMigrations(), po);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store: %s\n", e.what());
    return 1;
  }
  // The gate of operators' reads, which the list route below shares.
  api::ServerParts parts;
  parts.answerBuilds = api::BuildGate::standard();
  const auto builds = parts.answerBuilds;
  std::shared_ptr<api::Server> srv = pgStore ? api::wire(cfg, pgStore, parts) : api::wire(cfg, memStore, parts);
  api::TaskGroup background;
  if (auto feed = srv->feed()) {
    feed->open();
    background.start([feed](std::stop_token stop) { feed->listen(stop); });
    background.start([feed](std::stop_token stop) { feed->send(stop); });
    background.start([feed](std::stop_token stop) { feed->keepPresence(stop); });
  }
  std::shared_ptr<hub::Hub> hub = srv->hub();

  auto router = std::make_shared<http::Router>();
  router->handle("GET /bench/stream/{key}", [hub](http::ResponseWriter& w, http::Request& r) {
    auto sub = hub->stream(r.pathValue("key"));
    auto s = http::EventStream::open(w);
    if (!s) return;
    s->send("hello", "{}");
    s->forward(std::move(sub), std::chrono::seconds(20));
  });
  // The keys, as a real publisher holds them (a display's ID, a zone's
  // members) rather than making each anew; one round's publishes at a time.
  auto keys = std::make_shared<std::vector<std::string>>();
  auto publishing = std::make_shared<std::mutex>();
  router->handle("POST /bench/publish", [hub, keys, publishing](http::ResponseWriter& w, http::Request& r) {
    std::uint64_t seq = queryNumber(r, "seq"), n = queryNumber(r, "n");
    std::lock_guard lock(*publishing);
    while (keys->size() < n) keys->push_back(fmt::format("s{}", keys->size()));
    std::uint64_t t0 = monotonicNs();
    if (n == 0) {
      hub->Broadcast("bench", fmt::format("{{\"seq\":{},\"t\":{},\"tp\":{}}}", seq, t0, t0));
    } else {
      // The body's common head once; each key's own stamp after it.
      std::string data = fmt::format("{{\"seq\":{},\"t\":{},\"tp\":", seq, t0);
      const std::size_t head = data.size();
      for (std::uint64_t i = 0; i < n; ++i) {
        data.resize(head);
        fmt::format_to(std::back_inserter(data), "{}}}", monotonicNs());
        hub->Publish((*keys)[i], "bench", data);
      }
    }
    std::uint64_t spent = monotonicNs() - t0;
    w.header().set("Content-Type", "application/json");
    w.write(fmt::format("{{\"fanout_ns\":{}}}\n", spent));
  });
  // Under the server's gate for operators' reads, as the equipment list is.
  router->handle("GET /bench/list", [builds](http::ResponseWriter& w, http::Request& r) {
    const std::string& peer = r.remoteAddr();
    api::BuildGate::Slot slot(*builds, peer.substr(0, peer.rfind(':')));
    if (!slot.held()) return api::writeErr(w, 503, api::kBuildsBusy);
    std::uint64_t n = std::min<std::uint64_t>(queryNumber(r, "n"), 100000);
    std::uint64_t notes = std::min<std::uint64_t>(queryNumber(r, "notes"), 1 << 20);
    std::vector<model::Equipment> list(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      auto& e = list[i];
      e.ID = fmt::format("eq_{:08}", i);
      e.OrgID = "org_bench";
      e.Kind = "screen";
      e.Make = "Acme";
      e.Model = "Wall 55";
      e.Serial = fmt::format("SN{:010}", i);
      e.Notes = std::string(notes, 'n');
    }
    api::writeListJSON(w, 200, "equipment", std::move(list));
  });
  router->handle("/", srv->Routes());

  http::ServerOptions opts;
  opts.addr = cfg.Addr;
  if (const char* n = std::getenv("VELORA_BENCH_IO_THREADS")) opts.ioThreads = std::atoi(n);
  opts.handler = [router](http::ResponseWriter& w, http::Request& r) { router->serve(w, r); };
  opts.runInline = &api::Server::AnswersInline;
  http::Server server(std::move(opts));
  try {
    server.listen();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("listening %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);

  std::thread serving([&] { server.serve(); });
  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.shutdown(std::chrono::seconds(2));
  serving.join();
  std::fflush(nullptr);
  std::_Exit(0);
}
