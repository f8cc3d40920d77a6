// Real commit pages in a real browser: a repository made by git on the server's disk, its
// commit page drawn light and dark, the file navigation beside or above the diffs, and the
// line-number columns sized by the widest number.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { gitEnv, launchBrowser, screenshot, startServer, withPage } from "./support.mjs";

function git(dir, ...args) {
  return execFileSync("git", args, { cwd: dir, env: gitEnv, encoding: "utf8" });
}

// A repository "demo" whose second commit changes a short JavaScript file near its top and a
// long text file at line 12345.
function makeRepository(server) {
  const work = mkdtempSync(join(tmpdir(), "vq-commits-"));
  try {
    git(work, "init", "-q", "--initial-branch=main");
    mkdirSync(join(work, "src"));
    const greet = (word) =>
      `function greet(name) {\n\tconst word = "${word}";\n\treturn word + name;\n}\nexport { greet };\n`;
    const long = (changed) =>
      Array.from({ length: 12350 }, (_, i) =>
        i + 1 === 12345 && changed ? "changed line\n" : `line ${i + 1}\n`,
      ).join("");
    writeFileSync(join(work, "src/greet.js"), greet("Hi"));
    writeFileSync(join(work, "src/long.txt"), long(false));
    git(work, "add", "-A");
    git(work, "commit", "-q", "-m", "first");
    writeFileSync(join(work, "src/greet.js"), greet("Hello, "));
    writeFileSync(join(work, "src/long.txt"), long(true));
    git(work, "commit", "-q", "-a", "-m", "Greet warmly\n\nAnd change a far line.");
    git(work, "push", "-q", join(server.dataDir, "repos", "demo.git"), "main");
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

describe("commit pages", () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    execFileSync("git", ["init", "-q", "--bare", "--initial-branch=main",
      join(server.dataDir, "repos", "demo.git")], { env: gitEnv });
    server.sql(
      "INSERT INTO repositories (name, is_private, created_at) " +
        "VALUES ('demo', 0, '2024-01-01T00:00:00.000Z')",
    );
    makeRepository(server);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it("draws the commit page light and dark, tokens coloured", async () => {
    const looks = {};
    for (const scheme of ["light", "dark"]) {
      await withPage(browser, { colorScheme: scheme }, async (page) => {
        const answer = await page.goto(server.url("/demo/commit/main"));
        assert.equal(answer.status(), 200);
        assert.equal(await page.locator(".commit-card-subject").textContent(), "Greet warmly");
        assert.equal(await page.locator(".diff-file").count(), 2);
        looks[scheme] = await page.evaluate(() => ({
          added: getComputedStyle(document.querySelector(".diff-row-add")).backgroundColor,
          keyword: getComputedStyle(document.querySelector("#diff-src-greet-js .diff-code [class^=ch-k]")).color,
          text: getComputedStyle(document.querySelector("#diff-src-greet-js .diff-code")).color,
        }));
        assert.notEqual(looks[scheme].keyword, looks[scheme].text);
        await screenshot(page, `commit-${scheme}`);
      });
    }
    assert.notEqual(looks.light.added, looks.dark.added);
  });

  it("puts the file navigation beside the diffs when wide and above them when narrow", async () => {
    const boxes = (page) =>
      page.evaluate(async () => {
        // The triangle turns in a short transition; measure where it ends. (An animation that
        // follows a scroll position, like the tab strip's fade, never ends.)
        const timed = document.getAnimations().filter((animation) => animation.timeline === document.timeline);
        await Promise.all(timed.map((animation) => animation.finished));
        const box = (selector) => {
          const rect = document.querySelector(selector).getBoundingClientRect();
          return { x: rect.x, y: rect.y, width: rect.width, bottom: rect.bottom };
        };
        const navigation = document.querySelector(".commit-file-nav");
        return {
          navigation: box(".commit-file-nav"),
          diffs: box(".commit-diffs"),
          layout: box(".commit-layout"),
          position: getComputedStyle(navigation).position,
          icon: getComputedStyle(navigation.querySelector(".file-nav-toggle-icon")).transform,
        };
      });
    // 50rem of layout and more: beside; the container's padding makes 1024px enough.
    await withPage(browser, { viewport: { width: 1024, height: 720 } }, async (page) => {
      await page.goto(server.url("/demo/commit/main"));
      const open = await boxes(page);
      assert.ok(open.layout.width >= 50 * 16, `layout ${open.layout.width}px wide`);
      assert.equal(open.position, "sticky");
      assert.equal(open.navigation.y, open.diffs.y, "side by side");
      assert.ok(open.navigation.width >= 14 * 16 - 1, `navigation ${open.navigation.width}px wide`);
      assert.equal(open.icon, "none");

      // Scrolled down, the navigation stays in view.
      await page.mouse.wheel(0, 1500);
      await page.waitForFunction(() => window.scrollY > 0);
      const scrolled = await boxes(page);
      assert.ok(scrolled.navigation.y >= 0, "the navigation sticks");

      // Closed, the navigation keeps only its summary's width and the diffs take the rest.
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.locator(".file-nav-toggle").click();
      const closed = await boxes(page);
      assert.ok(closed.navigation.width < open.navigation.width, "the navigation narrows");
      assert.ok(closed.diffs.width > open.diffs.width, "the diffs widen");
      assert.equal(closed.icon, "matrix(0, -1, 1, 0, 0, 0)", "the triangle turns by -90 degrees");
      await screenshot(page, "commit-navigation-closed");
    });
    await withPage(browser, { viewport: { width: 600, height: 720 } }, async (page) => {
      await page.goto(server.url("/demo/commit/main"));
      const narrow = await boxes(page);
      assert.ok(narrow.layout.width < 50 * 16);
      assert.equal(narrow.position, "static", "a stacked navigation does not stick");
      assert.ok(narrow.diffs.y >= narrow.navigation.bottom, "the diffs wrap below");
      assert.equal(narrow.navigation.width, narrow.layout.width);
      assert.equal(narrow.diffs.width, narrow.layout.width);
      await screenshot(page, "commit-narrow");
    });
  });

  it("jumps from a tree entry to its card", async () => {
    await withPage(browser, { viewport: { width: 1024, height: 600 } }, async (page) => {
      await page.goto(server.url("/demo/commit/main"));
      await page.locator('.file-nav-item[title="src/long.txt"]').click();
      await page.waitForFunction(() => location.hash === "#diff-src-long-txt");
      const top = await page.evaluate(
        () => document.getElementById("diff-src-long-txt").getBoundingClientRect().top,
      );
      assert.ok(top >= 0 && top < 600 / 2, `the card starts at ${top}px`);
    });
  });

  it("sizes the line-number columns by the widest number, at least 3 characters", async () => {
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url("/demo/commit/main"));
      const columns = await page.evaluate(() => {
        const probe = document.createElement("span");
        probe.style.cssText = "display:inline-block;width:1ch";
        document.querySelector("#diff-src-greet-js .diff-rows").append(probe);
        const ch = probe.getBoundingClientRect().width;
        probe.remove();
        const measure = (selector) =>
          [...document.querySelectorAll(selector)].map((ln) => {
            const old = getComputedStyle(ln, "::before");
            const next = getComputedStyle(ln, "::after");
            const characters = (width) => Math.round((parseFloat(width) / ch) * 100) / 100;
            return [old.content, next.content, characters(old.width), characters(next.width)];
          });
        return {
          short: measure("#diff-src-greet-js .diff-ln"),
          long: measure("#diff-src-long-txt .diff-ln"),
          marker: [...document.querySelectorAll("#diff-src-long-txt .diff-code")].map(
            (code) => getComputedStyle(code, "::before").content,
          ),
          tabs: getComputedStyle(document.querySelector(".diff-rows")).tabSize,
        };
      });
      assert.deepEqual(columns.short.slice(0, 3), [
        ['"1"', '"1"', 3, 3],
        ['"2"', '""', 3, 3],
        ['""', '"2"', 3, 3],
      ]);
      assert.deepEqual(columns.long.slice(2, 5), [
        ['"12344"', '"12344"', 5, 5],
        ['"12345"', '""', 5, 5],
        ['""', '"12345"', 5, 5],
      ]);
      assert.deepEqual(columns.marker.slice(2, 5), ['" "', '"-"', '"+"']);
      assert.equal(columns.tabs, "4");
    });
  });
});
