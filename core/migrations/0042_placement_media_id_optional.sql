-- A placement may keep its slot shape before any media is chosen.
ALTER TABLE placement ALTER COLUMN media_id DROP NOT NULL;
