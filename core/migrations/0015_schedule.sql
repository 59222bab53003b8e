-- Schedule entries and their expanded occurrences. Occurrences of one kind
-- never overlap within a zone.
CREATE EXTENSION IF NOT EXISTS btree_gist;

CREATE TABLE schedule_entry (
    id            TEXT PRIMARY KEY,
    org_id        TEXT NOT NULL REFERENCES organizations (id),
    zone_id       TEXT NOT NULL REFERENCES zone (id),
    program_id    TEXT NOT NULL REFERENCES program (id),
    kind          TEXT NOT NULL CONSTRAINT schedule_entry_kind_check CHECK (kind IN ('schedule', 'override')),
    starts_local  TEXT NOT NULL,
    ends_local    TEXT NOT NULL,
    recurrence    TEXT NOT NULL DEFAULT 'none'
                  CONSTRAINT schedule_entry_recurrence_check
                  CHECK (recurrence IN ('none', 'daily', 'weekdays', 'weekly')),
    until_date    TEXT NOT NULL DEFAULT '',
    horizon_until TIMESTAMPTZ NOT NULL,
    status        TEXT NOT NULL DEFAULT 'active'
                  CONSTRAINT schedule_entry_status_check CHECK (status IN ('active', 'conflict')),
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX schedule_entry_org_id_idx ON schedule_entry (org_id);
CREATE INDEX schedule_entry_zone_id_idx ON schedule_entry (zone_id);

CREATE TABLE schedule_occurrence (
    id         TEXT PRIMARY KEY,
    org_id     TEXT NOT NULL REFERENCES organizations (id),
    zone_id    TEXT NOT NULL REFERENCES zone (id),
    entry_id   TEXT NOT NULL REFERENCES schedule_entry (id) ON DELETE CASCADE,
    kind       TEXT NOT NULL CONSTRAINT schedule_occurrence_kind_check CHECK (kind IN ('schedule', 'override')),
    program_id TEXT NOT NULL REFERENCES program (id),
    during     TSTZRANGE NOT NULL,
    CONSTRAINT schedule_occurrence_no_schedule_overlap
        EXCLUDE USING gist (zone_id WITH =, during WITH &&) WHERE (kind = 'schedule'),
    CONSTRAINT schedule_occurrence_no_override_overlap
        EXCLUDE USING gist (zone_id WITH =, during WITH &&) WHERE (kind = 'override')
);
CREATE INDEX schedule_occurrence_org_id_idx ON schedule_occurrence (org_id);
CREATE INDEX schedule_occurrence_entry_id_idx ON schedule_occurrence (entry_id);
