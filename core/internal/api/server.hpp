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

// The dependencies of every handler group. api::wire (api/wiring.hpp) builds it
// for the entry point and the tests; the entry point does not change it
// once Routes is called.
struct Server {
  // Intervals the tests shorten.
  // The ping interval of the version-2 event streams (device and job streams).
  std::chrono::milliseconds domainStreamPing = std::chrono::seconds(20);
  // The ping interval of the screens' event streams.
  std::chrono::milliseconds nodeStreamPing = std::chrono::seconds(20);

  // The PGStore when a database URL is set, else the MemStore.
  std::shared_ptr<store::Store> Store;

  std::shared_ptr<hub::Hub> Hub;
  // The change feed that links Hub to the other processes on the same
  // database; only with the PostgreSQL store, and idle until the entry point
  // opens it and runs its tasks.
  std::shared_ptr<feed::Feed> Feed;
  config::Config Cfg;

  // Account registration, sign-in, forgotten-password requests,
  // pairing-code claims and pairing starts, each keyed by client address.
  std::shared_ptr<auth::RateLimiter> registerLimiter;
  std::shared_ptr<auth::RateLimiter> loginLimiter;
  std::shared_ptr<auth::RateLimiter> forgotLimiter;
  std::shared_ptr<auth::RateLimiter> pairingClaimLimiter;
  std::shared_ptr<auth::RateLimiter> pairingStartLimiter;
  // Bounds the password hashes and checks that run at once (sign-in,
  // registration, password change and reset); a request that gets no slot
  // in time is answered 503 kHashingBusy.
  std::shared_ptr<auth::HashGate> hashGate = auth::HashGate::standard();
  // Bounds the operators' reads that build their answers at once (see
  // api/build_gate.hpp); one that gets no slot in time is answered 503
  // kBuildsBusy.
  std::shared_ptr<BuildGate> answerBuilds = BuildGate::standard();

  // The current instant (system clock); version-1 schedule checks read it in
  // a location's zone.
  std::function<timeutil::Instant()> nowFunc = [] { return timeutil::Instant::now(); };

  // The domain service; only with the PostgreSQL store.
  std::shared_ptr<domain::Service> Domain;

  // The e-mail sender; none means notices are only written to the console.
  std::shared_ptr<mail::Sender> Mailer;

  // The automatic image moderator; only with the PostgreSQL store and the
  // moderation setting "rekognition".
  std::shared_ptr<domain::Moderator> Moderator;

  // The relay (relay mode with a CORE URL); null in CORE.
  halvo::Box* Relay = nullptr;

  // The wall-tile generations, run in the entry point's task group; none
  // means missing tiles are not cut.
  std::shared_ptr<v1rules::TileWorks> Tiles;

  // Outbound calls of the handlers and their tasks (object storage, tile
  // sources).
  std::shared_ptr<httpclient::Client> Http = std::make_shared<httpclient::Client>();

  // The version-1 screen manifests built from Store, kept while they hold.
  std::shared_ptr<NodeManifestCache> NodeManifests = newNodeManifestCache();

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
  // Every row of the route table in registration order, from a fresh set of
  // handler groups. The groups are kept with the server for its lifetime, so
  // the rows of a router built before stay valid.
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

  std::vector<std::unique_ptr<HandlerGroup>> groups_;
  std::vector<DeferredRoute> deferredRows_;  // of the groups the last registerRouteTable made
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
