UPDATE db_version SET schema_version = '6.3.1';

ALTER TABLE v_centers ADD COLUMN error_type TEXT;
ALTER TABLE collection_jobs ADD COLUMN error_type TEXT;
ALTER TABLE servers ADD COLUMN last_full_error_type TEXT;
ALTER TABLE servers ADD COLUMN last_perf_error_type TEXT;
