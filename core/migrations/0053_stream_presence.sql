-- Several CORE processes on one database. Each process keeps a row here and
-- renews its liveness time; a process that stops renewing counts as gone.
CREATE TABLE core_process (
    id         TEXT PRIMARY KEY,
    started_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    alive_at   TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- The event streams a process holds, one row per stream key (a display, a
-- relay box, a job, a version-1 screen); they go with the process's row.
CREATE TABLE stream_connection (
    stream_key TEXT NOT NULL,
    process_id TEXT NOT NULL REFERENCES core_process (id) ON DELETE CASCADE,
    since      TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (stream_key, process_id)
);
CREATE INDEX stream_connection_process ON stream_connection (process_id);

-- Change-feed payloads too large for NOTIFY: the notification names the row.
-- Rows are dropped after a few minutes.
CREATE TABLE feed_payload (
    id         BIGSERIAL PRIMARY KEY,
    body       TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX feed_payload_created ON feed_payload (created_at);
