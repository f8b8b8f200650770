UPDATE db_version SET schema_version = '6.3.5';

ALTER TABLE frames ADD COLUMN size_bytes INTEGER DEFAULT NULL;
