// The settings page in a real browser: the cards of a person and of the administrator, the
// questions asked before removing a password or dropping a repository's data, the passkey
// that cannot be revoked, and the colour theme kept in a cookie, also without signing in.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  background,
  colours,
  launchBrowser,
  navigate,
  pathOf,
  posts,
  screenshot,
  startServer,
  withPage,
} from "./support.mjs";

const now = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

const cardTitles = (page) => page.locator(".form-card > h2.section-title").allTextContents();

// Whether the element is drawn where it stands: the topmost element at its centre is the
// element itself or inside it, so no ancestor clips it and nothing covers it.
const reachable = (locator) =>
  locator.evaluate((element) => {
    element.scrollIntoView({ block: "center" });
    const box = element.getBoundingClientRect();
    const top = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
    return element.contains(top);
  });

// What the page's first animation frame with a body saw (the init script below records it).
const firstFrame = async (page) =>
  (await page.waitForFunction(() => window.firstFrame)).jsonValue();

// A full-page screenshot from the top, where the sticky header belongs.
async function shot(page, name) {
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshot(page, name);
}

describe("settings page", () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer({
      env: { RATE_LIMIT_DISABLED: "1", REGISTRATION_TYPE: "queue" },
    });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // Signs in as `name` (made when missing) and opens the settings page.
  async function openSettings(page, name) {
    await page.goto(server.url(`/test/signin?user=${name}`));
    await page.goto(server.url("/settings"));
    assert.equal(await page.locator("h1.page-title").textContent(), "Settings");
  }

  // Two applicants, one of whom answered in two lines with markup, and two repositories whose
  // directories are gone, one with an issue.
  function administrationData() {
    server.sql(`
      INSERT INTO users (username, password_hash, created_at, is_pending, register_application)
        VALUES ('grace', 'x', ${now}, 1, '<b>Compilers</b>' || char(10) || 'and their tests'),
               ('heidi', 'x', ${now}, 1, NULL);
      INSERT INTO repositories (name, created_at) VALUES ('lost-repo', ${now}), ('gone', ${now});
      INSERT INTO issues (repo_id, number, title, created_at, updated_at)
        SELECT id, 1, 'Broken', ${now}, ${now} FROM repositories WHERE name = 'lost-repo';
    `);
  }

  function addPasskey(username, credential) {
    server.sql(`
      INSERT INTO passkeys (user_id, credential_id, public_key, created_at)
        SELECT id, '${credential}', 'unused', ${now} FROM users WHERE username = '${username}';
    `);
  }

  it("shows a person their five cards", async () => {
    await withPage(browser, {}, async (page) => {
      await openSettings(page, "erin");
      assert.deepEqual(await cardTitles(page), [
        "Avatar",
        "Appearance",
        "Password",
        "Passkeys",
        "SSH Keys",
      ]);
      assert.equal(await page.locator(".form-success, .form-error").count(), 0);
      assert.equal(await page.locator('input[name="theme"]:checked').inputValue(), "auto");
      assert.equal(await page.locator("#passkey-section").isVisible(), true);
      assert.equal(await page.locator(".passkey-list").count(), 0);
      assert.equal(await page.getByRole("button", { name: "Remove password" }).count(), 0);
      const picture = await page.locator(".avatar-settings img").evaluate(async (img) => {
        await img.decode();
        return { width: img.getBoundingClientRect().width, natural: img.naturalWidth };
      });
      assert.deepEqual(picture, { width: 80, natural: 128 });
      // The narrow container: every card as wide as the others, none wider than 680px.
      const widths = await page
        .locator(".form-card")
        .evaluateAll((cards) => cards.map((card) => card.getBoundingClientRect().width));
      assert.equal(new Set(widths).size, 1);
      assert.ok(widths[0] <= 680, `card width ${widths[0]}`);
      await screenshot(page, "settings-user");
    });
  });

  it("shows the administrator the queue, missing repositories and account forms", async () => {
    administrationData();
    for (const scheme of ["light", "dark"]) {
      await withPage(browser, { colorScheme: scheme }, async (page) => {
        await openSettings(page, "admin");
        const titles = await cardTitles(page);
        assert.deepEqual(titles.slice(5), [
          "Registration queue",
          "Missing repositories",
          "User Management",
        ]);
        const queue = page.locator(".queue-list:not(.queue-list-popups) > .queue-item");
        assert.deepEqual(await queue.locator("strong").allTextContents(), ["grace", "heidi"]);
        const answer = queue.first().locator(".queue-item-answer");
        assert.equal(await answer.innerText(), "<b>Compilers</b>\nand their tests");
        assert.equal(await queue.nth(1).locator(".queue-item-answer").count(), 0);

        const missing = page.locator(".queue-list-popups > .queue-item");
        assert.deepEqual(await missing.locator("strong").allTextContents(), ["gone", "lost-repo"]);
        assert.deepEqual(await missing.locator(".queue-item-date").allTextContents(), [
          "0 issues, 0 patches",
          "1 issue, 0 patches",
        ]);
        assert.equal(await page.locator(".confirm-popup").first().isVisible(), false);
        assert.equal(await background(page, "body"), colours[scheme].bg);
        await screenshot(page, `settings-admin-${scheme}`);
      });
    }
  });

  it("asks before removing the password, then keeps the last passkey", async () => {
    await withPage(browser, {}, async (page) => {
      // The account is made on signing in; its passkey joins it before the page loads again.
      await openSettings(page, "ivan");
      addPasskey("ivan", "ivan-first");
      await page.reload();
      const sent = posts(page);
      const questions = [];
      const remove = page.getByRole("button", { name: "Remove password" });

      page.once("dialog", (dialog) => {
        questions.push(dialog.message());
        return dialog.dismiss();
      });
      await remove.click();
      assert.deepEqual(sent, []);
      assert.equal(pathOf(page), "/settings");
      assert.equal(await page.getByText("Password is set.").count(), 1);

      page.once("dialog", (dialog) => {
        questions.push(dialog.message());
        return dialog.accept();
      });
      await navigate(page, () => remove.click(), /success=password_removed/);
      assert.deepEqual(questions, [
        "Remove password? You will need a passkey to sign in.",
        "Remove password? You will need a passkey to sign in.",
      ]);
      assert.deepEqual(sent, ["/settings/password/remove"]);
      assert.equal(await page.locator(".form-success").textContent(), "Password removed.");
      assert.equal(await page.getByText("No password set.").count(), 1);
      assert.equal(await page.locator("#current_password").count(), 0);
      assert.equal(await page.locator('label[for="new_password"]').textContent(), "Password");
      assert.equal(await page.getByRole("button", { name: "Set password" }).count(), 1);
      assert.equal(await remove.count(), 0);

      // The only way left in cannot be revoked from the page.
      const revoke = page.locator(".passkey-item").getByRole("button", { name: "Revoke" });
      assert.equal(await revoke.count(), 1);
      assert.equal(await revoke.isDisabled(), true);
      assert.equal(await revoke.getAttribute("title"), "Register another auth method first");
      await screenshot(page, "settings-last-passkey");

      // With a second one both can go.
      addPasskey("ivan", "ivan-second");
      await page.reload();
      assert.equal(await revoke.count(), 2);
      assert.deepEqual(
        await revoke.evaluateAll((buttons) => buttons.map((button) => button.disabled)),
        [false, false],
      );
      assert.equal(await revoke.first().getAttribute("title"), null);
    });
  });

  it("drops a missing repository only from inside its popup", async () => {
    await withPage(browser, {}, async (page) => {
      await openSettings(page, "admin");
      const sent = posts(page);
      const item = page
        .locator(".queue-list-popups > .queue-item")
        .filter({ hasText: "lost-repo" });
      const summary = item.locator("summary");
      const popup = item.locator(".confirm-popup");

      // Opening and closing the popup posts nothing.
      await summary.click();
      assert.equal(await popup.isVisible(), true);
      assert.match(await popup.innerText(), /^Delete all data of lost-repo\?/);
      const button = popup.getByRole("button", { name: "Yes, drop" });
      assert.equal(await reachable(button), true, "the popup is not clipped or covered");
      const summaryBox = await summary.boundingBox();
      const popupBox = await popup.boundingBox();
      assert.ok(popupBox.y > summaryBox.y + summaryBox.height, "below its button");
      assert.ok(
        Math.abs(popupBox.x + popupBox.width - (summaryBox.x + summaryBox.width)) < 1,
        "right edges aligned",
      );
      await shot(page, "settings-drop-popup");
      await summary.click();
      assert.equal(await popup.isVisible(), false);
      assert.deepEqual(sent, []);

      await summary.click();
      await navigate(page, () => button.click(), /success=repo_dropped/);
      assert.deepEqual(sent, ["/admin/repos/drop"]);
      assert.equal(await page.locator(".form-success").textContent(), "Repository data dropped.");
      const missing = page.locator(".queue-list-popups > .queue-item strong");
      assert.deepEqual(await missing.allTextContents(), ["gone"]);

      const bulk = page.locator(".queue-bulk-actions .confirm-details");
      await bulk.locator("summary").click();
      const bulkPopup = bulk.locator(".confirm-popup");
      assert.match(
        await bulkPopup.innerText(),
        /^Delete the issues, patches, releases, and CI runs of every missing repository\?/,
      );
      const dropAll = bulkPopup.getByRole("button", { name: "Yes, drop all" });
      assert.equal(await reachable(dropAll), true, "the popup is not clipped or covered");
      // Its button begins the row, so the popup hangs from its left edge, inside the window.
      const bulkBox = await bulk.locator("summary").boundingBox();
      const bulkPopupBox = await bulkPopup.boundingBox();
      assert.ok(Math.abs(bulkPopupBox.x - bulkBox.x) < 1, "left edges aligned");
      assert.ok(bulkPopupBox.x + bulkPopupBox.width <= 1024, "inside the window");
      await shot(page, "settings-drop-all-popup");
      await bulk.locator("summary").click();
      assert.deepEqual(sent, ["/admin/repos/drop"]);

      await bulk.locator("summary").click();
      await navigate(page, () => dropAll.click(), /success=repos_dropped/);
      assert.deepEqual(sent, ["/admin/repos/drop", "/admin/repos/drop-all"]);
      assert.equal(
        await page.locator(".form-success").textContent(),
        "All missing repositories dropped.",
      );
      assert.equal(await page.locator(".queue-list-popups").count(), 0);
      assert.equal(
        await page.getByText("Every repository has its git directory on disk.").count(),
        1,
      );
    });
  });

  it("grows the missing-repository card with a long list, popups unclipped", async () => {
    const rows = Array.from({ length: 16 }, (_, i) => `('missing-${10 + i}', ${now})`);
    server.sql(`INSERT INTO repositories (name, created_at) VALUES ${rows.join(", ")};`);
    await withPage(browser, {}, async (page) => {
      await openSettings(page, "admin");
      const card = page.locator(".form-card").filter({ has: page.locator(".queue-list-popups") });
      const items = card.locator(".queue-list-popups > .queue-item");
      assert.equal(await items.count(), 16);
      const last = items.last();
      const [cardBox, lastBox] = [await card.boundingBox(), await last.boundingBox()];
      assert.ok(lastBox.y + lastBox.height <= cardBox.y + cardBox.height, "inside its card");
      await last.locator("summary").click();
      const button = last.getByRole("button", { name: "Yes, drop" });
      assert.equal(await reachable(button), true, "the popup is not clipped or covered");
      await shot(page, "settings-long-missing-list");
    });
  });

  it("keeps a theme chosen without signing in, from the first paint on", async () => {
    await withPage(browser, { colorScheme: "light" }, async (page, context) => {
      // What the first animation frame that has a body shows: rendering follows it, so this
      // is what the first paint of the page's content uses.
      await page.addInitScript(() => {
        const look = () => {
          if (!document.body) return requestAnimationFrame(look);
          window.firstFrame = {
            theme: document.documentElement.getAttribute("data-theme"),
            background: getComputedStyle(document.body).backgroundColor,
          };
        };
        requestAnimationFrame(look);
      });
      await page.goto(server.url("/test/page"));
      assert.equal(await background(page, "body"), colours.light.bg);

      // The settings form posted by a signed-out browser: the cookie is set, and the way to
      // the settings page leads on to the sign-in page.
      await Promise.all([
        page.waitForURL((url) => url.pathname === "/login"),
        page.evaluate(() => {
          const form = document.createElement("form");
          form.method = "POST";
          form.action = "/settings/theme";
          const input = document.createElement("input");
          input.name = "theme";
          input.value = "dark";
          form.append(input);
          document.body.append(form);
          form.submit();
        }),
      ]);
      assert.match(await page.evaluate(() => document.cookie), /(^|; )theme=dark(;|$)/);
      const [cookie] = (await context.cookies()).filter((c) => c.name === "theme");
      assert.equal(cookie.httpOnly, false);
      assert.equal(cookie.sameSite, "Lax");
      assert.equal(cookie.path, "/");
      const days = (cookie.expires - Date.now() / 1000) / 86400;
      assert.ok(days > 364 && days <= 365, `the cookie lasts ${days} days`);

      // The theme script blocks the parser before any style sheet can show the page.
      const head = await page.evaluate(() =>
        [...document.head.querySelectorAll("script, link[rel=stylesheet]")].map((element) =>
          element.tagName === "SCRIPT"
            ? `${element.getAttribute("src")}${element.async || element.defer ? " later" : ""}`
            : "style sheet",
        ),
      );
      assert.equal(head[0], "/assets/theme.js");
      await page.reload();
      assert.deepEqual(await firstFrame(page), {
        theme: "dark",
        background: colours.dark.bg,
      });
      await screenshot(page, "login-theme-dark");

      // Signed in, the page shows the choice and changes it.
      await page.goto(server.url("/test/signin?user=judy"));
      await page.goto(server.url("/settings"));
      assert.equal(await page.locator('input[name="theme"]:checked').inputValue(), "dark");
      assert.equal(await background(page, ".form-card"), colours.dark.subtle);
      await page.locator(".theme-option").filter({ hasText: "Light" }).click();
      await navigate(
        page,
        () => page.locator(".theme-options ~ .form-actions button").click(),
        /success=theme/,
      );
      assert.equal(await page.locator(".form-success").textContent(), "Theme preference saved.");
      assert.equal(await page.locator('input[name="theme"]:checked').inputValue(), "light");
      assert.equal(await background(page, "body"), colours.light.bg);
      assert.deepEqual(await firstFrame(page), {
        theme: "light",
        background: colours.light.bg,
      });
    });
  });
});
