-- Per-display sync and heartbeat intervals; 0 keeps the player's default.
ALTER TABLE display
    ADD COLUMN sync_interval_sec INTEGER NOT NULL DEFAULT 0,
    ADD COLUMN heartbeat_sec     INTEGER NOT NULL DEFAULT 0;
