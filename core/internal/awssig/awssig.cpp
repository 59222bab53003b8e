/*
 * Signs HTTP requests with AWS Signature Version 4 and obtains the credentials of an EC2 instance
 * role. SignV4 sets the date and token headers, reduces the request to a canonical text, signs its
 * hash with a key derived from the secret, and puts the result in the Authorization header.
 * InstanceRoleCredentials::Get serves cached credentials while they have time left and otherwise
 * calls refresh, which asks the instance metadata service. The mutex taken in Get guards the cache
 * for both.
 */
#include "awssig/awssig.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "json/json.hpp"
#include "text/hex.hpp"

namespace velora::awssig {

namespace detail {

// Returns the raw 32 bytes, not hex, because signingKey uses each result as the key of the next
// step.
std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hashHex(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return text::hexEncode(std::string_view(reinterpret_cast<char*>(out), sizeof out));
}

// Each step is keyed with the result of the one before, so the final key holds for one day, one
// region and one service only.
std::string signingKey(std::string_view secret, std::string_view shortDate, std::string_view region,
                       std::string_view service) {
  std::string k = hmacSHA256("AWS4" + std::string(secret), shortDate);
  k = hmacSHA256(k, region);
  k = hmacSHA256(k, service);
  return hmacSHA256(k, "aws4_request");
}

std::string longDate(timeutil::Instant t) {
  // Fractions of a second are floored away; the text is always to the second.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.tp);
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{secs - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace detail

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Leading and trailing white space removed, inner runs made one blank.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool pendingSpace = false;
  for (char c : v) {
    if (isSpace(c)) {
      // A blank is only noted here, and only once something has been written; it goes out when
      // another character follows. So "  a  b " becomes "a b", with nothing at either end.
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += c;
  }
  return out;
}

}  // namespace

void SignV4(httpclient::Request& req, std::string_view payload, std::string_view region, std::string_view service,
            const Credentials& creds, timeutil::Instant t) {
  const auto parts = httpclient::parseURL(req.url);
  const std::string amzDate = detail::longDate(t);
  // Cut from the long date, so the scope and X-Amz-Date cannot name different days.
  const std::string shortDate = amzDate.substr(0, 8);

  // The date and token headers must be in place before the headers are collected below, or they
  // would go unsigned.
  req.headers.set("X-Amz-Date", amzDate);
  if (!creds.SessionToken.empty()) req.headers.set("X-Amz-Security-Token", creds.SessionToken);
  // Lets a request be signed again, for example on a retry, without carrying its old signature.
  req.headers.remove("Authorization");

  // The hash covers the payload argument, which must therefore be the very bytes sent as the body.
  const std::string payloadHash = detail::hashHex(payload);

  // Host: the explicit host, else the URL's host and port.
  std::string host = req.host;
  if (host.empty()) host = req.headers.value("Host");
  if (host.empty()) host = parts.hostPort();

  // Every signed name once, with its first value, in byte order.
  std::vector<std::pair<std::string, std::string>> signedHeaders;
  // Entered first from the host chosen above; the loop then skips a Host header, whose value might
  // differ.
  signedHeaders.emplace_back("host", canonicalValue(host));
  for (const auto& [name, value] : req.headers.entries()) {
    std::string n = lower(name);
    if (n == "authorization" || n == "host") continue;
    if (std::any_of(signedHeaders.begin(), signedHeaders.end(), [&](const auto& h) { return h.first == n; })) continue;
    signedHeaders.emplace_back(n, canonicalValue(value));
  }
  std::sort(signedHeaders.begin(), signedHeaders.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string canonicalHeaders, signedNames;
  // Both texts are built in one pass so that the names stand in the same order as the header
  // lines, for example "host;x-amz-date".
  for (const auto& [n, v] : signedHeaders) {
    canonicalHeaders += n + ":" + v + "\n";
    if (!signedNames.empty()) signedNames += ';';
    signedNames += n;
  }

  const std::string path = parts.path.empty() ? "/" : parts.path;
  // canonicalHeaders already ends in a newline, so the one added here makes the blank line the
  // format requires before the signed names.
  const std::string canonicalRequest =
      req.method + "\n" + path + "\n" + parts.query + "\n" + canonicalHeaders + "\n" + signedNames + "\n" + payloadHash;
  const std::string scope = shortDate + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string stringToSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + detail::hashHex(canonicalRequest);
  // Date, region and service must be the same as in scope, or the signature does not fit the
  // credential it names.
  const std::string key = detail::signingKey(creds.SecretKey, shortDate, region, service);
  const std::string signature = text::hexEncode(detail::hmacSHA256(key, stringToSign));

  req.headers.set("Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.AccessKey + "/" + scope +
                                       ", SignedHeaders=" + signedNames + ", Signature=" + signature);
}

// ---------------------------------------------------------------- instance role

std::string InstanceRoleCredentials::base() const { return BaseURL.empty() ? std::string(DefaultBaseURL) : BaseURL; }

std::optional<Credentials> InstanceRoleCredentials::Get() {
  // Held through the refresh as well: callers arriving meanwhile wait and then find the new
  // credentials cached, and refresh can write the members without locking.
  std::lock_guard lock(mu);
  const auto now = Now ? Now() : timeutil::Instant::now();
  // An empty AccessKey marks that nothing has been fetched yet. The 300 seconds keep callers from
  // getting credentials about to lapse: a set valid for 3600 s is reused for 3300 s.
  if (!cached.AccessKey.empty() && now < expires - std::chrono::seconds(300)) return cached;
  try {
    return refresh();
  } catch (const std::exception&) {
    // The cause is dropped and the caller just gets no credentials. The cached members are
    // untouched, since refresh sets them last, and the next call tries again.
    return std::nullopt;
  }
}

namespace {

std::string trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Expects mu to be held by the caller. Fetches the session token, then the role name if it is not
// yet known, then the credentials document, and throws on the first step that fails.
Credentials InstanceRoleCredentials::refresh() {
  std::shared_ptr<httpclient::Client> client = Client ? Client : own_;
  httpclient::CallOptions call;
  // Timeout applies to the built-in client only; calls through a supplied Client keep the default
  // of CallOptions.
  if (!Client) call.timeout = Timeout;

  // Session token, fetched afresh on every refresh.
  httpclient::Request tokenReq;
  tokenReq.method = "PUT";
  tokenReq.url = base() + "/api/token";
  tokenReq.headers.set("X-aws-ec2-metadata-token-ttl-seconds", "21600");
  call.maxBody = 4096;
  auto tokenResp = client->send(tokenReq, call);
  if (tokenResp.status != 200) throw std::runtime_error("imds token: status " + std::to_string(tokenResp.status));
  const std::string token = trimmed(tokenResp.body);

  // Captures call by reference, so the timeout set above carries over while the body limit rises
  // from 4096 to 8192.
  auto get = [&](const std::string& url) {
    httpclient::Request r;
    r.url = url;
    if (!token.empty()) r.headers.set("X-aws-ec2-metadata-token", token);
    call.maxBody = 8192;
    auto resp = client->send(r, call);
    if (resp.status != 200)
      throw std::runtime_error("imds get " + httpclient::redactURL(url) + ": status " + std::to_string(resp.status));
    return resp.body;
  };

  // Known after the first success, which saves later refreshes the listing request.
  std::string url = roleURL;
  if (url.empty()) {
    const std::string listURL = base() + "/meta-data/iam/security-credentials/";
    std::string role = trimmed(get(listURL));
    if (role.empty()) throw std::runtime_error("imds: empty role name");
    url = listURL + role;
  }

  const std::string body = get(url);
  Credentials c;
  timeutil::Instant exp;
  try {
    auto doc = json::parseBody(body);
    if (!doc.is_object()) throw std::runtime_error("imds: credentials document is not an object");
    // Missing and null fields both read as empty; a value of another type is an error.
    auto text = [&](const char* k) {
      auto it = doc.find(k);
      if (it == doc.end() || it->is_null()) return std::string();
      if (!it->is_string()) throw std::runtime_error(std::string("imds: ") + k + " is not a string");
      return it->get<std::string>();
    };
    c.AccessKey = text("AccessKeyId");
    c.SecretKey = text("SecretAccessKey");
    c.SessionToken = text("Token");
    std::string expText = text("Expiration");
    if (!expText.empty()) {
      auto parsed = timeutil::parseRFC3339(expText);
      if (!parsed) throw std::runtime_error("imds: bad Expiration");
      exp = *parsed;
    }
  } catch (const json::InvalidBody&) {
    throw std::runtime_error("imds: credentials document does not decode");
  }
  // Must be checked before caching, as Get takes an empty AccessKey to mean an empty cache.
  if (c.AccessKey.empty()) throw std::runtime_error("imds: no AccessKeyId");
  // Stored only now that every step has succeeded, so a failed refresh leaves no half-updated
  // state.
  roleURL = url;
  cached = c;
  expires = exp;
  return c;
}

}  // namespace velora::awssig
