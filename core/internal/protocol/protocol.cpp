#include "protocol/protocol.hpp"

#include <openssl/crypto.h>

#include "json/json.hpp"
#include "text/digest.hpp"

namespace velora::protocol {

using json::read;
using json::Value;

namespace {

template <class T>
Value listOf(const std::vector<T>& items) {
  auto a = Value::array();
  for (const auto& e : items) a.push_back(e);
  return a;
}

// Slot, scene and span numbers are 32-bit on the wire (CORE's columns hold
// no more): a larger one is a wrong type, as the relay has always read it.
void readInt32(const Value& j, const char* key, std::int64_t& out) {
  int v = static_cast<int>(out);
  read(j, key, v);
  out = v;
}

}  // namespace

void to_json(Value& j, const Resolution& r) {
  j = Value::object();
  j["source"] = r.Source;
  if (!r.ProgramID.empty()) j["programId"] = r.ProgramID;
  if (!r.ProgramTitle.empty()) j["programTitle"] = r.ProgramTitle;
  if (!r.EntryID.empty()) j["entryId"] = r.EntryID;
  if (!r.Since.empty()) j["since"] = r.Since;
  if (!r.Until.empty()) j["until"] = r.Until;
}

void from_json(const Value& j, Resolution& r) {
  read(j, "source", r.Source);
  read(j, "programId", r.ProgramID);
  read(j, "programTitle", r.ProgramTitle);
  read(j, "entryId", r.EntryID);
  read(j, "since", r.Since);
  read(j, "until", r.Until);
}

void to_json(Value& j, const ManifestPlacement& p) {
  j = Value::object();
  j["slotNo"] = p.SlotNo;
  j["checksum"] = p.Checksum;
  j["fit"] = p.Fit;
  if (p.Audio) j["audio"] = true;
  if (p.RowSpan != 0) j["rowSpan"] = p.RowSpan;
  if (p.ColSpan != 0) j["colSpan"] = p.ColSpan;
  if (p.AudioSlotNo != 0) j["audioSlotNo"] = p.AudioSlotNo;
}

void from_json(const Value& j, ManifestPlacement& p) {
  readInt32(j, "slotNo", p.SlotNo);
  read(j, "checksum", p.Checksum);
  read(j, "fit", p.Fit);
  read(j, "audio", p.Audio);
  readInt32(j, "rowSpan", p.RowSpan);
  readInt32(j, "colSpan", p.ColSpan);
  readInt32(j, "audioSlotNo", p.AudioSlotNo);
}

void to_json(Value& j, const ManifestScene& s) {
  j = Value::object();
  j["seq"] = s.Seq;
  j["durationSec"] = s.DurationSec;
  j["transition"] = s.Transition;
  j["placements"] = listOf(s.Placements);
}

void from_json(const Value& j, ManifestScene& s) {
  readInt32(j, "seq", s.Seq);
  read(j, "durationSec", s.DurationSec);
  read(j, "transition", s.Transition);
  read(j, "placements", s.Placements);
}

void to_json(Value& j, const ManifestFile& f) {
  j = Value::object();
  j["checksum"] = f.Checksum;
  j["url"] = f.URL;
  j["type"] = f.Type;
  if (!f.Mime.empty()) j["mime"] = f.Mime;
  j["bytes"] = f.Bytes;
}

void from_json(const Value& j, ManifestFile& f) {
  read(j, "checksum", f.Checksum);
  read(j, "url", f.URL);
  read(j, "type", f.Type);
  read(j, "mime", f.Mime);
  read(j, "bytes", f.Bytes);
}

void to_json(Value& j, const ZoneManifest& m) {
  j = Value::object();
  j["zoneId"] = m.ZoneID;
  j["version"] = m.Version;
  j["resolution"] = m.Resolution;
  if (!m.ProgramID.empty()) j["programId"] = m.ProgramID;
  j["loop"] = m.Loop;
  j["emptySlotPolicy"] = m.EmptySlotPolicy;
  if (!m.ValidUntil.empty()) j["validUntil"] = m.ValidUntil;
  j["serverTime"] = m.ServerTime;
  if (!m.AnchorAt.empty()) j["anchorAt"] = m.AnchorAt;
  j["cycleSeconds"] = m.CycleSeconds;
  j["scenes"] = listOf(m.Scenes);
  j["files"] = listOf(m.Files);
  if (m.ShowDebug) j["showDebug"] = true;
}

void from_json(const Value& j, ZoneManifest& m) {
  read(j, "zoneId", m.ZoneID);
  read(j, "version", m.Version);
  read(j, "resolution", m.Resolution);
  read(j, "programId", m.ProgramID);
  read(j, "loop", m.Loop);
  read(j, "emptySlotPolicy", m.EmptySlotPolicy);
  read(j, "validUntil", m.ValidUntil);
  read(j, "serverTime", m.ServerTime);
  read(j, "anchorAt", m.AnchorAt);
  read(j, "cycleSeconds", m.CycleSeconds);
  read(j, "scenes", m.Scenes);
  read(j, "files", m.Files);
  read(j, "showDebug", m.ShowDebug);
}

void to_json(Value& j, const ProgramSnapshot& s) {
  j = Value::object();
  j["scenes"] = listOf(s.Scenes);
  j["files"] = listOf(s.Files);
  j["loop"] = s.Loop;
  j["emptySlotPolicy"] = s.EmptySlotPolicy;
  j["title"] = s.Title;
  if (!s.WallSourceFiles.empty()) j["wallSourceFiles"] = listOf(s.WallSourceFiles);
}

void from_json(const Value& j, ProgramSnapshot& s) {
  read(j, "scenes", s.Scenes);
  read(j, "files", s.Files);
  read(j, "loop", s.Loop);
  read(j, "emptySlotPolicy", s.EmptySlotPolicy);
  read(j, "title", s.Title);
  read(j, "wallSourceFiles", s.WallSourceFiles);
}

std::string hashDisplayKey(std::string_view key) { return text::sha256Hex(key); }

bool sameKeyHash(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velora::protocol
