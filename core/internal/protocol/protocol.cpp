/*
 * Binds the display protocol's structs to their JSON member names, inner records before the
 * manifests and layouts that hold them. Changing a name, the order of members or which ones are
 * omitted changes the encoded text, and with it the versions hashed over manifests. The slot
 * lookup and the hashing and comparing of display keys follow, and keep no state.
 */
#include "protocol/protocol.hpp"

#include <openssl/crypto.h>

#include "json/json.hpp"
#include "json/record.hpp"
#include "text/digest.hpp"

namespace velora::protocol {

using json::Value;

namespace {

// Slot, scene and span numbers are 32-bit on the wire (CORE's columns hold
// no more): a larger one is a wrong type, as the relay has always read it.
struct Int32 {
  static Value write(std::int64_t v) { return v; }
  // Reads through an int, so that json::read applies the 32-bit range to a 64-bit field. v starts
  // from out, so a read that leaves v alone leaves out as it was, provided its value fits an int.
  static void read(const Value& j, const char* key, std::int64_t& out) {
    int v = static_cast<int>(out);
    json::read(j, key, v);
    out = v;
  }
};

}  // namespace

// Only the source is written unconditionally: a logo with no program, entry or times encodes as a
// single member, "source".
VELORA_JSON_RECORD(Resolution, field("source", &R::Source), omitEmpty("programId", &R::ProgramID),
                   omitEmpty("programTitle", &R::ProgramTitle), omitEmpty("entryId", &R::EntryID),
                   omitEmpty("since", &R::Since), omitEmpty("until", &R::Until))

VELORA_JSON_RECORD(ManifestPlacement, field<Int32>("slotNo", &R::SlotNo), field("checksum", &R::Checksum),
                   field("fit", &R::Fit), omitEmpty("audio", &R::Audio), omitEmpty<Int32>("rowSpan", &R::RowSpan),
                   omitEmpty<Int32>("colSpan", &R::ColSpan), omitEmpty<Int32>("audioSlotNo", &R::AudioSlotNo))

VELORA_JSON_RECORD(ManifestScene, field<Int32>("seq", &R::Seq), field("durationSec", &R::DurationSec),
                   field("transition", &R::Transition), field("placements", &R::Placements))

VELORA_JSON_RECORD(ManifestFile, field("checksum", &R::Checksum), field("url", &R::URL), field("type", &R::Type),
                   omitEmpty("mime", &R::Mime), field("bytes", &R::Bytes))

VELORA_JSON_RECORD(ZoneManifest, field("zoneId", &R::ZoneID), field("version", &R::Version),
                   field("resolution", &R::Resolution), omitEmpty("programId", &R::ProgramID), field("loop", &R::Loop),
                   field("emptySlotPolicy", &R::EmptySlotPolicy), omitEmpty("validUntil", &R::ValidUntil),
                   field("serverTime", &R::ServerTime), omitEmpty("anchorAt", &R::AnchorAt),
                   field("cycleSeconds", &R::CycleSeconds), field("scenes", &R::Scenes), field("files", &R::Files),
                   omitEmpty("showDebug", &R::ShowDebug))

VELORA_JSON_RECORD(ProgramSnapshot, field("scenes", &R::Scenes), field("files", &R::Files), field("loop", &R::Loop),
                   field("emptySlotPolicy", &R::EmptySlotPolicy), field("title", &R::Title),
                   omitEmpty("wallSourceFiles", &R::WallSourceFiles))

VELORA_JSON_RECORD(CanvasSlot, field("no", &R::No), field("col", &R::Col), field("row", &R::Row),
                   field("colSpan", &R::ColSpan), field("rowSpan", &R::RowSpan))

VELORA_JSON_RECORD(Canvas, field("columns", &R::Columns), field("rows", &R::Rows), field("slots", &R::Slots))

VELORA_JSON_RECORD(ZoneLayoutSlot, field("slotNo", &R::SlotNo), field("resolution", &R::Resolution))

VELORA_JSON_RECORD(ZoneLayout, field("canvas", &R::Canvas), field("slots", &R::Slots))

std::string ZoneLayout::resolutionFor(int slotNo) const {
  for (const auto& s : Slots)
    if (s.SlotNo == slotNo) return s.Resolution;
  // A slot stored with an empty resolution gives the same answer, so a caller cannot tell the two
  // apart.
  return "";
}

std::string hashDisplayKey(std::string_view key) { return text::sha256Hex(key); }

bool sameKeyHash(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both texts, so a shorter b would be read past its end.
  // This early return depends on the lengths alone, not on the content.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velora::protocol
