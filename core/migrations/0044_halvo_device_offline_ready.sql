-- Whether a relay box holds everything its screens need to play offline.
ALTER TABLE halvo_device_status ADD COLUMN offline_ready BOOLEAN NOT NULL DEFAULT false;
