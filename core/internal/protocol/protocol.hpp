#pragma once
// The display protocol: the manifests that CORE builds for zones and
// displays, the per-program snapshot a relay box fetches, and the records
// inside them. CORE writes them and a relay box keeps and re-serves them, so
// both read and write them through these forms. Manifest versions are hashes
// over the encoded JSON: member order and omission rules here are part of
// the format.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velora::protocol {

// Why a program (or the logo) plays.
struct Resolution {
  std::string Source;        // "override", "schedule", "default" or "logo"
  std::string ProgramID;     // omitted when empty
  std::string ProgramTitle;  // omitted when empty
  std::string EntryID;       // omitted when empty (override or schedule only)
  std::string Since;         // RFC 3339 UTC, fraction only when non-zero; omitted when empty
  std::string Until;         // RFC 3339 UTC in whole seconds; omitted when empty
  bool operator==(const Resolution&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Resolution& r);
void from_json(const nlohmann::ordered_json& j, Resolution& r);

struct ManifestPlacement {
  std::int64_t SlotNo = 0;  // zone manifest: anchor slot; display manifest: the display's slot
  std::string Checksum;
  std::string Fit;               // "fill", "fit", "blank", or "contain" for a wall tile
  bool Audio = false;            // omitted when false (display manifests only)
  std::int64_t RowSpan = 0;      // omitted when 0 (spanning placements of zone manifests only)
  std::int64_t ColSpan = 0;      // omitted when 0
  std::int64_t AudioSlotNo = 0;  // omitted when 0
  // A video-wall placement: one that spans more than one slot.
  bool isWall() const { return RowSpan > 1 || ColSpan > 1; }
  bool operator==(const ManifestPlacement&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ManifestPlacement& p);
void from_json(const nlohmann::ordered_json& j, ManifestPlacement& p);

struct ManifestScene {
  std::int64_t Seq = 0;
  double DurationSec = 0;
  std::string Transition;
  std::vector<ManifestPlacement> Placements;  // [] when none, never null
  bool operator==(const ManifestScene&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ManifestScene& s);
void from_json(const nlohmann::ordered_json& j, ManifestScene& s);

struct ManifestFile {
  std::string Checksum;
  std::string URL;   // the stored, unsigned file link
  std::string Type;  // "image" or "video"
  std::string Mime;  // omitted when empty
  std::int64_t Bytes = 0;
  bool operator==(const ManifestFile&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ManifestFile& f);
void from_json(const nlohmann::ordered_json& j, ManifestFile& f);

// The manifest of a zone, or of one display.
struct ZoneManifest {
  std::string ZoneID;
  std::string Version;  // "v-" + 16 lowercase hex digits
  protocol::Resolution Resolution;
  std::string ProgramID;  // omitted when empty (the logo)
  bool Loop = false;
  std::string EmptySlotPolicy;  // empty for the logo
  std::string ValidUntil;       // omitted when empty
  std::string ServerTime;
  std::string AnchorAt;  // omitted when empty
  double CycleSeconds = 0;
  std::vector<ManifestScene> Scenes;  // [] when none
  std::vector<ManifestFile> Files;    // [] when none; each checksum once, in order of first use
  bool ShowDebug = false;             // omitted when false
  bool operator==(const ZoneManifest&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ZoneManifest& m);
void from_json(const nlohmann::ordered_json& j, ZoneManifest& m);

// What a relay box fetches per program and keeps in its kiosk catalog.
struct ProgramSnapshot {
  std::vector<ManifestScene> Scenes;  // spanning placements keep spans and audio slot
  std::vector<ManifestFile> Files;    // files of ordinary placements
  bool Loop = false;
  std::string EmptySlotPolicy;
  std::string Title;
  std::vector<ManifestFile> WallSourceFiles;  // omitted when empty
  bool operator==(const ProgramSnapshot&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ProgramSnapshot& s);
void from_json(const nlohmann::ordered_json& j, ProgramSnapshot& s);

// A zone's canvas: a grid of equal cells covered by numbered slots, one slot
// per display. CORE keeps it with the zone and hands it, with the slots'
// resolutions, to relay boxes.
struct CanvasSlot {
  int No = 0;
  int Col = 0;
  int Row = 0;
  int ColSpan = 1;
  int RowSpan = 1;
  bool operator==(const CanvasSlot&) const = default;
};
void to_json(nlohmann::ordered_json& j, const CanvasSlot& s);
void from_json(const nlohmann::ordered_json& j, CanvasSlot& s);

struct Canvas {
  int Columns = 0;
  int Rows = 0;
  std::vector<CanvasSlot> Slots;  // [] when none
  int SlotCount() const { return static_cast<int>(Slots.size()); }
  bool operator==(const Canvas&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Canvas& c);
void from_json(const nlohmann::ordered_json& j, Canvas& c);

// One slot of a zone's layout with the resolution its display uses.
struct ZoneLayoutSlot {
  int SlotNo = 0;
  std::string Resolution;  // as stored; "1920x1080" when none is known
  bool operator==(const ZoneLayoutSlot&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ZoneLayoutSlot& s);
void from_json(const nlohmann::ordered_json& j, ZoneLayoutSlot& s);

// A zone's canvas with one entry per canvas slot, in canvas order ([] when
// there are no slots).
struct ZoneLayout {
  protocol::Canvas Canvas;
  std::vector<ZoneLayoutSlot> Slots;
  // The resolution of the first slot entry with that number; "" when none.
  std::string resolutionFor(int slotNo) const;
  bool operator==(const ZoneLayout&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ZoneLayout& l);
void from_json(const nlohmann::ordered_json& j, ZoneLayout& l);

// SHA-256 of a display key's text as 64 lowercase hex digits: what CORE
// stores for a key and what a relay box compares a presented key against.
// Throws std::runtime_error when the digest cannot be computed.
std::string hashDisplayKey(std::string_view key);
// Whether two hash texts are equal, in time that does not depend on where
// they differ (equal length and every byte equal).
bool sameKeyHash(std::string_view a, std::string_view b);

}  // namespace velora::protocol
