-- Screens of an organisation may show a debug status line.
ALTER TABLE organizations ADD COLUMN show_debug_overlay BOOLEAN NOT NULL DEFAULT false;
