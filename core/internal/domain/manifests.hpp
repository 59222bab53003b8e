#pragma once
// What plays on a zone at an instant and the manifests built from it.
#include <string>
#include <vector>

#include "protocol/protocol.hpp"

namespace velora::domain {

// The manifest records and their JSON forms are the display protocol's.
using protocol::ManifestFile;
using protocol::ManifestPlacement;
using protocol::ManifestScene;
using protocol::ProgramSnapshot;
using protocol::Resolution;
using protocol::ZoneManifest;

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
