#pragma once
// The one JSON encoder and body reader of the server.
//
// Values are nlohmann::ordered_json: records insert their members in wire
// order, maps insert their keys sorted (std::map iteration). Ad-hoc answers
// may be built as nlohmann::json (sorted keys), which converts to Value in
// key order.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora::json {

using Value = nlohmann::ordered_json;
using Sorted = nlohmann::json;

// A list member that is always written: the list, or null when it is empty.
template <class T>
Value listOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  return Value(items);
}

// Compact encoding: <, > and & as \u003c, \u003e, \u0026; invalid UTF-8 as
// \ufffd; floats in their shortest round-trip form without ".0".
std::string encode(const Value& v);
void encodeTo(std::string& out, const Value& v);
std::string encode(const Sorted& v);

// Shortest text of a float as the encoder writes it (no NaN or infinities:
// those are written as null by the encoder).
std::string formatFloat(double f);

// A request body that is empty, does not decode, or has a member of the
// wrong type. Handlers answer it with 400 "invalid JSON body".
struct InvalidBody : std::runtime_error {
  InvalidBody() : std::runtime_error("invalid JSON body") {}
  explicit InvalidBody(const std::string& why) : std::runtime_error(why) {}
};

// A body whose text (a string or a member name) holds U+0000, which no
// stored text can keep.
struct NulInText : InvalidBody {
  NulInText() : InvalidBody("invalid JSON body: text must not contain U+0000") {}
};

// Reads the first JSON value of a body; bytes after it are ignored. Invalid
// UTF-8 inside the body reads as U+FFFD; text holding U+0000 is NulInText.
// Time and memory are linear in the body's size (objects of any member
// count; a repeated member name keeps its last value). Throws InvalidBody.
Value parseBody(std::string_view body);

// Reads a whole JSON text (stored documents) in linear time, as
// Value::parse does otherwise: trailing bytes and syntax errors throw
// nlohmann::json::parse_error.
Value parseText(std::string_view text);

// Decodes a body into T via its from_json; a wrong member type is InvalidBody.
template <class T>
T decodeBody(std::string_view body) {
  Value v = parseBody(body);
  try {
    T out{};
    from_json(v, out);
    return out;
  } catch (const nlohmann::json::exception& e) {
    throw InvalidBody(e.what());
  }
}

namespace detail {
[[noreturn]] void wrongType(const char* key);
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};
template <class T>
struct isStringMap : std::false_type {};
template <class T>
struct isStringMap<std::map<std::string, T>> : std::true_type {};
// Values written as one JSON string (an Instant, as RFC 3339 text) declare
// `using decodesFromString = void;`; their from_json reads that string.
template <class T>
concept decodesFromString = requires { typename T::decodesFromString; };

template <class T>
void convert(const Value& v, T& out, const char* key) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) wrongType(key);
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) wrongType(key);
      out = static_cast<T>(u);
    } else if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) wrongType(key);
      } else {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) wrongType(key);
      }
      out = static_cast<T>(i);
    } else {
      wrongType(key);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) wrongType(key);
    out = v.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) wrongType(key);
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (isOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
    } else {
      typename T::value_type inner{};
      convert(v, inner, key);
      out = std::move(inner);
    }
  } else if constexpr (isVector<T>::value) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) wrongType(key);
    T items;
    items.reserve(v.size());
    for (const auto& e : v) {
      typename T::value_type item{};
      convert(e, item, key);
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (isStringMap<T>::value) {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_object()) wrongType(key);
    T items;
    for (auto it = v.begin(); it != v.end(); ++it) {
      typename T::mapped_type item{};
      convert(it.value(), item, key);
      items[it.key()] = std::move(item);
    }
    out = std::move(items);
  } else if constexpr (decodesFromString<T>) {
    if (!v.is_string()) wrongType(key);
    try {
      from_json(v, out);
    } catch (const nlohmann::json::exception&) {
      wrongType(key);
    }
  } else {
    if (!v.is_object()) wrongType(key);
    from_json(v, out);
  }
}
}  // namespace detail

// Sets out from member key of object j when the member is present and not
// null; a member of the wrong type throws (InvalidBody through decodeBody).
template <class T>
void read(const Value& j, const char* key, T& out) {
  if (!j.is_object()) detail::wrongType(key);
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) return;
  detail::convert(*it, out, key);
}

// Reads the whole value (for top-level arrays and scalars).
template <class T>
void readValue(const Value& j, T& out) {
  detail::convert(j, out, "value");
}

// Whether v holds objects or arrays nested more than maxDepth levels deep; v
// itself, when it is an object or array, is the first level. Walks the value
// without recursion and stops at the first container past the bound.
template <class J>
bool nestedDeeperThan(const J& v, int maxDepth) {
  std::vector<std::pair<const J*, int>> todo{{&v, 1}};
  while (!todo.empty()) {
    auto [cur, depth] = todo.back();
    todo.pop_back();
    if (!cur->is_structured()) continue;
    if (depth > maxDepth) return true;
    for (const auto& e : *cur) todo.emplace_back(&e, depth + 1);
  }
  return false;
}

}  // namespace velora::json
