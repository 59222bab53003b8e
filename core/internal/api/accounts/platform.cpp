// Platform administration: accounts and organisations of the whole
// installation, reviewed by a platform administrator.
#include <optional>
#include <string>

#include "api/accounts/notices.hpp"
#include "api/server.hpp"
#include "text/text.hpp"

namespace velora::api {

namespace {

constexpr std::size_t kNoticeTextBytes = 500;

struct noticeBody {
  std::string Note;
  std::string Reason;
};
void from_json(const json::Value& j, noticeBody& b) {
  json::read(j, "note", b.Note);
  json::read(j, "reason", b.Reason);
}

// One organisation of a listed account, with the account's membership in it.
json::Value platformOrgRecord(const model::Organization& o, const model::Membership& m) {
  json::Value v = json::Value::object();
  v["id"] = o.ID;
  v["name"] = o.Name;
  v["country"] = o.Country;
  v["description"] = o.Description;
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
  std::string reason = text::trimSpace(readNotice(r).reason);
  if (reason.empty()) {
    writeErr(w, 400, "give a reason; it is sent to the user by email");
    return std::nullopt;
  }
  return reason;
}

}  // namespace

void Server::platformListUsers(http::ResponseWriter& w, http::Request& r) {
  if (!requirePlatformAdmin(w, r)) return;
  std::string status = queryText(r, "status");
  auto users = store::attempt([&] { return Store->ListUsers(status); });
  if (!users.ok()) return writeErr(w, 500, "could not list users");
  json::Value rows = json::Value::array();
  for (const auto& u : users.value) {
    if (u.IsPlatformAdmin) continue;
    auto memberships = store::attempt([&] { return Store->ListMembershipsByUser(u.ID); });
    if (!memberships.ok()) return writeErr(w, 500, "could not list users");
    json::Value orgs = json::Value::array();
    for (const auto& m : memberships.value) {
      auto org = store::attempt([&] { return Store->GetOrg(m.OrgID); });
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

void Server::platformApproveUser(http::ResponseWriter& w, http::Request& r) {
  if (!requirePlatformAdmin(w, r)) return;
  auto u = store::attempt([&] { return Store->GetUser(r.pathValue("id")); });
  if (!u.ok()) return writeErr(w, 404, "user not found");
  model::User& user = u.value;
  user.Status = "approved";
  user.ApprovedAt = nowFunc();
  if (!store::attempt([&] { Store->UpdateUser(user); }).ok()) return writeErr(w, 500, "could not update user");

  auto memberships = store::attempt([&] { return Store->ListMembershipsByUser(user.ID); });
  if (!memberships.ok()) return writeErr(w, 500, "could not update user");
  for (auto m : memberships.value) {
    m.Status = "approved";
    if (!store::attempt([&] { Store->UpdateMembership(m); }).ok()) {
      return writeErr(w, 500, "could not approve the organization");
    }
    auto org = store::attempt([&] { return Store->GetOrg(m.OrgID); });
    if (!org.ok() || org.value.Status == "approved") continue;
    org.value.Status = "approved";
    if (!store::attempt([&] { Store->UpdateOrg(org.value); }).ok()) {
      return writeErr(w, 500, "could not approve the organization");
    }
  }

  accounts::notifyApproved(*this, readNotice(r).note, user);
  writeJSON(w, 200, userAnswer(user));
}

void Server::platformSuspendUser(http::ResponseWriter& w, http::Request& r) {
  auto admin = requirePlatformAdmin(w, r);
  if (!admin) return;
  auto u = store::attempt([&] { return Store->GetUser(r.pathValue("id")); });
  if (!u.ok()) return writeErr(w, 404, "user not found");
  if (u.value.ID == admin->ID) return writeErr(w, 400, "you can't suspend your own account");
  auto reason = readReason(w, r);
  if (!reason) return;
  u.value.Status = "suspended";
  if (!store::attempt([&] { Store->UpdateUser(u.value); }).ok()) return writeErr(w, 500, "could not suspend user");
  if (!store::attempt([&] { Store->DeleteSessionsForUser(u.value.ID); }).ok()) {
    return writeErr(w, 500, "could not sign the user out");
  }
  accounts::notifySuspended(*this, *reason, u.value);
  writeJSON(w, 200, userAnswer(u.value));
}

void Server::platformDeleteUser(http::ResponseWriter& w, http::Request& r) {
  auto admin = requirePlatformAdmin(w, r);
  if (!admin) return;
  std::string id = r.pathValue("id");
  if (id == admin->ID) return writeErr(w, 400, "you can't delete your own account");
  auto reason = readReason(w, r);
  if (!reason) return;
  auto u = store::attempt([&] { return Store->GetUser(id); });
  if (!u.ok()) return writeErr(w, 404, "user not found");
  auto memberships = store::attempt([&] { return Store->ListMembershipsByUser(id); });
  if (!memberships.ok()) return writeErr(w, 500, "could not delete user");
  auto del = store::attempt([&] { Store->DeleteUser(id); });
  if (del.kind == store::ErrorKind::NotFound) return writeErr(w, 404, "user not found");
  if (!del.ok()) return writeErr(w, 500, "could not delete user");

  accounts::notifyDeleted(*this, *reason, u.value);

  // An organisation left without any membership is rejected.
  for (const auto& m : memberships.value) {
    auto left = store::attempt([&] { return Store->ListMembershipsByOrg(m.OrgID, ""); });
    if (!left.ok() || !left.value.empty()) continue;
    auto org = store::attempt([&] { return Store->GetOrg(m.OrgID); });
    if (!org.ok()) continue;
    org.value.Status = "rejected";
    store::attempt([&] { Store->UpdateOrg(org.value); });
  }
  w.writeHeader(204);
}

void Server::platformListOrgs(http::ResponseWriter& w, http::Request& r) {
  if (!requirePlatformAdmin(w, r)) return;
  std::string status = queryText(r, "status");
  auto orgs = store::attempt([&] { return Store->ListOrgs(status); });
  if (!orgs.ok()) return writeErr(w, 500, "could not list organizations");
  json::Value out = json::Value::object();
  out["orgs"] = orgs.value;  // null when there are none
  writeJSON(w, 200, out);
}

namespace {

// platformApproveOrg and platformRejectOrg: the path's organisation gets
// the status.
void setOrgStatus(Server& s, http::ResponseWriter& w, http::Request& r, std::string_view status) {
  if (!s.requirePlatformAdmin(w, r)) return;
  auto org = store::attempt([&] { return s.Store->GetOrg(r.pathValue("id")); });
  if (!org.ok()) return writeErr(w, 404, "organization not found");
  org.value.Status = std::string(status);
  if (!store::attempt([&] { s.Store->UpdateOrg(org.value); }).ok())
    return writeErr(w, 500, "could not update organization");
  json::Value out = json::Value::object();
  out["org"] = org.value;
  writeJSON(w, 200, out);
}

}  // namespace

void Server::platformApproveOrg(http::ResponseWriter& w, http::Request& r) { setOrgStatus(*this, w, r, "approved"); }

void Server::platformRejectOrg(http::ResponseWriter& w, http::Request& r) { setOrgStatus(*this, w, r, "rejected"); }

}  // namespace velora::api
