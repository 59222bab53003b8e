-- The exact end of a kiosk override.
ALTER TABLE schedule_entry ADD COLUMN ends_at_precise TIMESTAMPTZ;
