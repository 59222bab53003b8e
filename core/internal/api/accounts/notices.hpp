#pragma once
// The account notices: plain-text e-mails about account decisions, password
// reset links and invitations. None of them fails the request that
// triggered it: a send failure is only logged. Links start with the public
// URL without its trailing "/".
#include <string>

#include "model/model.hpp"

namespace velora::api {
struct Server;
}  // namespace velora::api

namespace velora::api::accounts {

// To the account's address: the sign-in link when the address is
// confirmed, else a new confirmation link (a 7-day EmailVerifyToken; when
// it cannot be stored nothing is sent). A non-blank note is quoted.
void notifyApproved(Server& s, const std::string& note, const model::User& u);
void notifySuspended(Server& s, const std::string& reason, const model::User& u);
void notifyDeleted(Server& s, const std::string& reason, const model::User& u);
void notifyPasswordResetRequested(Server& s, const std::string& token, const model::User& u);
// To the invited address, with the invitation's token in the link.
void notifyInvited(Server& s, const std::string& to, const std::string& orgName, const model::OrgInvite& inv);

}  // namespace velora::api::accounts
