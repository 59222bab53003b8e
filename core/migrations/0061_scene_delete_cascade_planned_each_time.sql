-- Deleting scenes deletes their placements through a join with the deleted
-- rows. PL/pgSQL kept that statement's plan for the rest of the session,
-- made for the first delete it ran: a session whose first delete removed one
-- scene while the placements looked few kept a plan that scans every
-- placement once per deleted scene, and replacing a program of 30,000 scenes
-- on it ran past the statement time-out. The statement is now planned at
-- each delete, for the number of scenes it deletes and the table's current
-- size.
CREATE OR REPLACE FUNCTION scene_delete_placements() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE 'DELETE FROM placement pl USING old_rows o WHERE pl.scene_id = o.id AND pl.org_id = o.org_id';
    RETURN NULL;
END;
$$;
