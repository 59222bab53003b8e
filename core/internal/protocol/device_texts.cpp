/*
 * Holds what devices report to fixed byte and count bounds, and cuts stored capabilities to them
 * for listings. Both refusal functions stop at the first bound broken and return a message naming
 * the member, or nullopt when all hold. One checks a heartbeat's flat texts, the other walks a
 * JSON value of any shape with its own stack. Sizes are bytes, not characters, and no state
 * outlives a call.
 */
#include "protocol/device_texts.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace velora::protocol {

std::string overlongText(std::string_view member, std::size_t maxBytes) {
  return fmt::format("{} is longer than {} bytes", member, maxBytes);
}

// The short texts come first, then the last error, then the capabilities, so a report with several
// faults is refused for the earliest in that order.
std::optional<std::string> heartbeatRefusal(const HeartbeatTexts& t, std::string_view prefix) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"manifestVersion", t.manifestVersion}, {"cacheStatus", t.cacheStatus}, {"resolution", t.resolution},
      {"orientation", t.orientation}};
  for (const auto& [name, value] : texts)
    if (value.size() > kMaxDeviceTextBytes) return overlongText(fmt::format("{}{}", prefix, name), kMaxDeviceTextBytes);
  if (t.lastError.size() > kMaxLastErrorBytes)
    return overlongText(fmt::format("{}lastError", prefix), kMaxLastErrorBytes);
  if (t.capabilities == nullptr) return std::nullopt;
  const std::vector<std::string>& caps = *t.capabilities;
  if (caps.size() > kMaxHeartbeatCapabilities)
    return fmt::format("{}capabilities has more than {} members", prefix, kMaxHeartbeatCapabilities);
  // Length of the list as joined with commas, without building it: "play" and "stop" give 4 + 1 +
  // 4 = 9. Sixteen members of 256 bytes each pass one by one, but join to 4096 + 15 = 4111 bytes
  // and are refused.
  std::size_t joined = 0;
  for (std::size_t i = 0; i < caps.size(); ++i) {
    if (caps[i].size() > kMaxHeartbeatCapabilityBytes)
      return overlongText(fmt::format("{}capabilities[{}]", prefix, i), kMaxHeartbeatCapabilityBytes);
    joined += caps[i].size() + (i > 0 ? 1 : 0);
  }
  if (joined > kMaxHeartbeatCapabilitiesBytes)
    return fmt::format("{}capabilities is longer than {} bytes in all", prefix, kMaxHeartbeatCapabilitiesBytes);
  return std::nullopt;
}

std::optional<std::string> capabilityObjectRefusal(const nlohmann::ordered_json& capabilities) {
  // Every value met, with where it sits (its parent and its key or index),
  // so that a member's name is built only for the one refused; at most
  // kMaxCapabilityMembers + 1 of them before the count refuses.
  struct Item {
    const nlohmann::ordered_json* value;
    // An index, since items grows during the walk and a pointer into it would dangle once it
    // reallocates.
    std::size_t parent;     // index in items; none for the top
    const std::string* key;  // an object's member; else index is the element's
    std::size_t index;
  };
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::vector<Item> items{{&capabilities, none, nullptr, 0}};
  std::vector<std::size_t> todo{0};
  // Climbs from the value to the top, then reads that chain backwards without the top, whose name
  // out already holds: the third element of codecs gives "capabilities.codecs[2]".
  auto nameOf = [&](std::size_t i) {
    std::vector<std::size_t> chain;
    for (; i != none; i = items[i].parent) chain.push_back(i);
    std::string out = "capabilities";
    for (auto it = chain.rbegin() + 1; it < chain.rend(); ++it) {
      const Item& e = items[*it];
      out += e.key ? fmt::format(".{}", *e.key) : fmt::format("[{}]", e.index);
    }
    return out;
  };
  std::size_t members = 0, bytes = 0;
  auto tooMuch = [&]() -> std::optional<std::string> {
    if (members > kMaxCapabilityMembers)
      return fmt::format("capabilities has more than {} members (nested ones included)", kMaxCapabilityMembers);
    if (bytes > kMaxCapabilityObjectBytes)
      return fmt::format("capabilities is longer than {} bytes in all", kMaxCapabilityObjectBytes);
    return std::nullopt;
  };
  while (!todo.empty()) {
    const std::size_t cur = todo.back();
    todo.pop_back();
    const nlohmann::ordered_json& v = *items[cur].value;
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (s.size() > kMaxCapabilityTextBytes) return overlongText(nameOf(cur), kMaxCapabilityTextBytes);
      bytes += s.size();
      if (auto e = tooMuch()) return e;
      continue;
    }
    if (!v.is_structured()) continue;
    // Counted before a child is pushed, so an array of a million elements is refused without items
    // growing.
    members += v.size();
    if (auto e = tooMuch()) return e;
    // Pushed last to first, so that the first fault in the text is the one
    // named.
    const std::size_t first = todo.size();
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        if (key.size() > kMaxCapabilityTextBytes)
          return fmt::format("a key in {} is longer than {} bytes", nameOf(cur), kMaxCapabilityTextBytes);
        bytes += key.size();
        if (auto e = tooMuch()) return e;
        todo.push_back(items.size());
        items.push_back({&it.value(), cur, &key, 0});
      }
    } else {
      std::size_t i = 0;
      for (const auto& e : v) {
        todo.push_back(items.size());
        items.push_back({&e, cur, nullptr, i++});
      }
    }
    // Children a, b, c were pushed in that order; reversed, a is at the back and is popped next,
    // with everything under it done before b.
    std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(first), todo.end());
  }
  return std::nullopt;
}

std::vector<std::string> listedCapabilities(std::string_view stored) {
  std::vector<std::string> out;
  if (stored.size() > kMaxHeartbeatCapabilitiesBytes) {
    // Whole members only: the cut one goes.
    stored = stored.substr(0, kMaxHeartbeatCapabilitiesBytes + 1);
    // The one byte kept beyond the bound may be a comma, which shows that the member before it is
    // whole and can stay. With no comma at all, nothing is listed.
    const auto comma = stored.rfind(',');
    stored = comma == std::string_view::npos ? std::string_view() : stored.substr(0, comma);
  }
  // Without this return an empty text would be listed as one empty member.
  if (stored.empty()) return out;
  std::size_t start = 0;
  while (out.size() < kMaxHeartbeatCapabilities) {
    const std::size_t comma = stored.find(',', start);
    const std::string_view member =
        stored.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    out.push_back(text::cutUTF8(member, kMaxHeartbeatCapabilityBytes));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace velora::protocol
