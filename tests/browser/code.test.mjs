// The code theme and the code page stylesheet in a real browser: the theme is linked under its
// content version and served, highlighted tokens take its colours, and code.css draws the line
// table (the diff rows are drawn on real commit pages in commits.test.mjs).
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
});
