-- The latest health report of each display.
CREATE TABLE device_heartbeat (
    display_id       TEXT PRIMARY KEY REFERENCES display (id) ON DELETE CASCADE,
    org_id           TEXT NOT NULL REFERENCES organizations (id),
    manifest_version TEXT NOT NULL DEFAULT '',
    scene_seq        INTEGER NOT NULL DEFAULT 0,
    cache_status     TEXT NOT NULL DEFAULT '',
    free_bytes       BIGINT NOT NULL DEFAULT 0,
    last_error       TEXT NOT NULL DEFAULT '',
    seen_at          TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX device_heartbeat_org_id_idx ON device_heartbeat (org_id);
