-- Weekly grid entries, and switching entries off.
ALTER TABLE schedule_entry DROP CONSTRAINT schedule_entry_recurrence_check;
ALTER TABLE schedule_entry ADD CONSTRAINT schedule_entry_recurrence_check
    CHECK (recurrence IN ('none', 'daily', 'weekdays', 'weekly', 'grid'));
ALTER TABLE schedule_entry ADD COLUMN IF NOT EXISTS grid JSONB;
ALTER TABLE schedule_entry ADD COLUMN IF NOT EXISTS enabled BOOLEAN NOT NULL DEFAULT true;
