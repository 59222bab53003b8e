// The published Signature V4 examples, signed by the header signer and by
// the query presigner.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "awssig/awssig.hpp"
#include "s3/s3_internal.hpp"
#include "text/hex.hpp"

namespace velora::s3 {
namespace {

// A file that cannot be opened throws, so the test fails instead of passing with nothing checked.
nlohmann::json loadVectors() {
  // The published examples are kept in the package's test data.
  const std::string path = std::string(VELORA_S3_TESTDATA_DIR) + "/sigv4-vectors.json";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

// Puts the separators back into the compact form: "20130524T000000Z" becomes
// "2013-05-24T00:00:00Z". Position 8 holds the "T" and is skipped. The result is dereferenced at
// once, so the text must be a valid time.
timeutil::Instant amzInstant(const std::string& d) {
  std::string rfc = d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" + d.substr(9, 2) + ":" +
                    d.substr(11, 2) + ":" + d.substr(13, 2) + "Z";
  return *timeutil::parseRFC3339(rfc);
}

TEST(SigV4Vectors, PublishedExamples) {
  const auto doc = loadVectors();
  int checked = 0;
  for (const auto& c : doc.at("cases")) {
    const std::string name = c.at("name");
    SCOPED_TRACE(name);
    const auto at = amzInstant(c.at("amzDate"));
    const std::string scope = std::string(c.at("amzDate")).substr(0, 8) + "/" + std::string(c.at("region")) + "/" +
                              std::string(c.at("service")) + "/aws4_request";
    // An expiry marks a case for the query presigner; a case without one is signed in its headers.
    // Both kinds compare complete results, so a wrong order or escape shows up as well as a wrong
    // signature.
    if (c.contains("expiresSeconds")) {
      PresignInput in;
      in.method = c.at("method");
      in.scheme = "https";
      in.hostPort = c.at("host");
      in.canonicalURI = c.at("path");
      in.region = c.at("region");
      in.service = c.at("service");
      in.accessKey = c.at("accessKey");
      in.secretKey = c.at("secretKey");
      in.at = at;
      in.expiresSeconds = c.at("expiresSeconds");
      auto p = presignV4(in);
      EXPECT_EQ(p.canonicalQuery, c.at("query"));
      EXPECT_EQ(p.signature, c.at("signature"));
      EXPECT_EQ(p.url, "https://" + in.hostPort + in.canonicalURI + "?" + std::string(c.at("query")) +
                           "&X-Amz-Signature=" + std::string(c.at("signature")));
    } else {
      httpclient::Request req;
      req.method = c.at("method");
      std::string query = c.at("query");
      std::string host;
      for (const auto& [k, v] : c.at("headers").items()) {
        // The host goes into the request's own field, apart from the other headers, and also forms
        // the URL.
        if (k == "Host") host = v;
        else req.headers.set(k, std::string(v));
      }
      req.host = host;
      req.url = "https://" + host + std::string(c.at("path")) + (query.empty() ? "" : "?" + query);
      const std::string body = c.value("body", "");
      // Checks the body's hash by itself first, so that a wrong body can be told from a fault in
      // the signing steps.
      EXPECT_EQ(awssig::detail::hashHex(body), c.at("payloadHash"));
      awssig::SignV4(req, body, std::string(c.at("region")), std::string(c.at("service")),
                     {c.at("accessKey"), c.at("secretKey"), ""}, at);
      EXPECT_EQ(req.headers.value("X-Amz-Date"), c.at("amzDate"));
      EXPECT_EQ(req.headers.value("Authorization"),
                "AWS4-HMAC-SHA256 Credential=" + std::string(c.at("accessKey")) + "/" + scope +
                    ", SignedHeaders=" + std::string(c.at("signedHeaders")) +
                    ", Signature=" + std::string(c.at("signature")));
    }
    ++checked;
  }
  // Guards against a data file that has lost cases, which the loop alone would accept.
  EXPECT_EQ(checked, 5);

  const auto& sk = doc.at("signingKey");
  // The derived key is compared on its own too, which separates an error in key derivation from
  // one in the canonical request.
  EXPECT_EQ(text::hexEncode(deriveSigningKey(sk.at("secretKey").get<std::string>(), sk.at("date").get<std::string>(),
                                                      sk.at("region").get<std::string>(), sk.at("service").get<std::string>())),
            sk.at("key"));
}

}  // namespace
}  // namespace velora::s3
