UPDATE db_version SET schema_version = '1.12.1';

DROP TABLE IF EXISTS assessments;
