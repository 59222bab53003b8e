// PGStore: users, organisations, memberships, sessions, tokens and
// invitations.
#include "pg/pg.hpp"
#include "store/pg_store.hpp"
#include "store/pg_store_util.hpp"

namespace velora::store {

using namespace pgutil;
using model::Instant;

namespace {

// Runs an insert whose unique violation (a repeated key or pair) means the
// record already exists.
template <class F>
void insertOrAlreadyExists(F&& insert) {
  try {
    insert();
  } catch (const std::exception& e) {
    // Other failures keep their own type: a foreign key violation from an insert leaves through
    // the plain rethrow unchanged. The violated constraint is not looked at, so a clash on any
    // unique column of the table reads as AlreadyExists, whichever value was repeated.
    if (pg::sqlstateOf(e) == pg::UniqueViolation) throw AlreadyExists();
    throw;
  }
}

// One list serves the SELECT, the INSERT and the RETURNING clause. Its order matters to
// CreateUser, where the twelfth name, created_at, must meet $12 and the twelfth parameter. A new
// column therefore also needs a placeholder, a parameter, a line in scanUser and, if it may change
// later, a place in the hand-numbered UpdateUser.
constexpr const char* userColumns =
    "id, email, name, phone, auth_provider, password_hash, status, is_platform_admin, email_verified_at, "
    "must_change_password, approved_at, created_at";

// The condition is pasted into the statement text, so callers pass only fixed SQL here and hand
// their values over as positional parameters.
std::string selectUsers(const char* where) { return std::string("SELECT ") + userColumns + " FROM users " + where; }

// Columns are read by name, so this works for any statement that yields userColumns, including the
// UPDATE ... RETURNING of ResetPasswordWithToken.
model::User scanUser(const pg::Row& r) {
  model::User u;
  u.ID = r.get<std::string>("id");
  u.Email = r.get<std::string>("email");
  u.Name = r.get<std::string>("name");
  u.Phone = r.get<std::string>("phone");
  u.AuthProvider = r.get<std::string>("auth_provider");
  u.PasswordHash = textOr(r, "password_hash");
  u.Status = r.get<std::string>("status");
  u.IsPlatformAdmin = r.get<bool>("is_platform_admin");
  // This column and approved_at are written through nullIfZero, so both are read with instantOr
  // instead of the plain get that created_at uses.
  u.EmailVerifiedAt = instantOr(r, "email_verified_at");
  u.MustChangePassword = r.get<bool>("must_change_password");
  u.ApprovedAt = instantOr(r, "approved_at");
  u.CreatedAt = r.get<Instant>("created_at");
  return u;
}

constexpr const char* orgColumns = "id, name, plan, status, timezone, country, description, created_at";

// The designated initialisers must follow the order in which the model declares its fields. A
// field left out still compiles and silently takes its default, so a new column has to be added
// here as well as in orgColumns.
model::Organization scanOrg(const pg::Row& r) {
  return {.ID = r.get<std::string>("id"),
          .Name = r.get<std::string>("name"),
          .Plan = r.get<std::string>("plan"),
          .Status = r.get<std::string>("status"),
          .Timezone = r.get<std::string>("timezone"),
          .Country = r.get<std::string>("country"),
          .Description = r.get<std::string>("description"),
          .CreatedAt = r.get<Instant>("created_at")};
}

constexpr const char* membershipColumns = "id, user_id, org_id, role, status, created_at";

model::Membership scanMembership(const pg::Row& r) {
  return {.ID = r.get<std::string>("id"),
          .UserID = r.get<std::string>("user_id"),
          .OrgID = r.get<std::string>("org_id"),
          .Role = r.get<std::string>("role"),
          .Status = r.get<std::string>("status"),
          .CreatedAt = r.get<Instant>("created_at")};
}

constexpr const char* inviteColumns = "id, token, org_id, email, role, invited_by, expires_at, created_at";

model::OrgInvite scanInvite(const pg::Row& r) {
  return {.ID = r.get<std::string>("id"),
          .Token = r.get<std::string>("token"),
          .OrgID = r.get<std::string>("org_id"),
          .Email = r.get<std::string>("email"),
          .Role = r.get<std::string>("role"),
          .InvitedBy = r.get<std::string>("invited_by"),
          .ExpiresAt = r.get<Instant>("expires_at"),
          .CreatedAt = r.get<Instant>("created_at")};
}

}  // namespace

// ---- users ----

void PGStore::CreateUser(const model::User& u) {
  // The parameters follow the order of userColumns. The two instants that may be unset go through
  // nullIfZero, while CreatedAt is stored as the caller gives it.
  insertOrAlreadyExists([&] {
    db_->exec(std::string("INSERT INTO users (") + userColumns +
                  ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
              {u.ID, u.Email, u.Name, u.Phone, u.AuthProvider, u.PasswordHash, u.Status, u.IsPlatformAdmin,
               nullIfZero(u.EmailVerifiedAt), u.MustChangePassword, nullIfZero(u.ApprovedAt), u.CreatedAt});
  });
}

model::User PGStore::GetUser(const std::string& id) {
  return scanUser(single(db_->exec(selectUsers("WHERE id = $1"), {id})));
}

model::User PGStore::GetUserByEmail(const std::string& email) {
  return scanUser(single(db_->exec(selectUsers("WHERE lower(email) = lower($1)"), {email})));
}

List<model::User> PGStore::ListUsers(const std::string& status) {
  // An empty status switches the filter off, because $1 = '' is then true for each row. With
  // "active" that half is false and only rows with exactly that status remain.
  return listOf<model::User>(db_->exec(selectUsers("WHERE $1 = '' OR status = $1 ORDER BY id"), {status}),
                             scanUser);
}

// Every listed column is overwritten from the record, so a caller changes one field by reading the
// user first and passing the whole record back. A field left at its default replaces the stored
// value, and a zero EmailVerifiedAt or ApprovedAt clears the stored instant.
void PGStore::UpdateUser(const model::User& u) {
  requireRowsAffected(
      db_->exec("UPDATE users SET email = $2, name = $3, phone = $4, auth_provider = $5, password_hash = $6, "
                "status = $7, is_platform_admin = $8, email_verified_at = $9, must_change_password = $10, "
                "approved_at = $11 WHERE id = $1",
                {u.ID, u.Email, u.Name, u.Phone, u.AuthProvider, u.PasswordHash, u.Status, u.IsPlatformAdmin,
                 nullIfZero(u.EmailVerifiedAt), u.MustChangePassword, nullIfZero(u.ApprovedAt)}));
}

void PGStore::DeleteUser(const std::string& id) {
  pg::Tx tx = db_->begin();
  // The user's row is locked first: a session or token written for the user
  // meanwhile waits for this delete and then finds the user gone, instead of
  // slipping in after its kind was cleared and blocking the delete.
  if (tx.exec("SELECT id FROM users WHERE id = $1 FOR UPDATE", {id}).empty()) throw NotFound();
  tx.exec("DELETE FROM sessions WHERE user_id = $1", {id});
  tx.exec("DELETE FROM email_verify_tokens WHERE user_id = $1", {id});
  tx.exec("DELETE FROM memberships WHERE user_id = $1", {id});
  // Rows that would otherwise keep the user from being deleted: reset tokens
  // and the invitations the user sent go with the account; operator jobs stay
  // as history without their actor.
  tx.exec("DELETE FROM password_reset_tokens WHERE user_id = $1", {id});
  tx.exec("DELETE FROM org_invites WHERE invited_by = $1", {id});
  tx.exec("UPDATE operator_job SET actor_user_id = NULL WHERE actor_user_id = $1", {id});
  // By now the rows cleared above no longer refer to the user, and the lock taken at the start has
  // kept the row in place, so this delete should touch exactly that row.
  requireRowsAffected(tx.exec("DELETE FROM users WHERE id = $1", {id}));
  // The commit comes last: an exception in any step above skips it, so the account is not left
  // half removed.
  tx.commit();
}

// ---- organisations ----

void PGStore::CreateOrg(const model::Organization& o) {
  db_->exec(std::string("INSERT INTO organizations (") + orgColumns + ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
            {o.ID, o.Name, o.Plan, o.Status, o.Timezone, o.Country, o.Description, o.CreatedAt});
}

model::Organization PGStore::GetOrg(const std::string& id) {
  return scanOrg(single(db_->exec(std::string("SELECT ") + orgColumns + " FROM organizations WHERE id = $1", {id})));
}

// Works as in ListUsers: an empty status lists all organisations, ordered by ID.
List<model::Organization> PGStore::ListOrgs(const std::string& status) {
  return listOf<model::Organization>(
      db_->exec(std::string("SELECT ") + orgColumns + " FROM organizations WHERE $1 = '' OR status = $1 ORDER BY id",
                {status}),
      scanOrg);
}

void PGStore::UpdateOrg(const model::Organization& o) {
  requireRowsAffected(db_->exec(
      "UPDATE organizations SET name = $2, plan = $3, status = $4, timezone = $5, country = $6, description = $7 "
      "WHERE id = $1",
      {o.ID, o.Name, o.Plan, o.Status, o.Timezone, o.Country, o.Description}));
}

// ---- memberships ----

void PGStore::CreateMembership(const model::Membership& m) {
  // Two inserts racing for the same user and organisation are settled by the database's unique
  // constraint, so no lookup is needed beforehand; the loser gets AlreadyExists.
  insertOrAlreadyExists([&] {
    db_->exec(std::string("INSERT INTO memberships (") + membershipColumns + ") VALUES ($1, $2, $3, $4, $5, $6)",
              {m.ID, m.UserID, m.OrgID, m.Role, m.Status, m.CreatedAt});
  });
}

model::Membership PGStore::GetMembership(const std::string& id) {
  return scanMembership(
      single(db_->exec(std::string("SELECT ") + membershipColumns + " FROM memberships WHERE id = $1", {id})));
}

model::Membership PGStore::GetMembershipByUserOrg(const std::string& userID, const std::string& orgID) {
  return scanMembership(single(db_->exec(
      std::string("SELECT ") + membershipColumns + " FROM memberships WHERE user_id = $1 AND org_id = $2",
      {userID, orgID})));
}

List<model::Membership> PGStore::ListMembershipsByOrg(const std::string& orgID, const std::string& status) {
  // The parentheses around the status test are needed. AND binds tighter than OR, so without them
  // a call with status "active" would also return active memberships of other organisations.
  return listOf<model::Membership>(
      db_->exec(std::string("SELECT ") + membershipColumns +
                    " FROM memberships WHERE org_id = $1 AND ($2 = '' OR status = $2) ORDER BY id",
                {orgID, status}),
      scanMembership);
}

List<model::Membership> PGStore::ListMembershipsByUser(const std::string& userID) {
  return listOf<model::Membership>(
      db_->exec(std::string("SELECT ") + membershipColumns + " FROM memberships WHERE user_id = $1 ORDER BY id",
                {userID}),
      scanMembership);
}

// Only the role and the status are written. A changed UserID or OrgID in the record is ignored, so
// moving a membership means deleting it and creating another.
void PGStore::UpdateMembership(const model::Membership& m) {
  requireRowsAffected(
      db_->exec("UPDATE memberships SET role = $2, status = $3 WHERE id = $1", {m.ID, m.Role, m.Status}));
}

// ---- sessions ----

void PGStore::CreateSession(const model::Session& s) {
  // This is the other half of the lock in DeleteUser. The foreign key check of this insert waits
  // for the locked user row; once the delete commits, the check fails and the caller sees
  // NotFound. The constraint is compared by name, so a migration that renames it would let the raw
  // database error through instead.
  try {
    db_->exec("INSERT INTO sessions (id, user_id, created_at, expires_at) VALUES ($1, $2, $3, $4)",
              {s.ID, s.UserID, s.CreatedAt, s.ExpiresAt});
  } catch (const pg::Error& e) {
    // The user is not there (or was deleted while the session was made).
    if (e.is(pg::ForeignKeyViolation) && e.constraint() == "sessions_user_id_fkey") throw NotFound();
    throw;
  }
}

model::Session PGStore::GetSession(const std::string& id) {
  // The expiry is returned, not tested: a session past its expires_at is still found here as long
  // as its row exists.
  auto r = db_->exec("SELECT id, user_id, created_at, expires_at FROM sessions WHERE id = $1", {id});
  auto row = single(r);
  return {.ID = row.get<std::string>("id"),
          .UserID = row.get<std::string>("user_id"),
          .CreatedAt = row.get<Instant>("created_at"),
          .ExpiresAt = row.get<Instant>("expires_at")};
}

// The number of deleted rows is not checked, so ending a session that is already gone succeeds
// quietly.
void PGStore::DeleteSession(const std::string& id) { db_->exec("DELETE FROM sessions WHERE id = $1", {id}); }

void PGStore::DeleteSessionsForUser(const std::string& userID) {
  db_->exec("DELETE FROM sessions WHERE user_id = $1", {userID});
}

// ---- e-mail confirmation and password reset tokens ----

void PGStore::CreateEmailVerifyToken(const model::EmailVerifyToken& t) {
  db_->exec("INSERT INTO email_verify_tokens (token, user_id, expires_at) VALUES ($1, $2, $3)",
            {t.Token, t.UserID, t.ExpiresAt});
}

model::EmailVerifyToken PGStore::GetEmailVerifyToken(const std::string& token) {
  // Reading leaves the token in place; it goes through DeleteEmailVerifyToken or together with its
  // user.
  auto r = db_->exec("SELECT token, user_id, expires_at FROM email_verify_tokens WHERE token = $1", {token});
  auto row = single(r);
  return {.Token = row.get<std::string>("token"),
          .UserID = row.get<std::string>("user_id"),
          .ExpiresAt = row.get<Instant>("expires_at")};
}

void PGStore::DeleteEmailVerifyToken(const std::string& token) {
  db_->exec("DELETE FROM email_verify_tokens WHERE token = $1", {token});
}

void PGStore::CreatePasswordResetToken(const model::PasswordResetToken& t) {
  db_->exec("INSERT INTO password_reset_tokens (token, user_id, expires_at) VALUES ($1, $2, $3)",
            {t.Token, t.UserID, t.ExpiresAt});
}

model::PasswordResetToken PGStore::GetPasswordResetToken(const std::string& token) {
  // A plain look at the token, which stays usable afterwards. ResetPasswordWithToken is the call
  // that consumes it.
  auto r = db_->exec("SELECT token, user_id, expires_at FROM password_reset_tokens WHERE token = $1", {token});
  auto row = single(r);
  return {.Token = row.get<std::string>("token"),
          .UserID = row.get<std::string>("user_id"),
          .ExpiresAt = row.get<Instant>("expires_at")};
}

model::User PGStore::ResetPasswordWithToken(const std::string& token, const std::string& passwordHash) {
  // The token's row is deleted first: a second caller with the same token
  // waits on its lock and then finds nothing to delete.
  pg::Tx tx = db_->begin();
  auto used = tx.exec("DELETE FROM password_reset_tokens WHERE token = $1 RETURNING user_id", {token});
  // The user comes from the deleted row itself, so the caller supplies only the token and cannot
  // name a different account.
  const std::string userID = single(used).get<std::string>("user_id");
  // RETURNING hands back the row as just updated, with the new hash and must_change_password
  // cleared, so no second read is needed.
  model::User u = scanUser(single(tx.exec(std::string("UPDATE users SET password_hash = $2, must_change_password = false "
                                                      "WHERE id = $1 RETURNING ") +
                                              userColumns,
                                          {userID, passwordHash})));
  // Deleting the token and storing the hash take effect together. If the update or the reading of
  // its row throws, the commit is not reached and the token is not used up.
  tx.commit();
  return u;
}

void PGStore::DeletePasswordResetToken(const std::string& token) {
  db_->exec("DELETE FROM password_reset_tokens WHERE token = $1", {token});
}

// ---- invitations ----

void PGStore::CreateOrgInvite(const model::OrgInvite& i) {
  db_->exec(std::string("INSERT INTO org_invites (") + inviteColumns + ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
            {i.ID, i.Token, i.OrgID, i.Email, i.Role, i.InvitedBy, i.ExpiresAt, i.CreatedAt});
}

model::OrgInvite PGStore::GetOrgInviteByToken(const std::string& token) {
  return scanInvite(
      single(db_->exec(std::string("SELECT ") + inviteColumns + " FROM org_invites WHERE token = $1", {token})));
}

List<model::OrgInvite> PGStore::ListOrgInvitesByOrg(const std::string& orgID) {
  // Oldest first, with the ID settling equal times: "b" and "a" both made at 10:00 and "c" made at
  // 09:00 come back as c, a, b.
  return listOf<model::OrgInvite>(
      db_->exec(std::string("SELECT ") + inviteColumns + " FROM org_invites WHERE org_id = $1 ORDER BY created_at, id",
                {orgID}),
      scanInvite);
}

// Takes the invitation's ID, not its token. An ID that matches nothing is no error, as with
// sessions and tokens.
void PGStore::DeleteOrgInvite(const std::string& id) { db_->exec("DELETE FROM org_invites WHERE id = $1", {id}); }

}  // namespace velora::store
