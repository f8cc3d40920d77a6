// The issue pages in a real browser, with scripts on and off: every toggle (title edit, in-place
// body and comment edits, the reaction picker, the delete confirmation, the label filter) works
// through the style sheet alone, and each form posts what the handlers expect.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  checkTextRoundTrip,
  launchBrowser,
  pathOf,
  posts,
  screenshot,
  settle,
  startServer,
  withPage,
} from "./support.mjs";

const now = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";
const thumbs = "\u{1F44D}";

describe("issue pages", () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer({ env: { RATE_LIMIT_DISABLED: "1" } });
    browser = await launchBrowser();
    execFileSync("git", ["init", "-q", "--bare", join(server.dataDir, "repos", "web.git")]);
    server.sql(`
      INSERT INTO repositories (name, created_at, allow_user_labels) VALUES ('web', ${now}, 1);
      INSERT INTO labels (repo_id, name, color, created_at)
        SELECT id, 'bug', '#d73a4a', ${now} FROM repositories WHERE name = 'web';
      INSERT INTO labels (repo_id, name, color, created_at)
        SELECT id, 'docs', '#a2eeef', ${now} FROM repositories WHERE name = 'web';
    `);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // Opens an issue through the form as `user` and gives back its path, with one comment by
  // the user and one by someone else.
  async function openIssue(page, user, title) {
    await page.goto(server.url(`/test/signin?user=${user}`));
    await settle(page);
    await page.goto(server.url("/web/issues/new"));
    await settle(page);
    await page.fill("#title", title);
    await page.fill("#body", "Original body");
    await page.click("button:has-text('Submit issue')");
    await settle(page);
    const path = pathOf(page);
    assert.match(path, /^\/web\/issues\/\d+$/);
    await page.fill("textarea[name=body]", "my comment");
    await page.click("button:has-text('Comment')");
    await settle(page);
    assert.equal(pathOf(page), path);
    server.sql(`
      INSERT INTO issue_comments (issue_id, author_id, body, created_at)
        SELECT id, NULL, 'their comment', ${now} FROM issues WHERE number = ${path.split("/").pop()};
    `);
    await page.goto(server.url(path));
    await settle(page);
    return path;
  }

  for (const javaScriptEnabled of [true, false]) {
    const mode = javaScriptEnabled ? "with scripts" : "without scripts";

    it(`edits the title and texts in place ${mode}`, async () => {
      await withPage(browser, { javaScriptEnabled }, async (page) => {
        const path = await openIssue(page, "alice", `Edit me ${mode}`);
        const heading = page.locator("h2.issue-detail-title");
        const titleForm = page.locator(".title-edit-form-area");
        assert.ok(await heading.isVisible());
        assert.ok(!(await titleForm.isVisible()));
        await page.click("label.title-edit-open");
        assert.ok(await titleForm.isVisible());
        assert.ok(!(await heading.isVisible()));
        await page.click(".title-edit-actions label:has-text('Cancel')");
        assert.ok(!(await titleForm.isVisible()));
        await page.click("label.title-edit-open");
        await page.fill(".title-edit-form input[name=title]", "Renamed <b>");
        await page.click(".title-edit-form button:has-text('Save')");
        await settle(page);
        assert.equal(pathOf(page), path);
        assert.equal(await heading.textContent(), "Renamed <b>");

        // The body card opens its editor; the comment cards stay as they are.
        const cards = page.locator(".issue-detail > .timeline-item:not(.timeline-item-new)");
        assert.equal(await cards.count(), 3);
        const bodies = () => cards.locator(".timeline-body").evaluateAll((all) =>
          all.map((body) => body.checkVisibility()),
        );
        assert.deepEqual(await bodies(), [true, true, true]);
        await cards.nth(0).locator("summary:has-text('Edit')").click();
        assert.deepEqual(await bodies(), [false, true, true]);
        assert.ok(await cards.nth(0).locator("#edit-issue-body").isVisible());
        assert.ok(await cards.nth(0).locator(".when-open").isVisible());
        await page.fill("#edit-issue-body", "New **body**");
        await cards.nth(0).locator("button:has-text('Save')").click();
        await settle(page);
        assert.equal(await cards.nth(0).locator(".timeline-body strong").textContent(), "body");
        assert.equal(await heading.textContent(), "Renamed <b>");

        // Only the author's own comment has an editor, and opening it changes that card alone.
        assert.equal(await cards.nth(2).locator(".inline-edit-details").count(), 0);
        await cards.nth(1).locator(".inline-edit-details > summary").click();
        assert.deepEqual(await bodies(), [true, false, true]);
        await cards.nth(1).locator("textarea[name=edit_body]").fill("edited comment");
        await cards.nth(1).locator("button:has-text('Save')").click();
        await settle(page);
        assert.equal(await cards.nth(1).locator(".timeline-body").innerText(), "edited comment");
        assert.ok(await cards.nth(1).locator(".edited-indicator").isVisible());
        await screenshot(page, `issue-edited-${javaScriptEnabled ? "js" : "nojs"}`);
      });
    });

    it(`keeps a body's bytes through unchanged saves ${mode}`, async () => {
      await withPage(browser, { javaScriptEnabled }, async (page) => {
        const path = await openIssue(page, "alice", `Bytes ${mode}`);
        await checkTextRoundTrip(page, server, path, {
          table: "issues",
          column: "body",
          editor: "edit-issue-body",
        });
      });
    });

    it(`reacts, labels and deletes only after confirming ${mode}`, async () => {
      await withPage(browser, { javaScriptEnabled }, async (page) => {
        const path = await openIssue(page, "bob", `React ${mode}`);
        const bar = page.locator(".issue-detail > .timeline-item").first().locator(".reaction-bar");
        const dropdown = bar.locator(".reaction-picker-dropdown");
        assert.ok(!(await dropdown.isVisible()));
        await bar.locator("summary.reaction-add-btn").click();
        assert.ok(await dropdown.isVisible());
        assert.equal(await dropdown.locator("button").count(), 7);
        await dropdown.locator(`button:has-text('${thumbs}')`).click();
        await settle(page);
        assert.equal(pathOf(page), path);
        assert.equal(await bar.locator("button.reaction-btn.reacted").textContent(), `${thumbs} 1`);
        await bar.locator("summary.reaction-add-btn").click();
        assert.equal(await bar.locator(".reaction-picker-dropdown button").count(), 6);

        // The label select adds, the cross removes.
        const chips = page.locator(".issue-labels-row .label-badge");
        assert.equal(await chips.count(), 0);
        await page.selectOption("select.label-select", { label: "docs" });
        await page.click("button:has-text('Add label')");
        await settle(page);
        assert.deepEqual(await chips.allTextContents(), ["docs"]);
        await page.click(".label-remove-btn");
        await settle(page);
        assert.equal(await chips.count(), 0);

        const sent = posts(page);
        const popup = page.locator(".confirm-popup");
        assert.ok(!(await popup.isVisible()));
        await page.click("summary:has-text('Delete')");
        assert.ok(await popup.isVisible());
        assert.deepEqual(sent, []);
        await page.click("button:has-text('Yes, delete')");
        await settle(page);
        assert.deepEqual(sent, [`${path}/delete`]);
        assert.equal(pathOf(page), "/web/issues");
        const answer = await page.request.get(server.url(path));
        assert.equal(answer.status(), 404);
      });
    });

    it(`filters the list by labels ${mode}`, async () => {
      await withPage(browser, { javaScriptEnabled }, async (page) => {
        await page.goto(server.url("/test/signin?user=carol"));
        await settle(page);
        await page.goto(server.url("/web/issues"));
        await settle(page);
        const popup = page.locator(".label-filter-popup");
        assert.ok(!(await popup.isVisible()));
        await page.click("summary:has-text('Filter by label')");
        assert.ok(await popup.isVisible());
        await page.check(".label-filter-item:has-text('bug') input");
        await page.check(".label-filter-item:has-text('docs') input");
        await page.click("button:has-text('Apply')");
        await settle(page);
        const ids = server.sql("SELECT id FROM labels ORDER BY name").trim().split("\n");
        assert.equal(pathOf(page), `/web/issues?status=open&labels=${ids[0]}&labels=${ids[1]}`);
        const closedTab = await page.locator("a.list-tab:has-text('Closed')").getAttribute("href");
        assert.equal(closedTab, `/web/issues?status=closed&labels=${ids[0]},${ids[1]}`);
        assert.equal(await page.locator(".label-filter summary .tab-count").textContent(), "2");
        await page.click("summary:has-text('Filter by label')");
        await page.click("a:has-text('Clear')");
        await settle(page);
        assert.equal(pathOf(page), "/web/issues?status=open");
        assert.equal(await page.locator(".label-filter summary .tab-count").count(), 0);
      });
    });
  }
});
