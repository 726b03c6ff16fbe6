-- One-time tokens (password reset, e-mail verification; ...): single use,
-- scoped to a purpose, stored only as the SHA-256 of the token handed out.
CREATE TABLE IF NOT EXISTS kelto_auth_tokens (
    token_hash TEXT PRIMARY KEY,
    user_id    TEXT NOT NULL,
    purpose    TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    expires_at TIMESTAMPTZ NOT NULL,
    app        TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS kelto_auth_tokens_expiry_idx ON kelto_auth_tokens (expires_at);
