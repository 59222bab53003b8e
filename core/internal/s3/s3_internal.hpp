#pragma once
// Pieces of the object-storage client that its tests reach.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "timeutil/timeutil.hpp"

namespace velora::s3 {

// AWS URI encoding, byte by byte; "/" is kept unless encodeSlash.
std::string awsURIEncode(std::string_view s, bool encodeSlash);
// Splits at "/", encodes each segment, joins with "/" again.
std::string encodePathSegments(std::string_view key);
// Canonical query string: names sorted (unencoded byte order), name=value
// both encoded with "/" encoded, joined by "&". Only the first value of a
// repeated name is kept.
std::string awsEncodeQuery(const std::vector<std::pair<std::string, std::string>>& params);
std::string deriveSigningKey(std::string_view secret, std::string_view shortDate, std::string_view region,
                             std::string_view service);

// Signature V4 in the query string.
struct PresignInput {
  std::string method;        // "PUT", "GET"
  std::string scheme;        // "http" / "https"
  std::string hostPort;      // host and optional port, signed as "host"
  std::string canonicalURI;  // encoded path as sent
  // Signed headers other than host: lower-case names with their values.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string region;
  std::string service;
  std::string accessKey;
  std::string secretKey;
  timeutil::Instant at;
  long long expiresSeconds = 0;
};
struct Presigned {
  std::string url;
  std::string canonicalQuery;  // without the signature
  std::string signature;
};
Presigned presignV4(const PresignInput& in);

}  // namespace velora::s3
