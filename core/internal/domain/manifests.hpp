#pragma once
// What plays on a zone at an instant and the manifests built from it: the
// wire format between the server, relay boxes and players. Manifest versions
// are hashes over the encoded JSON, so member order and omission rules here
// are part of the format.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velora::domain {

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

// The manifest of a zone, or of one display after ForDisplaySlot.
struct ZoneManifest {
  std::string ZoneID;
  std::string Version;  // "v-" + 16 lowercase hex digits (versionOf)
  domain::Resolution Resolution;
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

// What a relay box fetches per program.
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

// A program's scenes and files as manifests carry them.
struct ManifestContent {
  std::vector<ManifestScene> Scenes;
  std::vector<ManifestFile> Files;
};

// The version of a manifest: "v-" and the first 8 bytes of the SHA-256 of
// the compact JSON {"programId","loop","emptySlotPolicy","scenes","files"},
// as 16 lowercase hex digits.
std::string versionOf(const ZoneManifest& m);
// The exact text that versionOf hashes.
std::string versionInput(const ZoneManifest& m);

}  // namespace velora::domain
