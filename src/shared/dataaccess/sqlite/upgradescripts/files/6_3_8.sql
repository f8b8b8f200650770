ALTER TABLE v_centers ADD COLUMN total_assets_in_current_job INTEGER DEFAULT 0;
ALTER TABLE v_centers ADD COLUMN assets_collected_in_current_job INTEGER DEFAULT 0;
ALTER TABLE raw_data_items ADD COLUMN is_dummy BOOLEAN DEFAULT false;

UPDATE db_version SET schema_version = '6.3.8';
