-- A removed member keeps a marked row: a missing one would fall back to the account's own role.
ALTER TABLE memberships DROP CONSTRAINT memberships_status_check;
ALTER TABLE memberships ADD CONSTRAINT memberships_status_check
    CHECK (status IN ('active', 'suspended', 'removed'));
