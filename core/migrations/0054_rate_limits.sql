-- The rate limiters' counts, shared by every process on the database: per
-- limiter and client address, the instants of the allowed attempts (those
-- still inside the window are the ones that count) and the newest instant
-- the row has seen, by which rows whose window has passed are swept.
CREATE TABLE rate_limit_attempts (
    limiter  TEXT NOT NULL,
    address  TEXT NOT NULL,
    attempts TIMESTAMPTZ[] NOT NULL,
    newest   TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (limiter, address)
);
CREATE INDEX rate_limit_attempts_newest_idx ON rate_limit_attempts (limiter, newest);

-- Records an attempt at `at` unless `most` attempts lie after `cutoff`;
-- whether it was recorded (allowed). The address's row is locked for the
-- decision, so attempts through several processes count as one sequence.
CREATE FUNCTION rate_limit_take(lim TEXT, addr TEXT, at TIMESTAMPTZ, cutoff TIMESTAMPTZ, most INTEGER)
RETURNS boolean LANGUAGE plpgsql AS $$
DECLARE
    held TIMESTAMPTZ[];
    kept TIMESTAMPTZ[];
BEGIN
    -- A row swept away between the insert and the lock is made again.
    LOOP
        INSERT INTO rate_limit_attempts (limiter, address, attempts, newest)
        VALUES (lim, addr, '{}', at) ON CONFLICT (limiter, address) DO NOTHING;
        SELECT r.attempts INTO held FROM rate_limit_attempts r
        WHERE r.limiter = lim AND r.address = addr FOR UPDATE;
        EXIT WHEN FOUND;
    END LOOP;
    kept := ARRAY(SELECT t FROM unnest(held) AS t WHERE t > cutoff ORDER BY t);
    IF cardinality(kept) >= most THEN
        RETURN false;
    END IF;
    UPDATE rate_limit_attempts SET attempts = kept || at, newest = GREATEST(newest, at)
    WHERE limiter = lim AND address = addr;
    RETURN true;
END;
$$;
