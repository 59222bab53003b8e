// The JSON body reader: json::parseBody on arbitrary bytes, and
// json::decodeBody into a record with members of many kinds. Whatever is
// read must encode, and the encoding must read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "json/json.hpp"
#include "timeutil/timeutil.hpp"

namespace {

using namespace velora;

struct Item {
  std::string name;
  std::optional<int> weight;
  std::vector<std::string> tags;
};

struct Body {
  std::string title;
  bool enabled = false;
  int count = 0;
  std::int64_t big = 0;
  std::uint32_t small = 0;
  std::uint8_t level = 0;
  double ratio = 0;
  std::optional<std::string> note;
  std::optional<std::int64_t> limit;
  std::vector<int> numbers;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::vector<double>> series;
  std::vector<Item> items;
  std::optional<Item> main;
  json::Value extra;
  timeutil::Instant at;
};

void from_json(const json::Value& j, Item& r) {
  json::read(j, "name", r.name);
  json::read(j, "weight", r.weight);
  json::read(j, "tags", r.tags);
}

void to_json(json::Value& j, const Item& r) {
  j = json::Value::object();
  j["name"] = r.name;
  if (r.weight) j["weight"] = *r.weight;
  j["tags"] = r.tags;
}

void from_json(const json::Value& j, Body& r) {
  if (!j.is_object()) throw json::InvalidBody("invalid JSON body: object expected");
  json::read(j, "title", r.title);
  json::read(j, "enabled", r.enabled);
  json::read(j, "count", r.count);
  json::read(j, "big", r.big);
  json::read(j, "small", r.small);
  json::read(j, "level", r.level);
  json::read(j, "ratio", r.ratio);
  json::read(j, "note", r.note);
  json::read(j, "limit", r.limit);
  json::read(j, "numbers", r.numbers);
  json::read(j, "labels", r.labels);
  json::read(j, "series", r.series);
  json::read(j, "items", r.items);
  json::read(j, "main", r.main);
  json::read(j, "extra", r.extra);
  // Instants are read as the records read them: a bad text is a wrong type.
  if (auto it = j.find("at"); it != j.end() && !it->is_null()) {
    try {
      timeutil::from_json(*it, r.at);
    } catch (const nlohmann::json::exception&) {
      json::detail::wrongType("at");
    }
  }
}

json::Value toValue(const Body& r) {
  json::Value j = json::Value::object();
  j["title"] = r.title;
  j["enabled"] = r.enabled;
  j["count"] = r.count;
  j["big"] = r.big;
  j["small"] = r.small;
  j["level"] = r.level;
  j["ratio"] = r.ratio;
  if (r.note) j["note"] = *r.note;
  if (r.limit) j["limit"] = *r.limit;
  j["numbers"] = r.numbers;
  j["labels"] = r.labels;
  j["series"] = r.series;
  j["items"] = r.items;
  if (r.main) j["main"] = *r.main;
  j["extra"] = r.extra;
  j["at"] = r.at;
  return j;
}

// Reads back text this program encoded; failing to is a fault.
json::Value reread(const std::string& text) {
  try {
    return json::parseBody(text);
  } catch (const json::InvalidBody&) {
    std::fprintf(stderr, "own encoding does not read back: %s\n", text.c_str());
    std::abort();
  }
}

Body redecode(const std::string& text) {
  try {
    return json::decodeBody<Body>(text);
  } catch (const json::InvalidBody& e) {
    std::fprintf(stderr, "own encoding does not decode (%s): %s\n", e.what(), text.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  // Any value read encodes, and the encoding reads back; after one round
  // the text is stable ("-0" reads back as the integer 0, so the first
  // round may still change it).
  std::optional<json::Value> v;
  try {
    v = json::parseBody(body);
  } catch (const json::InvalidBody&) {
  }
  if (v) {
    std::string once = json::encode(*v);
    std::string twice = json::encode(reread(once));
    FUZZ_CHECK(json::encode(reread(twice)) == twice);
  }

  // A record decoded from the body survives its own encoding the same way.
  std::optional<Body> b;
  try {
    b = json::decodeBody<Body>(body);
  } catch (const json::InvalidBody&) {
  }
  if (b) {
    std::string once = json::encode(toValue(*b));
    std::string twice = json::encode(toValue(redecode(once)));
    FUZZ_CHECK(json::encode(toValue(redecode(twice))) == twice);
  }
  return 0;
}
