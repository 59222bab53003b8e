#pragma once
// The one outbound HTTP client of the server (libcurl underneath).
//
// - http and https only; any other scheme is refused before a connection.
// - The path goes on the wire exactly as written in the URL (no dot-segment
//   removal, no re-encoding), so what a signer signs is what is sent.
// - Per-call time-outs, capped reads, streaming reads, cancellation from
//   another thread, and connection reuse across calls.
// - Thread-safe: one Client serves any number of threads at once.
// - Error texts carry the method and the URL without its query or user
//   information; header values never appear in them.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velora::httpclient {

// A transport failure: the exchange did not complete (connection refused,
// DNS, TLS, a reset, a malformed answer). Subclasses name the cases callers
// may want to tell apart.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The call's time-out ran out (connect, head or body).
struct TimeoutError : Error {
  using Error::Error;
};
// The call's CancelToken was triggered.
struct CancelledError : Error {
  using Error::Error;
};
// The URL does not parse, or its scheme is not http or https.
struct URLError : Error {
  using Error::Error;
};

// Header list in insertion order; names compare case-insensitively.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces every value of the name with this one (keeps the first
  // position of the name when present).
  void set(std::string_view name, std::string_view value);
  // Adds one more value.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  bool has(std::string_view name) const;
  // First value of the name, or nothing.
  std::optional<std::string> get(std::string_view name) const;
  // First value of the name, or "".
  std::string value(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

bool equalFold(std::string_view a, std::string_view b);

struct Request {
  std::string method = "GET";
  // Absolute http:// or https:// URL. The path and query are sent exactly as
  // written here.
  std::string url;
  Headers headers;
  // Explicit Host header value; empty means the URL's host (and port when
  // given). A "Host" entry in `headers` counts as explicit when this is empty.
  std::string host;
  // Body sent with the request (Content-Length is set from its size when the
  // body is not empty or the method is POST, PUT or PATCH).
  std::string body;
};

struct Response {
  int status = 0;
  Headers headers;
  // The body as read (empty when CallOptions::onData consumed it).
  std::string body;
  // True when the answer had more body than CallOptions::maxBody allowed;
  // the rest was not read (the connection is closed, not reused).
  bool truncated = false;
};

// A cancellation flag that one thread triggers and the calls watching it
// notice at once (not at the next byte). Copies share one state.
class CancelToken {
 public:
  CancelToken();
  void cancel() const;
  bool cancelled() const;

  // Registers a function run (once) on cancel(); runs it at once when
  // already cancelled. Returns an id for unwatch. Used by the client.
  std::uint64_t watch(std::function<void()> fn) const;
  void unwatch(std::uint64_t id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct CallOptions {
  // Limit on the whole exchange, connect to the last body byte. Unset means
  // the client's default; zero means none.
  std::optional<std::chrono::milliseconds> timeout;
  // Read at most this many body bytes; the rest is dropped and
  // Response::truncated set. Unset means no limit. Zero reads no body at all.
  std::optional<std::size_t> maxBody;
  // Streaming read: each body chunk goes here instead of into
  // Response::body. Returning false stops the read (not an error).
  std::function<bool(std::string_view chunk)> onData;
  // Overrides Options::followRedirects for this call.
  std::optional<bool> followRedirects;
  // Called once when the answer's head has arrived, before any body chunk
  // (status and headers filled in). Returning false stops the read.
  std::function<bool(const Response& head)> onHead;
  // Watched during the whole call; cancel() ends it with CancelledError.
  std::optional<CancelToken> cancel;
};

struct Options {
  // Default limit on a whole exchange; zero means none.
  std::chrono::milliseconds timeout{0};
  // Limit on connecting (DNS, TCP, TLS); zero means 30 seconds.
  std::chrono::milliseconds connectTimeout{0};
  // Follow redirects (up to 10, http and https only). A signed request (one
  // carrying Authorization or X-Amz-Security-Token) is never redirected: its
  // signature is bound to its host and path, and its token must not travel.
  // Other custom headers go along to the new location, so a call that sends
  // a secret in another header should set CallOptions::followRedirects.
  bool followRedirects = true;
};

class Client {
 public:
  explicit Client(Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the answer. Any status is a Response; only
  // transport failures throw (Error and its subclasses). An exception thrown
  // by onData or onHead ends the call and is rethrown unchanged.
  Response send(const Request& req, const CallOptions& call = {});

  const Options& options() const { return opts_; }

 private:
  struct Slot;
  struct Share;
  std::unique_ptr<Slot> takeSlot();
  void giveBack(std::unique_ptr<Slot> slot);

  Options opts_;
  std::unique_ptr<Share> share_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;
};

// Scheme, host, port and path of a URL with its query, fragment and user
// information removed; for error texts and logs.
std::string redactURL(std::string_view url);

// Parts of an absolute URL as they go on the wire.
struct URLParts {
  std::string scheme;     // lower case: "http" or "https"
  std::string host;       // as written (IPv6 in brackets)
  std::string port;       // as written; empty when absent
  std::string path;       // encoded path as written; may be empty
  std::string query;      // encoded query without "?"; empty when absent
  bool hasQuery = false;  // a "?" was present
  // host, plus ":" and port when a port is written
  std::string hostPort() const { return port.empty() ? host : host + ":" + port; }
};
// Throws URLError for a URL that does not parse or is not http/https.
URLParts parseURL(std::string_view url);

}  // namespace velora::httpclient
