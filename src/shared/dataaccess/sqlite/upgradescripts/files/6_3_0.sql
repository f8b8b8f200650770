UPDATE db_version SET schema_version = '6.3.0';

ALTER TABLE collection_jobs ADD COLUMN duration INTEGER NULL;

ALTER TABLE v_centers ADD COLUMN linux_credentials_id TEXT REFERENCES credentials (id) ON DELETE SET NULL;
ALTER TABLE v_centers ADD COLUMN linux_credentials_name TEXT REFERENCES credentials (name) ON DELETE SET NULL;
ALTER TABLE v_centers ADD COLUMN windows_credentials_id TEXT REFERENCES credentials (id) ON DELETE SET NULL;
ALTER TABLE v_centers ADD COLUMN windows_credentials_name TEXT REFERENCES credentials (name) ON DELETE SET NULL;
ALTER TABLE v_centers ADD COLUMN in_progress BOOL DEFAULT FALSE;

CREATE TABLE opt_out_schedules (
    id TEXT PRIMARY KEY,
    name TEXT UNIQUE NOT NULL,
    serialized_days TEXT NOT NULL
);

CREATE TABLE servers_new (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created_at datetime NOT NULL DEFAULT CURRENT_TIMESTAMP,
    vsphere_fingerprint TEXT UNIQUE DEFAULT NULL,
    vm_fingerprint TEXT UNIQUE DEFAULT NULL,
    ip TEXT,
    ip_integer int UNSIGNED,
    os TEXT,
    vcenter_id TEXT,
    credentials_id TEXT REFERENCES credentials (id) ON DELETE SET NULL,
    credentials_name TEXT REFERENCES credentials (name) ON UPDATE CASCADE ON DELETE SET NULL,
    collection_type TEXT,
    source TEXT,
    last_full_collection_job_if_error TEXT,
    last_full_collection_success datetime,
    last_full_collection_attempt datetime,
    last_perf_collection_job_if_error TEXT,
    last_perf_collection_success datetime,
    last_perf_collection_attempt datetime,
    last_inventory_collection_attempt datetime,
    opt_out_schedule_id TEXT REFERENCES opt_out_schedules (id) ON DELETE SET NULL,
    opt_out_schedule_name TEXT REFERENCES opt_out_schedules (name) ON UPDATE CASCADE ON DELETE SET NULL,
    vcenter_vm_id TEXT,
    last_full_collection_success_duration INTEGER NULL,
    guest_collection_method TEXT,
    vmwaretools_status TEXT
);
INSERT INTO servers_new (
    id, name, created_at, vsphere_fingerprint, vm_fingerprint, ip, ip_integer, os, vcenter_id,
    credentials_id, credentials_name, collection_type, source, last_full_collection_job_if_error,
    last_full_collection_success, last_full_collection_attempt, last_perf_collection_job_if_error,
    last_perf_collection_success, last_perf_collection_attempt, last_inventory_collection_attempt,
    vcenter_vm_id)
SELECT
    id, name, created_at, vsphere_fingerprint, vm_fingerprint, ip, ip_integer, os, vcenter_id,
    credentials_id, credentials_name, collection_type, source, last_full_collection_job_if_error,
    last_full_collection_success, last_full_collection_attempt, last_perf_collection_job_if_error,
    last_perf_collection_success, last_perf_collection_attempt, last_inventory_collection_attempt,
    vcenter_vm_id
FROM servers;
DROP TABLE servers;
ALTER TABLE servers_new RENAME TO servers;
CREATE INDEX vcenter_id ON servers (vcenter_id);

DROP TABLE IF EXISTS frames;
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

ALTER TABLE collection_jobs DROP COLUMN frame;
ALTER TABLE collection_jobs DROP COLUMN uploaded_at;
ALTER TABLE collection_jobs DROP COLUMN upload_error;
ALTER TABLE collection_jobs DROP COLUMN upload_error_retriable;
