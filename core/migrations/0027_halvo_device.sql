-- On-site relay boxes, the zones they serve, and their pairing codes.
CREATE TABLE halvo_device (
    id                     TEXT PRIMARY KEY,
    org_id                 TEXT NOT NULL REFERENCES organizations (id),
    mac                    TEXT NOT NULL DEFAULT '',
    kind                   TEXT NOT NULL DEFAULT 'pairing-code',
    key_hash               TEXT NOT NULL,
    status                 TEXT NOT NULL DEFAULT 'active',
    mdns_name              TEXT NOT NULL DEFAULT '',
    manifest_cache_ttl_sec INTEGER NOT NULL DEFAULT 0,
    paired_at              TIMESTAMPTZ NOT NULL,
    created_at             TIMESTAMPTZ NOT NULL
);
CREATE INDEX halvo_device_org_idx ON halvo_device (org_id);

CREATE TABLE halvo_device_zone (
    halvo_device_id TEXT NOT NULL REFERENCES halvo_device (id),
    zone_id         TEXT NOT NULL REFERENCES zone (id),
    PRIMARY KEY (halvo_device_id, zone_id)
);
CREATE INDEX halvo_device_zone_zone_idx ON halvo_device_zone (zone_id);

CREATE TABLE halvo_pairing (
    code            TEXT PRIMARY KEY,
    token_hash      TEXT NOT NULL,
    device_name     TEXT NOT NULL DEFAULT '',
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    expires_at      TIMESTAMPTZ NOT NULL,
    org_id          TEXT NOT NULL DEFAULT '',
    halvo_device_id TEXT NOT NULL DEFAULT '',
    key_pending     TEXT NOT NULL DEFAULT '',
    collected       BOOLEAN NOT NULL DEFAULT false
);
CREATE INDEX halvo_pairing_token_hash_idx ON halvo_pairing (token_hash);
