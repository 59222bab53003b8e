#pragma once
// A zone's canvas: a grid of equal cells covered by numbered slots, one slot
// per display. Stored as JSON in the zone's canvas column.
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velora::domain {

inline constexpr int kMaxCanvasCells = 50;  // most columns, most rows

// A canvas slot (not the video-wall slot of the model package).
struct Slot {
  int No = 0;
  int Col = 0;
  int Row = 0;
  int ColSpan = 1;
  int RowSpan = 1;
  bool operator==(const Slot&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Slot& s);
void from_json(const nlohmann::ordered_json& j, Slot& s);

struct Canvas {
  int Columns = 0;
  int Rows = 0;
  std::vector<Slot> Slots;

  int SlotCount() const { return static_cast<int>(Slots.size()); }
  // Throws ValidationError for the first fault found.
  void Validate() const;
};
void to_json(nlohmann::ordered_json& j, const Canvas& c);
void from_json(const nlohmann::ordered_json& j, Canvas& c);

// A uniform grid, slots numbered row by row; ValidationError outside 1..50.
Canvas GridCanvas(int columns, int rows);

// Same columns, rows and slots in the same order.
bool sameLayout(const Canvas& a, const Canvas& b);

}  // namespace velora::domain
