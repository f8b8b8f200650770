UPDATE db_version SET schema_version = '2.1.0';

ALTER TABLE db_version ADD COLUMN encryption_key blob DEFAULT NULL;

CREATE TABLE features_temp (
    pdi_id string NOT NULL REFERENCES parsed_data_items (id) ON DELETE CASCADE,
    feature_id string NOT NULL,
    value string NOT NULL,
    confidence int NOT NULL,
    evidence string,
    error string,
    PRIMARY KEY (pdi_id, feature_id)
);
INSERT INTO features_temp (pdi_id, feature_id, value, confidence, evidence, error)
    SELECT pdi_id, feature_id, value, confidence, evidence, error FROM features;
DROP TABLE features;
ALTER TABLE features_temp RENAME TO features;

CREATE TABLE IF NOT EXISTS assets (
    id TEXT PRIMARY KEY,
    name TEXT,
    created_at datetime,
    vsphere_fingerprint TEXT,
    vm_fingerprint TEXT,
    ip TEXT,
    os TEXT,
    vcenter_id TEXT,
    credentials_id TEXT,
    collection_type TEXT,
    source TEXT
);

CREATE TABLE IF NOT EXISTS collection_jobs (
    id TEXT PRIMARY KEY,
    asset_id TEXT REFERENCES assets (id),
    mode TEXT,
    collected_at datetime,
    error TEXT
);

CREATE TABLE IF NOT EXISTS asset_frames (
    id TEXT PRIMARY KEY,
    collection_job_id TEXT,
    frame BLOB,
    uploaded_at datetime,
    error TEXT
);
