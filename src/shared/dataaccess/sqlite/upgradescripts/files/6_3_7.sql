UPDATE db_version SET schema_version = '6.3.7';

-- Frames stored before this version do not fit the current upload format.
DELETE FROM frames;

CREATE TABLE aws_entities (
    id TEXT PRIMARY KEY,
    credentials_id TEXT REFERENCES credentials (id) ON DELETE SET NULL,
    linux_credentials_id TEXT REFERENCES credentials (id) ON DELETE SET NULL,
    windows_credentials_id TEXT REFERENCES credentials (id) ON DELETE SET NULL,
    use_host_config BOOLEAN,
    regions TEXT,
    tags TEXT,
    collection_error TEXT,
    collection_warning TEXT,
    last_collection datetime,
    total_vms UNSIGNED INTEGER,
    created_at datetime NOT NULL DEFAULT CURRENT_TIMESTAMP,
    in_progress BOOL DEFAULT FALSE,
    error_type TEXT
);

CREATE TABLE db_version_history (
    schema_version TEXT PRIMARY KEY
);

CREATE INDEX frames_pending_export_idx ON frames (collected_at, id);
CREATE INDEX frames_export_frames_index
    ON frames (collection_job_id, type, collected_at, upload_error, upload_error_retriable);

ALTER TABLE reports ADD COLUMN frames_export_total_frames INT32;
ALTER TABLE reports ADD COLUMN frames_export_completed_frames INT32;
ALTER TABLE reports ADD COLUMN frames_export_dir_path TEXT;
