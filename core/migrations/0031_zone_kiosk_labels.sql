-- Kiosk wording of a zone; empty texts keep the kiosk's built-in defaults.
ALTER TABLE zone
    ADD COLUMN venue_name    TEXT NOT NULL DEFAULT '',
    ADD COLUMN term_singular TEXT NOT NULL DEFAULT '',
    ADD COLUMN term_plural   TEXT NOT NULL DEFAULT '',
    ADD COLUMN attract_title TEXT NOT NULL DEFAULT '',
    ADD COLUMN browse_header TEXT NOT NULL DEFAULT '';
