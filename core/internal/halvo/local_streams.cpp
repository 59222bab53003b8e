// The local control streams of the screens behind the box: each screen
// holds one open on the box and gets the reloads and commands published on
// the relay's own hub.
#include <openssl/crypto.h>

#include <cmath>

#include "halvo/local_streams.hpp"

#include "halvo/manifest_road.hpp"
#include "halvo/refusal.hpp"
#include "http/http.hpp"
#include "hub/hub.hpp"
#include "logging/logging.hpp"

namespace velora::halvo {

namespace {

// A hub subscription that logs what it hands to the screen and, when the
// stream ends, how long the screen stayed.
class LoggedSubscription : public http::EventSource {
 public:
  LoggedSubscription(std::unique_ptr<hub::Subscription> inner, std::string displayID)
      : inner_(std::move(inner)), displayID_(std::move(displayID)), since_(std::chrono::steady_clock::now()) {}
  ~LoggedSubscription() override { close(); }

  std::optional<http::StreamEvent> tryNext() override {
    auto e = inner_->tryNext();
    if (e) logging::info("HALVO: pushing \"{}\" to display {} over its local control stream", e->name, displayID_);
    return e;
  }
  bool done() override { return inner_->done(); }
  void notify(std::function<void()> wake) override { inner_->notify(std::move(wake)); }
  void close() override {
    std::call_once(closed_, [&] {
      const auto held = std::chrono::duration<double>(std::chrono::steady_clock::now() - since_).count();
      logging::info("HALVO: display {} disconnected from this box's local control stream (was connected {}s)",
                    displayID_, static_cast<long long>(std::llround(held)));
      inner_->close();
    });
  }

 private:
  std::unique_ptr<hub::Subscription> inner_;
  std::string displayID_;
  std::chrono::steady_clock::time_point since_;
  std::once_flag closed_;
};

}  // namespace

LocalStreams::LocalStreams(const Settings& settings, ManifestRoad& road, hub::Hub& hub)
    : settings_(settings), road_(road), hub_(hub) {}

void LocalStreams::serve(http::ResponseWriter& w, http::Request& r, const std::string& displayID) {
  answeringRefusals(w, [&] {
    const std::string key = r.header("X-Display-Key");
    if (key.empty()) throw Refusal(RefusalKind::Unauthorized, kMissingDisplayKey);
    if (!road_.zoneOf(displayID, key)) throw Refusal(RefusalKind::Unauthorized, kUnknownDisplayKey);
    auto stream = w.canFlush() ? http::EventStream::open(w) : std::nullopt;
    if (!stream) throw Refusal(RefusalKind::Failed, "streaming unsupported");
    auto sub = hub_.stream(displayID);
    logging::info("HALVO: display {} connected to this box's local control stream", displayID);
    auto source = std::make_unique<LoggedSubscription>(std::move(sub), displayID);
    stream->send("reload", R"({"immediate":true})");
    stream->forward(std::move(source), settings_.LocalStreamPing);
  });
}

}  // namespace velora::halvo
