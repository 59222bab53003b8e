-- Device identity and claiming of screens; zones placed at a location.
ALTER TABLE nodes
    ADD COLUMN device_id              TEXT NOT NULL DEFAULT '',
    ADD COLUMN location_id            TEXT,
    ADD COLUMN claim_token            TEXT,
    ADD COLUMN claim_token_expires_at TIMESTAMPTZ,
    ADD COLUMN fallback_code          TEXT,
    ADD COLUMN status                 TEXT NOT NULL DEFAULT 'active',
    ADD COLUMN manufacturer           TEXT NOT NULL DEFAULT '',
    ADD COLUMN serial                 TEXT NOT NULL DEFAULT '',
    ADD COLUMN resolution             TEXT NOT NULL DEFAULT '',
    ADD COLUMN tags                   JSONB;

-- One screen per hardware device ID; any number without one.
CREATE UNIQUE INDEX nodes_device_id_idx ON nodes (device_id) WHERE device_id <> '';
CREATE UNIQUE INDEX nodes_claim_token_idx ON nodes (claim_token) WHERE claim_token IS NOT NULL;

ALTER TABLE zones
    ADD COLUMN location_id TEXT,
    ADD COLUMN type        TEXT NOT NULL DEFAULT 'other';
