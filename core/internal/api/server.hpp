#pragma once
// The Server behind every HTTP handler, the JSON answer helpers, the
// identifier and secret generators and the fixed lookup tables.
#include <chrono>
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

#include "auth/auth.hpp"
#include "config/config.hpp"
#include "http/http.hpp"
#include "hub/hub.hpp"
#include "json/json.hpp"
#include "mail/mail.hpp"
#include "model/model.hpp"
#include "store/store.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::halvo {
class Relay;
}  // namespace velora::halvo

namespace velora::domain {
class Service;
class Moderator;
}  // namespace velora::domain

namespace velora::api {

// The session cookie of a console sign-in.
inline constexpr std::string_view kSessionCookie = "velora_session";
// What the console sends in "X-Requested-With" with every request other than
// GET, HEAD and OPTIONS, as proof that it comes from the console's own pages.
inline constexpr std::string_view kConsoleMarker = "velora";

// The one object behind every handler. main fills it field by field before
// calling Routes and does not change it afterwards.
struct Server {
  // The PGStore when a database URL is set, else the MemStore.
  std::shared_ptr<store::Store> Store;

  std::shared_ptr<hub::Hub> Hub;
  config::Config Cfg;

  // Account registration, sign-in, forgotten-password requests and
  // pairing-code claims, each keyed by client address.
  std::shared_ptr<auth::RateLimiter> registerLimiter;
  std::shared_ptr<auth::RateLimiter> loginLimiter;
  std::shared_ptr<auth::RateLimiter> forgotLimiter;
  std::shared_ptr<auth::RateLimiter> pairingClaimLimiter;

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
  halvo::Relay* Relay = nullptr;

  // Screen ID -> assignment ID last seen by the version-1 schedule ticker.
  std::mutex schedMu;
  std::map<std::string, std::string> schedSeen;

  // Guards. Each returns the caller's identity, or writes the whole refusal
  // and returns nothing; the handler then returns without writing.
  std::optional<model::User> requireUser(http::ResponseWriter& w, http::Request& r);
  std::optional<model::APIKey> requireSessionAdmin(http::ResponseWriter& w, http::Request& r);
  std::optional<model::APIKey> requireAdmin(http::ResponseWriter& w, http::Request& r);
  std::optional<model::User> requirePlatformAdmin(http::ResponseWriter& w, http::Request& r);
  std::optional<model::User> requireOrgRole(http::ResponseWriter& w, http::Request& r, std::string_view orgID,
                                            std::string_view minRole);
  std::optional<model::Node> requireNode(http::ResponseWriter& w, http::Request& r, std::string_view nodeID);
  // Creates the tenant of an organisation when it is missing.
  void ensureTenantBridge(std::string_view orgID);
  void setSessionCookie(http::ResponseWriter& w, http::Request& r, const std::string& sessionID,
                        timeutil::Instant expires);
  void clearSessionCookie(http::ResponseWriter& w, http::Request& r);

  // Start-up operations that put the first records into a store. Each
  // throws what failed; a failure part-way leaves what was written before.
  // BootstrapMaster: the address's account (created when missing) becomes an
  // approved platform administrator with a new temporary password that must
  // be changed, signed out everywhere; gives the password.
  std::string BootstrapMaster(std::string_view email);
  // A tenant with that ID and a new admin API key; gives the key.
  std::string BootstrapAdmin(std::string_view tenantID);
  // The keys the demo seed wrote, for the console.
  struct SeededKeys {
    std::string APIKey;
    std::string NodeKey;
  };
  // The demo tenant, its admin key, zone, screen, three slides and playlist.
  // The keys are Cfg.DemoAPIKey and Cfg.DemoNodeKey, each a new random secret
  // when empty.
  SeededKeys Seed();
  // Writes one demo slide into the upload directory's "demo" folder and
  // records it as content.
  model::Content seedSVG(const std::string& fileName, const std::string& title, const std::string& subtitle,
                         const std::string& colour);

  // Notice e-mails. None of them fails the request that triggered it: a
  // send failure is only logged. Links start with Cfg.PublicURL without its
  // trailing "/".
  void sendNotice(const std::string& to, const std::string& subject, const std::string& body);
  // To the account's address: the sign-in link when the address is
  // confirmed, else a new confirmation link (a 7-day EmailVerifyToken; when
  // it cannot be stored nothing is sent). A non-blank note is quoted.
  void notifyApproved(const std::string& note, const model::User& u);
  void notifySuspended(const std::string& reason, const model::User& u);
  void notifyDeleted(const std::string& reason, const model::User& u);
  void notifyPasswordResetRequested(const std::string& token, const model::User& u);
  // To the invited address, with the invitation's token in the link.
  void notifyInvited(const std::string& to, const std::string& orgName, const model::OrgInvite& inv);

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
  // The address confirmation of both confirmation routes.
  void confirmEmail(http::ResponseWriter& w, const std::string& token);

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
  // authApproveMembership and authRejectMembership: the path's membership of
  // the path's organisation gets the status.
  void setMembershipStatus(http::ResponseWriter& w, http::Request& r, std::string_view status);

  // Locations and equipment of an organisation.
  void createLocation(http::ResponseWriter& w, http::Request& r);
  void listLocations(http::ResponseWriter& w, http::Request& r);
  void updateLocation(http::ResponseWriter& w, http::Request& r);
  void deleteLocation(http::ResponseWriter& w, http::Request& r);
  void createEquipment(http::ResponseWriter& w, http::Request& r);
  void listEquipment(http::ResponseWriter& w, http::Request& r);
  void updateEquipment(http::ResponseWriter& w, http::Request& r);
  void deleteEquipment(http::ResponseWriter& w, http::Request& r);
  // The path's location / equipment record of the organisation, or the 404
  // answer written and nothing.
  std::optional<model::Location> orgLocation(http::ResponseWriter& w, http::Request& r, const std::string& orgID);
  std::optional<model::Equipment> orgEquipment(http::ResponseWriter& w, http::Request& r, const std::string& orgID);

  // Version-1 console and node API.
  // ---- the node protocol ----
#include "api/v1_node_protocol.inc"

  // ---- screen manifests and assignment resolution ----
#include "api/v1_screen_manifest.inc"

  // ---- assignments ----
#include "api/v1_assignments.inc"

  // ---- schedule conflicts and the schedule ticker ----
#include "api/v1_schedule_ticker.inc"

  // ---- screen claims ----
#include "api/v1_claims.inc"

  // ---- console identity, nodes and zones ----
#include "api/v1_console_nodes.inc"

  // ---- content upload, review and moderation ----
#include "api/v1_content.inc"

  // ---- direct uploads to object storage ----
#include "api/v1_direct_uploads.inc"

  // ---- playlists and publishing ----
#include "api/v1_playlists.inc"

  // ---- screens and organisation zones ----
#include "api/v1_screens.inc"

  // ---- screen groups and slots ----
#include "api/v1_groups.inc"

  // ---- gallery items and wall tiles ----
#include "api/v1_gallery_tiles.inc"

  // Version-2 API over the domain service.
  // ---- version-2 guards, error answers and route registration ----
#include "api/v2_domain_frame.inc"

  // ---- display manifest, heartbeat and zone status ----
#include "api/v2_domain_display.inc"

  // ---- sites, zones, canvas and displays ----
#include "api/v2_domain_sites.inc"

  // ---- programs and media ----
#include "api/v2_domain_programs.inc"

  // ---- schedule, default program and now-playing ----
#include "api/v2_domain_schedule.inc"

  // ---- organisation settings ----
#include "api/v2_domain_settings.inc"

  // ---- kiosk endpoints ----
#include "api/v2_domain_kiosk.inc"

  // ---- display and relay-box control streams ----
#include "api/v2_domain_streams.inc"

  // ---- operator jobs ----
#include "api/v2_domain_jobs.inc"

  // ---- display and relay-box pairing ----
#include "api/v2_domain_pairing.inc"

  // ---- relay-box management and relay-facing endpoints ----
#include "api/v2_domain_halvo.inc"

  // Platform administration.
  void platformListUsers(http::ResponseWriter& w, http::Request& r);
  void platformApproveUser(http::ResponseWriter& w, http::Request& r);
  void platformSuspendUser(http::ResponseWriter& w, http::Request& r);
  void platformDeleteUser(http::ResponseWriter& w, http::Request& r);
  void platformListOrgs(http::ResponseWriter& w, http::Request& r);
  void platformApproveOrg(http::ResponseWriter& w, http::Request& r);
  void platformRejectOrg(http::ResponseWriter& w, http::Request& r);
  // platformApproveOrg and platformRejectOrg: the path's organisation gets
  // the status.
  void setOrgStatus(http::ResponseWriter& w, http::Request& r, std::string_view status);
  // The optional {"note", "reason"} body of the decisions, each cut to its
  // first 500 bytes (at a character boundary); empty when the body is missing
  // or does not decode.
  struct Notice {
    std::string note, reason;
  };
  Notice readNotice(http::Request& r);
  // The trimmed reason; nothing (after answering 400) when it is empty.
  std::optional<std::string> readReason(http::ResponseWriter& w, http::Request& r);

  // Every `every` (first sweep one interval after start), while there is a
  // domain service, marks job targets whose job has expired undelivered;
  // failures are only logged. Returns when stop is requested.
  void RunJobExpirySweeper(std::stop_token stop, std::chrono::milliseconds every = std::chrono::seconds(60));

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

  // System routes.
  void systemHealth(http::ResponseWriter& w, http::Request& r);
  void systemReady(http::ResponseWriter& w, http::Request& r);
  void systemTime(http::ResponseWriter& w, http::Request& r);

 private:
  // Registers the version-1 routes in their order, then the version-2 routes.
  void registerRouteTable(http::Router& router);
};

// Sets "Content-Type: application/json", writes the status and the encoded
// value followed by a newline.
void writeJSON(http::ResponseWriter& w, int status, const json::Value& v);
template <class T>
  requires(!std::is_same_v<std::decay_t<T>, json::Value>)
void writeJSON(http::ResponseWriter& w, int status, const T& v) {
  writeJSON(w, status, json::Value(v));
}
// writeJSON of {"error": message}.
void writeErr(http::ResponseWriter& w, int status, std::string_view message);

// Decodes the request's JSON body into T. A body that does not decode (empty,
// malformed, a member of the wrong type, or beyond the JSON bound) is
// answered 400 "invalid JSON body" and gives nothing; text holding U+0000 is
// answered 400 "invalid JSON body: text must not contain U+0000".
template <class T>
std::optional<T> readJSON(http::ResponseWriter& w, http::Request& r) {
  try {
    return json::decodeBody<T>(r.readBody());
  } catch (const json::NulInText& e) {
    writeErr(w, 400, e.what());
    return std::nullopt;
  } catch (const json::InvalidBody&) {
  } catch (const http::BodyError&) {
  }
  writeErr(w, 400, "invalid JSON body");
  return std::nullopt;
}

// An integer member of a request body and the values the column that keeps
// it holds.
struct IntRange {
  std::string_view member;
  std::int64_t min;
  std::int64_t max;
};
inline constexpr std::int64_t kInt32Min = -2147483648LL;
inline constexpr std::int64_t kInt32Max = 2147483647LL;
// Whether every listed member of the body that is a whole number lies in its
// range; else answers 400 "<member> must be between <min> and <max>" for the
// first one outside it and gives false. Other members and types are left to
// the decoding.
bool intMembersWithin(http::ResponseWriter& w, const json::Value& body, std::initializer_list<IntRange> ranges);

// readJSON, with the listed integer members checked by intMembersWithin
// before the decoding.
template <class T>
std::optional<T> readJSONWithin(http::ResponseWriter& w, http::Request& r, std::initializer_list<IntRange> ranges) {
  json::Value body;
  try {
    body = json::parseBody(r.readBody());
  } catch (const json::NulInText& e) {
    writeErr(w, 400, e.what());
    return std::nullopt;
  } catch (const json::InvalidBody&) {
    writeErr(w, 400, "invalid JSON body");
    return std::nullopt;
  } catch (const http::BodyError&) {
    writeErr(w, 400, "invalid JSON body");
    return std::nullopt;
  }
  if (!intMembersWithin(w, body, ranges)) return std::nullopt;
  try {
    T out{};
    from_json(body, out);
    return out;
  } catch (const json::InvalidBody&) {
  } catch (const nlohmann::json::exception&) {
  }
  writeErr(w, 400, "invalid JSON body");
  return std::nullopt;
}

// Free JSON members of request bodies (a node's "config" and "capabilities")
// nest at most this many levels, the member's own object being the first.
inline constexpr int kMaxFreeFormDepth = 32;

// The message of a caught error, for log lines.
std::string errorText(const std::exception_ptr& e);

// The name a notice greets: the trimmed name, or the e-mail address when
// that is empty.
std::string greetingName(const model::User& u);

// prefix + "_" + 16 lowercase hex digits of 8 random bytes.
std::string newID(std::string_view prefix);
// 48 lowercase hex digits of 24 random bytes.
std::string newSecret();
// 6 characters of "23456789ABCDEFGHJKLMNPQRSTUVWXYZ", each from the low 5
// bits of a random byte.
std::string newFallbackCode();
// n bytes from the system's cryptographic generator (throws on failure).
std::string randomBytes(std::size_t n);

// An instant as RFC 3339 in UTC with up to nine fractional digits.
std::string rfc3339Nano(std::chrono::system_clock::time_point t);

// Lookup tables, fixed at start.
inline const std::set<std::string, std::less<>> assignmentTargetKinds = {"screen", "group", "zone", "location", "org"};
inline const std::map<std::string, int, std::less<>> roleRanks = {{"viewer", 1}, {"editor", 2}, {"admin", 3}};
// The rank of a role; 0 for any other text.
int roleRank(std::string_view role);
inline const std::map<std::string, std::string, std::less<>> uploadExtKinds = {
    {".png", "png"}, {".jpg", "jpeg"}, {".jpeg", "jpeg"}, {".mp4", "mp4"}, {".mov", "mov"}};
inline const std::map<std::string, std::string, std::less<>> kindMIME = {
    {"png", "image/png"}, {"jpeg", "image/jpeg"}, {"mp4", "video/mp4"}, {"mov", "video/quicktime"}};

// Wraps the response writer for the request log: records the status sent
// (200 unless another is written first) and passes flushes and forwarded
// streams through. A forwarded stream reports its end to onStreamEnd with
// the recorded status.
class statusRecorder : public http::ResponseWriter {
 public:
  statusRecorder(http::ResponseWriter& w, std::function<void(int status)> onStreamEnd);

  http::Headers& header() override { return w_.header(); }
  void writeHeader(int status) override;
  void write(std::string_view data) override { w_.write(data); }
  bool canFlush() const override { return w_.canFlush(); }
  void flush() override;
  int status() const override { return w_.status(); }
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
