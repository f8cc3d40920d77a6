// The code pages on a real repository in Chromium: hostile Markdown in a README and in a
// Markdown file page stays inert with the content security policy bypassed, and code.css draws
// the tree and file pages: a targeted line is tinted, long names wrap, tabs are four columns and
// media fit the page; screenshots of the home, tree and file pages in both themes. The other
// shapes of repository are code_pages_shapes' and the large pages code_pages_large's.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { deflateSync } from "node:zlib";
import { hostile } from "./hostile.mjs";
import { gitEnv, launchBrowser, navigate, pathOf, screenshot, startServer, withPage } from "./support.mjs";

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (bytes) => {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};

// A solid-colour RGB PNG of the given size.
function png(width, height) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([head, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, 0x4a)]);
  const pixels = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(pixels)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// The hostile sources' images named "x": Markdown images point into the repository, raw HTML
// ones are relative to the page; none of them exists.
const hostileImages = ["404 /r/raw/main/x", "404 /r/raw/main/docs/x", "404 /r/tree/x", "404 /r/blob/main/docs/x", "404 /x"];

const longName = `${"a-very-long-file-name-".repeat(10)}end.txt`;
const hostileMarkdown = hostile.join("\n\n");

// The repository "r": hostile Markdown as README and as a page, a C file with tabs, a long
// name, a wide image; placed in the data directory with a public row.
function makeRepository(server) {
  const work = mkdtempSync(join(tmpdir(), "vq-browser-repo-"));
  const files = {
    "README.md": hostileMarkdown,
    "docs/evil.md": hostileMarkdown,
    "src/tabs.c": Array.from({ length: 30 }, (_, i) => `\tint v${i + 1} = ${i + 1};\n`).join(""),
    [longName]: "long\n",
    "media/wide.png": png(2400, 40),
  };
  for (const [name, content] of Object.entries(files)) {
    mkdirSync(dirname(join(work, name)), { recursive: true });
    writeFileSync(join(work, name), content);
  }
  const git = (...args) => execFileSync("git", args, { cwd: work, env: gitEnv, stdio: "pipe" });
  git("init", "-q", "--initial-branch=main");
  git("add", "-A");
  git("commit", "-q", "-m", "first");
  git("clone", "-q", "--bare", work, join(server.dataDir, "repos", "r.git"));
  rmSync(work, { recursive: true, force: true });
  server.sql(
    "INSERT INTO repositories (name, is_private, default_branch, created_at) " +
      "VALUES ('r', 0, 'main', '2026-01-01T00:00:00.000Z')",
  );
}

describe("code pages on a repository", () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    makeRepository(server);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  for (const path of ["/r/tree/main", "/r/blob/main/docs/evil.md"]) {
    it(`keeps hostile Markdown inert on ${path}`, async () => {
      const allowed = hostileImages;
      await withPage(browser, { bypassCSP: true, allowed }, async (page) => {
        const dialogs = [];
        page.on("dialog", (dialog) => {
          dialogs.push(dialog.message());
          dialog.dismiss().catch(() => {});
        });
        const url = server.url(path);
        await page.goto(url, { waitUntil: "load" });
        await page.waitForLoadState("networkidle");
        const found = await page.evaluate(() => {
          const body = document.querySelector(".markdown-body");
          const problems = [];
          for (const element of body?.querySelectorAll("*") ?? []) {
            for (const attribute of element.attributes) {
              if (attribute.name.startsWith("on") || attribute.name === "style") {
                problems.push(`${element.localName} ${attribute.name}`);
              }
            }
            if (["script", "iframe", "object", "embed", "form", "meta", "base", "svg", "math", "style"]
              .includes(element.localName)) {
              problems.push(`element ${element.localName}`);
            }
          }
          return {
            hasBody: body !== null,
            problems,
            xss: window.__xss,
            // The page's own markup after the body is intact.
            footerAfter: document.querySelector("footer") !== null,
          };
        });
        assert.ok(found.hasBody);
        assert.deepEqual(found.problems, []);
        assert.equal(found.xss, undefined);
        assert.ok(found.footerAfter);
        assert.deepEqual(dialogs, []);
        assert.equal(page.url(), url);
      });
    });
  }

  it("tints the targeted line and keeps tabs four columns wide", async () => {
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url("/r/blob/main/src/tabs.c#L12"));
      const look = await page.evaluate(() => {
        const bg = (selector) => getComputedStyle(document.querySelector(selector)).backgroundColor;
        const code = document.querySelector("#L3 .blob-code");
        const probe = document.createElement("span");
        // An inline block of its own starts its tab stops at its own left edge.
        probe.style.display = "inline-block";
        probe.textContent = "    ";
        code.appendChild(probe);
        const fourSpaces = probe.getBoundingClientRect().width;
        probe.textContent = "\t";
        const tab = probe.getBoundingClientRect().width;
        probe.remove();
        return {
          target: bg("#L12"),
          other: bg("#L11"),
          targetNumber: bg("#L12 .blob-ln"),
          otherNumber: bg("#L11 .blob-ln"),
          tabSize: getComputedStyle(code).tabSize,
          fourSpaces,
          tab,
        };
      });
      assert.notEqual(look.target, look.other);
      assert.notEqual(look.targetNumber, look.otherNumber);
      assert.notEqual(look.targetNumber, look.target);
      assert.equal(look.tabSize, "4");
      assert.ok(Math.abs(look.tab - look.fourSpaces) < 0.5, `tab ${look.tab}, four spaces ${look.fourSpaces}`);
    });
  });

  it("wraps long names and fits media into narrow windows", async () => {
    await withPage(browser, { viewport: { width: 480, height: 800 }, allowed: hostileImages }, async (page) => {
      for (const path of ["/r/tree/main", `/r/blob/main/${longName}`, "/r/blob/main/media/wide.png"]) {
        await page.goto(server.url(path));
        const width = await page.evaluate(() => ({
          page: document.documentElement.scrollWidth,
          window: window.innerWidth,
        }));
        assert.ok(width.page <= width.window, `${path}: ${width.page} > ${width.window}`);
      }
      const image = await page.evaluate(() => {
        const img = document.querySelector(".file-media-img");
        return { width: img.getBoundingClientRect().width, box: img.parentElement.clientWidth, natural: img.naturalWidth };
      });
      assert.equal(image.natural, 2400);
      assert.ok(image.width <= image.box, `${image.width} > ${image.box}`);
    });
  });

  it("draws the home, tree and file pages in both themes", async () => {
    for (const scheme of ["light", "dark"]) {
      await withPage(browser, { colorScheme: scheme, allowed: hostileImages }, async (page) => {
        for (const [name, path] of [
          ["home", "/r"],
          ["tree", "/r/tree/main/src"],
          ["file", "/r/blob/main/src/tabs.c"],
        ]) {
          await page.goto(server.url(path));
          await screenshot(page, `code-${name}-${scheme}`);
        }
      });
    }
  });
});
