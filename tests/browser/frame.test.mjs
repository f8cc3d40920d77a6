// The page frame in a real browser: anonymous and signed-in headers, the light and dark
// themes from the theme cookie and the system preference, and the page behaviours of app.js.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  background,
  colours,
  launchBrowser,
  navigate,
  screenshot,
  settle,
  startServer,
  withPage,
} from "./support.mjs";

describe("page frame", () => {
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

  const theme = (page) => page.evaluate(() => document.documentElement.getAttribute("data-theme"));

  it("shows an anonymous visitor the sign-in links, light and dark", async () => {
    for (const scheme of ["light", "dark"]) {
      await withPage(browser, { colorScheme: scheme }, async (page) => {
        await page.goto(server.url("/test/page"));
        assert.equal(await page.title(), "Browser test — Vellumquire");
        const links = await page.locator(".nav-links a").allTextContents();
        assert.deepEqual(links, ["Sign in", "Register"]);
        assert.equal(await page.locator(".nav-user").count(), 0);
        const footer = await page.locator(".site-footer").textContent();
        assert.match(footer, /^Vellumquire — hosted by /);
        assert.equal(await theme(page), null);
        assert.equal(await background(page, "body"), colours[scheme].bg);
        assert.equal(await background(page, ".site-header"), colours[scheme].subtle);
        await screenshot(page, `anonymous-${scheme}`);
      });
    }
  });

  it("shows a signed-in visitor's name, picture and sign-out button, light and dark", async () => {
    for (const scheme of ["light", "dark"]) {
      await withPage(browser, { colorScheme: scheme }, async (page) => {
        await page.goto(server.url("/test/signin?user=alice"));
        assert.equal(new URL(page.url()).pathname, "/test/page");
        assert.equal(await page.locator(".nav-user span").last().textContent(), "alice");
        assert.equal(await page.locator(".nav-links").getByText("Sign in").count(), 0);
        const signOut = page.locator('form[action="/logout"][method="POST"] button');
        assert.equal(await signOut.textContent(), "Sign out");
        // The picture is the account's PNG, not the placeholder pixel.
        const picture = await page.locator(".nav-user img.avatar-img").evaluate(async (img) => {
          await img.decode();
          return { src: new URL(img.currentSrc).pathname, width: img.naturalWidth };
        });
        assert.match(picture.src, /^\/avatars\/\d+\.png$/);
        assert.equal(picture.width, 128);
        assert.equal(await background(page, "body"), colours[scheme].bg);
        await screenshot(page, `signed-in-${scheme}`);
      });
    }
  });

  it("takes the theme from the cookie over the system preference", async () => {
    const cases = [
      // cookie, system preference, data-theme, theme shown
      ["dark", "light", "dark", "dark"],
      ["light", "dark", "light", "light"],
      ["auto", "dark", null, "dark"],
      ["auto", "light", null, "light"],
      ["Dark", "light", null, "light"],
      ["darker", "light", null, "light"],
      ["", "dark", null, "dark"],
    ];
    for (const [value, scheme, attribute, shown] of cases) {
      await withPage(browser, { colorScheme: scheme }, async (page, context) => {
        await context.addCookies([{ name: "theme", value, url: server.url("/") }]);
        await page.goto(server.url("/test/page"));
        const what = `cookie ${JSON.stringify(value)} under ${scheme}`;
        assert.equal(await theme(page), attribute, what);
        assert.equal(await background(page, "body"), colours[shown].bg, what);
        assert.equal(await background(page, ".site-header"), colours[shown].subtle, what);
        if (value === "dark") await screenshot(page, "cookie-dark-system-light");
        if (value === "light") await screenshot(page, "cookie-light-system-dark");
      });
    }
  });

  it("asks before a data-confirm button submits; a declined question posts nothing", async () => {
    await withPage(browser, {}, async (page) => {
      const posts = [];
      page.on("request", (request) => {
        if (request.method() === "POST") posts.push(new URL(request.url()).pathname);
      });
      const questions = [];
      await page.goto(server.url("/test/page"));

      page.once("dialog", (dialog) => {
        questions.push([dialog.type(), dialog.message()]);
        return dialog.dismiss();
      });
      await page.locator("#delete").click();
      assert.equal(await page.locator("#result").count(), 0);

      page.once("dialog", (dialog) => {
        questions.push([dialog.type(), dialog.message()]);
        return dialog.accept();
      });
      await navigate(page, () => page.locator("#delete").click(), /deleted=/);
      assert.equal(await page.locator("#result").textContent(), "Deleted notes.txt");
      assert.deepEqual(questions, [
        ["confirm", "Delete notes.txt?"],
        ["confirm", "Delete notes.txt?"],
      ]);
      // Had the declined click gone through, there would be two posts.
      assert.deepEqual(posts, ["/test/delete"]);
    });
  });

  it("submits the form when a data-autosubmit select changes", async () => {
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url("/test/page"));
      assert.equal(await page.locator("#sort-shown").textContent(), "Sorted by created");
      await navigate(page, () => page.locator("#sort").selectOption("name"), /sort=name/);
      assert.equal(new URL(page.url()).search, "?sort=name");
      assert.equal(await page.locator("#sort-shown").textContent(), "Sorted by name");
      assert.equal(await page.locator("#sort").inputValue(), "name");

      // The pagination links carry the rest of the query.
      assert.equal(await page.locator(".pagination-info").textContent(), "Page 1 of 3");
      assert.equal(await page.locator(".pagination-prev a").count(), 0);
      await navigate(page, () => page.locator(".pagination-next a").click(), /page=2/);
      assert.equal(new URL(page.url()).search, "?sort=name&page=2");
      assert.equal(await page.locator(".pagination-info").textContent(), "Page 2 of 3");
      assert.equal(await page.locator(".pagination-prev a").count(), 1);
    });
  });

  it("shows the element a data-toggle-target checkbox names while it is checked", async () => {
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url("/test/page"));
      const extra = page.locator("#extra");
      assert.equal(await extra.isVisible(), false);
      await page.locator("#show-extra").check();
      assert.equal(await extra.isVisible(), true);
      assert.equal(await extra.evaluate((element) => element.style.display), "");
      await page.locator("#show-extra").uncheck();
      assert.equal(await extra.isVisible(), false);
      // A box naming no element does nothing, and the others still work.
      await page.locator("#show-nothing").check();
      await page.locator("#show-extra").check();
      assert.equal(await extra.isVisible(), true);
    });
  });

  it("uploads the first image pasted where there is an avatar input, nothing else", async () => {
    // A paste event whose clipboard holds the given entries: [name, type, size] for a file,
    // a plain string for text.
    const paste = (page, entries) =>
      page.evaluate((entries) => {
        const transfer = new DataTransfer();
        for (const entry of entries) {
          if (typeof entry === "string") {
            transfer.items.add(entry, "text/plain");
            continue;
          }
          const [name, type, size] = entry;
          transfer.items.add(new File([new Uint8Array(size)], name, { type }));
        }
        const event = new ClipboardEvent("paste", { clipboardData: transfer, bubbles: true });
        document.body.dispatchEvent(event);
      }, entries);

    await withPage(browser, {}, async (page) => {
      const posts = [];
      page.on("request", (request) => {
        if (request.method() === "POST") posts.push(new URL(request.url()).pathname);
      });
      // No avatar input on the page.
      await page.goto(server.url("/test/page"));
      await paste(page, [["first.png", "image/png", 10]]);
      await page.goto(server.url("/test/avatar"));
      // Text only, and a file that is no image.
      await paste(page, ["some text", ["notes.txt", "text/plain", 5]]);
      await page.goto(server.url("/test/avatar"));
      assert.deepEqual(posts, []);

      await Promise.all([
        page.waitForURL(/uploaded=/),
        paste(page, [
          "some text",
          ["first.png", "image/png", 12],
          ["second.gif", "image/gif", 20],
        ]),
      ]);
      assert.equal(await page.locator("#uploaded").textContent(), "Uploaded first.png (12 bytes)");
      assert.deepEqual(posts, ["/test/avatar"]);
    });
  });

  it("opens a confirmation popup under its button, right-aligned", async () => {
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url("/test/page"));
      const popup = page.locator("#remove-popup .confirm-popup");
      assert.equal(await popup.isVisible(), false);
      await page.locator("#remove-popup > summary").click();
      assert.equal(await popup.isVisible(), true);
      const summaryBox = await page.locator("#remove-popup > summary").boundingBox();
      const popupBox = await popup.boundingBox();
      assert.ok(popupBox.y > summaryBox.y + summaryBox.height, "below the button");
      assert.ok(Math.abs(popupBox.x + popupBox.width - (summaryBox.x + summaryBox.width)) < 1,
        "right edges aligned");
      await screenshot(page, "confirm-popup");
    });
  });

  it("scrolls sideways in a window narrower than 320px", async () => {
    await withPage(browser, { viewport: { width: 280, height: 600 } }, async (page) => {
      await page.goto(server.url("/test/signin?user=bob"));
      const widths = await page.evaluate(() => ({
        body: document.body.getBoundingClientRect().width,
        scroll: document.documentElement.scrollWidth,
      }));
      assert.equal(widths.body, 320);
      assert.ok(widths.scroll >= 320, `scroll width ${widths.scroll}`);
      await screenshot(page, "narrow-signed-in");
    });
  });

  // Until a page transition ends, the browser sends every click to the page's root instead of
  // what is under the pointer, so the click is lost; before the new page is shown, a click may
  // meet it before its style sheets have come. So a reader's second click is made once the page
  // says it is shown, no transition runs and the link lies under the pointer, whenever that
  // comes on a busy machine, and every one must land; each transition's animations take 100 ms.
  it("lands every click made once the page is shown and its short transition has ended", async (t) => {
    await withPage(browser, { reducedMotion: "no-preference" }, async (page, context) => {
      let delivered;
      const transitions = [];
      await context.exposeBinding("reportClick", (source, click) => delivered?.(click));
      await context.exposeBinding("reportTransition", (source, ends) => transitions.push(ends));
      await context.addInitScript(() => {
        let shown = false;
        // Whether the page's transition runs, and when it ended: a click that came before then
        // was aimed while it ran, even when it is handled after (the browser picks its target
        // when it comes). The flag, since not every browser has document.activeViewTransition.
        let transitionRuns = false;
        let transitionEnded = -Infinity;
        addEventListener(
          "click",
          (event) =>
            window.reportClick({
              link: event.target.closest?.("a")?.getAttribute("href") ?? null,
              // What lay under the pointer as the page stood: on a loaded machine a page may be
              // shown before its layout is done, and a click there meets what is there, not lost.
              aimed:
                document.elementFromPoint(event.clientX, event.clientY)?.closest?.("a")?.getAttribute("href") ??
                null,
              shown,
              transition:
                transitionRuns || !!document.activeViewTransition || event.timeStamp <= transitionEnded,
            }),
          true,
        );
        addEventListener("pagereveal", (event) => {
          shown = true;
          transitionRuns = !!event.viewTransition;
          const ended = () => {
            transitionRuns = false;
            transitionEnded = performance.now();
          };
          event.viewTransition?.finished.then(ended, ended);
          // The link a click at (x, y) would land on now, once the page is shown and no
          // transition runs: null until then.
          window.linkAt = (x, y) =>
            shown && !transitionRuns && !document.activeViewTransition
              ? (document.elementFromPoint(x, y)?.closest?.("a")?.getAttribute("href") ?? null)
              : null;
          event.viewTransition?.ready.then(
            () =>
              window.reportTransition(
                document
                  .getAnimations()
                  .filter((animation) => animation.effect.pseudoElement?.startsWith("::view-transition"))
                  .map((animation) => animation.effect.getComputedTiming().endTime),
              ),
            () => {},
          );
        });
      });
      const centre = async (selector) => {
        const box = await page.locator(selector).boundingBox();
        return [box.x + box.width / 2, box.y + box.height / 2];
      };
      await page.goto(server.url("/register"));
      const signIn = await centre('.nav-links a[href="/login"]');
      await page.goto(server.url("/login"));
      const register = await centre('.nav-links a[href="/register"]');
      // Whether a transition runs at all depends on the machine (see support.mjs): what it would
      // take is what the browser computes for its parts.
      const computed = await page.evaluate(() =>
        ["group", "old", "new"].map(
          (part) => getComputedStyle(document.documentElement, `::view-transition-${part}(root)`).animationDuration,
        ),
      );
      assert.deepEqual(computed, ["0.1s", "0.1s", "0.1s"]);

      // Each click comes once the new page reports it is shown, its transition (if one ran) has
      // finished and the link lies under the pointer: then every click lands.
      let landed = 0;
      const lost = [];
      for (let i = 0; i < 15; i++) {
        await page.goto(server.url("/login"));
        await settle(page);
        // A page left before it has drawn a frame gives no transition.
        await page.evaluate(() => new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn))));
        await Promise.all([
          page.waitForURL((url) => url.pathname === "/register", { waitUntil: "commit" }),
          page.mouse.click(...register),
        ]);
        await page.waitForFunction(([x, y]) => window.linkAt?.(x, y) === "/login", signIn, { timeout: 0 });
        // A click that no page reports within seconds was delivered to none.
        let timer;
        const click = new Promise((resolve) => (delivered = resolve));
        const undelivered = new Promise((resolve) => (timer = setTimeout(resolve, 5000, { lost: true })));
        await page.mouse.click(...signIn);
        const report = await Promise.race([click, undelivered]);
        clearTimeout(timer);
        if (report.link === "/login") {
          landed++;
          await page.waitForURL((url) => url.pathname === "/login", { waitUntil: "commit" });
        } else {
          lost.push(report);
        }
      }
      t.diagnostic(`clicks that landed: ${landed} of 15; transitions run: ${transitions.length} of 15`);
      assert.deepEqual(lost, []);
      for (const ends of transitions) assert.ok(Math.max(...ends) <= 100, `a transition of ${Math.max(...ends)} ms`);
    });
  });

  // Whether Chromium then runs the transition depends on when the new page's style sheets
  // arrive (see support.mjs), so what is checked is that both pages ask for it.
  it("asks for a view transition when leaving a page and on the page that follows, unless the reader wants less motion", async () => {
    for (const [reducedMotion, swapped] of [["no-preference", "true"], ["reduce", "false"]]) {
      await withPage(browser, { reducedMotion }, async (page) => {
        await page.goto(server.url("/login"));
        // The tab's session storage outlives the page that leaves.
        await page.evaluate(() =>
          addEventListener("pageswap", (e) =>
            sessionStorage.setItem("swap", String(!!e.viewTransition)),
          ),
        );
        await navigate(
          page,
          () => page.locator('.nav-links a[href="/register"]').click(),
          (url) => url.pathname === "/register",
        );
        await page.waitForLoadState("load");
        assert.equal(await page.evaluate(() => sessionStorage.getItem("swap")), swapped, reducedMotion);
        const optIn = await page.evaluate(() => {
          const rules = (sheet) =>
            [...sheet.cssRules].flatMap((rule) =>
              rule.styleSheet ? rules(rule.styleSheet) : [rule],
            );
          return [...document.styleSheets]
            .flatMap(rules)
            .filter((rule) => rule instanceof CSSViewTransitionRule)
            .map((rule) => rule.navigation);
        });
        assert.deepEqual(optIn, ["auto"]);
        const names = await page.evaluate(() =>
          getComputedStyle(document.querySelector(".site-nav")).viewTransitionName,
        );
        assert.equal(names, "site-nav");
      });
    }
  });
});
