#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "s3/s3.hpp"
#include "testing/standin.hpp"

namespace velora::s3 {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void writeFile(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::string param(const std::string& url, const std::string& name) {
  auto p = url.find(name + "=");
  if (p == std::string::npos) return "";
  p += name.size() + 1;
  return url.substr(p, url.find('&', p) - p);
}

std::string cloudFrontDecode(std::string s) {
  for (auto& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '=';
    else if (c == '~') c = '/';
  }
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  while (s.ends_with("=")) s.pop_back(), out.pop_back();  // EVP_DecodeBlock keeps fill bytes
  return out;
}

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

class CloudFront : public ::testing::Test {
 protected:
  static inline fs::path dir;
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/velora-cf-XXXXXX";
    dir = mkdtemp(tmpl);
    auto run = [](std::vector<std::string> argv) {
      auto r = testing::runProgram(argv);
      ASSERT_EQ(r.exitCode, 0) << r.err;
    };
    run({"openssl", "genrsa", "-traditional", "-out", (dir / "pkcs1.pem").string(), "2048"});
    run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", (dir / "pkcs8.pem").string()});
    run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", (dir / "ec.pem").string()});
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }
};

TEST_F(CloudFront, SignedURLsVerifyAndMatchTheAWSSigner) {
  const std::string url = "https://d111.cloudfront.net/org_1/a%20b.png?a=1";
  const auto expiry = timeutil::Instant::fromUnixSeconds(1767225600);
  const std::string policy =
      R"({"Statement":[{"Resource":"https://d111.cloudfront.net/org_1/a%20b.png","Condition":{"DateLessThan":{"AWS:EpochTime":1767225600}}}]})";
  EXPECT_EQ(cloudFrontPolicy("https://d111.cloudfront.net/org_1/a%20b.png", expiry), policy);

  for (const std::string name : {"pkcs1", "pkcs8"}) {
    SCOPED_TRACE(name);
    const std::string pem = readFile(dir / (name + ".pem"));
    ASSERT_EQ(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----"), name == "pkcs1");
    auto signer = NewCloudFrontSigner("K2JCJMDEHXQW5F", pem);
    ASSERT_TRUE(signer);
    const std::string signedURL = signer->Sign(url, expiry);
    EXPECT_EQ(signer->Sign(url, expiry), signedURL);  // PKCS#1 v1.5 is deterministic
    ASSERT_TRUE(signedURL.starts_with("https://d111.cloudfront.net/org_1/a%20b.png?a=1&Policy=")) << signedURL;
    EXPECT_EQ(param(signedURL, "Key-Pair-Id"), "K2JCJMDEHXQW5F");
    EXPECT_LT(signedURL.find("&Policy="), signedURL.find("&Signature="));
    EXPECT_LT(signedURL.find("&Signature="), signedURL.find("&Key-Pair-Id="));
    for (const char* p : {"Policy", "Signature"})
      EXPECT_EQ(param(signedURL, p).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_~"),
                std::string::npos);
    EXPECT_EQ(cloudFrontDecode(param(signedURL, "Policy")), policy);

    // The openssl command line accepts the signature with the public key.
    writeFile(dir / "policy.txt", policy);
    writeFile(dir / "sig.bin", cloudFrontDecode(param(signedURL, "Signature")));
    auto pub = testing::runProgram({"openssl", "pkey", "-in", (dir / (name + ".pem")).string(), "-pubout", "-out", (dir / "pub.pem").string()});
    ASSERT_EQ(pub.exitCode, 0) << pub.err;
    auto verify = testing::runProgram({"openssl", "dgst", "-sha1", "-verify", (dir / "pub.pem").string(), "-signature",
                                       (dir / "sig.bin").string(), (dir / "policy.txt").string()});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("Verified OK"), std::string::npos);

    // AWS's own signer, given the same URL, key and expiry, writes the same
    // values (it orders Key-Pair-Id before Signature).
    auto aws = testing::runProgram({"node", testing::standinsDir() + "/cloudfront_sign.js", url, "K2JCJMDEHXQW5F",
                                    (dir / (name + ".pem")).string(), "1767225600"});
    ASSERT_EQ(aws.exitCode, 0) << aws.err;
    std::string awsURL = aws.out.substr(0, aws.out.find('\n'));
    EXPECT_TRUE(awsURL.starts_with("https://d111.cloudfront.net/org_1/a%20b.png?a=1&Policy=")) << awsURL;
    for (const char* p : {"Policy", "Signature", "Key-Pair-Id"}) EXPECT_EQ(param(awsURL, p), param(signedURL, p)) << p;

    // The same key written on one line with backslash-n.
    std::string oneLine;
    for (char c : pem) oneLine += c == '\n' ? std::string("\\n") : std::string(1, c);
    EXPECT_EQ(NewCloudFrontSigner("K2JCJMDEHXQW5F", oneLine)->Sign(url, expiry), signedURL);
  }

  auto signer = NewCloudFrontSigner("KP", readFile(dir / "pkcs8.pem"));
  auto bare = signer->Sign("https://cdn.example/x.png?", expiry);
  EXPECT_TRUE(bare.starts_with("https://cdn.example/x.png?Policy=")) << bare;
  EXPECT_NE(cloudFrontDecode(param(bare, "Policy")).find(R"("Resource":"https://cdn.example/x.png")"), std::string::npos);
}

TEST_F(CloudFront, KeyAndSettingErrors) {
  EXPECT_EQ(NewCloudFrontSigner("", ""), std::nullopt);
  for (auto [id, key] : std::vector<std::pair<std::string, std::string>>{{"KP", ""}, {"", "pem"}})
    EXPECT_EQ(errorOf([&] { NewCloudFrontSigner(id, key); }), "VELORA_CF_KEY_PAIR_ID and VELORA_CF_PRIVATE_KEY must both be set");
  EXPECT_EQ(errorOf([&] { ParseCloudFrontKey(readFile(dir / "ec.pem")); }), "cloudfront: the private key must be RSA");
  EXPECT_EQ(errorOf([&] { ParseCloudFrontKey("just some text"); }), "cloudfront: the private key is not PEM");
  const std::string junkBody = "bm90IGEga2V5IGF0IGFsbCwganVzdCB0ZXh0IGluIGEgYmxvY2s=";
  auto junk = errorOf([&] { ParseCloudFrontKey("-----BEGIN PRIVATE KEY-----\n" + junkBody + "\n-----END PRIVATE KEY-----\n"); });
  EXPECT_TRUE(junk.starts_with("cloudfront: could not read the private key: ")) << junk;
  EXPECT_EQ(junk.find(junkBody), std::string::npos);
  EXPECT_EQ(errorOf([] { CloudFrontSigner().Sign("https://x/y", timeutil::Instant::now()); }),
            "cloudfront: no key pair configured");
  EXPECT_EQ(cloudFrontEncode("\xfb\xff\xfe"), "-~~-");
  EXPECT_EQ(cloudFrontEncode("a"), "YQ__");
}

}  // namespace
}  // namespace velora::s3
