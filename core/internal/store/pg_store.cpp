// PGStore: opening, tenants, API keys, screens, zones, groups and slots,
// content and playlists.
#include "store/pg_store.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <spdlog/spdlog.h>

#include "pg/pg.hpp"
#include "pg/prepared.hpp"
#include "store/pg_store_util.hpp"
#include "text/text.hpp"

namespace velora::store {

using namespace pgutil;
using model::Instant;

// Opens the pool, pings the database and brings its schema up to date before a store exists, so no
// store method can run ahead of the migrations. An exception on the way leaves the caller without
// a store.
std::shared_ptr<PGStore> NewPostgresStore(const std::string& databaseURL, const MigrationFolder& migrations,
                                          const pg::PoolOptions& options) {
  auto db = pg::Pool::open(databaseURL, options);
  db->ping();
  // A newer build's migrations are no reason to refuse: during a rolling
  // upgrade old and new processes run on one database. They are named, as
  // this build does not know what they changed.
  if (auto unknown = runMigrations(*db, migrations); !unknown.empty()) {
    std::string versions;
    // The separator goes before every version but the first: 41 and 42 are logged as "41, 42".
    for (auto v : unknown) versions += (versions.empty() ? "" : ", ") + std::to_string(v);
    spdlog::warn("store: the database holds migrations this build does not know: {} (applied by a newer build?); "
                 "this build serves on with the schema it knows",
                 versions);
  }
  return std::make_shared<PGStore>(db);
}

// ---- tenants and API keys ----

void PGStore::CreateTenant(const model::Tenant& t) {
  // Creating a tenant again under the same ID only renames it; the stored created_at stays, as the
  // conflict update does not mention it.
  db_->exec(
      "INSERT INTO tenants (id, name, created_at) VALUES ($1, $2, $3) "
      "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name",
      {t.ID, t.Name, t.CreatedAt});
}

namespace {
// Fields are read by column name, so the order of a SELECT list does not matter, but every column
// named here must be in it.
model::Tenant scanTenant(const pg::Row& r) {
  return {.ID = r.get<std::string>("id"), .Name = r.get<std::string>("name"), .CreatedAt = r.get<Instant>("created_at")};
}
}  // namespace

// single throws NotFound when there is no row. The other getters that go through it report a
// missing row in the same way.
model::Tenant PGStore::GetTenant(const std::string& id) {
  auto r = db_->exec("SELECT id, name, created_at FROM tenants WHERE id = $1", {id});
  return scanTenant(single(r));
}

List<model::Tenant> PGStore::ListTenants() {
  return listOf<model::Tenant>(db_->exec("SELECT id, name, created_at FROM tenants ORDER BY id"), scanTenant);
}

// False means "not known to be empty": either a tenant exists or the question could not be
// answered. Only a true may be taken as leave to fill the database.
bool PGStore::IsEmpty() {
  try {
    // The expression has no alias, and PostgreSQL names such a column "exists".
    return !db_->exec("SELECT EXISTS(SELECT 1 FROM tenants)")[0].get<bool>("exists");
  } catch (const std::exception& e) {
    // Answering "empty" here would let start-up seed over existing data.
    spdlog::error("store: checking whether any tenant exists: {}", e.what());
    return false;
  }
}

// The key itself is the conflict target, so storing a known key again replaces its tenant, role
// and label in place.
void PGStore::CreateAPIKey(const model::APIKey& k) {
  db_->exec(
      "INSERT INTO api_keys (key, tenant_id, role, label) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (key) DO UPDATE SET tenant_id = EXCLUDED.tenant_id, role = EXCLUDED.role, label = EXCLUDED.label",
      {k.Key, k.TenantID, k.Role, k.Label});
}

model::APIKey PGStore::GetAPIKey(const std::string& key) {
  auto r = db_->exec("SELECT key, tenant_id, role, label FROM api_keys WHERE key = $1", {key});
  auto row = single(r);
  return {.Key = row.get<std::string>("key"),
          .TenantID = row.get<std::string>("tenant_id"),
          .Role = row.get<std::string>("role"),
          .Label = row.get<std::string>("label")};
}

// ---- screens ----

namespace {

// This list is both what the queries select and what UpsertNode inserts, and its order is that of
// the placeholders $1 to $33 there. A new column therefore has to be added here, to the
// placeholders, the conflict update and the values of UpsertNode, and to scanNode.
constexpr const char* nodeColumns =
    "id, tenant_id, key, name, role, zone_id, platform, app_version, config, enabled, created_at, last_seen, "
    "online, current_item_id, manifest_version, capabilities, device_id, location_id, claim_token, "
    "claim_token_expires_at, fallback_code, status, manufacturer, serial, resolution, tags, os_version, "
    "orientation, ip, mac, group_id, group_row, group_col";

// The condition is pasted into the SQL as it stands, so it must be a literal of this file; values
// go in as parameters.
std::string selectNodes(const char* where) { return std::string("SELECT ") + nodeColumns + " FROM nodes " + where; }

// Reads a row selected with nodeColumns. The six columns that UpsertNode may write as NULL
// (last_seen, location_id, claim_token, claim_token_expires_at, fallback_code, group_id) go
// through textOr or instantOr; a column that becomes nullable has to change on both sides.
model::Node scanNode(const pg::Row& r) {
  model::Node n;
  n.ID = r.get<std::string>("id");
  n.TenantID = r.get<std::string>("tenant_id");
  n.Key = r.get<std::string>("key");
  n.Name = r.get<std::string>("name");
  n.Role = r.get<std::string>("role");
  n.ZoneID = r.get<std::string>("zone_id");
  n.Platform = r.get<std::string>("platform");
  n.AppVersion = r.get<std::string>("app_version");
  n.Enabled = r.get<bool>("enabled");
  n.CreatedAt = r.get<Instant>("created_at");
  n.LastSeen = instantOr(r, "last_seen");
  n.Online = r.get<bool>("online");
  n.CurrentItemID = r.get<std::string>("current_item_id");
  n.ManifestVersion = r.get<std::int64_t>("manifest_version");
  n.DeviceID = r.get<std::string>("device_id");
  n.LocationID = textOr(r, "location_id");
  n.ClaimToken = textOr(r, "claim_token");
  n.ClaimTokenExpiresAt = instantOr(r, "claim_token_expires_at");
  n.FallbackCode = textOr(r, "fallback_code");
  n.Status = r.get<std::string>("status");
  n.Manufacturer = r.get<std::string>("manufacturer");
  n.Serial = r.get<std::string>("serial");
  n.Resolution = r.get<std::string>("resolution");
  n.OSVersion = r.get<std::string>("os_version");
  n.Orientation = r.get<std::string>("orientation");
  n.IP = r.get<std::string>("ip");
  n.MAC = r.get<std::string>("mac");
  n.GroupID = textOr(r, "group_id");
  n.GroupRow = r.get<std::int64_t>("group_row");
  n.GroupCol = r.get<std::int64_t>("group_col");
  n.Config = readObject(r, "config");
  n.Capabilities = readObject(r, "capabilities");
  n.Tags = readList<std::string>(r, "tags");
  return n;
}

}  // namespace

namespace {

// The status reports of many screens in one statement: each screen's row
// is written only when it is enabled, holds a key and the key offered is
// that key (of its tenant, when the report names one). The keys are compared
// by their digests, so the time the comparison takes tells nothing about
// the stored key. The rows are locked in ID order before any is written, so
// that the writes of several servers, whatever order their reports came
// in, never hold each other's rows crosswise. Answers the ordinals of the
// reports written. Kept prepared, with its arrays read through subqueries
// so that the server estimates the rows the same whatever the values and
// keeps one plan for any values from the sixth write of a connection on.
// The screens' rows are looked up by the batch's IDs, so that they come from
// the index however many screens there are, and only their keys are hashed.
const pg::Prepared& nodeStatusBatch() {
  // Built once, on first use. The CTE pairs reports with rows, checks and locks them, and the
  // UPDATE then writes what is left. NULLIF and COALESCE keep a stored value where none is given:
  // with version 4 stored, a reported 0 becomes NULL and 4 stays, while 7 replaces it. An UPDATE
  // writes a row once even if two reports match it, so a batch must not name a screen twice. FOR
  // NO KEY UPDATE leaves foreign key checks against these rows free to go on.
  static const pg::Prepared statement(
      "WITH r AS MATERIALIZED (SELECT nodes.id, u.last_seen, u.current_item_id, u.ip, u.manifest_version, "
      "u.os_version, u.orientation, u.mac, u.n "
      "FROM unnest((SELECT $1::text[]), (SELECT $2::text[]), (SELECT $3::text[]), (SELECT $4::timestamptz[]), "
      "(SELECT $5::text[]), (SELECT $6::text[]), (SELECT $7::bigint[]), (SELECT $8::text[]), (SELECT $9::text[]), "
      "(SELECT $10::text[])) WITH ORDINALITY "
      "AS u(id, tenant_id, key, last_seen, current_item_id, ip, manifest_version, os_version, orientation, mac, n) "
      "JOIN nodes ON nodes.id = u.id "
      "WHERE nodes.id = ANY ((SELECT $1::text[])::text[]) "
      "AND (u.tenant_id = '' OR nodes.tenant_id = u.tenant_id) AND nodes.enabled "
      "AND nodes.key <> '' AND sha256(convert_to(nodes.key, 'UTF8')) = sha256(convert_to(u.key, 'UTF8')) "
      "ORDER BY nodes.id FOR NO KEY UPDATE OF nodes) "
      "UPDATE nodes SET online = true, last_seen = r.last_seen, current_item_id = r.current_item_id, ip = r.ip, "
      "manifest_version = COALESCE(NULLIF(r.manifest_version, 0), nodes.manifest_version), "
      "os_version = COALESCE(NULLIF(r.os_version, ''), nodes.os_version), "
      "orientation = COALESCE(NULLIF(r.orientation, ''), nodes.orientation), "
      "mac = COALESCE(NULLIF(r.mac, ''), nodes.mac) "
      "FROM r WHERE nodes.id = r.id "
      "RETURNING r.n");
  return statement;
}

// Status-report statements that may run at once, each for every report
// that came meanwhile. Each statement costs the database a round trip and a
// commit whatever its rows, so few large ones cost it least; two keep a
// second one going while the first is answered.
constexpr std::size_t kNodeStatusLanes = 2;

// Turns the reports into ten arrays in which position i belongs to report i, and answers one flag
// per report in the same order. A database error is thrown for the batch as a whole, not as a
// flag.
std::vector<bool> writeNodeStatuses(pg::Pool& db, const std::vector<const NodeStatusReport*>& reports) {
  std::vector<std::string> id, tenant, key, seen, item, ip, version, os, orientation, mac;
  // Every array gets one element per report, without exception: unnest would fill a shorter one
  // with NULLs, and a skipped element would shift all later reports by one.
  for (const NodeStatusReport* s : reports) {
    id.push_back(s->ID);
    tenant.push_back(s->TenantID);
    key.push_back(s->Key);
    seen.push_back(pg::timestampText(s->LastSeen));
    item.push_back(s->CurrentItemID);
    ip.push_back(s->IP);
    // A negative version counts as not given, too: -3 is sent as "0".
    version.push_back(std::to_string(s->ManifestVersion > 0 ? s->ManifestVersion : 0));  // 0: keep the stored one
    os.push_back(s->OSVersion);
    orientation.push_back(s->Orientation);
    mac.push_back(s->MAC);
  }
  // The arrays stand in the order of $1 to $10, which differs from the order of columns in the
  // table. Times and versions travel as text and are cast by the server.
  pg::Result r = db.exec(nodeStatusBatch().sql(),
                         {pg::textArray(id), pg::textArray(tenant), pg::textArray(key), pg::textArray(seen),
                          pg::textArray(item), pg::textArray(ip), pg::textArray(version), pg::textArray(os),
                          pg::textArray(orientation), pg::textArray(mac)});
  // The statement returns a row only for a report it wrote, so a refused one is simply left at
  // false.
  std::vector<bool> out(reports.size(), false);
  for (pg::Row row : r) {
    const auto n = row.get<std::int64_t>("n");
    // Ordinals count from 1, so n = 3 sets out[2]. The range is checked before the subtraction, so
    // an unexpected ordinal cannot write outside the vector.
    if (n >= 1 && static_cast<std::size_t>(n) <= out.size()) out[static_cast<std::size_t>(n - 1)] = true;
  }
  return out;
}

}  // namespace

// Both batchers run on the pool through their own shared pointer, copied from db_ because the
// parameter has been moved from by then; db_ must therefore be declared before them in the class.
// nodeKeyReads_ is captured by address, which ties the reader to this very object.
PGStore::PGStore(std::shared_ptr<pg::Pool> db)
    : db_(std::move(db)), countedNodes_([pool = db_, reads = &nodeKeyReads_](const std::vector<std::string>& ids) {
        std::unordered_map<std::string, CountedScreen> out;
        // Relaxed is enough, as this only counts the reads and orders no other memory.
        reads->fetch_add(1, std::memory_order_relaxed);
        // Row and counter come from one statement and so from one snapshot: the counter cannot be
        // newer or older than the row beside it. A tenant without an epoch row counts as 0.
        pg::Result r = pool->exec(
            std::string("SELECT ") + nodeColumns +
                ", COALESCE((SELECT e.n FROM node_manifest_epoch e WHERE e.tenant_id = nodes.tenant_id), 0) "
                "AS manifest_counter FROM nodes WHERE id = ANY($1::text[])",
            {pg::textArray(text::storableOnly(ids))});
        for (pg::Row row : r) {
          CountedScreen n{scanNode(row), row.get<std::int64_t>("manifest_counter")};
          // The ID is copied out before emplace, because the node that contains it is moved in the
          // same call.
          std::string id = n.node.ID;
          out.emplace(std::move(id), std::move(n));
        }
        // An ID without a row has no entry here, and GetNodeCounted answers NotFound for it.
        return out;
      }),
      nodeStatusWrites_([pool = db_](const std::vector<const NodeStatusReport*>& reports) {
        return writeNodeStatuses(*pool, reports);
      }, 256, kNodeStatusLanes) {}

// Writes the whole screen: on a known ID every column is replaced except created_at, which keeps
// its first value. A caller that wants to change one field has to start from the stored node, or
// the others are overwritten with whatever it passes.
void PGStore::UpsertNode(const model::Node& n) {
  pg::Json config = objectJSON(n.Config);
  pg::Json capabilities = objectJSON(n.Capabilities);
  pg::Json tags = listJSON(n.Tags);
  // The values follow nodeColumns by position, for example config as $9, capabilities as $16 and
  // tags as $26. Two neighbouring strings swapped in the list would be stored under each other's
  // columns without an error.
  db_->exec(std::string("INSERT INTO nodes (") + nodeColumns +
                ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, "
                "$20, $21, $22, $23, $24, $25, $26, $27, $28, $29, $30, $31, $32, $33) "
                "ON CONFLICT (id) DO UPDATE SET tenant_id = EXCLUDED.tenant_id, key = EXCLUDED.key, "
                "name = EXCLUDED.name, role = EXCLUDED.role, zone_id = EXCLUDED.zone_id, "
                "platform = EXCLUDED.platform, app_version = EXCLUDED.app_version, config = EXCLUDED.config, "
                "enabled = EXCLUDED.enabled, last_seen = EXCLUDED.last_seen, online = EXCLUDED.online, "
                "current_item_id = EXCLUDED.current_item_id, manifest_version = EXCLUDED.manifest_version, "
                "capabilities = EXCLUDED.capabilities, device_id = EXCLUDED.device_id, "
                "location_id = EXCLUDED.location_id, claim_token = EXCLUDED.claim_token, "
                "claim_token_expires_at = EXCLUDED.claim_token_expires_at, fallback_code = EXCLUDED.fallback_code, "
                "status = EXCLUDED.status, manufacturer = EXCLUDED.manufacturer, serial = EXCLUDED.serial, "
                "resolution = EXCLUDED.resolution, tags = EXCLUDED.tags, os_version = EXCLUDED.os_version, "
                "orientation = EXCLUDED.orientation, ip = EXCLUDED.ip, mac = EXCLUDED.mac, "
                "group_id = EXCLUDED.group_id, group_row = EXCLUDED.group_row, group_col = EXCLUDED.group_col",
            {n.ID,
             n.TenantID,
             n.Key,
             n.Name,
             n.Role,
             n.ZoneID,
             n.Platform,
             n.AppVersion,
             config,
             n.Enabled,
             n.CreatedAt,
             nullIfZero(n.LastSeen),
             n.Online,
             n.CurrentItemID,
             n.ManifestVersion,
             capabilities,
             n.DeviceID,
             nullIfEmpty(n.LocationID),
             nullIfEmpty(n.ClaimToken),
             nullIfZero(n.ClaimTokenExpiresAt),
             nullIfEmpty(n.FallbackCode),
             n.Status,
             n.Manufacturer,
             n.Serial,
             n.Resolution,
             tags,
             n.OSVersion,
             n.Orientation,
             n.IP,
             n.MAC,
             nullIfEmpty(n.GroupID),
             n.GroupRow,
             n.GroupCol});
  // Comes after the write: rows read again before it would still be the old ones. If the write
  // throws, the held rows are left alone.
  screenChangedHere(n.ID, n.TenantID);
}

// Waits until the batch that carries this report is answered. False means refused (empty ID or
// key, no such screen, another tenant, disabled, wrong key) without saying which; a database
// failure is thrown instead.
bool PGStore::RecordNodeStatus(const NodeStatusReport& s) {
  if (s.ID.empty() || s.Key.empty()) return false;
  // The screen's ID is the key of the write, which lets the batcher tell apart reports of the same
  // screen.
  return nodeStatusWrites_.write(s.ID, s);
}

// The form that does not wait. A false return means that nothing was queued and done is not
// called; after true, the outcome reaches the caller through done alone.
bool PGStore::PostNodeStatus(NodeStatusReport s, NodeStatusDone done) {
  if (s.ID.empty() || s.Key.empty()) return false;
  // Copied in a statement of its own because s is moved in the call below, and the order in which
  // a call's arguments are evaluated is not fixed.
  std::string key = s.ID;
  nodeStatusWrites_.post(std::move(key), std::move(s),
                         [done = std::move(done)](pg::BatchedWrites<NodeStatusReport, bool>::Answer a) {
                           // Without a value the flag is false, just as for a refusal, so done has
                           // to look at the error to tell a failed write from a refused one.
                           done(a.value.value_or(false), a.error);
                         });
  return true;
}

// The tenant is part of the condition, so another tenant's screen gives the same NotFound as one
// that does not exist.
model::Node PGStore::GetNode(const std::string& tenantID, const std::string& id) {
  return scanNode(single(db_->exec(selectNodes("WHERE tenant_id = $1 AND id = $2"), {tenantID, id})));
}

model::Node PGStore::GetNodeByDeviceID(const std::string& deviceID) {
  // Screens without a device ID all share the empty one; none of them is the
  // screen of "no device".
  if (deviceID.empty()) throw NotFound();
  return scanNode(single(db_->exec(selectNodes("WHERE device_id = $1"), {deviceID})));
}

// No guard against an empty token is needed for rows stored by UpsertNode: it writes an empty
// token as NULL, and NULL equals nothing in SQL.
model::Node PGStore::GetNodeByClaimToken(const std::string& token) {
  return scanNode(single(db_->exec(selectNodes("WHERE claim_token = $1"), {token})));
}

// Answers a screen together with its tenant's manifest counter, from the held rows when it can and
// otherwise through the batched read, after which the row is held for later calls. An empty
// tenantID accepts a screen of any tenant.
Store::CountedNode PGStore::GetNodeCounted(const std::string& tenantID, const std::string& id) {
  auto held = heldNodes_->find(id);
  if (!held) {
    // Taken before the read and handed to keep afterwards, so that a change announced while the
    // read was under way can still be noticed. A mark taken after the read would hide it.
    const std::uint64_t mark = heldNodes_->mark();
    std::optional<CountedScreen> n = countedNodes_.get(id);
    if (!n) throw NotFound();
    // An unclaimed screen has no tenant whose counter tells of its changes.
    if (n->node.TenantID.empty()) {
      // Such a screen matches only a caller that names no tenant, and it is returned without being
      // held, so every call for it goes to the database.
      if (!tenantID.empty()) throw NotFound();
      return CountedNode{std::move(n->node), n->counter};
    }
    // The order matters: keep is given the value while it is whole, and only then is it moved into
    // the pointer that this call answers from.
    heldNodes_->keep(n->node.ID, n->node.TenantID, *n, mark);
    held = std::make_shared<const CountedScreen>(std::move(*n));
  }
  // Checked on every call, after the lookup, because a held row is found by ID alone, whichever
  // tenant's call brought it in.
  if (!tenantID.empty() && held->node.TenantID != tenantID) throw NotFound();
  return CountedNode{held->node, held->counter};
}

void PGStore::ManifestsChangedHere(const std::string& tenantID) { heldNodes_->changed(tenantID); }

// Looks only at what is held and never asks the database. A null therefore means "not held" or
// "another tenant's", not that the screen does not exist; GetNodeCounted is the call that can
// tell.
std::shared_ptr<const CountedScreen> PGStore::HeldNodeCounted(const std::string& tenantID,
                                                              const std::string& id) const {
  auto held = heldNodes_->find(id);
  if (!held || (!tenantID.empty() && held->node.TenantID != tenantID)) return nullptr;
  return held;
}

// Looks in all tenants, so a caller that acts for one tenant has to compare TenantID itself or use
// GetNode.
model::Node PGStore::GetNodeByID(const std::string& id) {
  return scanNode(single(db_->exec(selectNodes("WHERE id = $1"), {id})));
}

List<model::Node> PGStore::ListNodes(const std::string& tenantID) {
  return listOf<model::Node>(db_->exec(selectNodes("WHERE tenant_id = $1 ORDER BY id"), {tenantID}), scanNode);
}

// The former tenant is not used. n must already carry the new one, and it is stored whole, as in
// UpsertNode, which also has the held rows of both tenants read again.
void PGStore::MoveNode(const std::string&, const model::Node& n) {
  // The ID is the row's key: the one write moves the row to its new tenant.
  UpsertNode(n);
}

// A missing screen, or one of another tenant, is no error. The held rows are marked as changed in
// either case.
void PGStore::DeleteNode(const std::string& tenantID, const std::string& id) {
  db_->exec("DELETE FROM nodes WHERE tenant_id = $1 AND id = $2", {tenantID, id});
  screenChangedHere(id, tenantID);
}

// A screen's own row written here: the rows held for its tenants (the one
// it had when held, and its own now) are read again at once, so that a key
// replaced or a screen revoked here is refused before the feed tells of it.
void PGStore::screenChangedHere(const std::string& id, const std::string& tenantID) {
  // The row may still be held under the tenant it has just left. For a screen held under t1 and
  // now written under t2, this line covers t1 and the next one t2; without a move the same tenant
  // is marked twice, which costs little.
  if (auto held = heldNodes_->find(id)) heldNodes_->changed(held->node.TenantID);
  // Screens without a tenant are not held by GetNodeCounted, so there is nothing to mark for them.
  if (!tenantID.empty()) heldNodes_->changed(tenantID);
}

// The comparison is strict, so a token that expires exactly at the given time stays. A NULL expiry
// stays as well, since comparing it yields NULL and not true.
std::size_t PGStore::RemoveExpiredUnclaimedNodes(timeutil::Instant before) {
  pg::Result r = db_->exec(
      "DELETE FROM nodes WHERE tenant_id = '' AND status = 'unclaimed' AND claim_token_expires_at < $1", {before});
  return static_cast<std::size_t>(r.rowsAffected());
}

// ---- zones ----

namespace {

// Used for the select, the insert and the RETURNING of PublishZone. Its order is that of $1 to $9
// in UpsertZone.
constexpr const char* zoneColumns =
    "id, tenant_id, name, active_playlist_id, manifest_version, room, bookings, location_id, type";

std::string selectZones(const char* where) { return std::string("SELECT ") + zoneColumns + " FROM zones " + where; }

model::Zone scanZone(const pg::Row& r) {
  model::Zone z;
  z.ID = r.get<std::string>("id");
  z.TenantID = r.get<std::string>("tenant_id");
  z.Name = r.get<std::string>("name");
  z.ActivePlaylistID = r.get<std::string>("active_playlist_id");
  z.ManifestVersion = r.get<std::int64_t>("manifest_version");
  // Both an SQL NULL and a stored JSON null leave z.Room unset, so callers see one kind of "no
  // room".
  if (auto room = readJSON(r, "room"); room && !room->is_null()) {
    model::Room decoded;
    json::readValue(*room, decoded);
    z.Room = decoded;
  }
  z.Bookings = readList<model::Booking>(r, "bookings");
  z.LocationID = textOr(r, "location_id");
  z.Type = r.get<std::string>("type");
  return z;
}

}  // namespace

// Inserts a zone or replaces the tenant's own one. An empty type is stored as "other", so a zone
// read back may differ in this from the one passed in.
void PGStore::UpsertZone(const model::Zone& z) {
  std::optional<pg::Json> room;
  // Left unset when the zone has no room, which stores an SQL NULL and not an empty object.
  if (z.Room) room = pg::Json{json::encode(json::Value(*z.Room))};
  pg::Json bookings = listJSON(z.Bookings);
  // The conflict update only applies to the tenant's own zone: an ID that
  // another tenant's zone holds is refused instead of moving that zone.
  auto r = db_->exec(std::string("INSERT INTO zones (") + zoneColumns +
                         ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
                         "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, "
                         "active_playlist_id = EXCLUDED.active_playlist_id, "
                         "manifest_version = EXCLUDED.manifest_version, room = EXCLUDED.room, "
                         "bookings = EXCLUDED.bookings, location_id = EXCLUDED.location_id, type = EXCLUDED.type "
                         "WHERE zones.tenant_id = EXCLUDED.tenant_id",
                     {z.ID, z.TenantID, z.Name, z.ActivePlaylistID, z.ManifestVersion, room, bookings,
                      nullIfEmpty(z.LocationID), z.Type.empty() ? std::string("other") : z.Type});
  // An insert or an update of the tenant's own zone affects one row. Zero is left only for an ID
  // held by another tenant, where the WHERE of the conflict update did not match.
  if (r.rowsAffected() == 0) throw AlreadyExists();
}

// Sets the playlist and raises the version in one statement, answering the zone as it stands
// afterwards. From version 7, two publishes at once return 8 and 9, never 8 twice. A zone the
// tenant does not have gives NotFound, and nothing is written.
model::Zone PGStore::PublishZone(const std::string& tenantID, const std::string& zoneID,
                                 const std::string& playlistID) {
  // The version is raised on the row itself, so concurrent publishes queue
  // on its lock and each reads the one before it.
  return scanZone(single(db_->exec(std::string("UPDATE zones SET active_playlist_id = $3, "
                                               "manifest_version = manifest_version + 1 "
                                               "WHERE tenant_id = $1 AND id = $2 RETURNING ") +
                                       zoneColumns,
                                   {tenantID, zoneID, playlistID})));
}

// Throws NotFound for a missing zone and for another tenant's zone alike.
model::Zone PGStore::GetZone(const std::string& tenantID, const std::string& id) {
  return scanZone(single(db_->exec(selectZones("WHERE tenant_id = $1 AND id = $2"), {tenantID, id})));
}

List<model::Zone> PGStore::ListZones(const std::string& tenantID) {
  return listOf<model::Zone>(db_->exec(selectZones("WHERE tenant_id = $1 ORDER BY id"), {tenantID}), scanZone);
}

// Deleting a zone that is not there is no error, as the number of rows is not looked at.
void PGStore::DeleteZone(const std::string& tenantID, const std::string& id) {
  db_->exec("DELETE FROM zones WHERE tenant_id = $1 AND id = $2", {tenantID, id});
}

// ---- the schedule ticker's record ----

std::vector<std::string> PGStore::RecordScheduleWinners(const std::vector<ScheduleWinner>& winners) {
  // An empty list is answered without opening a transaction.
  if (winners.empty()) return {};
  // The screens' rows are locked in ID order (so two recorders never wait on
  // each other in a circle) and compared under the lock: of two recorders
  // with the same change, the second finds it recorded.
  std::map<std::string, const ScheduleWinner*> given;
  // If a screen is listed twice, its last winner counts. The map also sorts the IDs, and its
  // pointers lead into winners, which outlives them.
  for (const auto& w : winners) given[w.ScreenID] = &w;
  std::vector<std::string> ids;
  ids.reserve(given.size());
  for (const auto& [id, w] : given) ids.push_back(id);

  pg::Tx tx = db_->begin();
  // Only rows that exist can be locked. A screen without one is not covered by this lock, which is
  // why the insert below has to allow for a conflict.
  auto held = tx.exec(
      "SELECT screen_id, winner FROM schedule_winners WHERE screen_id = ANY($1::text[]) "
      "ORDER BY screen_id FOR UPDATE",
      {pg::textArray(ids)});
  std::map<std::string, std::string> recorded;
  for (pg::Row r : held) recorded.emplace(r.get<std::string>("screen_id"), r.get<std::string>("winner"));

  std::vector<std::string> changedIDs, changedWinners, newIDs, newTenants, newWinners;
  // Three outcomes: with A recorded, a given A writes nothing, a given B is a change, and a screen
  // with no record at all is new. New screens are stored but not answered as changed.
  for (const auto& [id, w] : given) {
    auto it = recorded.find(id);
    if (it == recorded.end()) {
      newIDs.push_back(id);
      newTenants.push_back(w->TenantID);
      newWinners.push_back(w->AssignmentID);
    } else if (it->second != w->AssignmentID) {
      changedIDs.push_back(id);
      changedWinners.push_back(w->AssignmentID);
    }
  }
  if (!changedIDs.empty()) {
    // The IDs come from a map and are therefore distinct, so each row finds exactly one new
    // winner.
    tx.exec(
        "UPDATE schedule_winners w SET winner = c.winner FROM unnest($1::text[], $2::text[]) AS c(screen_id, winner) "
        "WHERE w.screen_id = c.screen_id",
        {pg::textArray(changedIDs), pg::textArray(changedWinners)});
  }
  // A screen another recorder adds meanwhile keeps that one's winner: both
  // saw it for the first time.
  if (!newIDs.empty()) {
    tx.exec(
        "INSERT INTO schedule_winners (screen_id, tenant_id, winner) "
        "SELECT * FROM unnest($1::text[], $2::text[], $3::text[]) ON CONFLICT (screen_id) DO NOTHING",
        {pg::textArray(newIDs), pg::textArray(newTenants), pg::textArray(newWinners)});
  }
  // Committed before the answer is built, so a screen is reported as changed only once its new
  // winner is stored.
  tx.commit();

  std::vector<std::string> changed;
  // Gives the changed screens in the caller's order, each once: erase returns 1 for the first
  // mention and 0 for a repeated one. With s1 and s2 changed, the list s2, s1, s2 answers s2, s1.
  std::set<std::string> isChanged(changedIDs.begin(), changedIDs.end());
  for (const auto& w : winners)
    if (isChanged.erase(w.ScreenID)) changed.push_back(w.ScreenID);
  return changed;
}

// An std::nullopt means that the screen has no record at all. This differs from a recorded empty
// winner, which comes back as an empty string.
std::optional<std::string> PGStore::RecordedScheduleWinner(const std::string& screenID) {
  auto r = db_->exec("SELECT winner FROM schedule_winners WHERE screen_id = $1", {screenID});
  if (r.empty()) return std::nullopt;
  return r[0].get<std::string>("winner");
}

// ---- groups and slots ----

namespace {

model::Group scanGroup(const pg::Row& r) {
  return {.ID = r.get<std::string>("id"),
          .TenantID = r.get<std::string>("tenant_id"),
          .Name = r.get<std::string>("name"),
          .Rows = r.get<std::int64_t>("grid_rows"),
          .Cols = r.get<std::int64_t>("grid_cols"),
          .CreatedAt = r.get<Instant>("created_at")};
}

// A slot without content or playlist has NULL there and is read as an empty string, the reverse of
// the NULLIF in ReplaceSlots.
model::Slot scanSlot(const pg::Row& r) {
  return {.ID = r.get<std::string>("id"),
          .TenantID = r.get<std::string>("tenant_id"),
          .GroupID = r.get<std::string>("group_id"),
          .Row = r.get<std::int64_t>("row_pos"),
          .Col = r.get<std::int64_t>("col_pos"),
          .RowSpan = r.get<std::int64_t>("row_span"),
          .ColSpan = r.get<std::int64_t>("col_span"),
          .ContentID = textOr(r, "content_id"),
          .PlaylistID = textOr(r, "playlist_id"),
          .CreatedAt = r.get<Instant>("created_at")};
}

}  // namespace

// Saving a known group again replaces its name and grid size and keeps its created_at.
void PGStore::UpsertGroup(const model::Group& g) {
  db_->exec(
      "INSERT INTO groups (id, tenant_id, name, grid_rows, grid_cols, created_at) VALUES ($1, $2, $3, $4, $5, $6) "
      "ON CONFLICT (id) DO UPDATE SET tenant_id = EXCLUDED.tenant_id, name = EXCLUDED.name, "
      "grid_rows = EXCLUDED.grid_rows, grid_cols = EXCLUDED.grid_cols",
      {g.ID, g.TenantID, g.Name, g.Rows, g.Cols, g.CreatedAt});
}

model::Group PGStore::GetGroup(const std::string& tenantID, const std::string& id) {
  return scanGroup(single(db_->exec(
      "SELECT id, tenant_id, name, grid_rows, grid_cols, created_at FROM groups WHERE tenant_id = $1 AND id = $2",
      {tenantID, id})));
}

List<model::Group> PGStore::ListGroups(const std::string& tenantID) {
  return listOf<model::Group>(
      db_->exec("SELECT id, tenant_id, name, grid_rows, grid_cols, created_at FROM groups WHERE tenant_id = $1 "
                "ORDER BY id",
                {tenantID}),
      scanGroup);
}

// A group that is not there is passed over without an error.
void PGStore::DeleteGroup(const std::string& tenantID, const std::string& id) {
  db_->exec("DELETE FROM groups WHERE tenant_id = $1 AND id = $2", {tenantID, id});
}

// Ordered by row, then column, so a layout is listed from top to bottom and left to right. An
// unknown group gives an empty list, not an error.
List<model::Slot> PGStore::ListSlots(const std::string& tenantID, const std::string& groupID) {
  return listOf<model::Slot>(
      db_->exec("SELECT id, tenant_id, group_id, row_pos, col_pos, row_span, col_span, content_id, playlist_id, "
                "created_at FROM group_slots WHERE tenant_id = $1 AND group_id = $2 ORDER BY row_pos, col_pos",
                {tenantID, groupID}),
      scanSlot);
}

// Replaces the whole layout in one transaction, so other readers see either the old slots or the
// new ones. The rows are stored under the tenant and group passed here; those in the slots
// themselves are not read.
void PGStore::ReplaceSlots(const std::string& tenantID, const std::string& groupID,
                           const std::vector<model::Slot>& slots) {
  pg::Tx tx = db_->begin();
  // Saves of one group's layout take turns: a second save of the same layout
  // then finds the first one's rows and replaces them.
  tx.exec("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {"group_slots|" + tenantID + "|" + groupID});
  tx.exec("DELETE FROM group_slots WHERE tenant_id = $1 AND group_id = $2", {tenantID, groupID});
  // An empty layout is valid and just clears the group. The commit is needed here too, or the
  // deletion would be lost.
  if (slots.empty()) {
    tx.commit();
    return;
  }
  // Every row in one statement, each column one array, so a large layout
  // costs one round trip and one plan.
  std::vector<std::string> ids, contents, playlists, created;
  std::vector<std::string> rows, cols, rowSpans, colSpans;
  for (auto* v : {&ids, &contents, &playlists, &created, &rows, &cols, &rowSpans, &colSpans}) v->reserve(slots.size());
  for (const auto& s : slots) {
    ids.push_back(s.ID);
    contents.push_back(s.ContentID);  // empty: none (NULL)
    playlists.push_back(s.PlaylistID);
    created.push_back(pg::timestampText(s.CreatedAt));
    // Numbers are sent as text and cast to integer by the server. One that does not fit in 32 bits
    // fails the insert, and as nothing is committed then, the previous layout stays.
    rows.push_back(std::to_string(s.Row));
    cols.push_back(std::to_string(s.Col));
    rowSpans.push_back(std::to_string(s.RowSpan));
    colSpans.push_back(std::to_string(s.ColSpan));
  }
  // Row i is made of element i of each array, so all eight must be equally long. The values must
  // follow the alias list u(id, r, c, rs, cs, content, playlist, at), which is not the order in
  // which the vectors are declared above.
  tx.exec(
      "INSERT INTO group_slots (id, tenant_id, group_id, row_pos, col_pos, row_span, col_span, content_id, "
      "playlist_id, created_at) "
      "SELECT u.id, $1, $2, u.r, u.c, u.rs, u.cs, NULLIF(u.content, ''), NULLIF(u.playlist, ''), u.at "
      "FROM unnest($3::text[], $4::integer[], $5::integer[], $6::integer[], $7::integer[], $8::text[], $9::text[], "
      "$10::timestamptz[]) AS u(id, r, c, rs, cs, content, playlist, at)",
      {tenantID, groupID, pg::textArray(ids), pg::textArray(rows), pg::textArray(cols), pg::textArray(rowSpans),
       pg::textArray(colSpans), pg::textArray(contents), pg::textArray(playlists), pg::textArray(created)});
  tx.commit();
}

// ---- content ----

namespace {

// Serves the select and the insert; its order is that of $1 to $13 in AddContent.
constexpr const char* contentColumns =
    "id, tenant_id, name, type, mime, url, checksum, bytes, duration_sec, created_at, tags, moderation_status, "
    "moderation_note";

std::string selectContent(const char* where) {
  return std::string("SELECT ") + contentColumns + " FROM content " + where;
}

model::Content scanContent(const pg::Row& r) {
  model::Content c;
  c.ID = r.get<std::string>("id");
  c.TenantID = r.get<std::string>("tenant_id");
  c.Name = r.get<std::string>("name");
  c.Type = r.get<std::string>("type");
  c.Mime = r.get<std::string>("mime");
  c.URL = r.get<std::string>("url");
  c.Checksum = r.get<std::string>("checksum");
  c.Bytes = r.get<std::int64_t>("bytes");
  c.DurationSec = r.get<double>("duration_sec");
  c.CreatedAt = r.get<Instant>("created_at");
  c.Tags = readList<std::string>(r, "tags");
  c.ModerationStatus = r.get<std::string>("moderation_status");
  c.ModerationNote = r.get<std::string>("moderation_note");
  return c;
}

}  // namespace

// Stores new content or replaces what has this ID, except for its created_at, which stays as first
// stored. An empty moderation status is written as "approved", also when it replaces another
// status.
void PGStore::AddContent(const model::Content& c) {
  db_->exec(std::string("INSERT INTO content (") + contentColumns +
                ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) "
                "ON CONFLICT (id) DO UPDATE SET tenant_id = EXCLUDED.tenant_id, name = EXCLUDED.name, "
                "type = EXCLUDED.type, mime = EXCLUDED.mime, url = EXCLUDED.url, checksum = EXCLUDED.checksum, "
                "bytes = EXCLUDED.bytes, duration_sec = EXCLUDED.duration_sec, tags = EXCLUDED.tags, "
                "moderation_status = EXCLUDED.moderation_status, moderation_note = EXCLUDED.moderation_note",
            {c.ID, c.TenantID, c.Name, c.Type, c.Mime, c.URL, c.Checksum, c.Bytes, c.DurationSec, c.CreatedAt,
             listJSON(c.Tags), c.ModerationStatus.empty() ? std::string("approved") : c.ModerationStatus,
             c.ModerationNote});
}

model::Content PGStore::GetContent(const std::string& tenantID, const std::string& id) {
  return scanContent(single(db_->exec(selectContent("WHERE tenant_id = $1 AND id = $2"), {tenantID, id})));
}

// Newest first. The ID settles the order of items created at the same instant, so repeated calls
// list them alike.
List<model::Content> PGStore::ListContent(const std::string& tenantID) {
  return listOf<model::Content>(
      db_->exec(selectContent("WHERE tenant_id = $1 ORDER BY created_at DESC, id"), {tenantID}), scanContent);
}

// Content that is not there, or belongs to another tenant, is passed over silently.
void PGStore::DeleteContent(const std::string& tenantID, const std::string& id) {
  db_->exec("DELETE FROM content WHERE tenant_id = $1 AND id = $2", {tenantID, id});
}

// ---- playlists ----

namespace {

// Its order is that of $1 to $7 in SavePlaylist.
constexpr const char* playlistColumns = "id, tenant_id, name, zone_id, items, created_at, updated_at";

model::Playlist scanPlaylist(const pg::Row& r) {
  model::Playlist p;
  p.ID = r.get<std::string>("id");
  p.TenantID = r.get<std::string>("tenant_id");
  p.Name = r.get<std::string>("name");
  p.ZoneID = r.get<std::string>("zone_id");
  p.Items = readList<model::PlaylistItem>(r, "items");
  p.CreatedAt = r.get<Instant>("created_at");
  p.UpdatedAt = r.get<Instant>("updated_at");
  return p;
}

}  // namespace

// The items are kept in the playlist's own row as one JSON list, so a save replaces all of them
// and cannot add a single one. An existing playlist keeps its created_at, while updated_at is
// taken from p and not from the database's clock.
void PGStore::SavePlaylist(const model::Playlist& p) {
  db_->exec(std::string("INSERT INTO playlists (") + playlistColumns +
                ") VALUES ($1, $2, $3, $4, $5, $6, $7) "
                "ON CONFLICT (id) DO UPDATE SET tenant_id = EXCLUDED.tenant_id, name = EXCLUDED.name, "
                "zone_id = EXCLUDED.zone_id, items = EXCLUDED.items, updated_at = EXCLUDED.updated_at",
            {p.ID, p.TenantID, p.Name, p.ZoneID, listJSON(p.Items), p.CreatedAt, p.UpdatedAt});
}

// The tenant is part of the lookup, so another tenant's playlist is reported as not found.
model::Playlist PGStore::GetPlaylist(const std::string& tenantID, const std::string& id) {
  return scanPlaylist(single(db_->exec(std::string("SELECT ") + playlistColumns +
                                           " FROM playlists WHERE tenant_id = $1 AND id = $2",
                                       {tenantID, id})));
}

// Sorted by name for display. Names may repeat, so the ID makes the order definite.
List<model::Playlist> PGStore::ListPlaylists(const std::string& tenantID) {
  return listOf<model::Playlist>(db_->exec(std::string("SELECT ") + playlistColumns +
                                               " FROM playlists WHERE tenant_id = $1 ORDER BY name, id",
                                           {tenantID}),
                                 scanPlaylist);
}

// Unlike the deletes of screens, zones, groups and content above, this one has its row count
// checked, so deleting a playlist the tenant does not have does not pass unnoticed.
void PGStore::DeletePlaylist(const std::string& tenantID, const std::string& id) {
  requireRowsAffected(db_->exec("DELETE FROM playlists WHERE tenant_id = $1 AND id = $2", {tenantID, id}));
}

}  // namespace velora::store
