#include "json/json.hpp"
#include "json/pieces.hpp"

#include <charconv>
#include <functional>
#include <cmath>
#include <sstream>
#include <unordered_map>

#include "text/text.hpp"

namespace velora::json {

namespace detail {
void wrongType(const char* key) {
  throw InvalidBody(std::string("invalid JSON body: wrong type for \"") + key + "\"");
}
}  // namespace detail

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return n;
}

void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  auto flush = [&](size_t upto) {
    if (upto > start) out.append(s.data() + start, upto - start);
  };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        i++;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      i++;
      start = i;
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      i++;
      start = i;
      continue;
    }
    // U+2028 and U+2029 are escaped so the text is safe inside script.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush(i);
  out.push_back('"');
}

// Where a text encoded in pieces goes: flush takes out (and empties it)
// once it holds at least size bytes, between two members or elements.
struct Pieces {
  std::size_t size;
  const std::function<void(std::string&)>& flush;
  void after(std::string& out) const {
    if (out.size() >= size) flush(out);
  }
};

template <class J>
void writeValue(std::string& out, const J& v, const Pieces* pieces = nullptr) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float: {
      double f = v.template get<double>();
      if (std::isnan(f) || std::isinf(f)) {
        out += "null";
      } else {
        out += formatFloat(f);
      }
      break;
    }
    case nlohmann::json::value_t::string:
      writeString(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        writeValue(out, e, pieces);
        if (pieces) pieces->after(out);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, it.key());
        out.push_back(':');
        writeValue(out, it.value(), pieces);
        if (pieces) pieces->after(out);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string formatFloat(double f) {
  char buf[64];
  double a = std::fabs(f);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // e-07 -> e-7, as the wire format has always been written.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
  }
  return s;
}

void encodeTo(std::string& out, const Value& v) { writeValue(out, v); }

void encodeInPieces(std::string& out, const Value& v, std::size_t piece, const std::function<void(std::string&)>& flush) {
  const Pieces pieces{piece, flush};
  writeValue(out, v, &pieces);
}

std::string encode(const Value& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

std::string encode(const Sorted& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

namespace {

// Nesting deeper than this is refused: encoding, copying and converting a
// value walk it recursively and would run out of stack (a crash) on a body
// of a few hundred KiB of brackets.
constexpr std::size_t kMaxDepth = 10000;

// Whether the first value of text nests deeper than kMaxDepth. Bytes after
// the first value do not count, as the reader ignores them.
bool tooDeep(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      if (depth == 0) return false;  // the first value is a string
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      if (depth == 0 || --depth == 0) return false;
    } else if (depth == 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return false;  // a scalar first value
    }
  }
  return false;
}

}  // namespace

namespace {

// Builds a Value from parser events in time linear in the text. The
// library's own builder looks every member up in the object it is filling
// (ordered objects are a vector searched from the front), which makes an
// object of n distinct members cost n^2 / 2 key comparisons. Here a member
// is appended directly, and duplicates are found with a hash index once an
// object has more than a few members. A repeated key keeps its first
// position and takes its last value, as the library's builder does.
//
// An object's members are gathered in a list of their own and moved into
// the object once it is complete: the object's member list holds constant
// keys, so growing it copies every member placed so far, whole values
// included, where this list moves them. The lists of a finished level are
// kept for the next object at that level, so a body of many small objects
// (a long program's scenes) grows each level's list once instead of once per
// object.
class LinearBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  // refuseNul: text (a string or a key) holding U+0000 stops the parse with
  // NulInText. throwErrors: a syntax error throws the library's parse_error
  // (as Value::parse does) instead of making parse() false.
  LinearBuilder(bool refuseNul, bool throwErrors) : refuseNul_(refuseNul), throwErrors_(throwErrors) {}

  Value& result() { return root_; }

  bool null() { return add(Value(nullptr)); }
  bool boolean(bool v) { return add(Value(v)); }
  bool number_integer(number_integer_t v) { return add(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Value(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(Value(v)); }
  bool string(string_t& v) {
    checkText(v);
    return add(Value(std::move(v)));
  }
  bool binary(binary_t&) { return add(Value(nullptr)); }  // never produced by text JSON
  bool start_object(std::size_t) {
    open(true).value = Value();
    return true;
  }
  bool key(string_t& k) {
    checkText(k);
    frames_[depth_ - 1].key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    open(false).value = Value::array();
    return true;
  }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    if (throwErrors_) throw ex;
    return false;
  }

 private:
  // Objects up to this many members find a repeated key by scanning.
  static constexpr std::size_t kScanMembers = 16;

  struct Frame {
    Value value;                                         // an array being filled
    std::vector<std::pair<std::string, Value>> members;  // of an object being filled
    std::unordered_map<std::string, std::size_t> index;  // key -> position, past kScanMembers
    std::string key;                                     // of the member being read
    bool object = false;
  };

  void checkText(const std::string& s) const {
    if (refuseNul_ && s.find('\0') != std::string::npos) throw NulInText();
  }

  // A used index is let go rather than cleared: clearing keeps its buckets,
  // and the next objects of the level would each pay for all of them.
  static void dropIndex(Frame& f) {
    if (!f.index.empty()) f.index = {};
  }

  // The frame of a new level, empty; a frame this level had before keeps
  // its lists' room.
  Frame& open(bool object) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.members.clear();
    dropIndex(f);
    f.object = object;
    return f;
  }

  bool close() {
    Frame& f = frames_[depth_ - 1];
    Value v;
    if (f.object) {
      v = Value::object();
      auto& members = static_cast<Value::object_t::Container&>(v.get_ref<Value::object_t&>());
      members.reserve(f.members.size());
      for (auto& [k, m] : f.members) members.emplace_back(std::move(k), std::move(m));
      f.members.clear();
      dropIndex(f);
    } else {
      v = std::move(f.value);
    }
    --depth_;
    return add(std::move(v));
  }

  bool add(Value v) {
    if (depth_ == 0) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_[depth_ - 1];
    if (!f.object) {
      f.value.get_ref<Value::array_t&>().push_back(std::move(v));
      return true;
    }
    auto& members = f.members;
    if (members.size() < kScanMembers) {
      for (auto& m : members) {
        if (m.first == f.key) {
          m.second = std::move(v);
          return true;
        }
      }
    } else {
      if (f.index.empty()) {
        f.index.reserve(members.size() * 2);
        for (std::size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
      }
      auto [it, fresh] = f.index.emplace(f.key, members.size());
      if (!fresh) {
        members[it->second].second = std::move(v);
        return true;
      }
    }
    members.emplace_back(std::move(f.key), std::move(v));
    return true;
  }

  bool refuseNul_;
  bool throwErrors_;
  Value root_;
  std::vector<Frame> frames_;  // frames_[0, depth_) are the open levels
  std::size_t depth_ = 0;
};

}  // namespace

Value parseBody(std::string_view body) {
  std::string text = text::validUTF8(body) ? std::string(body) : text::toValidUTF8(body);
  if (tooDeep(text)) throw InvalidBody();
  LinearBuilder b(true, false);
  bool ok;
  try {
    // Not strict: the first value is read and what follows it is ignored.
    ok = Value::sax_parse(text, &b, nlohmann::json::input_format_t::json, false);
  } catch (const nlohmann::json::exception&) {
    throw InvalidBody();
  }
  if (!ok) throw InvalidBody();
  return std::move(b.result());
}

Value parseText(std::string_view text) {
  LinearBuilder b(false, true);
  Value::sax_parse(text, &b, nlohmann::json::input_format_t::json, true);
  return std::move(b.result());
}

}  // namespace velora::json
