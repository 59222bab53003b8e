-- Jobs may restart a relay box's service; a target is a display or a box.
ALTER TABLE operator_job DROP CONSTRAINT operator_job_action_check;
ALTER TABLE operator_job ADD CONSTRAINT operator_job_action_check
    CHECK (action IN ('restart_app', 'restart_device', 'shutdown', 'restart_halvo_service'));

ALTER TABLE operator_job_target ALTER COLUMN display_id DROP NOT NULL;
ALTER TABLE operator_job_target ADD COLUMN halvo_device_id TEXT REFERENCES halvo_device (id);
ALTER TABLE operator_job_target ADD CONSTRAINT operator_job_target_one_kind
    CHECK ((display_id IS NULL) <> (halvo_device_id IS NULL));
ALTER TABLE operator_job_target ADD CONSTRAINT operator_job_target_job_id_halvo_device_id_key
    UNIQUE (job_id, halvo_device_id);
CREATE INDEX operator_job_target_halvo_device_id_idx ON operator_job_target (halvo_device_id);
