-- Tessarine dump
CREATE TABLE "t" ("id" integer);
INSERT INTO "t" ("id") VALUES (1), (2);
-- view v
CREATE VIEW v AS SELECT $$a;b$$;
