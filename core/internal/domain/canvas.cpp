#include "domain/canvas.hpp"

#include <fmt/format.h>

#include "domain/internal.hpp"
#include "json/json.hpp"
#include "pg/pg.hpp"

namespace velora::domain {

Canvas GridCanvas(int columns, int rows) {
  if (columns < 1 || columns > kMaxCanvasCells || rows < 1 || rows > kMaxCanvasCells)
    throw ValidationError(fmt::format("columns and rows must each be 1 to {}", kMaxCanvasCells));
  Canvas c{columns, rows, {}};
  c.Slots.reserve(static_cast<std::size_t>(columns * rows));
  for (int r = 0; r < rows; ++r)
    for (int col = 0; col < columns; ++col) c.Slots.push_back(Slot{r * columns + col + 1, col, r, 1, 1});
  return c;
}

void validateCanvas(const Canvas& canvas) {
  const auto& [Columns, Rows, Slots] = canvas;
  if (Columns < 1 || Columns > kMaxCanvasCells || Rows < 1 || Rows > kMaxCanvasCells)
    throw ValidationError(fmt::format("canvas columns and rows must each be 1 to {}", kMaxCanvasCells));
  if (Slots.empty()) throw ValidationError("a canvas needs at least one slot");
  const int n = canvas.SlotCount();
  std::vector<bool> seen(static_cast<std::size_t>(n) + 1, false);
  for (const Slot& s : Slots) {
    if (s.No < 1 || s.No > n)
      throw ValidationError(fmt::format("slot numbers must run 1 to {} with no gaps (found {})", n, s.No));
    if (seen[static_cast<std::size_t>(s.No)]) throw ValidationError(fmt::format("slot {} appears more than once", s.No));
    seen[static_cast<std::size_t>(s.No)] = true;
  }
  std::vector<bool> taken(static_cast<std::size_t>(Columns * Rows), false);
  for (const Slot& s : Slots) {
    // Compared without adding, so huge spans cannot overflow.
    if (s.ColSpan < 1 || s.RowSpan < 1 || s.Col < 0 || s.Row < 0 || s.Col > Columns || s.Row > Rows ||
        s.ColSpan > Columns - s.Col || s.RowSpan > Rows - s.Row)
      throw ValidationError(fmt::format("slot {} is outside the {} \u00d7 {} grid", s.No, Columns, Rows));
    for (int r = s.Row; r < s.Row + s.RowSpan; ++r)
      for (int c = s.Col; c < s.Col + s.ColSpan; ++c) {
        auto cell = static_cast<std::size_t>(r * Columns + c);
        if (taken[cell]) throw ValidationError(fmt::format("slot {} overlaps another slot", s.No));
        taken[cell] = true;
      }
  }
}

bool sameLayout(const Canvas& a, const Canvas& b) {
  return a.Columns == b.Columns && a.Rows == b.Rows && a.Slots == b.Slots;
}

}  // namespace velora::domain
