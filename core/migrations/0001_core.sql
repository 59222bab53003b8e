-- Tenants, console API keys and the first version-1 records.
CREATE TABLE tenants (
    id         TEXT PRIMARY KEY,
    name       TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL
);

CREATE TABLE api_keys (
    key       TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL REFERENCES tenants (id),
    role      TEXT NOT NULL,
    label     TEXT NOT NULL
);
CREATE INDEX api_keys_tenant_id_idx ON api_keys (tenant_id);

-- Screens. tenant_id is empty while nobody has claimed the screen, so it is
-- not a foreign key.
CREATE TABLE nodes (
    id               TEXT PRIMARY KEY,
    tenant_id        TEXT NOT NULL,
    key              TEXT NOT NULL,
    name             TEXT NOT NULL,
    role             TEXT NOT NULL,
    zone_id          TEXT NOT NULL,
    platform         TEXT NOT NULL DEFAULT '',
    app_version      TEXT NOT NULL DEFAULT '',
    config           JSONB,
    enabled          BOOLEAN NOT NULL DEFAULT true,
    created_at       TIMESTAMPTZ NOT NULL,
    last_seen        TIMESTAMPTZ,
    online           BOOLEAN NOT NULL DEFAULT false,
    current_item_id  TEXT NOT NULL DEFAULT '',
    manifest_version INTEGER NOT NULL DEFAULT 0,
    capabilities     JSONB
);
CREATE INDEX nodes_tenant_id_idx ON nodes (tenant_id);

CREATE TABLE zones (
    id                 TEXT PRIMARY KEY,
    tenant_id          TEXT NOT NULL REFERENCES tenants (id),
    name               TEXT NOT NULL,
    active_playlist_id TEXT NOT NULL DEFAULT '',
    manifest_version   INTEGER NOT NULL DEFAULT 0,
    room               JSONB,
    bookings           JSONB
);
CREATE INDEX zones_tenant_id_idx ON zones (tenant_id);

CREATE TABLE content (
    id           TEXT PRIMARY KEY,
    tenant_id    TEXT NOT NULL REFERENCES tenants (id),
    name         TEXT NOT NULL,
    type         TEXT NOT NULL,
    mime         TEXT NOT NULL,
    url          TEXT NOT NULL,
    checksum     TEXT NOT NULL,
    bytes        BIGINT NOT NULL DEFAULT 0,
    duration_sec DOUBLE PRECISION NOT NULL DEFAULT 0,
    created_at   TIMESTAMPTZ NOT NULL
);
CREATE INDEX content_tenant_id_idx ON content (tenant_id);

CREATE TABLE playlists (
    id         TEXT PRIMARY KEY,
    tenant_id  TEXT NOT NULL REFERENCES tenants (id),
    name       TEXT NOT NULL,
    zone_id    TEXT NOT NULL,
    items      JSONB NOT NULL DEFAULT '[]'::jsonb,
    created_at TIMESTAMPTZ NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL
);
CREATE INDEX playlists_tenant_id_idx ON playlists (tenant_id);
