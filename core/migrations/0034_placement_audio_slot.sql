-- Which slot's audio a placement plays; 0 is its own slot.
ALTER TABLE placement ADD COLUMN audio_slot_no INTEGER NOT NULL DEFAULT 0;
