-- Library tags of content items.
ALTER TABLE content ADD COLUMN tags JSONB;
