// The account notices: plain-text e-mails about account decisions, password
// reset links and invitations, with links into the console's hash routes.
#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "api/accounts/notices.hpp"
#include "api/server.hpp"
#include "logging/logging.hpp"
#include "text/text.hpp"

namespace velora::api {

namespace {

constexpr std::string_view kSignature = "Regards,\nRovo Tech Support\n";

constexpr auto kEmailVerifyLifetime = std::chrono::hours(24 * 7);

// The public URL without its trailing "/"; "" when unset, so links begin
// with "/#/".
std::string linkBase(const config::Config& cfg) {
  std::string base = cfg.PublicURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}


std::string accessText(std::string_view role) {
  if (role == "admin") return "full access \u2014 they can manage everything, including other people's access";
  if (role == "editor") return "edit access \u2014 they can upload content, build playlists and schedule screens";
  return "view-only access";
}

// Sends one notice through the Server's mailer, or writes it to the console
// without one; a send failure is only logged.
void sendNotice(Server& s, const std::string& to, const std::string& subject, const std::string& body) {
  std::shared_ptr<mail::Sender> sender = s.Mailer;
  if (!sender) sender = std::make_shared<mail::Logger>();
  try {
    sender->Send(to, subject, body);
  } catch (...) {
    logging::info("account email to {} ({}) failed: {}", to, subject, errorText(std::current_exception()));
  }
}

}  // namespace

std::string greetingName(const model::User& u) {
  std::string name = text::trimSpace(u.Name);
  return name.empty() ? u.Email : name;
}

namespace accounts {

void notifyApproved(Server& s, const std::string& note, const model::User& u) {
  const std::string base = linkBase(s.Cfg);
  std::string body = "Dear " + greetingName(u) + ",\n\n";
  body += "Thank you for registering with Velora. Your request has been reviewed and approved.\n\n";
  if (!u.EmailVerifiedAt.isZero()) {
    body += "You can sign in at:\n\n" + base + "/#/signin\n\n";
  } else {
    model::EmailVerifyToken t;
    try {
      t.Token = newSecret();
      t.UserID = u.ID;
      t.ExpiresAt = s.nowFunc() + kEmailVerifyLifetime;
      s.Store->CreateEmailVerifyToken(t);
    } catch (...) {
      logging::info("approval email for {}: could not create the confirmation link: {}", u.Email,
                    errorText(std::current_exception()));
      return;
    }
    body +=
        "To complete your registration, confirm your email address using the link below. The link is valid for "
        "seven days:\n\n" +
        base + "/#/verify-email?token=" + t.Token + "\n\n";
  }
  std::string message = text::trimSpace(note);
  if (!message.empty()) body += "Message from the Velora team:\n" + message + "\n\n";
  body += "If you did not request this account, please reply to this message.\n\n";
  body += kSignature;
  sendNotice(s, u.Email, "Your Velora account has been approved", body);
}

void notifySuspended(Server& s, const std::string& reason, const model::User& u) {
  std::string body = "Dear " + greetingName(u) + ",\n\n";
  body += "Your Velora account (" + u.Email +
          ") has been suspended. You will not be able to sign in until the suspension is lifted.\n\n";
  body += "Reason: " + text::trimSpace(reason) + "\n\n";
  body += "If you believe this decision is in error, reply to this message and we will review it.\n\n";
  body += kSignature;
  sendNotice(s, u.Email, "Your Velora account has been suspended", body);
}

void notifyDeleted(Server& s, const std::string& reason, const model::User& u) {
  std::string body = "Dear " + greetingName(u) + ",\n\n";
  body += "Your Velora account (" + u.Email + ") has been closed, and its access has been removed.\n\n";
  body += "Reason: " + text::trimSpace(reason) + "\n\n";
  body += "If you believe this decision is in error, reply to this message and we will review it.\n\n";
  body += kSignature;
  sendNotice(s, u.Email, "Your Velora account has been closed", body);
}

void notifyPasswordResetRequested(Server& s, const std::string& token, const model::User& u) {
  std::string body = "Dear " + greetingName(u) + ",\n\n";
  body += "We received a request to reset the password for your Velora account (" + u.Email + ").\n\n";
  body += "To choose a new password, use the link below. It is valid for one hour:\n\n" + linkBase(s.Cfg) +
          "/#/reset?token=" + token + "\n\n";
  body += "If you did not request this, no action is needed and your password will stay the same.\n\n";
  body += kSignature;
  sendNotice(s, u.Email, "Reset your Velora password", body);
}

void notifyInvited(Server& s, const std::string& to, const std::string& orgName, const model::OrgInvite& inv) {
  std::string body = "Hello,\n\nYou've been invited to join \"" + orgName + "\" on Velora, with " +
                     accessText(inv.Role) + ".\n\n";
  body +=
      "To accept, use the link below. If you don't have a Velora account yet, you can create one first \u2014 the "
      "link will still work afterward. It's valid for seven days:\n\n" +
      linkBase(s.Cfg) + "/#/accept-invite?token=" + inv.Token + "\n\n";
  body += "If you weren't expecting this, you can ignore this message.\n\n";
  body += kSignature;
  sendNotice(s, to, "You've been invited to join " + orgName + " on Velora", body);
}

}  // namespace accounts

}  // namespace velora::api
