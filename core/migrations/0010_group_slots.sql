-- Rectangles of a screen group's grid. No foreign key: slots outlive their
-- group.
CREATE TABLE group_slots (
    id          TEXT PRIMARY KEY,
    tenant_id   TEXT NOT NULL,
    group_id    TEXT NOT NULL,
    row_pos     INTEGER NOT NULL,
    col_pos     INTEGER NOT NULL,
    row_span    INTEGER NOT NULL,
    col_span    INTEGER NOT NULL,
    content_id  TEXT,
    playlist_id TEXT,
    created_at  TIMESTAMPTZ NOT NULL
);
CREATE INDEX group_slots_group_idx ON group_slots (tenant_id, group_id);
