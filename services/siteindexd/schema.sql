-- The site index: the recordings and blocks that the cameras' indexers
-- report through the stream, applied by recindexer-siteindexd as the
-- database's writer role. The daemon applies this file at every start (under
-- an advisory lock); every statement keeps what is already there.
--
-- Times are microseconds since the Unix epoch, UTC; NULL is an unknown or
-- open time (a block's unknown start is kept as 0).
--
-- For integrators, the read-only view site.block_index (below) is the
-- stable interface: one row per block with its camera, storage, recording,
-- times and path. A time search:
--   SELECT * FROM site.block_index
--    WHERE site.block_span(start_us, stop_us) && int8range(FROM_US, TO_US)
--    ORDER BY start_us;
-- The tables behind it may change between versions.

CREATE SCHEMA IF NOT EXISTS site;

-- Cameras as they announce themselves (the camera name of the subject).
CREATE TABLE IF NOT EXISTS site.cameras (
  id serial PRIMARY KEY,
  name text NOT NULL UNIQUE,
  first_seen timestamptz NOT NULL DEFAULT now()
);

-- One row per (camera, storage) with its watermark: the sequence number of
-- the last change applied, committed with the change itself. A change at or
-- below it was applied already. resync_id/resync_seq: the open resync run
-- and the sequence number of its begin.
CREATE TABLE IF NOT EXISTS site.storages (
  id serial PRIMARY KEY,
  camera_id int NOT NULL REFERENCES site.cameras (id),
  storage text NOT NULL,
  watermark bigint NOT NULL DEFAULT 0,
  resync_id bigint,
  resync_seq bigint,
  last_applied_at timestamptz,
  last_published_us bigint,
  UNIQUE (camera_id, storage)
);

-- The cameras' recordings. seen_seq: the change that last stated it, which
-- a resync compares with its begin.
CREATE TABLE IF NOT EXISTS site.recordings (
  storage_id int NOT NULL,
  recording_id text NOT NULL,
  start_us bigint,
  stop_us bigint,
  base_path text,
  group_id text,
  source text,
  trigger_name text,
  event_name text,
  trigger_type text,
  trimmed_us bigint,
  seen_seq bigint NOT NULL,
  PRIMARY KEY (storage_id, recording_id)
);

-- The blocks, partitioned by month of their start (partitions made on
-- demand, see site.block_partition). The primary key serves one
-- recording's blocks; the span index a site-wide time search.
CREATE TABLE IF NOT EXISTS site.blocks (
  storage_id int NOT NULL,
  recording_id text NOT NULL,
  block_id text NOT NULL,
  start_us bigint NOT NULL,
  stop_us bigint,
  path text,
  size bigint,
  seen_seq bigint NOT NULL,
  PRIMARY KEY (storage_id, recording_id, block_id, start_us)
) PARTITION BY RANGE (start_us);

-- The latest status each camera reported: its storages' last sequence
-- numbers and outbox backlogs.
CREATE TABLE IF NOT EXISTS site.camera_status (
  camera_id int PRIMARY KEY REFERENCES site.cameras (id),
  time_us bigint NOT NULL,
  storages jsonb NOT NULL,
  received_at timestamptz NOT NULL DEFAULT now()
);

-- The time a block covers, [start, stop): an open block reaches to the
-- end of time, a block without length covers its start microsecond.
CREATE OR REPLACE FUNCTION site.block_span(start_us bigint, stop_us bigint) RETURNS int8range
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
  SELECT int8range(start_us, CASE WHEN stop_us IS NULL THEN NULL
                                  WHEN stop_us > start_us THEN stop_us
                                  ELSE start_us + 1 END)
$$;

CREATE INDEX IF NOT EXISTS blocks_span ON site.blocks USING gist (site.block_span(start_us, stop_us));
CREATE INDEX IF NOT EXISTS blocks_seen ON site.blocks (storage_id, seen_seq);

-- The month partition for a start time, made when missing. Serialised by
-- an advisory lock so that writers do not race on the catalog.
CREATE OR REPLACE FUNCTION site.block_partition(p_start_us bigint) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  v_month timestamp := date_trunc('month', to_timestamp(p_start_us / 1000000.0) AT TIME ZONE 'UTC');
  v_name text := 'blocks_' || to_char(v_month, 'YYYYMM');
BEGIN
  IF to_regclass('site.' || v_name) IS NOT NULL THEN
    RETURN;
  END IF;
  PERFORM pg_advisory_xact_lock(hashtext('recindexer-site-partitions'));
  IF to_regclass('site.' || v_name) IS NULL THEN
    EXECUTE format('CREATE TABLE site.%I PARTITION OF site.blocks FOR VALUES FROM (%s) TO (%s)', v_name,
                   (extract(epoch FROM v_month) * 1000000)::bigint,
                   (extract(epoch FROM v_month + interval '1 month') * 1000000)::bigint);
  END IF;
END $$;

-- Applies one change of a camera (the camera of the subject it came on):
-- checks it against the storage's watermark (row locked until the commit)
-- and, when it is the next one, applies it and moves the watermark.
-- r_status: 'applied', 'duplicate' (at or below the watermark), 'gap' (past
-- the next one; a resync-begin is taken past a gap, since the run that
-- follows restates everything) or 'invalid' (not a change of this camera).
CREATE OR REPLACE FUNCTION site.apply_change(p_camera text, p_body jsonb, p_published_us bigint,
                                             OUT r_status text, OUT r_storage text, OUT r_seq bigint,
                                             OUT r_watermark bigint)
LANGUAGE plpgsql AS $$
DECLARE
  op text := p_body ->> 'op';
  cam int;
  st site.storages%ROWTYPE;
  rec text := p_body ->> 'recording_id';
  v_start bigint;
BEGIN
  r_storage := p_body ->> 'storage';
  r_seq := (p_body ->> 'seq')::bigint;
  IF jsonb_typeof(p_body) IS DISTINCT FROM 'object' OR (p_body ->> 'v') IS DISTINCT FROM '1'
     OR (p_body ->> 'camera') IS DISTINCT FROM p_camera OR coalesce(r_storage, '') = ''
     OR r_seq IS NULL OR r_seq < 1 OR op IS NULL THEN
    r_status := 'invalid';
    RETURN;
  END IF;
  -- 1. The camera and storage rows; the storage's stays locked.
  SELECT id INTO cam FROM site.cameras WHERE name = p_camera;
  IF NOT FOUND THEN
    INSERT INTO site.cameras (name) VALUES (p_camera) ON CONFLICT (name) DO NOTHING;
    SELECT id INTO cam FROM site.cameras WHERE name = p_camera;
  END IF;
  SELECT * INTO st FROM site.storages s WHERE s.camera_id = cam AND s.storage = r_storage FOR UPDATE;
  IF NOT FOUND THEN
    INSERT INTO site.storages (camera_id, storage) VALUES (cam, r_storage) ON CONFLICT DO NOTHING;
    SELECT * INTO st FROM site.storages s WHERE s.camera_id = cam AND s.storage = r_storage FOR UPDATE;
  END IF;
  -- 2. Its place against the watermark.
  r_watermark := st.watermark;
  IF r_seq <= st.watermark THEN
    r_status := 'duplicate';
    RETURN;
  END IF;
  IF r_seq > st.watermark + 1 AND op <> 'resync-begin' THEN
    r_status := 'gap';
    RETURN;
  END IF;
  -- 3. The change.
  IF op = 'recording' THEN
    INSERT INTO site.recordings AS r (storage_id, recording_id, start_us, stop_us, base_path, group_id, source,
                                      trigger_name, event_name, trigger_type, trimmed_us, seen_seq)
    VALUES (st.id, rec, (p_body ->> 'start_us')::bigint, (p_body ->> 'stop_us')::bigint, p_body ->> 'base_path',
            p_body ->> 'group_id', p_body ->> 'source', p_body ->> 'trigger_name', p_body ->> 'event_name',
            p_body ->> 'trigger_type', (p_body ->> 'trimmed_us')::bigint, r_seq)
    ON CONFLICT (storage_id, recording_id) DO UPDATE
      SET start_us = EXCLUDED.start_us, stop_us = EXCLUDED.stop_us, base_path = EXCLUDED.base_path,
          group_id = EXCLUDED.group_id, source = EXCLUDED.source, trigger_name = EXCLUDED.trigger_name,
          event_name = EXCLUDED.event_name, trigger_type = EXCLUDED.trigger_type,
          trimmed_us = EXCLUDED.trimmed_us, seen_seq = EXCLUDED.seen_seq;
  ELSIF op = 'recording-removed' THEN
    DELETE FROM site.blocks b WHERE b.storage_id = st.id AND b.recording_id = rec;
    DELETE FROM site.recordings r WHERE r.storage_id = st.id AND r.recording_id = rec;
  ELSIF op = 'block' THEN
    v_start := coalesce((p_body ->> 'start_us')::bigint, 0);
    PERFORM site.block_partition(v_start);
    -- A block stated with another start moves: its old row goes.
    DELETE FROM site.blocks b WHERE b.storage_id = st.id AND b.recording_id = rec
      AND b.block_id = p_body ->> 'block_id' AND b.start_us <> v_start;
    INSERT INTO site.blocks AS b (storage_id, recording_id, block_id, start_us, stop_us, path, size, seen_seq)
    VALUES (st.id, rec, p_body ->> 'block_id', v_start, (p_body ->> 'stop_us')::bigint, p_body ->> 'path',
            (p_body ->> 'size')::bigint, r_seq)
    ON CONFLICT (storage_id, recording_id, block_id, start_us) DO UPDATE
      SET stop_us = EXCLUDED.stop_us, path = EXCLUDED.path, size = EXCLUDED.size, seen_seq = EXCLUDED.seen_seq;
  ELSIF op = 'block-removed' THEN
    DELETE FROM site.blocks b WHERE b.storage_id = st.id AND b.recording_id = rec
      AND b.block_id = p_body ->> 'block_id';
  ELSIF op = 'resync-begin' THEN
    UPDATE site.storages SET resync_id = (p_body ->> 'resync')::bigint, resync_seq = r_seq WHERE id = st.id;
  ELSIF op = 'resync-end' THEN
    -- What the run did not restate is gone from the camera.
    IF st.resync_id IS NOT NULL AND st.resync_id = (p_body ->> 'resync')::bigint THEN
      DELETE FROM site.blocks b WHERE b.storage_id = st.id AND b.seen_seq < st.resync_seq;
      DELETE FROM site.recordings r WHERE r.storage_id = st.id AND r.seen_seq < st.resync_seq;
      UPDATE site.storages SET resync_id = NULL, resync_seq = NULL WHERE id = st.id;
    END IF;
  END IF;
  -- An op of a newer camera that this site does not know moves the
  -- watermark too, so that the changes after it are not held up.
  UPDATE site.storages SET watermark = r_seq, last_applied_at = now(), last_published_us = p_published_us
    WHERE id = st.id;
  r_watermark := r_seq;
  r_status := 'applied';
END $$;

-- Keeps a camera's status when it is newer than the one kept.
CREATE OR REPLACE FUNCTION site.apply_status(p_camera text, p_body jsonb) RETURNS text
LANGUAGE plpgsql AS $$
DECLARE
  cam int;
BEGIN
  IF jsonb_typeof(p_body) IS DISTINCT FROM 'object' OR (p_body ->> 'camera') IS DISTINCT FROM p_camera
     OR (p_body ->> 'time_us') IS NULL OR jsonb_typeof(p_body -> 'storages') IS DISTINCT FROM 'array' THEN
    RETURN 'invalid';
  END IF;
  INSERT INTO site.cameras (name) VALUES (p_camera) ON CONFLICT (name) DO NOTHING;
  SELECT id INTO cam FROM site.cameras WHERE name = p_camera;
  INSERT INTO site.camera_status AS s (camera_id, time_us, storages)
  VALUES (cam, (p_body ->> 'time_us')::bigint, p_body -> 'storages')
  ON CONFLICT (camera_id) DO UPDATE SET time_us = EXCLUDED.time_us, storages = EXCLUDED.storages,
                                        received_at = now()
    WHERE s.time_us <= EXCLUDED.time_us;
  RETURN 'applied';
END $$;

-- The integrators' view: one row per block, with the recording it belongs
-- to (when the camera stated it).
CREATE OR REPLACE VIEW site.block_index AS
SELECT c.name AS camera, s.storage, b.recording_id, b.block_id, b.start_us, b.stop_us,
       to_timestamp(b.start_us / 1000000.0) AS start_time, to_timestamp(b.stop_us / 1000000.0) AS stop_time,
       b.path, b.size, r.base_path, r.group_id, r.source, r.trigger_name, r.event_name
  FROM site.blocks b
  JOIN site.storages s ON s.id = b.storage_id
  JOIN site.cameras c ON c.id = s.camera_id
  LEFT JOIN site.recordings r ON r.storage_id = b.storage_id AND r.recording_id = b.recording_id;

-- Only the writer applies changes; the reader role (when the site made it,
-- see roles.sql) reads everything in the schema.
REVOKE ALL ON FUNCTION site.apply_change(text, jsonb, bigint) FROM PUBLIC;
REVOKE ALL ON FUNCTION site.apply_status(text, jsonb) FROM PUBLIC;
REVOKE ALL ON FUNCTION site.block_partition(bigint) FROM PUBLIC;
DO $$
BEGIN
  IF EXISTS (SELECT FROM pg_roles WHERE rolname = 'recindexer_site_reader') THEN
    GRANT USAGE ON SCHEMA site TO recindexer_site_reader;
    GRANT SELECT ON ALL TABLES IN SCHEMA site TO recindexer_site_reader;
  END IF;
END $$;
