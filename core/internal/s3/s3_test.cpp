#include "s3/s3.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "awssig/awssig.hpp"
#include "httpclient/httpclient.hpp"
#include "s3/s3_internal.hpp"
#include "testing/standin.hpp"

namespace velora::s3 {
namespace {

using namespace std::chrono_literals;

// Runs fn and returns the text of what it threw. The marker for a normal return makes a missing
// exception fail the comparison with a readable message.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Returns the value still percent-encoded, up to the next "&". For the last parameter find gives
// npos, and the oversized length makes substr take the rest. The name is matched as plain text, so
// it must not be the tail of an earlier name.
std::string queryParam(const std::string& url, const std::string& name) {
  auto p = url.find(name + "=");
  if (p == std::string::npos) return "";
  p += name.size() + 1;
  return url.substr(p, url.find('&', p) - p);
}

Config closedPortConfig() {
  // Nothing listens on port 9; a network call would fail with a transport error.
  return Config{"http://127.0.0.1:9/", "us-east-1", "media", "AK", "SK", ""};
}

TEST(S3, ChecksumsAndEncoding) {
  // The 32 bytes become 44 characters with one "=" at the end. The first three, 44 ce 7d, give
  // "RM59".
  const std::string hex = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
  EXPECT_EQ(SHA256Base64(hex), "RM591nyVng01JP+sF3Hfu6h9K2tLTpnkIDSouAP4sHI=");
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(SHA256Base64(upper), SHA256Base64(hex));
  // One digit short, one too many, the right length with letters that are not hex, and empty:
  // checking the length alone would let the third pass.
  for (const std::string& bad : {hex.substr(1), hex + "0", hex.substr(2) + "zz", std::string()})
    EXPECT_EQ(errorOf([&] { SHA256Base64(bad); }), "s3: checksum must be a sha256 in hex (64 characters)");

  EXPECT_EQ(awsURIEncode("a b/c~-._*é", false), "a%20b/c~-._%2A%C3%A9");
  EXPECT_EQ(awsURIEncode("a/b", true), "a%2Fb");
  EXPECT_EQ(encodePathSegments("org//pic 1.png"), "org//pic%201.png");
  // Names are sorted before encoding, and the second "b" is dropped.
  EXPECT_EQ(awsEncodeQuery({{"b", "x/y"}, {"a;", "1"}, {"b", "ignored"}}), "a%3B=1&b=x%2Fy");
}

TEST(S3, PublicURLsAndKeys) {
  Config c{"http://minio:9000//", "r", "media", "AK", "SK", ""};
  EXPECT_EQ(c.publicURLFor("org/pic 1.png"), "http://minio:9000/media/org/pic%201.png");
  EXPECT_EQ(c.KeyFromURL("http://minio:9000/media/org/pic%201.png"), "org/pic 1.png");
  EXPECT_EQ(c.KeyFromURL("http://minio:9000/media/"), std::nullopt);
  EXPECT_EQ(c.KeyFromURL("http://minio:9000/other/x.png"), std::nullopt);
  EXPECT_EQ(c.KeyFromURL("http://minio:9000/media/bad%zz"), std::nullopt);
  EXPECT_EQ(c.KeyFromURL("http://minio:9000/media/cut%2"), std::nullopt);

  // With a public base set, the bucket is no longer added to the path, and URLs under the endpoint
  // stop being recognised.
  c.PublicURL = "https://cdn.example/m///";
  EXPECT_EQ(c.publicURLFor("a/b.png"), "https://cdn.example/m/a/b.png");
  EXPECT_EQ(c.KeyFromURL("https://cdn.example/m/a/b.png"), "a/b.png");
  EXPECT_EQ(c.KeyFromURL("http://minio:9000/media/a/b.png"), std::nullopt);
}

TEST(S3, PresignAndSettingChecks) {
  const std::string hex(64, 'a');
  Config c = closedPortConfig();
  c.Region = "";  // presigning accepts an empty region; the network calls do not
  auto p = c.PresignPUTChecked("org/pic 1.png", hex, 15min);
  EXPECT_TRUE(p.uploadURL.starts_with("http://127.0.0.1:9/media/org/pic%201.png?X-Amz-Algorithm=AWS4-HMAC-SHA256&"));
  EXPECT_EQ(queryParam(p.uploadURL, "X-Amz-Expires"), "900");
  EXPECT_EQ(queryParam(p.uploadURL, "X-Amz-SignedHeaders"), "host%3Bx-amz-checksum-sha256");
  // With no region, the credential scope has two slashes in a row before "s3", both escaped.
  EXPECT_TRUE(queryParam(p.uploadURL, "X-Amz-Credential").ends_with("%2F%2Fs3%2Faws4_request"));
  // "&X-Amz-Signature=" has 17 characters and the hex signature 64, so this holds only if the
  // signature is the last parameter.
  EXPECT_EQ(p.uploadURL.rfind("&X-Amz-Signature="), p.uploadURL.size() - 64 - 17);
  EXPECT_EQ(p.publicURL, "http://127.0.0.1:9/media/org/pic%201.png");
  EXPECT_EQ(p.checksumBase64, SHA256Base64(hex));
  EXPECT_EQ(queryParam(c.PresignPUTChecked("k", hex, std::chrono::milliseconds(90700)).uploadURL, "X-Amz-Expires"), "90");

  // The region is still empty here, so the calls must stop at the settings check; reaching the
  // closed port would give a transport error instead.
  for (auto call : std::vector<std::function<void()>>{[&] { c.HeadObject("k"); }, [&] { c.GetObjectRange("k", 512); },
                                                       [&] { c.PutObject("k", "data", ""); }})
    EXPECT_EQ(errorOf(call), "s3: not configured");

  Config none;
  EXPECT_FALSE(none.Configured());
  EXPECT_EQ(errorOf([&] { none.PresignPUTChecked("k", hex, 1min); }), "s3: not configured");
  EXPECT_EQ(errorOf([&] { c.PresignPUTChecked("k", "abc", 1min); }), "s3: checksum must be a sha256 in hex (64 characters)");
  Config badEndpoint = c;
  badEndpoint.Endpoint = "minio:9000";
  EXPECT_TRUE(errorOf([&] { badEndpoint.PresignPUTChecked("k", hex, 1min); }).starts_with("s3: invalid endpoint: "));
}

class S3StandIn : public ::testing::Test {
 protected:
  testing::StandIn store{"s3.js", {"--access-key", "AKIDVELORA", "--secret-key", "velora/secret+key", "--region", "eu-west-1"}};
  // Must stay below store, since members are built in the order of declaration and this one calls
  // store.url().
  Config cfg{store.url(), "eu-west-1", "media", "AKIDVELORA", "velora/secret+key", ""};

  nlohmann::json requests() {
    httpclient::Request r;
    r.url = store.url() + "/__requests";
    return nlohmann::json::parse(httpclient::Client().send(r).body);
  }
  // Sends body on standard input without altering it and returns the status code as the program's
  // output. An empty checksumHeader leaves the header out.
  testing::ProgramResult curlPut(const std::string& url, const std::string& checksumHeader, const std::string& body) {
    std::vector<std::string> argv{"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT"};
    if (!checksumHeader.empty()) argv.insert(argv.end(), {"-H", "x-amz-checksum-sha256: " + checksumHeader});
    argv.insert(argv.end(), {"--data-binary", "@-", url});
    return testing::runProgram(argv, body);
  }
};

TEST_F(S3StandIn, PresignedUploadBoundToItsChecksum) {
  const std::string body = "\x89PNG\r\n\x1a\n pretend image bytes";
  const std::string hex = awssig::detail::hashHex(body);
  auto p = cfg.PresignPUTChecked("org_1/up load.png", hex, 15min);

  // The upload must declare the signed checksum, and the body must match it.
  EXPECT_EQ(curlPut(p.uploadURL, "", body).out, "403");
  // The header is part of the signature, so another checksum is refused with 403. With the signed
  // header but a changed body the signature holds and the checksum does not, which gives 400.
  EXPECT_EQ(curlPut(p.uploadURL, SHA256Base64(std::string(64, 'b')), body).out, "403");
  EXPECT_EQ(curlPut(p.uploadURL, p.checksumBase64, body + "tampered").out, "400");
  Config wrong = cfg;
  wrong.SecretKey = "not-the-secret";
  EXPECT_EQ(curlPut(wrong.PresignPUTChecked("org_1/up load.png", hex, 15min).uploadURL, p.checksumBase64, body).out, "403");
  // Nothing refused was stored.
  EXPECT_EQ(errorOf([&] { cfg.HeadObject("org_1/up load.png"); }), "s3: head object: status 404");
}

TEST_F(S3StandIn, PresignedUploadThenHeadAndRangedReads) {
  const std::string body(100, 'z');
  const std::string hex = awssig::detail::hashHex(body);
  auto p = cfg.PresignPUTChecked("org_1/up load.png", hex, 15min);
  auto put = curlPut(p.uploadURL, p.checksumBase64, body);
  ASSERT_EQ(put.out, "200") << put.err;

  auto info = cfg.HeadObject("org_1/up load.png");
  EXPECT_EQ(info.checksumBase64, SHA256Base64(hex));
  EXPECT_EQ(info.size, 100);
  EXPECT_EQ(cfg.KeyFromURL(p.publicURL), "org_1/up load.png");

  EXPECT_EQ(cfg.GetObjectRange("org_1/up load.png", 512), body);
  EXPECT_EQ(cfg.GetObjectRange("org_1/up load.png", 5), "zzzzz");
  EXPECT_EQ(cfg.GetObjectRange("org_1/up load.png", 0), "");
  // A count of 0 still asks for the object, so a missing one is noticed.
  EXPECT_EQ(errorOf([&] { cfg.GetObjectRange("org_1/nothing", 0); }), "s3: get object: status 404");

  std::vector<std::string> ranges;
  for (const auto& r : requests()) {
    EXPECT_TRUE(r["auth"] == "header" || r["auth"] == "query") << r.dump();
    if (r["method"] == "GET") ranges.push_back(r["headers"].value("range", "(none)"));
  }
  // A count of n asks for bytes 0 to n-1, and the two calls with 0 send no Range header.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-511", "bytes=0-4", "(none)", "(none)"}));
}

TEST_F(S3StandIn, PutHeadAndStatusErrors) {
  const std::string tile = "tile bytes";
  EXPECT_EQ(cfg.PutObject("org_1/tiles/a b.jpg", tile, "image/jpeg"), store.url() + "/media/org_1/tiles/a%20b.jpg");
  EXPECT_EQ(cfg.GetObjectRange("org_1/tiles/a b.jpg", 512), tile);
  EXPECT_EQ(errorOf([&] { cfg.HeadObject("org_1/tiles/a b.jpg"); }), "s3: object has no SHA-256 checksum");
  EXPECT_EQ(errorOf([&] { cfg.HeadObject("org_1/none.png"); }), "s3: head object: status 404");
  EXPECT_EQ(cfg.PutObject("org_1/empty", "", ""), store.url() + "/media/org_1/empty");

  auto log = requests();
  auto put = log.at(0);
  EXPECT_EQ(put["auth"], "header");
  EXPECT_EQ(put["headers"]["cache-control"], "public, max-age=300");
  EXPECT_EQ(put["headers"]["content-type"], "image/jpeg");
  EXPECT_EQ(put["headers"]["x-amz-content-sha256"], awssig::detail::hashHex(tile));

  // A wrong secret is refused by the independent signer.
  Config wrong = cfg;
  wrong.SecretKey = "not-the-secret";
  EXPECT_EQ(errorOf([&] { wrong.HeadObject("org_1/tiles/a b.jpg"); }), "s3: head object: status 403");
  EXPECT_EQ(errorOf([&] { wrong.GetObjectRange("org_1/tiles/a b.jpg", 10); }), "s3: get object: status 403");
  // The error of a failed upload carries the server's answer as well as the status, so it is also
  // checked not to contain the secret.
  auto putErr = errorOf([&] { wrong.PutObject("org_1/x", "data", "text/plain"); });
  EXPECT_TRUE(putErr.starts_with("s3: put object: status 403: <?xml")) << putErr;
  EXPECT_NE(putErr.find("SignatureDoesNotMatch"), std::string::npos);
  EXPECT_EQ(putErr.find("not-the-secret"), std::string::npos);
  log = requests();
  EXPECT_EQ(log.back()["auth"], "refused: signature does not match");
}

}  // namespace
}  // namespace velora::s3
