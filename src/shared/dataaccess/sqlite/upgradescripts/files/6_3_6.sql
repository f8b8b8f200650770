UPDATE db_version SET schema_version = '6.3.6';

ALTER TABLE servers ADD COLUMN status TEXT;
ALTER TABLE servers ADD COLUMN full_guest_attempts_success INTEGER;
ALTER TABLE servers ADD COLUMN full_guest_attempts_error INTEGER;
ALTER TABLE servers ADD COLUMN perf_guest_attempts_success INTEGER;
ALTER TABLE servers ADD COLUMN perf_guest_attempts_error INTEGER;

UPDATE servers SET status = CASE
    WHEN credentials_id IS NULL THEN 'MissingCredentials'
    WHEN last_full_collection_job_if_error IS NOT NULL
        OR last_perf_collection_job_if_error IS NOT NULL THEN 'Error'
    ELSE 'Scheduled'
END;
