-- Whether the last heartbeat came through a relay box.
ALTER TABLE device_heartbeat ADD COLUMN via_halvo BOOLEAN NOT NULL DEFAULT false;
