-- How a program appears on the kiosk's cards.
ALTER TABLE program
    ADD COLUMN cover_media_id TEXT REFERENCES media (id) ON DELETE SET NULL,
    ADD COLUMN category       TEXT NOT NULL DEFAULT '',
    ADD COLUMN summary        TEXT NOT NULL DEFAULT '';
