// The JSON answers, the body decoding checks and the failure mappings.
#include "api/answers.hpp"

#include <exception>
#include <initializer_list>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "api/build_gate.hpp"
#include "api/support.hpp"
#include "auth/auth.hpp"
#include "domain/errors.hpp"
#include "json/pieces.hpp"
#include "logging/logging.hpp"

namespace velora::api {

namespace {

// A large answer is encoded and written in pieces of this size, so that its
// whole text is never held beside the value (or the records) it is encoded
// from. A piece is larger than a connection's queue: the first one of an
// answer its client does not take is spilled by the connection with the
// rest after it, and the handler goes on.
constexpr std::size_t kAnswerPiece = 1 << 20;

}  // namespace

void writeJSONPieces(http::ResponseWriter& w, int status, const std::function<void(JSONPieces&)>& encode) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  JSONPieces out{w};
  try {
    encode(out);
  } catch (const http::ClientGone&) {
    throw;
  } catch (const std::exception&) {
    // Nothing written yet: the status is out and nothing more can be said.
    // Part of the body out: the answer must not look whole, so the error
    // goes on to the frame, which ends the answer as failed.
    if (out.written_) throw;
    return;
  }
  out.text_ += '\n';
  w.write(out.text_);
  if (out.written_) largeAnswerWritten();
}

void JSONPieces::add(const json::Value& v) {
  json::encodeInPieces(text_, v, kAnswerPiece, [this](std::string& piece) {
    written_ = true;
    w_.write(piece);
    piece.clear();
  });
}

void writeJSON(http::ResponseWriter& w, int status, const json::Value& v) {
  writeJSONPieces(w, status, [&](JSONPieces& out) { out.add(v); });
}

void writeErr(http::ResponseWriter& w, int status, std::string_view message) {
  json::Value v = json::Value::object();
  v["error"] = std::string(message);
  writeJSON(w, status, v);
}

void refuse(http::ResponseWriter& w, RefusalKind kind, std::string_view text) {
  writeErr(w, refusalStatus(kind), text);
}

void writeBodyTooLarge(http::ResponseWriter& w) {
  refuse(w, RefusalKind::TooLarge,
         fmt::format("request body too large: at most {} MiB ({} bytes) are read", http::kMaxJSONBody >> 20,
                     http::kMaxJSONBody));
}

bool intMembersWithin(http::ResponseWriter& w, const json::Value& body, std::initializer_list<IntRange> ranges) {
  if (!body.is_object()) return true;
  for (const auto& range : ranges) {
    auto it = body.find(std::string(range.member));
    if (it == body.end()) continue;
    bool inside = true;
    if (it->is_number_unsigned()) {
      inside = range.max >= 0 && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(range.max) &&
               (range.min <= 0 || it->get<std::uint64_t>() >= static_cast<std::uint64_t>(range.min));
    } else if (it->is_number_integer()) {
      const auto v = it->get<std::int64_t>();
      inside = v >= range.min && v <= range.max;
    } else if (it->is_number_float()) {
      // A whole number beyond 64 bits reads as a float.
      const double v = it->get<double>();
      inside = !(v <= -9223372036854775808.0 || v >= 18446744073709551616.0);
    }
    if (!inside) {
      refuse(w, RefusalKind::BadInput, fmt::format("{} must be between {} and {}", range.member, range.min, range.max));
      return false;
    }
  }
  return true;
}

namespace {

// Walks the error and the errors nested inside it (std::throw_with_nested)
// for the first distinguished one; sets msg to a validation error's message
// and kind to its refusal (BadInput, or Conflict for a conflict). Nothing: a
// validation error.
std::optional<Outcome> classify(const std::exception_ptr& err, std::string& msg, RefusalKind& kind, int depth = 0) {
  if (!err || depth > 32) return Outcome::Failed;
  try {
    std::rethrow_exception(err);
  } catch (const domain::Conflict& e) {
    msg = e.Msg;
    kind = RefusalKind::Conflict;
    return std::nullopt;
  } catch (const domain::ValidationError& e) {
    msg = e.Msg;
    kind = RefusalKind::BadInput;
    return std::nullopt;
  } catch (const domain::NotFound&) {
    return Outcome::NotFound;
  } catch (const domain::Unauthorized&) {
    return Outcome::Unauthorized;
  } catch (const store::NotFound&) {
    return Outcome::NotFound;
  } catch (const store::AlreadyExists&) {
    return Outcome::Exists;
  } catch (const std::nested_exception& n) {
    const auto inner = classify(n.nested_ptr(), msg, kind, depth + 1);
    if (inner == Outcome::Failed && store::errorKind(err) == store::ErrorKind::Unavailable) return Outcome::Unavailable;
    return inner;
  } catch (...) {
  }
  if (store::errorKind(err) == store::ErrorKind::Unavailable) return Outcome::Unavailable;
  return Outcome::Failed;
}

struct Answer {
  RefusalKind kind;
  std::string_view text;
};

// The answer texts give outcome; nothing when the route has no text for it.
std::optional<Answer> answerFor(Outcome outcome, const FailureTexts& texts) {
  const auto first = [](std::initializer_list<Answer> answers) -> std::optional<Answer> {
    for (const auto& a : answers)
      if (!a.text.empty()) return a;
    return std::nullopt;
  };
  switch (outcome) {
    case Outcome::NotFound:
      return first({{RefusalKind::NotFound, texts.notFound},
                    {RefusalKind::BadInput, texts.invalid},
                    {RefusalKind::Unauthorized, texts.unauthorized},
                    {RefusalKind::Forbidden, texts.forbidden}});
    case Outcome::Exists:
      return first({{RefusalKind::Conflict, texts.exists}});
    case Outcome::Invalid:
      return first({{RefusalKind::BadInput, texts.invalid}});
    case Outcome::Unauthorized:
      return first({{RefusalKind::Unauthorized, texts.unauthorized}});
    case Outcome::Forbidden:
      return first({{RefusalKind::Forbidden, texts.forbidden}});
    case Outcome::Unavailable:
      return Answer{RefusalKind::Unavailable, texts.unavailable.empty() ? kStoreUnavailable : texts.unavailable};
    case Outcome::Failed:
      break;
  }
  return std::nullopt;
}

// The answer of any other failure: Failed with the route's text.
Answer failedAnswer(const FailureTexts& texts) {
  return {RefusalKind::Failed, texts.other.empty() ? std::string_view("internal error") : texts.other};
}

Outcome outcomeOf(store::ErrorKind kind) {
  switch (kind) {
    case store::ErrorKind::NotFound:
      return Outcome::NotFound;
    case store::ErrorKind::AlreadyExists:
      return Outcome::Exists;
    case store::ErrorKind::Unavailable:
      return Outcome::Unavailable;
    case store::ErrorKind::None:
    case store::ErrorKind::Other:
      break;
  }
  return Outcome::Failed;
}

}  // namespace

void answerOutcome(http::ResponseWriter& w, Outcome outcome, const FailureTexts& texts) {
  const Answer a = answerFor(outcome, texts).value_or(failedAnswer(texts));
  refuse(w, a.kind, a.text);
}

void answerStoreFailure(http::ResponseWriter& w, store::ErrorKind kind, const FailureTexts& texts) {
  answerOutcome(w, outcomeOf(kind), texts);
}

void answerFailure(http::ResponseWriter& w, const std::exception_ptr& err, const FailureTexts& texts) {
  std::string msg;
  RefusalKind kind = RefusalKind::BadInput;
  const auto outcome = classify(err, msg, kind);
  if (!outcome) return refuse(w, kind, msg);
  // An error the route has no refusal for is a failure: logged, then answered.
  if (*outcome == Outcome::Unavailable) {
    logging::info("store unavailable: {}", errorText(err));
  } else if (!answerFor(*outcome, texts)) {
    logging::info("domain: {}", errorText(err));
  }
  answerOutcome(w, *outcome, texts);
}

bool limiterAllows(http::ResponseWriter& w, const http::Request& r, auth::RateLimiter* limiter,
                   std::string_view tooMany) {
  if (!limiter) return true;
  try {
    if (limiter->Allow(r)) return true;
  } catch (...) {
    logging::info("rate limit: counts unavailable: {}", errorText(std::current_exception()));
    refuse(w, RefusalKind::Unavailable, kStoreUnavailable);
    return false;
  }
  refuse(w, RefusalKind::TooMany, tooMany);
  return false;
}

}  // namespace velora::api
