-- Passkeys of workspace accounts; the record itself is sealed under the master key.
ALTER TABLE users ADD COLUMN webauthn_handle bytea;

CREATE UNIQUE INDEX users_webauthn_handle_key ON users (webauthn_handle)
    WHERE webauthn_handle IS NOT NULL;

CREATE TABLE webauthn_credentials (
    credential_id bytea PRIMARY KEY,
    user_id       uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    label         text NOT NULL DEFAULT '',
    kind          text CHECK (kind IN ('device', 'security-key')),
    credential    bytea NOT NULL,
    created_at    timestamptz NOT NULL DEFAULT now(),
    last_used_at  timestamptz
);

CREATE INDEX webauthn_credentials_user_idx ON webauthn_credentials (user_id);
