// Screen groups (video walls and galleries), their slot layouts and the
// reload of the screens an assignment target covers.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "api/server.hpp"
#include "text/text.hpp"

namespace velora::api {

namespace {

constexpr std::string_view kGroupShape = "name is required, rows/cols must each be at least 1";

struct groupRequest {
  std::string Name;
  std::int64_t Rows = 0, Cols = 0;
};
void from_json(const json::Value& j, groupRequest& r) {
  json::read(j, "name", r.Name);
  json::read(j, "rows", r.Rows);
  json::read(j, "cols", r.Cols);
}

struct slotRequest {
  std::int64_t Row = 0, Col = 0, RowSpan = 0, ColSpan = 0;
  std::string ContentID, PlaylistID;
};
void from_json(const json::Value& j, slotRequest& r) {
  json::read(j, "row", r.Row);
  json::read(j, "col", r.Col);
  json::read(j, "rowSpan", r.RowSpan);
  json::read(j, "colSpan", r.ColSpan);
  json::read(j, "contentId", r.ContentID);
  json::read(j, "playlistId", r.PlaylistID);
}

struct slotsRequest {
  std::vector<slotRequest> Slots;
};
void from_json(const json::Value& j, slotsRequest& r) { json::read(j, "slots", r.Slots); }

bool validShape(const groupRequest& g) { return !g.Name.empty() && g.Rows >= 1 && g.Cols >= 1; }

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xf];
  }
  return out;
}

// Cells are reported counted from 1.
std::string cellText(const char* format, std::int64_t row, std::int64_t col) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, static_cast<long long>(row + 1), static_cast<long long>(col + 1));
  return buf;
}

}  // namespace

// ---- reload of an assignment target's screens ----

void Server::pushReloadForTarget(const std::string& tenantID, std::string_view targetType,
                                 std::string_view targetID) {
  auto nodes = store::attempt([&] { return Store->ListNodes(tenantID); });
  auto zones = store::attempt([&] { return Store->ListZones(tenantID); });
  std::map<std::string, std::string, std::less<>> zoneLocation;
  for (const auto& z : zones.value) zoneLocation[z.ID] = z.LocationID;

  for (const auto& n : nodes.value) {
    bool covered = false;
    if (targetType == "screen") {
      covered = n.ID == targetID;
    } else if (targetType == "group") {
      covered = n.GroupID == targetID;
    } else if (targetType == "zone") {
      covered = n.ZoneID == targetID;
    } else if (targetType == "location") {
      // The screen's zone decides; the screen's own location plays no part.
      if (!n.ZoneID.empty()) {
        auto it = zoneLocation.find(n.ZoneID);
        covered = it != zoneLocation.end() && it->second == targetID;
      }
    } else if (targetType == "org") {
      covered = true;
    }
    if (covered) Hub->Publish(n.ID, "reload", "{\"manifestVersion\":" + std::to_string(n.ManifestVersion) + "}");
  }
}

// ---- groups ----

void Server::listGroupsFor(http::ResponseWriter& w, const std::string& tenantID) {
  auto list = store::attempt([&] { return Store->ListGroups(tenantID); });
  if (!list.ok()) return writeErr(w, 500, "could not list groups");
  json::Value out = json::Value::object();
  out["groups"] = list.value;
  writeJSON(w, 200, out);
}

void Server::createGroupFor(http::ResponseWriter& w, http::Request& r, const std::string& tenantID) {
  auto req = readJSON<groupRequest>(w, r);
  if (!req) return;
  if (!validShape(*req)) return writeErr(w, 400, kGroupShape);
  model::Group g;
  g.ID = newID("grp");
  g.TenantID = tenantID;
  g.Name = req->Name;
  g.Rows = req->Rows;
  g.Cols = req->Cols;
  g.CreatedAt = nowFunc();
  if (!store::attempt([&] { Store->UpsertGroup(g); }).ok()) return writeErr(w, 500, "could not create group");
  writeJSON(w, 201, g);
}

void Server::updateGroupFor(http::ResponseWriter& w, http::Request& r, const std::string& tenantID,
                            const std::string& groupID) {
  auto g = store::attempt([&] { return Store->GetGroup(tenantID, groupID); });
  if (!g.ok()) return writeErr(w, 404, "group not found");
  auto req = readJSON<groupRequest>(w, r);
  if (!req) return;
  if (!validShape(*req)) return writeErr(w, 400, kGroupShape);
  // A failure to list the screens counts as none: the resize goes ahead.
  auto nodes = store::attempt([&] { return Store->ListNodes(tenantID); });
  for (const auto& n : nodes.value) {
    if (n.GroupID == g.value.ID && (n.GroupRow >= req->Rows || n.GroupCol >= req->Cols)) {
      return writeErr(w, 409, "a screen sits outside the new size — move it into the grid first");
    }
  }
  g.value.Name = req->Name;
  g.value.Rows = req->Rows;
  g.value.Cols = req->Cols;
  if (!store::attempt([&] { Store->UpsertGroup(g.value); }).ok()) return writeErr(w, 500, "could not update group");
  writeJSON(w, 200, g.value);
}

void Server::deleteGroupFor(http::ResponseWriter& w, const std::string& tenantID, const std::string& groupID) {
  auto g = store::attempt([&] { return Store->GetGroup(tenantID, groupID); });
  if (!g.ok()) return writeErr(w, 404, "group not found");
  auto nodes = store::attempt([&] { return Store->ListNodes(tenantID); });
  for (const auto& n : nodes.value) {
    if (n.GroupID == g.value.ID) return writeErr(w, 409, "group still has screens assigned — move them first");
  }
  if (!store::attempt([&] { Store->DeleteGroup(tenantID, g.value.ID); }).ok()) {
    return writeErr(w, 500, "could not delete group");
  }
  w.writeHeader(204);
}

void Server::listGroups(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "viewer")) return;
  listGroupsFor(w, orgID);
}

void Server::createGroup(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "editor")) return;
  createGroupFor(w, r, orgID);
}

void Server::updateGroup(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "editor")) return;
  updateGroupFor(w, r, orgID, r.pathValue("groupId"));
}

void Server::deleteGroup(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "admin")) return;
  deleteGroupFor(w, orgID, r.pathValue("groupId"));
}

void Server::adminListGroups(http::ResponseWriter& w, http::Request& r) {
  auto who = requireAdmin(w, r);
  if (!who) return;
  listGroupsFor(w, who->TenantID);
}

void Server::adminCreateGroup(http::ResponseWriter& w, http::Request& r) {
  auto who = requireAdmin(w, r);
  if (!who) return;
  createGroupFor(w, r, who->TenantID);
}

void Server::adminUpdateGroup(http::ResponseWriter& w, http::Request& r) {
  auto who = requireAdmin(w, r);
  if (!who) return;
  updateGroupFor(w, r, who->TenantID, r.pathValue("groupId"));
}

void Server::adminDeleteGroup(http::ResponseWriter& w, http::Request& r) {
  auto who = requireAdmin(w, r);
  if (!who) return;
  deleteGroupFor(w, who->TenantID, r.pathValue("groupId"));
}

// ---- slot layouts ----

std::string Server::slotID(std::string_view groupID, std::int64_t row, std::int64_t col, std::int64_t rowSpan,
                           std::int64_t colSpan, std::string_view contentID, std::string_view playlistID) {
  std::string in;
  in.append(groupID);
  for (std::int64_t v : {row, col, rowSpan, colSpan}) in += "|" + std::to_string(v);
  in += "|";
  in.append(contentID);
  in += "|";
  in.append(playlistID);
  return "slot_" + sha256Hex(in).substr(0, 20);
}

std::optional<std::string> Server::validateSlots(const std::string& tenantID, const std::vector<model::Slot>& slots,
                                                 const model::Group& group) {
  std::vector<const model::Slot*> placed;
  for (const auto& s : slots) {
    // Spans are at least 1 and the origin at least 0 before the sums, so
    // the comparisons below cannot overflow for any stored grid size.
    if (s.RowSpan < 1 || s.ColSpan < 1 || s.Row < 0 || s.Col < 0 || s.Row > group.Rows - s.RowSpan ||
        s.Col > group.Cols - s.ColSpan) {
      return cellText("a slot at row %lld, column %lld does not fit inside the gallery", s.Row, s.Col);
    }
    if (s.ContentID.empty() == s.PlaylistID.empty()) return "a slot needs exactly one of content or playlist";
    if (!s.PlaylistID.empty() && (s.RowSpan != 1 || s.ColSpan != 1)) {
      return "a merged span plays one item; choose content, not a playlist";
    }
    if (!s.ContentID.empty()) {
      auto c = store::attempt([&] { return Store->GetContent(tenantID, s.ContentID); });
      if (!c.ok()) return "unknown content";
      if ((s.RowSpan > 1 || s.ColSpan > 1) && c.value.Type == "image" && c.value.Mime != "image/jpeg" &&
          c.value.Mime != "image/png") {
        return text::quote(c.value.Name) + " can't be split across screens — use a JPEG or PNG image, or a video";
      }
    }
    if (!s.PlaylistID.empty()) {
      if (!store::attempt([&] { return Store->GetPlaylist(tenantID, s.PlaylistID); }).ok()) return "unknown playlist";
    }
    // Overlap: the first cell of this slot, row by row and column by column,
    // that an earlier slot already holds. Earlier slots do not overlap each
    // other, so that cell is the row-major first corner among this slot's
    // intersections with them; no grid of cells is built, whatever the size.
    std::optional<std::pair<std::int64_t, std::int64_t>> first;
    for (const auto* p : placed) {
      std::int64_t top = std::max(s.Row, p->Row), left = std::max(s.Col, p->Col);
      std::int64_t bottom = std::min(s.Row + s.RowSpan, p->Row + p->RowSpan);
      std::int64_t right = std::min(s.Col + s.ColSpan, p->Col + p->ColSpan);
      if (top >= bottom || left >= right) continue;
      if (!first || std::pair(top, left) < *first) first = std::pair(top, left);
    }
    if (first) return cellText("slots overlap at row %lld, column %lld", first->first, first->second);
    placed.push_back(&s);
  }
  return std::nullopt;
}

void Server::adminGetSlots(http::ResponseWriter& w, http::Request& r) {
  auto who = requireAdmin(w, r);
  if (!who) return;
  auto g = store::attempt([&] { return Store->GetGroup(who->TenantID, r.pathValue("groupId")); });
  if (!g.ok()) return writeErr(w, 404, "group not found");
  auto list = store::attempt([&] { return Store->ListSlots(who->TenantID, g.value.ID); });
  if (!list.ok()) return writeErr(w, 500, "could not list slots");
  json::Value out = json::Value::object();
  out["slots"] = list.value;
  writeJSON(w, 200, out);
}

void Server::adminPutSlots(http::ResponseWriter& w, http::Request& r) {
  auto who = requireAdmin(w, r);
  if (!who) return;
  const std::string& tenantID = who->TenantID;
  auto g = store::attempt([&] { return Store->GetGroup(tenantID, r.pathValue("groupId")); });
  if (!g.ok()) return writeErr(w, 404, "group not found");
  const model::Group& group = g.value;
  auto req = readJSON<slotsRequest>(w, r);
  if (!req) return;

  const auto now = nowFunc();
  std::vector<model::Slot> slots;
  slots.reserve(req->Slots.size());
  for (const auto& e : req->Slots) {
    model::Slot s;
    s.ID = slotID(group.ID, e.Row, e.Col, e.RowSpan, e.ColSpan, e.ContentID, e.PlaylistID);
    s.TenantID = tenantID;
    s.GroupID = group.ID;
    s.Row = e.Row;
    s.Col = e.Col;
    s.RowSpan = e.RowSpan;
    s.ColSpan = e.ColSpan;
    s.ContentID = e.ContentID;
    s.PlaylistID = e.PlaylistID;
    s.CreatedAt = now;
    slots.push_back(std::move(s));
  }
  if (auto refusal = validateSlots(tenantID, slots, group)) return writeErr(w, 400, *refusal);
  if (!store::attempt([&] { Store->ReplaceSlots(tenantID, group.ID, slots); }).ok()) {
    return writeErr(w, 500, "could not save layout");
  }

  // With a layout the slots decide what the group's screens play, so the
  // organisation's group assignments go.
  auto assigned = store::attempt([&] { return Store->ListAssignmentsForTarget("group", group.ID); });
  for (const auto& a : assigned.value) {
    if (a.OrgID != tenantID) continue;
    store::attempt([&] { Store->DeleteAssignment(a.ID); });
  }
  pushReloadForTarget(tenantID, "group", group.ID);

  json::Value list = json::Value::array();
  for (const auto& s : slots) list.push_back(json::Value(s));
  json::Value out = json::Value::object();
  out["slots"] = std::move(list);
  writeJSON(w, 200, out);
}

}  // namespace velora::api
