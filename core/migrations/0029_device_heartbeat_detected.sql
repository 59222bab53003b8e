-- What the player itself detected about its screen.
ALTER TABLE device_heartbeat
    ADD COLUMN detected_resolution  TEXT NOT NULL DEFAULT '',
    ADD COLUMN detected_orientation TEXT NOT NULL DEFAULT '';
