UPDATE db_version SET schema_version = '1.14.4';

ALTER TABLE collections DROP COLUMN source_id;
ALTER TABLE collections ADD COLUMN collected_at datetime NULL;
