-- A person's standing in one workspace.
CREATE TABLE memberships (
    user_id    uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    tenant_id  uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    role       text NOT NULL DEFAULT 'viewer'
               CHECK (role IN ('viewer', 'operator', 'deployer', 'admin')),
    persona    text NOT NULL DEFAULT '',
    envs       text[] NOT NULL DEFAULT '{}',
    status     text NOT NULL DEFAULT 'active' CONSTRAINT memberships_status_check
               CHECK (status IN ('active', 'suspended')),
    invited_by uuid REFERENCES users(id) ON DELETE SET NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (user_id, tenant_id)
);

CREATE INDEX memberships_tenant_idx ON memberships (tenant_id);

-- Every existing account joins its home workspace at the role it has.
INSERT INTO memberships (user_id, tenant_id, role)
SELECT id, tenant_id, role FROM users
ON CONFLICT DO NOTHING;
