-- Pairing codes shown by new screens.
CREATE TABLE pairing (
    code        TEXT PRIMARY KEY,
    token_hash  TEXT NOT NULL,
    device_name TEXT NOT NULL DEFAULT '',
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    expires_at  TIMESTAMPTZ NOT NULL,
    org_id      TEXT NOT NULL DEFAULT '',
    display_id  TEXT NOT NULL DEFAULT '',
    key_pending TEXT NOT NULL DEFAULT '',
    collected   BOOLEAN NOT NULL DEFAULT false
);
CREATE INDEX pairing_token_hash_idx ON pairing (token_hash);
