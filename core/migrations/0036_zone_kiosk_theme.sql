-- Kiosk colours of a zone.
ALTER TABLE zone
    ADD COLUMN theme_primary TEXT NOT NULL DEFAULT '',
    ADD COLUMN theme_accent  TEXT NOT NULL DEFAULT '';
