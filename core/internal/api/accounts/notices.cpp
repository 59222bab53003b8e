// The account notices: plain-text e-mails about account decisions, password
// reset links and invitations, with links into the console's hash routes.
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "api/accounts/notices.hpp"

#include "api/support.hpp"
#include "config/config.hpp"
#include "logging/logging.hpp"
#include "mail/mail.hpp"
#include "store/store.hpp"
#include "text/text.hpp"

namespace velora::api {

namespace {

// Builds the text of the account e-mails and passes each to send(), which logs a failure of the
// mailer instead of letting it out. A notice opens with a greeting, adds its own paragraphs and
// closes with this signature; links are a hash route behind linkBase(). Only the approval notice
// writes to the store: for an unconfirmed address it saves a token first and mails the link
// afterwards.
constexpr std::string_view kSignature = "Regards,\nRovo Tech Support\n";

// The approval text says "seven days" in fixed words, so the two must change together: 24 * 7 =
// 168 hours.
constexpr auto kEmailVerifyLifetime = std::chrono::hours(24 * 7);


// A role other than admin or editor falls through to the last line, so "viewer" and an unknown
// "owner" both read as view-only.
std::string accessText(std::string_view role) {
  if (role == "admin") return "full access \u2014 they can manage everything, including other people's access";
  if (role == "editor") return "edit access \u2014 they can upload content, build playlists and schedule screens";
  return "view-only access";
}

}  // namespace

// "  Ana Lima  " gives "Ana Lima"; a name of spaces only trims to nothing and gives the e-mail
// address.
std::string greetingName(const model::User& u) {
  std::string name = text::trimSpace(u.Name);
  return name.empty() ? u.Email : name;
}

namespace accounts {

Notices::Notices(std::shared_ptr<store::Store> store, const config::Config& cfg,
                 std::shared_ptr<mail::Sender> mailer,
                 std::function<timeutil::Instant()> now)
    : store_(std::move(store)), cfg_(cfg), mailer_(std::move(mailer)), now_(std::move(now)) {}

std::string Notices::linkBase() const {
  std::string base = cfg_.PublicURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

void Notices::send(const std::string& to, const std::string& subject, const std::string& body) const {
  // Without a mailer a Logger is made for this one call, so the code below needs no null check.
  std::shared_ptr<mail::Sender> sender = mailer_ ? mailer_ : std::make_shared<mail::Logger>();
  try {
    sender->Send(to, subject, body);
  } catch (...) {
    // The line names the recipient and subject but not the body, which can hold a token.
    logging::info("account email to {} ({}) failed: {}", to, subject, errorText(std::current_exception()));
  }
}

void Notices::notifyApproved(const std::string& note, const model::User& u) const {
  const std::string base = linkBase();
  std::string body = "Dear " + greetingName(u) + ",\n\n";
  body += "Thank you for registering with Velora. Your request has been reviewed and approved.\n\n";
  // A zero time means the address was never confirmed; such a person gets the confirmation link
  // instead of the sign-in link.
  if (!u.EmailVerifiedAt.isZero()) {
    body += "You can sign in at:\n\n" + base + "/#/signin\n\n";
  } else {
    model::EmailVerifyToken t;
    try {
      // Inside the try, so a failure to make the secret ends the notice in the same way as a
      // failure to store it.
      t.Token = newSecret();
      t.UserID = u.ID;
      t.ExpiresAt = now_() + kEmailVerifyLifetime;
      // Stored before the mail is written, so a link that goes out already has its record.
      store_->CreateEmailVerifyToken(t);
    } catch (...) {
      logging::info("approval email for {}: could not create the confirmation link: {}", u.Email,
                    errorText(std::current_exception()));
      // Going on would send an approval without a working link. The caller is not told; the log
      // line is the only trace.
      return;
    }
    body +=
        "To complete your registration, confirm your email address using the link below. The link is valid for "
        "seven days:\n\n" +
        base + "/#/verify-email?token=" + t.Token + "\n\n";
  }
  // Trimmed before the test, so a note such as " \t " counts as none and its heading is left out.
  std::string message = text::trimSpace(note);
  if (!message.empty()) body += "Message from the Velora team:\n" + message + "\n\n";
  body += "If you did not request this account, please reply to this message.\n\n";
  body += kSignature;
  send(u.Email, "Your Velora account has been approved", body);
}

// The reason is trimmed, but unlike the approval note its line is written whatever it holds.
void Notices::notifySuspended(const std::string& reason, const model::User& u) const {
  std::string body = "Dear " + greetingName(u) + ",\n\n";
  body += "Your Velora account (" + u.Email +
          ") has been suspended. You will not be able to sign in until the suspension is lifted.\n\n";
  body += "Reason: " + text::trimSpace(reason) + "\n\n";
  body += "If you believe this decision is in error, reply to this message and we will review it.\n\n";
  body += kSignature;
  send(u.Email, "Your Velora account has been suspended", body);
}

// Works only from the u it is given and never reads the store, so the account's record need not
// exist any more.
void Notices::notifyDeleted(const std::string& reason, const model::User& u) const {
  std::string body = "Dear " + greetingName(u) + ",\n\n";
  body += "Your Velora account (" + u.Email + ") has been closed, and its access has been removed.\n\n";
  body += "Reason: " + text::trimSpace(reason) + "\n\n";
  body += "If you believe this decision is in error, reply to this message and we will review it.\n\n";
  body += kSignature;
  send(u.Email, "Your Velora account has been closed", body);
}

// The caller makes the token; this only puts it into the link. "One hour" is fixed text, so the
// caller's lifetime must agree with it.
void Notices::notifyPasswordResetRequested(const std::string& token, const model::User& u) const {
  std::string body = "Dear " + greetingName(u) + ",\n\n";
  body += "We received a request to reset the password for your Velora account (" + u.Email + ").\n\n";
  body += "To choose a new password, use the link below. It is valid for one hour:\n\n" + linkBase() +
          "/#/reset?token=" + token + "\n\n";
  body += "If you did not request this, no action is needed and your password will stay the same.\n\n";
  body += kSignature;
  send(u.Email, "Reset your Velora password", body);
}

// The recipient is to; inv supplies only the role and the token. The greeting has no name, as the
// invited person may not have an account yet.
void Notices::notifyInvited(const std::string& to, const std::string& orgName,
                            const model::OrgInvite& inv) const {
  std::string body = "Hello,\n\nYou've been invited to join \"" + orgName + "\" on Velora, with " +
                     accessText(inv.Role) + ".\n\n";
  body +=
      "To accept, use the link below. If you don't have a Velora account yet, you can create one first \u2014 the "
      "link will still work afterward. It's valid for seven days:\n\n" +
      linkBase() + "/#/accept-invite?token=" + inv.Token + "\n\n";
  body += "If you weren't expecting this, you can ignore this message.\n\n";
  body += kSignature;
  send(to, "You've been invited to join " + orgName + " on Velora", body);
}

}  // namespace accounts

}  // namespace velora::api
