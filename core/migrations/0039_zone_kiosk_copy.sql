-- Further kiosk texts and idle timing of a zone; empty or 0 keeps the kiosk's
-- built-in defaults.
ALTER TABLE zone
    ADD COLUMN search_placeholder    TEXT NOT NULL DEFAULT '',
    ADD COLUMN details_cta           TEXT NOT NULL DEFAULT '',
    ADD COLUMN end_body              TEXT NOT NULL DEFAULT '',
    ADD COLUMN end_keep_label        TEXT NOT NULL DEFAULT '',
    ADD COLUMN end_confirm_label     TEXT NOT NULL DEFAULT '',
    ADD COLUMN complete_body         TEXT NOT NULL DEFAULT '',
    ADD COLUMN complete_more_label   TEXT NOT NULL DEFAULT '',
    ADD COLUMN complete_finish_label TEXT NOT NULL DEFAULT '',
    ADD COLUMN idle_continue_label   TEXT NOT NULL DEFAULT '',
    ADD COLUMN idle_restart_label    TEXT NOT NULL DEFAULT '',
    ADD COLUMN idle_warning_seconds  INTEGER NOT NULL DEFAULT 0,
    ADD COLUMN idle_timeout_seconds  INTEGER NOT NULL DEFAULT 0,
    ADD COLUMN offline_headline      TEXT NOT NULL DEFAULT '',
    ADD COLUMN offline_body          TEXT NOT NULL DEFAULT '',
    ADD COLUMN offline_retry_label   TEXT NOT NULL DEFAULT '';
