-- Playlists put on targets with their weekly or dated schedule, and an audit
-- trail.
CREATE TABLE assignments (
    id          TEXT PRIMARY KEY,
    org_id      TEXT NOT NULL REFERENCES organizations (id),
    playlist_id TEXT NOT NULL,
    target_type TEXT NOT NULL,
    target_id   TEXT NOT NULL,
    priority    INTEGER NOT NULL DEFAULT 0,
    days        TEXT[],
    start_time  TIME,
    end_time    TIME,
    start_date  DATE,
    end_date    DATE,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX assignments_org_id_idx ON assignments (org_id);
CREATE INDEX assignments_target_idx ON assignments (target_type, target_id);

CREATE TABLE audit_log (
    id     TEXT PRIMARY KEY,
    org_id TEXT REFERENCES organizations (id),
    actor  TEXT NOT NULL,
    action TEXT NOT NULL,
    entity TEXT NOT NULL,
    before JSONB,
    after  JSONB,
    at     TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX audit_log_org_id_idx ON audit_log (org_id);
