-- Sign-in names beside e-mail addresses, unique across the control plane.
ALTER TABLE users ADD COLUMN username text;

CREATE UNIQUE INDEX users_username_lower_key ON users (lower(username))
    WHERE username IS NOT NULL;

ALTER TABLE users ADD CONSTRAINT users_username_no_at
    CHECK (username IS NULL OR position('@' IN username) = 0);
ALTER TABLE users ADD CONSTRAINT users_username_not_blank
    CHECK (username IS NULL OR length(btrim(username)) > 0);
