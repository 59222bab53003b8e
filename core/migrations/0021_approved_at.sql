-- When an account was approved.
ALTER TABLE users ADD COLUMN approved_at TIMESTAMPTZ;
