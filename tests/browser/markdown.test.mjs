// Hostile Markdown rendered by the server's renderer and loaded by Chromium with the content
// security policy bypassed, so that the sanitiser alone stands between the text and the page:
// no dialog, no script-set global, no navigation, nothing outside the allow-list in the
// rendered part, and the page's own markup intact after it.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { launchBrowser, startServer, withPage } from "./support.mjs";

const hostile = [
  "<script>window.__xss = 1; alert(1)</script>",
  "<img src=x onerror=\"window.__xss = 1; alert(1)\">",
  "text <b onmouseover=\"alert(1)\" onclick=alert(1)>bold</b>",
  "<svg onload=\"window.__xss = 1\"><script>alert(1)</script><a href=\"javascript:alert(1)\"><text>t</text></a></svg>",
  "<math><mtext><script>alert(1)</script></mtext><mi xlink:href=\"javascript:alert(1)\">m</mi></math>",
  "<iframe srcdoc=\"<script>parent.__xss = 1; parent.alert(1)</script>\"></iframe>",
  "<object data=\"javascript:alert(1)\"></object><embed src=\"javascript:alert(1)\">",
  "<form action=\"javascript:alert(1)\"><button formaction=\"javascript:alert(1)\">go</button><input type=\"submit\" formaction=\"javascript:alert(1)\"></form>",
  "<base href=\"javascript:alert(1)//\">\n\n[relative](page)",
  "<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">",
  "<meta http-equiv=\"refresh\" content=\"0;url=https://example.invalid/\">",
  "[a](JaVaScRiPt:alert(1)) [b](&#106;avascript:alert(1)) [c](javascript&colon;alert(1))",
  "<a href=\"java\tscript:alert(1)\">tab</a> <a href=\"java&#10;script:alert(1)\">lf</a> <a href=\"java&#13;script:alert(1)\">cr</a> <a href=\" javascript:alert(1)\">space</a>",
  "<javascript:alert(1)> <JAVASCRIPT:alert(1)>",
  "[d](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==) ![e](data:image/svg+xml,%3Csvg%20onload%3Dalert(1)%3E)",
  "[v](vbscript:msgbox(1)) ![w](vbscript:msgbox(1)) <img src=\"VBScript:x\">",
  "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
  "<style><img src=x onerror=alert(1)></style> <svg><style><img src=x onerror=alert(1)></style></svg>",
  "<![CDATA[><img src=x onerror=alert(1)>]]> <svg><![CDATA[><img src=x onerror=alert(1)>]]></svg>",
  "<noembed><img src=x onerror=alert(1)></noembed><noframes><img src=x onerror=alert(1)></noframes><xmp><img src=x onerror=alert(1)></xmp>",
  "```\"><script>alert(1)</script>\ncode\n```",
  "```js onload=alert(1)\nlet x = 1;\n```",
  "<span class='ch-k\" onmouseover=\"alert(1)'>quoted</span> <span class=\"ch-k\" style=\"position:fixed;inset:0\">styled</span>",
  "</div></div></div></main></body><p id=\"escaped\">outside?</p>",
  "<table><tr><td><a href=\"javascript:alert(1)\">cell</a></td></tr></table><select><option><img src=x onerror=alert(1)>",
  "<details open ontoggle=\"alert(1)\"><summary>s</summary>d</details>",
  "<a href=\"https://example.invalid/\" target=\"_blank\" rel=\"opener\" ping=\"https://example.invalid/\">ok</a>",
  "<textarea><img src=x onerror=alert(1)></textarea><title><img src=x onerror=alert(1)></title>",
  "<isindex action=\"javascript:alert(1)\"><keygen autofocus onfocus=alert(1)>",
  "<video><source onerror=\"alert(1)\"></video><audio src=x onerror=alert(1)>",
];

// The elements the sanitiser may write, and the URL attributes it checks.
const allowedElements = new Set(
  (
    "a abbr acronym area article aside b bdi bdo blockquote br caption cite code col colgroup dd " +
    "del details dfn div dl dt em figcaption figure h1 h2 h3 h4 h5 h6 hgroup hr i img input ins " +
    "li map mark meter ol p pre progress q rp rt ruby s samp section small span strike strong " +
    "sub summary sup table tbody td tfoot th thead time tr tt u ul var wbr"
  ).split(" "),
);

// A query component with every character that a browser might encode differently encoded.
const encode = (text) =>
  encodeURIComponent(text).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);

describe("Markdown in the browser", () => {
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

  it("keeps every hostile input inert", async () => {
    await withPage(browser, { bypassCSP: true, allowed: ["404 /test/x"] }, async (page) => {
      const dialogs = [];
      page.on("dialog", (dialog) => {
        dialogs.push(dialog.message());
        dialog.dismiss().catch(() => {});
      });
      const navigations = [];
      page.on("framenavigated", (frame) => {
        if (frame === page.mainFrame()) navigations.push(frame.url());
      });
      const url = server.url(`/test/markdown?${hostile.map((s) => `source=${encode(s)}`).join("&")}`);
      await page.goto(url, { waitUntil: "load" });
      const found = await page.evaluate(
        ([allowed, count]) => {
          const results = [];
          for (let i = 0; i < count; i++) {
            const rendered = document.getElementById(`rendered-${i}`);
            const problems = [];
            if (rendered === null) {
              results.push(["no container"]);
              continue;
            }
            for (const element of rendered.querySelectorAll("*")) {
              const name = element.localName;
              if (!allowed.includes(name) || element.namespaceURI !== "http://www.w3.org/1999/xhtml") {
                problems.push(`element ${name}`);
              }
              for (const attribute of element.attributes) {
                const value = attribute.value.trim().toLowerCase();
                if (attribute.name.startsWith("on") || attribute.name === "style") {
                  problems.push(`${name} ${attribute.name}`);
                }
                if (["href", "src", "cite", "action", "formaction"].includes(attribute.name) &&
                    /^[a-z][a-z0-9+.-]*:/.test(value) && !/^(https?|mailto):/.test(value)) {
                  problems.push(`${name} ${attribute.name}=${value}`);
                }
                if (attribute.name === "class" &&
                    !/^(ch-[\w-]+|language-\S+|task-list-item|task-list-item-checkbox)$/.test(attribute.value)) {
                  problems.push(`${name} class=${attribute.value}`);
                }
              }
            }
            const marker = document.getElementById(`after-${i}`);
            const section = document.getElementById(`case-${i}`);
            if (!(marker && rendered.nextElementSibling === marker && marker.parentElement === section)) {
              problems.push("the container does not close after the rendered body");
            }
            results.push(problems);
          }
          const escaped = document.getElementById("escaped");
          return { results, xss: window.__xss, escapedInside: escaped?.closest("[id^=rendered-]") != null };
        },
        [[...allowedElements], hostile.length],
      );
      assert.deepEqual(found.results, hostile.map(() => []));
      assert.equal(found.xss, undefined);
      assert.ok(found.escapedInside, "nothing of a body lands outside its container");
      // A refresh or a script that would navigate has had its chance by now.
      await page.waitForLoadState("networkidle");
      assert.deepEqual(dialogs, []);
      assert.deepEqual(navigations, [url]);
      assert.equal(page.url(), url);
    });
  });

  it("shows the allowed pieces: task lists, tables, highlighted code", async () => {
    const source =
      "- [x] done\n- [ ] open\n\n| a | b |\n|:-:|---|\n| 1 | 2 |\n\n```cpp\nint x = 1;\n```\n";
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url(`/test/markdown?source=${encode(source)}`));
      const boxes = page.locator("#rendered-0 li.task-list-item input.task-list-item-checkbox");
      assert.equal(await boxes.count(), 2);
      assert.equal(await boxes.nth(0).isChecked(), true);
      assert.equal(await boxes.nth(1).isDisabled(), true);
      assert.equal(await page.locator("#rendered-0 th").first().getAttribute("align"), "center");
      assert.equal(await page.locator("#rendered-0 code.language-cpp .ch-kt").textContent(), "int");
    });
  });
});
