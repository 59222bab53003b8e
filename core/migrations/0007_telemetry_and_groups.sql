-- Device facts reported by screens, and screen groups (walls, galleries).
ALTER TABLE nodes
    ADD COLUMN os_version  TEXT NOT NULL DEFAULT '',
    ADD COLUMN orientation TEXT NOT NULL DEFAULT '',
    ADD COLUMN ip          TEXT NOT NULL DEFAULT '',
    ADD COLUMN mac         TEXT NOT NULL DEFAULT '',
    ADD COLUMN group_id    TEXT,
    ADD COLUMN group_row   INTEGER NOT NULL DEFAULT 0,
    ADD COLUMN group_col   INTEGER NOT NULL DEFAULT 0;
CREATE INDEX nodes_group_id_idx ON nodes (group_id) WHERE group_id IS NOT NULL;

CREATE TABLE groups (
    id         TEXT PRIMARY KEY,
    tenant_id  TEXT NOT NULL,
    name       TEXT NOT NULL,
    grid_rows  INTEGER NOT NULL,
    grid_cols  INTEGER NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX groups_tenant_id_idx ON groups (tenant_id);
