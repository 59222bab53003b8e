-- Every bump of an organisation's manifest change counter is told on the
-- channel velora_manifest as well, with the organisation's ID as payload.
-- The notification goes out when the writer commits, in commit order with
-- the change feed's events, so a process that listens can keep display rows
-- and the counter in memory and drop them on the word. An ID too long for a
-- notification is told as an empty payload: every organisation changed.
CREATE OR REPLACE FUNCTION epoch_bump_once(kind TEXT, owner TEXT) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
    setting TEXT := 'velora.' || kind || '_bumped';
    mark TEXT := txid_current()::text || '/' || owner;
BEGIN
    IF current_setting(setting, true) IS NOT DISTINCT FROM mark THEN RETURN; END IF;
    IF kind = 'manifest_epoch' THEN
        PERFORM manifest_epoch_bump(owner);
        PERFORM pg_notify('velora_manifest', CASE WHEN octet_length(owner) <= 4000 THEN owner ELSE '' END);
    ELSE
        PERFORM node_manifest_epoch_bump(owner);
    END IF;
    PERFORM set_config(setting, mark, true);
END;
$$;

-- Relay-box zone assignments bump through the same step, so they are told
-- (and counted once per transaction) like every other change.
CREATE OR REPLACE FUNCTION manifest_epoch_halvo_zone() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    dev TEXT;
BEGIN
    IF TG_OP = 'DELETE' THEN dev := OLD.halvo_device_id; ELSE dev := NEW.halvo_device_id; END IF;
    PERFORM epoch_bump_once('manifest_epoch', org_id) FROM halvo_device WHERE id = dev;
    IF TG_OP = 'UPDATE' AND OLD.halvo_device_id IS DISTINCT FROM NEW.halvo_device_id THEN
        PERFORM epoch_bump_once('manifest_epoch', org_id) FROM halvo_device WHERE id = OLD.halvo_device_id;
    END IF;
    RETURN NULL;
END;
$$;
