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
  // ---- the node protocol ----
  // The routes a version-1 screen calls.
  void handleRegister(http::ResponseWriter& w, http::Request& r);
  void handleManifest(http::ResponseWriter& w, http::Request& r);
  void handleGetStatus(http::ResponseWriter& w, http::Request& r);
  void handleStatus(http::ResponseWriter& w, http::Request& r);
  void handleControlStream(http::ResponseWriter& w, http::Request& r);
  void handleAsset(http::ResponseWriter& w, http::Request& r);

  // ---- assignments ----
  // Organisation routes (the path's organisation is the tenant) and their
  // console twins (the tenant of the API key or session).
  void createAssignment(http::ResponseWriter& w, http::Request& r);
  void listAssignments(http::ResponseWriter& w, http::Request& r);
  void deleteAssignment(http::ResponseWriter& w, http::Request& r);
  void setAssignmentPaused(http::ResponseWriter& w, http::Request& r);
  void adminListAssignments(http::ResponseWriter& w, http::Request& r);
  void adminCreateAssignment(http::ResponseWriter& w, http::Request& r);
  void adminDeleteAssignment(http::ResponseWriter& w, http::Request& r);
  void adminSetAssignmentPaused(http::ResponseWriter& w, http::Request& r);

  // ---- screen claims ----
  // The claim link of an unclaimed screen: a look at the device (no guard) and
  // its claim into an organisation by a signed-in member.
  void getClaim(http::ResponseWriter& w, http::Request& r);
  void submitClaim(http::ResponseWriter& w, http::Request& r);

  // ---- console identity, nodes and zones ----
  // The console's identity, nodes, zones and locations of the caller's tenant.
  void adminWhoami(http::ResponseWriter& w, http::Request& r);
  void adminListNodes(http::ResponseWriter& w, http::Request& r);
  void adminCreateNode(http::ResponseWriter& w, http::Request& r);
  void adminUpdateNode(http::ResponseWriter& w, http::Request& r);
  void adminDeleteNode(http::ResponseWriter& w, http::Request& r);
  void adminListZones(http::ResponseWriter& w, http::Request& r);
  void adminListLocations(http::ResponseWriter& w, http::Request& r);
  void adminCreateZone(http::ResponseWriter& w, http::Request& r);
  void adminUpdateZone(http::ResponseWriter& w, http::Request& r);
  void adminDeleteZone(http::ResponseWriter& w, http::Request& r);

  // ---- content upload, review and moderation ----
  // The tenant's media library.
  void adminListContent(http::ResponseWriter& w, http::Request& r);
  // A multipart upload (file part "file", optional "durationSec") stored in
  // the tenant's folder of the upload directory under its SHA-256.
  void adminUploadAsset(http::ResponseWriter& w, http::Request& r);
  void adminUpdateContent(http::ResponseWriter& w, http::Request& r);
  void adminDeleteContent(http::ResponseWriter& w, http::Request& r);
  // A person's decision: "approved", or "blocked" with a note.
  void adminReviewContent(http::ResponseWriter& w, http::Request& r);

  // ---- direct uploads to object storage ----
  void adminPresignUpload(http::ResponseWriter& w, http::Request& r);
  void adminConfirmUpload(http::ResponseWriter& w, http::Request& r);
  void orgPresignUpload(http::ResponseWriter& w, http::Request& r);
  void orgConfirmUpload(http::ResponseWriter& w, http::Request& r);

  // ---- playlists and publishing ----
  // The console's playlists of the caller's tenant.
  void adminListPlaylists(http::ResponseWriter& w, http::Request& r);
  void adminCreatePlaylist(http::ResponseWriter& w, http::Request& r);
  void adminUpdatePlaylist(http::ResponseWriter& w, http::Request& r);
  void adminDeletePlaylist(http::ResponseWriter& w, http::Request& r);
  // Makes a playlist a zone's active one, raises the zone's manifest version
  // and tells the zone's screens to reload.
  void adminPublish(http::ResponseWriter& w, http::Request& r);

  // ---- screens and organisation zones ----
  // The organisation console's version-1 zones, screens and playlists; the
  // organisation's ID is the tenant ID.
  void listOrgZones(http::ResponseWriter& w, http::Request& r);
  void createOrgZone(http::ResponseWriter& w, http::Request& r);
  void listScreens(http::ResponseWriter& w, http::Request& r);
  void updateScreen(http::ResponseWriter& w, http::Request& r);
  void revokeScreen(http::ResponseWriter& w, http::Request& r);
  void listOrgPlaylists(http::ResponseWriter& w, http::Request& r);

  // ---- screen groups and slots ----
  // Screen groups, organisation routes and their console twins.
  void listGroups(http::ResponseWriter& w, http::Request& r);
  void createGroup(http::ResponseWriter& w, http::Request& r);
  void updateGroup(http::ResponseWriter& w, http::Request& r);
  void deleteGroup(http::ResponseWriter& w, http::Request& r);
  void adminListGroups(http::ResponseWriter& w, http::Request& r);
  void adminCreateGroup(http::ResponseWriter& w, http::Request& r);
  void adminUpdateGroup(http::ResponseWriter& w, http::Request& r);
  void adminDeleteGroup(http::ResponseWriter& w, http::Request& r);
  // A group's slot layout.
  void adminGetSlots(http::ResponseWriter& w, http::Request& r);
  void adminPutSlots(http::ResponseWriter& w, http::Request& r);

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

  // ---- display manifest, heartbeat and zone status ----
  // Display protocol and the console's zone views.
  void domainDisplayManifest(http::ResponseWriter& w, http::Request& r);
  void domainHeartbeat(http::ResponseWriter& w, http::Request& r);
  void domainZoneManifest(http::ResponseWriter& w, http::Request& r);
  void domainZoneStatus(http::ResponseWriter& w, http::Request& r);

  // ---- sites, zones, canvas and displays ----
  void domainListSites(http::ResponseWriter& w, http::Request& r);
  void domainCreateSite(http::ResponseWriter& w, http::Request& r);
  void domainUpdateSite(http::ResponseWriter& w, http::Request& r);
  void domainDeleteSite(http::ResponseWriter& w, http::Request& r);
  // Serves both "GET /api/v2/zones" (every zone) and the site's zones.
  void domainListZones(http::ResponseWriter& w, http::Request& r);
  void domainCreateZone(http::ResponseWriter& w, http::Request& r);
  void domainGetZone(http::ResponseWriter& w, http::Request& r);
  void domainUpdateZone(http::ResponseWriter& w, http::Request& r);
  void domainDeleteZone(http::ResponseWriter& w, http::Request& r);
  void domainPutCanvas(http::ResponseWriter& w, http::Request& r);
  void domainListDisplays(http::ResponseWriter& w, http::Request& r);
  void domainBindDisplay(http::ResponseWriter& w, http::Request& r);
  void domainSetDisplaySettings(http::ResponseWriter& w, http::Request& r);
  void domainSetDisplaySyncIntervals(http::ResponseWriter& w, http::Request& r);
  void domainRotateDisplayKey(http::ResponseWriter& w, http::Request& r);

  // ---- programs and media ----
  // Programs of a zone: list, create, read, save, delete, publish, confirm
  // the layout review, copy to a zone of the same layout, and the zones the
  // program may go to.
  void domainListPrograms(http::ResponseWriter& w, http::Request& r);
  void domainCreateProgram(http::ResponseWriter& w, http::Request& r);
  void domainGetProgram(http::ResponseWriter& w, http::Request& r);
  void domainPutProgram(http::ResponseWriter& w, http::Request& r);
  void domainDeleteProgram(http::ResponseWriter& w, http::Request& r);
  void domainPublishProgram(http::ResponseWriter& w, http::Request& r);
  void domainConfirmReview(http::ResponseWriter& w, http::Request& r);
  void domainCopyProgram(http::ResponseWriter& w, http::Request& r);
  void domainProgramZones(http::ResponseWriter& w, http::Request& r);

  // The organisation's media library.
  void domainListMedia(http::ResponseWriter& w, http::Request& r);
  void domainCreateMedia(http::ResponseWriter& w, http::Request& r);
  void domainGetMedia(http::ResponseWriter& w, http::Request& r);
  void domainReviewMedia(http::ResponseWriter& w, http::Request& r);

  // ---- schedule, default program and now-playing ----
  // Schedule entries, the default program, gallery settings and what plays
  // now. Every change reloads the zone's displays (not immediately).
  void domainListEntries(http::ResponseWriter& w, http::Request& r);
  void domainCreateEntry(http::ResponseWriter& w, http::Request& r);
  void domainDeleteEntry(http::ResponseWriter& w, http::Request& r);
  void domainSetEntryEnabled(http::ResponseWriter& w, http::Request& r);
  void domainSetDefault(http::ResponseWriter& w, http::Request& r);
  void domainSetGallerySettings(http::ResponseWriter& w, http::Request& r);
  void domainNow(http::ResponseWriter& w, http::Request& r);

  // ---- kiosk endpoints ----
  // The touch kiosk's own routes (display key) and the console's kiosk flag.
  void domainKioskMenu(http::ResponseWriter& w, http::Request& r);
  void domainKioskSelect(http::ResponseWriter& w, http::Request& r);
  void domainKioskStop(http::ResponseWriter& w, http::Request& r);
  void domainSetKiosk(http::ResponseWriter& w, http::Request& r);

  // ---- display and relay-box control streams ----
  // GET /api/v2/displays/{displayId}/control/stream: the display's key in
  // "X-Display-Key" (and the relay-box check when relay headers are present).
  void domainDisplayControlStream(http::ResponseWriter& w, http::Request& r);
  // GET /api/v2/halvo/control/stream: "X-Halvo-Device-Id" and "X-Halvo-Key".
  void domainHalvoControlStream(http::ResponseWriter& w, http::Request& r);

  // ---- operator jobs ----
  // The operator guard: requireAdmin, then 503 (kDeviceNeedsPostgres) without
  // the domain service. Gives the service, the organisation and the caller's
  // role; nothing means the refusal has been written.
  std::optional<DomainCaller> domainOperatorRequest(http::ResponseWriter& w, http::Request& r);
  // Fleet view and job creation.
  void domainOperatorNodes(http::ResponseWriter& w, http::Request& r);
  void domainOperatorCreateJob(http::ResponseWriter& w, http::Request& r);
  // Job reads and the job event stream.
  void domainOperatorListJobs(http::ResponseWriter& w, http::Request& r);
  void domainOperatorGetJob(http::ResponseWriter& w, http::Request& r);
  void domainOperatorJobEvents(http::ResponseWriter& w, http::Request& r);
  // Acknowledgements by displays and relay boxes.
  void domainJobAck(http::ResponseWriter& w, http::Request& r);
  void domainHalvoJobAck(http::ResponseWriter& w, http::Request& r);

  // ---- display and relay-box pairing ----
  void domainStartPairing(http::ResponseWriter& w, http::Request& r);
  void domainPairingStatus(http::ResponseWriter& w, http::Request& r);
  void domainClaimPairing(http::ResponseWriter& w, http::Request& r);
  void domainStartHalvoPairing(http::ResponseWriter& w, http::Request& r);
  void domainHalvoPairingStatus(http::ResponseWriter& w, http::Request& r);
  void domainClaimHalvoDevice(http::ResponseWriter& w, http::Request& r);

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

  // Relay-box management (console).
  void domainListHalvoDevices(http::ResponseWriter& w, http::Request& r);
  void domainAssignHalvoDeviceZone(http::ResponseWriter& w, http::Request& r);
  void domainUnassignHalvoDeviceZone(http::ResponseWriter& w, http::Request& r);
  void domainRevokeHalvoDevice(http::ResponseWriter& w, http::Request& r);

  // Relay-facing routes.
  void domainHalvoZones(http::ResponseWriter& w, http::Request& r);
  void domainHalvoZoneKioskPrograms(http::ResponseWriter& w, http::Request& r);
  void domainHalvoZoneLayout(http::ResponseWriter& w, http::Request& r);
  void domainProgramManifestFiles(http::ResponseWriter& w, http::Request& r);
  void domainHalvoZoneManifests(http::ResponseWriter& w, http::Request& r);
  void domainHalvoZoneKioskMenu(http::ResponseWriter& w, http::Request& r);
  void domainHalvoHeartbeats(http::ResponseWriter& w, http::Request& r);
  void domainHalvoCheckin(http::ResponseWriter& w, http::Request& r);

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
  // On a relay box, the answers of the last Routes that may be tried on the
  // connection's own thread (http::ServerOptions::tryInline): a display's
  // manifest the box holds in memory. Empty in CORE.
  http::InlineHandler InlineAnswers() const { return inline_; }
  // The router inside Routes: the system routes, the route table and, with a
  // web directory, the static trees.
  std::shared_ptr<http::Router> buildRouter();

  // System routes.
  void systemHealth(http::ResponseWriter& w, http::Request& r);
  void systemReady(http::ResponseWriter& w, http::Request& r);
  void systemTime(http::ResponseWriter& w, http::Request& r);

 private:
  // The handler groups, each built from the members it uses (api/groups.cpp).
  std::vector<std::unique_ptr<HandlerGroup>> makeGroups();
  // Registers the version-1 routes in their order, then the version-2 routes,
  // then the rows of the handler groups.
  void registerRouteTable(http::Router& router);

  std::vector<std::unique_ptr<HandlerGroup>> groups_;
  http::InlineHandler inline_;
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
