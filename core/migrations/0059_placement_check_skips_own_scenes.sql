-- A placement's check locked every scene its rows name FOR KEY SHARE. A save
-- writes its scenes and then their placements in one transaction, so for a
-- long program it locked 30,000 scenes that the same transaction had just
-- inserted: each lock writes the row's header and a WAL record, and the
-- locks took most of the placement statement's time.
--
-- A scene this transaction inserted is seen by no other transaction until
-- it commits, so none can delete it or change its key meanwhile: the check
-- still looks such a scene up, but no longer locks it. Any other scene (also
-- one inserted under a savepoint, whose row carries the subtransaction's ID)
-- is looked up and locked as before, and a scene that is gone fails the
-- statement with the same error. The row's xmin tells who inserted it; a row
-- that VACUUM froze keeps its inserter's 32-bit ID, so a scene older than
-- some four billion transactions whose ID comes round again is looked up
-- without its lock in that one transaction.
--
-- Each row looks its scene up through the primary key, in the order the rows
-- were written (a save writes a scene's placements together, its scenes'
-- keys in order), with no pass to make the scenes distinct first: a scene
-- named twice is found twice, and locked only once. The look-up is fenced
-- (OFFSET 0) so that it stays a key look-up per row and is never planned as
-- a join that reads the whole scene table.
CREATE OR REPLACE FUNCTION placement_rows_have_parents() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    missing RECORD;
    own xid := pg_current_xact_id()::xid;
BEGIN
    SELECT n.scene_id, n.org_id INTO missing
        FROM new_rows n
        LEFT JOIN LATERAL (SELECT s.xmin = own AS written FROM scene s
                           WHERE s.id = n.scene_id AND s.org_id = n.org_id OFFSET 0) seen ON true
        LEFT JOIN LATERAL (SELECT true AS found FROM scene s
                           WHERE NOT seen.written AND s.id = n.scene_id AND s.org_id = n.org_id
                           FOR KEY SHARE) held ON true
        WHERE seen.written IS NULL OR (NOT seen.written AND held.found IS NULL) LIMIT 1;
    IF FOUND THEN
        PERFORM raise_key_violation('placement', 'placement_scene_id_fkey',
            format('Key (scene_id, org_id)=(%s, %s) is not present in table "scene".',
                   missing.scene_id, missing.org_id));
    END IF;
    SELECT n.media_id INTO missing
        FROM (SELECT DISTINCT media_id FROM new_rows WHERE media_id IS NOT NULL) n
        LEFT JOIN LATERAL (SELECT true AS found FROM media m WHERE m.id = n.media_id FOR KEY SHARE) parent ON true
        WHERE parent.found IS NULL LIMIT 1;
    IF FOUND THEN
        PERFORM raise_key_violation('placement', 'placement_media_id_fkey',
            format('Key (media_id)=(%s) is not present in table "media".', missing.media_id));
    END IF;
    RETURN NULL;
END;
$$;
