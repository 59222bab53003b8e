-- The MAC address a relay box gave when it started pairing.
ALTER TABLE halvo_pairing ADD COLUMN mac TEXT NOT NULL DEFAULT '';
