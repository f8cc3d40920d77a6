// Release pages in a real browser: the list with short and long notes, the form with its tag
// toggle and file input, a tagged release with source archives and assets, a download through
// the page, a refused form shown again, and deletion through the confirmation pop-up.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { gitEnv, launchBrowser, pathOf, screenshot, settle, startServer, withPage } from "./support.mjs";

function git(dir, ...args) {
  return execFileSync("git", args, { cwd: dir, env: gitEnv, encoding: "utf8" });
}

describe("release pages", () => {
  let server;
  let browser;
  let work;
  before(async () => {
    work = mkdtempSync(join(tmpdir(), "vq-releases-"));
    const tree = join(work, "tree");
    git(work, "init", "-q", "--initial-branch=main", tree);
    writeFileSync(join(tree, "README.md"), "# Project\n");
    git(tree, "add", "-A");
    git(tree, "commit", "-q", "-m", "first");
    git(tree, "tag", "pre");
    git(work, "clone", "-q", "--bare", tree, join(work, "proj.git"));
    writeFileSync(join(work, "notes.txt"), "release notes file\n");
    writeFileSync(join(work, "build.bin"), Buffer.from(Array.from({ length: 5000 }, (_, i) => i % 251)));
    server = await startServer({
      env: { RATE_LIMIT_DISABLED: "1" },
      repos: { proj: join(work, "proj.git") },
    });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("lists releases with short notes and with long notes collapsed", async () => {
    const longNotes = "Line one\n\nLine two\n\nLine three\n\n- four\n- five\n- six";
    server.sql(`
      INSERT INTO releases (repo_id, name, notes, created_at)
        SELECT id, 'Short one', 'Just **one** line.', '2024-05-01T10:00:00.000Z'
        FROM repositories WHERE name = 'proj';
      INSERT INTO releases (repo_id, name, notes, created_at)
        SELECT id, 'Long one', '${longNotes}', '2024-05-02T10:00:00.000Z'
        FROM repositories WHERE name = 'proj';
    `);
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url("/test/signin?user=admin"));
      await page.goto(server.url("/proj/releases"));
      await settle(page);
      assert.equal(await page.locator("a:has-text('New release')").count(), 1);
      const short = page.locator(".issue-item", { hasText: "Short one" });
      assert.equal(await short.locator(".markdown-body strong").textContent(), "one");
      assert.equal(await short.locator("details").count(), 0);
      const long = page.locator(".issue-item", { hasText: "Long one" });
      const full = long.locator(".notes-full");
      const preview = long.locator(".notes-preview");
      assert.ok(await preview.isVisible());
      assert.ok(!(await full.isVisible()));
      await screenshot(page, "releases-list-collapsed");
      await long.locator("summary").click();
      assert.ok(await full.isVisible());
      assert.ok(!(await preview.isVisible()));
      assert.equal(await full.locator("li").count(), 3);
      await screenshot(page, "releases-list-expanded");
      await long.locator("summary").click();
      assert.ok(!(await full.isVisible()));
    });
    for (const user of [null, "alice"]) {
      await withPage(browser, {}, async (page) => {
        if (user) await page.goto(server.url(`/test/signin?user=${user}`));
        await page.goto(server.url("/proj/releases"));
        assert.equal(await page.locator(".issue-item").count(), 2);
        assert.equal(await page.locator("a:has-text('New release')").count(), 0);
        await page.locator(".release-item-title", { hasText: "Short one" }).click();
        await settle(page);
        assert.equal(await page.locator("h2.page-title").textContent(), "Short one");
        assert.equal(await page.locator(".confirm-details").count(), 0);
      });
    }
  });

  it("creates a tagged release with archives and files, and downloads through the page", async () => {
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url("/test/signin?user=admin"));
      await page.goto(server.url("/proj/releases"));
      await page.click("a:has-text('New release')");
      await settle(page);
      assert.equal(pathOf(page), "/proj/releases/new");
      const tagFields = page.locator("#tag-fields-group");
      assert.equal(await page.inputValue("#revision"), "main");
      assert.ok(!(await tagFields.isVisible()));
      await page.check("#create_tag");
      assert.ok(await tagFields.isVisible());
      await page.uncheck("#create_tag");
      assert.ok(!(await tagFields.isVisible()));
      await page.check("#create_tag");
      await page.fill("#name", "Version 1.0");
      await page.fill("#tag_name", "v1.0");
      await page.fill("#notes", "The **first** release.");
      await page.check("input[name=include_source_code]");
      await page.setInputFiles("#files", [join(work, "notes.txt"), join(work, "build.bin")]);
      assert.equal(await page.locator("#files").evaluate((input) => input.files.length), 2);
      await screenshot(page, "release-form-filled");
      await page.click("button:has-text('Create release')");
      await settle(page);
      assert.match(pathOf(page), /^\/proj\/releases\/\d+$/);
      assert.equal(await page.locator(".release-notes strong").textContent(), "first");
      assert.equal(await page.locator(".release-item-date .badge").textContent(), "v1.0");
      const names = await page.locator(".asset-item .asset-name").allTextContents();
      assert.deepEqual(names, [
        "notes.txt",
        "build.bin",
        "proj-v1.0.zip",
        "proj-v1.0.tar.gz",
        "proj-v1.0.tar.zst",
      ]);
      assert.deepEqual(await page.locator(".asset-item .asset-meta").allTextContents(), [
        "Source code (zip)",
        "Source code (tar.gz)",
        "Source code (tar.zst)",
      ]);
      await screenshot(page, "release-detail");
      const [download] = await Promise.all([
        page.waitForEvent("download"),
        page.click(".asset-name:has-text('build.bin')"),
      ]);
      assert.equal(download.suggestedFilename(), "build.bin");
      assert.deepEqual(readFileSync(await download.path()), readFileSync(join(work, "build.bin")));
    });
  });

  it("shows a refused form again with the tag fields open and the typed values", async () => {
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url("/test/signin?user=admin"));
      await page.goto(server.url("/proj/releases/new"));
      await settle(page);
      await page.check("#create_tag");
      await page.fill("#name", "  Again  ");
      await page.fill("#tag_name", "pre");
      await page.fill("#revision", "main");
      await page.fill("#notes", "typed notes");
      await page.click("button:has-text('Create release')");
      await settle(page);
      assert.equal(
        await page.locator(".form-error").textContent(),
        'Git tag "pre" already exists in this repository',
      );
      assert.ok(await page.locator("#tag-fields-group").isVisible());
      assert.ok(await page.isChecked("#create_tag"));
      assert.equal(await page.inputValue("#name"), "  Again  ");
      assert.equal(await page.inputValue("#tag_name"), "pre");
      assert.equal(await page.inputValue("#notes"), "typed notes");
      assert.ok(!(await page.isChecked("input[name=include_source_code]")));
      await screenshot(page, "release-form-refused");
    });
  });

  it("deletes a release through the confirmation pop-up", async () => {
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url("/test/signin?user=admin"));
      await page.goto(server.url("/proj/releases"));
      await page.locator(".release-item-title", { hasText: "Version 1.0" }).click();
      await settle(page);
      const popup = page.locator(".confirm-popup");
      assert.ok(!(await popup.isVisible()));
      await page.click("summary:has-text('Delete release')");
      assert.ok(await popup.isVisible());
      await screenshot(page, "release-delete-confirm");
      await page.click("button:has-text('Yes, delete')");
      await settle(page);
      assert.equal(pathOf(page), "/proj/releases");
      assert.equal(await page.locator(".release-item-title", { hasText: "Version 1.0" }).count(), 0);
    });
    assert.equal(server.sql("SELECT COUNT(*) FROM releases WHERE name = 'Version 1.0'").trim(), "0");
  });
});
