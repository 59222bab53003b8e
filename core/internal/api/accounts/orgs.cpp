// Organisations: create, read, ask to join; members, roles and invitations
// managed by the organisation's administrators; invitations looked at and
// accepted by the invited person.
#include <chrono>
#include <optional>
#include <string>

#include "api/accounts/notices.hpp"
#include "api/server.hpp"
#include "text/text.hpp"

namespace velora::api {

namespace {

using namespace std::chrono_literals;

constexpr auto kInviteLifetime = 7 * 24h;

struct createOrgRequest {
  std::string Name;
  std::string Timezone;
};
void from_json(const json::Value& j, createOrgRequest& r) {
  json::read(j, "name", r.Name);
  json::read(j, "timezone", r.Timezone);
}

struct setMembershipRoleRequest {
  std::string Role;
};
void from_json(const json::Value& j, setMembershipRoleRequest& r) { json::read(j, "role", r.Role); }

struct inviteMemberRequest {
  std::string Email;
  std::string Role;
};
void from_json(const json::Value& j, inviteMemberRequest& r) {
  json::read(j, "email", r.Email);
  json::read(j, "role", r.Role);
}

bool validRole(std::string_view role) { return role == "admin" || role == "editor" || role == "viewer"; }

// One row of the membership listing: the membership, then the member's name
// and e-mail (empty when the account cannot be read).
json::Value membershipRow(const model::Membership& m, const std::string& name, const std::string& email) {
  json::Value row(m);
  row["name"] = name;
  row["email"] = email;
  return row;
}

}  // namespace

void Server::authGetOrg(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.pathValue("id");
  if (!requireOrgRole(w, r, id, "viewer")) return;
  auto org = store::attempt([&] { return Store->GetOrg(id); });
  if (!org.ok()) return writeErr(w, 404, "organisation not found");
  writeJSON(w, 200, org.value);
}

void Server::authCreateOrg(http::ResponseWriter& w, http::Request& r) {
  auto user = requireUser(w, r);
  if (!user) return;
  auto req = readJSON<createOrgRequest>(w, r);
  if (!req) return;
  if (req->Name.empty()) return writeErr(w, 400, "name is required");

  const timeutil::Instant now = nowFunc();
  model::Organization org;
  org.ID = newID("org");
  org.Name = req->Name;
  org.Plan = "pilot";
  org.Status = "pending";
  org.Timezone = req->Timezone.empty() ? "UTC" : req->Timezone;
  org.CreatedAt = now;
  if (!store::attempt([&] { Store->CreateOrg(org); }).ok()) return writeErr(w, 500, "could not create organisation");

  model::Tenant tenant{org.ID, org.Name, now};
  if (!store::attempt([&] { Store->CreateTenant(tenant); }).ok()) {
    return writeErr(w, 500, "could not create organisation");
  }

  model::Membership m;
  m.ID = newID("mem");
  m.UserID = user->ID;
  m.OrgID = org.ID;
  m.Role = "admin";
  m.Status = "approved";
  m.CreatedAt = now;
  if (!store::attempt([&] { Store->CreateMembership(m); }).ok()) return writeErr(w, 500, "could not create membership");

  json::Value out = json::Value::object();
  out["membership"] = m;
  out["org"] = org;
  writeJSON(w, 201, out);
}

void Server::authJoinOrg(http::ResponseWriter& w, http::Request& r) {
  auto user = requireUser(w, r);
  if (!user) return;
  std::string orgID = r.pathValue("id");
  if (!store::attempt([&] { return Store->GetOrg(orgID); }).ok()) return writeErr(w, 404, "organisation not found");
  if (store::attempt([&] { return Store->GetMembershipByUserOrg(user->ID, orgID); }).ok()) {
    return writeErr(w, 409, "already a member, or a request is already pending");
  }
  model::Membership m;
  m.ID = newID("mem");
  m.UserID = user->ID;
  m.OrgID = orgID;
  m.Role = "viewer";
  m.Status = "pending";
  m.CreatedAt = nowFunc();
  if (!store::attempt([&] { Store->CreateMembership(m); }).ok()) return writeErr(w, 500, "could not create membership");
  json::Value out = json::Value::object();
  out["membership"] = m;
  writeJSON(w, 201, out);
}

void Server::authListMemberships(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "admin")) return;
  std::string status = queryText(r, "status");
  auto list = store::attempt([&] { return Store->ListMembershipsByOrg(orgID, status); });
  if (!list.ok()) return writeErr(w, 500, "could not list memberships");
  json::Value rows = json::Value::array();
  for (const auto& m : list.value) {
    auto u = store::attempt([&] { return Store->GetUser(m.UserID); });
    rows.push_back(membershipRow(m, u.ok() ? u.value.Name : "", u.ok() ? u.value.Email : ""));
  }
  json::Value out = json::Value::object();
  out["memberships"] = std::move(rows);
  writeJSON(w, 200, out);
}

namespace {

// authApproveMembership and authRejectMembership: the path's membership of
// the path's organisation gets the status.
void setMembershipStatus(Server& s, http::ResponseWriter& w, http::Request& r, std::string_view status) {
  std::string orgID = r.pathValue("id");
  if (!s.requireOrgRole(w, r, orgID, "admin")) return;
  auto m = store::attempt([&] { return s.Store->GetMembership(r.pathValue("membershipId")); });
  if (!m.ok() || m.value.OrgID != orgID) return writeErr(w, 404, "membership not found");
  m.value.Status = std::string(status);
  if (!store::attempt([&] { s.Store->UpdateMembership(m.value); }).ok()) {
    return writeErr(w, 500, "could not update membership");
  }
  json::Value out = json::Value::object();
  out["membership"] = m.value;
  writeJSON(w, 200, out);
}

}  // namespace

void Server::authApproveMembership(http::ResponseWriter& w, http::Request& r) { setMembershipStatus(*this, w, r, "approved"); }

void Server::authRejectMembership(http::ResponseWriter& w, http::Request& r) { setMembershipStatus(*this, w, r, "rejected"); }

void Server::authSetMembershipRole(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "admin")) return;
  auto req = readJSON<setMembershipRoleRequest>(w, r);
  if (!req) return;
  if (!validRole(req->Role)) return writeErr(w, 400, "role must be admin, editor or viewer");
  auto m = store::attempt([&] { return Store->GetMembership(r.pathValue("membershipId")); });
  if (!m.ok() || m.value.OrgID != orgID) return writeErr(w, 404, "membership not found");

  // The last approved administrator keeps the role.
  if (m.value.Status == "approved" && m.value.Role == "admin" && req->Role != "admin") {
    auto approved = store::attempt([&] { return Store->ListMembershipsByOrg(orgID, "approved"); });
    if (!approved.ok()) return writeErr(w, 500, "could not check the organisation's admins");
    int others = 0;
    for (const auto& o : approved.value) {
      if (o.Role == "admin" && o.ID != m.value.ID) ++others;
    }
    if (others == 0) {
      return writeErr(w, 400, "this organisation would be left with no admin — make someone else admin first");
    }
  }

  m.value.Role = req->Role;
  if (!store::attempt([&] { Store->UpdateMembership(m.value); }).ok()) {
    return writeErr(w, 500, "could not update membership");
  }
  json::Value out = json::Value::object();
  out["membership"] = m.value;
  writeJSON(w, 200, out);
}

void Server::authInviteMember(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  auto inviter = requireOrgRole(w, r, orgID, "admin");
  if (!inviter) return;
  auto req = readJSON<inviteMemberRequest>(w, r);
  if (!req) return;
  std::string email = text::normalizeEmail(req->Email);
  if (email.find('@') == std::string::npos) return writeErr(w, 400, "a valid email is required");
  if (!validRole(req->Role)) return writeErr(w, 400, "role must be admin, editor or viewer");
  auto org = store::attempt([&] { return Store->GetOrg(orgID); });
  if (!org.ok()) return writeErr(w, 404, "organisation not found");

  const timeutil::Instant now = nowFunc();
  model::OrgInvite inv;
  inv.ID = newID("invite");
  inv.Token = newSecret();
  inv.OrgID = orgID;
  inv.Email = email;
  inv.Role = req->Role;
  inv.InvitedBy = inviter->ID;
  inv.ExpiresAt = now + kInviteLifetime;
  inv.CreatedAt = now;
  if (!store::attempt([&] { Store->CreateOrgInvite(inv); }).ok()) return writeErr(w, 500, "could not create the invite");

  accounts::notifyInvited(*this, inv.Email, org.value.Name, inv);

  json::Value out = json::Value::object();
  out["invite"] = inv;
  writeJSON(w, 201, out);
}

void Server::authListInvites(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "admin")) return;
  auto list = store::attempt([&] { return Store->ListOrgInvitesByOrg(orgID); });
  if (!list.ok()) return writeErr(w, 500, "could not list invites");
  const timeutil::Instant now = nowFunc();
  json::Value invites = json::Value::array();
  for (const auto& inv : list.value) {
    if (inv.ExpiresAt > now) invites.push_back(json::Value(inv));
  }
  json::Value out = json::Value::object();
  out["invites"] = std::move(invites);
  writeJSON(w, 200, out);
}

void Server::authRevokeInvite(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "admin")) return;
  auto list = store::attempt([&] { return Store->ListOrgInvitesByOrg(orgID); });
  if (!list.ok()) return writeErr(w, 500, "could not revoke the invite");
  std::string inviteID = r.pathValue("inviteId");
  for (const auto& inv : list.value) {
    if (inv.ID != inviteID) continue;
    if (!store::attempt([&] { Store->DeleteOrgInvite(inv.ID); }).ok()) {
      return writeErr(w, 500, "could not revoke the invite");
    }
    w.writeHeader(204);
    return;
  }
  writeErr(w, 404, "invite not found");
}

void Server::authAcceptInvite(http::ResponseWriter& w, http::Request& r) {
  auto user = requireUser(w, r);
  if (!user) return;
  auto inv = store::attempt([&] { return Store->GetOrgInviteByToken(r.pathValue("token")); });
  if (!inv.ok()) return writeErr(w, 400, "invalid or expired invite");
  if (nowFunc() > inv.value.ExpiresAt) {
    store::attempt([&] { Store->DeleteOrgInvite(inv.value.ID); });
    return writeErr(w, 400, "invalid or expired invite");
  }
  if (text::toLower(user->Email) != text::toLower(inv.value.Email)) {
    return writeErr(w, 403, "this invite was sent to " + inv.value.Email + " — sign in as that address to accept it");
  }
  auto org = store::attempt([&] { return Store->GetOrg(inv.value.OrgID); });
  if (!org.ok()) return writeErr(w, 404, "organisation not found");

  auto existing = store::attempt([&] { return Store->GetMembershipByUserOrg(user->ID, org.value.ID); });
  model::Membership m;
  bool written = false;
  if (existing.kind == store::ErrorKind::NotFound) {
    m.ID = newID("mem");
    m.UserID = user->ID;
    m.OrgID = org.value.ID;
    m.Role = inv.value.Role;
    m.Status = "approved";
    m.CreatedAt = nowFunc();
    written = store::attempt([&] { Store->CreateMembership(m); }).ok();
  } else if (existing.ok()) {
    m = existing.value;
    m.Role = inv.value.Role;
    m.Status = "approved";
    written = store::attempt([&] { Store->UpdateMembership(m); }).ok();
  }
  if (!written) return writeErr(w, 500, "could not join the organisation");

  store::attempt([&] { Store->DeleteOrgInvite(inv.value.ID); });
  json::Value out = json::Value::object();
  out["membership"] = m;
  out["organization"] = org.value;
  writeJSON(w, 200, out);
}

void Server::authPreviewInvite(http::ResponseWriter& w, http::Request& r) {
  auto inv = store::attempt([&] { return Store->GetOrgInviteByToken(r.pathValue("token")); });
  if (!inv.ok() || nowFunc() > inv.value.ExpiresAt) return writeErr(w, 404, "invalid or expired invite");
  auto org = store::attempt([&] { return Store->GetOrg(inv.value.OrgID); });
  if (!org.ok()) return writeErr(w, 404, "organisation not found");
  json::Value out = json::Value::object();
  out["email"] = inv.value.Email;
  out["orgName"] = org.value.Name;
  out["role"] = inv.value.Role;
  writeJSON(w, 200, out);
}

}  // namespace velora::api
