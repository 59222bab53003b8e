-- Placements that span several slots.
ALTER TABLE placement
    ADD COLUMN row_span INTEGER NOT NULL DEFAULT 1,
    ADD COLUMN col_span INTEGER NOT NULL DEFAULT 1;
