-- Marks databases whose stored credentials were scrubbed; the scrub runs when the database is
-- opened, as it must reach the backups too.
UPDATE db_version SET schema_version = '1.15.1';
