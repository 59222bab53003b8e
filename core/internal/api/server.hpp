#pragma once
// The Server: what the handler groups are built from, and the router it
// builds from their rows. The answer helpers and the shared helpers live in
// api/answers.hpp and api/support.hpp.
#include <chrono>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/answers.hpp"
#include "api/build_gate.hpp"
#include "api/guards.hpp"
#include "api/route.hpp"
#include "api/support.hpp"
#include "auth/auth.hpp"
#include "config/config.hpp"
#include "http/http.hpp"
#include "hub/hub.hpp"
#include "json/json.hpp"
#include "mail/mail.hpp"
#include "model/model.hpp"
#include "s3/s3.hpp"
#include "store/store.hpp"
#include "timeutil/timeutil.hpp"
#include "text/random.hpp"

namespace velora::halvo {
class Box;
}  // namespace velora::halvo

namespace velora::domain {
class Service;
class Moderator;
}  // namespace velora::domain

namespace velora::v1rules {
class TileWorks;
}  // namespace velora::v1rules

namespace velora::feed {
class Feed;
}  // namespace velora::feed

namespace velora::api {

// The version-1 screen manifests kept (api/v1/node_manifest_cache.hpp).
struct NodeManifestCache;
std::shared_ptr<NodeManifestCache> newNodeManifestCache();

// The rate limiters of the server, each keyed by client address: account
// registration, sign-in, forgotten-password requests, pairing-code claims
// and pairing starts.
struct RateLimiters {
  std::shared_ptr<auth::RateLimiter> registration;
  std::shared_ptr<auth::RateLimiter> login;
  std::shared_ptr<auth::RateLimiter> forgot;
  std::shared_ptr<auth::RateLimiter> pairingClaim;
  std::shared_ptr<auth::RateLimiter> pairingStart;
};

// The pieces of a server its builder chooses (api::wire, api/wiring.hpp,
// for the entry point and the tests); what is left empty gets its default.
struct ServerParts {
  // The e-mail sender; none: notices are only written to the console.
  std::shared_ptr<mail::Sender> mailer;
  // The automatic moderator of new media (the version-1 uploads' and the
  // domain service's); none: every new item waits for a person's review.
  std::shared_ptr<domain::Moderator> moderator;
  // The clock of the server, its rate limiters and the domain service;
  // none: the system clock. Version-1 schedule checks read it in a
  // location's zone.
  std::function<timeutil::Instant()> clock;
  // The relay in relay mode; none in CORE.
  halvo::Box* relay = nullptr;
  // The rate limiters; api::wire makes each one left empty, on the clock
  // (counting in the database with PostgreSQL). One still empty here means
  // no limit.
  RateLimiters limiters;
  // Bounds the password hashes and checks that run at once (sign-in,
  // registration, password change and reset); a request that gets no slot
  // in time is answered 503 kHashingBusy. None: HashGate::standard().
  std::shared_ptr<auth::HashGate> hashGate;
  // Bounds the operators' reads that build their answers at once (see
  // api/build_gate.hpp); one that gets no slot in time is answered 503
  // kBuildsBusy. None: BuildGate::standard().
  std::shared_ptr<BuildGate> answerBuilds;
  // The ping interval of the version-2 event streams (device and job
  // streams).
  std::chrono::milliseconds domainStreamPing = std::chrono::seconds(20);
  // The ping interval of the screens' event streams.
  std::chrono::milliseconds nodeStreamPing = std::chrono::seconds(20);
  // The wall-tile generations, run in the builder's task group; none means
  // missing tiles are not cut.
  std::shared_ptr<v1rules::TileWorks> tiles;
  // Outbound calls of the handlers and their tasks (object storage, tile
  // sources); none: a client of its own.
  std::shared_ptr<httpclient::Client> http;
  // The version-1 screen manifests built from the store, kept while they
  // hold; none: a cache of its own.
  std::shared_ptr<NodeManifestCache> nodeManifests;
};

// What api::wire makes for a server besides its parts.
struct ServerCore {
  config::Config cfg;
  // The PGStore when a database URL is set, else the MemStore; none only in
  // tests of the frame alone.
  std::shared_ptr<store::Store> store;
  std::shared_ptr<hub::Hub> hub;
  // The change feed that links the hub to the other processes on the same
  // database; only with the PostgreSQL store, and idle until the entry
  // point opens it and runs its tasks.
  std::shared_ptr<feed::Feed> feed;
  // The domain service; only with the PostgreSQL store.
  std::shared_ptr<domain::Service> domain;
};

// The handler groups over one store, hub and domain service, and the router
// built from their rows. The groups are made once, with the server, from
// the objects they use; nothing of the server changes after.
class Server {
 public:
  Server(ServerCore core, ServerParts parts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::shared_ptr<store::Store>& store() const { return store_; }
  const std::shared_ptr<hub::Hub>& hub() const { return hub_; }
  // Only with the PostgreSQL store.
  const std::shared_ptr<feed::Feed>& feed() const { return feed_; }
  // Only with the PostgreSQL store; its background work is the entry
  // point's to run (api::runDomainTasksIn).
  const std::shared_ptr<domain::Service>& domain() const { return domain_; }
  const config::Config& cfg() const { return cfg_; }
  // The server's clock.
  const std::function<timeutil::Instant()>& clock() const { return clock_; }

  // The guards over this server's store, domain service and clock.
  Guards guards() const;

  // Builds the whole request handler: the router with the system routes,
  // the route table and the static trees, inside the CORS layer and, in
  // relay mode, the request log.
  http::Handler Routes();
  // The requests Routes may answer on the connection's own thread: the
  // system routes, which touch neither the store nor the network.
  static bool AnswersInline(const http::Request& r);
  // The answers of the last Routes that may be tried on the connection's
  // own thread (http::ServerOptions::tryInline): a display's manifest held
  // in memory, by a relay box or by CORE's domain service. Empty without
  // either.
  http::InlineHandler InlineAnswers() const { return inline_; }
  // The answers of the last Routes that may be deferred on the connection's
  // own thread (http::ServerOptions::tryDeferred): a screen's status report,
  // written with those that come meanwhile. Empty on a relay box.
  http::DeferringHandler DeferredAnswers() const { return deferred_; }
  // The router inside Routes: the system routes, the route table and, with a
  // web directory, the static trees.
  std::shared_ptr<http::Router> buildRouter();
  // Every row of the route table in registration order, from the server's
  // handler groups, which live as long as the server.
  std::vector<Route> routeRows();

  // System routes.
  void systemHealth(http::ResponseWriter& w, http::Request& r);
  void systemReady(http::ResponseWriter& w, http::Request& r);
  void systemTime(http::ResponseWriter& w, http::Request& r);

 private:
  // The handler groups, each built from the members it uses (api/groups.cpp).
  std::vector<std::unique_ptr<HandlerGroup>> makeGroups();
  // Registers every row of routeRows with the frame's checks.
  void registerRouteTable(http::Router& router);

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<hub::Hub> hub_;
  std::shared_ptr<feed::Feed> feed_;
  config::Config cfg_;
  std::shared_ptr<domain::Service> domain_;
  std::function<timeutil::Instant()> clock_;
  RateLimiters limiters_;
  std::shared_ptr<auth::HashGate> hashGate_;
  std::shared_ptr<BuildGate> answerBuilds_;
  std::shared_ptr<mail::Sender> mailer_;
  std::shared_ptr<domain::Moderator> moderator_;
  halvo::Box* relay_;
  std::shared_ptr<v1rules::TileWorks> tiles_;
  std::shared_ptr<httpclient::Client> http_;
  std::shared_ptr<NodeManifestCache> nodeManifests_;
  std::chrono::milliseconds domainStreamPing_;
  std::chrono::milliseconds nodeStreamPing_;

  std::vector<std::unique_ptr<HandlerGroup>> groups_;
  std::vector<DeferredRoute> deferredRows_;  // of the groups, as the last registerRouteTable took them
  http::InlineHandler inline_;
  http::DeferringHandler deferred_;
};

// Wraps the response writer for the request log: records the status sent
// (200 unless another is written first) and passes flushes, handed-over
// files and forwarded streams through. A forwarded stream reports its end
// to onStreamEnd with the recorded status.
class statusRecorder : public http::ResponseWriter {
 public:
  statusRecorder(http::ResponseWriter& w, std::function<void(int status)> onStreamEnd);

  http::Headers& header() override { return w_.header(); }
  void writeHeader(int status) override;
  void write(std::string_view data) override { w_.write(data); }
  bool canFlush() const override { return w_.canFlush(); }
  void flush() override;
  int status() const override { return w_.status(); }
  bool sendFile(int fd, std::uint64_t offset, std::uint64_t length) override { return w_.sendFile(fd, offset, length); }
  void forward(std::unique_ptr<http::EventSource> source, std::chrono::milliseconds ping) override;

  // The status the log reports.
  int recorded() const { return code_; }
  // Whether the answer was handed on as a held stream.
  bool forwarded() const { return forwarded_; }

 private:
  http::ResponseWriter& w_;
  std::function<void(int)> onStreamEnd_;
  int code_ = 200;
  bool forwarded_ = false;
};

// The middleware of Routes.
http::Handler corsLayer(std::string allowOrigin, http::Handler next);
// The fields corsLayer sets on every answer.
void setCorsHeaders(const std::string& origin, http::Headers& h);
http::Handler requestLog(http::Handler next);
// The path as the request log writes it: the decoded path, except that the
// token segment of "/api/v1/invites/{token}..." and "/api/v1/claims/{token}..."
// is written as "***".
std::string loggedPath(const http::Request& r);

}  // namespace velora::api
