-- Per-environment roles (which can only lower a member's role) replace the environment lists.
ALTER TABLE memberships DROP COLUMN envs;
ALTER TABLE memberships ADD COLUMN env_roles jsonb NOT NULL DEFAULT '{}'::jsonb;

ALTER TABLE invitations DROP COLUMN envs;
ALTER TABLE invitations ADD COLUMN env_roles jsonb NOT NULL DEFAULT '{}'::jsonb;
