-- Retry backoff is a fixed policy of the library now; the per-job and
-- per-schedule columns are no longer read or written.
ALTER TABLE kelto_jobs DROP COLUMN backoff;
ALTER TABLE kelto_schedules DROP COLUMN backoff;
