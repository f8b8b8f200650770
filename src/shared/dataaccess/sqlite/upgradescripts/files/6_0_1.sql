UPDATE db_version SET schema_version = '6.0.1';

ALTER TABLE v_centers ADD COLUMN insecure BOOL DEFAULT FALSE;
ALTER TABLE v_centers ADD COLUMN collection_warning TEXT;
ALTER TABLE servers ADD COLUMN vcenter_vm_id TEXT;

-- SQLite adds a column with a non-constant default only to an empty table, so the table is
-- rebuilt; ranges that exist already get the time of the upgrade as their creation time.
CREATE TABLE ip_ranges_new (
    id TEXT PRIMARY KEY,
    start UNSIGNED INTEGER NOT NULL,
    "end" UNSIGNED INTEGER NOT NULL,
    is_address_list BOOLEAN,
    status TEXT NOT NULL,
    error TEXT,
    last_scan_start datetime,
    last_scan_end datetime,
    created_at datetime DEFAULT CURRENT_TIMESTAMP NOT NULL
);
INSERT INTO ip_ranges_new (id, start, "end", is_address_list, status, error, last_scan_start,
                           last_scan_end)
    SELECT id, start, "end", is_address_list, status, error, last_scan_start, last_scan_end
    FROM ip_ranges;
DROP TABLE ip_ranges;
ALTER TABLE ip_ranges_new RENAME TO ip_ranges;
