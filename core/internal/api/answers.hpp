#pragma once
// The answers every handler writes: JSON bodies and errors, the decoding of
// request bodies, and the one mapping of store and domain failures onto
// HTTP answers that every generation of the API shares.
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "http/http.hpp"
#include "json/json.hpp"
#include "store/store.hpp"

namespace velora::api {

// The answer for a failed call: a domain::ValidationError (itself or nested
// inside the error) is 400 with its message, a domain::NotFound 404 "not
// found", anything else is logged as "domain: <text>" and answered 500
// "internal error". Use inside a catch: answerFailure(w, std::current_exception()).
void answerFailure(http::ResponseWriter& w, const std::exception_ptr& err);

// What a failed store call answers, by the kind of its failure: a record
// that is not there (404), one that already exists (409), anything else
// (500). An empty text falls back to the 500 text.
struct StoreFailureTexts {
  std::string_view notFound;
  std::string_view exists;
  std::string_view other;
};
// Writes the answer for a store failure of kind (never ErrorKind::None).
void answerStoreFailure(http::ResponseWriter& w, store::ErrorKind kind, const StoreFailureTexts& texts);

// The service step of a version-2 handler, run inside the domain error
// mapping: gives call's result (true for a call without one), or nothing
// (false) once answerFailure has answered the error. The handler writes
// its answer after this returns, outside the mapping, so a client that leaves
// while a large answer is written ends the handler without a second answer
// or a logged domain error.
template <class F>
auto domainCall(http::ResponseWriter& w, F&& call) {
  using Result = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<Result>) {
    try {
      call();
      return true;
    } catch (...) {
      answerFailure(w, std::current_exception());
      return false;
    }
  } else {
    std::optional<std::decay_t<Result>> out;
    try {
      out.emplace(call());
    } catch (...) {
      answerFailure(w, std::current_exception());
    }
    return out;
  }
}

// Sets "Content-Type: application/json", writes the status and the encoded
// value followed by a newline.
void writeJSON(http::ResponseWriter& w, int status, const json::Value& v);
template <class T>
  requires(!std::is_same_v<std::decay_t<T>, json::Value>)
void writeJSON(http::ResponseWriter& w, int status, const T& v) {
  writeJSON(w, status, json::Value(v));
}
using json::listOrNull;
// writeJSON of {"error": message}.
void writeErr(http::ResponseWriter& w, int status, std::string_view message);

// Decodes the request's JSON body into T. A body that does not decode (empty,
// malformed, a member of the wrong type, or beyond the JSON bound) is
// answered 400 "invalid JSON body" and gives nothing; text holding U+0000 is
// answered 400 "invalid JSON body: text must not contain U+0000".
template <class T>
std::optional<T> readJSON(http::ResponseWriter& w, http::Request& r) {
  try {
    return json::decodeBody<T>(r.readBody());
  } catch (const json::NulInText& e) {
    writeErr(w, 400, e.what());
    return std::nullopt;
  } catch (const json::InvalidBody&) {
  } catch (const http::BodyError&) {
  }
  writeErr(w, 400, "invalid JSON body");
  return std::nullopt;
}

// A query parameter's first value, decoded, as text a record can hold: each
// byte that does not begin valid UTF-8 reads as U+FFFD (a value with U+0000
// is refused by the route table before the handler runs).
std::string queryText(const http::Request& r, std::string_view name);

// An integer member of a request body and the values the column that keeps
// it holds.
struct IntRange {
  std::string_view member;
  std::int64_t min;
  std::int64_t max;
};
inline constexpr std::int64_t kInt32Min = -2147483648LL;
inline constexpr std::int64_t kInt32Max = 2147483647LL;
// Whether every listed member of the body that is a whole number lies in its
// range; else answers 400 "<member> must be between <min> and <max>" for the
// first one outside it and gives false. Other members and types are left to
// the decoding.
bool intMembersWithin(http::ResponseWriter& w, const json::Value& body, std::initializer_list<IntRange> ranges);

// A parsed body decoded into T once the listed integer members are checked
// by intMembersWithin; nothing when a 400 was written.
template <class T>
std::optional<T> decodeWithin(http::ResponseWriter& w, const json::Value& body, std::initializer_list<IntRange> ranges) {
  if (!intMembersWithin(w, body, ranges)) return std::nullopt;
  try {
    T out{};
    from_json(body, out);
    return out;
  } catch (const json::InvalidBody&) {
  } catch (const nlohmann::json::exception&) {
  }
  writeErr(w, 400, "invalid JSON body");
  return std::nullopt;
}

// readJSON, with the listed integer members checked by intMembersWithin
// before the decoding.
template <class T>
std::optional<T> readJSONWithin(http::ResponseWriter& w, http::Request& r, std::initializer_list<IntRange> ranges) {
  json::Value body;
  try {
    body = json::parseBody(r.readBody());
  } catch (const json::NulInText& e) {
    writeErr(w, 400, e.what());
    return std::nullopt;
  } catch (const json::InvalidBody&) {
    writeErr(w, 400, "invalid JSON body");
    return std::nullopt;
  } catch (const http::BodyError&) {
    writeErr(w, 400, "invalid JSON body");
    return std::nullopt;
  }
  return decodeWithin<T>(w, body, ranges);
}

// Free JSON members of request bodies (a node's "config" and "capabilities")
// nest at most this many levels, the member's own object being the first.
inline constexpr int kMaxFreeFormDepth = 32;

}  // namespace velora::api
