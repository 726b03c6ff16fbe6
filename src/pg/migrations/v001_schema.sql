-- Initial schema: every table of the primitives except the one-time tokens.
-- Each statement is idempotent (IF NOT EXISTS); re-running it changes nothing.

-- Key-value store. The "C" collation makes ordering and prefix scans byte-wise.
CREATE TABLE IF NOT EXISTS kelto_kv (
    key        TEXT COLLATE "C" PRIMARY KEY,
    value      BYTEA NOT NULL,
    expires_at TIMESTAMPTZ
);
-- Only expiring rows are indexed; the expiry sweep reads nothing else.
CREATE INDEX IF NOT EXISTS kelto_kv_expires_at_idx ON kelto_kv (expires_at) WHERE expires_at IS NOT NULL;

-- Job queue. attempts counts failed deliveries; lease_secs remembers the
-- visibility timeout so a heartbeat extends by the same amount.
CREATE TABLE IF NOT EXISTS kelto_jobs (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    queue        TEXT NOT NULL,
    payload      BYTEA NOT NULL,
    status       TEXT NOT NULL DEFAULT 'available',
    attempts     INT NOT NULL DEFAULT 0,
    max_attempts INT NOT NULL,
    backoff      JSONB NOT NULL,
    available_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    leased_until TIMESTAMPTZ,
    lease_token  UUID,
    lease_secs   DOUBLE PRECISION,
    enqueued_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    completed_at TIMESTAMPTZ,
    CONSTRAINT kelto_jobs_status_ck CHECK (status IN ('available', 'leased', 'done', 'dead'))
);
-- Claiming: oldest available job of a queue; reaping: expired leases;
-- retention: done jobs by completion; depth: counts per queue and status.
CREATE INDEX IF NOT EXISTS kelto_jobs_claim_idx ON kelto_jobs (queue, available_at) WHERE status = 'available';
CREATE INDEX IF NOT EXISTS kelto_jobs_leased_idx ON kelto_jobs (leased_until) WHERE status = 'leased';
CREATE INDEX IF NOT EXISTS kelto_jobs_done_idx ON kelto_jobs (completed_at) WHERE status = 'done';
CREATE INDEX IF NOT EXISTS kelto_jobs_depth_idx ON kelto_jobs (queue, status);

-- Enqueue deduplication: one slot per (queue; dedup id) until it expires.
CREATE TABLE IF NOT EXISTS kelto_job_dedup (
    queue      TEXT NOT NULL,
    dedup_id   TEXT NOT NULL,
    job_id     UUID NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (queue, dedup_id)
);
CREATE INDEX IF NOT EXISTS kelto_job_dedup_expires_idx ON kelto_job_dedup (expires_at);

-- Configuration values and feature-flag rules (a rule is stored as JSON).
CREATE TABLE IF NOT EXISTS kelto_config (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS kelto_flags (
    key  TEXT PRIMARY KEY,
    rule JSONB NOT NULL
);

-- Rate limiting: one row per (bucket; subject). A NULL in an algorithm's
-- columns means a fresh state; window_start is in epoch seconds.
CREATE TABLE IF NOT EXISTS kelto_ratelimit (
    bucket       TEXT NOT NULL,
    subject      TEXT NOT NULL,
    tokens       DOUBLE PRECISION,
    window_start DOUBLE PRECISION,
    cur_count    INTEGER,
    prev_count   INTEGER,
    updated_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (bucket, subject)
);
CREATE INDEX IF NOT EXISTS kelto_ratelimit_updated_idx ON kelto_ratelimit (updated_at);

-- Blobs with their bytes in the row.
CREATE TABLE IF NOT EXISTS kelto_blobs (
    key           TEXT COLLATE "C" PRIMARY KEY,
    data          BYTEA NOT NULL,
    content_type  TEXT NOT NULL,
    etag          TEXT NOT NULL,
    metadata      JSONB NOT NULL DEFAULT '{}'::jsonb,
    size          BIGINT NOT NULL,
    last_modified TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- Blobs whose bytes live in files; data_ref is relative to the blob root.
CREATE TABLE IF NOT EXISTS kelto_fs_blobs (
    key           TEXT COLLATE "C" PRIMARY KEY,
    data_ref      TEXT NOT NULL,
    content_type  TEXT NOT NULL,
    etag          TEXT NOT NULL,
    metadata      JSONB NOT NULL DEFAULT '{}'::jsonb,
    size          BIGINT NOT NULL,
    last_modified TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- Sessions: secrets are stored only as SHA-256 hashes.
CREATE TABLE IF NOT EXISTS kelto_sessions (
    token_hash    TEXT PRIMARY KEY,
    user_id       TEXT NOT NULL,
    idle_secs     DOUBLE PRECISION NOT NULL,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    idle_deadline TIMESTAMPTZ NOT NULL,
    abs_deadline  TIMESTAMPTZ NOT NULL,
    app           TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS kelto_sessions_user_idx ON kelto_sessions (user_id);
CREATE INDEX IF NOT EXISTS kelto_sessions_expiry_idx ON kelto_sessions (idle_deadline);

-- API keys: the secret's hash is unique; the id is shown to users.
CREATE TABLE IF NOT EXISTS kelto_api_keys (
    id         TEXT PRIMARY KEY,
    key_hash   TEXT NOT NULL UNIQUE,
    owner_id   TEXT NOT NULL,
    label      TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    app        TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS kelto_api_keys_owner_idx ON kelto_api_keys (owner_id);

-- Schedules: cron_expr for kind 'cron'; job_id chosen in advance for 'at';
-- a NULL max_attempts means the queue's default.
CREATE TABLE IF NOT EXISTS kelto_schedules (
    name         TEXT NOT NULL,
    kind         TEXT NOT NULL,
    cron_expr    TEXT,
    target_queue TEXT NOT NULL,
    payload      BYTEA NOT NULL,
    job_id       UUID,
    next_run     TIMESTAMPTZ NOT NULL,
    last_run     TIMESTAMPTZ,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    app          TEXT NOT NULL DEFAULT '',
    max_attempts INT,
    backoff      JSONB,
    PRIMARY KEY (name, app),
    CONSTRAINT kelto_schedules_kind_ck CHECK (kind IN ('cron', 'at'))
);
CREATE INDEX IF NOT EXISTS kelto_schedules_due_idx ON kelto_schedules (next_run);
