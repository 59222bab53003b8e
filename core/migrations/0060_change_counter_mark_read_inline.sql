-- The change counters' row triggers asked epoch_queue_once, a PL/pgSQL
-- function, about every row written, though for all rows of an owner after
-- the first the answer is no: the transaction's mark is already set. Calling
-- it cost a function call, a snapshot and a setting lookup per row, some
-- 60,000 calls in a save of 30,000 scenes and their placements. The WHEN
-- condition now compares the mark itself first, with built-in functions
-- only, and calls epoch_queue_once (which sets the mark) only for a row whose
-- owner is not marked yet; the events queued, and the mark, are the same.
DO $$
DECLARE
    t RECORD;
    unmarked TEXT;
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
        -- The mark as epoch_queue_once writes it: transaction, "/", owner.
        unmarked := format('current_setting(%L, true) IS DISTINCT FROM (txid_current()::text || %L || coalesce(%%s.%I::text, %L)) '
                           'AND epoch_queue_once(%L, %%s.%I)',
                           'velora.' || t.kind || '_queued', '/', t.col, '', t.kind, t.col);
        EXECUTE format('DROP TRIGGER %I ON %I', t.kind || '_insert', t.tbl);
        EXECUTE format('DROP TRIGGER %I ON %I', t.kind || '_update', t.tbl);
        EXECUTE format('DROP TRIGGER %I ON %I', t.kind || '_delete', t.tbl);
        EXECUTE format('CREATE CONSTRAINT TRIGGER %I AFTER INSERT ON %I DEFERRABLE INITIALLY DEFERRED '
                       'FOR EACH ROW WHEN (%s) EXECUTE FUNCTION %I(%L)',
                       t.kind || '_insert', t.tbl, format(unmarked, 'NEW', 'NEW'), t.fn, t.col);
        EXECUTE format('CREATE CONSTRAINT TRIGGER %I AFTER UPDATE ON %I DEFERRABLE INITIALLY DEFERRED '
                       'FOR EACH ROW WHEN (OLD.%I IS DISTINCT FROM NEW.%I OR (%s)) EXECUTE FUNCTION %I(%L)',
                       t.kind || '_update', t.tbl, t.col, t.col, format(unmarked, 'NEW', 'NEW'), t.fn, t.col);
        EXECUTE format('CREATE CONSTRAINT TRIGGER %I AFTER DELETE ON %I DEFERRABLE INITIALLY DEFERRED '
                       'FOR EACH ROW WHEN (%s) EXECUTE FUNCTION %I(%L)',
                       t.kind || '_delete', t.tbl, format(unmarked, 'OLD', 'OLD'), t.fn, t.col);
    END LOOP;
END;
$$;
