-- Jobs may ask displays to refresh their catalog.
ALTER TABLE operator_job DROP CONSTRAINT operator_job_action_check;
ALTER TABLE operator_job ADD CONSTRAINT operator_job_action_check
    CHECK (action IN ('restart_app', 'restart_device', 'shutdown', 'restart_halvo_service', 'sync_catalog'));
