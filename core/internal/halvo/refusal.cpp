// The one mapping of the relay's local refusals onto answers.
#include "halvo/refusal.hpp"

#include "http/http.hpp"

namespace velora::halvo {

int refusalStatus(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::BadInput:
      return 400;
    case RefusalKind::Unauthorized:
      return 401;
    case RefusalKind::Forbidden:
      return 403;
    case RefusalKind::NotFound:
      return 404;
    case RefusalKind::TooMany:
      return 429;
    case RefusalKind::Failed:
      return 500;
    case RefusalKind::CoreUnreachable:
      return 502;
    case RefusalKind::Unavailable:
      return 503;
  }
  return 500;
}

void answerRefusal(http::ResponseWriter& w, const Refusal& refusal) {
  for (const auto& [name, value] : refusal.headers()) w.header().set(name, value);
  http::plainError(w, refusal.what(), refusalStatus(refusal.kind()));
}

}  // namespace velora::halvo
