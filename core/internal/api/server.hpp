#pragma once
// The Server behind every HTTP handler, the JSON answer helpers, the
// identifier and secret generators and the fixed lookup tables.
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

namespace velora::api::v1 {
class TileWorks;
}  // namespace velora::api::v1

namespace velora::feed {
class Feed;
}  // namespace velora::feed

namespace velora::api {

// The version-1 screen manifests kept (api/v1/node_manifest_cache.hpp).
struct NodeManifestCache;
std::shared_ptr<NodeManifestCache> newNodeManifestCache();

// The one object behind every handler. api::wire (api/wiring.hpp) builds it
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

  // Account registration, sign-in, forgotten-password requests and
  // pairing-code claims, each keyed by client address.
  std::shared_ptr<auth::RateLimiter> registerLimiter;
  std::shared_ptr<auth::RateLimiter> loginLimiter;
  std::shared_ptr<auth::RateLimiter> forgotLimiter;
  std::shared_ptr<auth::RateLimiter> pairingClaimLimiter;
  // Bounds the password hashes and checks that run at once (sign-in,
  // registration, password change and reset); a request that gets no slot
  // in time is answered 503 kHashingBusy.
  std::shared_ptr<auth::HashGate> hashGate = auth::HashGate::standard();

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
  std::shared_ptr<v1::TileWorks> Tiles;

  // Outbound calls of the handlers and their tasks (object storage, tile
  // sources).
  std::shared_ptr<httpclient::Client> Http = std::make_shared<httpclient::Client>();

  // The version-1 screen manifests built from Store, kept while they hold.
  std::shared_ptr<NodeManifestCache> NodeManifests = newNodeManifestCache();

  // The guards over this server's store, domain service and clock.
  Guards guards() const;
  // Guards. Each returns the caller's identity, or writes the whole refusal
  // and returns nothing; the handler then returns without writing.
  std::optional<model::User> requireUser(http::ResponseWriter& w, http::Request& r);
  std::optional<model::APIKey> requireSessionAdmin(http::ResponseWriter& w, http::Request& r);
  // An "X-API-Key" of a tenant (or else the console session); a store that
  // cannot be read for the key is answered 503 with `unavailable`, never as a
  // refusal of the key.
  std::optional<model::APIKey> requireAdmin(http::ResponseWriter& w, http::Request& r,
                                            std::string_view unavailable = kStoreUnavailable);
  std::optional<model::User> requirePlatformAdmin(http::ResponseWriter& w, http::Request& r);
  std::optional<model::User> requireOrgRole(http::ResponseWriter& w, http::Request& r, std::string_view orgID,
                                            std::string_view minRole);
  // The screen the request's credentials name, or an answer written. With
  // manifestCounter, the tenant's manifest change counter is read with the
  // screen and left there (none when the store keeps none).
  std::optional<model::Node> requireNode(http::ResponseWriter& w, http::Request& r, std::string_view nodeID,
                                         std::optional<std::int64_t>* manifestCounter = nullptr);
  // Creates the tenant of an organisation when it is missing.
  void ensureTenantBridge(std::string_view orgID);
  void setSessionCookie(http::ResponseWriter& w, http::Request& r, const std::string& sessionID,
                        timeutil::Instant expires);
  void clearSessionCookie(http::ResponseWriter& w, http::Request& r);

  // Accounts.
  void authRegister(http::ResponseWriter& w, http::Request& r);
  void authVerifyEmail(http::ResponseWriter& w, http::Request& r);
  void authVerifyEmailPost(http::ResponseWriter& w, http::Request& r);
  void authLogin(http::ResponseWriter& w, http::Request& r);
  void authLogout(http::ResponseWriter& w, http::Request& r);
  void authChangePassword(http::ResponseWriter& w, http::Request& r);
  void authForgotPassword(http::ResponseWriter& w, http::Request& r);
  void authResetPassword(http::ResponseWriter& w, http::Request& r);
  void authMe(http::ResponseWriter& w, http::Request& r);

  // Organisations.
  void authCreateOrg(http::ResponseWriter& w, http::Request& r);
  void authGetOrg(http::ResponseWriter& w, http::Request& r);
  void authJoinOrg(http::ResponseWriter& w, http::Request& r);
  void authListMemberships(http::ResponseWriter& w, http::Request& r);
  void authApproveMembership(http::ResponseWriter& w, http::Request& r);
  void authRejectMembership(http::ResponseWriter& w, http::Request& r);
  void authSetMembershipRole(http::ResponseWriter& w, http::Request& r);
  void authInviteMember(http::ResponseWriter& w, http::Request& r);
  void authListInvites(http::ResponseWriter& w, http::Request& r);
  void authRevokeInvite(http::ResponseWriter& w, http::Request& r);
  void authAcceptInvite(http::ResponseWriter& w, http::Request& r);
  void authPreviewInvite(http::ResponseWriter& w, http::Request& r);

  // Locations and equipment of an organisation.
  void createLocation(http::ResponseWriter& w, http::Request& r);
  void listLocations(http::ResponseWriter& w, http::Request& r);
  void updateLocation(http::ResponseWriter& w, http::Request& r);
  void deleteLocation(http::ResponseWriter& w, http::Request& r);
  void createEquipment(http::ResponseWriter& w, http::Request& r);
  void listEquipment(http::ResponseWriter& w, http::Request& r);
  void updateEquipment(http::ResponseWriter& w, http::Request& r);
  void deleteEquipment(http::ResponseWriter& w, http::Request& r);

  // Version-1 console and node API.

  // Version-2 API over the domain service.
  // ---- version-2 guards, error answers and route registration ----
  // The caller of a version-2 console route: the domain service and the
  // organisation ID that every domain call takes first (the API key's tenant
  // or the console session's organisation), with the caller's role
  // ("admin", "editor" or "viewer").
  struct DomainCaller {
    std::shared_ptr<domain::Service> Svc;
    std::string OrgID;
    std::string Role;
  };
  // requireAdmin, then 503 (kDomainNeedsPostgres) without a domain service.
  // Nothing means the refusal has been written.
  std::optional<DomainCaller> domainRequest(http::ResponseWriter& w, http::Request& r);
  // As domainRequest, but an "editor" is refused 403 on every method (reads
  // included) before the test for PostgreSQL.
  std::optional<DomainCaller> domainRequestAdmin(http::ResponseWriter& w, http::Request& r);
  // The answer for a failed domain call: a domain::ValidationError (itself or
  // nested inside the error) is 400 with its message, a domain::NotFound 404
  // "not found", anything else is logged as "domain: <text>" and answered
  // 500 "internal error". Use inside a catch: domainFail(w, std::current_exception()).
  static void domainFail(http::ResponseWriter& w, const std::exception_ptr& err);





  // ---- relay-box management and relay-facing endpoints ----
  // A relay box that proved its key: its ID, organisation and zones.
  using HalvoBox = RelayBox;
  // The relay-box check of the relay-facing routes: "X-Halvo-Device-Id" and
  // "X-Halvo-Key" must name an active box with that key. Otherwise answers 503
  // without the domain service, 401 "this HALVO box's key was refused" on any
  // other failure, and gives nothing.
  std::optional<HalvoBox> requireHalvoDevice(http::ResponseWriter& w, http::Request& r);
  // The same check with the box ID given by the caller (the path's box) and
  // only the key read from "X-Halvo-Key".
  std::optional<HalvoBox> requireHalvoDeviceID(http::ResponseWriter& w, http::Request& r, std::string_view deviceID);
  // Whether a display's request may go on when it comes through a relay box.
  // Without either relay header it may. With one or both, the box must be
  // active with that key, of the organisation and serving the zone; otherwise
  // a 403 has been written and the answer is false.
  bool checkHalvoZoneAccess(http::ResponseWriter& w, http::Request& r, std::string_view orgID, std::string_view zoneID);

  // Platform administration.
  void platformListUsers(http::ResponseWriter& w, http::Request& r);
  void platformApproveUser(http::ResponseWriter& w, http::Request& r);
  void platformSuspendUser(http::ResponseWriter& w, http::Request& r);
  void platformDeleteUser(http::ResponseWriter& w, http::Request& r);
  void platformListOrgs(http::ResponseWriter& w, http::Request& r);
  void platformApproveOrg(http::ResponseWriter& w, http::Request& r);
  void platformRejectOrg(http::ResponseWriter& w, http::Request& r);

  // Builds the whole request handler: the router with the system routes,
  // the route table and the static trees, inside the CORS layer and, in
  // relay mode, the request log.
  http::Handler Routes();
  // The requests Routes may answer on the connection's own thread: the
  // system routes, which touch neither the store nor the network.
  static bool AnswersInline(const http::Request& r);
  // The router inside Routes: the system routes, the route table and, with a
  // web directory, the static trees.
  std::shared_ptr<http::Router> buildRouter();
  // Every row of the route table in registration order: the version-1 and
  // version-2 rows, then the handler groups' rows (of groups built for this
  // call and kept with the server).
  std::vector<Route> routeRows();

  // System routes.
  void systemHealth(http::ResponseWriter& w, http::Request& r);
  void systemReady(http::ResponseWriter& w, http::Request& r);
  void systemTime(http::ResponseWriter& w, http::Request& r);

 private:
  // The handler groups, each built from the members it uses (api/groups.cpp).
  std::vector<std::unique_ptr<HandlerGroup>> makeGroups();
  // The rows of a fresh set of groups; the groups are kept in groups_ for the
  // server's lifetime, so that the rows of a router built before stay valid.
  std::vector<Route> groupRows();
  // Registers the version-1 routes in their order, then the version-2 routes,
  // then the rows of the handler groups.
  void registerRouteTable(http::Router& router);

  std::vector<std::unique_ptr<HandlerGroup>> groups_;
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
http::Handler requestLog(http::Handler next);
// The path as the request log writes it: the decoded path, except that the
// token segment of "/api/v1/invites/{token}..." and "/api/v1/claims/{token}..."
// is written as "***".
std::string loggedPath(const http::Request& r);

}  // namespace velora::api
