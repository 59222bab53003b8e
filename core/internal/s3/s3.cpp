#include "s3/s3.hpp"

#include <algorithm>
#include <stdexcept>

#include <openssl/evp.h>

#include "awssig/awssig.hpp"
#include "httpclient/httpclient.hpp"
#include "s3/s3_internal.hpp"
#include "text/hex.hpp"

namespace velora::s3 {

namespace {

// The configuration's client, or one for this call.
std::shared_ptr<httpclient::Client> clientOf(const Config& c) {
  return c.Client ? c.Client : std::make_shared<httpclient::Client>();
}

constexpr std::string_view emptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Object-storage calls have no limit of their own in the settings; these
// keep a dead peer from holding a request for good.
constexpr std::chrono::milliseconds readTimeout{60'000};
constexpr std::chrono::milliseconds putTimeout{600'000};

std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

using text::hexValue;

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string objectURL(const Config& c, std::string_view key) {
  return std::string(trimTrailingSlashes(c.Endpoint)) + "/" + c.Bucket + "/" + encodePathSegments(key);
}

void requireNetworkSettings(const Config& c) {
  if (!c.Configured() || c.Region.empty()) throw std::runtime_error("s3: not configured");
}

httpclient::Request signedRequest(const Config& c, std::string method, std::string_view key) {
  httpclient::Request req;
  req.method = std::move(method);
  req.url = objectURL(c, key);
  return req;
}

void sign(const Config& c, httpclient::Request& req, std::string_view payload) {
  awssig::SignV4(req, payload, c.Region, "s3", awssig::Credentials{c.AccessKey, c.SecretKey, ""}, timeutil::Instant::now());
}

}  // namespace

// ---------------------------------------------------------------- encoding

std::string awsURIEncode(std::string_view s, bool encodeSlash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || (c == '/' && !encodeSlash);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string encodePathSegments(std::string_view key) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto slash = key.find('/', start);
    out += awsURIEncode(key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start), true);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string awsEncodeQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<std::pair<std::string, std::string>> firsts;
  for (const auto& p : params)
    if (std::none_of(firsts.begin(), firsts.end(), [&](const auto& f) { return f.first == p.first; })) firsts.push_back(p);
  std::sort(firsts.begin(), firsts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : firsts) {
    if (!out.empty()) out += '&';
    out += awsURIEncode(k, true) + "=" + awsURIEncode(v, true);
  }
  return out;
}

std::string deriveSigningKey(std::string_view secret, std::string_view shortDate, std::string_view region,
                             std::string_view service) {
  return awssig::detail::signingKey(secret, shortDate, region, service);
}

Presigned presignV4(const PresignInput& in) {
  const std::string amzDate = awssig::detail::longDate(in.at);
  const std::string shortDate = amzDate.substr(0, 8);
  const std::string scope = shortDate + "/" + in.region + "/" + in.service + "/aws4_request";

  std::vector<std::pair<std::string, std::string>> headers = in.headers;
  headers.emplace_back("host", in.hostPort);
  std::sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonicalHeaders, signedNames;
  for (const auto& [n, v] : headers) {
    canonicalHeaders += n + ":" + v + "\n";
    if (!signedNames.empty()) signedNames += ';';
    signedNames += n;
  }

  Presigned out;
  out.canonicalQuery = awsEncodeQuery({
      {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
      {"X-Amz-Credential", in.accessKey + "/" + scope},
      {"X-Amz-Date", amzDate},
      {"X-Amz-Expires", std::to_string(in.expiresSeconds)},
      {"X-Amz-SignedHeaders", signedNames},
  });
  const std::string canonicalRequest = in.method + "\n" + in.canonicalURI + "\n" + out.canonicalQuery + "\n" +
                                       canonicalHeaders + "\n" + signedNames + "\nUNSIGNED-PAYLOAD";
  const std::string stringToSign =
      "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + awssig::detail::hashHex(canonicalRequest);
  out.signature = text::hexEncode(
      awssig::detail::hmacSHA256(deriveSigningKey(in.secretKey, shortDate, in.region, in.service), stringToSign));
  out.url = in.scheme + "://" + in.hostPort + in.canonicalURI + "?" + out.canonicalQuery + "&X-Amz-Signature=" + out.signature;
  return out;
}

// ---------------------------------------------------------------- Config

bool Config::Configured() const {
  return !Endpoint.empty() && !Bucket.empty() && !AccessKey.empty() && !SecretKey.empty();
}

std::string Config::publicBase() const {
  std::string base = PublicURL.empty() ? std::string(trimTrailingSlashes(Endpoint)) + "/" + Bucket : PublicURL;
  return std::string(trimTrailingSlashes(base));
}

std::string Config::publicURLFor(std::string_view key) const { return publicBase() + "/" + encodePathSegments(key); }

std::optional<std::string> Config::KeyFromURL(std::string_view url) const {
  const std::string prefix = publicBase() + "/";
  if (!url.starts_with(prefix)) return std::nullopt;
  std::string_view rest = url.substr(prefix.size());
  std::string key;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      key += rest[i];
      continue;
    }
    if (i + 2 >= rest.size()) return std::nullopt;
    int hi = hexValue(rest[i + 1]), lo = hexValue(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!ValidKey(key)) return std::nullopt;
  return key;
}

bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = key.find('/', start);
    std::string_view seg = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string SHA256Base64(std::string_view hex) {
  if (hex.size() != 64) throw std::runtime_error("s3: checksum must be a sha256 in hex (64 characters)");
  std::string bytes;
  for (std::size_t i = 0; i < 64; i += 2) {
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) throw std::runtime_error("s3: checksum must be a sha256 in hex (64 characters)");
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return base64(bytes);
}

PresignedPUT Config::PresignPUTChecked(std::string_view key, std::string_view sha256Hex,
                                       std::chrono::nanoseconds lifetime) const {
  if (!Configured()) throw std::runtime_error("s3: not configured");
  std::string checksum = SHA256Base64(sha256Hex);
  httpclient::URLParts ep;
  try {
    ep = httpclient::parseURL(Endpoint);
  } catch (const httpclient::URLError& e) {
    throw std::runtime_error(std::string("s3: invalid endpoint: ") + e.what());
  }
  PresignInput in;
  in.method = "PUT";
  in.scheme = ep.scheme;
  in.hostPort = ep.hostPort();
  in.canonicalURI = "/" + Bucket + "/" + encodePathSegments(key);
  in.headers = {{"x-amz-checksum-sha256", checksum}};
  in.region = Region;
  in.service = "s3";
  in.accessKey = AccessKey;
  in.secretKey = SecretKey;
  in.at = timeutil::Instant::now();
  in.expiresSeconds = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  return PresignedPUT{presignV4(in).url, publicURLFor(key), checksum};
}

bool isOutage(const std::exception& e) {
  if (dynamic_cast<const httpclient::Error*>(&e)) return true;
  const auto* s = dynamic_cast<const StatusError*>(&e);
  return s && (s->status >= 500 || s->status == 429);
}

ObjectInfo Config::HeadObject(std::string_view key) const {
  requireNetworkSettings(*this);
  auto req = signedRequest(*this, "HEAD", key);
  req.headers.set("X-Amz-Checksum-Mode", "ENABLED");
  req.headers.set("X-Amz-Content-Sha256", emptyPayloadHash);
  sign(*this, req, "");
  httpclient::CallOptions call;
  call.timeout = readTimeout;
  call.maxBody = 0;
  auto resp = clientOf(*this)->send(req, call);
  if (resp.status != 200) throw StatusError(resp.status, "s3: head object: status " + std::to_string(resp.status));
  std::string sum = resp.headers.value("X-Amz-Checksum-Sha256");
  if (sum.empty()) throw std::runtime_error("s3: object has no SHA-256 checksum");
  ObjectInfo info;
  info.checksumBase64 = sum;
  try {
    std::size_t used = 0;
    std::string len = resp.headers.value("Content-Length");
    long long v = std::stoll(len, &used);
    info.size = (used == len.size() && v >= 0) ? v : 0;
  } catch (const std::exception&) {
    info.size = 0;
  }
  return info;
}

std::string Config::GetObjectRange(std::string_view key, std::int64_t n) const {
  requireNetworkSettings(*this);
  auto req = signedRequest(*this, "GET", key);
  // A read of nothing sends no Range at all: "bytes=0--1" is not a range.
  if (n > 0) req.headers.set("Range", "bytes=0-" + std::to_string(n - 1));
  req.headers.set("X-Amz-Checksum-Mode", "ENABLED");
  req.headers.set("X-Amz-Content-Sha256", emptyPayloadHash);
  sign(*this, req, "");

  int status = 0;
  std::string data;
  httpclient::CallOptions call;
  call.timeout = readTimeout;
  call.maxBody = static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
  call.onHead = [&](const httpclient::Response& head) {
    status = head.status;
    return status == 200 || status == 206;  // a failed answer's body is not read
  };
  call.onData = [&](std::string_view chunk) {
    data.append(chunk);
    return true;
  };
  try {
    auto resp = clientOf(*this)->send(req, call);
    status = resp.status;
  } catch (const httpclient::Error&) {
    // A read error once the answer's head is in is not reported: what was
    // read is the answer.
    if (status != 200 && status != 206) throw;
  }
  if (status != 200 && status != 206) throw StatusError(status, "s3: get object: status " + std::to_string(status));
  return data;
}

std::string Config::PutObject(std::string_view key, std::string_view data, std::string_view contentType) const {
  requireNetworkSettings(*this);
  auto req = signedRequest(*this, "PUT", key);
  req.headers.set("Content-Length", std::to_string(data.size()));
  if (!contentType.empty()) req.headers.set("Content-Type", contentType);
  req.headers.set("Cache-Control", "public, max-age=300");
  req.headers.set("X-Amz-Content-Sha256", awssig::detail::hashHex(data));
  req.body = std::string(data);
  sign(*this, req, data);
  httpclient::CallOptions call;
  call.timeout = putTimeout;
  call.maxBody = 1024;
  auto resp = clientOf(*this)->send(req, call);
  if (resp.status != 200)
    throw StatusError(resp.status, "s3: put object: status " + std::to_string(resp.status) + ": " + resp.body);
  return publicURLFor(key);
}

}  // namespace velora::s3
