#pragma once
// The rest of a version-2 event stream (device and job streams) once its
// caller was accepted.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace velora::hub {
class Hub;
}  // namespace velora::hub

namespace velora::api::v2 {

// 500 "streaming unsupported" when the answer cannot be flushed; otherwise
// subscribes under key, sends the first event, then the replayed command
// when replay gives one (asked after the subscription, so nothing published
// meanwhile is missed), and hands the subscription to the connection with a
// ping every `ping`. Returns at once; no thread is held. When
// the change feed may have missed events, the stream hears the same first
// event and replay again; replay is kept for that and must hold its own
// copies of what it uses.
void serveDomainStream(hub::Hub& hub, std::chrono::milliseconds ping, http::ResponseWriter& w, const std::string& key, std::string_view firstEvent,
                       std::string_view firstData, std::function<std::optional<std::string>()> replay);

}  // namespace velora::api::v2
