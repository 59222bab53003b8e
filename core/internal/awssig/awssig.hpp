#pragma once
// AWS Signature Version 4 in the Authorization header, and instance-role
// credentials from the cloud instance metadata service.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "httpclient/httpclient.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::awssig {

// One AWS key set.
struct Credentials {
  std::string AccessKey;
  std::string SecretKey;
  std::string SessionToken;  // temporary credentials only; empty for static keys
};

// A credential source: credentials, or nothing when none are available.
using CredentialsSource = std::function<std::optional<Credentials>()>;

// The text of the error a caller raises when its credential source answered
// nothing; callers wrap it ("ses: awssig: no credentials available").
inline constexpr std::string_view ErrNoCredentials = "awssig: no credentials available";
struct NoCredentialsError : std::runtime_error {
  NoCredentialsError() : std::runtime_error(std::string(ErrNoCredentials)) {}
  // With the caller's prefix, e.g. NoCredentialsError("ses: ").
  explicit NoCredentialsError(std::string_view prefix)
      : std::runtime_error(std::string(prefix) + std::string(ErrNoCredentials)) {}
};

// Signs the request in place: sets X-Amz-Date, X-Amz-Security-Token (when the
// credentials carry a session token) and Authorization. Signs "host" and
// every header already on the request (except Authorization, which is
// replaced), so set every header to be signed before the call and send the
// request unchanged afterwards. `payload` is the exact body (empty for GET
// and HEAD). Never throws for a well-formed http(s) URL; a URL that does not
// parse throws httpclient::URLError.
void SignV4(httpclient::Request& req, std::string_view payload, std::string_view region,
            std::string_view service, const Credentials& creds, timeutil::Instant t);

// Instance-role credentials with their cache. Get() serialises its callers:
// the lock is held across a refresh, so concurrent callers wait for one
// refresh instead of starting several. Share it through a shared_ptr.
class InstanceRoleCredentials {
 public:
  // Client for the metadata service; when absent each call of a refresh gets
  // the time-out below on a client of its own.
  std::shared_ptr<httpclient::Client> Client;
  // Base URL of the metadata service; empty means DefaultBaseURL.
  std::string BaseURL;
  // Time-out of each metadata call when Client is absent.
  std::chrono::milliseconds Timeout{3000};
  // Clock; empty means the system clock.
  std::function<timeutil::Instant()> Now;

  static constexpr std::string_view DefaultBaseURL = "http://169.254.169.254/latest";

  // Cached credentials until 300 s before their expiry, then a refresh.
  // Nothing when the refresh fails (the stale cache is kept, not returned).
  std::optional<Credentials> Get();

  // A CredentialsSource that calls Get() on this object (which must outlive it).
  CredentialsSource source() {
    return [this] { return Get(); };
  }

  std::string base() const;

 private:
  std::mutex mu;
  Credentials cached;
  timeutil::Instant expires;
  std::string roleURL;
  std::shared_ptr<httpclient::Client> own_ = std::make_shared<httpclient::Client>();

  // Throws on failure; the text stays inside the package.
  Credentials refresh();
};

// Building blocks, shared with the presigner of the object-storage client.
namespace detail {
// HMAC-SHA-256 of data under key, as 32 raw bytes.
std::string hmacSHA256(std::string_view key, std::string_view data);
// SHA-256 of data as 64 lowercase hex digits.
std::string hashHex(std::string_view data);
// The signing key: HMAC chain from "AWS4"+secret over date, region, service, "aws4_request".
std::string signingKey(std::string_view secret, std::string_view shortDate, std::string_view region,
                       std::string_view service);
// "20240305T141502Z" of an instant (UTC).
std::string longDate(timeutil::Instant t);
}  // namespace detail

}  // namespace velora::awssig
