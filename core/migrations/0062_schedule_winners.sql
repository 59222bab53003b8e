-- What the version-1 schedule ticker last told each screen: the ID of the
-- assignment that won on it at the last look, empty for none. Every process
-- on the database reads and writes it, so the process that takes the lead
-- compares with what the screens were told before it, and a handler that
-- reloads screens itself records their winners here for the next look.
-- Rows of screens that are gone stay, as they did in memory.
CREATE TABLE schedule_winners (
    screen_id TEXT PRIMARY KEY,
    tenant_id TEXT NOT NULL,
    winner    TEXT NOT NULL
);
