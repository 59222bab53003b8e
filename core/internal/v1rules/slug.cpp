// Zone IDs made from names.
#include "v1rules/slug.hpp"

#include "text/random.hpp"
#include "text/text.hpp"

namespace velora::v1rules {

std::string slug(std::string_view name) {
  const std::string lower = text::toLower(text::trimSpace(name));
  std::string out;
  for (char c : lower) {
    // Judged byte by byte, so both bytes of a UTF-8 "é" are dropped. Neighbouring dashes are not
    // merged: "Café  Bar" gives "caf--bar".
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      out += c;
    } else if (c == ' ' || c == '-' || c == '_') {
      out += '-';
    }
  }
  const auto first = out.find_first_not_of('-');
  // Reached when out is empty, as for "!!!", and when it holds only dashes, as for "- _".
  if (first == std::string::npos) return text::newID("zone");
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

}  // namespace velora::v1rules
