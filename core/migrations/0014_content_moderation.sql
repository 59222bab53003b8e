-- Moderation state of content items; items that exist already count as
-- approved.
ALTER TABLE content ADD COLUMN IF NOT EXISTS moderation_status TEXT NOT NULL DEFAULT 'approved'
    CONSTRAINT content_moderation_status_check CHECK (moderation_status IN ('pending', 'approved', 'blocked'));
ALTER TABLE content ADD COLUMN IF NOT EXISTS moderation_note TEXT NOT NULL DEFAULT '';
UPDATE content SET moderation_status = 'approved' WHERE moderation_status IS NULL OR moderation_status = '';
