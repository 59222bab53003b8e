#include "mail/mail.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "json/json.hpp"
#include "logging/logging.hpp"
#include "testing/standin.hpp"

namespace velora::mail {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

constexpr const char* kAccess = "AKIDMAILTEST";
constexpr const char* kSecret = "mail-secret-do-not-show";

json::Value getJSON(const std::string& url) {
  httpclient::Request req;
  req.url = url;
  auto resp = httpclient::Client().send(req);
  return json::parseBody(resp.body);
}

void post(const std::string& url, const std::string& body) {
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  httpclient::Client().send(req);
}

class SESTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ses = new testing::StandIn("ses.js", {"--region", "eu-west-1", "--access-key", kAccess, "--secret-key", kSecret});
  }
  static void TearDownTestSuite() {
    delete ses;
    ses = nullptr;
  }
  void SetUp() override { post(ses->url() + "/__reset", ""); }

  SES sender() const {
    SES s;
    s.Region = "eu-west-1";
    s.From = "notices@velora.test";
    s.Creds = {kAccess, kSecret, ""};
    s.Endpoint = ses->url();
    return s;
  }
  json::Value messages() const { return getJSON(ses->url() + "/__messages"); }
  json::Value requests() const { return getJSON(ses->url() + "/__requests"); }

  static testing::StandIn* ses;
};
testing::StandIn* SESTest::ses = nullptr;

TEST_F(SESTest, SendsSignedPlainTextMessageUnchanged) {
  const std::string subject = "Bestätigen Sie Ihre E-Mail — Ünïcode";
  const std::string body = "Hallo Jürgen,\n\nbitte bestätigen: https://console.test/#/verify?token=ab&x=<1>\n";
  sender().Send("jürgen@example.com", subject, body);

  auto got = messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["from"], "notices@velora.test");
  EXPECT_EQ(got[0]["to"], json::Value::array({"jürgen@example.com"}));
  EXPECT_EQ(got[0]["subject"], subject);
  EXPECT_EQ(got[0]["body"], body);
  EXPECT_EQ(got[0]["accessKey"], kAccess);
  // The body as it went on the wire: members in order, UTF-8 unescaped.
  EXPECT_EQ(got[0]["raw"].get<std::string>(),
            "{\"Content\":{\"Simple\":{\"Body\":{\"Text\":{\"Charset\":\"UTF-8\",\"Data\":\"Hallo Jürgen,\\n\\nbitte "
            "bestätigen: https://console.test/#/verify?token=ab\\u0026x=\\u003c1\\u003e\\n\"}},\"Subject\":{"
            "\"Charset\":\"UTF-8\",\"Data\":\"" +
                subject +
                "\"}}},\"Destination\":{\"ToAddresses\":[\"jürgen@example.com\"]},\"FromEmailAddress\":\"notices@"
                "velora.test\"}");

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["target"], "/v2/email/outbound-emails");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[0]["auth"], "header");
}

TEST_F(SESTest, FailuresAreErrorsWithoutSecrets) {
  // A wrong secret: the stand-in refuses the signature.
  SES wrong = sender();
  wrong.Creds.SecretKey = "not-the-secret";
  try {
    wrong.Send("a@example.com", "s", "b");
    FAIL() << "sent with a wrong signature";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("ses: status 403: "));
    EXPECT_THAT(e.what(), HasSubstr("signature does not match"));
    EXPECT_THAT(e.what(), Not(HasSubstr("not-the-secret")));
  }
  EXPECT_EQ(messages().size(), 0u);

  // SES refusing the message: status and the first 512 bytes of its answer.
  std::string long_message = "{\"message\":\"Email address is not verified. " + std::string(600, 'x') + "\"}";
  post(ses->url() + "/__script", json::encode(json::Value{{"status", 400}, {"body", long_message}}));
  try {
    sender().Send("a@example.com", "s", "b");
    FAIL() << "a 400 answer counted as sent";
  } catch (const std::runtime_error& e) {
    // The 600 x's push the answer past 512 bytes so that the cut shows: the error must stop after
    // the first 512.
    EXPECT_EQ(std::string(e.what()), "ses: status 400: " + long_message.substr(0, 512));
    EXPECT_THAT(e.what(), Not(HasSubstr(kSecret)));
  }

  // A slow answer runs into the client's time-out.
  post(ses->url() + "/__script", R"({"delayMs": 3000})");
  SES slow = sender();
  httpclient::Options opts;
  opts.timeout = std::chrono::milliseconds(300);
  slow.Client = std::make_shared<httpclient::Client>(opts);
  // The answer would take 3000 ms and the client gives up after 300; finishing within 2500 shows
  // that the time-out ended the wait and not the answer.
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT([&] { slow.Send("a@example.com", "s", "b"); }, ThrowsMessage<std::runtime_error>(StartsWith("ses: ")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  post(ses->url() + "/__script", "{}");

  // Nobody listening.
  SES gone = sender();
  gone.Endpoint = "http://127.0.0.1:1";
  EXPECT_THAT([&] { gone.Send("a@example.com", "s", "b"); }, ThrowsMessage<std::runtime_error>(StartsWith("ses: ")));
}

TEST_F(SESTest, CredentialSourceIsAskedOnEverySend) {
  SES s = sender();
  // With the static keys emptied, a message that gets through must have been signed with the
  // source's keys.
  s.Creds = {};
  int calls = 0;
  s.CredsSource = [&]() -> std::optional<awssig::Credentials> {
    calls++;
    return std::nullopt;
  };
  EXPECT_THAT([&] { s.Send("a@example.com", "s", "b"); },
              ThrowsMessage<std::runtime_error>(::testing::StrEq("ses: awssig: no credentials available")));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(requests().size(), 0u) << "no request without credentials";

  s.CredsSource = [&]() -> std::optional<awssig::Credentials> {
    calls++;
    return awssig::Credentials{kAccess, kSecret, ""};
  };
  s.Send("a@example.com", "s", "b");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(messages().size(), 1u);
}

TEST(SESInstanceRole, SignsWithTheRoleSessionToken) {
  testing::StandIn imds("imds.js");
  // The metadata stand-in hands out ASIA-STANDIN-<n> keys with a session token.
  testing::StandIn ses("ses.js", {"--region", "us-east-1", "--keys",
                                  R"({"ASIA-STANDIN-1":{"secretKey":"standin-secret-1","sessionToken":"standin-token-1"}})"});
  auto role = std::make_shared<awssig::InstanceRoleCredentials>();
  role->BaseURL = imds.url() + "/latest";
  SES s;
  s.Region = "us-east-1";
  s.From = "notices@velora.test";
  s.CredsSource = role->source();
  s.Endpoint = ses.url();
  s.Send("b@example.com", "Welcome", "Hello");
  auto got = getJSON(ses.url() + "/__messages");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["accessKey"], "ASIA-STANDIN-1");
  auto reqs = getJSON(ses.url() + "/__requests");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["auth"], "header");
}

std::string slurp(const std::string& path) {
  // A file that cannot be opened reads as empty text, so a check that something is absent needs
  // one beside it for text that must be present.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Logger, NoticeGoesToStandardErrorOnlyNeverToTheLogFile) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/velora-mail-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  config::Config cfg;
  cfg.Mode = "core";
  cfg.DataDir = dir + "/data";
  auto file = logging::openVersionedLogFile(cfg, "0.1.63");
  ASSERT_TRUE(file);

  // Capture standard error while the notice is written.
  std::string errPath = dir + "/stderr.txt";
  int capture = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(capture, 0);
  // Flushing before each swap of descriptor 2 sends buffered text to the place it was written for;
  // saved keeps the real standard error for the way back.
  std::fflush(stderr);
  int saved = ::dup(2);
  ::dup2(capture, 2);
  const std::string body =
      "Someone asked to reset your password.\nOpen https://console.test/#/reset?token=0123abcd to choose a new one.";
  Logger().Send("ana@example.com", "Reset your password", body);
  // This line does reach the log file, which proves the file was attached while the notice was
  // written.
  logging::info("an ordinary line");
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(capture);
  file->close();

  std::string err = slurp(errPath);
  std::string logged = slurp(file->path());
  // The ^ ties the time stamp to the start of the capture; the body follows on lines of its own
  // without a stamp.
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} mail \(not sent, SES not configured\) )"
                      R"(to ana@example\.com: Reset your password\n)")))
      << err;
  EXPECT_THAT(err, HasSubstr(body));
  EXPECT_THAT(logged, HasSubstr("an ordinary line"));
  EXPECT_THAT(logged, Not(HasSubstr("token=0123abcd")));
  EXPECT_THAT(logged, Not(HasSubstr("Reset your password")));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velora::mail
