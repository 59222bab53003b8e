#pragma once
// An organisation's own settings of the domain model: the words its console
// uses for site, zone, display and program (a label profile plus overrides),
// the on-screen debug line of its screens, and its default kiosk cover.
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace velora::domain {

// The singular and plural word for one term.
struct Term {
  std::string Singular;
  std::string Plural;
  bool operator==(const Term&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Term& t);
void from_json(const nlohmann::ordered_json& j, Term& t);

// Term ("site", "zone", "display", "program") -> its words; JSON is an
// object keyed by term in sorted order.
using Labels = std::map<std::string, Term>;

// The terms that may be relabelled, in their order.
inline constexpr const char* labelTerms[] = {"site", "zone", "display", "program"};
// Longest word of a label, in bytes.
inline constexpr std::size_t maxLabelBytes = 40;

// One label profile (a row of label_profile), or an organisation's profile
// with its overrides merged in.
struct Profile {
  std::string ID;
  std::string Name;
  domain::Labels Labels;
};
void to_json(nlohmann::ordered_json& j, const Profile& p);

// The profile's words with each non-empty override word in their place; a
// term the profile lacks is added with the override's words.
domain::Labels mergeLabels(const domain::Labels& profile, const domain::Labels& overrides);

}  // namespace velora::domain
