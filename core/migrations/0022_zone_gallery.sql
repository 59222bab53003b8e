-- Touch-kiosk gallery settings of a zone: what plays while idle and how long
-- a visitor's choice runs.
ALTER TABLE zone
    ADD COLUMN idle_mode                    TEXT NOT NULL DEFAULT 'fixed',
    ADD COLUMN idle_program_ids             JSONB NOT NULL DEFAULT '[]',
    ADD COLUMN idle_rotation_seconds        INTEGER NOT NULL DEFAULT 30,
    ADD COLUMN gallery_duration_default_min INTEGER NOT NULL DEFAULT 5,
    ADD COLUMN gallery_duration_min_min     INTEGER NOT NULL DEFAULT 1,
    ADD COLUMN gallery_duration_max_min     INTEGER NOT NULL DEFAULT 15;
