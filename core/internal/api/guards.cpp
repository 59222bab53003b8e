// The guards every identified handler starts with, the tenant bridge of the
// organisations and the session cookie.
#include <chrono>
#include <exception>
#include <string>

#include <date/date.h>

#include "api/server.hpp"
#include "auth/auth.hpp"
#include "logging/logging.hpp"
#include "text/text.hpp"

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

// An HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(timeutil::Instant t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.tp);
  return date::format("%a, %d %b %Y %H:%M:%S GMT", secs);
}

}  // namespace

std::optional<model::User> Server::requireUser(http::ResponseWriter& w, http::Request& r) {
  auto sid = r.cookie(kSessionCookie);
  if (!sid || sid->empty()) {
    writeErr(w, 401, "not signed in");
    return std::nullopt;
  }
  auto sess = store::attempt([&] { return Store->GetSession(*sid); });
  if (!sess.ok()) {
    writeErr(w, 401, "session expired or invalid");
    return std::nullopt;
  }
  if (nowFunc() > sess.value.ExpiresAt) {
    store::attempt([&] { Store->DeleteSession(sess.value.ID); });
    writeErr(w, 401, "session expired or invalid");
    return std::nullopt;
  }
  auto user = store::attempt([&] { return Store->GetUser(sess.value.UserID); });
  if (!user.ok()) {
    writeErr(w, 401, "session expired or invalid");
    return std::nullopt;
  }
  if (user.value.Status != "approved") {
    store::attempt([&] { Store->DeleteSession(sess.value.ID); });
    writeErr(w, 401, "this account is not active. Contact Velora support.");
    return std::nullopt;
  }
  return std::move(user.value);
}

std::optional<model::APIKey> Server::requireSessionAdmin(http::ResponseWriter& w, http::Request& r) {
  auto user = requireUser(w, r);
  if (!user) return std::nullopt;
  if (!isSafeMethod(r.method()) && r.header("X-Requested-With") != kConsoleMarker) {
    writeErr(w, 403, "this request must come from the Velora console");
    return std::nullopt;
  }
  auto memberships = store::attempt([&] { return Store->ListMembershipsByUser(user->ID); });
  if (!memberships.ok()) {
    writeErr(w, 500, "could not check your organization");
    return std::nullopt;
  }
  const std::string wanted = r.header("X-Org-ID");
  for (const auto& m : memberships.value) {
    if (m.Status != "approved") continue;
    if (!wanted.empty() && m.OrgID != wanted) continue;
    auto org = store::attempt([&] { return Store->GetOrg(m.OrgID); });
    if (!org.ok() || org.value.Status != "approved") continue;
    std::string role = (m.Role == "editor" || m.Role == "viewer") ? m.Role : "admin";
    if (role == "viewer" && r.method() != "GET" && r.method() != "HEAD") {
      writeErr(w, 403, "view-only access can't make changes");
      return std::nullopt;
    }
    ensureTenantBridge(m.OrgID);
    model::APIKey id;
    id.TenantID = m.OrgID;
    id.Role = role;
    return id;
  }
  writeErr(w, 403, "no approved organization to work in yet");
  return std::nullopt;
}

std::optional<model::APIKey> Server::requireAdmin(http::ResponseWriter& w, http::Request& r,
                                                  std::string_view unavailable) {
  const std::string offered = r.header("X-API-Key");
  if (offered.empty()) return requireSessionAdmin(w, r);
  // A key no record can hold (not UTF-8, or with U+0000) names none; the
  // store is not asked, so its refusal of such text is no store failure.
  store::Result<model::APIKey> key;
  if (text::validUTF8(offered) && offered.find('\0') == std::string::npos) {
    key = store::attempt([&] { return Store->GetAPIKey(offered); });
  } else {
    key.kind = store::ErrorKind::NotFound;
  }
  // A store that cannot answer has not refused the key.
  if (key.kind == store::ErrorKind::Other) {
    writeErr(w, 503, unavailable);
    return std::nullopt;
  }
  // The store finds the key by its value; the constant-time check makes sure
  // the record found is exactly the key offered.
  if (!key.ok() || !auth::secretMatches(key.value.Key, offered)) {
    writeErr(w, 401, "invalid API key");
    return std::nullopt;
  }
  if (key.value.Role == "viewer" && r.method() != "GET") {
    writeErr(w, 403, "viewer key is read-only");
    return std::nullopt;
  }
  ensureTenantBridge(key.value.TenantID);
  return std::move(key.value);
}

std::optional<model::User> Server::requirePlatformAdmin(http::ResponseWriter& w, http::Request& r) {
  auto user = requireUser(w, r);
  if (!user) return std::nullopt;
  if (!user->IsPlatformAdmin) {
    writeErr(w, 403, "platform admin only");
    return std::nullopt;
  }
  return user;
}

std::optional<model::User> Server::requireOrgRole(http::ResponseWriter& w, http::Request& r, std::string_view orgID,
                                                  std::string_view minRole) {
  auto user = requireUser(w, r);
  if (!user) return std::nullopt;
  if (user->IsPlatformAdmin) {
    // A platform administrator needs no membership, so the organisation may
    // not exist: nothing is read or written under an organisation of none.
    auto org = store::attempt([&] { return Store->GetOrg(std::string(orgID)); });
    if (org.kind == store::ErrorKind::NotFound) {
      writeErr(w, 404, "organisation not found");
      return std::nullopt;
    }
    if (!org.ok()) {
      writeErr(w, 500, "could not check the organisation");
      return std::nullopt;
    }
  } else {
    auto m = store::attempt([&] { return Store->GetMembershipByUserOrg(user->ID, std::string(orgID)); });
    if (!m.ok() || m.value.Status != "approved") {
      writeErr(w, 403, "not a member of this organisation");
      return std::nullopt;
    }
    if (roleRank(m.value.Role) < roleRank(minRole)) {
      writeErr(w, 403, "insufficient role");
      return std::nullopt;
    }
  }
  // The organisation's records hang off its tenant, as with the key guards.
  ensureTenantBridge(orgID);
  return user;
}

std::optional<model::Node> Server::requireNode(http::ResponseWriter& w, http::Request& r, std::string_view nodeID,
                                               std::optional<std::int64_t>* manifestCounter) {
  std::string id(nodeID);
  if (id.empty()) id = r.queryValue("nodeId");
  std::string key = r.header("X-Node-Key");
  if (key.empty()) key = r.queryValue("nodeKey");
  if (id.empty() || key.empty()) {
    writeErr(w, 401, "missing node credentials");
    return std::nullopt;
  }
  std::string tenant = r.header("X-Tenant-Id");
  if (tenant.empty()) tenant = r.queryValue("tenantId");
  auto node = store::attempt([&] {
    if (manifestCounter == nullptr) return tenant.empty() ? Store->GetNodeByID(id) : Store->GetNode(tenant, id);
    store::Store::CountedNode c = Store->GetNodeCounted(tenant, id);
    *manifestCounter = c.counter;
    return std::move(c.node);
  });
  if (!node.ok()) {
    writeErr(w, 401, "unknown node");
    return std::nullopt;
  }
  if (!auth::secretMatches(node.value.Key, key)) {
    writeErr(w, 401, "bad node key");
    return std::nullopt;
  }
  if (!node.value.Enabled) {
    writeErr(w, 403, "node disabled");
    return std::nullopt;
  }
  return std::move(node.value);
}

void Server::ensureTenantBridge(std::string_view orgID) {
  const std::string id(orgID);
  if (store::attempt([&] { return Store->GetTenant(id); }).ok()) return;
  auto org = store::attempt([&] { return Store->GetOrg(id); });
  if (!org.ok()) return;
  model::Tenant t;
  t.ID = org.value.ID;
  t.Name = org.value.Name;
  t.CreatedAt = org.value.CreatedAt;
  try {
    Store->CreateTenant(t);
  } catch (const std::exception& e) {
    logging::info("ensureTenantBridge: could not backfill tenant for org {}: {}", id, e.what());
  }
}

void Server::setSessionCookie(http::ResponseWriter& w, http::Request& r, const std::string& sessionID,
                              timeutil::Instant expires) {
  w.header().add("Set-Cookie", std::string(kSessionCookie) + "=" + sessionID + "; Path=/; Expires=" + httpDate(expires) +
                                   cookieFlags(r));
}

void Server::clearSessionCookie(http::ResponseWriter& w, http::Request& r) {
  w.header().add("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0" + cookieFlags(r));
}

}  // namespace velora::api
