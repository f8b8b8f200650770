CREATE TABLE IF NOT EXISTS db_version (
    version string
);

CREATE TABLE IF NOT EXISTS collections (
    id string PRIMARY KEY,
    fingerprint string NOT NULL,
    url string NOT NULL,
    type string NOT NULL,
    source_id string,
    created_at datetime NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE (fingerprint, type)
);

CREATE TABLE IF NOT EXISTS raw_data_items (
    id string PRIMARY KEY,
    collection_id string NOT NULL REFERENCES collections (id) ON DELETE CASCADE,
    type string NOT NULL,
    url string NOT NULL,
    data blob NOT NULL
);
CREATE INDEX IF NOT EXISTS rdi_collection_fingerprint_idx ON raw_data_items (collection_id);

CREATE TABLE IF NOT EXISTS raw_data_item_relations (
    source string NOT NULL REFERENCES raw_data_items (id) ON DELETE CASCADE,
    target string NOT NULL REFERENCES raw_data_items (id) ON DELETE CASCADE,
    type string NOT NULL,
    PRIMARY KEY (source, target, type)
);
CREATE INDEX IF NOT EXISTS rdi_relations_source_idx ON raw_data_item_relations (source);
CREATE INDEX IF NOT EXISTS rdi_relations_target_idx ON raw_data_item_relations (target);
CREATE INDEX IF NOT EXISTS rdi_relations_type_idx ON raw_data_item_relations (type);

CREATE TABLE IF NOT EXISTS parsed_data_items (
    id string PRIMARY KEY,
    rdi_id string NOT NULL REFERENCES raw_data_items (id) ON DELETE CASCADE,
    parsed_data_type string NOT NULL,
    asset_type string NOT NULL,
    url string NOT NULL
);
CREATE INDEX IF NOT EXISTS pdi_rdi_id_idx ON parsed_data_items (rdi_id);

CREATE TABLE IF NOT EXISTS parsed_data_item_relations (
    source string NOT NULL REFERENCES parsed_data_items (id) ON DELETE CASCADE,
    target string NOT NULL REFERENCES parsed_data_items (id) ON DELETE CASCADE,
    type string NOT NULL,
    PRIMARY KEY (source, target, type)
);
CREATE INDEX IF NOT EXISTS pdi_relations_source_idx ON parsed_data_item_relations (source);
CREATE INDEX IF NOT EXISTS pdi_relations_target_idx ON parsed_data_item_relations (target);
CREATE INDEX IF NOT EXISTS pdi_relations_type_idx ON parsed_data_item_relations (type);

CREATE TABLE IF NOT EXISTS features (
    pdi_id string NOT NULL REFERENCES parsed_data_items (id) ON DELETE CASCADE,
    feature_id string NOT NULL,
    value string NOT NULL,
    confidence int NOT NULL,
    evidence string,
    error string
);
CREATE INDEX IF NOT EXISTS features_pdi_id_idx ON features (pdi_id);
CREATE INDEX IF NOT EXISTS features_value_idx ON features (value);

CREATE TABLE IF NOT EXISTS assessments (
    version string,
    time datetime,
    user string,
    value blob
);
