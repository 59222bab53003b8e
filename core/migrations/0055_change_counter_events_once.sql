-- Even when a transaction's later rows skip the counter's upsert, each of
-- them still queued a deferred trigger event, and at commit every event ran
-- the row function (a row-to-JSON conversion and a setting lookup): a save
-- of 30,000 scenes and their placements spent about half a second there.
-- The triggers now carry a WHEN condition, evaluated as the row is written,
-- that queues an event only for the first row of an owner in the
-- transaction; the event still runs at commit, so writers keep taking the
-- counter's row lock after every other lock they need. The mark is
-- transaction-local like the bump's own: a rolled-back savepoint drops it
-- together with the events queued under it, and the next row queues again.
CREATE FUNCTION epoch_queue_once(kind TEXT, owner TEXT) RETURNS boolean LANGUAGE plpgsql AS $$
DECLARE
    setting TEXT := 'velora.' || kind || '_queued';
    mark TEXT := txid_current()::text || '/' || coalesce(owner, '');
BEGIN
    IF current_setting(setting, true) IS NOT DISTINCT FROM mark THEN RETURN false; END IF;
    PERFORM set_config(setting, mark, true);
    RETURN true;
END;
$$;

-- Replaces the one trigger on INSERT OR UPDATE OR DELETE of each table by
-- one per event, since a WHEN condition may name NEW only on inserts and
-- OLD only on deletes. An update that moves a row to another owner always
-- queues: its event bumps both.
DO $$
DECLARE
    t RECORD;
BEGIN
    FOR t IN SELECT * FROM (VALUES
        ('manifest_epoch', 'manifest_epoch_row', 'organizations', 'id'),
        ('manifest_epoch', 'manifest_epoch_row', 'site', 'org_id'),
        ('manifest_epoch', 'manifest_epoch_row', 'zone', 'org_id'),
        ('manifest_epoch', 'manifest_epoch_row', 'display', 'org_id'),
        ('manifest_epoch', 'manifest_epoch_row', 'media', 'org_id'),
        ('manifest_epoch', 'manifest_epoch_row', 'program', 'org_id'),
        ('manifest_epoch', 'manifest_epoch_row', 'scene', 'org_id'),
        ('manifest_epoch', 'manifest_epoch_row', 'placement', 'org_id'),
        ('manifest_epoch', 'manifest_epoch_row', 'schedule_entry', 'org_id'),
        ('manifest_epoch', 'manifest_epoch_row', 'schedule_occurrence', 'org_id'),
        ('manifest_epoch', 'manifest_epoch_row', 'halvo_device', 'org_id'),
        ('node_manifest_epoch', 'node_manifest_epoch_row', 'zones', 'tenant_id'),
        ('node_manifest_epoch', 'node_manifest_epoch_row', 'content', 'tenant_id'),
        ('node_manifest_epoch', 'node_manifest_epoch_row', 'playlists', 'tenant_id'),
        ('node_manifest_epoch', 'node_manifest_epoch_row', 'groups', 'tenant_id'),
        ('node_manifest_epoch', 'node_manifest_epoch_row', 'group_slots', 'tenant_id'),
        ('node_manifest_epoch', 'node_manifest_epoch_row', 'assignments', 'org_id')
    ) AS v(kind, fn, tbl, col) LOOP
        EXECUTE format('DROP TRIGGER %I ON %I', t.kind, t.tbl);
        EXECUTE format('CREATE CONSTRAINT TRIGGER %I AFTER INSERT ON %I DEFERRABLE INITIALLY DEFERRED '
                       'FOR EACH ROW WHEN (epoch_queue_once(%L, NEW.%I)) EXECUTE FUNCTION %I(%L)',
                       t.kind || '_insert', t.tbl, t.kind, t.col, t.fn, t.col);
        EXECUTE format('CREATE CONSTRAINT TRIGGER %I AFTER UPDATE ON %I DEFERRABLE INITIALLY DEFERRED '
                       'FOR EACH ROW WHEN (OLD.%I IS DISTINCT FROM NEW.%I OR epoch_queue_once(%L, NEW.%I)) '
                       'EXECUTE FUNCTION %I(%L)',
                       t.kind || '_update', t.tbl, t.col, t.col, t.kind, t.col, t.fn, t.col);
        EXECUTE format('CREATE CONSTRAINT TRIGGER %I AFTER DELETE ON %I DEFERRABLE INITIALLY DEFERRED '
                       'FOR EACH ROW WHEN (epoch_queue_once(%L, OLD.%I)) EXECUTE FUNCTION %I(%L)',
                       t.kind || '_delete', t.tbl, t.kind, t.col, t.fn, t.col);
    END LOOP;
END;
$$;
