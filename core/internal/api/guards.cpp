// The guards of the route table, the tenant bridge of the organisations and
// the session cookie.
#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "api/guards.hpp"

#include "api/answers.hpp"
#include "api/server.hpp"
#include "api/v2/unavailable.hpp"
#include "domain/displays_service.hpp"
#include "domain/errors.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/service.hpp"
#include "store/store.hpp"
#include "auth/auth.hpp"
#include "logging/logging.hpp"
#include "text/text.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::api {

namespace {

bool isSafeMethod(const std::string& m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// Secure exactly when the request came over TLS or a proxy says it did
// ("X-Forwarded-Proto" compared exactly).
bool secureRequest(const http::Request& r) { return r.tls() || r.header("X-Forwarded-Proto") == "https"; }

std::string cookieFlags(const http::Request& r) {
  std::string flags = "; HttpOnly";
  if (secureRequest(r)) flags += "; Secure";
  flags += "; SameSite=Lax";
  return flags;
}

// A check whose store read failed other than by the record's absence could
// not be made: the caller is refused nothing and learns that the store
// cannot answer.
void answerCheckFailed(http::ResponseWriter& w, const std::exception_ptr& e) {
  logging::info("guard: store unavailable: {}", errorText(e));
  refuse(w, RefusalKind::Unavailable, kStoreUnavailable);
}

// Whether an identifier from the request is text a record can hold; one
// that is not names no record, so the store is not asked (its refusal of
// such text would be no store failure).
bool storable(const std::string& s) { return text::validUTF8(s) && s.find('\0') == std::string::npos; }

// An HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(timeutil::Instant t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.tp);
  return timeutil::formatSeconds("%a, %d %b %Y %H:%M:%S GMT", secs);
}

}  // namespace

std::optional<model::User> Guards::requireUser(http::ResponseWriter& w, http::Request& r) const {
  auto sid = r.cookie(kSessionCookie);
  if (!sid || sid->empty()) {
    refuse(w, RefusalKind::Unauthorized, "not signed in");
    return std::nullopt;
  }
  if (!storable(*sid)) {
    refuse(w, RefusalKind::Unauthorized, "session expired or invalid");
    return std::nullopt;
  }
  auto sess = store::attempt([&] { return store_->GetSession(*sid); });
  if (store::failed(sess.kind)) {
    answerCheckFailed(w, sess.error);
    return std::nullopt;
  }
  if (!sess.ok()) {
    refuse(w, RefusalKind::Unauthorized, "session expired or invalid");
    return std::nullopt;
  }
  if (now_() > sess.value.ExpiresAt) {
    store::attempt([&] { store_->DeleteSession(sess.value.ID); });
    refuse(w, RefusalKind::Unauthorized, "session expired or invalid");
    return std::nullopt;
  }
  auto user = store::attempt([&] { return store_->GetUser(sess.value.UserID); });
  if (store::failed(user.kind)) {
    answerCheckFailed(w, user.error);
    return std::nullopt;
  }
  if (!user.ok()) {
    refuse(w, RefusalKind::Unauthorized, "session expired or invalid");
    return std::nullopt;
  }
  if (user.value.Status != "approved") {
    store::attempt([&] { store_->DeleteSession(sess.value.ID); });
    refuse(w, RefusalKind::Unauthorized, "this account is not active. Contact Velora support.");
    return std::nullopt;
  }
  return std::move(user.value);
}

std::optional<model::APIKey> Guards::requireSessionAdmin(http::ResponseWriter& w, http::Request& r) const {
  auto user = requireUser(w, r);
  if (!user) return std::nullopt;
  if (!isSafeMethod(r.method()) && r.header("X-Requested-With") != kConsoleMarker) {
    refuse(w, RefusalKind::Forbidden, "this request must come from the Velora console");
    return std::nullopt;
  }
  auto memberships = store::attempt([&] { return store_->ListMembershipsByUser(user->ID); });
  if (!memberships.ok()) {
    answerCheckFailed(w, memberships.error);
    return std::nullopt;
  }
  const std::string wanted = r.header("X-Org-ID");
  for (const auto& m : memberships.value) {
    if (m.Status != "approved") continue;
    if (!wanted.empty() && m.OrgID != wanted) continue;
    // An organisation that is not there is skipped; one that cannot be read
    // may be the one that decides, so nothing is decided without it.
    auto org = store::attempt([&] { return store_->GetOrg(m.OrgID); });
    if (store::failed(org.kind)) {
      answerCheckFailed(w, org.error);
      return std::nullopt;
    }
    if (!org.ok() || org.value.Status != "approved") continue;
    std::string role = (m.Role == "editor" || m.Role == "viewer") ? m.Role : "admin";
    if (role == "viewer" && r.method() != "GET" && r.method() != "HEAD") {
      refuse(w, RefusalKind::Forbidden, "view-only access can't make changes");
      return std::nullopt;
    }
    ensureTenantBridge(m.OrgID);
    model::APIKey id;
    id.TenantID = m.OrgID;
    id.Role = role;
    return id;
  }
  refuse(w, RefusalKind::Forbidden, "no approved organization to work in yet");
  return std::nullopt;
}

std::optional<model::APIKey> Guards::requireAdmin(http::ResponseWriter& w, http::Request& r) const {
  const std::string offered = r.header("X-API-Key");
  if (offered.empty()) return requireSessionAdmin(w, r);
  // A key no record can hold (not UTF-8, or with U+0000) names none; the
  // store is not asked, so its refusal of such text is no store failure.
  store::Result<model::APIKey> key;
  if (storable(offered)) {
    key = store::attempt([&] { return store_->GetAPIKey(offered); });
  } else {
    key.kind = store::ErrorKind::NotFound;
  }
  // A store that cannot answer has not refused the key.
  if (store::failed(key.kind)) {
    answerCheckFailed(w, key.error);
    return std::nullopt;
  }
  // The store finds the key by its value; the constant-time check makes sure
  // the record found is exactly the key offered.
  if (!key.ok() || !auth::secretMatches(key.value.Key, offered)) {
    refuse(w, RefusalKind::Unauthorized, "invalid API key");
    return std::nullopt;
  }
  if (key.value.Role == "viewer" && r.method() != "GET") {
    refuse(w, RefusalKind::Forbidden, "viewer key is read-only");
    return std::nullopt;
  }
  ensureTenantBridge(key.value.TenantID);
  return std::move(key.value);
}

std::optional<model::User> Guards::requirePlatformAdmin(http::ResponseWriter& w, http::Request& r) const {
  auto user = requireUser(w, r);
  if (!user) return std::nullopt;
  if (!user->IsPlatformAdmin) {
    refuse(w, RefusalKind::Forbidden, "platform admin only");
    return std::nullopt;
  }
  return user;
}

std::optional<model::User> Guards::requireOrgRole(http::ResponseWriter& w, http::Request& r, std::string_view orgID,
                                                  std::string_view minRole) const {
  auto user = requireUser(w, r);
  if (!user) return std::nullopt;
  if (user->IsPlatformAdmin) {
    // A platform administrator needs no membership, so the organisation may
    // not exist: nothing is read or written under an organisation of none.
    auto org = store::attempt([&] { return store_->GetOrg(std::string(orgID)); });
    if (org.kind == store::ErrorKind::NotFound) {
      refuse(w, RefusalKind::NotFound, "organisation not found");
      return std::nullopt;
    }
    if (!org.ok()) {
      answerCheckFailed(w, org.error);
      return std::nullopt;
    }
  } else {
    auto m = store::attempt([&] { return store_->GetMembershipByUserOrg(user->ID, std::string(orgID)); });
    if (store::failed(m.kind)) {
      answerCheckFailed(w, m.error);
      return std::nullopt;
    }
    if (!m.ok() || m.value.Status != "approved") {
      refuse(w, RefusalKind::Forbidden, "not a member of this organisation");
      return std::nullopt;
    }
    if (roleRank(m.value.Role) < roleRank(minRole)) {
      refuse(w, RefusalKind::Forbidden, "insufficient role");
      return std::nullopt;
    }
  }
  // The organisation's records hang off its tenant, as with the key guards.
  ensureTenantBridge(orgID);
  return user;
}

std::optional<model::Node> Guards::requireNode(http::ResponseWriter& w, http::Request& r, std::string_view nodeID,
                                               std::optional<std::int64_t>* manifestCounter) const {
  std::string id(nodeID);
  if (id.empty()) id = r.queryValue("nodeId");
  std::string key = r.header("X-Node-Key");
  if (key.empty()) key = r.queryValue("nodeKey");
  if (id.empty() || key.empty()) {
    refuse(w, RefusalKind::Unauthorized, "missing node credentials");
    return std::nullopt;
  }
  std::string tenant = r.header("X-Tenant-Id");
  if (tenant.empty()) tenant = r.queryValue("tenantId");
  // Text no record can hold names no screen; the store is not asked, so its
  // refusal of such text is no store failure.
  if (!text::validUTF8(tenant) || !text::validUTF8(id)) {
    refuse(w, RefusalKind::Unauthorized, "unknown node");
    return std::nullopt;
  }
  auto node = store::attempt([&] {
    if (manifestCounter == nullptr) return tenant.empty() ? store_->GetNodeByID(id) : store_->GetNode(tenant, id);
    store::Store::CountedNode c = store_->GetNodeCounted(tenant, id);
    *manifestCounter = c.counter;
    return std::move(c.node);
  });
  // A store that cannot answer has not refused the screen's key.
  if (store::failed(node.kind)) {
    answerCheckFailed(w, node.error);
    return std::nullopt;
  }
  if (!node.ok()) {
    refuse(w, RefusalKind::Unauthorized, "unknown node");
    return std::nullopt;
  }
  if (!auth::secretMatches(node.value.Key, key)) {
    refuse(w, RefusalKind::Unauthorized, "bad node key");
    return std::nullopt;
  }
  if (!node.value.Enabled) {
    refuse(w, RefusalKind::Forbidden, "node disabled");
    return std::nullopt;
  }
  return std::move(node.value);
}

void Guards::ensureTenantBridge(std::string_view orgID) const {
  const std::string id(orgID);
  if (store::attempt([&] { return store_->GetTenant(id); }).ok()) return;
  auto org = store::attempt([&] { return store_->GetOrg(id); });
  if (!org.ok()) return;
  model::Tenant t;
  t.ID = org.value.ID;
  t.Name = org.value.Name;
  t.CreatedAt = org.value.CreatedAt;
  try {
    store_->CreateTenant(t);
  } catch (const std::exception& e) {
    logging::info("ensureTenantBridge: could not backfill tenant for org {}: {}", id, e.what());
  }
}

void setSessionCookie(http::ResponseWriter& w, const http::Request& r, const std::string& sessionID,
                      timeutil::Instant expires) {
  w.header().add("Set-Cookie", std::string(kSessionCookie) + "=" + sessionID + "; Path=/; Expires=" + httpDate(expires) +
                                   cookieFlags(r));
}

void clearSessionCookie(http::ResponseWriter& w, const http::Request& r) {
  w.header().add("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0" + cookieFlags(r));
}


Guards::Guards(std::shared_ptr<store::Store> store, std::shared_ptr<domain::Service> domain, Clock now)
    : store_(std::move(store)), domain_(std::move(domain)), now_(std::move(now)) {}

std::optional<RelayBox> Guards::requireRelayBox(http::ResponseWriter& w, http::Request& r,
                                                std::string_view deviceID) const {
  if (!domain_) {
    v2::writeDeviceUnavailable(w);
    return std::nullopt;
  }
  try {
    auto d = domain_->relayBoxes()->HalvoDeviceForKey(deviceID, r.header("X-Halvo-Key"));
    return RelayBox{d.ID, d.OrgID, d.ZoneIDs};
  } catch (const domain::Unauthorized&) {
    // Unknown box, wrong key or revoked box alike.
  } catch (const domain::NotFound&) {
    // Gone while it was read.
  } catch (...) {
    answerCheckFailed(w, std::current_exception());
    return std::nullopt;
  }
  refuse(w, RefusalKind::Unauthorized, kBoxKeyRefused);
  return std::nullopt;
}

bool Guards::checkRelayZoneAccess(http::ResponseWriter& w, http::Request& r, std::string_view orgID,
                                  std::string_view zoneID) const {
  const std::string deviceID = r.header("X-Halvo-Device-Id");
  const std::string key = r.header("X-Halvo-Key");
  if (deviceID.empty() && key.empty()) return true;
  std::optional<domain::HalvoDevice> box;
  try {
    if (domain_) box = domain_->relayBoxes()->HalvoDeviceForKey(deviceID, key);
  } catch (const domain::Unauthorized&) {
  } catch (const domain::NotFound&) {
  } catch (...) {
    answerCheckFailed(w, std::current_exception());
    return false;
  }
  if (!box) {
    refuse(w, RefusalKind::Forbidden, kBoxKeyRefused);
    return false;
  }
  if (box->OrgID != orgID) {
    refuse(w, RefusalKind::Forbidden, "this HALVO box does not belong to this organization");
    return false;
  }
  if (std::find(box->ZoneIDs.begin(), box->ZoneIDs.end(), zoneID) == box->ZoneIDs.end()) {
    refuse(w, RefusalKind::Forbidden, kZoneNotServed);
    return false;
  }
  return true;
}

namespace {

// Whether the guard's own check needs the domain service.
bool checkNeedsDomain(Guard g) { return g == Guard::displayKey || g == Guard::kioskKey || g == Guard::relayBox; }

}  // namespace

std::optional<Caller> Guards::admit(const Route& row, http::ResponseWriter& w, http::Request& r) const {
  const bool needsDomain = !row.needsPostgres.empty();
  if (needsDomain && !domain_ && checkNeedsDomain(row.guard)) {
    refuse(w, RefusalKind::Unavailable, row.needsPostgres);
    return std::nullopt;
  }
  auto caller = check(row, w, r);
  if (!caller) return std::nullopt;
  if (needsDomain && !domain_) {
    refuse(w, RefusalKind::Unavailable, row.needsPostgres);
    return std::nullopt;
  }
  return caller;
}

std::optional<Caller> Guards::check(const Route& row, http::ResponseWriter& w, http::Request& r) const {
  Caller c;
  switch (row.guard) {
    case Guard::none:
      return c;
    case Guard::apiKey:
    case Guard::apiKeyNoEditor: {
      auto key = requireAdmin(w, r);
      if (!key) return std::nullopt;
      if (row.guard == Guard::apiKeyNoEditor && key->Role == "editor") {
        refuse(w, RefusalKind::Forbidden, "an editor can't change sites, zones or screens — ask an org admin");
        return std::nullopt;
      }
      c.OrgID = key->TenantID;
      c.Role = key->Role;
      c.Key = std::move(key);
      return c;
    }
    case Guard::session:
      c.User = requireUser(w, r);
      if (!c.User) return std::nullopt;
      return c;
    case Guard::orgViewer:
    case Guard::orgEditor:
    case Guard::orgAdmin: {
      c.OrgID = r.pathValue("id");
      const std::string_view role =
          row.guard == Guard::orgViewer ? "viewer" : row.guard == Guard::orgEditor ? "editor" : "admin";
      c.User = requireOrgRole(w, r, c.OrgID, role);
      if (!c.User) return std::nullopt;
      return c;
    }
    case Guard::platformAdmin:
      c.User = requirePlatformAdmin(w, r);
      if (!c.User) return std::nullopt;
      return c;
    case Guard::nodeKey:
    case Guard::nodeKeyCounted: {
      std::optional<std::int64_t> counter;
      c.Node = requireNode(w, r, r.pathValue("id"), row.guard == Guard::nodeKeyCounted ? &counter : nullptr);
      if (!c.Node) return std::nullopt;
      c.OrgID = c.Node->TenantID;
      c.ManifestCounter = counter;
      return c;
    }
    case Guard::displayKey:
    case Guard::kioskKey: {
      domain::Display d;
      try {
        d = domain_->displays()->DisplayForKey(r.pathValue("displayId"), r.header("X-Display-Key"));
      } catch (const domain::Unauthorized&) {
        // An unknown display and a wrong key look alike.
        refuse(w, RefusalKind::Unauthorized, "unknown or revoked display key");
        return std::nullopt;
      } catch (...) {
        // The key was not refused: the check could not be made.
        answerCheckFailed(w, std::current_exception());
        return std::nullopt;
      }
      if (row.guard == Guard::kioskKey && !d.IsKiosk) {
        refuse(w, RefusalKind::Forbidden, "this display is not set up as a touch kiosk");
        return std::nullopt;
      }
      if (!checkRelayZoneAccess(w, r, d.OrgID, d.ZoneID)) return std::nullopt;
      c.OrgID = d.OrgID;
      c.Display = std::make_shared<const domain::Display>(std::move(d));
      return c;
    }
    case Guard::relayBox:
      c.Box = requireRelayBox(w, r, r.header("X-Halvo-Device-Id"));
      if (!c.Box) return std::nullopt;
      c.OrgID = c.Box->OrgID;
      return c;
  }
  return std::nullopt;
}

Guards Server::guards() const { return Guards(store_, domain_, clock_); }

}  // namespace velora::api
