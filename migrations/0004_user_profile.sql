-- Profiles and the address an account asked to change to.
ALTER TABLE users
    ADD COLUMN display_name  text NOT NULL DEFAULT '',
    ADD COLUMN interests     text[] NOT NULL DEFAULT '{}',
    ADD COLUMN avatar_type   text,
    ADD COLUMN avatar_bytes  bytea,
    ADD COLUMN pending_email text;

CREATE UNIQUE INDEX users_pending_email_lower_key ON users (lower(pending_email))
    WHERE pending_email IS NOT NULL;

ALTER TABLE email_tokens DROP CONSTRAINT email_tokens_purpose_check;
ALTER TABLE email_tokens ADD CONSTRAINT email_tokens_purpose_check
    CHECK (purpose IN ('verify', 'reset', 'email_change'));
