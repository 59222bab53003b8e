-- The change counters' row triggers fire once per written row at commit; a
-- transaction that writes many rows (a long program's scenes and
-- placements, a large screen-group layout) ran the counter's upsert for
-- every one of them. The first bump of an organisation in a transaction now
-- leaves a transaction-local mark, and the organisation's later rows in that
-- transaction skip the upsert, which would have changed nothing. The mark
-- names the transaction as well, and, being transaction-local, is undone
-- with a rolled-back savepoint together with the bump it stands for.
CREATE FUNCTION epoch_bump_once(kind TEXT, owner TEXT) RETURNS void LANGUAGE plpgsql AS $$
DECLARE
    setting TEXT := 'velora.' || kind || '_bumped';
    mark TEXT := txid_current()::text || '/' || owner;
BEGIN
    IF current_setting(setting, true) IS NOT DISTINCT FROM mark THEN RETURN; END IF;
    IF kind = 'manifest_epoch' THEN
        PERFORM manifest_epoch_bump(owner);
    ELSE
        PERFORM node_manifest_epoch_bump(owner);
    END IF;
    PERFORM set_config(setting, mark, true);
END;
$$;

CREATE OR REPLACE FUNCTION manifest_epoch_row() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    old_org TEXT;
    new_org TEXT;
BEGIN
    IF TG_OP <> 'INSERT' THEN old_org := to_jsonb(OLD) ->> TG_ARGV[0]; END IF;
    IF TG_OP <> 'DELETE' THEN new_org := to_jsonb(NEW) ->> TG_ARGV[0]; END IF;
    IF old_org IS NOT NULL THEN PERFORM epoch_bump_once('manifest_epoch', old_org); END IF;
    IF new_org IS NOT NULL AND new_org IS DISTINCT FROM old_org THEN
        PERFORM epoch_bump_once('manifest_epoch', new_org);
    END IF;
    RETURN NULL;
END;
$$;

CREATE OR REPLACE FUNCTION node_manifest_epoch_row() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    old_tenant TEXT;
    new_tenant TEXT;
BEGIN
    IF TG_OP <> 'INSERT' THEN old_tenant := to_jsonb(OLD) ->> TG_ARGV[0]; END IF;
    IF TG_OP <> 'DELETE' THEN new_tenant := to_jsonb(NEW) ->> TG_ARGV[0]; END IF;
    IF old_tenant <> '' THEN PERFORM epoch_bump_once('node_manifest_epoch', old_tenant); END IF;
    IF new_tenant <> '' AND new_tenant IS DISTINCT FROM old_tenant THEN
        PERFORM epoch_bump_once('node_manifest_epoch', new_tenant);
    END IF;
    RETURN NULL;
END;
$$;
