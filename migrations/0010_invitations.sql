-- Invitations to join a workspace, kept as the digest of the mailed token.
CREATE TABLE invitations (
    id               uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id        uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    email            text NOT NULL,
    role             text NOT NULL DEFAULT 'viewer'
                     CHECK (role IN ('viewer', 'operator', 'deployer', 'admin')),
    persona          text NOT NULL DEFAULT '',
    envs             text[] NOT NULL DEFAULT '{}',
    token_hash       bytea NOT NULL UNIQUE,
    invited_by       uuid REFERENCES users(id) ON DELETE SET NULL,
    invited_by_email text NOT NULL DEFAULT '',
    expires_at       timestamptz NOT NULL,
    created_at       timestamptz NOT NULL DEFAULT now(),
    accepted_at      timestamptz,
    revoked_at       timestamptz
);

CREATE UNIQUE INDEX invitations_pending_key ON invitations (tenant_id, lower(email))
    WHERE accepted_at IS NULL AND revoked_at IS NULL;
CREATE INDEX invitations_tenant_idx ON invitations (tenant_id);
