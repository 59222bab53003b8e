// The account notices: exact subjects and bodies, console links under the
// public URL, the confirmation token of the approval notice, and where a
// notice goes when no sender is configured or the sender fails.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "api/accounts/notices.hpp"
#include "api/test_fixture.hpp"

namespace velora::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testfix::Harness;
using testfix::StoreKind;

// Sends each kind of notice through a capturing sender and compares the recipient, subject and
// body with the expected text. NoticeTest builds a harness on the in-memory store with a public
// URL that ends in two slashes, so the expected links also prove that both are removed;
// EmptyPublicURLTest does the same without a URL. notices() makes a new object at each call, while
// captured mail and stored tokens last for the whole test, which is why the table tests clear the
// mail before each case. Two tests capture standard error to see what was logged or printed.
const char* kSignature = "Regards,\nRovo Tech Support\n";

// verified chooses the branch of the approval notice: true leads to the sign-in link, false leaves
// the time unset and leads to a confirmation token.
model::User account(std::string name, bool verified) {
  model::User u;
  u.ID = "user_00000000000000a1";
  u.Email = "ana@example.com";
  u.Name = std::move(name);
  u.AuthProvider = "password";
  u.Status = "approved";
  // Only a time that is not zero matters here; the notice does not print it.
  if (verified) u.EmailVerifiedAt = timeutil::Instant::fromUnixSeconds(1700000000);
  return u;
}

// The expiry stays unset because the notice does not read it: it takes only the role and the token
// from the invitation.
model::OrgInvite invite(std::string role) {
  model::OrgInvite inv;
  inv.ID = "invite_00000000000000b2";
  inv.Token = "0123456789abcdef0123456789abcdef0123456789abcdef";
  inv.OrgID = "org_00000000000000c3";
  inv.Email = "bo@example.com";
  inv.Role = std::move(role);
  return inv;
}

// A file that cannot be opened gives "", so a check for expected text then fails.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs f with standard error sent to a file and gives what was written.
std::string captureStderr(const std::string& dir, const std::function<void()>& f) {
  std::string path = dir + "/stderr.txt";
  // O_TRUNC empties the file, so a second capture in the same directory does not see the text of
  // the first.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  // Text still buffered belongs to the old target and has to leave before descriptor 2 is
  // switched.
  std::fflush(stderr);
  // Keeps a second descriptor for the real standard error, the only way back to it after the
  // switch.
  int saved = ::dup(2);
  ::dup2(fd, 2);
  f();
  // Flushed again before the switch back, or the last text written by f could miss the file.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  return slurp(path);
}

class NoticeTest : public ::testing::Test {
 protected:
  // The default URL has two trailing slashes, so removing just one would break the expected links.
  // The lambda copies the text and sets it on the harness's configuration.
  explicit NoticeTest(std::string publicURL = "https://velora.example//")
      : h_(StoreKind::Mem, [publicURL](config::Config& c) { c.PublicURL = publicURL; }) {}
  Server& srv() { return h_.srv(); }
  testfix::CapturingSender& mail() { return h_.mail(); }
  // The notices over the harness's server and clock, sending through
  // mailer (the harness's by default; none: to the console only).
  accounts::Notices notices() { return notices(h_.mailer()); }
  // The result keeps a reference to the configuration it is given, so it must not outlive h_; the
  // tests use it within one statement or loop step.
  accounts::Notices notices(std::shared_ptr<mail::Sender> mailer) {
    return accounts::Notices(srv().store(), srv().cfg(), std::move(mailer), srv().clock());
  }
  Harness h_;
};

// The expected texts are written out in full and not put together from the notice code, so a
// changed word, blank line or order of paragraphs fails the test.
TEST_F(NoticeTest, GoldenTexts) {
  const std::string tok = "aaaabbbbccccddddeeeeffff0000111122223333444455556666";
  // send receives the object under test and makes the one call of its case, so that notices with
  // different parameters fit into one table.
  struct Case {
    const char* what;
    std::function<void(const accounts::Notices&)> send;
    const char* to;
    std::string subject;
    std::string body;
  } cases[] = {
      {"approved, confirmed, with a note",
       [](const accounts::Notices& n) { n.notifyApproved("  Welcome aboard.\n ", account("  Ana Lima  ", true)); },
       "ana@example.com",
       "Your Velora account has been approved",
       "Dear Ana Lima,\n\n"
       "Thank you for registering with Velora. Your request has been reviewed and approved.\n\n"
       "You can sign in at:\n\nhttps://velora.example/#/signin\n\n"
       "Message from the Velora team:\nWelcome aboard.\n\n"
       "If you did not request this account, please reply to this message.\n\n" +
           std::string(kSignature)},
      {"approved, blank name and blank note",
       [](const accounts::Notices& n) { n.notifyApproved(" \t ", account("   ", true)); }, "ana@example.com",
       "Your Velora account has been approved",
       "Dear ana@example.com,\n\n"
       "Thank you for registering with Velora. Your request has been reviewed and approved.\n\n"
       "You can sign in at:\n\nhttps://velora.example/#/signin\n\n"
       "If you did not request this account, please reply to this message.\n\n" +
           std::string(kSignature)},
      {"suspended",
       [](const accounts::Notices& n) { n.notifySuspended("  Unpaid invoices \n", account("Ana", true)); },
       "ana@example.com", "Your Velora account has been suspended",
       "Dear Ana,\n\n"
       "Your Velora account (ana@example.com) has been suspended. You will not be able to sign in until the "
       "suspension is lifted.\n\n"
       "Reason: Unpaid invoices\n\n"
       "If you believe this decision is in error, reply to this message and we will review it.\n\n" +
           std::string(kSignature)},
      {"closed, empty name",
       [](const accounts::Notices& n) { n.notifyDeleted("Duplicate account", account("", true)); },
       "ana@example.com", "Your Velora account has been closed",
       "Dear ana@example.com,\n\n"
       "Your Velora account (ana@example.com) has been closed, and its access has been removed.\n\n"
       "Reason: Duplicate account\n\n"
       "If you believe this decision is in error, reply to this message and we will review it.\n\n" +
           std::string(kSignature)},
      {"password reset",
       [tok](const accounts::Notices& n) { n.notifyPasswordResetRequested(tok, account("Ana", false)); },
       "ana@example.com", "Reset your Velora password",
       "Dear Ana,\n\n"
       "We received a request to reset the password for your Velora account (ana@example.com).\n\n"
       "To choose a new password, use the link below. It is valid for one hour:\n\n"
       "https://velora.example/#/reset?token=" +
           tok +
           "\n\n"
           "If you did not request this, no action is needed and your password will stay the same.\n\n" +
           kSignature},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Without this the count below would include the mails of the earlier cases.
    mail().clear();
    tc.send(notices());
    auto sent = mail().all();
    // An ASSERT, because sent[0] must not be read when nothing was sent.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, tc.to);
    EXPECT_EQ(sent[0].subject, tc.subject);
    EXPECT_EQ(sent[0].body, tc.body);
  }
}

TEST_F(NoticeTest, InvitationNamesTheRoleAccess) {
  // The "owner" row pins the fallback: a role the text does not know is described as the weakest
  // access.
  struct Case {
    const char* role;
    const char* access;
  } cases[] = {
      {"admin", "full access \u2014 they can manage everything, including other people's access"},
      {"editor", "edit access \u2014 they can upload content, build playlists and schedule screens"},
      {"viewer", "view-only access"},
      {"owner", "view-only access"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.role);
    mail().clear();
    // The accented letter and the "&" show that the organisation's name goes into the subject and
    // body unchanged, without HTML escaping.
    notices().notifyInvited("bo@example.com", "Caf\u00e9 & Co", invite(tc.role));
    auto sent = mail().all();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, "bo@example.com");
    EXPECT_EQ(sent[0].subject, "You've been invited to join Caf\u00e9 & Co on Velora");
    EXPECT_EQ(sent[0].body,
              "Hello,\n\nYou've been invited to join \"Caf\u00e9 & Co\" on Velora, with " + std::string(tc.access) +
                  ".\n\n"
                  "To accept, use the link below. If you don't have a Velora account yet, you can create one first "
                  "\u2014 the link will still work afterward. It's valid for seven days:\n\n"
                  "https://velora.example/#/accept-invite?token=0123456789abcdef0123456789abcdef0123456789abcdef\n\n"
                  "If you weren't expecting this, you can ignore this message.\n\n" +
                  kSignature);
  }
}

TEST_F(NoticeTest, ApprovalOfAnUnconfirmedAddressStoresASevenDayToken) {
  auto u = account("Ana", false);
  // The notice reads the clock itself, between these two readings. The expiry can therefore only
  // be bounded: not earlier than before + 168 hours and not later than after + 168 hours.
  auto before = srv().clock()();
  notices().notifyApproved("", u);
  auto after = srv().clock()();
  auto sent = mail().all();
  ASSERT_EQ(sent.size(), 1u);
  // The match refers into sent[0].body, so sent has to stay alive and unchanged while m is used.
  std::smatch m;
  // Expects exactly 48 hex digits up to the line end; the test cannot go on without them, hence
  // the ASSERT.
  ASSERT_TRUE(std::regex_search(sent[0].body, m,
                                std::regex("https://velora\\.example/#/verify-email\\?token=([0-9a-f]{48})\n")))
      << sent[0].body;
  const std::string token = m[1];
  EXPECT_EQ(sent[0].body,
            "Dear Ana,\n\n"
            "Thank you for registering with Velora. Your request has been reviewed and approved.\n\n"
            "To complete your registration, confirm your email address using the link below. The link is valid "
            "for seven days:\n\n"
            "https://velora.example/#/verify-email?token=" +
                token +
                "\n\n"
                "If you did not request this account, please reply to this message.\n\n" +
                kSignature);
  // Looked up by the token taken from the mail, which proves that the link and the stored record
  // belong together.
  auto stored = h_.store().GetEmailVerifyToken(token);
  EXPECT_EQ(stored.UserID, u.ID);
  EXPECT_GE(stored.ExpiresAt, before + std::chrono::hours(24 * 7));
  EXPECT_LE(stored.ExpiresAt, after + std::chrono::hours(24 * 7));

  // A second approval writes a second token; the first one stays.
  notices().notifyApproved("", u);
  // The mail was not cleared in between, so the list holds both approvals and the second is at
  // index 1.
  ASSERT_EQ(mail().all().size(), 2u);
  EXPECT_THAT(mail().all()[1].body, Not(HasSubstr(token)));
  EXPECT_NO_THROW(h_.store().GetEmailVerifyToken(token));
}

TEST_F(NoticeTest, SendFailureIsOnlyLogged) {
  mail().failSends();
  // Log lines reach standard error, so capturing it shows the failure that the notice hides from
  // its caller.
  std::string err = captureStderr(h_.dir(), [&] {
    EXPECT_NO_THROW(notices().notifySuspended("Spam", account("Ana", true)));
  });
  // The line must name the recipient, the subject and the sender's own error text, which is what
  // an operator needs to send the notice again.
  EXPECT_THAT(err, HasSubstr("account email to ana@example.com (Your Velora account has been suspended) failed: "
                             "mail: test sender refuses"));
}

class EmptyPublicURLTest : public NoticeTest {
 protected:
  // The URL is fixed when the harness is built, so the empty one needs a fixture of its own.
  EmptyPublicURLTest() : NoticeTest("") {}
};

TEST_F(EmptyPublicURLTest, LinksBeginWithTheHashRoute) {
  // A confirmed account, so this is the sign-in link and no token is stored.
  notices().notifyApproved("", account("Ana", true));
  notices().notifyPasswordResetRequested("abc", account("Ana", true));
  notices().notifyInvited("bo@example.com", "Org", invite("viewer"));
  auto sent = mail().all();
  ASSERT_EQ(sent.size(), 3u);
  // The colon and blank line before "/#/" are part of the pattern, which proves that nothing
  // stands in front of the route.
  EXPECT_THAT(sent[0].body, HasSubstr(":\n\n/#/signin\n\n"));
  EXPECT_THAT(sent[1].body, HasSubstr(":\n\n/#/reset?token=abc\n\n"));
  EXPECT_THAT(sent[2].body, HasSubstr(":\n\n/#/accept-invite?token=" + invite("viewer").Token + "\n\n"));
}

TEST_F(NoticeTest, WithoutASenderNoticesGoToTheConsoleOnly) {
  config::Config cfg;
  cfg.Mode = "core";
  cfg.DataDir = h_.dir() + "/logs";
  // From here on ordinary log lines also go to this file; the test compares it with the console.
  auto file = logging::openVersionedLogFile(cfg, "0.0.1");
  ASSERT_TRUE(file);
  std::string err = captureStderr(h_.dir(), [&] {
    // A null mailer makes send() fall back to the console logger, although the harness has a
    // working sender.
    notices(nullptr).notifyPasswordResetRequested("feedc0de", account("Ana", true));
    // The control line: it shows that the file does receive log lines, so the missing token
    // further down means something.
    logging::info("an ordinary line");
  });
  // Closed before it is read back, so that the text is complete on disk.
  file->close();
  std::string logged = slurp(file->path());
  EXPECT_THAT(err, HasSubstr("to ana@example.com: Reset your Velora password\n"));
  EXPECT_THAT(err, HasSubstr("https://velora.example/#/reset?token=feedc0de"));
  EXPECT_THAT(logged, HasSubstr("an ordinary line"));
  // The reset token may show on the console but must not end up in a log file that stays on disk.
  EXPECT_THAT(logged, Not(HasSubstr("feedc0de")));
  EXPECT_THAT(logged, Not(HasSubstr("Reset your Velora password")));
  // The harness's own sender was not used as a second way out.
  EXPECT_TRUE(mail().all().empty());
}

}  // namespace
}  // namespace velora::api
