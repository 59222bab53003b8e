-- Accounts, organisations and memberships.
CREATE TABLE organizations (
    id         TEXT PRIMARY KEY,
    name       TEXT NOT NULL,
    plan       TEXT NOT NULL DEFAULT 'pilot',
    status     TEXT NOT NULL DEFAULT 'pending',
    timezone   TEXT NOT NULL DEFAULT 'UTC',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE users (
    id                TEXT PRIMARY KEY,
    email             TEXT NOT NULL,
    name              TEXT NOT NULL DEFAULT '',
    phone             TEXT NOT NULL DEFAULT '',
    auth_provider     TEXT NOT NULL DEFAULT 'password',
    password_hash     TEXT,
    status            TEXT NOT NULL DEFAULT 'pending',
    is_platform_admin BOOLEAN NOT NULL DEFAULT false,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT users_email_key UNIQUE (email)
);

CREATE TABLE memberships (
    id         TEXT PRIMARY KEY,
    user_id    TEXT NOT NULL REFERENCES users (id),
    org_id     TEXT NOT NULL REFERENCES organizations (id),
    role       TEXT NOT NULL,
    status     TEXT NOT NULL DEFAULT 'pending',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT memberships_user_id_org_id_key UNIQUE (user_id, org_id)
);
CREATE INDEX memberships_org_id_idx ON memberships (org_id);
CREATE INDEX memberships_user_id_idx ON memberships (user_id);
