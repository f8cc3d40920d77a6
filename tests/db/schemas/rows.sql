-- Rows as every shipped version stored them, in the columns the first one had: an
-- administrator signed in, a user, a public repository "proj" with an issue and a patch
-- (each with a comment), a published release with one asset (releases/1/assets/tool.bin,
-- 5 bytes) and a finished CI run of two steps.
INSERT INTO users (id, username, password_hash, created_at)
    VALUES (1, 'admin', 'unused', '2026-12-01T10:00:00.000Z');
INSERT INTO users (id, username, password_hash, created_at)
    VALUES (2, 'ada', 'unused', '2026-12-01T11:00:00.000Z');
-- The session's id is the SHA-256 of its cookie's token,
-- 5e551011aa5e551011aa5e551011aa5e551011aa5e551011aa5e551011aa5e55.
INSERT INTO sessions (id, user_id, expires_at, created_at)
    VALUES ('a7812ef448e97dbb26cf63c137bc95494579e911bfa22da7052c8f5e54b875f0', 1,
            '2999-01-01T00:00:00.000Z', '2026-12-01T12:00:00.000Z');
INSERT INTO repositories (id, name, description, is_private, default_branch, created_at, issue_seq,
                          patch_seq)
    VALUES (1, 'proj', 'Kept across upgrades', 0, 'main', '2026-12-01T12:00:00.000Z', 1, 1);
INSERT INTO issues (id, repo_id, author_id, number, title, body, status, created_at, updated_at)
    VALUES (1, 1, 2, 1, 'Stored issue title', 'Stored issue body', 'open',
            '2026-12-02T09:00:00.000Z', '2026-12-02T09:30:00.000Z');
INSERT INTO issue_comments (id, issue_id, author_id, body, created_at)
    VALUES (1, 1, 1, 'Stored issue comment', '2026-12-02T09:30:00.000Z');
INSERT INTO patches (id, repo_id, author_id, number, title, description, patch_content, status,
                     author_name, author_email, created_at, updated_at, version)
    VALUES (1, 1, 2, 1, 'Stored patch title', 'Stored patch description',
            'From 0000000000000000000000000000000000000000 Mon Sep 17 00:00:00 2001
From: Ada <ada@example.org>
Date: Wed, 2 Dec 2026 10:00:00 +0000
Subject: [PATCH] Add notes

---
diff --git a/notes.txt b/notes.txt
new file mode 100644
--- /dev/null
+++ b/notes.txt
@@ -0,0 +1 @@
+notes
', 'open', 'Ada', 'ada@example.org', '2026-12-02T10:00:00.000Z', '2026-12-02T10:30:00.000Z',
            '0123456789abcdef0123456789abcdef');
INSERT INTO patch_comments (id, patch_id, author_id, body, created_at)
    VALUES (1, 1, 1, 'Stored patch comment', '2026-12-02T10:30:00.000Z');
INSERT INTO releases (id, repo_id, tag_name, name, notes, include_source_code, created_at)
    VALUES (1, 1, 'v1.0', 'Stored release name', 'Stored release notes', 0,
            '2026-12-03T09:00:00.000Z');
INSERT INTO release_assets (id, release_id, filename, size, created_at)
    VALUES (1, 1, 'tool.bin', 5, '2026-12-03T09:00:00.000Z');
INSERT INTO ci_runs (id, repo_id, triggered_by, trigger_source, commit_branch, status, started_at,
                     finished_at, created_at, repo_run_id)
    VALUES (1, 1, 1, 'manual', 'main', 'success', '2026-12-03 10:00:00', '2026-12-03 10:01:00',
            '2026-12-03 10:00:00', 1);
INSERT INTO ci_run_counters (repo_id, last_run_id) VALUES (1, 1);
INSERT INTO ci_steps (id, run_id, name, status, exit_code, started_at, finished_at, log)
    VALUES (1, 1, 'stored-build-step', 'success', 0, '2026-12-03 10:00:00', '2026-12-03 10:00:30',
            'stored build log' || char(10));
INSERT INTO ci_steps (id, run_id, name, status, exit_code, started_at, finished_at, log)
    VALUES (2, 1, 'stored-test-step', 'success', 0, '2026-12-03 10:00:30', '2026-12-03 10:01:00',
            'stored test log' || char(10));
