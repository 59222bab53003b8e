-- One-off schedules as local wall-clock texts "YYYY-MM-DDTHH:MM".
ALTER TABLE assignments ADD COLUMN IF NOT EXISTS starts_at TEXT;
ALTER TABLE assignments ADD COLUMN IF NOT EXISTS ends_at TEXT;
