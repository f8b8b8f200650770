UPDATE db_version SET schema_version = '6.3.4';

UPDATE servers SET guest_collection_method = 'WMIScript' WHERE guest_collection_method = 'WMI';
UPDATE collections SET type = 'WMIScript' WHERE type = 'WMI';
UPDATE collections SET type = 'WMIPerformanceScript' WHERE type = 'WMIPerformance';
UPDATE collections SET url = replace(url, 'wmi://', 'wmi-script://')
    WHERE substr(url, 1, 6) = 'wmi://';

-- A client that holds no service-account key is offline.
UPDATE installed_mode_settings SET discovery_client_state = 'OFFLINE' WHERE sa_key IS NULL;
