-- Displays authenticate with a key; only its SHA-256 is kept.
ALTER TABLE display ADD COLUMN IF NOT EXISTS key_hash TEXT NOT NULL DEFAULT '';
