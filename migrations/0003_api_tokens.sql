-- Workspace API tokens, kept as the digest of their secret.
CREATE TABLE api_tokens (
    token_hash bytea PRIMARY KEY,
    tenant_id  uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    name       text NOT NULL,
    role       text NOT NULL CHECK (role IN ('viewer', 'operator', 'deployer', 'admin')),
    envs       text[] NOT NULL DEFAULT '{}',
    created_at timestamptz NOT NULL DEFAULT now(),
    last_used  timestamptz,
    expires_at timestamptz
);

CREATE INDEX api_tokens_tenant_idx ON api_tokens (tenant_id);
