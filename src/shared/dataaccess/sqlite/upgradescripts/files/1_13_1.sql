UPDATE db_version SET schema_version = '1.13.1';

DROP INDEX IF EXISTS features_value_idx;
