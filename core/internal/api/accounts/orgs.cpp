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
#include "json/record.hpp"
#include "store/store.hpp"
#include "text/text.hpp"

namespace velora::api::accounts {

namespace {

using namespace std::chrono_literals;

// Answers the organisation routes. Store calls run inside store::attempt; a failed result is
// turned into an answer and ends the handler. A membership ties a user to an organisation with a
// role and a status: a creator starts as approved admin, someone asking to join as pending viewer,
// and someone accepting an invitation as approved with its role. Handlers for administrators take
// the organisation from the caller and treat records of another one as missing. An invitation is
// stored, then mailed, may be previewed by its token without a session, and is deleted once
// accepted.
constexpr auto kInviteLifetime = 7 * 24h;

struct createOrgRequest {
  std::string Name;
  std::string Timezone;
};
VELORA_JSON_READER(createOrgRequest, field("name", &R::Name), field("timezone", &R::Timezone))

struct setMembershipRoleRequest {
  std::string Role;
};
VELORA_JSON_READER(setMembershipRoleRequest, field("role", &R::Role))

struct inviteMemberRequest {
  std::string Email;
  std::string Role;
};
VELORA_JSON_READER(inviteMemberRequest, field("email", &R::Email), field("role", &R::Role))

bool validRole(std::string_view role) { return role == "admin" || role == "editor" || role == "viewer"; }

// One row of the membership listing: the membership, then the member's name
// and e-mail (empty when the account cannot be read).
json::Value membershipRow(const model::Membership& m, const std::string& name, const std::string& email) {
  // Starts from the membership's own JSON, so the name and e-mail stand beside its fields and not
  // in a nested object.
  json::Value row(m);
  row["name"] = name;
  row["email"] = email;
  return row;
}

constexpr std::string_view kNoOrg = "organisation not found";
// Used for an expired invitation in both the preview and the acceptance, so the two show the same
// words.
constexpr std::string_view kBadInvite = "invalid or expired invite";
constexpr std::string_view kJoinFailed = "could not join the organisation";
// Shared by the reads and writes of the status and role changes, so a membership that vanishes
// between the two gets the same answer as one that never existed.
constexpr FailureTexts kMembership{
    .notFound = "membership not found", .unavailable = kStoreUnavailable, .other = "could not update membership"};

}  // namespace

Organisations::Organisations(std::shared_ptr<store::Store> store, Notices notices,
                             std::function<timeutil::Instant()> now)
    : store_(std::move(store)), notices_(std::move(notices)), now_(std::move(now)) {}

// The handlers rely on the guard named here: those for a session read c.User without a null check,
// and those for a viewer or admin take c.OrgID as already checked. Changing a guard means checking
// what its handler reads from the caller. Joining needs only a session, since the person has no
// role in the organisation yet.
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
  if (storeFailed(w, org,
                  {.notFound = kNoOrg, .unavailable = kStoreUnavailable, .other = "could not read organisation"}))
    return;
  writeJSON(w, 200, org.value);
}

// Writes the organisation first, because the tenant and the membership both carry its ID. Each
// failure is answered at once and stops the steps after it.
void Organisations::authCreateOrg(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const model::User& user = *c.User;
  auto req = readJSON<createOrgRequest>(w, r);
  // readJSON has already answered a body it could not read, so writing a second answer here would
  // be wrong.
  if (!req) return;
  if (req->Name.empty()) return refuse(w, RefusalKind::BadInput, "name is required");

  // One reading of the clock, so the three records carry the same time.
  const timeutil::Instant now = now_();
  model::Organization org;
  org.ID = newID("org");
  org.Name = req->Name;
  org.Plan = "pilot";
  // The organisation itself waits as pending, although its creator's membership below is approved
  // at once.
  org.Status = "pending";
  org.Timezone = req->Timezone.empty() ? "UTC" : req->Timezone;
  org.CreatedAt = now;
  auto created = store::attempt([&] { store_->CreateOrg(org); });
  if (storeFailed(w, created, {.unavailable = kStoreUnavailable, .other = "could not create organisation"})) return;

  // The tenant takes over the organisation's ID and name, so one ID finds both records.
  model::Tenant tenant{org.ID, org.Name, now};
  auto bridged = store::attempt([&] { store_->CreateTenant(tenant); });
  if (storeFailed(w, bridged, {.unavailable = kStoreUnavailable, .other = "could not create organisation"})) return;

  model::Membership m;
  m.ID = newID("mem");
  m.UserID = user.ID;
  m.OrgID = org.ID;
  // Someone has to be an approved admin from the start: the routes that approve members or send
  // invitations are open to admins only.
  m.Role = "admin";
  m.Status = "approved";
  m.CreatedAt = now;
  auto joined = store::attempt([&] { store_->CreateMembership(m); });
  if (storeFailed(w, joined, {.unavailable = kStoreUnavailable, .other = "could not create membership"})) return;

  json::Value out = json::Value::object();
  out["membership"] = m;
  out["org"] = org;
  writeJSON(w, 201, out);
}

void Organisations::authJoinOrg(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const model::User& user = *c.User;
  std::string orgID = r.pathValue("id");
  constexpr FailureTexts kJoin{.notFound = kNoOrg,
                               .exists = "already a member, or a request is already pending",
                               .unavailable = kStoreUnavailable,
                               .other = "could not create membership"};
  // Asked first, so that an unknown ID is answered as a missing organisation and not as a failed
  // create.
  auto org = store::attempt([&] { return store_->GetOrg(orgID); });
  if (storeFailed(w, org, kJoin)) return;
  // Here a found record is the refusal and a missing one is the way on. The status is not looked
  // at, so a pending or rejected membership blocks a new request as well.
  auto existing = store::attempt([&] { return store_->GetMembershipByUserOrg(user.ID, orgID); });
  if (existing.ok()) return answerOutcome(w, Outcome::Exists, kJoin);
  // Not found does not count as a failure here; only a lookup that could not be carried out stops
  // the request.
  if (store::failed(existing.kind)) return answerStoreFailure(w, existing.kind, kJoin);
  model::Membership m;
  m.ID = newID("mem");
  m.UserID = user.ID;
  m.OrgID = orgID;
  // The request cannot choose its role: it starts with the weakest one, and an admin can raise it
  // later.
  m.Role = "viewer";
  m.Status = "pending";
  m.CreatedAt = now_();
  auto created = store::attempt([&] { store_->CreateMembership(m); });
  if (storeFailed(w, created, {.unavailable = kStoreUnavailable, .other = kJoin.other})) return;
  json::Value out = json::Value::object();
  out["membership"] = m;
  writeJSON(w, 201, out);
}

void Organisations::authListMemberships(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  // Lets an admin narrow the list, for example to the open requests with ?status=pending.
  std::string status = queryText(r, "status");
  auto list = store::attempt([&] { return store_->ListMembershipsByOrg(orgID, status); });
  if (storeFailed(w, list, {.unavailable = kStoreUnavailable, .other = "could not list memberships"})) return;
  // Begins as an array, so an organisation without matching rows is answered with [] and not null.
  json::Value rows = json::Value::array();
  for (const auto& m : list.value) {
    // A member whose account is gone is listed without a name; one that
    // cannot be read fails the list.
    auto u = store::attempt([&] { return store_->GetUser(m.UserID); });
    if (store::failed(u.kind))
      return answerStoreFailure(w, u.kind, {.unavailable = kStoreUnavailable, .other = "could not list memberships"});
    // The row stays in the list with two empty texts, so an admin can still see and change a
    // membership whose account is gone.
    rows.push_back(membershipRow(m, u.ok() ? u.value.Name : "", u.ok() ? u.value.Email : ""));
  }
  json::Value out = json::Value::object();
  out["memberships"] = std::move(rows);
  writeJSON(w, 200, out);
}

// The common part of approving and rejecting. The former status is not checked, so a rejected
// membership can be approved later and repeating a call gives the same result.
void Organisations::setMembershipStatus(http::ResponseWriter& w, http::Request& r, const Caller& c,
                                        std::string_view status) {
  const std::string& orgID = c.OrgID;
  auto m = store::attempt([&] { return store_->GetMembership(r.pathValue("membershipId")); });
  // The last argument tells whether the record belongs to the caller's organisation; if it does
  // not, the answer is "membership not found", as for an unknown ID.
  if (storeFailed(w, m, kMembership, m.value.OrgID == orgID)) return;
  // Changes the copy that was read and writes it back whole, so the role and the other fields stay
  // as they were read.
  m.value.Status = std::string(status);
  auto saved = store::attempt([&] { store_->UpdateMembership(m.value); });
  // A membership removed since it was read is answered as the read would.
  if (storeFailed(w, saved, kMembership)) return;
  json::Value out = json::Value::object();
  out["membership"] = m.value;
  writeJSON(w, 200, out);
}

void Organisations::authApproveMembership(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  setMembershipStatus(w, r, c, "approved");
}

// The record is kept with its new status and not deleted, so it goes on blocking another request
// to join.
void Organisations::authRejectMembership(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  setMembershipStatus(w, r, c, "rejected");
}

void Organisations::authSetMembershipRole(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  auto req = readJSON<setMembershipRoleRequest>(w, r);
  if (!req) return;
  // Checked before the store is asked, so a wrong role is refused with this text even when the
  // membership does not exist.
  if (!validRole(req->Role)) return refuse(w, RefusalKind::BadInput, "role must be admin, editor or viewer");
  auto m = store::attempt([&] { return store_->GetMembership(r.pathValue("membershipId")); });
  if (storeFailed(w, m, kMembership, m.value.OrgID == orgID)) return;

  // The last approved administrator keeps the role.
  if (m.value.Status == "approved" && m.value.Role == "admin" && req->Role != "admin") {
    // Needed only when an approved admin would lose the role; raising an editor or changing a
    // pending member skips it.
    auto approved = store::attempt([&] { return store_->ListMembershipsByOrg(orgID, "approved"); });
    if (storeFailed(w, approved,
                    {.unavailable = kStoreUnavailable, .other = "could not check the organisation's admins"}))
      return;
    // Counts the approved admins besides this one. With two of them, changing one finds others = 1
    // and goes on; with a single one others stays 0 and the change is refused. A pending admin is
    // not in the list and does not count.
    int others = 0;
    for (const auto& o : approved.value) {
      if (o.Role == "admin" && o.ID != m.value.ID) ++others;
    }
    if (others == 0) {
      return refuse(w, RefusalKind::BadInput,
                    "this organisation would be left with no admin — make someone else admin first");
    }
  }

  m.value.Role = req->Role;
  auto saved = store::attempt([&] { store_->UpdateMembership(m.value); });
  // A membership removed since it was read is answered as the read would.
  if (storeFailed(w, saved, kMembership)) return;
  json::Value out = json::Value::object();
  out["membership"] = m.value;
  writeJSON(w, 200, out);
}

void Organisations::authInviteMember(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  const model::User& inviter = *c.User;
  auto req = readJSON<inviteMemberRequest>(w, r);
  if (!req) return;
  // The normalised form is what gets checked, stored and mailed, so the three cannot differ.
  std::string email = text::normalizeEmail(req->Email);
  if (email.find('@') == std::string::npos) return refuse(w, RefusalKind::BadInput, "a valid email is required");
  if (!validRole(req->Role)) return refuse(w, RefusalKind::BadInput, "role must be admin, editor or viewer");
  // Needed for the organisation's name in the mail, and read before anything is written.
  auto org = store::attempt([&] { return store_->GetOrg(orgID); });
  if (storeFailed(w, org,
                  {.notFound = kNoOrg, .unavailable = kStoreUnavailable, .other = "could not create the invite"}))
    return;

  const timeutil::Instant now = now_();
  model::OrgInvite inv;
  inv.ID = newID("invite");
  // The token goes into the link and finds the invitation again; the ID serves to revoke it.
  inv.Token = newSecret();
  inv.OrgID = orgID;
  inv.Email = email;
  inv.Role = req->Role;
  inv.InvitedBy = inviter.ID;
  // 7 * 24h = 168 hours. The mail promises "seven days" in fixed text, so a new lifetime needs a
  // new text there.
  inv.ExpiresAt = now + kInviteLifetime;
  inv.CreatedAt = now;
  auto created = store::attempt([&] { store_->CreateOrgInvite(inv); });
  if (storeFailed(w, created, {.unavailable = kStoreUnavailable, .other = "could not create the invite"})) return;

  // Sent after the invitation is stored, so the link can be used on arrival. A mail that fails is
  // only logged, and the caller still gets 201.
  notices_.notifyInvited(inv.Email, org.value.Name, inv);

  json::Value out = json::Value::object();
  out["invite"] = inv;
  writeJSON(w, 201, out);
}

void Organisations::authListInvites(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  auto list = store::attempt([&] { return store_->ListOrgInvitesByOrg(orgID); });
  if (storeFailed(w, list, {.unavailable = kStoreUnavailable, .other = "could not list invites"})) return;
  // Read once, so the whole list is judged against the same moment.
  const timeutil::Instant now = now_();
  json::Value invites = json::Value::array();
  for (const auto& inv : list.value) {
    // Expired invitations are only left out of the answer, not deleted; one that expires exactly
    // now is left out too.
    if (inv.ExpiresAt > now) invites.push_back(json::Value(inv));
  }
  json::Value out = json::Value::object();
  out["invites"] = std::move(invites);
  writeJSON(w, 200, out);
}

void Organisations::authRevokeInvite(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  constexpr FailureTexts kRevoke{
      .notFound = "invite not found", .unavailable = kStoreUnavailable, .other = "could not revoke the invite"};
  // Searching the organisation's own list, instead of deleting by ID, makes an invitation of
  // another organisation come out as not found. Expired ones are not filtered here and can still
  // be revoked.
  auto list = store::attempt([&] { return store_->ListOrgInvitesByOrg(orgID); });
  if (storeFailed(w, list, {.unavailable = kStoreUnavailable, .other = kRevoke.other})) return;
  std::string inviteID = r.pathValue("inviteId");
  for (const auto& inv : list.value) {
    if (inv.ID != inviteID) continue;
    auto deleted = store::attempt([&] { store_->DeleteOrgInvite(inv.ID); });
    if (storeFailed(w, deleted, {.unavailable = kStoreUnavailable, .other = kRevoke.other})) return;
    w.writeHeader(204);
    // The invitation is found and answered; going on would reach the not-found answer below.
    return;
  }
  answerOutcome(w, Outcome::NotFound, kRevoke);
}

void Organisations::authAcceptInvite(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const model::User& user = *c.User;
  constexpr FailureTexts kInvite{.invalid = kBadInvite, .unavailable = kStoreUnavailable, .other = kJoinFailed};
  auto inv = store::attempt([&] { return store_->GetOrgInviteByToken(r.pathValue("token")); });
  if (storeFailed(w, inv, kInvite)) return;
  // The moment of expiry itself still counts as valid: an invitation that ends at 12:00:00 is
  // refused only after that.
  if (now_() > inv.value.ExpiresAt) {
    // The result is ignored on purpose: the invitation is refused whether or not this removal
    // succeeds.
    store::attempt([&] { store_->DeleteOrgInvite(inv.value.ID); });
    return answerOutcome(w, Outcome::Invalid, kInvite);
  }
  if (text::toLower(user.Email) != text::toLower(inv.value.Email)) {
    return refuse(w, RefusalKind::Forbidden,
                  "this invite was sent to " + inv.value.Email + " — sign in as that address to accept it");
  }
  auto org = store::attempt([&] { return store_->GetOrg(inv.value.OrgID); });
  if (storeFailed(w, org, {.notFound = kNoOrg, .unavailable = kStoreUnavailable, .other = kJoinFailed})) return;

  // Decides between a new membership and changing the one the person already has, which keeps a
  // second record for the same organisation from being made here.
  auto existing = store::attempt([&] { return store_->GetMembershipByUserOrg(user.ID, org.value.ID); });
  if (store::failed(existing.kind))
    return answerStoreFailure(w, existing.kind, {.unavailable = kStoreUnavailable, .other = kJoinFailed});
  model::Membership m;
  store::Result<void> written;
  // Starts as a failure, so the handler cannot answer success when neither branch below has
  // written anything.
  written.kind = store::ErrorKind::Other;  // no write was made
  if (existing.kind == store::ErrorKind::NotFound) {
    m.ID = newID("mem");
    m.UserID = user.ID;
    m.OrgID = org.value.ID;
    m.Role = inv.value.Role;
    m.Status = "approved";
    m.CreatedAt = now_();
    written = store::attempt([&] { store_->CreateMembership(m); });
  } else if (existing.ok()) {
    // Keeps the ID and creation time and replaces only role and status: a pending viewer who
    // accepts an editor invitation becomes an approved editor, with no further approval.
    m = existing.value;
    m.Role = inv.value.Role;
    m.Status = "approved";
    written = store::attempt([&] { store_->UpdateMembership(m); });
  }
  if (storeFailed(w, written, {.unavailable = kStoreUnavailable, .other = kJoinFailed})) return;

  // Deleted only after the membership is saved, so a failed write leaves the invitation usable for
  // another try. The result is ignored because the person has already joined by then.
  store::attempt([&] { store_->DeleteOrgInvite(inv.value.ID); });
  json::Value out = json::Value::object();
  out["membership"] = m;
  out["organization"] = org.value;
  writeJSON(w, 200, out);
}

// Works without a session, so that someone without an account can see what the link is for. The
// token is the only key, and the answer is limited to the e-mail, the organisation's name and the
// role.
void Organisations::authPreviewInvite(http::ResponseWriter& w, http::Request& r, const Caller&) {
  constexpr std::string_view kFailed = "could not read the invite";
  auto inv = store::attempt([&] { return store_->GetOrgInviteByToken(r.pathValue("token")); });
  // The last argument turns false after expiry, so an expired invitation is answered like an
  // unknown token. Unlike accepting, looking does not delete it.
  if (storeFailed(w, inv, {.notFound = kBadInvite, .unavailable = kStoreUnavailable, .other = kFailed},
                  !(now_() > inv.value.ExpiresAt)))
    return;
  auto org = store::attempt([&] { return store_->GetOrg(inv.value.OrgID); });
  if (storeFailed(w, org, {.notFound = kNoOrg, .unavailable = kStoreUnavailable, .other = kFailed})) return;
  json::Value out = json::Value::object();
  out["email"] = inv.value.Email;
  out["orgName"] = org.value.Name;
  out["role"] = inv.value.Role;
  writeJSON(w, 200, out);
}

}  // namespace velora::api::accounts
