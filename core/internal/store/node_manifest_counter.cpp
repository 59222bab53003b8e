/*
 * Reads the manifest change counter of the concrete store behind the interface, trying PostgreSQL
 * first and then the in-memory store; any other store gives no counter.
 */
#include "store/node_manifest_counter.hpp"

#include "store/mem_store.hpp"
#include "store/pg_store.hpp"

namespace velora::store {

std::optional<std::int64_t> nodeManifestCounter(Store& s, const std::string& tenantID) {
  if (auto* pgs = dynamic_cast<PGStore*>(&s)) {
    pg::Result r = pgs->db()->exec(
        "SELECT COALESCE((SELECT n FROM node_manifest_epoch WHERE tenant_id = $1), 0) AS n", {tenantID});
    // The COALESCE yields one row even when the tenant has no counter row, so row 0 exists and
    // reads 0.
    return r[0].get<std::int64_t>("n");
  }
  if (auto* mem = dynamic_cast<MemStore*>(&s)) return memStoreManifestCounter(*mem);
  return std::nullopt;
}

}  // namespace velora::store
