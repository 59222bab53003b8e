-- The kiosk cover used when a program has none.
ALTER TABLE organizations ADD COLUMN default_cover_media_id TEXT REFERENCES media (id) ON DELETE SET NULL;
