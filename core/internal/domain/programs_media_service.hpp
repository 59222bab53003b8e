#pragma once
// The program store and the media library of an organisation, with the
// review of new media items.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/media.hpp"
#include "domain/program_doc.hpp"
#include "domain/sites_zones.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::pg {
class Pool;
class Tx;
class Param;
template <class Value>
class BatchedReads;
}  // namespace velora::pg

namespace velora::domain {

class Moderator;
class SitesZones;

class ProgramsMedia {
 public:
  // Every operation works on `db`; new media items are judged by
  // `moderator`; creation times come from `now`; zones are read from `sites`.
  ProgramsMedia(std::shared_ptr<pg::Pool> db, std::shared_ptr<Moderator> moderator,
                std::function<timeutil::Instant()> now, std::shared_ptr<SitesZones> sites)
      : db(std::move(db)), moderator_(std::move(moderator)), now(std::move(now)), sites(std::move(sites)) {}

  // ---- media and review ----
  // Records a new item: name trimmed, type, file URL and checksum checked; an
  // item the organisation already has under this checksum is returned as it is
  // stored (created false) without asking the moderator. ID, OrgID, CreatedAt
  // and the moderation fields of `m` are replaced. UsedIn is not filled.
  CreatedMedia CreateMedia(std::string_view orgID, Media m);
  // Every item of the organisation (wall tiles too), newest first, each with
  // UsedIn filled; empty when there is none (the API writes null then).
  std::vector<Media> ListMedia(std::string_view orgID);
  // One item with UsedIn filled; NotFound when the organisation has no such item.
  Media GetMedia(std::string_view orgID, std::string_view mediaID);
  // A person's decision ("approved" or "blocked", the latter with a note);
  // blocking sends every program that places the item back to draft for
  // review. Returns the item as GetMedia reads it afterwards.
  Media ReviewMedia(std::string_view orgID, std::string_view mediaID, std::string_view decision, std::string_view note);
  // Media ID -> the programs placing it, ordered by program title, then ID.
  std::map<std::string, std::vector<ProgramRef>> mediaUsage(std::string_view orgID);

  // ---- program store ----
  // A program of another organisation is NotFound everywhere. Refusals are
  // ValidationError with the message shown to the user.

  // A draft in the zone: one 10-second "cut" scene without placements, loop
  // on, policy "blank", the zone's slot count. NotFound for an unknown zone.
  Program CreateProgram(std::string_view orgID, std::string_view zoneID, std::string_view title);
  // The zone's programs by creation time, then ID, without scenes (Scenes is
  // unset). NotFound for an unknown zone.
  std::vector<Program> ListPrograms(std::string_view orgID, std::string_view zoneID);
  // The program with its scenes (by seq) and their placements (by slot number).
  Program GetProgram(std::string_view orgID, std::string_view programID);
  // Normalises and validates the document against the home zone's canvas,
  // checks that its media and cover exist and are approved, and replaces the
  // stored document; the program becomes a draft (its review flag is kept).
  Program SaveProgram(std::string_view orgID, std::string_view programID, ProgramDoc doc);
  // Refused while the program needs review or a placement has no content.
  Program PublishProgram(std::string_view orgID, std::string_view programID);
  // Clears the review flag; the status stays.
  Program ConfirmReview(std::string_view orgID, std::string_view programID);
  // A new draft " (copy)" in a zone of the same layout (the home zone too).
  Program CopyProgram(std::string_view orgID, std::string_view programID, std::string_view targetZoneID);
  // The home zone and every zone that schedules it, has it as default program
  // or among its idle programs; sorted.
  std::vector<std::string> ProgramAssignedZones(std::string_view orgID, std::string_view programID);
  // The home zone and every zone of the same layout, in ListZones order.
  std::vector<Zone> EligibleZones(std::string_view orgID, std::string_view programID);
  // Refused while the program is its home zone's default or idle program or
  // is scheduled anywhere; scenes and placements go with it.
  void DeleteProgram(std::string_view orgID, std::string_view programID);

  // The moderator that judges new items (tests put their own in place).
  std::shared_ptr<Moderator>& moderator() { return moderator_; }

 private:
  // The organisation's item with this checksum (UsedIn unset); NotFound when none.
  Media mediaByChecksum(std::string_view orgID, std::string_view checksum);

  std::shared_ptr<pg::Pool> db;
  std::shared_ptr<Moderator> moderator_;
  std::function<timeutil::Instant()> now;
  std::shared_ptr<SitesZones> sites;
};

}  // namespace velora::domain
