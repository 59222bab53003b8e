// The JSON answers, the body decoding checks and the failure mappings.
#include "api/answers.hpp"

#include <exception>
#include <string>

#include <fmt/format.h>

#include "api/support.hpp"
#include "domain/service.hpp"
#include "logging/logging.hpp"

namespace velora::api {

void writeJSON(http::ResponseWriter& w, int status, const json::Value& v) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  std::string body;
  try {
    body = json::encode(v);
  } catch (const std::exception&) {
    return;  // the status is out; nothing more to say
  }
  body += '\n';
  w.write(body);
}

void writeErr(http::ResponseWriter& w, int status, std::string_view message) {
  json::Value v = json::Value::object();
  v["error"] = std::string(message);
  writeJSON(w, status, v);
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
      writeErr(w, 400, fmt::format("{} must be between {} and {}", range.member, range.min, range.max));
      return false;
    }
  }
  return true;
}

namespace {

enum class FailKind { validation, notFound, other };

// Walks the error and the errors nested inside it (std::throw_with_nested)
// for the first domain error; sets msg to a validation error's message.
FailKind classify(const std::exception_ptr& err, std::string& msg, int depth = 0) {
  if (!err || depth > 32) return FailKind::other;
  try {
    std::rethrow_exception(err);
  } catch (const domain::ValidationError& e) {
    msg = e.Msg;
    return FailKind::validation;
  } catch (const domain::NotFound&) {
    return FailKind::notFound;
  } catch (const std::nested_exception& n) {
    return classify(n.nested_ptr(), msg, depth + 1);
  } catch (...) {
  }
  return FailKind::other;
}

}  // namespace

void answerFailure(http::ResponseWriter& w, const std::exception_ptr& err) {
  std::string msg;
  switch (classify(err, msg)) {
    case FailKind::validation:
      writeErr(w, 400, msg);
      return;
    case FailKind::notFound:
      writeErr(w, 404, "not found");
      return;
    case FailKind::other:
      break;
  }
  logging::info("domain: {}", errorText(err));
  writeErr(w, 500, "internal error");
}

void answerStoreFailure(http::ResponseWriter& w, store::ErrorKind kind, const StoreFailureTexts& texts) {
  switch (kind) {
    case store::ErrorKind::NotFound:
      if (!texts.notFound.empty()) return writeErr(w, 404, texts.notFound);
      break;
    case store::ErrorKind::AlreadyExists:
      if (!texts.exists.empty()) return writeErr(w, 409, texts.exists);
      break;
    case store::ErrorKind::None:
    case store::ErrorKind::Other:
      break;
  }
  writeErr(w, 500, texts.other.empty() ? std::string_view("internal error") : texts.other);
}

}  // namespace velora::api
