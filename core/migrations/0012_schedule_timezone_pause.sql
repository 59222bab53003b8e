-- The time zone of a one-off schedule, and pausing.
ALTER TABLE assignments ADD COLUMN IF NOT EXISTS schedule_tz TEXT;
ALTER TABLE assignments ADD COLUMN IF NOT EXISTS paused BOOLEAN NOT NULL DEFAULT false;
