-- The keys from a scene to its program and from a placement to its scene
-- and its media were checked row by row: a save of 30,000 scenes with one
-- placement each ran 90,000 key-check queries, two thirds of the time its
-- statements took. Each insert or update statement now checks its rows'
-- parents in one query per parent table, through the rows it wrote, with
-- the same errors (SQLSTATE 23503 and the key's name). Every parent row is
-- locked FOR KEY SHARE as the key checks lock it, so a parent deleted
-- meanwhile either waits for the writer (and then finds its rows) or makes
-- the writer fail.
--
-- The parents' side keeps the keys' rules: deleting a program deletes its
-- scenes, deleting a scene its placements, media that a placement uses
-- cannot be deleted, and no parent changes its ID or organisation under its
-- rows.
--
-- Two indexes existed only for the keys and go: the scenes' (org_id, id),
-- which the placements' key referred to, and the placements' (org_id,
-- scene_id); a scene's placements are found through (scene_id, slot_no).
ALTER TABLE scene DROP CONSTRAINT scene_program_id_fkey;
ALTER TABLE placement
    DROP CONSTRAINT placement_scene_id_fkey,
    DROP CONSTRAINT placement_media_id_fkey;
DROP INDEX scene_org_id_idx;
DROP INDEX placement_org_id_idx;

-- 23503 as a key check raises it, with the key's name.
CREATE FUNCTION raise_key_violation(tbl TEXT, key TEXT, detail TEXT) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION 'insert or update on table "%" violates foreign key constraint "%"', tbl, key
        USING ERRCODE = 'foreign_key_violation', CONSTRAINT = key, TABLE = tbl, DETAIL = detail;
END;
$$;

-- Each check is driven by the written rows: every distinct parent is looked
-- up (and locked) through its primary key, and the first one missing fails
-- the statement.
CREATE FUNCTION scene_rows_have_programs() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    missing RECORD;
BEGIN
    SELECT n.program_id, n.org_id INTO missing
        FROM (SELECT DISTINCT program_id, org_id FROM new_rows) n
        LEFT JOIN LATERAL (SELECT true AS found FROM program p WHERE p.id = n.program_id AND p.org_id = n.org_id
                           FOR KEY SHARE) parent ON true
        WHERE parent.found IS NULL LIMIT 1;
    IF FOUND THEN
        PERFORM raise_key_violation('scene', 'scene_program_id_fkey',
            format('Key (program_id, org_id)=(%s, %s) is not present in table "program".',
                   missing.program_id, missing.org_id));
    END IF;
    RETURN NULL;
END;
$$;

CREATE FUNCTION placement_rows_have_parents() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    missing RECORD;
BEGIN
    SELECT n.scene_id, n.org_id INTO missing
        FROM (SELECT DISTINCT scene_id, org_id FROM new_rows) n
        LEFT JOIN LATERAL (SELECT true AS found FROM scene s WHERE s.id = n.scene_id AND s.org_id = n.org_id
                           FOR KEY SHARE) parent ON true
        WHERE parent.found IS NULL LIMIT 1;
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

-- A statement trigger takes its transition table for one event only.
CREATE TRIGGER scene_program_key_insert AFTER INSERT ON scene
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION scene_rows_have_programs();
CREATE TRIGGER scene_program_key_update AFTER UPDATE ON scene
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION scene_rows_have_programs();
CREATE TRIGGER placement_parent_keys_insert AFTER INSERT ON placement
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION placement_rows_have_parents();
CREATE TRIGGER placement_parent_keys_update AFTER UPDATE ON placement
    REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION placement_rows_have_parents();

-- Deleting programs deletes their scenes, deleting scenes their placements.
CREATE FUNCTION program_delete_scenes() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM scene s USING old_rows o WHERE s.program_id = o.id AND s.org_id = o.org_id;
    RETURN NULL;
END;
$$;
CREATE TRIGGER program_scenes_cascade AFTER DELETE ON program
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION program_delete_scenes();

CREATE FUNCTION scene_delete_placements() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    DELETE FROM placement pl USING old_rows o WHERE pl.scene_id = o.id AND pl.org_id = o.org_id;
    RETURN NULL;
END;
$$;
CREATE TRIGGER scene_placements_cascade AFTER DELETE ON scene
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION scene_delete_placements();

-- Media that a placement uses stays.
CREATE FUNCTION media_delete_unused() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    used TEXT;
BEGIN
    SELECT o.id INTO used FROM old_rows o WHERE EXISTS (SELECT 1 FROM placement pl WHERE pl.media_id = o.id) LIMIT 1;
    IF FOUND THEN
        RAISE EXCEPTION 'update or delete on table "media" violates foreign key constraint "placement_media_id_fkey" on table "placement"'
            USING ERRCODE = 'foreign_key_violation', CONSTRAINT = 'placement_media_id_fkey', TABLE = 'placement',
                  DETAIL = format('Key (id)=(%s) is still referenced from table "placement".', used);
    END IF;
    RETURN NULL;
END;
$$;
CREATE TRIGGER media_placements_restrict AFTER DELETE ON media
    REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION media_delete_unused();

-- No parent changes its key under its rows.
CREATE FUNCTION parent_key_kept() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    child TEXT := TG_ARGV[0];
    key TEXT := TG_ARGV[1];
    referenced BOOLEAN;
BEGIN
    IF TG_TABLE_NAME = 'program' THEN
        referenced := EXISTS (SELECT 1 FROM scene s WHERE s.program_id = OLD.id AND s.org_id = OLD.org_id);
    ELSIF TG_TABLE_NAME = 'scene' THEN
        referenced := EXISTS (SELECT 1 FROM placement pl WHERE pl.scene_id = OLD.id AND pl.org_id = OLD.org_id);
    ELSE
        referenced := EXISTS (SELECT 1 FROM placement pl WHERE pl.media_id = OLD.id);
    END IF;
    IF referenced THEN
        RAISE EXCEPTION 'update or delete on table "%" violates foreign key constraint "%" on table "%"',
            TG_TABLE_NAME, key, child
            USING ERRCODE = 'foreign_key_violation', CONSTRAINT = key, TABLE = child;
    END IF;
    RETURN NULL;
END;
$$;
CREATE TRIGGER program_key_kept AFTER UPDATE OF id, org_id ON program FOR EACH ROW
    WHEN (OLD.id IS DISTINCT FROM NEW.id OR OLD.org_id IS DISTINCT FROM NEW.org_id)
    EXECUTE FUNCTION parent_key_kept('scene', 'scene_program_id_fkey');
CREATE TRIGGER scene_key_kept AFTER UPDATE OF id, org_id ON scene FOR EACH ROW
    WHEN (OLD.id IS DISTINCT FROM NEW.id OR OLD.org_id IS DISTINCT FROM NEW.org_id)
    EXECUTE FUNCTION parent_key_kept('placement', 'placement_scene_id_fkey');
CREATE TRIGGER media_key_kept AFTER UPDATE OF id ON media FOR EACH ROW
    WHEN (OLD.id IS DISTINCT FROM NEW.id)
    EXECUTE FUNCTION parent_key_kept('placement', 'placement_media_id_fkey');
