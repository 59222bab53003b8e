#pragma once
// The relay's local refusals: a handler raises one where it turns a request
// down, and the handler's edge answers it as plain text, with the status
// that answerRefusal picks for its kind. Handlers write no error status of
// their own; what CORE answered is passed on as CORE gave it.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.hpp"

namespace velora::halvo {

// Why the box turns a local request down (http::RefusalKind; CORE or a
// media origin that gave no usable answer is UpstreamUnreachable).
using http::RefusalKind;
using http::refusalStatus;

// The texts of the display-key refusals that several routes give.
inline constexpr std::string_view kMissingDisplayKey = "missing display key";
inline constexpr std::string_view kUnknownDisplayKey = "unknown or revoked display key";

// A local request turned down: the kind, the text of the answer (a newline
// is added) and the headers the answer carries besides, in order.
class Refusal : public std::runtime_error {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Refusal(RefusalKind kind, std::string_view text, Headers headers = {})
      : std::runtime_error(std::string(text)), kind_(kind), headers_(std::move(headers)) {}

  RefusalKind kind() const { return kind_; }
  const Headers& headers() const { return headers_; }

 private:
  RefusalKind kind_;
  Headers headers_;
};

// Writes the refusal as the relay's plain-text answer: its headers, then
// "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options:
// nosniff", its status, and its text followed by a newline. Headers set on w
// before it was raised stay.
void answerRefusal(http::ResponseWriter& w, const Refusal& refusal);

// Runs serve, the body of a local route; a Refusal it raises (before it
// writes anything) is answered by answerRefusal.
template <class F>
void answeringRefusals(http::ResponseWriter& w, F&& serve) {
  try {
    serve();
  } catch (const Refusal& refusal) {
    answerRefusal(w, refusal);
  }
}

}  // namespace velora::halvo
