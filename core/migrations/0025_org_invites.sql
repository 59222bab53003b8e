-- Invitations to join an organisation.
CREATE TABLE org_invites (
    id         TEXT PRIMARY KEY,
    token      TEXT NOT NULL,
    org_id     TEXT NOT NULL REFERENCES organizations (id),
    email      TEXT NOT NULL,
    role       TEXT NOT NULL,
    invited_by TEXT NOT NULL REFERENCES users (id),
    expires_at TIMESTAMPTZ NOT NULL,
    created_at TIMESTAMPTZ NOT NULL,
    CONSTRAINT org_invites_token_key UNIQUE (token)
);
CREATE INDEX org_invites_org_id_idx ON org_invites (org_id);
