// The one mapping of the relay's local refusals onto answers.
#include "halvo/refusal.hpp"

#include "http/http.hpp"

namespace velora::halvo {

void answerRefusal(http::ResponseWriter& w, const Refusal& refusal) {
  for (const auto& [name, value] : refusal.headers()) w.header().set(name, value);
  http::plainError(w, refusal.what(), refusalStatus(refusal.kind()));
}

}  // namespace velora::halvo
