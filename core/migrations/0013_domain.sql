-- The domain model: label profiles, sites, zones with their canvas, displays,
-- media, programs, scenes and placements.
CREATE TABLE label_profile (
    id     TEXT PRIMARY KEY,
    name   TEXT NOT NULL,
    labels JSONB NOT NULL
);

INSERT INTO label_profile (id, name, labels) VALUES
    ('museum', 'Museum and gallery',
     '{"site": {"singular": "Museum", "plural": "Museums"}, "zone": {"singular": "Gallery", "plural": "Galleries"}, "display": {"singular": "Screen", "plural": "Screens"}, "program": {"singular": "Collection", "plural": "Collections"}}'),
    ('retail', 'Retail',
     '{"site": {"singular": "Store", "plural": "Stores"}, "zone": {"singular": "Department", "plural": "Departments"}, "display": {"singular": "Screen", "plural": "Screens"}, "program": {"singular": "Campaign", "plural": "Campaigns"}}'),
    ('corporate', 'Corporate',
     '{"site": {"singular": "Office", "plural": "Offices"}, "zone": {"singular": "Lobby or floor", "plural": "Lobbies and floors"}, "display": {"singular": "Display", "plural": "Displays"}, "program": {"singular": "Communication", "plural": "Communications"}}'),
    ('hospitality', 'Hospitality',
     '{"site": {"singular": "Property", "plural": "Properties"}, "zone": {"singular": "Venue", "plural": "Venues"}, "display": {"singular": "Screen", "plural": "Screens"}, "program": {"singular": "Experience", "plural": "Experiences"}}'),
    ('education', 'Education',
     '{"site": {"singular": "Campus", "plural": "Campuses"}, "zone": {"singular": "Hall", "plural": "Halls"}, "display": {"singular": "Screen", "plural": "Screens"}, "program": {"singular": "Showcase", "plural": "Showcases"}}'),
    ('transit', 'Transit',
     '{"site": {"singular": "Terminal", "plural": "Terminals"}, "zone": {"singular": "Concourse", "plural": "Concourses"}, "display": {"singular": "Display", "plural": "Displays"}, "program": {"singular": "Content loop", "plural": "Content loops"}}'),
    ('generic', 'Generic',
     '{"site": {"singular": "Site", "plural": "Sites"}, "zone": {"singular": "Zone", "plural": "Zones"}, "display": {"singular": "Display", "plural": "Displays"}, "program": {"singular": "Program", "plural": "Programs"}}');

ALTER TABLE organizations ADD COLUMN IF NOT EXISTS label_profile_id TEXT REFERENCES label_profile (id);
ALTER TABLE organizations ADD COLUMN IF NOT EXISTS label_overrides JSONB NOT NULL DEFAULT '{}'::jsonb;

CREATE TABLE site (
    id         TEXT PRIMARY KEY,
    org_id     TEXT NOT NULL REFERENCES organizations (id),
    name       TEXT NOT NULL,
    address    TEXT NOT NULL DEFAULT '',
    timezone   TEXT NOT NULL DEFAULT 'UTC',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX site_org_id_idx ON site (org_id);

CREATE TABLE zone (
    id                 TEXT PRIMARY KEY,
    org_id             TEXT NOT NULL REFERENCES organizations (id),
    site_id            TEXT NOT NULL REFERENCES site (id),
    name               TEXT NOT NULL,
    tags               JSONB NOT NULL DEFAULT '[]'::jsonb,
    canvas             JSONB NOT NULL,
    default_program_id TEXT,
    master_display_id  TEXT,
    created_at         TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX zone_org_id_idx ON zone (org_id);
CREATE INDEX zone_site_id_idx ON zone (site_id);

CREATE TABLE display (
    id          TEXT PRIMARY KEY,
    org_id      TEXT NOT NULL REFERENCES organizations (id),
    zone_id     TEXT NOT NULL REFERENCES zone (id),
    slot_no     INTEGER NOT NULL CONSTRAINT display_slot_no_check CHECK (slot_no > 0),
    device_id   TEXT NOT NULL DEFAULT '',
    resolution  TEXT NOT NULL DEFAULT '',
    orientation TEXT NOT NULL DEFAULT 'landscape',
    status      TEXT NOT NULL DEFAULT 'unbound'
                CONSTRAINT display_status_check CHECK (status IN ('unbound', 'bound')),
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT display_zone_id_slot_no_key UNIQUE (zone_id, slot_no)
);
CREATE INDEX display_org_id_idx ON display (org_id);

CREATE TABLE media (
    id                TEXT PRIMARY KEY,
    org_id            TEXT NOT NULL REFERENCES organizations (id),
    name              TEXT NOT NULL,
    type              TEXT NOT NULL CONSTRAINT media_type_check CHECK (type IN ('image', 'video')),
    file_url          TEXT NOT NULL,
    checksum          TEXT NOT NULL,
    mime              TEXT NOT NULL DEFAULT '',
    bytes             BIGINT NOT NULL DEFAULT 0,
    duration_sec      DOUBLE PRECISION NOT NULL DEFAULT 0,
    width             INTEGER NOT NULL DEFAULT 0,
    height            INTEGER NOT NULL DEFAULT 0,
    moderation_status TEXT NOT NULL DEFAULT 'pending'
                      CONSTRAINT media_moderation_status_check
                      CHECK (moderation_status IN ('pending', 'approved', 'blocked')),
    moderation_note   TEXT NOT NULL DEFAULT '',
    created_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT media_org_id_checksum_key UNIQUE (org_id, checksum)
);

CREATE TABLE program (
    id                TEXT PRIMARY KEY,
    org_id            TEXT NOT NULL REFERENCES organizations (id),
    zone_id           TEXT NOT NULL REFERENCES zone (id),
    title             TEXT NOT NULL,
    status            TEXT NOT NULL DEFAULT 'draft'
                      CONSTRAINT program_status_check CHECK (status IN ('draft', 'published', 'archived')),
    loop              BOOLEAN NOT NULL DEFAULT true,
    empty_slot_policy TEXT NOT NULL DEFAULT 'blank'
                      CONSTRAINT program_empty_slot_policy_check
                      CHECK (empty_slot_policy IN ('blank', 'logo', 'hold')),
    slot_count        INTEGER NOT NULL CONSTRAINT program_slot_count_check CHECK (slot_count > 0),
    needs_review      BOOLEAN NOT NULL DEFAULT false,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX program_org_id_idx ON program (org_id);
CREATE INDEX program_zone_id_idx ON program (zone_id);

CREATE TABLE scene (
    id           TEXT PRIMARY KEY,
    org_id       TEXT NOT NULL REFERENCES organizations (id),
    program_id   TEXT NOT NULL REFERENCES program (id) ON DELETE CASCADE,
    seq          INTEGER NOT NULL CONSTRAINT scene_seq_check CHECK (seq > 0),
    duration_sec DOUBLE PRECISION NOT NULL CONSTRAINT scene_duration_sec_check CHECK (duration_sec > 0),
    transition   TEXT NOT NULL DEFAULT 'cut' CONSTRAINT scene_transition_check CHECK (transition IN ('cut', 'fade')),
    CONSTRAINT scene_program_id_seq_key UNIQUE (program_id, seq)
);
CREATE INDEX scene_org_id_idx ON scene (org_id);

CREATE TABLE placement (
    id       TEXT PRIMARY KEY,
    org_id   TEXT NOT NULL REFERENCES organizations (id),
    scene_id TEXT NOT NULL REFERENCES scene (id) ON DELETE CASCADE,
    slot_no  INTEGER NOT NULL CONSTRAINT placement_slot_no_check CHECK (slot_no > 0),
    media_id TEXT NOT NULL REFERENCES media (id),
    fit      TEXT NOT NULL DEFAULT 'fit' CONSTRAINT placement_fit_check CHECK (fit IN ('fill', 'fit', 'blank')),
    CONSTRAINT placement_scene_id_slot_no_key UNIQUE (scene_id, slot_no)
);
CREATE INDEX placement_org_id_idx ON placement (org_id);
CREATE INDEX placement_media_id_idx ON placement (media_id);
