#include "domain/program_doc.hpp"

#include <utility>

#include <fmt/format.h>

#include "domain/internal.hpp"
#include "json/json.hpp"
#include "pg/pg.hpp"
#include "text/text.hpp"

namespace velora::domain {

namespace {

bool hasLineBreak(std::string_view s) { return s.find_first_of("\n\r\t") != std::string_view::npos; }

const Slot* findSlot(const Canvas& c, std::int64_t no) {
  for (const Slot& s : c.Slots)
    if (s.No == no) return &s;
  return nullptr;
}

// An empty object with room for n members: a long program's answer builds
// two objects per scene, and growing each member by member reallocated (and
// copied) its members several times.
nlohmann::ordered_json objectFor(std::size_t n) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j.get_ref<nlohmann::ordered_json::object_t&>().reserve(n);
  return j;
}

}  // namespace

void ProgramDoc::Normalize() {
  Title = text::trimSpace(Title);
  Category = text::trimSpace(Category);
  Summary = text::trimSpace(Summary);
  if (EmptySlotPolicy.empty()) EmptySlotPolicy = "blank";
  if (!Scenes) return;
  for (Scene& sc : *Scenes) {
    if (sc.Transition.empty()) sc.Transition = "cut";
    for (Placement& p : sc.Placements) {
      if (p.Fit.empty()) p.Fit = "fit";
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
    if (sc.Seq != k)
      throw ValidationError(fmt::format("scene sequence must run 1 to {} in order (scene {} has seq {})",
                                        scenes.size(), k, sc.Seq));
    if (!(sc.DurationSec > 0 && sc.DurationSec <= kMaxSceneSeconds))
      throw ValidationError(
          fmt::format("scene {} must last more than 0 and at most {} seconds", sc.Seq, kMaxSceneSeconds));
    if (!validTransitions.contains(sc.Transition))
      throw ValidationError(fmt::format("scene {} transition must be cut or fade", sc.Seq));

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
      if (anchor == nullptr) throw outOfRange();

      const std::int64_t rs = p.RowSpan < 1 ? 1 : p.RowSpan;
      const std::int64_t cs = p.ColSpan < 1 ? 1 : p.ColSpan;
      // Compared without adding, so that huge spans cannot overflow.
      if (anchor->Col < 0 || anchor->Row < 0 || anchor->Col > canvas.Columns || anchor->Row > canvas.Rows ||
          cs > canvas.Columns - anchor->Col || rs > canvas.Rows - anchor->Row)
        throw ValidationError(fmt::format("scene {} slot {}'s {}\u00d7{} span runs off the {}\u00d7{} canvas", sc.Seq,
                                          p.SlotNo, rs, cs, canvas.Columns, canvas.Rows));
      const int col0 = anchor->Col, row0 = anchor->Row;
      const int col1 = col0 + static_cast<int>(cs), row1 = row0 + static_cast<int>(rs);

      if (p.AudioSlotNo != 0) {
        const Slot* audio = findSlot(canvas, p.AudioSlotNo);
        if (audio == nullptr || audio->Col < col0 || audio->Col >= col1 || audio->Row < row0 || audio->Row >= row1)
          throw ValidationError(fmt::format("scene {} slot {}'s audio slot {} isn't one of the slots this placement covers",
                                            sc.Seq, p.SlotNo, p.AudioSlotNo));
      }

      for (int r = row0; r < row1; ++r)
        for (int c = col0; c < col1; ++c) {
          std::int64_t& cell = owner[static_cast<std::size_t>(r) * static_cast<std::size_t>(canvas.Columns) +
                                     static_cast<std::size_t>(c)];
          if (cell == p.SlotNo) throw ValidationError(fmt::format("scene {} places slot {} twice", sc.Seq, p.SlotNo));
          if (cell != 0)
            throw ValidationError(fmt::format("scene {} slot {}'s span overlaps slot {}", sc.Seq, p.SlotNo, cell));
          cell = p.SlotNo;
        }
    }
  }
}

void to_json(nlohmann::ordered_json& j, const Placement& p) {
  j = objectFor(6);
  j["slotNo"] = p.SlotNo;
  j["mediaId"] = p.MediaID;
  j["fit"] = p.Fit;
  if (p.RowSpan != 0) j["rowSpan"] = p.RowSpan;
  if (p.ColSpan != 0) j["colSpan"] = p.ColSpan;
  if (p.AudioSlotNo != 0) j["audioSlotNo"] = p.AudioSlotNo;
}

void from_json(const nlohmann::ordered_json& j, Placement& p) {
  json::read(j, "slotNo", p.SlotNo);
  json::read(j, "mediaId", p.MediaID);
  json::read(j, "fit", p.Fit);
  json::read(j, "rowSpan", p.RowSpan);
  json::read(j, "colSpan", p.ColSpan);
  json::read(j, "audioSlotNo", p.AudioSlotNo);
}

void to_json(nlohmann::ordered_json& j, const Scene& s) {
  j = objectFor(4);
  j["seq"] = s.Seq;
  j["durationSec"] = s.DurationSec;
  j["transition"] = s.Transition;
  auto& placements = j["placements"] = nlohmann::ordered_json::array();
  placements.get_ref<nlohmann::ordered_json::array_t&>().reserve(s.Placements.size());
  for (const Placement& p : s.Placements) placements.push_back(p);
}

void from_json(const nlohmann::ordered_json& j, Scene& s) {
  json::read(j, "seq", s.Seq);
  json::read(j, "durationSec", s.DurationSec);
  json::read(j, "transition", s.Transition);
  json::read(j, "placements", s.Placements);
}

void appendProgramDocJSON(nlohmann::ordered_json& j, const ProgramDoc& d) {
  j["title"] = d.Title;
  j["loop"] = d.Loop;
  j["emptySlotPolicy"] = d.EmptySlotPolicy;
  if (!d.CoverMediaID.empty()) j["coverMediaId"] = d.CoverMediaID;
  if (!d.Category.empty()) j["category"] = d.Category;
  if (!d.Summary.empty()) j["summary"] = d.Summary;
  if (d.Scenes) {
    auto& arr = j["scenes"] = nlohmann::ordered_json::array();
    arr.get_ref<nlohmann::ordered_json::array_t&>().reserve(d.Scenes->size());
    for (const Scene& s : *d.Scenes) arr.push_back(s);
  } else {
    j["scenes"] = nullptr;
  }
}

void to_json(nlohmann::ordered_json& j, const ProgramDoc& d) {
  j = nlohmann::ordered_json::object();
  appendProgramDocJSON(j, d);
}

void from_json(const nlohmann::ordered_json& j, ProgramDoc& d) {
  json::read(j, "title", d.Title);
  json::read(j, "loop", d.Loop);
  json::read(j, "emptySlotPolicy", d.EmptySlotPolicy);
  json::read(j, "coverMediaId", d.CoverMediaID);
  json::read(j, "category", d.Category);
  json::read(j, "summary", d.Summary);
  json::read(j, "scenes", d.Scenes);
}

void to_json(nlohmann::ordered_json& j, const Program& p) {
  j = nlohmann::ordered_json::object();
  j["id"] = p.ID;
  j["orgId"] = p.OrgID;
  j["zoneId"] = p.ZoneID;
  j["status"] = p.Status;
  j["slotCount"] = p.SlotCount;
  j["needsReview"] = p.NeedsReview;
  j["createdAt"] = p.CreatedAt;
  j["updatedAt"] = p.UpdatedAt;
  j["sceneCount"] = p.SceneCount;
  appendProgramDocJSON(j, p);
}

void from_json(const nlohmann::ordered_json& j, Program& p) {
  json::read(j, "id", p.ID);
  json::read(j, "orgId", p.OrgID);
  json::read(j, "zoneId", p.ZoneID);
  json::read(j, "status", p.Status);
  json::read(j, "slotCount", p.SlotCount);
  json::read(j, "needsReview", p.NeedsReview);
  // Instants are texts, which json::read takes for objects only.
  for (auto [key, field] : {std::pair{"createdAt", &p.CreatedAt}, std::pair{"updatedAt", &p.UpdatedAt}}) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) from_json(*it, *field);
  }
  json::read(j, "sceneCount", p.SceneCount);
  from_json(j, p.doc());
}

}  // namespace velora::domain
