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
  navigate,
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

  // A new issue or patch with a thread of 150 comments: the number of each comment (1 to 150, in
  // their order) gives its id.
  let threads = 1000;
  function longThread(kind) {
    const number = ++threads;
    const [table, column] = kind === "issues" ? ["issue_comments", "issue_id"] : ["patch_comments", "patch_id"];
    const item = kind === "issues"
      ? `INSERT INTO issues (repo_id, number, title, body, status, created_at, updated_at)
           SELECT id, ${number}, 'Long thread', 'The description', 'open', ${now}, ${now}
           FROM repositories WHERE name = 'web'`
      : `INSERT INTO patches (repo_id, number, title, description, patch_content, status, created_at, updated_at)
           SELECT id, ${number}, 'Long thread', 'The description', 'x', 'closed', ${now}, ${now}
           FROM repositories WHERE name = 'web'`;
    const parent = kind === "issues" ? "issues" : "patches";
    server.sql(`${item};
      INSERT INTO ${table} (${column}, body, created_at)
        WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < 150)
        SELECT (SELECT id FROM ${parent} WHERE number = ${number}), 'Comment ' || j,
               strftime('%Y-%m-%dT%H:%M:%fZ', '2024-01-01', '+' || j || ' minutes') FROM k;`);
    const ids = server
      .sql(`SELECT id FROM ${table} WHERE ${column} = (SELECT id FROM ${parent} WHERE number = ${number}) ORDER BY created_at`)
      .trim()
      .split("\n")
      .map(Number);
    return { path: `/web/${kind}/${number}`, id: (n) => ids[n - 1], number: (id) => ids.indexOf(id) + 1 };
  }

  // What the page shows of the thread: the comment numbers in order, whether the comment with
  // `id` is on view below the header and marked, and whether the add-comment form is there.
  function shownAround(page, thread, id) {
    return page.evaluate((target) => {
      const cards = [...document.querySelectorAll(".timeline-item[id^=comment-]")];
      const card = document.getElementById(`comment-${target}`);
      const header = document.querySelector(".site-header").getBoundingClientRect();
      const box = card?.getBoundingClientRect();
      const neighbour = card?.previousElementSibling?.matches(".timeline-item") ? card.previousElementSibling : card?.nextElementSibling;
      return {
        ids: cards.map((c) => Number(c.id.slice("comment-".length))),
        inView: Boolean(box) && box.top >= header.bottom - 1 && box.top < window.innerHeight,
        marked: Boolean(card?.matches(":target")) &&
          getComputedStyle(card).backgroundColor !== getComputedStyle(neighbour).backgroundColor,
        form: Boolean(document.querySelector("#add-comment form textarea[name=body]")),
        toForm: document.querySelector("a[href$='#add-comment']")?.getAttribute("href") ?? null,
      };
    }, id).then((found) => ({ ...found, numbers: found.ids.map(thread.number) }));
  }

  const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i);

  it("opens a linked comment inside its thread, marked and on view", async () => {
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url("/test/signin?user=admin"));
      for (const kind of ["issues", "patches"]) {
        const thread = longThread(kind);
        const { path, id } = thread;
        // [address, the comment it leads to, the comments shown]: each comment in the middle of
        // its page as far as the thread allows, and only the newest page with the form.
        const rows = [
          [`?comment=${id(2)}#comment-${id(2)}`, 2, range(1, 100)],
          [`?comment=${id(75)}#comment-${id(75)}`, 75, range(26, 125)],
          [`?comment=${id(150)}#comment-${id(150)}`, 150, range(51, 150)],
          [`?after=${id(150)}#comment-${id(150)}`, 150, range(51, 150)],
        ];
        for (const [address, number, numbers] of kind === "issues" ? rows : rows.slice(1, 3)) {
          await page.goto(server.url(path + address));
          await settle(page);
          const shown = await shownAround(page, thread, id(number));
          const what = `${kind} ${address}`;
          assert.deepEqual(shown.numbers, numbers, what);
          assert.ok(shown.inView, `${what}: comment ${number} is not on view`);
          assert.ok(shown.marked, `${what}: comment ${number} is not marked`);
          const newest = numbers.at(-1) === 150;
          assert.equal(shown.form, newest, what);
          assert.equal(shown.toForm, newest ? null : `${path}#add-comment`, what);
        }
      }
    });
  });

  // The text on a marked comment, muted text too, against the mark's tint: 4.5:1 at least.
  it("marks a linked comment in both themes with its text readable", async () => {
    const { path, id } = longThread("issues");
    for (const colorScheme of ["light", "dark"]) {
      await withPage(browser, { colorScheme }, async (page) => {
        await page.goto(server.url(`${path}?comment=${id(75)}#comment-${id(75)}`));
        await settle(page);
        await screenshot(page, `thread-linked-comment-${colorScheme}`, { fullPage: false });
        const ratios = await page.evaluate((target) => {
          const card = document.getElementById(`comment-${target}`);
          const body = card.querySelector(".timeline-body");
          const muted = body.appendChild(document.createElement("span"));
          muted.className = "text-muted";
          // A mixed colour reads as "color(srgb r g b)" with parts from 0 to 1.
          const rgb = (text) =>
            text.match(/[\d.]+/g).slice(0, 3).map((c) => (text.startsWith("color(srgb") ? c * 255 : Number(c)));
          const luminance = ([r, g, b]) =>
            [r, g, b]
              .map((c) => c / 255)
              .map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
              .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
          const fill = luminance(rgb(getComputedStyle(card).backgroundColor));
          return [body, muted].map((element) => {
            const text = luminance(rgb(getComputedStyle(element).color));
            return (Math.max(text, fill) + 0.05) / (Math.min(text, fill) + 0.05);
          });
        }, id(75));
        for (const ratio of ratios) assert.ok(ratio >= 4.5, `${colorScheme}: ${ratios.join(", ")}`);
      });
    }
  });

  it("comes back from a reaction, an edit and a post with the comment on view amid its neighbours", async () => {
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url("/test/signin?user=admin"));
      const thread = longThread("issues");
      const { path, id } = thread;
      // The reader follows the newest page's link to the earlier comments: 1 to 50.
      await page.goto(server.url(path));
      await settle(page);
      await navigate(page, () => page.click("#earlier-comments a"));
      assert.deepEqual((await shownAround(page, thread, 0)).numbers, range(1, 50));

      const card = (number) => page.locator(`#comment-${id(number)}`);
      await card(20).locator("summary.reaction-add-btn").click();
      await navigate(page, () => card(20).locator(`.reaction-picker-dropdown button:has-text('${thumbs}')`).click());
      assert.equal(pathOf(page), `${path}?comment=${id(20)}`);
      let shown = await shownAround(page, thread, id(20));
      assert.ok(range(1, 50).every((n) => shown.numbers.includes(n)), "the reader's comments are not all there");
      assert.ok(shown.inView && shown.marked);
      assert.equal(await card(20).locator(".reaction-btn.reacted").textContent(), `${thumbs} 1`);

      await card(30).locator(".inline-edit-details > summary").click();
      await card(30).locator("textarea[name=edit_body]").fill("Comment 30, edited");
      await navigate(page, () => card(30).locator("button:has-text('Save')").click());
      assert.equal(pathOf(page), `${path}?comment=${id(30)}`);
      shown = await shownAround(page, thread, id(30));
      assert.ok(range(1, 50).every((n) => shown.numbers.includes(n)), "the reader's comments are not all there");
      assert.ok(shown.inView && shown.marked);
      assert.equal(await card(30).locator(".timeline-body").innerText(), "Comment 30, edited");

      // An older page leads to the form at the end of the thread; the post lands on itself.
      await navigate(page, () => page.click("a:has-text('Add a comment')"));
      assert.equal(pathOf(page), path);
      await page.fill("#add-comment textarea[name=body]", "The newest word");
      await navigate(page, () => page.click("#add-comment button:has-text('Comment')"));
      const posted = Number(server.sql("SELECT MAX(id) FROM issue_comments").trim());
      assert.equal(new URL(page.url()).hash, `#comment-${posted}`);
      assert.equal(pathOf(page), path);
      shown = await shownAround(page, thread, posted);
      assert.deepEqual(shown.ids.slice(-2), [id(150), posted]);
      assert.ok(shown.inView && shown.marked && shown.form);
      assert.equal(await page.locator(`#comment-${posted} .timeline-body`).innerText(), "The newest word");
    });
  });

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
