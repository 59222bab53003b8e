-- The last check-in of each relay box.
CREATE TABLE halvo_device_status (
    halvo_device_id  TEXT PRIMARY KEY REFERENCES halvo_device (id),
    last_seen_at     TIMESTAMPTZ NOT NULL,
    cache_bytes      BIGINT NOT NULL DEFAULT 0,
    cache_file_count INTEGER NOT NULL DEFAULT 0
);
