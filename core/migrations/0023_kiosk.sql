-- Kiosk displays: at most one per zone.
ALTER TABLE display
    ADD COLUMN is_kiosk              BOOLEAN NOT NULL DEFAULT false,
    ADD COLUMN kiosk_active_entry_id TEXT;
CREATE UNIQUE INDEX display_zone_kiosk_idx ON display (zone_id) WHERE is_kiosk;
