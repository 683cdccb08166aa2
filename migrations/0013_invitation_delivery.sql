-- What became of an invitation's mail, shown to the administrator.
ALTER TABLE invitations
    ADD COLUMN delivery       text NOT NULL DEFAULT ''
                              CHECK (delivery IN ('', 'sent', 'logged', 'failed')),
    ADD COLUMN delivery_error text NOT NULL DEFAULT '';
