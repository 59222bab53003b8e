-- Every bump of a tenant's version-1 manifest change counter is told on the
-- channel velora_node_manifest as well, with the tenant's ID as payload. The
-- notification goes out when the writer commits, in commit order with the
-- change feed's events, so a process that listens can keep screen rows and
-- the counter in memory and drop them on the word. An ID too long for a
-- notification is told as an empty payload: every tenant changed. Every
-- bump passes through this function (the row triggers through
-- epoch_bump_once, the location trigger directly); the notifications of one
-- transaction with the same payload are folded into one by the database.
CREATE OR REPLACE FUNCTION node_manifest_epoch_bump(tenant TEXT) RETURNS void LANGUAGE sql AS $$
    INSERT INTO node_manifest_epoch AS e (tenant_id, n, last_tx) VALUES (tenant, 1, txid_current())
    ON CONFLICT (tenant_id) DO UPDATE SET n = e.n + 1, last_tx = EXCLUDED.last_tx
    WHERE e.last_tx <> EXCLUDED.last_tx;
    SELECT pg_notify('velora_node_manifest', CASE WHEN octet_length(tenant) <= 4000 THEN tenant ELSE '' END);
$$;
