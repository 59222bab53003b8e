/*
 * Reads and changes an organisation's label words, debug overlay flag and default cover image,
 * which live in its organizations row. Reading labels fetches the profile and the overrides in one
 * query, decodes both and merges them. The setters check their input first and then go through
 * updateOrg, which reports an organisation that matched no row as NotFound. Bad input is therefore
 * refused before an unknown organisation is noticed.
 */
#include "domain/org_settings.hpp"

#include <iterator>

#include <fmt/format.h>

#include "domain/internal.hpp"
#include "domain/org_settings_service.hpp"
#include "domain/programs_media_service.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "pg/pg.hpp"
#include "text/text.hpp"

namespace velora::domain {

// Term is converted in both directions because overrides are stored as JSON and read back, whereas
// a Profile is only written out.
VELORA_JSON_RECORD(Term, field("singular", &R::Singular), field("plural", &R::Plural))

VELORA_JSON_WRITER(Profile, field("id", &R::ID), field("name", &R::Name), field("labels", &R::Labels))

domain::Labels mergeLabels(const domain::Labels& profile, const domain::Labels& overrides) {
  domain::Labels out = profile;
  for (const auto& [term, o] : overrides) {
    // Indexing adds an empty Term when the profile lacks this one. Each word is replaced
    // separately: Zone/Zones with an override of singular Room and no plural becomes Room/Zones.
    Term& t = out[term];
    if (!o.Singular.empty()) t.Singular = o.Singular;
    if (!o.Plural.empty()) t.Plural = o.Plural;
  }
  return out;
}

namespace {

// A stored labels object; a value that does not decode fails the read.
domain::Labels decodeLabels(std::string_view column, std::string_view stored) {
  try {
    domain::Labels out;
    json::readValue(json::parseText(stored), out);
    return out;
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("domain: decode {}: {}", column, e.what()));
  }
}

}  // namespace

Profile OrgSettings::Labels(std::string_view orgID) {
  // An organisation with no chosen profile has NULL there and falls back to 'generic'. The join is
  // an inner one, so a profile row that does not exist also yields no result, and with it
  // NotFound.
  pg::Result res = db->exec(
      "SELECT p.id, p.name, p.labels::text, o.label_overrides::text FROM organizations o "
      "JOIN label_profile p ON p.id = COALESCE(o.label_profile_id, 'generic') WHERE o.id = $1",
      {orgID});
  if (res.empty()) throw NotFound();
  Profile p;
  p.ID = res[0].get<std::string>("id");
  p.Name = res[0].get<std::string>("name");
  domain::Labels base = decodeLabels("label profile", res[0].get<std::string>("labels"));
  domain::Labels overrides = decodeLabels("label overrides", res[0].get<std::string>("label_overrides"));
  p.Labels = mergeLabels(base, overrides);
  return p;
}

void OrgSettings::SetLabelOverrides(std::string_view orgID, const domain::Labels& overrides) {
  // The whole map is checked before anything is written, so one bad entry leaves the stored
  // overrides as they were.
  for (const auto& [term, words] : overrides) {
    bool known = false;
    for (const char* t : labelTerms) known = known || term == t;
    if (!known)
      throw ValidationError(fmt::format("only {} can be relabelled (got {})", fmt::join(std::begin(labelTerms), std::end(labelTerms), ", "),
                                        text::quote(term)));
    // size() counts bytes, so letters outside ASCII use up the limit faster: 21 letters of two
    // bytes each make 42 and are refused.
    if (words.Singular.size() > maxLabelBytes || words.Plural.size() > maxLabelBytes)
      throw ValidationError("a label is longer than 40 characters");
  }
  // Starting from an explicit object makes an empty map store {} instead of null, which removes
  // the overrides and still decodes as labels.
  json::Value v = json::Value::object();
  for (const auto& [term, words] : overrides) v[term] = words;
  updateOrg(orgID, "UPDATE organizations SET label_overrides = $2 WHERE id = $1", {pg::Json{json::encode(v)}});
}

void OrgSettings::SetLabelProfile(std::string_view orgID, std::string_view profileID) {
  // Left unset, this becomes SQL NULL, which Labels reads as the generic profile.
  std::optional<std::string> id;
  if (!profileID.empty()) {
    if (db->exec("SELECT 1 FROM label_profile WHERE id = $1", {profileID}).empty())
      throw ValidationError(fmt::format("there is no label profile {}", text::quote(profileID)));
    id = std::string(profileID);
  }
  updateOrg(orgID, "UPDATE organizations SET label_profile_id = $2 WHERE id = $1", {id});
}

bool OrgSettings::ShowDebugOverlay(std::string_view orgID) {
  pg::Result res = db->exec("SELECT show_debug_overlay FROM organizations WHERE id = $1", {orgID});
  if (res.empty()) throw NotFound();
  return res[0].get<bool>("show_debug_overlay");
}

void OrgSettings::SetShowDebugOverlay(std::string_view orgID, bool show) {
  updateOrg(orgID, "UPDATE organizations SET show_debug_overlay = $2 WHERE id = $1", {show});
}

std::string OrgSettings::DefaultCoverMediaID(std::string_view orgID) {
  pg::Result res = db->exec("SELECT default_cover_media_id FROM organizations WHERE id = $1", {orgID});
  if (res.empty()) throw NotFound();
  return res[0].get<std::optional<std::string>>("default_cover_media_id").value_or("");
}

void OrgSettings::SetDefaultCoverMediaID(std::string_view orgID, std::string_view mediaID) {
  std::optional<std::string> id;
  if (!mediaID.empty()) {
    Media m;
    try {
      m = programs->GetMedia(orgID, mediaID);
    } catch (const std::exception&) {
      throw ValidationError("that media item was not found in this organization");
    }
    // Approval is checked at the moment of setting; DefaultCoverMediaID later returns the stored
    // ID without looking at the media item again.
    if (m.ModerationStatus != "approved")
      throw ValidationError("only approved media can be set as the default cover image");
    id = std::string(mediaID);
  }
  updateOrg(orgID, "UPDATE organizations SET default_cover_media_id = $2 WHERE id = $1", {id});
}

void OrgSettings::updateOrg(std::string_view orgID, std::string_view sql, std::vector<pg::Param> args) {
  std::vector<pg::Param> params;
  params.reserve(args.size() + 1);
  params.emplace_back(orgID);
  for (auto& a : args) params.push_back(std::move(a));
  // PostgreSQL counts a matched row even if its value stays the same, so saving an unchanged
  // setting does not end in NotFound.
  if (db->exec(sql, params).rowsAffected() == 0) throw NotFound();
}

}  // namespace velora::domain
