// Organisations: create, read, ask to join; members, roles and invitations
// managed by the organisation's administrators; invitations looked at and
// accepted by the invited person.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "api/accounts/orgs.hpp"

#include "api/answers.hpp"
#include "api/support.hpp"
#include "json/json.hpp"
#include "store/store.hpp"
#include "text/text.hpp"

namespace velora::api::accounts {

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

Organisations::Organisations(std::shared_ptr<store::Store> store, Notices notices,
                             std::function<timeutil::Instant()> now)
    : store_(std::move(store)), notices_(std::move(notices)), now_(std::move(now)) {}

std::vector<Route> Organisations::routes() {
  return {
      VELORA_ROUTE("POST /api/v1/orgs", Organisations, authCreateOrg, Guard::session),
      VELORA_ROUTE("GET /api/v1/orgs/{id}", Organisations, authGetOrg, Guard::orgViewer),
      VELORA_ROUTE("POST /api/v1/orgs/{id}/join", Organisations, authJoinOrg, Guard::session),
      VELORA_ROUTE("GET /api/v1/orgs/{id}/memberships", Organisations, authListMemberships, Guard::orgAdmin),
      VELORA_ROUTE("POST /api/v1/orgs/{id}/memberships/{membershipId}/approve", Organisations, authApproveMembership,
                   Guard::orgAdmin),
      VELORA_ROUTE("POST /api/v1/orgs/{id}/memberships/{membershipId}/reject", Organisations, authRejectMembership,
                   Guard::orgAdmin),
      VELORA_ROUTE("PUT /api/v1/orgs/{id}/memberships/{membershipId}/role", Organisations, authSetMembershipRole,
                   Guard::orgAdmin),
      VELORA_ROUTE("POST /api/v1/orgs/{id}/invite", Organisations, authInviteMember, Guard::orgAdmin),
      VELORA_ROUTE("GET /api/v1/orgs/{id}/invites", Organisations, authListInvites, Guard::orgAdmin),
      VELORA_ROUTE("DELETE /api/v1/orgs/{id}/invites/{inviteId}", Organisations, authRevokeInvite, Guard::orgAdmin),
      VELORA_ROUTE("POST /api/v1/invites/{token}/accept", Organisations, authAcceptInvite, Guard::session),
      VELORA_ROUTE("GET /api/v1/invites/{token}", Organisations, authPreviewInvite, Guard::none),
  };
}

void Organisations::authGetOrg(http::ResponseWriter& w, http::Request&, const Caller& c) {
  auto org = store::attempt([&] { return store_->GetOrg(c.OrgID); });
  if (!org.ok()) return writeErr(w, 404, "organisation not found");
  writeJSON(w, 200, org.value);
}

void Organisations::authCreateOrg(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const model::User& user = *c.User;
  auto req = readJSON<createOrgRequest>(w, r);
  if (!req) return;
  if (req->Name.empty()) return writeErr(w, 400, "name is required");

  const timeutil::Instant now = now_();
  model::Organization org;
  org.ID = newID("org");
  org.Name = req->Name;
  org.Plan = "pilot";
  org.Status = "pending";
  org.Timezone = req->Timezone.empty() ? "UTC" : req->Timezone;
  org.CreatedAt = now;
  if (!store::attempt([&] { store_->CreateOrg(org); }).ok()) return writeErr(w, 500, "could not create organisation");

  model::Tenant tenant{org.ID, org.Name, now};
  if (!store::attempt([&] { store_->CreateTenant(tenant); }).ok()) {
    return writeErr(w, 500, "could not create organisation");
  }

  model::Membership m;
  m.ID = newID("mem");
  m.UserID = user.ID;
  m.OrgID = org.ID;
  m.Role = "admin";
  m.Status = "approved";
  m.CreatedAt = now;
  if (!store::attempt([&] { store_->CreateMembership(m); }).ok()) {
    return writeErr(w, 500, "could not create membership");
  }

  json::Value out = json::Value::object();
  out["membership"] = m;
  out["org"] = org;
  writeJSON(w, 201, out);
}

void Organisations::authJoinOrg(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const model::User& user = *c.User;
  std::string orgID = r.pathValue("id");
  if (!store::attempt([&] { return store_->GetOrg(orgID); }).ok()) return writeErr(w, 404, "organisation not found");
  if (store::attempt([&] { return store_->GetMembershipByUserOrg(user.ID, orgID); }).ok()) {
    return writeErr(w, 409, "already a member, or a request is already pending");
  }
  model::Membership m;
  m.ID = newID("mem");
  m.UserID = user.ID;
  m.OrgID = orgID;
  m.Role = "viewer";
  m.Status = "pending";
  m.CreatedAt = now_();
  if (!store::attempt([&] { store_->CreateMembership(m); }).ok()) {
    return writeErr(w, 500, "could not create membership");
  }
  json::Value out = json::Value::object();
  out["membership"] = m;
  writeJSON(w, 201, out);
}

void Organisations::authListMemberships(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  std::string status = queryText(r, "status");
  auto list = store::attempt([&] { return store_->ListMembershipsByOrg(orgID, status); });
  if (!list.ok()) return writeErr(w, 500, "could not list memberships");
  json::Value rows = json::Value::array();
  for (const auto& m : list.value) {
    auto u = store::attempt([&] { return store_->GetUser(m.UserID); });
    rows.push_back(membershipRow(m, u.ok() ? u.value.Name : "", u.ok() ? u.value.Email : ""));
  }
  json::Value out = json::Value::object();
  out["memberships"] = std::move(rows);
  writeJSON(w, 200, out);
}

void Organisations::setMembershipStatus(http::ResponseWriter& w, http::Request& r, const Caller& c,
                                        std::string_view status) {
  const std::string& orgID = c.OrgID;
  auto m = store::attempt([&] { return store_->GetMembership(r.pathValue("membershipId")); });
  if (!m.ok() || m.value.OrgID != orgID) return writeErr(w, 404, "membership not found");
  m.value.Status = std::string(status);
  if (!store::attempt([&] { store_->UpdateMembership(m.value); }).ok()) {
    return writeErr(w, 500, "could not update membership");
  }
  json::Value out = json::Value::object();
  out["membership"] = m.value;
  writeJSON(w, 200, out);
}

void Organisations::authApproveMembership(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  setMembershipStatus(w, r, c, "approved");
}

void Organisations::authRejectMembership(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  setMembershipStatus(w, r, c, "rejected");
}

void Organisations::authSetMembershipRole(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  auto req = readJSON<setMembershipRoleRequest>(w, r);
  if (!req) return;
  if (!validRole(req->Role)) return writeErr(w, 400, "role must be admin, editor or viewer");
  auto m = store::attempt([&] { return store_->GetMembership(r.pathValue("membershipId")); });
  if (!m.ok() || m.value.OrgID != orgID) return writeErr(w, 404, "membership not found");

  // The last approved administrator keeps the role.
  if (m.value.Status == "approved" && m.value.Role == "admin" && req->Role != "admin") {
    auto approved = store::attempt([&] { return store_->ListMembershipsByOrg(orgID, "approved"); });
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
  if (!store::attempt([&] { store_->UpdateMembership(m.value); }).ok()) {
    return writeErr(w, 500, "could not update membership");
  }
  json::Value out = json::Value::object();
  out["membership"] = m.value;
  writeJSON(w, 200, out);
}

void Organisations::authInviteMember(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  const model::User& inviter = *c.User;
  auto req = readJSON<inviteMemberRequest>(w, r);
  if (!req) return;
  std::string email = text::normalizeEmail(req->Email);
  if (email.find('@') == std::string::npos) return writeErr(w, 400, "a valid email is required");
  if (!validRole(req->Role)) return writeErr(w, 400, "role must be admin, editor or viewer");
  auto org = store::attempt([&] { return store_->GetOrg(orgID); });
  if (!org.ok()) return writeErr(w, 404, "organisation not found");

  const timeutil::Instant now = now_();
  model::OrgInvite inv;
  inv.ID = newID("invite");
  inv.Token = newSecret();
  inv.OrgID = orgID;
  inv.Email = email;
  inv.Role = req->Role;
  inv.InvitedBy = inviter.ID;
  inv.ExpiresAt = now + kInviteLifetime;
  inv.CreatedAt = now;
  if (!store::attempt([&] { store_->CreateOrgInvite(inv); }).ok()) {
    return writeErr(w, 500, "could not create the invite");
  }

  notices_.notifyInvited(inv.Email, org.value.Name, inv);

  json::Value out = json::Value::object();
  out["invite"] = inv;
  writeJSON(w, 201, out);
}

void Organisations::authListInvites(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  auto list = store::attempt([&] { return store_->ListOrgInvitesByOrg(orgID); });
  if (!list.ok()) return writeErr(w, 500, "could not list invites");
  const timeutil::Instant now = now_();
  json::Value invites = json::Value::array();
  for (const auto& inv : list.value) {
    if (inv.ExpiresAt > now) invites.push_back(json::Value(inv));
  }
  json::Value out = json::Value::object();
  out["invites"] = std::move(invites);
  writeJSON(w, 200, out);
}

void Organisations::authRevokeInvite(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  auto list = store::attempt([&] { return store_->ListOrgInvitesByOrg(orgID); });
  if (!list.ok()) return writeErr(w, 500, "could not revoke the invite");
  std::string inviteID = r.pathValue("inviteId");
  for (const auto& inv : list.value) {
    if (inv.ID != inviteID) continue;
    if (!store::attempt([&] { store_->DeleteOrgInvite(inv.ID); }).ok()) {
      return writeErr(w, 500, "could not revoke the invite");
    }
    w.writeHeader(204);
    return;
  }
  writeErr(w, 404, "invite not found");
}

void Organisations::authAcceptInvite(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const model::User& user = *c.User;
  auto inv = store::attempt([&] { return store_->GetOrgInviteByToken(r.pathValue("token")); });
  if (!inv.ok()) return writeErr(w, 400, "invalid or expired invite");
  if (now_() > inv.value.ExpiresAt) {
    store::attempt([&] { store_->DeleteOrgInvite(inv.value.ID); });
    return writeErr(w, 400, "invalid or expired invite");
  }
  if (text::toLower(user.Email) != text::toLower(inv.value.Email)) {
    return writeErr(w, 403, "this invite was sent to " + inv.value.Email + " — sign in as that address to accept it");
  }
  auto org = store::attempt([&] { return store_->GetOrg(inv.value.OrgID); });
  if (!org.ok()) return writeErr(w, 404, "organisation not found");

  auto existing = store::attempt([&] { return store_->GetMembershipByUserOrg(user.ID, org.value.ID); });
  model::Membership m;
  bool written = false;
  if (existing.kind == store::ErrorKind::NotFound) {
    m.ID = newID("mem");
    m.UserID = user.ID;
    m.OrgID = org.value.ID;
    m.Role = inv.value.Role;
    m.Status = "approved";
    m.CreatedAt = now_();
    written = store::attempt([&] { store_->CreateMembership(m); }).ok();
  } else if (existing.ok()) {
    m = existing.value;
    m.Role = inv.value.Role;
    m.Status = "approved";
    written = store::attempt([&] { store_->UpdateMembership(m); }).ok();
  }
  if (!written) return writeErr(w, 500, "could not join the organisation");

  store::attempt([&] { store_->DeleteOrgInvite(inv.value.ID); });
  json::Value out = json::Value::object();
  out["membership"] = m;
  out["organization"] = org.value;
  writeJSON(w, 200, out);
}

void Organisations::authPreviewInvite(http::ResponseWriter& w, http::Request& r, const Caller&) {
  auto inv = store::attempt([&] { return store_->GetOrgInviteByToken(r.pathValue("token")); });
  if (!inv.ok() || now_() > inv.value.ExpiresAt) return writeErr(w, 404, "invalid or expired invite");
  auto org = store::attempt([&] { return store_->GetOrg(inv.value.OrgID); });
  if (!org.ok()) return writeErr(w, 404, "organisation not found");
  json::Value out = json::Value::object();
  out["email"] = inv.value.Email;
  out["orgName"] = org.value.Name;
  out["role"] = inv.value.Role;
  writeJSON(w, 200, out);
}

}  // namespace velora::api::accounts
