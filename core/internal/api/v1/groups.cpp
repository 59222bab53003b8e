// Screen groups (video walls and galleries), their slot layouts and the
// reload of the screens an assignment target covers.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "api/v1/groups.hpp"

#include "api/answers.hpp"
#include "api/support.hpp"
#include "api/v1/reload.hpp"
#include "hub/hub.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "store/store.hpp"
#include "text/text.hpp"
#include "v1rules/schedule_ticker.hpp"
#include "v1rules/tile_ids.hpp"

namespace velora::api::v1 {

namespace {

constexpr std::string_view kGroupShape = "name is required, rows/cols must each be at least 1";

// The body of a group's create and update: the record itself.
using groupRequest = model::Group;

// One slot of a body: the record itself.
using slotRequest = model::Slot;

struct slotsRequest {
  std::vector<slotRequest> Slots;
};
VELORA_JSON_READER(slotsRequest, field("slots", &R::Slots))

bool validShape(const groupRequest& g) { return !g.Name.empty() && g.Rows >= 1 && g.Cols >= 1; }

// Grid sizes are stored as 32-bit integers; every cell position and span of
// the group's slots and screens then fits one too.
constexpr std::int64_t kMaxGridSize = 2147483647;
constexpr std::string_view kGroupTooLarge = "rows/cols must each be at most 2147483647";
bool withinBounds(const groupRequest& g) { return g.Rows <= kMaxGridSize && g.Cols <= kMaxGridSize; }

// Cells are reported counted from 1; the largest position has no successor
// in its own type, so the count is written from its text.
std::string countedFromOne(std::int64_t v) {
  return v == std::numeric_limits<std::int64_t>::max() ? "9223372036854775808" : std::to_string(v + 1);
}
std::string cellText(const char* format, std::int64_t row, std::int64_t col) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, countedFromOne(row).c_str(), countedFromOne(col).c_str());
  return buf;
}

}  // namespace

// ---- reload of an assignment target's screens ----

std::vector<model::Node> pushReloadForTarget(store::Store& store, hub::Hub& hub, const std::string& tenantID,
                                             std::string_view targetType, std::string_view targetID) {
  std::vector<model::Node> reloaded;
  // The screens held for their manifests' key check are read again before
  // any of them is told.
  store.ManifestsChangedHere(tenantID);
  auto nodes = store::attempt([&] { return store.ListNodes(tenantID); });
  auto zones = store::attempt([&] { return store.ListZones(tenantID); });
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
    if (!covered) continue;
    hub.Publish(n.ID, "reload", "{\"manifestVersion\":" + std::to_string(n.ManifestVersion) + "}");
    reloaded.push_back(n);
  }
  return reloaded;
}

// ---- groups ----

std::vector<Route> ScreenGroups::routes() {
  return {
      VELORA_ROUTE("GET /api/v1/admin/groups", ScreenGroups, adminListGroups, Guard::apiKey),
      VELORA_ROUTE("POST /api/v1/admin/groups", ScreenGroups, adminCreateGroup, Guard::apiKey),
      VELORA_ROUTE("DELETE /api/v1/admin/groups/{groupId}", ScreenGroups, adminDeleteGroup, Guard::apiKey),
      VELORA_ROUTE("PUT /api/v1/admin/groups/{groupId}", ScreenGroups, adminUpdateGroup, Guard::apiKey),
      VELORA_ROUTE("GET /api/v1/admin/groups/{groupId}/slots", ScreenGroups, adminGetSlots, Guard::apiKey),
      VELORA_ROUTE("PUT /api/v1/admin/groups/{groupId}/slots", ScreenGroups, adminPutSlots, Guard::apiKey),
      VELORA_ROUTE("GET /api/v1/orgs/{id}/groups", ScreenGroups, listGroups, Guard::orgViewer),
      VELORA_ROUTE("POST /api/v1/orgs/{id}/groups", ScreenGroups, createGroup, Guard::orgEditor),
      VELORA_ROUTE("DELETE /api/v1/orgs/{id}/groups/{groupId}", ScreenGroups, deleteGroup, Guard::orgAdmin),
      VELORA_ROUTE("PUT /api/v1/orgs/{id}/groups/{groupId}", ScreenGroups, updateGroup, Guard::orgEditor),
  };
}

void ScreenGroups::listFor(http::ResponseWriter& w, const std::string& tenantID) {
  auto list = store::attempt([&] { return store_->ListGroups(tenantID); });
  if (storeFailed(w, list, {.unavailable = kStoreUnavailable, .other = "could not list groups"})) return;
  json::Value out = json::Value::object();
  out["groups"] = list.value;
  writeJSON(w, 200, out);
}

void ScreenGroups::createFor(http::ResponseWriter& w, http::Request& r, const std::string& tenantID) {
  auto req = readJSON<groupRequest>(w, r);
  if (!req) return;
  if (!validShape(*req)) return refuse(w, RefusalKind::BadInput, kGroupShape);
  if (!withinBounds(*req)) return refuse(w, RefusalKind::BadInput, kGroupTooLarge);
  model::Group g;
  g.ID = newID("grp");
  g.TenantID = tenantID;
  g.Name = req->Name;
  g.Rows = req->Rows;
  g.Cols = req->Cols;
  g.CreatedAt = now_();
  auto saved = store::attempt([&] { store_->UpsertGroup(g); });
  if (storeFailed(w, saved, {.unavailable = kStoreUnavailable, .other = "could not create group"})) return;
  writeJSON(w, 201, g);
}

void ScreenGroups::updateFor(http::ResponseWriter& w, http::Request& r, const std::string& tenantID,
                             const std::string& groupID) {
  auto g = store::attempt([&] { return store_->GetGroup(tenantID, groupID); });
  if (storeFailed(w, g,
                  {.notFound = "group not found", .unavailable = kStoreUnavailable, .other = "could not update group"}))
    return;
  auto req = readJSON<groupRequest>(w, r);
  if (!req) return;
  if (!validShape(*req)) return refuse(w, RefusalKind::BadInput, kGroupShape);
  if (!withinBounds(*req)) return refuse(w, RefusalKind::BadInput, kGroupTooLarge);
  // The grid shrinks only once no screen is known to sit outside it.
  auto nodes = store::attempt([&] { return store_->ListNodes(tenantID); });
  if (storeFailed(w, nodes, {.unavailable = kStoreUnavailable, .other = "could not update group"})) return;
  for (const auto& n : nodes.value) {
    if (n.GroupID == g.value.ID && (n.GroupRow >= req->Rows || n.GroupCol >= req->Cols)) {
      return refuse(w, RefusalKind::Conflict, "a screen sits outside the new size — move it into the grid first");
    }
  }
  g.value.Name = req->Name;
  g.value.Rows = req->Rows;
  g.value.Cols = req->Cols;
  auto saved = store::attempt([&] { store_->UpsertGroup(g.value); });
  if (storeFailed(w, saved, {.unavailable = kStoreUnavailable, .other = "could not update group"})) return;
  writeJSON(w, 200, g.value);
}

void ScreenGroups::deleteFor(http::ResponseWriter& w, const std::string& tenantID, const std::string& groupID) {
  auto g = store::attempt([&] { return store_->GetGroup(tenantID, groupID); });
  if (storeFailed(w, g,
                  {.notFound = "group not found", .unavailable = kStoreUnavailable, .other = "could not delete group"}))
    return;
  // A group is deleted only once its screens are known to be elsewhere.
  auto nodes = store::attempt([&] { return store_->ListNodes(tenantID); });
  if (storeFailed(w, nodes, {.unavailable = kStoreUnavailable, .other = "could not delete group"})) return;
  for (const auto& n : nodes.value) {
    if (n.GroupID == g.value.ID)
      return refuse(w, RefusalKind::Conflict, "group still has screens assigned — move them first");
  }
  auto deleted = store::attempt([&] { store_->DeleteGroup(tenantID, g.value.ID); });
  if (storeFailed(w, deleted, {.unavailable = kStoreUnavailable, .other = "could not delete group"})) return;
  w.writeHeader(204);
}

void ScreenGroups::listGroups(http::ResponseWriter& w, http::Request&, const Caller& c) { listFor(w, c.OrgID); }

void ScreenGroups::createGroup(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  createFor(w, r, c.OrgID);
}

void ScreenGroups::updateGroup(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  updateFor(w, r, c.OrgID, r.pathValue("groupId"));
}

void ScreenGroups::deleteGroup(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  deleteFor(w, c.OrgID, r.pathValue("groupId"));
}

void ScreenGroups::adminListGroups(http::ResponseWriter& w, http::Request&, const Caller& c) { listFor(w, c.OrgID); }

void ScreenGroups::adminCreateGroup(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  createFor(w, r, c.OrgID);
}

void ScreenGroups::adminUpdateGroup(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  updateFor(w, r, c.OrgID, r.pathValue("groupId"));
}

void ScreenGroups::adminDeleteGroup(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  deleteFor(w, c.OrgID, r.pathValue("groupId"));
}

// ---- slot layouts ----


namespace {

// Whether the slots [0, n) hold two that share a cell: a sweep down the rows
// keeps the column ranges of the slots that cover the current row, which do
// not overlap one another as long as no overlap has been found.
bool anyOverlap(const std::vector<model::Slot>& slots, std::size_t n) {
  std::vector<std::size_t> byStart(n), byEnd(n);
  for (std::size_t i = 0; i < n; ++i) byStart[i] = byEnd[i] = i;
  std::sort(byStart.begin(), byStart.end(), [&](auto a, auto b) { return slots[a].Row < slots[b].Row; });
  std::sort(byEnd.begin(), byEnd.end(),
            [&](auto a, auto b) { return slots[a].Row + slots[a].RowSpan < slots[b].Row + slots[b].RowSpan; });
  std::map<std::int64_t, std::int64_t> active;  // first column -> column past the end
  std::size_t e = 0;
  for (std::size_t si = 0; si < n;) {
    const std::int64_t row = slots[byStart[si]].Row;
    for (; e < n && slots[byEnd[e]].Row + slots[byEnd[e]].RowSpan <= row; ++e) active.erase(slots[byEnd[e]].Col);
    for (; si < n && slots[byStart[si]].Row == row; ++si) {
      const model::Slot& s = slots[byStart[si]];
      const std::int64_t end = s.Col + s.ColSpan;
      auto it = active.lower_bound(s.Col);
      if (it != active.end() && it->first < end) return true;
      if (it != active.begin() && std::prev(it)->second > s.Col) return true;
      active.emplace_hint(it, s.Col, end);
    }
  }
  return false;
}

}  // namespace

namespace {

// Throws the error of a read that failed for another reason than a record
// that is not there.
template <class T>
void throwFailed(const store::Result<T>& r) {
  if (store::failed(r.kind)) std::rethrow_exception(r.error);
}

}  // namespace

std::optional<std::string> validateSlots(store::Store& store, const std::string& tenantID,
                                         const std::vector<model::Slot>& slots, const model::Group& group) {
  // Each slot's own checks, in order, up to the first that fails; lookups
  // are made once per ID (and by one listing when a layout names many).
  std::map<std::string, std::optional<model::Content>, std::less<>> contents;
  std::map<std::string, bool, std::less<>> playlists;
  {
    std::set<std::string_view> contentIDs, playlistIDs;
    for (const auto& s : slots) {
      if (!s.ContentID.empty()) contentIDs.insert(s.ContentID);
      if (!s.PlaylistID.empty()) playlistIDs.insert(s.PlaylistID);
    }
    constexpr std::size_t kListAbove = 16;
    if (contentIDs.size() > kListAbove) {
      auto all = store::attempt([&] { return store.ListContent(tenantID); });
      throwFailed(all);
      if (all.ok()) {
        for (const auto& id : contentIDs) contents.emplace(std::string(id), std::nullopt);
        for (auto& c : all.value)
          if (auto it = contents.find(c.ID); it != contents.end()) it->second = std::move(c);
      }
    }
    if (playlistIDs.size() > kListAbove) {
      auto all = store::attempt([&] { return store.ListPlaylists(tenantID); });
      throwFailed(all);
      if (all.ok()) {
        for (const auto& id : playlistIDs) playlists.emplace(std::string(id), false);
        for (const auto& p : all.value)
          if (auto it = playlists.find(p.ID); it != playlists.end()) it->second = true;
      }
    }
  }
  auto contentOf = [&](const std::string& id) -> const std::optional<model::Content>& {
    auto it = contents.find(id);
    if (it == contents.end()) {
      auto c = store::attempt([&] { return store.GetContent(tenantID, id); });
      throwFailed(c);
      it = contents.emplace(id, c.ok() ? std::optional<model::Content>(std::move(c.value)) : std::nullopt).first;
    }
    return it->second;
  };
  auto playlistKnown = [&](const std::string& id) {
    auto it = playlists.find(id);
    if (it == playlists.end()) {
      auto p = store::attempt([&] { return store.GetPlaylist(tenantID, id); });
      throwFailed(p);
      it = playlists.emplace(id, p.ok()).first;
    }
    return it->second;
  };

  std::optional<std::string> refusal;
  std::size_t valid = 0;  // slots [0, valid) pass their own checks
  for (; valid < slots.size(); ++valid) {
    const model::Slot& s = slots[valid];
    // Spans are at least 1 and the origin at least 0 before the sums, so
    // the comparisons below cannot overflow for any stored grid size.
    if (s.RowSpan < 1 || s.ColSpan < 1 || s.Row < 0 || s.Col < 0 || s.Row > group.Rows - s.RowSpan ||
        s.Col > group.Cols - s.ColSpan) {
      refusal = cellText("a slot at row %s, column %s does not fit inside the gallery", s.Row, s.Col);
      break;
    }
    if (s.ContentID.empty() == s.PlaylistID.empty()) {
      refusal = "a slot needs exactly one of content or playlist";
      break;
    }
    if (!s.PlaylistID.empty() && (s.RowSpan != 1 || s.ColSpan != 1)) {
      refusal = "a merged span plays one item; choose content, not a playlist";
      break;
    }
    if (!s.ContentID.empty()) {
      const auto& c = contentOf(s.ContentID);
      if (!c) {
        refusal = "unknown content";
        break;
      }
      if ((s.RowSpan > 1 || s.ColSpan > 1) && c->Type == "image" && c->Mime != "image/jpeg" &&
          c->Mime != "image/png") {
        refusal = text::quote(c->Name) + " can't be split across screens — use a JPEG or PNG image, or a video";
        break;
      }
    }
    if (!s.PlaylistID.empty() && !playlistKnown(s.PlaylistID)) {
      refusal = "unknown playlist";
      break;
    }
  }

  // Overlap among the slots that passed: the first slot that shares a cell
  // with an earlier one (the shortest prefix with an overlap, found by
  // halving), and the first such cell row by row and column by column.
  // Earlier slots do not overlap each other, so that cell is the row-major
  // first corner among this slot's intersections with them.
  if (anyOverlap(slots, valid)) {
    std::size_t lo = 1, hi = valid;  // the shortest overlapping prefix lies in (lo, hi]
    while (hi - lo > 1) {
      std::size_t mid = lo + (hi - lo) / 2;
      if (anyOverlap(slots, mid)) hi = mid;
      else lo = mid;
    }
    const model::Slot& s = slots[hi - 1];
    std::optional<std::pair<std::int64_t, std::int64_t>> first;
    for (std::size_t j = 0; j + 1 < hi; ++j) {
      const model::Slot& p = slots[j];
      std::int64_t top = std::max(s.Row, p.Row), left = std::max(s.Col, p.Col);
      std::int64_t bottom = std::min(s.Row + s.RowSpan, p.Row + p.RowSpan);
      std::int64_t right = std::min(s.Col + s.ColSpan, p.Col + p.ColSpan);
      if (top >= bottom || left >= right) continue;
      if (!first || std::pair(top, left) < *first) first = std::pair(top, left);
    }
    if (first) return cellText("slots overlap at row %s, column %s", first->first, first->second);
  }
  return refusal;
}

void ScreenGroups::adminGetSlots(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto g = store::attempt([&] { return store_->GetGroup(c.OrgID, r.pathValue("groupId")); });
  if (storeFailed(w, g,
                  {.notFound = "group not found", .unavailable = kStoreUnavailable, .other = "could not list slots"}))
    return;
  auto list = store::attempt([&] { return store_->ListSlots(c.OrgID, g.value.ID); });
  if (storeFailed(w, list, {.unavailable = kStoreUnavailable, .other = "could not list slots"})) return;
  json::Value out = json::Value::object();
  out["slots"] = list.value;
  writeJSON(w, 200, out);
}

void ScreenGroups::adminPutSlots(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& tenantID = c.OrgID;
  auto g = store::attempt([&] { return store_->GetGroup(tenantID, r.pathValue("groupId")); });
  if (storeFailed(w, g,
                  {.notFound = "group not found", .unavailable = kStoreUnavailable, .other = "could not save layout"}))
    return;
  const model::Group& group = g.value;
  auto req = readJSON<slotsRequest>(w, r);
  if (!req) return;

  const auto now = now_();
  std::vector<model::Slot> slots;
  slots.reserve(req->Slots.size());
  for (const auto& e : req->Slots) {
    model::Slot s;
    s.ID = v1rules::slotID(group.ID, e.Row, e.Col, e.RowSpan, e.ColSpan, e.ContentID, e.PlaylistID);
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
  constexpr FailureTexts kSaveFailed{.unavailable = kStoreUnavailable, .other = "could not save layout"};
  auto refusal = domainCall(w, kSaveFailed, [&] { return validateSlots(*store_, tenantID, slots, group); });
  if (!refusal) return;
  if (*refusal) return refuse(w, RefusalKind::BadInput, **refusal);
  auto saved = store::attempt([&] { store_->ReplaceSlots(tenantID, group.ID, slots); });
  if (storeFailed(w, saved, kSaveFailed)) return;

  // With a layout the slots decide what the group's screens play, so the
  // organisation's group assignments go; the layout is not saved whole
  // until they have gone.
  auto assigned = store::attempt([&] { return store_->ListAssignmentsForTarget("group", group.ID); });
  if (storeFailed(w, assigned, kSaveFailed)) return;
  for (const auto& a : assigned.value) {
    if (a.OrgID != tenantID) continue;
    auto deleted = store::attempt([&] { store_->DeleteAssignment(a.ID); });
    // One removed meanwhile is gone all the same.
    if (store::failed(deleted.kind)) return answerStoreFailure(w, deleted.kind, kSaveFailed);
  }
  v1rules::recordToldWinners(*store_, now_, tenantID, pushReloadForTarget(*store_, *hub_, tenantID, "group", group.ID));

  json::Value list = json::Value::array();
  for (const auto& s : slots) list.push_back(json::Value(s));
  json::Value out = json::Value::object();
  out["slots"] = std::move(list);
  writeJSON(w, 200, out);
}

}  // namespace velora::api::v1
