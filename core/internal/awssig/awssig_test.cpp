/*
 * Checks request signing and the caching of instance-role credentials. The signing tests compare
 * the headers of requests that differ in one detail, then post signed requests to testing::StandIn
 * servers that answer 200 or 403. The credential tests share a fixture with its own metadata
 * server and a settable clock: a test scripts the server, moves the clock, calls Get() and may
 * read the server's request counters to see which calls a refresh made.
 */
#include "awssig/awssig.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/standin.hpp"

namespace velora::awssig {
namespace {

using namespace std::chrono_literals;
using timeutil::Instant;

const Credentials staticKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
const Instant at = *timeutil::parseRFC3339("2024-03-05T14:15:02Z");

httpclient::Request baseRequest(const std::string& url = "https://email.eu-west-1.amazonaws.com/v2/email/outbound-emails") {
  httpclient::Request r;
  r.method = "POST";
  r.url = url;
  r.headers.set("Content-Type", "application/json");
  return r;
}

std::string signedNames(const httpclient::Request& r) {
  auto auth = r.headers.value("Authorization");
  auto p = auth.find("SignedHeaders=") + 14;
  return auth.substr(p, auth.find(',', p) - p);
}

// Takes everything after "Signature=" (10 characters), so it relies on the signature being the
// last part of the header.
std::string signature(const httpclient::Request& r) {
  auto auth = r.headers.value("Authorization");
  return auth.substr(auth.find("Signature=") + 10);
}

TEST(SignV4, CanonicalFormChoices) {
  auto a = baseRequest(), b = baseRequest();
  SignV4(a, "{}", "eu-west-1", "ses", staticKeys, at);
  SignV4(b, "{}", "eu-west-1", "ses", staticKeys, at);
  EXPECT_EQ(a.headers.value("Authorization"), b.headers.value("Authorization"));
  EXPECT_EQ(a.headers.value("X-Amz-Date"), "20240305T141502Z");
  // 66 characters reach just into "aws4_request", which covers the scheme, the key ID and the
  // scope of date, region and service.
  EXPECT_EQ(a.headers.value("Authorization").substr(0, 66),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240305/eu-west-1/ses/aws");
  // Names are lower-case, sorted and joined by semicolons; host is signed although the request
  // never set it as a header.
  EXPECT_EQ(signedNames(a), "content-type;host;x-amz-date");
  EXPECT_FALSE(a.headers.has("X-Amz-Security-Token"));

  auto later = baseRequest();
  SignV4(later, "{}", "eu-west-1", "ses", staticKeys, at + 1s);
  EXPECT_EQ(later.headers.value("X-Amz-Date"), "20240305T141503Z");
  EXPECT_NE(signature(later), signature(a));

  // White space around and inside a value is canonicalised.
  auto spaced = baseRequest(), tight = baseRequest();
  spaced.headers.set("X-Note", "  two   words  ");
  tight.headers.set("X-Note", "two words");
  SignV4(spaced, "", "r", "s", staticKeys, at);
  SignV4(tight, "", "r", "s", staticKeys, at);
  EXPECT_EQ(signature(spaced), signature(tight));

  // An empty path signs as "/".
  auto bare = baseRequest("https://h.example"), slash = baseRequest("https://h.example/");
  SignV4(bare, "", "r", "s", staticKeys, at);
  SignV4(slash, "", "r", "s", staticKeys, at);
  EXPECT_EQ(signature(bare), signature(slash));

  // A session token is set and signed; an old Authorization is replaced, never signed.
  auto temp = baseRequest();
  // The lower-case name tests that the replacement ignores case: a case-sensitive one would leave
  // two entries for the count below.
  temp.headers.set("authorization", "stale");
  SignV4(temp, "{}", "eu-west-1", "ses", {"ASIAX", "secret", "the-token"}, at);
  EXPECT_EQ(temp.headers.value("X-Amz-Security-Token"), "the-token");
  EXPECT_EQ(signedNames(temp), "content-type;host;x-amz-date;x-amz-security-token");
  int auths = 0;
  for (const auto& [k, v] : temp.headers.entries()) auths += httpclient::equalFold(k, "authorization");
  EXPECT_EQ(auths, 1);
  EXPECT_NE(temp.headers.value("Authorization"), "stale");
}

// Requests as the e-mail and moderation clients send them (a JSON body, no
// payload-hash header), with static and temporary keys, checked by AWS's own
// signer.
TEST(SignV4, AcceptedByIndependentSigner) {
  testing::StandIn plain("sigv4echo.js", {"--service", "ses", "--region", "eu-west-1", "--access-key", "AKIDSTATIC",
                                          "--secret-key", "static/secret+key"});
  testing::StandIn temp("sigv4echo.js", {"--service", "ses", "--region", "eu-west-1", "--access-key", "ASIATEMP",
                                         "--secret-key", "temp-secret", "--session-token", "tok/en+1="});
  httpclient::Client client;
  // Signs r.body and sends the same request untouched, since a later change to a signed part
  // breaks the signature. Status and body come back as one text, so a failed comparison shows the
  // server's reason.
  auto post = [&](const testing::StandIn& to, const Credentials& c, const std::string& region = "eu-west-1") {
    auto r = baseRequest(to.url() + "/v2/email/outbound-emails");
    r.headers.set("X-Note", "  two   words ");
    r.body = R"({"Content":{"Simple":{"Subject":{"Charset":"UTF-8","Data":"Grüße"}}}})";
    SignV4(r, r.body, region, "ses", c, Instant::now());
    auto resp = client.send(r);
    return std::to_string(resp.status) + " " + resp.body;
  };
  EXPECT_TRUE(post(plain, {"AKIDSTATIC", "static/secret+key", ""}).starts_with("200 ")) << post(plain, {"AKIDSTATIC", "static/secret+key", ""});
  EXPECT_EQ(post(plain, {"AKIDSTATIC", "wrong", ""}), R"(403 {"error":"signature does not match"})");
  // The region is part of the credential scope and of the signing key, so the right keys with the
  // wrong region still fail.
  EXPECT_TRUE(post(plain, {"AKIDSTATIC", "static/secret+key", ""}, "us-east-1").starts_with("403 "));
  EXPECT_TRUE(post(temp, {"ASIATEMP", "temp-secret", "tok/en+1="}).starts_with("200 "));
  EXPECT_TRUE(post(temp, {"ASIATEMP", "temp-secret", "other-token"}).starts_with("403 "));

  // A body changed after signing is refused.
  auto r = baseRequest(plain.url() + "/v2/email/outbound-emails");
  SignV4(r, "{}", "eu-west-1", "ses", {"AKIDSTATIC", "static/secret+key", ""}, Instant::now());
  r.body = "{ }";
  EXPECT_EQ(client.send(r).status, 403);
}

class IMDS : public ::testing::Test {
 protected:
  testing::StandIn imds{"imds.js"};
  httpclient::Client client;
  // Starts at 2029-12-31T23:00:00Z, one hour before the expiry that two of the tests script and so
  // well outside the 300 s refresh margin.
  Instant clock = *timeutil::parseRFC3339("2030-01-01T00:00:00Z") - 1h;

  void script(const nlohmann::json& j) {
    httpclient::Request r;
    r.method = "POST";
    r.url = imds.url() + "/__script";
    r.body = j.dump();
    ASSERT_EQ(client.send(r).status, 200);
  }
  nlohmann::json counters() {
    httpclient::Request r;
    r.url = imds.url() + "/__counters";
    return nlohmann::json::parse(client.send(r).body);
  }
  // Returned by pointer because the object holds a mutex and so can be neither copied nor moved.
  // Now captures the fixture, so a test that changes clock also moves the time of a source it
  // already made.
  std::unique_ptr<InstanceRoleCredentials> source() {
    auto s = std::make_unique<InstanceRoleCredentials>();
    s->BaseURL = imds.url() + "/latest";
    s->Now = [this] { return clock; };
    return s;
  }
};

TEST_F(IMDS, CachesUntilFiveMinutesBeforeExpiry) {
  const Instant expiry = *timeutil::parseRFC3339("2030-01-01T00:00:00Z");
  script({{"expiration", "2030-01-01T00:00:00Z"}});
  auto src = source();

  auto first = src->Get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->AccessKey, "ASIA-STANDIN-1");
  EXPECT_EQ(first->SecretKey, "standin-secret-1");
  EXPECT_EQ(first->SessionToken, "standin-token-1");
  EXPECT_EQ(counters(), (nlohmann::json{{"token", 1}, {"role", 1}, {"credentials", 1}, {"refused", 0}}));

  // 301 s before the expiry is outside the 300 s margin, so the cache answers; 299 s, further
  // down, is inside it and forces a refresh although the keys have not expired.
  clock = expiry - 301s;
  EXPECT_EQ(src->Get()->AccessKey, "ASIA-STANDIN-1");
  EXPECT_EQ(counters()["credentials"], 1);

  clock = expiry - 299s;
  EXPECT_EQ(src->Get()->AccessKey, "ASIA-STANDIN-2");
  auto c = counters();
  EXPECT_EQ(c["token"], 2);        // a fresh token per refresh
  EXPECT_EQ(c["role"], 1);         // the role URL is kept
  EXPECT_EQ(c["credentials"], 2);

  // Concurrent callers wait for one refresh instead of starting several.
  clock = expiry + 1h;
  // The new expiry lies a year ahead, so the callers that waited find fresh keys. The 200 ms stall
  // keeps the first refresh running long enough for the others to pile up behind it. One refresh
  // takes the credentials count from 2 to 3.
  script({{"expiration", "2031-01-01T00:00:00Z"}, {"stallMs", 200}});
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] { good += src->Get().has_value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 6);
  EXPECT_EQ(counters()["credentials"], 3);
}

TEST_F(IMDS, RefusedTokenAndMissingExpiration) {
  for (int status : {401, 403}) {
    script({{"tokenStatus", status}});
    // A new source each time, so no role URL or keys are left from the round before. The zero
    // counters below show that a refused token ends the refresh before the other two calls.
    EXPECT_FALSE(source()->Get()) << status;
  }
  auto c = counters();
  EXPECT_EQ(c["role"], 0);
  EXPECT_EQ(c["credentials"], 0);

  // Without "Expiration" the document serves one call; the next refreshes.
  script({{"tokenStatus", 200}, {"expiration", nullptr}});
  auto src = source();
  EXPECT_EQ(src->Get()->AccessKey, "ASIA-STANDIN-1");
  EXPECT_EQ(src->Get()->AccessKey, "ASIA-STANDIN-2");
}

TEST_F(IMDS, StallingServiceTimesOutAndStaleKeysAreNotReturned) {
  script({{"expiration", "2030-01-01T00:00:00Z"}});
  auto src = source();
  src->Timeout = 300ms;
  ASSERT_TRUE(src->Get());

  // A stall of 5000 ms against a limit of 300 ms: the 1500 ms bound below leaves room for a slow
  // machine and still proves that the stall was not waited out.
  script({{"stallMs", 5000}});
  clock = clock + 2h;  // past the expiry: a refresh is due
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(src->Get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);

  // The default limit is the specified 3 seconds.
  EXPECT_EQ(InstanceRoleCredentials{}.Timeout, 3000ms);
  EXPECT_EQ(InstanceRoleCredentials{}.base(), "http://169.254.169.254/latest");
}

}  // namespace
}  // namespace velora::awssig
