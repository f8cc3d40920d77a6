// The sign-in and registration pages in a real browser: what the browser's own form checks
// stop, what reaches the server and comes back, the passkey block, the three registration
// modes, and the frame these pages show to someone already signed in.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  colours,
  launchBrowser,
  navigate,
  pathOf,
  posts,
  screenshot,
  startServer,
  withPage,
} from "./support.mjs";

// Signing in, registering and signing out end on the home page, which belongs to the
// repository list and may not answer yet; where these tests land there is not their subject.
const home = "404 /";

// Clicks `locator` and waits for the navigation to the page whose path is `path`.
async function clickTo(page, locator, path) {
  await navigate(page, () => locator.click(), (url) => url.pathname === path);
}

// The name shown in the header, or null for the signed-out header.
async function headerUser(page) {
  const user = page.locator(".nav-user span").last();
  return (await user.count()) ? user.textContent() : null;
}

async function register(page, server, username, password) {
  await page.goto(server.url("/register"));
  await page.locator("#username").fill(username);
  await page.locator("#password").fill(password);
  await page.locator("#password2").fill(password);
  await clickTo(page, page.getByRole("button", { name: "Register with password" }), "/");
}

async function signOut(page, server) {
  await page.goto(server.url("/test/page"));
  await clickTo(page, page.locator(".site-header").getByRole("button", { name: "Sign out" }), "/");
}

// Whether the browser's constraint checks would stop the form holding `field`.
const invalid = (field) => field.evaluate((element) => !element.form.checkValidity());

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe("passkeys on a site reached by its IP address", () => {
  let server;
  before(async () => {
    server = await startServer({ env: { RATE_LIMIT_DISABLED: "1", BASE_URL: "http://127.0.0.1:3000" } });
  });
  after(async () => {
    await server?.stop();
  });

  it("offers no passkey that cannot work here, and makes no account", async () => {
    for (const [path, button] of [
      ["/login", "#passkey-btn"],
      ["/register", "#passkey-register-btn"],
    ]) {
      await withPage(browser, {}, async (page) => {
        await page.goto(server.url(path));
        assert.equal(await page.locator(button).count(), 0, path);
        assert.equal(await page.locator(".auth-divider").count(), 0, path);
        await screenshot(page, `passkey-address${path.replace("/", "-")}`);
      });
    }
    // A page loaded before, whose script still asks, is told why, and no account is made.
    const answer = await fetch(server.url("/auth/passkey/create-user"), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ username: "ivy" }),
    });
    assert.equal(answer.status, 503);
    assert.deepEqual(await answer.json(), {
      error: "WebAuthn is misconfigured",
      reason: "Passkeys need the site to be reached by a domain name.",
    });
    assert.equal(server.sql("SELECT COUNT(*) FROM users WHERE username = 'ivy'").trim(), "0");
  });
});

describe("sign-in and registration, registration open", () => {
  let server;
  before(async () => {
    server = await startServer({ env: { RATE_LIMIT_DISABLED: "1" } });
  });
  after(async () => {
    await server?.stop();
  });

  it("shows the passkey block where scripts run; without WebAuthn it says so", async () => {
    await withPage(browser, { javaScriptEnabled: false }, async (page) => {
      for (const path of ["/login", "/register"]) {
        await page.goto(server.url(path));
        assert.equal(await page.locator("#passkey-section").isVisible(), false, path);
        assert.equal(await page.locator(".auth-divider").isVisible(), false, path);
      }
    });
    // A browser without WebAuthn still gets the button, and a message instead of a hang.
    await withPage(browser, {}, async (page) => {
      await page.addInitScript(() => {
        delete window.PublicKeyCredential;
      });
      await page.goto(server.url("/login"));
      assert.equal(await page.locator("#passkey-section").isVisible(), true);
      await screenshot(page, "login");
      await page.locator("#passkey-btn").click();
      const error = page.locator("#passkey-error");
      await error.waitFor({ state: "visible" });
      assert.equal(
        await error.textContent(),
        "Passkey sign in failed: This browser does not support passkeys",
      );
      assert.equal(await error.getAttribute("class"), "form-error");
      assert.equal(await page.locator("#passkey-btn").isEnabled(), true);
      assert.equal(pathOf(page), "/login");
      await screenshot(page, "login-no-webauthn");
    });
  });

  it("styles the fields like every other form, light and dark", async () => {
    for (const scheme of ["light", "dark"]) {
      await withPage(browser, { colorScheme: scheme }, async (page) => {
        for (const path of ["/login", "/register"]) {
          await page.goto(server.url(path));
          // The name field takes the focus at a rendering update after the load, which a
          // loaded machine may reach only later: wait for it, then compare each field at rest.
          await page.waitForFunction(() => document.activeElement?.id === "username");
          await page.evaluate(() => document.activeElement.blur());
          const fields = await page.locator(".form-group > input").evaluateAll((inputs) =>
            inputs.map((input) => {
              const style = getComputedStyle(input);
              return [style.borderTopLeftRadius, style.backgroundColor, style.borderTopColor];
            }),
          );
          const border = scheme === "light" ? "rgb(208, 215, 222)" : "rgb(48, 54, 61)";
          const expected = ["6px", colours[scheme].bg, border];
          assert.deepEqual(fields, fields.map(() => expected), `${path} under ${scheme}`);
          await page.locator("#username").focus();
          assert.equal(
            await page.locator("#username").evaluate((e) => getComputedStyle(e).outlineWidth),
            "2px",
          );
        }
        await screenshot(page, `register-${scheme}`);
      });
    }
  });

  it("lets the browser stop a sign-in with an empty field", async () => {
    await withPage(browser, {}, async (page) => {
      const sent = posts(page);
      await page.goto(server.url("/login"));
      const submit = page.getByRole("button", { name: "Sign in with password" });
      await submit.click();
      assert.equal(await page.locator("#username").evaluate((e) => e.validity.valueMissing), true);
      await page.locator("#username").fill("nobody");
      await submit.click();
      assert.equal(await page.locator("#password").evaluate((e) => e.validity.valueMissing), true);
      assert.deepEqual(sent, []);
      assert.equal(pathOf(page), "/login");
    });
  });

  it("registers, signs out, refuses a wrong password, signs in to next", async () => {
    await withPage(browser, { allowed: [home] }, async (page) => {
      await register(page, server, "alice", "correct horse");
      await page.goto(server.url("/test/page"));
      assert.equal(await headerUser(page), "alice");
      await signOut(page, server);
      await page.goto(server.url("/test/page"));
      assert.equal(await headerUser(page), null);

      // A wrong password: the message, the name kept and focused for a retry, the password gone.
      await page.goto(server.url("/login"));
      await page.locator("#username").fill("alice");
      await page.locator("#password").fill("wrong horse");
      await clickTo(page, page.getByRole("button", { name: "Sign in with password" }), "/login");
      assert.equal(await page.locator(".form-error").textContent(), "Invalid username or password");
      assert.equal(await page.locator("#username").inputValue(), "alice");
      // Focused by its autofocus, which lands at a rendering update after the load.
      await page.waitForFunction(() => document.activeElement?.id === "username");
      assert.equal(await page.locator("#password").inputValue(), "");
      assert.equal(await page.locator('input[name="next"]').count(), 0);
      await screenshot(page, "login-error");

      // Sent to sign in again on the way to the settings: the notice, and the way back. A
      // wrong password on the way keeps the target but shows only the error.
      await page.goto(server.url("/login?next=%2Fsettings"));
      assert.equal(
        await page.locator(".auth-container .form-success").textContent(),
        "Please sign in again to continue.",
      );
      assert.equal(await page.locator('input[name="next"]').inputValue(), "/settings");
      await screenshot(page, "login-next");
      await page.locator("#username").fill("alice");
      await page.locator("#password").fill("wrong horse");
      await clickTo(page, page.getByRole("button", { name: "Sign in with password" }), "/login");
      assert.equal(await page.locator(".form-error").count(), 1);
      assert.equal(await page.locator(".auth-container .form-success").count(), 0);
      assert.equal(await page.locator('input[name="next"]').inputValue(), "/settings");

      await page.locator("#username").fill("alice");
      await page.locator("#password").fill("correct horse");
      await clickTo(page, page.getByRole("button", { name: "Sign in with password" }), "/settings");
      assert.equal(await page.locator("h1").textContent(), "Settings");
      assert.equal(await headerUser(page), "alice");
    });
  });

  it("lets the browser stop a bad user name; the server finds a mismatch", async () => {
    await withPage(browser, {}, async (page) => {
      const sent = posts(page);
      await page.goto(server.url("/register"));
      assert.equal(await page.locator("#application").count(), 0);
      const username = page.locator("#username");
      const submit = page.getByRole("button", { name: "Register with password" });
      await submit.click();
      assert.equal(await username.evaluate((e) => e.validity.valueMissing), true);

      for (const name of ["bad name", "bad!", "café", " padded"]) {
        await username.fill(name);
        await submit.click();
        assert.equal(await username.evaluate((e) => e.validity.patternMismatch), true, name);
      }
      assert.equal(
        await username.getAttribute("title"),
        "Letters, numbers, hyphens and underscores only",
      );
      // Typing stops at the configured limit.
      await username.fill("");
      await username.pressSequentially("a".repeat(70));
      assert.equal(await username.inputValue(), "a".repeat(64));
      assert.equal(await invalid(username), false);
      assert.deepEqual(sent, []);

      // The mismatch is the server's to find; the page comes back with the name, not the
      // passwords.
      await username.fill("bob");
      await page.locator("#password").fill("first password");
      await page.locator("#password2").fill("second password");
      await clickTo(page, submit, "/register");
      assert.deepEqual(sent, ["/register"]);
      assert.equal(await page.locator(".form-error").textContent(), "Passwords do not match");
      assert.equal(await page.locator("#username").inputValue(), "bob");
      for (const id of ["#password", "#password2"]) {
        assert.equal(await page.locator(id).inputValue(), "", id);
      }
      await screenshot(page, "register-error");
    });
  });

  it("shows the signed-out frame on both pages to a signed-in visitor", async () => {
    await withPage(browser, { allowed: [home] }, async (page) => {
      await page.goto(server.url("/test/signin?user=carol"));
      assert.equal(await headerUser(page), "carol");
      for (const path of ["/login", "/register"]) {
        await page.goto(server.url(path));
        assert.equal(pathOf(page), path);
        assert.equal(await headerUser(page), null, path);
        const links = await page.locator(".nav-links a").allTextContents();
        assert.deepEqual(links, ["Sign in", "Register"], path);
      }
      // Still signed in elsewhere, until the header's button says otherwise.
      await page.goto(server.url("/settings"));
      assert.equal(await headerUser(page), "carol");
      await clickTo(page, page.getByRole("button", { name: "Sign out" }), "/");
      await page.goto(server.url("/settings"));
      assert.equal(pathOf(page), "/login");
      assert.equal(await headerUser(page), null);
    });
  });
});

describe("registration queue with a question", () => {
  const question = "What will you build here?";
  let server;
  before(async () => {
    server = await startServer({
      env: { RATE_LIMIT_DISABLED: "1", REGISTRATION_TYPE: "queue", REGISTER_QUESTION: question },
    });
  });
  after(async () => {
    await server?.stop();
  });

  it("asks the question, then ends on the notice with no form", async () => {
    await withPage(browser, {}, async (page) => {
      const sent = posts(page);
      await page.goto(server.url("/register"));
      assert.equal(await page.locator('label[for="application"]').textContent(), question);
      const answer = page.locator("textarea#application");
      assert.equal(await answer.getAttribute("placeholder"), "Your answer...");
      await page.locator("#username").fill("dave");
      await page.locator("#password").fill("long enough");
      await page.locator("#password2").fill("long enough");
      const submit = page.getByRole("button", { name: "Register with password" });
      await submit.click();
      assert.equal(await answer.evaluate((e) => e.validity.valueMissing), true);
      assert.deepEqual(sent, []);
      await screenshot(page, "register-question");

      await answer.fill("A compiler.\nAnd its tests.");
      await clickTo(page, submit, "/register");
      assert.deepEqual(sent, ["/register"]);
      assert.equal(
        await page.locator(".auth-container .form-success").textContent(),
        "Your account has been submitted for review. " +
          "You will be able to log in once an admin approves it.",
      );
      assert.equal(await page.locator("form.auth-form").count(), 0);
      assert.equal(await page.locator('script[src="/assets/passkey-register.js"]').count(), 0);
      assert.equal(await page.locator(".auth-footer a").getAttribute("href"), "/login");
      assert.equal(await headerUser(page), null);
      await screenshot(page, "register-submitted");
      // Untrimmed, but with line feeds where the form sent a textarea's CR LF, as every stored
      // text keeps them.
      assert.equal(
        server.sql("SELECT is_pending, register_application FROM users WHERE username = 'dave'"),
        "1|A compiler.\nAnd its tests.\n",
      );

      // The right password learns that the account waits.
      await clickTo(page, page.locator(".auth-footer a"), "/login");
      await page.locator("#username").fill("dave");
      await page.locator("#password").fill("long enough");
      await clickTo(page, page.getByRole("button", { name: "Sign in with password" }), "/login");
      assert.equal(
        await page.locator(".form-error").textContent(),
        "Your account is awaiting approval.",
      );
    });
  });
});

describe("registration closed", () => {
  let server;
  before(async () => {
    server = await startServer({ env: { REGISTRATION_TYPE: "disabled" } });
  });
  after(async () => {
    await server?.stop();
  });

  it("leads the header's Register link to the plain 403", async () => {
    await withPage(browser, { allowed: ["403 /register"] }, async (page) => {
      await page.goto(server.url("/login"));
      const [answer] = await Promise.all([
        page.waitForResponse((response) => new URL(response.url()).pathname === "/register"),
        page.locator(".nav-links").getByRole("link", { name: "Register" }).click(),
      ]);
      assert.equal(answer.status(), 403);
      assert.match(answer.headers()["content-type"], /^text\/plain/);
      assert.equal((await page.locator("body").innerText()).trim(), "Registration is disabled");
      // The sign-in page keeps its link all the same.
      await page.goto(server.url("/login"));
      assert.equal(await page.locator(".auth-footer a").getAttribute("href"), "/register");
    });
  });
});
