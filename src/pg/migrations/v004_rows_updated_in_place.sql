-- Every rate-limit check rewrites its pair's updated_at, and every session
-- validation its idle_deadline. A b-tree on the rewritten column gives each
-- such write a new index entry and a new row version on another page, never
-- one beside the old on the same page (a heap-only update), so both tables
-- and their indexes grew with every write until vacuumed. Without these
-- indexes the purges scan the tables instead, and each page keeps room for
-- the next versions of its rows: half of it where every check of a pair
-- writes, so that a page rarely fills before its old versions are cleared,
-- even on a busy server.
DROP INDEX IF EXISTS kelto_ratelimit_updated_idx;
DROP INDEX IF EXISTS kelto_sessions_expiry_idx;
ALTER TABLE kelto_ratelimit SET (fillfactor = 50);
ALTER TABLE kelto_sessions SET (fillfactor = 80);
