UPDATE db_version SET schema_version = '6.1.0';

CREATE TABLE frames (
    id TEXT PRIMARY KEY,
    collection_job_id TEXT NOT NULL REFERENCES collection_jobs (id) ON DELETE CASCADE,
    collected_at datetime NOT NULL,
    type TEXT NOT NULL,
    frame BLOB NOT NULL,
    uploaded_at datetime,
    upload_error TEXT,
    upload_error_retriable BOOLEAN
);
CREATE INDEX collection_job_frames ON frames (collection_job_id, uploaded_at DESC);

INSERT INTO frames (id, collection_job_id, collected_at, type, frame, uploaded_at, upload_error,
                    upload_error_retriable)
    SELECT id, id, collected_at, mode, frame, uploaded_at, upload_error, upload_error_retriable
    FROM collection_jobs
    WHERE frame IS NOT NULL;
