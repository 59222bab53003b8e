// The touch kiosk: one display per zone on which a visitor picks what the
// whole zone plays. A choice is an "override" schedule entry from now for a
// number of minutes; the display remembers that entry so that the next
// choice or a stop replaces or removes exactly it.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "domain/displays_service.hpp"
#include "domain/internal.hpp"
#include "domain/kiosk_service.hpp"
#include "domain/org_settings_service.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/schedules_service.hpp"
#include "domain/sites_zones_service.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "pg/pg.hpp"

namespace velora::domain {

VELORA_JSON_WRITER(KioskActive, field("programId", &R::ProgramID), field("programTitle", &R::ProgramTitle),
                   field("endsAt", &R::EndsAt))

VELORA_JSON_WRITER(KioskMenuProgram, field("id", &R::ID), field("title", &R::Title),
                   omitEmpty("category", &R::Category), omitEmpty("summary", &R::Summary),
                   field("itemCount", &R::ItemCount), omitEmpty("coverFileUrl", &R::CoverFileURL))

VELORA_JSON_WRITER(KioskMenu, field("zoneId", &R::ZoneID), splice(&R::Gallery), field("screenCount", &R::ScreenCount),
                   field("programs", &R::Programs), omitEmpty("active", &R::Active))

namespace {

const std::string& displayByIDQuery() {
  static const std::string q = fmt::format("SELECT {} FROM display WHERE id = $1 AND org_id = $2", displayColumns);
  return q;
}

}  // namespace

Display Kiosks::getDisplayByID(std::string_view orgID, std::string_view displayID) {
  pg::Result r = db->exec(displayByIDQuery(), {displayID, orgID});
  if (r.empty()) throw NotFound();
  return scanDisplay(r[0]);
}

Display Kiosks::SetKiosk(std::string_view orgID, std::string_view displayID, bool isKiosk) {
  pg::Result r;
  try {
    r = db->exec("UPDATE display SET is_kiosk = $3 WHERE id = $1 AND org_id = $2", {displayID, orgID, isKiosk});
  } catch (const pg::Error& e) {
    if (e.is(pg::UniqueViolation)) throw ValidationError("this zone already has a touch kiosk; turn that one off first");
    throw;
  }
  if (r.rowsAffected() == 0) throw NotFound();
  return getDisplayByID(orgID, displayID);
}

Display Kiosks::requireKioskDisplay(std::string_view orgID, std::string_view displayID) {
  Display d = getDisplayByID(orgID, displayID);
  if (!d.IsKiosk) throw ValidationError("this display is not set up as a touch kiosk");
  return d;
}

domain::KioskMenu Kiosks::KioskMenu(std::string_view orgID, std::string_view displayID) {
  Display d = requireKioskDisplay(orgID, displayID);
  Zone zone = sites->GetZone(orgID, d.ZoneID);
  std::vector<Program> programs = this->programs->ListPrograms(orgID, d.ZoneID);
  std::vector<Display> displays = this->displays->ListDisplays(orgID, d.ZoneID);

  // File links of media items read for this menu; a media item that can't be
  // read has no link.
  std::map<std::string, std::string, std::less<>> links;
  auto fileLink = [&](const std::string& mediaID) -> std::string {
    auto it = links.find(mediaID);
    if (it != links.end()) return it->second;
    std::string link;
    try {
      link = this->programs->GetMedia(orgID, mediaID).FileURL;
    } catch (const std::exception&) {
      link.clear();
    }
    links.emplace(mediaID, link);
    return link;
  };

  std::string fallbackCover;
  try {
    std::string coverID = settings->DefaultCoverMediaID(orgID);
    if (!coverID.empty()) fallbackCover = fileLink(coverID);
  } catch (const std::exception&) {
    fallbackCover.clear();
  }

  domain::KioskMenu menu;
  menu.ZoneID = d.ZoneID;
  menu.Gallery = zone.Gallery;
  menu.ScreenCount = static_cast<int>(displays.size());
  for (const Program& p : programs) {
    if (p.Status != "published" || p.NeedsReview) continue;
    KioskMenuProgram card;
    card.ID = p.ID;
    card.Title = p.Title;
    card.Category = p.Category;
    card.Summary = p.Summary;
    card.ItemCount = static_cast<int>(p.SceneCount);
    // The cover's own review state is not consulted.
    card.CoverFileURL = p.CoverMediaID.empty() ? std::string() : fileLink(p.CoverMediaID);
    if (card.CoverFileURL.empty()) card.CoverFileURL = fallbackCover;
    menu.Programs.push_back(std::move(card));
  }

  if (!d.KioskActiveEntryID.empty()) {
    try {
      menu.Active = activeKioskEntry(orgID, d.ZoneID, d.KioskActiveEntryID);
    } catch (const std::exception&) {
      menu.Active.reset();
    }
  }
  return menu;
}

KioskActive Kiosks::activeKioskEntry(std::string_view orgID, std::string_view zoneID, std::string_view entryID) {
  std::vector<Entry> entries = schedules->ListEntries(orgID, zoneID);
  ZoneClock clock = schedules->zoneClock(orgID, zoneID);
  timeutil::Instant current = now();
  for (const Entry& e : entries) {
    if (e.ID != entryID) continue;
    // The choice runs until the minute of its end, which the zone plays by.
    std::optional<timeutil::Instant> localEnd = parseLocalDateTime(e.EndsLocal, clock.Loc);
    if (!localEnd || !(*localEnd > current)) throw NotFound();
    return KioskActive{e.ProgramID, e.ProgramTitle, e.EndsAtPrecise ? *e.EndsAtPrecise : *localEnd};
  }
  throw NotFound();
}

namespace {
constexpr int kioskSelectAttempts = 5;
}  // namespace

KioskActive Kiosks::KioskSelect(std::string_view orgID, std::string_view displayID, std::string_view programID,
                                int minutes) {
  Display d = requireKioskDisplay(orgID, displayID);
  Zone zone = sites->GetZone(orgID, d.ZoneID);
  if (minutes < zone.Gallery.GalleryDurationMinMin) {
    minutes = zone.Gallery.GalleryDurationMinMin;
  } else if (minutes > zone.Gallery.GalleryDurationMaxMin) {
    minutes = zone.Gallery.GalleryDurationMaxMin;
  }

  if (!d.KioskActiveEntryID.empty()) {
    // The previous choice goes first; an entry already gone is fine.
    try {
      schedules->DeleteEntry(orgID, d.KioskActiveEntryID);
    } catch (const std::exception&) {
    }
  }

  ZoneClock clock = schedules->zoneClock(orgID, d.ZoneID);
  timeutil::Instant start = now();
  timeutil::Instant end = start + std::chrono::minutes(minutes);
  // Choices made at the same moment insert overlapping occurrences, and the
  // database may settle that as a deadlock (or serialisation failure) rather
  // than an overlap. The failed entry was rolled back, so it is tried again:
  // the next try meets the committed choice and gets the overlap refusal.
  std::optional<Entry> created;
  for (int attempt = 1; !created; ++attempt) {
    try {
      created = schedules->CreateEntry(orgID, d.ZoneID, "override", programID, localMinuteText(start, clock.Loc),
                                       localMinuteText(end, clock.Loc), "none", "", std::nullopt, end);
    } catch (const std::exception& e) {
      const std::string state = pg::sqlstateOf(e);
      if (attempt >= kioskSelectAttempts || (state != "40P01" && state != "40001")) throw;
    }
  }
  const Entry& entry = *created;

  pg::Result r = db->exec("UPDATE display SET kiosk_active_entry_id = $3 WHERE id = $1 AND org_id = $2",
                          {displayID, orgID, entry.ID});
  if (r.rowsAffected() == 0) throw NotFound();
  return KioskActive{entry.ProgramID, entry.ProgramTitle, end};
}

void Kiosks::KioskStop(std::string_view orgID, std::string_view displayID) {
  Display d = requireKioskDisplay(orgID, displayID);
  if (d.KioskActiveEntryID.empty()) return;
  try {
    schedules->DeleteEntry(orgID, d.KioskActiveEntryID);
  } catch (const NotFound&) {
    // Deleted by the console meanwhile: the reference is cleared all the same.
  }
  pg::Result r =
      db->exec("UPDATE display SET kiosk_active_entry_id = NULL WHERE id = $1 AND org_id = $2", {displayID, orgID});
  if (r.rowsAffected() == 0) throw NotFound();
}

}  // namespace velora::domain
