// The pages of a large directory and a large diff in Chromium: each is paged, a directory's bar
// stands above its rows and below them, the pages follow from one to the next, and every page
// fits the window in both themes.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { gitEnv, launchBrowser, navigate, pathOf, screenshot, startServer, withPage } from "./support.mjs";

// A commit adding a directory of 1,003 files, two of whose names take escaping: its directory
// has two pages and its diff four.
function makeWide() {
  const work = mkdtempSync(join(tmpdir(), "vq-browser-wide-"));
  mkdirSync(join(work, "many", "sub dir"), { recursive: true });
  writeFileSync(join(work, "many", "sub dir", "x"), "");
  for (let i = 0; i < 1001; i++) writeFileSync(join(work, "many", `f${String(i).padStart(4, "0")}`), "");
  writeFileSync(join(work, "many", "x & y.txt"), "");
  const git = (args) => execFileSync("git", args, { cwd: work, env: gitEnv, encoding: "utf8" }).trim();
  git(["init", "-q", "--initial-branch=main"]);
  git(["add", "-A"]);
  git(["commit", "-q", "-m", "many files"]);
  return { work, commit: git(["rev-parse", "HEAD"]) };
}

describe("pages of a large directory and a large diff", () => {
  let server;
  let browser;
  let wide;
  before(async () => {
    wide = makeWide();
    server = await startServer({ repos: { w: wide.work } });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    rmSync(wide.work, { recursive: true, force: true });
  });

  // The link of the page's first bar (or of `bar`) taken with the keyboard, and the window
  // around the bar drawn.
  const follow = async (page, name, shot, bar = page.locator(".pagination").first()) => {
    const link = bar.getByRole("link", { name });
    await link.scrollIntoViewIfNeeded();
    await screenshot(page, shot, { fullPage: false });
    await link.focus();
    await navigate(page, () => page.keyboard.press("Enter"));
  };
  const fitsTheWindow = (page) => page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);

  for (const [scheme, width] of [["light", 1024], ["dark", 1024], ["light", 390], ["dark", 390]]) {
    it(`leads through the pages of a directory and of a diff (${scheme}, ${width} px)`, async () => {
      await withPage(browser, { colorScheme: scheme, viewport: { width, height: 800 } }, async (page) => {
        await page.goto(server.url("/w/tree/main/many"));
        // The bar stands above the rows, so the top of the page says the listing is cut, and
        // again below them.
        const bars = page.locator(".pagination-info");
        const rows = page.locator(".file-tree-row:not(.file-tree-row-up)");
        const barsRead = async (text) => {
          assert.deepEqual(await bars.allTextContents(), [text, text]);
          const [above, first, last, below] = await Promise.all(
            [bars.first(), rows.first(), rows.last(), bars.last()].map((l) => l.boundingBox()),
          );
          assert.ok(above.y < first.y && last.y < below.y, JSON.stringify({ above, first, last, below }));
        };
        await barsRead("1–1000 of 1003 entries");
        assert.equal(await rows.count(), 1000);
        assert.ok((await bars.first().boundingBox()).y + 10 < 800, "the upper bar is in the first window");
        assert.equal(await page.locator(".file-name a").nth(1).textContent(), "sub dir");
        assert.ok(await fitsTheWindow(page));
        await screenshot(page, `code-directory-top-bar-${scheme}-${width}`, { fullPage: false });
        await follow(page, "Next →", `code-directory-pages-${scheme}-${width}`, page.locator(".pagination").last());
        assert.equal(pathOf(page), "/w/tree/main/many?from=f0999");
        await barsRead("1001–1003 of 1003 entries");
        assert.deepEqual(await page.locator(".file-tree-row:not(.file-tree-row-up) .file-name").allTextContents(), [
          "f0999",
          "f1000",
          "x & y.txt",
        ]);
        await follow(page, "← Previous", `code-directory-last-page-${scheme}-${width}`);
        assert.equal(pathOf(page), "/w/tree/main/many");

        await page.goto(server.url(`/w/commit/${wide.commit}`));
        const top = page.locator(".pagination").first();
        assert.equal(await top.locator(".pagination-info").textContent(), "Files 1–300 of 1003");
        assert.equal(await page.locator(".file-nav-toggle").textContent(), "▾Files changed (1–300 of 1003)");
        assert.equal(await page.locator(".diff-file").count(), 300);
        assert.equal(await page.locator(".file-nav-item").count(), 300);
        assert.ok(await fitsTheWindow(page));
        await follow(page, "Next →", `code-diff-pages-${scheme}-${width}`);
        assert.equal(pathOf(page), `/w/commit/${wide.commit}?page=2`);
        assert.equal(await top.locator(".pagination-info").textContent(), "Files 301–600 of 1003");
        assert.match(await page.locator(".commit-stats-text").textContent(), /^1003 files changed$/);
      });
    });
  }
});
