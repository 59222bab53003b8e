/*
 * Prepares a program document and checks it against the canvas of its zone, and maps the program
 * records to JSON. Normalize trims the texts and fills in defaults; Validate changes nothing and
 * throws a ValidationError at the first rule broken. Normalize should run first, since Validate
 * would otherwise let a title of spaces through. Scenes are checked in order, and in each one the
 * placements are laid onto a grid of cells to find repeats and overlaps.
 */
#include "domain/program_doc.hpp"

#include <utility>

#include <fmt/format.h>

#include "domain/internal.hpp"
#include "json/json.hpp"
#include "pg/pg.hpp"
#include "json/record.hpp"
#include "text/text.hpp"

namespace velora::domain {

namespace {

// Tabs count as line breaks here too.
bool hasLineBreak(std::string_view s) { return s.find_first_of("\n\r\t") != std::string_view::npos; }

// Searches by slot number, not by position in the list. The result points into the canvas, so it
// is valid only while that canvas lives unchanged; null means no such slot.
const Slot* findSlot(const Canvas& c, std::int64_t no) {
  for (const Slot& s : c.Slots)
    if (s.No == no) return &s;
  return nullptr;
}

}  // namespace

void ProgramDoc::Normalize() {
  Title = text::trimSpace(Title);
  Category = text::trimSpace(Category);
  Summary = text::trimSpace(Summary);
  if (EmptySlotPolicy.empty()) EmptySlotPolicy = "blank";
  // Absent scenes are left absent for Validate to refuse.
  if (!Scenes) return;
  for (Scene& sc : *Scenes) {
    if (sc.Transition.empty()) sc.Transition = "cut";
    for (Placement& p : sc.Placements) {
      if (p.Fit.empty()) p.Fit = "fit";
      // Only a span of 0 becomes 1; a negative one stays as it is, and Validate then counts it as
      // 1.
      if (p.RowSpan == 0) p.RowSpan = 1;
      if (p.ColSpan == 0) p.ColSpan = 1;
    }
  }
}

void ProgramDoc::Validate(const Canvas& canvas) const {
  if (Title.empty()) throw ValidationError("a program needs a title");
  if (Title.size() > kMaxProgramTitleBytes)
    throw ValidationError(fmt::format("the title is longer than {} characters", kMaxProgramTitleBytes));
  if (!validEmptySlotPolicies.contains(EmptySlotPolicy))
    throw ValidationError("emptySlotPolicy must be blank, logo or hold");
  if (hasLineBreak(Category)) throw ValidationError("the category can't contain line breaks");
  if (Category.size() > kMaxProgramCategoryBytes)
    throw ValidationError(fmt::format("the category can be at most {} characters", kMaxProgramCategoryBytes));
  if (hasLineBreak(Summary)) throw ValidationError("the summary can't contain line breaks");
  if (Summary.size() > kMaxProgramSummaryBytes)
    throw ValidationError(fmt::format("the summary can be at most {} characters", kMaxProgramSummaryBytes));
  if (!Scenes || Scenes->empty()) throw ValidationError("a program needs at least one scene");

  const auto& scenes = *Scenes;
  const std::int64_t slotCount = canvas.SlotCount();
  // Cell owners (slot numbers of the placements covering them), row-major.
  std::vector<std::int64_t> owner;
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    const Scene& sc = scenes[i];
    const auto k = static_cast<std::int64_t>(i) + 1;
    // Requires the numbers to match the positions, so a gap, a repeat or a swap is refused: scenes
    // numbered 1, 3 fail at the second, where 2 was due.
    if (sc.Seq != k)
      throw ValidationError(fmt::format("scene sequence must run 1 to {} in order (scene {} has seq {})",
                                        scenes.size(), k, sc.Seq));
    // Exactly kMaxSceneSeconds is allowed, while 0 is not.
    if (!(sc.DurationSec > 0 && sc.DurationSec <= kMaxSceneSeconds))
      throw ValidationError(
          fmt::format("scene {} must last more than 0 and at most {} seconds", sc.Seq, kMaxSceneSeconds));
    if (!validTransitions.contains(sc.Transition))
      throw ValidationError(fmt::format("scene {} transition must be cut or fade", sc.Seq));

    // Starts every scene with an empty grid, so the same slot may be used again in the next scene.
    // Negative dimensions count as 0 before the conversion to an unsigned size, and 0 can mean a
    // free cell because slot numbers start at 1.
    owner.assign(static_cast<std::size_t>(std::max(canvas.Columns, 0)) * static_cast<std::size_t>(std::max(canvas.Rows, 0)),
                 0);
    for (const Placement& p : sc.Placements) {
      const auto outOfRange = [&] {
        return ValidationError(fmt::format("scene {} places slot {}, but the zone has slots 1 to {}", sc.Seq,
                                           p.SlotNo, slotCount));
      };
      if (p.SlotNo < 1 || p.SlotNo > slotCount) throw outOfRange();
      if (!validFits.contains(p.Fit))
        throw ValidationError(fmt::format("scene {} slot {} fit must be fill, fit or blank", sc.Seq, p.SlotNo));
      const Slot* anchor = findSlot(canvas, p.SlotNo);
      // A number within the range can still be missing from the canvas's slot list; it gets the
      // same refusal, and the anchor can be used from here on.
      if (anchor == nullptr) throw outOfRange();

      const std::int64_t rs = p.RowSpan < 1 ? 1 : p.RowSpan;
      const std::int64_t cs = p.ColSpan < 1 ? 1 : p.ColSpan;
      // Compared without adding, so that huge spans cannot overflow.
      if (anchor->Col < 0 || anchor->Row < 0 || anchor->Col > canvas.Columns || anchor->Row > canvas.Rows ||
          cs > canvas.Columns - anchor->Col || rs > canvas.Rows - anchor->Row)
        throw ValidationError(fmt::format("scene {} slot {}'s {}\u00d7{} span runs off the {}\u00d7{} canvas", sc.Seq,
                                          p.SlotNo, rs, cs, canvas.Columns, canvas.Rows));
      // The narrowing below loses nothing, as the spans have just been shown to fit the canvas.
      // The end column and row are exclusive: column 1 with a span of 2 covers columns 1 and 2,
      // and col1 is 3.
      const int col0 = anchor->Col, row0 = anchor->Row;
      const int col1 = col0 + static_cast<int>(cs), row1 = row0 + static_cast<int>(rs);

      // An audio slot of 0 skips this check. Otherwise its position must lie inside the covered
      // rectangle, and the placement's own slot qualifies.
      if (p.AudioSlotNo != 0) {
        const Slot* audio = findSlot(canvas, p.AudioSlotNo);
        if (audio == nullptr || audio->Col < col0 || audio->Col >= col1 || audio->Row < row0 || audio->Row >= row1)
          throw ValidationError(fmt::format("scene {} slot {}'s audio slot {} isn't one of the slots this placement covers",
                                            sc.Seq, p.SlotNo, p.AudioSlotNo));
      }

      for (int r = row0; r < row1; ++r)
        for (int c = col0; c < col1; ++c) {
          // With 3 columns, row 1 and column 2 give index 5. The bounds check above keeps the
          // index inside the grid.
          std::int64_t& cell = owner[static_cast<std::size_t>(r) * static_cast<std::size_t>(canvas.Columns) +
                                     static_cast<std::size_t>(c)];
          // A placement marks all its cells with its own slot number, so a repeated slot meets
          // that number at its anchor, the first cell visited. Any other number is an overlap: if
          // slot 1 spans two columns, placing slot 2 beside it is refused with slot 1 named.
          if (cell == p.SlotNo) throw ValidationError(fmt::format("scene {} places slot {} twice", sc.Seq, p.SlotNo));
          if (cell != 0)
            throw ValidationError(fmt::format("scene {} slot {}'s span overlaps slot {}", sc.Seq, p.SlotNo, cell));
          cell = p.SlotNo;
        }
    }
  }
}

// The three numbers marked omitEmpty are those whose 0 has a meaning above: a span of 0 counts as
// 1, and an audio slot of 0 is not checked.
VELORA_JSON_RECORD(Placement, field("slotNo", &R::SlotNo), field("mediaId", &R::MediaID), field("fit", &R::Fit),
                   omitEmpty("rowSpan", &R::RowSpan), omitEmpty("colSpan", &R::ColSpan),
                   omitEmpty("audioSlotNo", &R::AudioSlotNo))

VELORA_JSON_RECORD(Scene, field("seq", &R::Seq), field("durationSec", &R::DurationSec),
                   field("transition", &R::Transition), field("placements", &R::Placements))

VELORA_JSON_RECORD(ProgramDoc, field("title", &R::Title), field("loop", &R::Loop),
                   field("emptySlotPolicy", &R::EmptySlotPolicy), omitEmpty("coverMediaId", &R::CoverMediaID),
                   omitEmpty("category", &R::Category), omitEmpty("summary", &R::Summary), field("scenes", &R::Scenes))

VELORA_JSON_RECORD(Program, field("id", &R::ID), field("orgId", &R::OrgID), field("zoneId", &R::ZoneID),
                   field("status", &R::Status), field("slotCount", &R::SlotCount), field("needsReview", &R::NeedsReview),
                   field("createdAt", &R::CreatedAt), field("updatedAt", &R::UpdatedAt),
                   field("sceneCount", &R::SceneCount), spliceBase<ProgramDoc>())

}  // namespace velora::domain
