/*
 * Maps a zone's gallery settings to and from JSON and replaces them in the zone row as one set. A
 * save reads the zone first, then runs its checks in a fixed order and throws at the first that
 * fails, so nothing is written until all have passed. Texts, timers and colours are checked by
 * loops over tables of member pointers; a further text needs a table row, a JSON entry and a
 * column with its parameter in the UPDATE. The row gets a trimmed copy, and the caller gets the
 * zone as read back afterwards.
 */
#include "domain/gallery.hpp"

#include <cstddef>

#include <fmt/format.h>

#include "domain/internal.hpp"
#include "domain/sites_zones_service.hpp"
#include "json/json.hpp"
#include "pg/pg.hpp"
#include "json/record.hpp"
#include "text/text.hpp"

namespace velora::domain {

namespace {

// A kiosk text with its JSON key, its name in messages and its longest length
// in bytes, in the order in which the texts are checked.
struct KioskText {
  // A pointer to member, so that one loop can read the text from the caller's settings and another
  // can write it to the trimmed copy.
  std::string GallerySettings::*field;
  const char* key;
  // Follows "the" in the refusals, hence lower case and no article: "the venue name can't contain
  // line breaks".
  const char* name;
  // Compared with std::string::size(), which counts UTF-8 bytes: under a limit of 40, 13 euro
  // signs (39 bytes) pass and 14 (42 bytes) do not.
  std::size_t maxBytes;
};

// The row order decides which refusal a user sees: with a singular term that is too long and a
// line break in the try-again button, the singular term is reported.
constexpr KioskText kioskTexts[] = {
    {&GallerySettings::VenueName, "venueName", "venue name", 40},
    {&GallerySettings::TermSingular, "termSingular", "singular term", 24},
    {&GallerySettings::TermPlural, "termPlural", "plural term", 24},
    {&GallerySettings::AttractTitle, "attractTitle", "attract title", 80},
    {&GallerySettings::BrowseHeader, "browseHeader", "browse header", 40},
    {&GallerySettings::SearchPlaceholder, "searchPlaceholder", "search placeholder", 40},
    {&GallerySettings::DetailsCta, "detailsCta", "details launch button", 24},
    {&GallerySettings::EndBody, "endBody", "end confirm body", 160},
    {&GallerySettings::EndKeepLabel, "endKeepLabel", "keep-watching button", 24},
    {&GallerySettings::EndConfirmLabel, "endConfirmLabel", "end session button", 24},
    {&GallerySettings::CompleteBody, "completeBody", "session complete body", 160},
    {&GallerySettings::CompleteMoreLabel, "completeMoreLabel", "explore-more button", 24},
    {&GallerySettings::CompleteFinishLabel, "completeFinishLabel", "finish button", 24},
    {&GallerySettings::IdleContinueLabel, "idleContinueLabel", "continue-exploring button", 24},
    {&GallerySettings::IdleRestartLabel, "idleRestartLabel", "start-again button", 24},
    {&GallerySettings::OfflineHeadline, "offlineHeadline", "offline headline", 40},
    {&GallerySettings::OfflineBody, "offlineBody", "offline body", 160},
    {&GallerySettings::OfflineRetryLabel, "offlineRetryLabel", "try-again button", 24},
};

// A kiosk timer in seconds that may be left at 0; name fills the message of the range check.
struct IdleTimer {
  int GallerySettings::*field;
  const char* name;
};
constexpr IdleTimer idleTimers[] = {
    {&GallerySettings::IdleWarningSeconds, "idle warning countdown"},
    {&GallerySettings::IdleTimeoutSeconds, "idle inactivity timeout"},
};

// A colour that may be empty. Unlike the texts it is trimmed before its check.
struct ThemeColor {
  std::string GallerySettings::*field;
  const char* name;
};
constexpr ThemeColor themeColors[] = {
    {&GallerySettings::ThemePrimary, "primary theme color"},
    {&GallerySettings::ThemeAccent, "accent theme color"},
};

// 24 * 60. The minimum and the default may not exceed the maximum, so this bounds them too.
constexpr int kMaxViewingMinutes = 1440;

}  // namespace

// The order here is the order of the members in the JSON text. Those under field are written even
// when empty or 0; those under omitEmpty are then left out, so a reader must take their absence as
// empty or 0.
VELORA_JSON_RECORD(GallerySettings, field("idleMode", &R::IdleMode), field("idleProgramIds", &R::IdleProgramIDs),
                   field("idleRotationSeconds", &R::IdleRotationSeconds),
                   field("galleryDurationDefaultMin", &R::GalleryDurationDefaultMin),
                   field("galleryDurationMinMin", &R::GalleryDurationMinMin),
                   field("galleryDurationMaxMin", &R::GalleryDurationMaxMin), omitEmpty("venueName", &R::VenueName),
                   omitEmpty("termSingular", &R::TermSingular), omitEmpty("termPlural", &R::TermPlural),
                   omitEmpty("attractTitle", &R::AttractTitle), omitEmpty("browseHeader", &R::BrowseHeader),
                   omitEmpty("themePrimary", &R::ThemePrimary), omitEmpty("themeAccent", &R::ThemeAccent),
                   omitEmpty("searchPlaceholder", &R::SearchPlaceholder), omitEmpty("detailsCta", &R::DetailsCta),
                   omitEmpty("endBody", &R::EndBody), omitEmpty("endKeepLabel", &R::EndKeepLabel),
                   omitEmpty("endConfirmLabel", &R::EndConfirmLabel), omitEmpty("completeBody", &R::CompleteBody),
                   omitEmpty("completeMoreLabel", &R::CompleteMoreLabel),
                   omitEmpty("completeFinishLabel", &R::CompleteFinishLabel),
                   omitEmpty("idleContinueLabel", &R::IdleContinueLabel),
                   omitEmpty("idleRestartLabel", &R::IdleRestartLabel),
                   omitEmpty("idleWarningSeconds", &R::IdleWarningSeconds),
                   omitEmpty("idleTimeoutSeconds", &R::IdleTimeoutSeconds),
                   omitEmpty("offlineHeadline", &R::OfflineHeadline), omitEmpty("offlineBody", &R::OfflineBody),
                   omitEmpty("offlineRetryLabel", &R::OfflineRetryLabel))

Zone SitesZones::SetGallerySettings(std::string_view orgID, std::string_view zoneID, const GallerySettings& g) {
  // Throws NotFound for a zone the organisation doesn't have, before the settings are looked at.
  // Its canvas is needed below to judge programs of other zones.
  const Zone zone = GetZone(orgID, zoneID);

  // Compared exactly: "Fixed" is refused, and so is the empty mode of default-constructed
  // settings.
  if (g.IdleMode != "fixed" && g.IdleMode != "rotate")
    throw ValidationError(fmt::format("idleMode must be {} or {}", text::quote("fixed"), text::quote("rotate")));
  if (g.IdleProgramIDs.empty()) throw ValidationError("pick at least one idle program");
  // Runs before the ids are looked up, so two ids in fixed mode get this message even if one is
  // unknown or repeated.
  if (g.IdleMode == "fixed" && g.IdleProgramIDs.size() > 1)
    throw ValidationError("a fixed idle gallery takes one program; use rotate for more than one");

  for (std::size_t i = 0; i < g.IdleProgramIDs.size(); ++i) {
    const std::string& id = g.IdleProgramIDs[i];
    // Looks only at earlier entries, so the second occurrence is the one that refuses: for a, b, a
    // the turn i = 2 matches at k = 0.
    for (std::size_t k = 0; k < i; ++k)
      if (g.IdleProgramIDs[k] == id) throw ValidationError(fmt::format("the idle gallery lists {} twice", id));
    // Any failure to read the program counts as not found.
    std::optional<std::string> owner;
    try {
      // Reads within the organisation, so a program of another one is refused with the same
      // message as an unknown id.
      owner = readProgram(*db, orgID, id).ZoneID;
    } catch (const std::exception&) {
      owner.reset();
    }
    // Thrown outside the try block, because ValidationError is a std::exception itself and the
    // handler above would swallow it.
    if (!owner) throw ValidationError(fmt::format("idle program {} was not found", id));
    // A program of this very zone needs no comparison of layouts, which saves reading a second
    // zone.
    if (*owner == zone.ID) continue;
    Zone other = GetZone(orgID, *owner);
    if (!sameLayout(other.Canvas, zone.Canvas))
      throw ValidationError(
          fmt::format("idle program {} belongs to a different zone with a different screen layout", id));
  }

  // In fixed mode the value is not checked and is stored as it came, even 0 or -3.
  if (g.IdleMode == "rotate" && g.IdleRotationSeconds < 1)
    throw ValidationError("the rotation needs at least 1 second");
  // This and the next three checks together keep 1 <= minimum <= default <= maximum <= 1440.
  if (g.GalleryDurationMinMin < 1) throw ValidationError("the minimum viewing time must be at least 1 minute");
  // Comes before the check of the default: a minimum of 6 with a maximum of 5 leaves no default
  // that could pass, so the range itself is reported.
  if (g.GalleryDurationMaxMin < g.GalleryDurationMinMin)
    throw ValidationError("the maximum viewing time can't be less than the minimum");
  if (g.GalleryDurationDefaultMin < g.GalleryDurationMinMin || g.GalleryDurationDefaultMin > g.GalleryDurationMaxMin)
    throw ValidationError("the default viewing time must be between the minimum and the maximum");
  if (g.GalleryDurationMaxMin > kMaxViewingMinutes)
    throw ValidationError("the maximum viewing time can't be more than 24 hours");

  // The texts are checked as given, before trimming: a line feed at the end is refused rather than
  // cut off, and 40 letters with a blank count as 41.
  for (const auto& t : kioskTexts) {
    const std::string& v = g.*(t.field);
    if (v.find_first_of("\n\r\t") != std::string::npos)
      throw ValidationError(fmt::format("the {} can't contain line breaks", t.name));
    if (v.size() > t.maxBytes)
      throw ValidationError(fmt::format("the {} can be at most {} characters", t.name, t.maxBytes));
  }
  for (const auto& t : idleTimers) {
    int v = g.*(t.field);
    // 0 stands for a timer that is not set. Otherwise both ends are included: 5 and 600 pass,
    // while 4, 601 and -5 do not.
    if (v != 0 && (v < 5 || v > 600))
      throw ValidationError(fmt::format("the {} must be between 5 and 600 seconds (or 0 to use the default)", t.name));
  }
  // The caller's settings are const, so the trimmed values go into this copy, and from here on the
  // copy is what gets stored.
  GallerySettings s = g;
  for (const auto& c : themeColors) {
    // Trimmed first, so a colour made of blanks becomes an empty one instead of a refusal.
    std::string v = text::trimSpace(g.*(c.field));
    if (!v.empty() && !isHexColor(v))
      throw ValidationError(fmt::format("the {} must be a hex color like #1A5B4A", c.name));
    s.*(c.field) = std::move(v);
  }
  // Trimming can only shorten a text, so the limits checked above still hold.
  for (const auto& t : kioskTexts) s.*(t.field) = text::trimSpace(g.*(t.field));

  // An otherwise empty zone carries the ids through encodeZoneJSON, so that this column is encoded
  // by the same code as a whole zone.
  Zone forJSON;
  forJSON.Gallery.IdleProgramIDs = s.IdleProgramIDs;
  std::string idleIDs = encodeZoneJSON(forJSON).IdleProgramIDs;
  // The placeholders follow the positions in the list below, from zoneID as $1 to the try-again
  // label as $30, so a column must be added at the same place in both. All 28 columns are set, so
  // a member left out of the request overwrites its stored value with empty or 0.
  auto res = db->exec(
      "UPDATE zone SET idle_mode = $3, idle_program_ids = $4, idle_rotation_seconds = $5, "
      "gallery_duration_default_min = $6, gallery_duration_min_min = $7, gallery_duration_max_min = $8, "
      "venue_name = $9, term_singular = $10, term_plural = $11, attract_title = $12, browse_header = $13, "
      "theme_primary = $14, theme_accent = $15, search_placeholder = $16, details_cta = $17, end_body = $18, "
      "end_keep_label = $19, end_confirm_label = $20, complete_body = $21, complete_more_label = $22, "
      "complete_finish_label = $23, idle_continue_label = $24, idle_restart_label = $25, "
      "idle_warning_seconds = $26, idle_timeout_seconds = $27, offline_headline = $28, offline_body = $29, "
      "offline_retry_label = $30 "
      "WHERE id = $1 AND org_id = $2",
      {zoneID,
       orgID,
       s.IdleMode,
       pg::Json{idleIDs},
       s.IdleRotationSeconds,
       s.GalleryDurationDefaultMin,
       s.GalleryDurationMinMin,
       s.GalleryDurationMaxMin,
       s.VenueName,
       s.TermSingular,
       s.TermPlural,
       s.AttractTitle,
       s.BrowseHeader,
       s.ThemePrimary,
       s.ThemeAccent,
       s.SearchPlaceholder,
       s.DetailsCta,
       s.EndBody,
       s.EndKeepLabel,
       s.EndConfirmLabel,
       s.CompleteBody,
       s.CompleteMoreLabel,
       s.CompleteFinishLabel,
       s.IdleContinueLabel,
       s.IdleRestartLabel,
       s.IdleWarningSeconds,
       s.IdleTimeoutSeconds,
       s.OfflineHeadline,
       s.OfflineBody,
       s.OfflineRetryLabel});
  // The zone existed at the top, but may have been deleted since; the UPDATE then matches no row.
  if (res.rowsAffected() == 0) throw NotFound("zone");
  return GetZone(orgID, zoneID);
}

}  // namespace velora::domain
