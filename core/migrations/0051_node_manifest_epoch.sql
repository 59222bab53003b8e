-- A change counter per tenant for everything a version-1 screen manifest is
-- built from: zones, screens, screen groups and their slots, content,
-- playlists, assignments and locations. Every write to those rows bumps it in
-- the writer's own transaction, so a server that cached a built manifest can
-- tell with one read whether it still holds, whichever process or tool made
-- the change. Deferred to the commit like manifest_epoch, and once per
-- transaction and tenant.
CREATE TABLE node_manifest_epoch (
    tenant_id TEXT PRIMARY KEY,
    n         BIGINT NOT NULL,
    last_tx   BIGINT NOT NULL
);

CREATE FUNCTION node_manifest_epoch_bump(tenant TEXT) RETURNS void LANGUAGE sql AS $$
    INSERT INTO node_manifest_epoch AS e (tenant_id, n, last_tx) VALUES (tenant, 1, txid_current())
    ON CONFLICT (tenant_id) DO UPDATE SET n = e.n + 1, last_tx = EXCLUDED.last_tx
    WHERE e.last_tx <> EXCLUDED.last_tx;
$$;

-- Row trigger: TG_ARGV[0] names the row's tenant column. An update that
-- moves a row to another tenant bumps both; unclaimed screens (no tenant)
-- bump nothing.
CREATE FUNCTION node_manifest_epoch_row() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    old_tenant TEXT;
    new_tenant TEXT;
BEGIN
    IF TG_OP <> 'INSERT' THEN old_tenant := to_jsonb(OLD) ->> TG_ARGV[0]; END IF;
    IF TG_OP <> 'DELETE' THEN new_tenant := to_jsonb(NEW) ->> TG_ARGV[0]; END IF;
    IF old_tenant <> '' THEN PERFORM node_manifest_epoch_bump(old_tenant); END IF;
    IF new_tenant <> '' AND new_tenant IS DISTINCT FROM old_tenant THEN
        PERFORM node_manifest_epoch_bump(new_tenant);
    END IF;
    RETURN NULL;
END;
$$;

-- A location's time zone judges the schedules of every zone placed there,
-- whichever tenant holds the zone.
CREATE FUNCTION node_manifest_epoch_location() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    loc TEXT;
BEGIN
    IF TG_OP = 'DELETE' THEN loc := OLD.id; ELSE loc := NEW.id; END IF;
    IF TG_OP <> 'INSERT' THEN PERFORM node_manifest_epoch_bump(OLD.org_id); END IF;
    IF TG_OP <> 'DELETE' THEN PERFORM node_manifest_epoch_bump(NEW.org_id); END IF;
    PERFORM node_manifest_epoch_bump(t.tenant_id) FROM (SELECT DISTINCT tenant_id FROM zones WHERE location_id = loc) t;
    RETURN NULL;
END;
$$;

CREATE CONSTRAINT TRIGGER node_manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON zones
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION node_manifest_epoch_row('tenant_id');
CREATE CONSTRAINT TRIGGER node_manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON content
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION node_manifest_epoch_row('tenant_id');
CREATE CONSTRAINT TRIGGER node_manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON playlists
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION node_manifest_epoch_row('tenant_id');
CREATE CONSTRAINT TRIGGER node_manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON groups
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION node_manifest_epoch_row('tenant_id');
CREATE CONSTRAINT TRIGGER node_manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON group_slots
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION node_manifest_epoch_row('tenant_id');
CREATE CONSTRAINT TRIGGER node_manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON assignments
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION node_manifest_epoch_row('org_id');
CREATE CONSTRAINT TRIGGER node_manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON locations
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION node_manifest_epoch_location();

-- Screens report their state all day (last seen, address, what plays); only
-- the columns a manifest or its screen's access depends on bump the counter.
CREATE CONSTRAINT TRIGGER node_manifest_epoch AFTER INSERT OR DELETE ON nodes
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION node_manifest_epoch_row('tenant_id');
CREATE CONSTRAINT TRIGGER node_manifest_epoch_change AFTER UPDATE ON nodes
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW
    WHEN (OLD.tenant_id IS DISTINCT FROM NEW.tenant_id OR OLD.zone_id IS DISTINCT FROM NEW.zone_id
          OR OLD.key IS DISTINCT FROM NEW.key OR OLD.enabled IS DISTINCT FROM NEW.enabled
          OR OLD.status IS DISTINCT FROM NEW.status OR OLD.config IS DISTINCT FROM NEW.config
          OR OLD.resolution IS DISTINCT FROM NEW.resolution OR OLD.group_id IS DISTINCT FROM NEW.group_id
          OR OLD.group_row IS DISTINCT FROM NEW.group_row OR OLD.group_col IS DISTINCT FROM NEW.group_col)
    EXECUTE FUNCTION node_manifest_epoch_row('tenant_id');
