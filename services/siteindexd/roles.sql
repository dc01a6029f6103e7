-- The site index's roles, made once by the database administrator (as a
-- superuser or a role with CREATEROLE), then the database:
--   psql -f roles.sql
--   createdb -O recindexer_site_writer recindexer_site
-- and a password for each role (\password in psql), kept in the password
-- file of whoever logs in as it (PGPASSFILE, mode 0600).
--
-- recindexer_site_writer: recindexer-siteindexd; owns the schema "site" and
--   everything in it (it makes the block partitions as they are needed).
-- recindexer_site_reader: queries (the recindexer tool's site commands,
--   integrators): SELECT on the schema, nothing else.
DO $$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'recindexer_site_writer') THEN
    CREATE ROLE recindexer_site_writer LOGIN;
  END IF;
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'recindexer_site_reader') THEN
    CREATE ROLE recindexer_site_reader LOGIN;
  END IF;
END $$;
ALTER ROLE recindexer_site_reader SET default_transaction_read_only = on;
