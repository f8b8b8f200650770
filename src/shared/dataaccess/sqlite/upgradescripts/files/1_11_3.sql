ALTER TABLE raw_data_item_relations ADD COLUMN is_extracted BOOLEAN NOT NULL DEFAULT FALSE;
UPDATE raw_data_item_relations SET is_extracted = (source = target);

ALTER TABLE db_version ADD COLUMN schema_version STRING NOT NULL DEFAULT '1.11.3';
INSERT INTO db_version (version, schema_version)
    SELECT '', '1.11.3' WHERE NOT EXISTS (SELECT 1 FROM db_version);

CREATE TABLE IF NOT EXISTS metadata (
    id string PRIMARY KEY,
    data blob
);
