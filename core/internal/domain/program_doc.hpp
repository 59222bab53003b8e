#pragma once
// Programs: what a zone plays. A program is an ordered list of scenes, each
// placing media on the numbered slots of the zone's canvas for some seconds.
// ProgramDoc is the editable document (the body the console saves); Program
// is a stored program, the store's own members followed by its document.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/canvas.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::domain {

inline constexpr std::size_t kMaxProgramTitleBytes = 120;
inline constexpr std::size_t kMaxProgramCategoryBytes = 30;
inline constexpr std::size_t kMaxProgramSummaryBytes = 1000;
inline constexpr int kMaxSceneSeconds = 3600;

// Media on one slot, or on a rectangle of slots from that anchor slot (a
// video-wall placement when a span is above 1).
struct Placement {
  std::int64_t SlotNo = 0;   // "slotNo": the anchor slot, 1..slot count
  std::string MediaID;       // "mediaId": empty while no content is chosen (NULL in the table)
  std::string Fit;           // "fit": "fill", "fit" or "blank"; "fit" once normalised
  std::int64_t RowSpan = 0;  // "rowSpan", omitted when 0; at least 1 once normalised
  std::int64_t ColSpan = 0;  // "colSpan", omitted when 0; at least 1 once normalised
  // "audioSlotNo", omitted when 0: the covered slot whose display plays the
  // sound of a spanning placement; 0 for none.
  std::int64_t AudioSlotNo = 0;
  bool operator==(const Placement&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Placement& p);
void from_json(const nlohmann::ordered_json& j, Placement& p);

// One step of a program.
struct Scene {
  std::int64_t Seq = 0;       // "seq": 1 for the first scene, no gaps
  double DurationSec = 0;     // "durationSec": > 0 and <= 3600
  std::string Transition;     // "transition": "cut" or "fade"; "cut" once normalised
  std::vector<Placement> Placements;  // "placements": always written, [] when none
  bool operator==(const Scene&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Scene& s);
void from_json(const nlohmann::ordered_json& j, Scene& s);

struct ProgramDoc {
  std::string Title;            // "title": 1..120 bytes after trimming
  bool Loop = false;            // "loop": a new program loops (CreateProgram sets it)
  std::string EmptySlotPolicy;  // "emptySlotPolicy": "blank", "logo" or "hold"
  std::string CoverMediaID;     // "coverMediaId", omitted when empty
  std::string Category;         // "category", omitted when empty; <= 30 bytes, one line
  std::string Summary;          // "summary", omitted when empty; <= 1000 bytes, one line
  // "scenes", in play order. Unset (written as null) only for the programs of
  // ListPrograms, which carry no scenes; GetProgram always sets it.
  std::optional<std::vector<Scene>> Scenes;

  // Trims title, category and summary; fills the empty policy ("blank"),
  // transitions ("cut"), fits ("fit") and spans of exactly 0 (1).
  void Normalize();
  // Checks the document against the home zone's canvas; throws
  // ValidationError naming the first rule broken. Reads no stored data and
  // looks neither at the loop flag nor at any media ID.
  void Validate(const Canvas& canvas) const;

  bool operator==(const ProgramDoc&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ProgramDoc& d);
void from_json(const nlohmann::ordered_json& j, ProgramDoc& d);

// A stored program. Its ProgramDoc members (Title, Scenes, ...) are members
// of the program itself and are written after "sceneCount" in the same JSON
// object.
struct Program : ProgramDoc {
  std::string ID;               // "id": "prg_..."
  std::string OrgID;            // "orgId"
  std::string ZoneID;           // "zoneId": the home zone, whose canvas the placements use
  std::string Status;           // "status": "draft" or "published"
  std::int64_t SlotCount = 0;   // "slotCount": the home zone's slot count at creation
  bool NeedsReview = false;     // "needsReview": blocks publishing and scheduling
  timeutil::Instant CreatedAt;  // "createdAt"
  timeutil::Instant UpdatedAt;  // "updatedAt"
  std::int64_t SceneCount = 0;  // "sceneCount": the stored scenes

  const ProgramDoc& doc() const { return *this; }
  ProgramDoc& doc() { return *this; }
};
void to_json(nlohmann::ordered_json& j, const Program& p);
void from_json(const nlohmann::ordered_json& j, Program& p);

}  // namespace velora::domain
