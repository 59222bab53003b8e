// Platform administration: accounts and organisations of the whole
// installation, reviewed by a platform administrator.
#include <optional>
#include <string>
#include <utility>

#include "api/accounts/platform.hpp"

#include "api/answers.hpp"
#include "api/support.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "store/store.hpp"
#include "text/text.hpp"

namespace velora::api::accounts {

namespace {

// The limit counts bytes, not characters: a note of 300 two-byte letters is 600 bytes long and
// keeps its first 250 letters.
constexpr std::size_t kNoticeTextBytes = 500;

// Holds the texts as decoded, before the cut. It stays inside readNotice, so the handlers only
// ever see the shortened Notice.
struct noticeBody {
  std::string Note;
  std::string Reason;
};
VELORA_JSON_READER(noticeBody, field("note", &R::Note), field("reason", &R::Reason))

// One organisation of a listed account, with the account's membership in it.
json::Value platformOrgRecord(const model::Organization& o, const model::Membership& m) {
  json::Value v = json::Value::object();
  v["id"] = o.ID;
  v["name"] = o.Name;
  v["country"] = o.Country;
  v["description"] = o.Description;
  // Two statuses stand side by side: this one belongs to the organisation, "membershipStatus" to
  // the account's place in it. An approved organisation with a waiting member gives "approved" and
  // "pending".
  v["status"] = o.Status;
  v["role"] = m.Role;
  v["membershipStatus"] = m.Status;
  return v;
}

json::Value userAnswer(const model::User& u) {
  json::Value out = json::Value::object();
  out["user"] = u;
  return out;
}

// The optional {"note", "reason"} body of the decisions, each cut to its
// first 500 bytes (at a character boundary); empty when the body is missing
// or does not decode.
struct Notice {
  std::string note, reason;
};
// A failed read and a failed decode both end as an empty notice instead of an error. Approval can
// then go ahead without a note, while readReason turns the same emptiness into a 400.
Notice readNotice(http::Request& r) {
  noticeBody b;
  try {
    b = json::decodeBody<noticeBody>(r.readBody());
  } catch (const json::InvalidBody&) {
    b = {};
  } catch (const http::BodyError&) {
    b = {};
  }
  return Notice{text::cutUTF8(b.Note, kNoticeTextBytes), text::cutUTF8(b.Reason, kNoticeTextBytes)};
}

// The trimmed reason; nothing (after answering 400) when it is empty.
std::optional<std::string> readReason(http::ResponseWriter& w, http::Request& r) {
  // Trimming comes after the cut, so 500 spaces followed by text count as no reason.
  std::string reason = text::trimSpace(readNotice(r).reason);
  if (reason.empty()) {
    // The answer is written here, so a caller that gets nothing back must return without writing
    // another.
    refuse(w, RefusalKind::BadInput, "give a reason; it is sent to the user by email");
    return std::nullopt;
  }
  return reason;
}

constexpr std::string_view kNoUser = "user not found";

}  // namespace

// The store is held through a shared pointer and so lives at least as long as these handlers. The
// time comes from the passed function, which lets the caller supply its own clock.
Platform::Platform(std::shared_ptr<store::Store> store, Notices notices, std::function<timeutil::Instant()> now)
    : store_(std::move(store)), notices_(std::move(notices)), now_(std::move(now)) {}

// The handlers do not check for a platform administrator themselves; they rely on the guard given
// with each route. The name in {id} must match the one the handlers pass to pathValue.
std::vector<Route> Platform::routes() {
  return {
      VELORA_ROUTE("GET /api/v1/admin/platform/users", Platform, platformListUsers, Guard::platformAdmin),
      VELORA_ROUTE("POST /api/v1/admin/platform/users/{id}/approve", Platform, platformApproveUser,
                   Guard::platformAdmin),
      VELORA_ROUTE("POST /api/v1/admin/platform/users/{id}/suspend", Platform, platformSuspendUser,
                   Guard::platformAdmin),
      VELORA_ROUTE("DELETE /api/v1/admin/platform/users/{id}", Platform, platformDeleteUser, Guard::platformAdmin),
      VELORA_ROUTE("GET /api/v1/admin/platform/orgs", Platform, platformListOrgs, Guard::platformAdmin),
      VELORA_ROUTE("POST /api/v1/admin/platform/orgs/{id}/approve", Platform, platformApproveOrg, Guard::platformAdmin),
      VELORA_ROUTE("POST /api/v1/admin/platform/orgs/{id}/reject", Platform, platformRejectOrg, Guard::platformAdmin),
  };
}

void Platform::platformListUsers(http::ResponseWriter& w, http::Request& r, const Caller&) {
  std::string status = queryText(r, "status");
  // One call lists the accounts, one more per account its memberships, and one per membership the
  // organisation: ten listed accounts with two memberships each take 1 + 10 + 20 = 31 calls.
  // Nothing is written to the response before the end, so a failure at any point can still be
  // answered as an error.
  auto users = store::attempt([&] { return store_->ListUsers(status); });
  if (storeFailed(w, users, {.unavailable = kStoreUnavailable, .other = "could not list users"})) return;
  json::Value rows = json::Value::array();
  for (const auto& u : users.value) {
    // Skipped before the membership lookup, so platform administrators neither appear nor cost
    // further calls.
    if (u.IsPlatformAdmin) continue;
    auto memberships = store::attempt([&] { return store_->ListMembershipsByUser(u.ID); });
    if (storeFailed(w, memberships, {.unavailable = kStoreUnavailable, .other = "could not list users"})) return;
    json::Value orgs = json::Value::array();
    for (const auto& m : memberships.value) {
      auto org = store::attempt([&] { return store_->GetOrg(m.OrgID); });
      // An organisation that was not read, but whose result store::failed does not count as a
      // failure, is merely left out of the row; the account is still listed.
      if (store::failed(org.kind))
        return answerStoreFailure(w, org.kind, {.unavailable = kStoreUnavailable, .other = "could not list users"});
      if (org.ok()) orgs.push_back(platformOrgRecord(org.value, m));
    }
    json::Value row = json::Value::object();
    row["user"] = u;
    row["organizations"] = std::move(orgs);
    rows.push_back(std::move(row));
  }
  json::Value out = json::Value::object();
  out["users"] = std::move(rows);
  writeJSON(w, 200, out);
}

void Platform::platformApproveUser(http::ResponseWriter& w, http::Request& r, const Caller&) {
  auto u = store::attempt([&] { return store_->GetUser(r.pathValue("id")); });
  if (storeFailed(w, u, {.notFound = kNoUser, .unavailable = kStoreUnavailable, .other = "could not update user"}))
    return;
  model::User& user = u.value;
  user.Status = "approved";
  user.ApprovedAt = now_();
  // An account deleted since it was read is answered as the read would.
  auto saved = store::attempt([&] { store_->UpdateUser(user); });
  if (storeFailed(w, saved, {.notFound = kNoUser, .unavailable = kStoreUnavailable, .other = "could not update user"}))
    return;

  // The account is saved first, then each membership and its organisation. An early return keeps
  // what was saved so far, and approving again goes through the same steps and completes the rest.
  auto memberships = store::attempt([&] { return store_->ListMembershipsByUser(user.ID); });
  if (storeFailed(w, memberships, {.unavailable = kStoreUnavailable, .other = "could not update user"})) return;
  for (auto m : memberships.value) {
    m.Status = "approved";
    auto approved = store::attempt([&] { store_->UpdateMembership(m); });
    if (approved.kind == store::ErrorKind::NotFound) continue;  // gone meanwhile: nothing to approve
    if (storeFailed(w, approved, {.unavailable = kStoreUnavailable, .other = "could not approve the organization"}))
      return;
    auto org = store::attempt([&] { return store_->GetOrg(m.OrgID); });
    if (store::failed(org.kind))
      return answerStoreFailure(w, org.kind,
                                {.unavailable = kStoreUnavailable, .other = "could not approve the organization"});
    // An organisation that several members share is written once; later approvals find it approved
    // and move on.
    if (!org.ok() || org.value.Status == "approved") continue;
    org.value.Status = "approved";
    auto orgSaved = store::attempt([&] { store_->UpdateOrg(org.value); });
    if (storeFailed(w, orgSaved, {.unavailable = kStoreUnavailable, .other = "could not approve the organization"}))
      return;
  }

  // The body is read only now because the note is optional and cannot stop the approval. The
  // notice goes out after the whole loop has succeeded.
  notices_.notifyApproved(readNotice(r).note, user);
  writeJSON(w, 200, userAnswer(user));
}

void Platform::platformSuspendUser(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const model::User& admin = *c.User;
  auto u = store::attempt([&] { return store_->GetUser(r.pathValue("id")); });
  if (storeFailed(w, u, {.notFound = kNoUser, .unavailable = kStoreUnavailable, .other = "could not suspend user"}))
    return;
  // The account is loaded before this check and before the reason is read, so an unknown ID gives
  // 404 even when the reason is missing.
  if (u.value.ID == admin.ID) return refuse(w, RefusalKind::BadInput, "you can't suspend your own account");
  auto reason = readReason(w, r);
  if (!reason) return;
  u.value.Status = "suspended";
  auto saved = store::attempt([&] { store_->UpdateUser(u.value); });
  if (storeFailed(w, saved, {.notFound = kNoUser, .unavailable = kStoreUnavailable, .other = "could not suspend user"}))
    return;
  // Sessions are removed after the new status is saved. In the other order, a session opened
  // between the two steps would survive the suspension.
  auto signedOut = store::attempt([&] { store_->DeleteSessionsForUser(u.value.ID); });
  if (storeFailed(w, signedOut, {.unavailable = kStoreUnavailable, .other = "could not sign the user out"})) return;
  notices_.notifySuspended(*reason, u.value);
  writeJSON(w, 200, userAnswer(u.value));
}

void Platform::platformDeleteUser(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const model::User& admin = *c.User;
  std::string id = r.pathValue("id");
  // The path's ID is compared directly, without a store call. The reason is checked next, so here
  // a missing reason gives 400 even for an unknown ID, unlike in platformSuspendUser.
  if (id == admin.ID) return refuse(w, RefusalKind::BadInput, "you can't delete your own account");
  auto reason = readReason(w, r);
  if (!reason) return;
  constexpr FailureTexts kDelete{
      .notFound = kNoUser, .unavailable = kStoreUnavailable, .other = "could not delete user"};
  // The account and its memberships must be read before the deletion: the notice needs the account
  // afterwards, and the clean-up needs to know which organisations it belonged to.
  auto u = store::attempt([&] { return store_->GetUser(id); });
  if (storeFailed(w, u, kDelete)) return;
  auto memberships = store::attempt([&] { return store_->ListMembershipsByUser(id); });
  if (storeFailed(w, memberships, {.unavailable = kStoreUnavailable, .other = kDelete.other})) return;
  auto del = store::attempt([&] { store_->DeleteUser(id); });
  if (storeFailed(w, del, kDelete)) return;

  notices_.notifyDeleted(*reason, u.value);

  // An organisation left without any membership is rejected.
  for (const auto& m : memberships.value) {
    // The account is already gone, so a store failure from here on skips that organisation and the
    // answer stays 204. If the account was in A with a colleague and alone in B, A still lists a
    // membership and keeps its status, while B becomes "rejected".
    auto left = store::attempt([&] { return store_->ListMembershipsByOrg(m.OrgID, ""); });
    if (!left.ok() || !left.value.empty()) continue;
    auto org = store::attempt([&] { return store_->GetOrg(m.OrgID); });
    if (!org.ok()) continue;
    org.value.Status = "rejected";
    store::attempt([&] { store_->UpdateOrg(org.value); });
  }
  w.writeHeader(204);
}

void Platform::platformListOrgs(http::ResponseWriter& w, http::Request& r, const Caller&) {
  std::string status = queryText(r, "status");
  auto orgs = store::attempt([&] { return store_->ListOrgs(status); });
  if (storeFailed(w, orgs, {.unavailable = kStoreUnavailable, .other = "could not list organizations"})) return;
  json::Value out = json::Value::object();
  out["orgs"] = orgs.value;  // null when there are none
  writeJSON(w, 200, out);
}

void Platform::setOrgStatus(http::ResponseWriter& w, http::Request& r, std::string_view status) {
  constexpr FailureTexts kOrg{
      .notFound = "organization not found", .unavailable = kStoreUnavailable, .other = "could not update organization"};
  // The status is set whatever it was before, so a decision can be repeated or reversed.
  // Memberships stay as they are and no notice is sent. Read and write share kOrg, so an
  // organisation that disappears between them is answered like one that was never found.
  auto org = store::attempt([&] { return store_->GetOrg(r.pathValue("id")); });
  if (storeFailed(w, org, kOrg)) return;
  org.value.Status = std::string(status);
  auto saved = store::attempt([&] { store_->UpdateOrg(org.value); });
  if (storeFailed(w, saved, kOrg)) return;
  json::Value out = json::Value::object();
  out["org"] = org.value;
  writeJSON(w, 200, out);
}

void Platform::platformApproveOrg(http::ResponseWriter& w, http::Request& r, const Caller&) {
  setOrgStatus(w, r, "approved");
}

// This is the same status that platformDeleteUser gives an organisation left without members, and
// platformApproveOrg can lift it in both cases.
void Platform::platformRejectOrg(http::ResponseWriter& w, http::Request& r, const Caller&) {
  setOrgStatus(w, r, "rejected");
}

}  // namespace velora::api::accounts
