#pragma once
// What the handlers of every area share besides their answers: identifiers
// and secrets, the session cookie and console marker, the object-storage
// settings and the fixed lookup tables.
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "http/http.hpp"
#include "logging/logging.hpp"
#include "model/model.hpp"
#include "s3/s3.hpp"
#include "text/random.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::httpclient {
class Client;
}  // namespace velora::httpclient

namespace velora::api {

// The answer to a request whose password hashing found no free slot.
inline constexpr std::string_view kHashingBusy = "the server is busy, try again in a moment";

// The answer of a version-1 route whose key check found the store unable to
// answer.
inline constexpr std::string_view kStoreUnavailable = "the store is unavailable, try again in a moment";

// The session cookie of a console sign-in.
inline constexpr std::string_view kSessionCookie = "velora_session";
// What the console sends in "X-Requested-With" with every request other than
// GET, HEAD and OPTIONS, as proof that it comes from the console's own pages.
inline constexpr std::string_view kConsoleMarker = "velora";

// The current instant as the handlers read it.
using Clock = std::function<timeutil::Instant()>;

// Sets and clears the console's session cookie (Secure over TLS or behind
// a proxy that says so, HttpOnly, SameSite=Lax).
void setSessionCookie(http::ResponseWriter& w, const http::Request& r, const std::string& sessionID,
                      timeutil::Instant expires);
void clearSessionCookie(http::ResponseWriter& w, const http::Request& r);

// The object-storage settings of the configuration, calling with client
// (none: a client made for each call).
s3::Config storageSettings(const config::Config& c, std::shared_ptr<httpclient::Client> client = nullptr);

// The message of a caught error, for log lines.
using logging::errorText;

// The name a notice greets: the trimmed name, or the e-mail address when
// that is empty.
std::string greetingName(const model::User& u);

// prefix + "_" + 16 lowercase hex digits of 8 random bytes.
using text::newID;
// 48 lowercase hex digits of 24 random bytes.
std::string newSecret();
// 6 characters of "23456789ABCDEFGHJKLMNPQRSTUVWXYZ", each from the low 5
// bits of a random byte.
std::string newFallbackCode();
// n bytes from the system's cryptographic generator (throws on failure).
using text::randomBytes;

// An instant as RFC 3339 in UTC with up to nine fractional digits.
std::string rfc3339Nano(std::chrono::system_clock::time_point t);

// Lookup tables, fixed at start.
inline const std::set<std::string, std::less<>> assignmentTargetKinds = {"screen", "group", "zone", "location", "org"};
inline const std::map<std::string, int, std::less<>> roleRanks = {{"viewer", 1}, {"editor", 2}, {"admin", 3}};
// The rank of a role; 0 for any other text.
int roleRank(std::string_view role);
inline const std::map<std::string, std::string, std::less<>> uploadExtKinds = {
    {".png", "png"}, {".jpg", "jpeg"}, {".jpeg", "jpeg"}, {".mp4", "mp4"}, {".mov", "mov"}};
inline const std::map<std::string, std::string, std::less<>> kindMIME = {
    {"png", "image/png"}, {"jpeg", "image/jpeg"}, {"mp4", "video/mp4"}, {"mov", "video/quicktime"}};

}  // namespace velora::api
