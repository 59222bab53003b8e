/*
 * Puts a server together from its core objects and optional parts, filling in defaults before the
 * handler groups are made. Beside that stand small helpers for secrets, codes, role ranks and
 * timestamps. The rest follows an answer's status: statusRecorder notes the first status written
 * and wraps a forwarded event source in an EndReporter. Closing or destroying that wrapper reports
 * the noted status, which can be long after the handler returned.
 */
#include "api/server.hpp"
#include "text/hex.hpp"
#include "timeutil/timeutil.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace velora::api {

s3::Config storageSettings(const config::Config& c, std::shared_ptr<httpclient::Client> client) {
  s3::Config out;
  out.Client = std::move(client);
  out.Endpoint = c.S3Endpoint;
  out.Region = c.S3Region;
  out.Bucket = c.S3Bucket;
  out.AccessKey = c.S3AccessKey;
  out.SecretKey = c.S3SecretKey;
  out.PublicURL = c.S3PublicURL;
  return out;
}

std::string newSecret() { return text::hexEncode(randomBytes(24)); }

// Each byte gives one character through its low five bits. The alphabet has 32 characters and 256
// is a multiple of 32, so each is equally likely; byte 71 gives index 7, '9'. Another alphabet
// length would need another mask.
std::string newFallbackCode() {
  static constexpr std::string_view alphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
  std::string b = randomBytes(6);
  std::string out;
  for (unsigned char c : b) out += alphabet[c & 31];
  return out;
}

// An unknown role, or one in another letter case, ranks 0.
int roleRank(std::string_view role) {
  auto it = roleRanks.find(role);
  return it == roleRanks.end() ? 0 : it->second;
}

std::string rfc3339Nano(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  // Rounding down keeps the fraction at zero or above for times before 1970 too.
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  std::string out = timeutil::formatSeconds("%Y-%m-%dT%H:%M:%S", secs);
  long long frac = (ns - secs).count();
  if (frac > 0) {
    std::string digits = std::to_string(frac);
    // Padding to nine digits keeps the leading zeros: 1 ns becomes 000000001, while 500000000 is
    // trimmed to 5 below.
    digits.insert(0, 9 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

Server::Server(ServerCore core, ServerParts parts)
    : store_(std::move(core.store)),
      hub_(std::move(core.hub)),
      feed_(std::move(core.feed)),
      cfg_(std::move(core.cfg)),
      domain_(std::move(core.domain)),
      clock_(parts.clock ? std::move(parts.clock)
                         : std::function<timeutil::Instant()>([] { return timeutil::Instant::now(); })),
      limiters_(std::move(parts.limiters)),
      hashGate_(parts.hashGate ? std::move(parts.hashGate) : auth::HashGate::standard()),
      answerBuilds_(parts.answerBuilds ? std::move(parts.answerBuilds) : BuildGate::standard()),
      mailer_(std::move(parts.mailer)),
      moderator_(std::move(parts.moderator)),
      relay_(parts.relay),
      tiles_(std::move(parts.tiles)),
      http_(parts.http ? std::move(parts.http) : std::make_shared<httpclient::Client>()),
      nodeManifests_(parts.nodeManifests ? std::move(parts.nodeManifests) : newNodeManifestCache()),
      domainStreamPing_(parts.domainStreamPing),
      nodeStreamPing_(parts.nodeStreamPing) {
  // Must come last, as the groups are built from the members above. They are also declared after
  // those members, so they are destroyed first.
  groups_ = makeGroups();
}

Server::~Server() = default;

statusRecorder::statusRecorder(http::ResponseWriter& w, std::function<void(int)> onStreamEnd)
    : w_(w), onStreamEnd_(std::move(onStreamEnd)) {}

void statusRecorder::writeHeader(int status) {
  // Only the first status reaches the client; later ones are ignored there.
  if (w_.status() == 0) code_ = status;
  w_.writeHeader(status);
}

void statusRecorder::flush() {
  if (w_.canFlush()) w_.flush();
}

namespace {
// Passes a held stream's events through and reports once when it ends.
class EndReporter : public http::EventSource {
 public:
  EndReporter(std::unique_ptr<http::EventSource> inner, std::function<void()> onEnd)
      : inner_(std::move(inner)), onEnd_(std::move(onEnd)) {}
  ~EndReporter() override { close(); }
  std::optional<http::StreamEvent> tryNext() override { return inner_->tryNext(); }
  bool done() override { return inner_->done(); }
  void notify(std::function<void()> wake) override { inner_->notify(std::move(wake)); }
  void watch(std::function<void()> wake) override { inner_->watch(std::move(wake)); }
  std::size_t take(std::vector<http::EncodedEventPtr>& out, std::size_t max) override { return inner_->take(out, max); }
  void close() override {
    if (closed_) return;
    // Set before the calls below, so a second close, such as the destructor's, does nothing.
    closed_ = true;
    inner_->close();
    if (onEnd_) onEnd_();
  }

 private:
  std::unique_ptr<http::EventSource> inner_;
  std::function<void()> onEnd_;
  bool closed_ = false;
};
}  // namespace

void statusRecorder::forward(std::unique_ptr<http::EventSource> source, std::chrono::milliseconds ping) {
  forwarded_ = true;
  std::function<void()> onEnd;
  // Copies the callback and the status rather than capturing the recorder, so the report does not
  // need the recorder to live as long as the stream.
  if (onStreamEnd_) onEnd = [cb = onStreamEnd_, code = code_] { cb(code); };
  w_.forward(std::make_unique<EndReporter>(std::move(source), std::move(onEnd)), ping);
}

}  // namespace velora::api
