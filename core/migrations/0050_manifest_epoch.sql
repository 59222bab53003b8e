-- A change counter per organisation for everything a display manifest is
-- built from. Every write to those rows bumps it in the writer's own
-- transaction, so a server that cached a built manifest can tell with one
-- read whether it still holds, whichever process or tool made the change.
-- The triggers are deferred to the commit: a writer takes the counter's row
-- lock only after every row lock it needed, so writers of one organisation
-- queue on it for a moment but never deadlock over it; a transaction bumps
-- an organisation's counter once however many rows it wrote.
CREATE TABLE manifest_epoch (
    org_id  TEXT PRIMARY KEY,
    n       BIGINT NOT NULL,
    last_tx BIGINT NOT NULL
);

CREATE FUNCTION manifest_epoch_bump(org TEXT) RETURNS void LANGUAGE sql AS $$
    INSERT INTO manifest_epoch AS e (org_id, n, last_tx) VALUES (org, 1, txid_current())
    ON CONFLICT (org_id) DO UPDATE SET n = e.n + 1, last_tx = EXCLUDED.last_tx
    WHERE e.last_tx <> EXCLUDED.last_tx;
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

CREATE CONSTRAINT TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON organizations
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('id');
CREATE CONSTRAINT TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON site
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('org_id');
CREATE CONSTRAINT TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON zone
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('org_id');
CREATE CONSTRAINT TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON display
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('org_id');
CREATE CONSTRAINT TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON media
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('org_id');
CREATE CONSTRAINT TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON program
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('org_id');
CREATE CONSTRAINT TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON scene
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('org_id');
CREATE CONSTRAINT TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON placement
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('org_id');
CREATE CONSTRAINT TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON schedule_entry
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('org_id');
CREATE CONSTRAINT TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON schedule_occurrence
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('org_id');
CREATE CONSTRAINT TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON halvo_device
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION manifest_epoch_row('org_id');
CREATE CONSTRAINT TRIGGER manifest_epoch AFTER INSERT OR UPDATE OR DELETE ON halvo_device_zone
    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION manifest_epoch_halvo_zone();
