#pragma once
// Client for S3-compatible object storage with path-style URLs
// (endpoint/bucket/key), and the CloudFront link signer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "timeutil/timeutil.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace velora::httpclient {
class Client;
}  // namespace velora::httpclient

namespace velora::s3 {

// Presigned upload of one object.
struct PresignedPUT {
  std::string uploadURL;       // PUT here with header "x-amz-checksum-sha256"
  std::string publicURL;       // where the object is readable afterwards
  std::string checksumBase64;  // the value that header must carry
};

// Stored SHA-256 and size of an object.
struct ObjectInfo {
  std::string checksumBase64;
  std::int64_t size = 0;
};

// An answer of object storage other than the one asked for; the text is
// "s3: <call>: status <n>...".
struct StatusError : std::runtime_error {
  StatusError(int status, const std::string& what) : std::runtime_error(what), status(status) {}
  int status;
};

// Object storage could not answer: a transport failure (an httpclient
// error) or a 5xx or 429 status. A refusal (4xx) or a setting that is
// missing is not an outage.
bool isOutage(const std::exception& e);

// The object-storage settings. Errors are std::runtime_error with texts
// beginning "s3: " (StatusError for an unexpected status); transport
// failures are httpclient errors, unchanged.
struct Config {
  std::string Endpoint;   // scheme, host and optional port
  std::string Region;
  std::string Bucket;
  std::string AccessKey;
  std::string SecretKey;
  std::string PublicURL;  // optional base of public object URLs
  // The client of its calls (shared by the copies); none: one made for each
  // call.
  std::shared_ptr<httpclient::Client> Client;

  // Endpoint, Bucket, AccessKey and SecretKey all set (Region is not needed).
  bool Configured() const;

  // A URL valid for `lifetime` (whole seconds) with which a client may PUT
  // exactly `key` while sending "x-amz-checksum-sha256" with the base64 of
  // the given SHA-256 (64 hex digits). No network call.
  PresignedPUT PresignPUTChecked(std::string_view key, std::string_view sha256Hex,
                                 std::chrono::nanoseconds lifetime) const;
  // HEAD with checksum mode: the stored SHA-256 (base64) and the size.
  ObjectInfo HeadObject(std::string_view key) const;
  // The first n bytes of the object (fewer when it is shorter). n <= 0 reads
  // nothing but still asks for the object (without a Range header).
  std::string GetObjectRange(std::string_view key, std::int64_t n) const;
  // Uploads data as the object; returns its public URL.
  std::string PutObject(std::string_view key, std::string_view data, std::string_view contentType) const;

  // Base of public URLs, "/" and the encoded key.
  std::string publicURLFor(std::string_view key) const;
  // The key of a public URL under this configuration's base, percent-decoded;
  // nothing outside the base, for a bad escape or a key that is not ValidKey.
  std::optional<std::string> KeyFromURL(std::string_view url) const;

  // Public URL base without trailing "/".
  std::string publicBase() const;
};

// Whether an object key taken from outside may be sent to storage: one or
// more "/"-separated segments, none of them empty, "." or "..".
bool ValidKey(std::string_view key);

// 64 hex digits (either case) to the standard base64 of the 32 bytes.
// Throws "s3: checksum must be a sha256 in hex (64 characters)".
std::string SHA256Base64(std::string_view hex);

// An RSA private key (shared, read-only once parsed; safe to sign with from
// many threads).
using RSAPrivateKey = std::shared_ptr<evp_pkey_st>;

// Reads the private-key setting: "\n" written as backslash-n becomes a line
// break, the first PEM block is read (any label) as PKCS#1, else PKCS#8 RSA.
// Throws "cloudfront: the private key is not PEM", "cloudfront: could not
// read the private key: ..." or "cloudfront: the private key must be RSA".
RSAPrivateKey ParseCloudFrontKey(std::string_view text);

// Signs CloudFront URLs with a custom policy.
class CloudFrontSigner {
 public:
  CloudFrontSigner() = default;
  CloudFrontSigner(std::string keyPairID, RSAPrivateKey key)
      : keyPairID_(std::move(keyPairID)), key_(std::move(key)) {}

  // The URL with Policy, Signature and Key-Pair-Id appended, valid until
  // `expiry`. Throws "cloudfront: no key pair configured" without a key pair
  // and "cloudfront: could not sign: ..." when the signature fails.
  std::string Sign(std::string_view url, timeutil::Instant expiry) const;

  const std::string& keyPairID() const { return keyPairID_; }

 private:
  std::string keyPairID_;
  RSAPrivateKey key_;
};

// The signer of the two CDN settings: nothing when both are empty; throws
// "VELORA_CF_KEY_PAIR_ID and VELORA_CF_PRIVATE_KEY must both be set" when
// only one is set, and the errors of ParseCloudFrontKey.
std::optional<CloudFrontSigner> NewCloudFrontSigner(std::string_view keyPairID, std::string_view privateKey);

// The custom policy document for a resource and expiry.
std::string cloudFrontPolicy(std::string_view resource, timeutil::Instant expiry);
// Standard base64, then "+" -> "-", "=" -> "_", "/" -> "~".
std::string cloudFrontEncode(std::string_view bytes);

}  // namespace velora::s3
