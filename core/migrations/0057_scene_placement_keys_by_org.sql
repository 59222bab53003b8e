-- A scene belongs to its program's organisation and a placement to its
-- scene's: each now has one composite key to its parent, (program_id,
-- org_id) and (scene_id, org_id), in place of a key to the parent and one to
-- the organisation. The organisation stays guaranteed through the program's
-- own key to it, and a row can no longer name an organisation other than its
-- parent's. Writing a scene with one placement checked five keys; it now
-- checks three.
--
-- The parents' organisation indexes become the unique (org_id, id) indexes
-- the keys refer to, so lookups by organisation keep an index and no index
-- is added to the rows a save writes. They also leave no index on the
-- organisation alone beside the parent's primary key: a key check asks by
-- ID and organisation, and on statistics taken while a table was nearly
-- empty such an index costs the same as the primary key, yet a check through
-- it reads every row of the organisation. For the same reason placement's
-- organisation index takes the scene as its second column: deleting a scene
-- deletes its placements by scene and organisation.
DROP INDEX program_org_id_idx;
CREATE UNIQUE INDEX program_org_id_idx ON program (org_id, id);

DROP INDEX scene_org_id_idx;
CREATE UNIQUE INDEX scene_org_id_idx ON scene (org_id, id);

DROP INDEX placement_org_id_idx;
CREATE INDEX placement_org_id_idx ON placement (org_id, scene_id);

ALTER TABLE scene
    DROP CONSTRAINT scene_org_id_fkey,
    DROP CONSTRAINT scene_program_id_fkey,
    ADD CONSTRAINT scene_program_id_fkey FOREIGN KEY (program_id, org_id)
        REFERENCES program (id, org_id) ON DELETE CASCADE;

ALTER TABLE placement
    DROP CONSTRAINT placement_org_id_fkey,
    DROP CONSTRAINT placement_scene_id_fkey,
    ADD CONSTRAINT placement_scene_id_fkey FOREIGN KEY (scene_id, org_id)
        REFERENCES scene (id, org_id) ON DELETE CASCADE;
