-- Every settings document of a workspace, one row each, kept as the bytes written.
CREATE TABLE tenant_config (
    tenant_id  uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    doc        text NOT NULL,
    data       bytea NOT NULL,
    encrypted  boolean NOT NULL DEFAULT false,
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (tenant_id, doc)
);

-- Set once the documents are seeded, so that a re-verified workspace keeps its settings.
ALTER TABLE tenants ADD COLUMN provisioned_at timestamptz;
