-- Bulk commands that operators send to displays.
ALTER TABLE device_heartbeat ADD COLUMN capabilities TEXT NOT NULL DEFAULT '';

CREATE TABLE operator_job (
    id               TEXT PRIMARY KEY,
    org_id           TEXT NOT NULL REFERENCES organizations (id),
    actor_user_id    TEXT REFERENCES users (id),
    action           TEXT NOT NULL
                     CONSTRAINT operator_job_action_check
                     CHECK (action IN ('restart_app', 'restart_device', 'shutdown')),
    reason           TEXT NOT NULL DEFAULT '',
    defer_until_idle BOOLEAN NOT NULL DEFAULT true,
    expires_at       TIMESTAMPTZ NOT NULL,
    idempotency_key  TEXT NOT NULL,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT operator_job_idempotency_key_key UNIQUE (idempotency_key)
);
CREATE INDEX operator_job_org_id_idx ON operator_job (org_id);

CREATE TABLE operator_job_target (
    id         TEXT PRIMARY KEY,
    job_id     TEXT NOT NULL REFERENCES operator_job (id),
    display_id TEXT NOT NULL REFERENCES display (id),
    state      TEXT NOT NULL DEFAULT 'queued'
               CONSTRAINT operator_job_target_state_check
               CHECK (state IN ('queued', 'sent', 'acknowledged', 'running', 'succeeded', 'failed', 'expired',
                                'cancelled')),
    error_code TEXT NOT NULL DEFAULT '',
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT operator_job_target_job_id_display_id_key UNIQUE (job_id, display_id)
);
CREATE INDEX operator_job_target_job_id_idx ON operator_job_target (job_id);
CREATE INDEX operator_job_target_display_id_idx ON operator_job_target (display_id);
