#pragma once
// The answers every handler writes: JSON bodies and errors, the decoding of
// request bodies, and the one mapping of refusals and of store and domain
// failures onto HTTP answers that every generation of the API shares.
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/http.hpp"
#include "json/json.hpp"
#include "store/store.hpp"

namespace velora::auth {
class RateLimiter;
}  // namespace velora::auth

namespace velora::api {

// What a request is refused, or failed, for. The kind picks the status of
// the answer, in the one table of them (refusalStatus) that every generation's
// JSON answers share; the text is the one the place that refuses names:
//   BadInput       400: what the caller sent cannot be used;
//   Unauthorized   401: no credentials, or ones that match nothing;
//   Forbidden      403: the caller may not do this;
//   NotFound       404: what the request names is not there;
//   Conflict       409: the records as they are do not allow it;
//   TooLarge       413: a body beyond its bound;
//   TooMany        429: the caller has used up a rate or its slots;
//   Failed         500: the server could not do it;
//   NotConfigured  501: this server is not set up to do it;
//   Unavailable    503: a store, peer or slot that cannot answer now; the
//                  caller may try again.
using http::RefusalKind;
using http::refusalStatus;

// Writes the answer {"error": text} with the status of kind.
void refuse(http::ResponseWriter& w, RefusalKind kind, std::string_view text);

// The one mapping of failures onto answers. A route names the texts it
// answers with; the mapping picks the status and the text:
//   NotFound      the record named is not there (or is another tenant's):
//                 404 notFound; a route without that text answers with the
//                 first it has of 400 invalid (an unknown token is bad
//                 input), 401 unauthorized (an unknown key is a refused one)
//                 and 403 forbidden (a membership that is not there);
//   Exists        the record is there already: 409 exists;
//   Invalid       what the caller sent cannot be used: 400 invalid;
//   Unauthorized  a key or token that matches nothing: 401 unauthorized;
//   Forbidden     the caller may not do this: 403 forbidden;
//   Unavailable   the store or database could not answer (an outage, a
//                 file that could not be written): always 503 with the
//                 route's unavailable text, kStoreUnavailable when it has
//                 none; the caller may try again;
//   Failed        the store or service could not do it for another reason:
//                 500 other ("internal error" when empty).
// An outcome whose text the route leaves empty is answered as Failed, so a
// failure is never reported as a refusal the route does not have.
enum class Outcome { NotFound, Exists, Invalid, Unauthorized, Forbidden, Unavailable, Failed };
struct FailureTexts {
  std::string_view notFound{};
  std::string_view exists{};
  std::string_view invalid{};
  std::string_view unauthorized{};
  std::string_view forbidden{};
  std::string_view unavailable{};
  std::string_view other{};
};
// The texts of the version-2 routes: 404 "not found", 500 "internal error".
inline constexpr FailureTexts kDomainTexts{.notFound = "not found", .other = "internal error"};

// Writes the answer for outcome.
void answerOutcome(http::ResponseWriter& w, Outcome outcome, const FailureTexts& texts);

// Writes the answer for a failed store call of kind (never ErrorKind::None):
// NotFound, AlreadyExists and Unavailable are those outcomes, anything else
// Failed.
void answerStoreFailure(http::ResponseWriter& w, store::ErrorKind kind, const FailureTexts& texts);

// Whether the store call r failed, or found a record that is not the
// caller's (owned false: another tenant's record, which is not there for
// it); the answer is then written with texts.
template <class T>
bool storeFailed(http::ResponseWriter& w, const store::Result<T>& r, const FailureTexts& texts, bool owned = true) {
  if (r.ok() && owned) return false;
  answerStoreFailure(w, r.ok() ? store::ErrorKind::NotFound : r.kind, texts);
  return true;
}

// Writes the answer for a caught error: a domain::ValidationError (itself or
// nested inside the error) is 400 with its message, shown to the user, and a
// domain::Conflict 409 with its message; a
// domain or store NotFound, a store AlreadyExists and a domain::Unauthorized
// are those outcomes; a store that cannot answer (store::errorKind
// Unavailable, itself or nested) is Unavailable; anything else is logged as
// "domain: <text>" and Failed. Unavailable is logged too. Use inside a catch: answerFailure(w, std::current_exception()).
void answerFailure(http::ResponseWriter& w, const std::exception_ptr& err, const FailureTexts& texts = kDomainTexts);

// The service step of a handler, run inside the failure mapping: gives
// call's result (true for a call without one), or nothing (false) once
// answerFailure has answered the error with texts (the version-2 texts when
// none are given). The handler writes its answer after this returns, outside
// the mapping, so a client that leaves while a large answer is written ends
// the handler without a second answer or a logged domain error.
template <class F>
auto domainCall(http::ResponseWriter& w, const FailureTexts& texts, F&& call) {
  using Result = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<Result>) {
    try {
      call();
      return true;
    } catch (...) {
      answerFailure(w, std::current_exception(), texts);
      return false;
    }
  } else {
    std::optional<std::decay_t<Result>> out;
    try {
      out.emplace(call());
    } catch (...) {
      answerFailure(w, std::current_exception(), texts);
    }
    return out;
  }
}
template <class F>
  requires std::is_invocable_v<F&>
auto domainCall(http::ResponseWriter& w, F&& call) {
  return domainCall(w, kDomainTexts, std::forward<F>(call));
}

// Whether the rate limiter (none: no limit) lets the request on; otherwise
// the answer is written: 429 with tooMany when it refuses, and, when it
// cannot count (its shared counts cannot be reached), 503 as for a store
// that cannot answer (logged): the attempt is never let on uncounted.
bool limiterAllows(http::ResponseWriter& w, const http::Request& r, auth::RateLimiter* limiter,
                   std::string_view tooMany);

// Sets "Content-Type: application/json", writes the status and the encoded
// value followed by a newline. A large text goes out in pieces as it is
// encoded (see writeJSONPieces).
void writeJSON(http::ResponseWriter& w, int status, const json::Value& v);

// The body of a JSON answer as writeJSONPieces's encode makes it: what is
// added goes out in pieces of about a MiB as it is encoded.
class JSONPieces {
 public:
  explicit JSONPieces(http::ResponseWriter& w) : w_(w) {}
  // Text the caller has encoded itself (punctuation, a member's name).
  void raw(std::string_view text) { text_.append(text); }
  // v, encoded.
  void add(const json::Value& v);

 private:
  friend void writeJSONPieces(http::ResponseWriter&, int, const std::function<void(JSONPieces&)>&);
  http::ResponseWriter& w_;
  std::string text_;
  bool written_ = false;  // a piece went out
};

// Sets "Content-Type: application/json", writes the status, then the text
// encode adds followed by a newline. An error while encoding before any
// piece went out leaves the answer at its status; after one, it goes on to
// the caller (the frame ends the answer as failed), as the text would
// otherwise look whole.
void writeJSONPieces(http::ResponseWriter& w, int status, const std::function<void(JSONPieces&)>& encode);

// writeJSON of the object {"<key>": rows} (null in place of an empty list
// when emptyAsNull, as listOrNull writes it), byte for byte, encoded record
// by record: no value of the whole list is built beside the records, and
// each record is released once it is encoded.
template <class T>
void writeListJSON(http::ResponseWriter& w, int status, std::string_view key, std::vector<T> rows,
                   bool emptyAsNull = false) {
  writeJSONPieces(w, status, [&](JSONPieces& out) {
    out.raw("{");
    out.add(json::Value(std::string(key)));
    if (rows.empty()) {
      out.raw(emptyAsNull ? ":null}" : ":[]}");
      return;
    }
    out.raw(":[");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out.raw(",");
      const T row = std::move(rows[i]);
      out.add(json::Value(row));
    }
    out.raw("]}");
  });
}
template <class T>
  requires(!std::is_same_v<std::decay_t<T>, json::Value>)
void writeJSON(http::ResponseWriter& w, int status, const T& v) {
  writeJSON(w, status, json::Value(v));
}
using json::listOrNull;
// writeJSON of {"error": message}: the body of every refusal. Handlers
// answer a refusal with refuse, which picks its status.
void writeErr(http::ResponseWriter& w, int status, std::string_view message);
// 413 {"error": "request body too large: at most ... bytes"}, the JSON bound
// named.
void writeBodyTooLarge(http::ResponseWriter& w);

// Whether a deferring handler, which runs on the connection's I/O thread,
// may decode this request's body there: a declared length of at most
// 64 KiB. A larger or chunked body is decoded on a worker, so that one
// client's large body holds no other connection of the thread up.
inline bool decodableInline(const http::Request& r) {
  const auto n = r.contentLength();
  return n && *n <= 64 * 1024;
}

// Decodes the request's JSON body into T. A body that does not decode (empty,
// malformed, a member of the wrong type, or broken on the wire) is answered
// 400 "invalid JSON body" and gives nothing; text holding U+0000 is answered
// 400 "invalid JSON body: text must not contain U+0000"; a body beyond the
// JSON bound is answered 413 naming the bound (writeBodyTooLarge).
template <class T>
std::optional<T> readJSON(http::ResponseWriter& w, http::Request& r) {
  try {
    return json::decodeBody<T>(r.readBody());
  } catch (const json::NulInText& e) {
    refuse(w, RefusalKind::BadInput, e.what());
    return std::nullopt;
  } catch (const http::BodyTooLarge&) {
    writeBodyTooLarge(w);
    return std::nullopt;
  } catch (const json::InvalidBody&) {
  } catch (const http::BodyError&) {
  }
  refuse(w, RefusalKind::BadInput, "invalid JSON body");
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
  refuse(w, RefusalKind::BadInput, "invalid JSON body");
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
    refuse(w, RefusalKind::BadInput, e.what());
    return std::nullopt;
  } catch (const json::InvalidBody&) {
    refuse(w, RefusalKind::BadInput, "invalid JSON body");
    return std::nullopt;
  } catch (const http::BodyTooLarge&) {
    writeBodyTooLarge(w);
    return std::nullopt;
  } catch (const http::BodyError&) {
    refuse(w, RefusalKind::BadInput, "invalid JSON body");
    return std::nullopt;
  }
  return decodeWithin<T>(w, body, ranges);
}

// Free JSON members of request bodies (a node's "config" and "capabilities")
// nest at most this many levels, the member's own object being the first.
inline constexpr int kMaxFreeFormDepth = 32;

}  // namespace velora::api
