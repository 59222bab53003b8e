#pragma once
// The answer step of a version-2 handler whose answer is the service call's
// own result.
#include <type_traits>
#include <utility>

#include "api/answers.hpp"

namespace velora::api::v2 {

// Runs call inside the domain error mapping (domainCall) and, when it
// succeeded, writes the answer outside it: the result as JSON with status,
// or only the status for a call without a result. A handler that has more
// to do between the call and its answer (a reload, a publish, signing links)
// uses domainCall itself and writes its answer after those steps.
template <class F>
void domainAnswer(http::ResponseWriter& w, int status, F&& call) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    if (domainCall(w, std::forward<F>(call))) w.writeHeader(status);
  } else {
    if (auto result = domainCall(w, std::forward<F>(call))) writeJSON(w, status, *result);
  }
}

}  // namespace velora::api::v2
