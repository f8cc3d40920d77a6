// The code theme and the code page stylesheet in a real browser: the theme is linked under its
// content version and served, highlighted tokens take its colours, and code.css draws the line
// table and the diff rows.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { after, before, describe, it } from "node:test";
import { launchBrowser, screenshot, startServer, withPage } from "./support.mjs";

describe("code pages", () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it("links the code theme by its version, after main.css, and the browser loads it", async () => {
    await withPage(browser, {}, async (page) => {
      const loaded = [];
      page.on("response", (response) =>
        loaded.push([new URL(response.url()).pathname, response.status()]),
      );
      await page.goto(server.url("/test/page"));
      const sheets = await page.locator('head link[rel="stylesheet"]').evaluateAll((links) =>
        links.map((link) => link.getAttribute("href")),
      );
      assert.equal(sheets.length, 2);
      assert.equal(sheets[0], "/assets/css/main.css");
      assert.equal(sheets[1], `/assets/code-theme.css?v=${server.codeThemeVersion}`);

      const answer = await page.request.get(server.url(sheets[1]));
      assert.equal(answer.status(), 200);
      assert.equal(answer.headers()["content-type"], "text/css; charset=utf-8");
      assert.equal(answer.headers()["cache-control"], "public, max-age=31536000, immutable");
      const digest = createHash("sha256").update(await answer.body()).digest("hex");
      assert.equal(server.codeThemeVersion, digest.slice(0, 8));

      const paths = ["/assets/css/main.css", "/assets/css/code.css", "/assets/code-theme.css"];
      for (const path of paths) {
        assert.ok(loaded.some(([p, status]) => p === path && status === 200), `${path} loaded`);
      }
    });
  });

  it("colours highlighted tokens from the theme, light and dark", async () => {
    const backgrounds = {};
    for (const scheme of ["light", "dark"]) {
      await withPage(browser, { colorScheme: scheme }, async (page) => {
        await page.goto(server.url("/test/code"));
        const look = await page.evaluate(() => {
          const table = getComputedStyle(document.querySelector(".blob-table"));
          return {
            codeBg: table.getPropertyValue("--code-bg").trim(),
            background: table.backgroundColor,
            text: table.color,
            keyword: getComputedStyle(document.querySelector(".blob-table .ch-k")).color,
            tabs: table.tabSize,
          };
        });
        assert.notEqual(look.codeBg, "", "--code-bg is defined");
        assert.notEqual(look.background, "rgba(0, 0, 0, 0)");
        assert.notEqual(look.keyword, look.text, "keywords have a colour of their own");
        backgrounds[scheme] = look.background;
        await screenshot(page, `code-${scheme}`);
      });
    }
    assert.notEqual(backgrounds.light, backgrounds.dark);
  });

  it("tints the line the address names, and only that one", async () => {
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url("/test/code#L3"));
      const rows = await page.evaluate(() =>
        ["L2", "L3", "L4"].map((id) => {
          const row = document.getElementById(id);
          const number = row.cells[0];
          return [getComputedStyle(row).backgroundColor, getComputedStyle(number).backgroundColor];
        }),
      );
      const clear = "rgba(0, 0, 0, 0)";
      assert.deepEqual(rows[0], [clear, clear]);
      assert.deepEqual(rows[2], [clear, clear]);
      assert.notEqual(rows[1][0], clear);
      assert.notEqual(rows[1][1], clear);
      assert.notEqual(rows[1][0], rows[1][1], "the number cell is tinted more");
    });
  });

  it("puts the file navigation beside the diffs when wide and above them when narrow", async () => {
    const boxes = (page) =>
      page.evaluate(async () => {
        // The triangle turns in a short transition; measure where it ends.
        await Promise.all(document.getAnimations().map((animation) => animation.finished));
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
    await withPage(browser, { viewport: { width: 1024, height: 720 } }, async (page) => {
      await page.goto(server.url("/test/code"));
      const open = await boxes(page);
      assert.equal(open.position, "sticky");
      assert.equal(open.navigation.y, open.diffs.y, "side by side");
      assert.ok(open.navigation.width >= 14 * 16 - 1, `navigation ${open.navigation.width}px wide`);
      assert.equal(open.icon, "none");

      // Closed, the navigation keeps only its summary's width and the diffs take the rest.
      await page.locator(".file-nav-toggle").click();
      const closed = await boxes(page);
      assert.ok(closed.navigation.width < open.navigation.width, "the navigation narrows");
      assert.ok(closed.diffs.width > open.diffs.width, "the diffs widen");
      assert.equal(closed.icon, "matrix(0, -1, 1, 0, 0, 0)", "the triangle turns by -90 degrees");
      await screenshot(page, "code-navigation-closed");
    });
    await withPage(browser, { viewport: { width: 600, height: 720 } }, async (page) => {
      await page.goto(server.url("/test/code"));
      const narrow = await boxes(page);
      assert.ok(narrow.layout.width < 50 * 16);
      assert.equal(narrow.position, "static", "a stacked navigation does not stick");
      assert.ok(narrow.diffs.y >= narrow.navigation.bottom, "the diffs wrap below");
      assert.equal(narrow.navigation.width, narrow.layout.width);
      assert.equal(narrow.diffs.width, narrow.layout.width);
      await screenshot(page, "code-narrow");
    });
  });

  it("sizes the diff line-number columns by the widest number, at least 3 characters", async () => {
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url("/test/code"));
      const columns = await page.evaluate(() => {
        const probe = document.createElement("span");
        probe.style.cssText = "display:inline-block;width:1ch";
        document.querySelector("#diff-short .diff-rows").append(probe);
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
          short: measure("#diff-short .diff-ln"),
          long: measure("#diff-long .diff-ln"),
          marker: [...document.querySelectorAll("#diff-long .diff-code")].map(
            (code) => getComputedStyle(code, "::before").content,
          ),
          tabs: getComputedStyle(document.querySelector(".diff-rows")).tabSize,
        };
      });
      assert.deepEqual(columns.short, [
        ['"11"', '"11"', 3, 3],
        ['"12"', '""', 3, 3],
        ['""', '"12"', 3, 3],
      ]);
      assert.deepEqual(columns.long, [
        ['"12344"', '"12344"', 5, 5],
        ['"12345"', '""', 5, 5],
        ['""', '"12345"', 5, 5],
      ]);
      assert.deepEqual(columns.marker, ['" "', '"-"', '"+"']);
      assert.equal(columns.tabs, "4");
    });
  });
});
