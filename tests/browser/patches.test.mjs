// The patch pages in a real browser, with scripts on and off: the upload form takes a real file
// and leads to the patch page, the tabs switch panes, the two confirmations ("Update patch file"
// and "Delete") open on their summary and only their inner buttons post, and the merge leads to
// the merged page.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  checkTextRoundTrip,
  gitEnv,
  launchBrowser,
  pathOf,
  posts,
  screenshot,
  settle,
  startServer,
  withPage,
} from "./support.mjs";

const now = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// A format-patch file that adds `name` holding `line`.
const addFile = (name, line) => `From 0000000000000000000000000000000000000000 Mon Sep 17 00:00:00 2001
From: Ada Lovelace <ada@example.org>
Date: Wed, 31 Jan 2024 13:05:09 +0000
Subject: [PATCH] Add ${name}

Why the file is needed.
---
diff --git a/${name} b/${name}
new file mode 100644
--- /dev/null
+++ b/${name}
@@ -0,0 +1 @@
+${line}
`;

describe("patch pages", () => {
  let server;
  let browser;
  let files;
  before(async () => {
    files = mkdtempSync(join(tmpdir(), "vq-patches-"));
    // The merge signs its commit with the host key, which this server does not make itself.
    const key = join(files, "host_key");
    execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-f", key]);
    server = await startServer({
      env: { RATE_LIMIT_DISABLED: "1", SSH_HOST_KEY_PATH: key, COMMITTER_NAME: "Merger" },
    });
    browser = await launchBrowser();
    const bare = join(server.dataDir, "repos", "web.git");
    const work = join(files, "work");
    const git = (...args) =>
      execFileSync("git", args, { env: gitEnv });
    git("init", "-q", "--bare", "--initial-branch=main", bare);
    git("init", "-q", "--initial-branch=main", work);
    writeFileSync(join(work, "README.md"), "# Web\n");
    git("-C", work, "add", ".");
    git("-C", work, "commit", "-q", "-m", "Start");
    git("-C", work, "push", "-q", bare, "main");
    server.sql(`INSERT INTO repositories (name, created_at) VALUES ('web', ${now});`);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    if (files) rmSync(files, { recursive: true, force: true });
  });

  // Uploads a patch adding `name` through the form as `user`; gives back the patch's path.
  async function uploadPatch(page, user, name) {
    await page.goto(server.url(`/test/signin?user=${user}`));
    await settle(page);
    await page.goto(server.url("/web/patches/new"));
    await settle(page);
    const file = join(files, `${name}.patch`);
    writeFileSync(file, addFile(name, "first"));
    await page.fill("#title", `Add ${name}`);
    await page.fill("#description", "Please *merge*.");
    await page.setInputFiles("#patch_file", file);
    await page.click("form.form-card button:has-text('Upload patch')");
    await settle(page);
    const path = pathOf(page);
    assert.match(path, /^\/web\/patches\/\d+$/);
    return path;
  }

  for (const javaScriptEnabled of [true, false]) {
    const mode = javaScriptEnabled ? "with scripts" : "without scripts";
    const suffix = javaScriptEnabled ? "js" : "nojs";

    it(`uploads a file and switches tabs ${mode}`, async () => {
      await withPage(browser, { javaScriptEnabled }, async (page) => {
        const name = `tabs-${suffix}.txt`;
        const path = await uploadPatch(page, "alice", name);
        assert.equal(await page.locator(".apply-result.apply-clean").textContent(), "✓Applies cleanly");
        assert.equal(await page.locator(".markdown-body em").textContent(), "merge");
        assert.equal(await page.locator("a.repo-tab.active").last().textContent(), "Conversation ");

        await page.click(".patch-tab-nav a:has-text('Changes')");
        await settle(page);
        assert.equal(pathOf(page), `${path}?tab=changes`);
        assert.equal(await page.locator(".commit-card-subject").textContent(), `Add ${name}`);
        assert.equal(await page.locator(".commit-card-body").textContent(), "Why the file is needed.");
        assert.equal(await page.locator(".diff-file").count(), 1);
        assert.equal(await page.locator(".apply-result").count(), 0);
        assert.equal(await page.locator(".patch-tab-nav .repo-tab.active").textContent(), "Changes 1");
        await screenshot(page, `patch-changes-${suffix}`);

        await page.click(".patch-tab-nav a:has-text('Conversation')");
        await settle(page);
        assert.equal(pathOf(page), path);
        assert.equal(await page.locator(".commit-card").count(), 0);
        assert.ok(await page.locator(".apply-result").isVisible());
      });
    });

    it(`keeps a description's bytes through unchanged saves ${mode}`, async () => {
      await withPage(browser, { javaScriptEnabled }, async (page) => {
        const path = await uploadPatch(page, "alice", `bytes-${suffix}.txt`);
        await checkTextRoundTrip(page, server, path, {
          table: "patches",
          column: "description",
          editor: "edit-patch-desc",
        });
      });
    });

    it(`asks before replacing the file or deleting ${mode}`, async () => {
      await withPage(browser, { javaScriptEnabled }, async (page) => {
        const name = `confirm-${suffix}.txt`;
        const path = await uploadPatch(page, "bob", name);
        const number = path.split("/").pop();
        const version = () =>
          server.sql(`SELECT version FROM patches WHERE number = ${number}`).trim();
        const before = version();
        const sent = posts(page);

        const update = page.locator("details.confirm-details:has(summary:has-text('Update patch file'))");
        const updatePopup = update.locator(".confirm-popup");
        assert.ok(!(await updatePopup.isVisible()));
        await update.locator("summary").click();
        assert.ok(await updatePopup.isVisible());
        assert.deepEqual(sent, []);
        const replacement = join(files, `${name}-2.patch`);
        writeFileSync(replacement, addFile(name, "second"));
        await updatePopup.locator("input[type=file]").setInputFiles(replacement);
        await updatePopup.locator("button:has-text('Upload')").click();
        await settle(page);
        assert.deepEqual(sent, [`${path}/upload`]);
        assert.equal(pathOf(page), path);
        assert.notEqual(version(), before);
        await page.click(".patch-tab-nav a:has-text('Changes')");
        await settle(page);
        assert.match(await page.locator(".diff-file").textContent(), /second/);

        const remove = page.locator("details.confirm-details:has(summary:has-text('Delete'))");
        const removePopup = remove.locator(".confirm-popup");
        assert.ok(!(await removePopup.isVisible()));
        await remove.locator("summary").click();
        assert.ok(await removePopup.isVisible());
        assert.match(await removePopup.textContent(), /Permanently delete this patch\?/);
        assert.deepEqual(sent, [`${path}/upload`]);
        await removePopup.locator("button:has-text('Yes, delete')").click();
        await settle(page);
        assert.deepEqual(sent, [`${path}/upload`, `${path}/delete`]);
        assert.equal(pathOf(page), "/web/patches");
        assert.equal(server.sql(`SELECT COUNT(*) FROM patches WHERE number = ${number}`).trim(), "0");
      });
    });

    it(`merges from the page ${mode}`, async () => {
      await withPage(browser, { javaScriptEnabled }, async (page) => {
        const name = `merge-${suffix}.txt`;
        const path = await uploadPatch(page, "carol", name);
        await page.goto(server.url("/test/signin?user=admin"));
        await settle(page);
        await page.goto(server.url(path));
        await settle(page);
        await page.click("button:has-text('Merge patch')");
        await settle(page);
        assert.equal(pathOf(page), path);
        assert.equal(await page.locator(".patch-badge").textContent(), "merged");
        assert.equal(await page.locator(".apply-result").count(), 0);
        assert.equal(await page.locator("button:has-text('Merge patch')").count(), 0);
        await screenshot(page, `patch-merged-${suffix}`);
        const shown = execFileSync("git", [
          "--git-dir",
          join(server.dataDir, "repos", "web.git"),
          "show",
          `main:${name}`,
        ]);
        assert.equal(shown.toString(), "first\n");
      });
    });
  }
});
