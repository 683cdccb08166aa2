-- Requests to copy settings from another person's workspace with their consent.
CREATE TABLE clone_requests (
    id                  uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    requester_tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    requester_email     text NOT NULL,
    target_email        text NOT NULL,
    approver_tenant_id  uuid REFERENCES tenants(id) ON DELETE CASCADE,
    status              text NOT NULL DEFAULT 'pending'
                        CHECK (status IN ('pending', 'approved', 'denied', 'applied')),
    note                text NOT NULL DEFAULT '',
    granted_docs        text[],
    payload_enc         bytea,
    expires_at          timestamptz NOT NULL,
    created_at          timestamptz NOT NULL DEFAULT now(),
    decided_at          timestamptz,
    applied_at          timestamptz
);

CREATE INDEX clone_requests_target_idx ON clone_requests (lower(target_email));
CREATE INDEX clone_requests_requester_idx ON clone_requests (requester_tenant_id);
CREATE UNIQUE INDEX clone_requests_open_key ON clone_requests (requester_tenant_id, lower(target_email))
    WHERE status = 'pending';
