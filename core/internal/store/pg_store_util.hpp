#pragma once
// Helpers shared by the PGStore sources: empty values as NULL and back, JSON
// columns, affected-row checks. Columns are named as the statement's result
// names them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "model/model.hpp"
#include "pg/pg.hpp"
#include "store/store.hpp"

namespace velora::store::pgutil {

using model::Instant;

inline std::optional<std::string> nullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

inline std::optional<Instant> nullIfZero(Instant t) {
  if (t.isZero()) return std::nullopt;
  return t;
}

inline std::string textOr(const pg::Row& r, std::string_view col) {
  return r.get<std::optional<std::string>>(col).value_or(std::string());
}

inline Instant instantOr(const pg::Row& r, std::string_view col) { return r.get<std::optional<Instant>>(col).value_or(Instant()); }

// Zero rows affected: NotFound.
inline void requireRowsAffected(const pg::Result& r) {
  if (r.rowsAffected() == 0) throw NotFound();
}

// The first row, or NotFound.
inline pg::Row single(const pg::Result& r) {
  if (r.empty()) throw NotFound();
  return r[0];
}

template <class T, class Scan>
List<T> listOf(const pg::Result& r, Scan scan) {
  List<T> out;
  out.reserve(static_cast<std::size_t>(r.rows()));
  for (pg::Row row : r) out.push_back(scan(row));
  return out;
}

// JSON text of a free object; an absent (empty) object is the JSON text null.
inline pg::Json objectJSON(const model::Object& o) {
  if (o.empty()) return pg::Json{"null"};
  return pg::Json{json::encode(model::objectValue(o))};
}

// JSON text of a list; an absent (empty) list is the JSON text null.
template <class T>
pg::Json listJSON(const std::vector<T>& l) {
  if (l.empty()) return pg::Json{"null"};
  json::Value v = json::Value::array();
  for (const auto& e : l) v.push_back(json::Value(e));
  return pg::Json{json::encode(v)};
}

// Decodes a JSON column; nothing for NULL or an empty text. A text that does
// not decode throws the decoder's error.
inline std::optional<json::Value> readJSON(const pg::Row& r, std::string_view col) {
  auto text = r.get<std::optional<std::string>>(col);
  if (!text || text->empty()) return std::nullopt;
  return json::parseText(*text);
}

// A free object column: absent for NULL, empty text or JSON null.
inline model::Object readObject(const pg::Row& r, std::string_view col) {
  model::Object out;
  auto v = readJSON(r, col);
  if (!v || v->is_null()) return out;
  if (!v->is_object()) throw std::runtime_error("decoding a JSON column: an object was expected");
  return model::objectOf(*v);
}

// A list column: absent for NULL, empty text or JSON null.
template <class T>
std::vector<T> readList(const pg::Row& r, std::string_view col) {
  std::vector<T> out;
  auto v = readJSON(r, col);
  if (!v || v->is_null()) return out;
  json::readValue(*v, out);
  return out;
}

}  // namespace velora::store::pgutil
