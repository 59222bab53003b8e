-- Generated wall tiles may share a checksum; uploads stay unique per
-- organisation.
ALTER TABLE media DROP CONSTRAINT media_org_id_checksum_key;
CREATE UNIQUE INDEX media_org_id_checksum_key ON media (org_id, checksum) WHERE name <> 'video wall tile';
