#pragma once
// A zone's canvas: a grid of equal cells covered by numbered slots, one slot
// per display. Stored as JSON in the zone's canvas column.
#include "protocol/protocol.hpp"

namespace velora::domain {

inline constexpr int kMaxCanvasCells = 50;  // most columns, most rows

// A zone's canvas and its slots (not the video-wall slot of the model
// package) are the display protocol's.
using Slot = protocol::CanvasSlot;
using Canvas = protocol::Canvas;

// Throws ValidationError for the first fault found in the canvas.
void validateCanvas(const Canvas& c);

// A uniform grid, slots numbered row by row; ValidationError outside 1..50.
Canvas GridCanvas(int columns, int rows);

// Same columns, rows and slots in the same order.
bool sameLayout(const Canvas& a, const Canvas& b);

}  // namespace velora::domain
