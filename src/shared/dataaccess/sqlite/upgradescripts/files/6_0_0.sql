UPDATE db_version SET schema_version = '6.0.0';

DROP TABLE IF EXISTS asset_frames;
DROP TABLE IF EXISTS collection_jobs;
DROP TABLE IF EXISTS assets;

CREATE TABLE installed_mode_settings (
    sa_key BLOB,
    export_project TEXT,
    display_name TEXT,
    trv_discovery_client_path TEXT,
    trv_source_path TEXT,
    collect_analytics BOOLEAN,
    collect_cloud_logging BOOLEAN,
    proxy_url TEXT,
    proxy_username TEXT,
    proxy_password TEXT,
    proxy_enabled BOOL,
    expire_time DATETIME,
    discovery_client_state TEXT,
    discovery_client_id TEXT,
    tenant_project_id TEXT
);
INSERT INTO installed_mode_settings (
    sa_key, export_project, display_name, trv_discovery_client_path, trv_source_path,
    collect_analytics, collect_cloud_logging, proxy_url, proxy_username, proxy_password,
    proxy_enabled, expire_time, discovery_client_state, discovery_client_id, tenant_project_id)
VALUES (
    NULL, '', '', '', '',
    1, 1, '', '', '',
    0, NULL, 'ACTIVE', lower(hex(randomblob(16))), '');

CREATE TABLE credentials (
    id TEXT PRIMARY KEY,
    name TEXT UNIQUE NOT NULL,
    created_at datetime NOT NULL DEFAULT CURRENT_TIMESTAMP,
    type TEXT NOT NULL,
    target TEXT NOT NULL,
    user TEXT,
    password TEXT,
    certificate TEXT
);

CREATE TABLE servers (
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
    last_inventory_collection_attempt datetime
);

CREATE TABLE v_centers (
    id TEXT PRIMARY KEY,
    host TEXT NOT NULL,
    collection_error TEXT,
    total_vms UNSIGNED INTEGER,
    last_collection datetime,
    inventory_path TEXT,
    include_performance_metrics BOOL,
    created_at datetime NOT NULL DEFAULT CURRENT_TIMESTAMP,
    credentials_id TEXT REFERENCES credentials (id) ON DELETE SET NULL
);

CREATE TABLE reports (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created_at datetime NOT NULL DEFAULT CURRENT_TIMESTAMP,
    report_type TEXT NOT NULL,
    report_status TEXT NOT NULL,
    report_creation_error TEXT NOT NULL,
    file_name TEXT
);

CREATE TABLE collection_jobs (
    id TEXT PRIMARY KEY,
    server_id TEXT NOT NULL REFERENCES servers (id) ON DELETE CASCADE,
    mode TEXT NOT NULL,
    collected_at datetime NOT NULL,
    error TEXT,
    frame BLOB,
    uploaded_at datetime,
    upload_error TEXT,
    upload_error_retriable BOOLEAN
);
CREATE INDEX server_collection_jobs ON collection_jobs (error, server_id, collected_at DESC, mode);

CREATE TABLE ip_ranges (
    id TEXT PRIMARY KEY,
    start UNSIGNED INTEGER NOT NULL,
    "end" UNSIGNED INTEGER NOT NULL,
    is_address_list BOOLEAN,
    status TEXT NOT NULL,
    error TEXT,
    last_scan_start datetime,
    last_scan_end datetime
);

CREATE TABLE ip_scan_results (
    range_id TEXT NOT NULL REFERENCES ip_ranges (id) ON DELETE CASCADE,
    ip TEXT NOT NULL,
    status TEXT NOT NULL,
    fail_reason TEXT NOT NULL,
    last_scanned_at datetime,
    PRIMARY KEY (range_id, ip)
);

-- Collections lose the unique (fingerprint, type) pair and gain a status; those that exist
-- already were complete.
ALTER TABLE collections RENAME TO old_collections;
CREATE TABLE collections (
    id string PRIMARY KEY,
    fingerprint string NOT NULL,
    url string NOT NULL,
    type string NOT NULL,
    created_at datetime NOT NULL DEFAULT CURRENT_TIMESTAMP,
    collected_at datetime NULL,
    status TEXT NOT NULL DEFAULT 'IN_PROGRESS'
);
INSERT INTO collections (id, fingerprint, url, type, created_at, collected_at, status)
    SELECT id, fingerprint, url, type, created_at, collected_at, 'SUCCESS' FROM old_collections;
DROP TABLE old_collections;
