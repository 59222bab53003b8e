#pragma once
// Records described once: a list of a record's fields gives both its JSON
// writer (to_json) and its reader (from_json).
//
//   VELORA_JSON_RECORD(Site,
//                      field("id", &R::ID),
//                      omitEmpty("address", &R::Address),
//                      field("createdAt", &R::CreatedAt))
//
// defines to_json and from_json of Site in the enclosing namespace (declare
// them beside the record as usual). Inside the list R names the record.
//
// Writing: members in list order; `field` always writes its member,
// `omitEmpty` leaves an empty one out (an empty text or list, 0, false, an
// unset optional, the zero Instant), `nullWhenEmpty` writes an empty one as
// null. An unset optional is written as null by `field`. Instants are their
// RFC 3339 text.
// Reading: the record must be a JSON object ("invalid JSON body: object
// expected" otherwise); a missing or null member leaves its field as it is;
// unknown keys are ignored; a member of the wrong type (an Instant's bad text
// included) is InvalidBody naming the key, as json::read raises it.
//
// A field may name a codec for a member whose wire form is not its C++ type,
// as in omitEmpty<FreeObject>("config", &R::Config) (codecs: see Plain
// below); `splice` writes and reads a nested record's members in
// the record's own object, and `spliceBase<B>()` those of a base class.
// `nullReadsEmpty()` lets a request body be a JSON null, read as {}.
#include <cstddef>
#include <type_traits>
#include <utility>

#include "json/json.hpp"

namespace velora::json {

namespace record {

// How a field writes an empty member.
enum class Empty { write, omit, asNull };

template <class M>
bool isEmpty(const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return v == 0;
  } else if constexpr (detail::isOptional<M>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.isZero(); }) {
    return v.isZero();
  } else {
    return v.empty();
  }
}

// The wire form of a member as its C++ type gives it. A codec is a type with
// the same two static members (write may also take the member by value).
struct Plain {
  template <class M>
  static Value write(const M& v) {
    if constexpr (detail::isOptional<M>::value) {
      return v ? Value(*v) : Value();
    } else {
      return Value(v);
    }
  }
  template <class M>
  static void read(const Value& j, const char* key, M& out) {
    json::read(j, key, out);
  }
};

using Members = Value::object_t::Container;

template <class Ptr, class Codec, Empty empty>
struct Field {
  const char* key;
  Ptr ptr;

  template <class R>
  void write(Members& out, const R& r) const {
    const auto& v = r.*ptr;
    if constexpr (empty != Empty::write) {
      if (isEmpty(v)) {
        if constexpr (empty == Empty::asNull) out.emplace_back(key, nullptr);
        return;
      }
    }
    out.emplace_back(key, Codec::write(v));
  }
  template <class R>
  void read(const Value& j, R& r) const {
    Codec::read(j, key, r.*ptr);
  }
};

// Appends the members of v (an object) to out.
inline void appendMembers(Members& out, Value&& v) {
  auto& from = static_cast<Members&>(v.get_ref<Value::object_t&>());
  out.reserve(out.size() + from.size());
  for (auto& m : from) out.emplace_back(m.first, std::move(m.second));
}

template <class Ptr>
struct Splice {
  Ptr ptr;
  template <class R>
  void write(Members& out, const R& r) const {
    appendMembers(out, Value(r.*ptr));
  }
  template <class R>
  void read(const Value& j, R& r) const {
    from_json(j, r.*ptr);
  }
};

template <class B>
struct SpliceBase {
  template <class R>
  void write(Members& out, const R& r) const {
    appendMembers(out, Value(static_cast<const B&>(r)));
  }
  template <class R>
  void read(const Value& j, R& r) const {
    from_json(j, static_cast<B&>(r));
  }
};

// The entry of a body whose JSON null reads as an empty body.
struct NullReadsEmpty {
  template <class R>
  void write(Members&, const R&) const {}
  template <class R>
  void read(const Value&, R&) const {}
};

template <class R, class... F>
void write(Value& j, const R& r, const F&... fields) {
  j = Value::object();
  auto& members = static_cast<Members&>(j.get_ref<Value::object_t&>());
  // Room for every member up front: growing the list would copy the
  // members placed so far.
  members.reserve(sizeof...(F));
  (fields.write(members, r), ...);
}

template <class R, class... F>
void read(const Value& j, R& r, const F&... fields) {
  if constexpr ((std::is_same_v<F, NullReadsEmpty> || ...)) {
    if (j.is_null()) return;
  }
  if (!j.is_object()) throw InvalidBody("invalid JSON body: object expected");
  (fields.read(j, r), ...);
}

}  // namespace record

// The names a field list is written with.
namespace fields {

template <class Codec = record::Plain, class Ptr>
constexpr record::Field<Ptr, Codec, record::Empty::write> field(const char* key, Ptr ptr) {
  return {key, ptr};
}
template <class Codec = record::Plain, class Ptr>
constexpr record::Field<Ptr, Codec, record::Empty::omit> omitEmpty(const char* key, Ptr ptr) {
  return {key, ptr};
}
template <class Codec = record::Plain, class Ptr>
constexpr record::Field<Ptr, Codec, record::Empty::asNull> nullWhenEmpty(const char* key, Ptr ptr) {
  return {key, ptr};
}
template <class Ptr>
constexpr record::Splice<Ptr> splice(Ptr ptr) {
  return {ptr};
}
template <class B>
constexpr record::SpliceBase<B> spliceBase() {
  return {};
}
// A JSON null reads as an empty object (request bodies that may be null).
constexpr record::NullReadsEmpty nullReadsEmpty() { return {}; }

}  // namespace fields

}  // namespace velora::json

// to_json and from_json of T from one field list (see the top of this file).
#define VELORA_JSON_RECORD(T, ...)                                  \
  void to_json(::velora::json::Value& j, const T& r) {              \
    using R [[maybe_unused]] = T;                                   \
    using namespace ::velora::json::fields;                         \
    ::velora::json::record::write(j, r, __VA_ARGS__);               \
  }                                                                 \
  void from_json(const ::velora::json::Value& j, T& r) {            \
    using R [[maybe_unused]] = T;                                   \
    using namespace ::velora::json::fields;                         \
    ::velora::json::record::read(j, r, __VA_ARGS__);                \
  }

// to_json alone, for records that are only ever written.
#define VELORA_JSON_WRITER(T, ...)                                  \
  void to_json(::velora::json::Value& j, const T& r) {              \
    using R [[maybe_unused]] = T;                                   \
    using namespace ::velora::json::fields;                         \
    ::velora::json::record::write(j, r, __VA_ARGS__);               \
  }

// from_json alone, for request bodies that are only ever read.
#define VELORA_JSON_READER(T, ...)                                  \
  void from_json(const ::velora::json::Value& j, T& r) {            \
    using R [[maybe_unused]] = T;                                   \
    using namespace ::velora::json::fields;                         \
    ::velora::json::record::read(j, r, __VA_ARGS__);                \
  }
