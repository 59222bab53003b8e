-- A change counter per organisation for everything a display manifest is
-- built from. Every write to those rows bumps it in the writer's own
-- transaction, so a server that cached a built manifest can tell with one
-- read whether it still holds, whichever process or tool made the change.
CREATE TABLE manifest_epoch (
    org_id TEXT PRIMARY KEY,
    n      BIGINT NOT NULL
);

CREATE FUNCTION manifest_epoch_bump(org TEXT) RETURNS void LANGUAGE sql AS $$
    INSERT INTO manifest_epoch AS e (org_id, n) VALUES (org, 1)
    ON CONFLICT (org_id) DO UPDATE SET n = e.n + 1;
$$;

-- Row trigger: TG_ARGV[0] names the row's organisation column. An update
-- that moves a row to another organisation bumps both.
CREATE FUNCTION manifest_epoch_row() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    old_org TEXT;
    new_org TEXT;
BEGIN
    IF TG_OP <> 'INSERT' THEN old_org := to_jsonb(OLD) ->> TG_ARGV[0]; END IF;
    IF TG_OP <> 'DELETE' THEN new_org := to_jsonb(NEW) ->> TG_ARGV[0]; END IF;
    IF old_org IS NOT NULL THEN PERFORM manifest_epoch_bump(old_org); END IF;
    IF new_org IS NOT NULL AND new_org IS DISTINCT FROM old_org THEN PERFORM manifest_epoch_bump(new_org); END IF;
    RETURN NULL;
END;
$$;

-- Relay-box zone assignments carry no organisation of their own.
CREATE FUNCTION manifest_epoch_halvo_zone() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    dev TEXT;
BEGIN
    IF TG_OP = 'DELETE' THEN dev := OLD.halvo_device_id; ELSE dev := NEW.halvo_device_id; END IF;
    PERFORM manifest_epoch_bump(org_id) FROM halvo_device WHERE id = dev;
    IF TG_OP = 'UPDATE' AND OLD.halvo_device_id IS DISTINCT FROM NEW.halvo_device_id THEN
        PERFORM manifest_epoch_bump(org_id) FROM halvo_device WHERE id = OLD.halvo_device_id;
    END IF;
    RETURN NULL;
END;
$$;

CREATE TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON organizations
    FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('id');
CREATE TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON site
    FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('org_id');
CREATE TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON zone
    FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('org_id');
CREATE TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON display
    FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('org_id');
CREATE TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON media
    FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('org_id');
CREATE TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON program
    FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('org_id');
CREATE TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON scene
    FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('org_id');
CREATE TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON placement
    FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('org_id');
CREATE TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON schedule_entry
    FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('org_id');
CREATE TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON schedule_occurrence
    FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('org_id');
CREATE TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON halvo_device
    FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('org_id');
CREATE TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON halvo_device_zone
    FOR EACH ROW EXECUTE FUNCTION manifest_epoch_halvo_zone();
