// Passkeys in Chromium with the DevTools virtual authenticator: passkey-only sign-up in the
// enabled and queue modes, signing in with the passkey, adding a second one from the settings
// page after signing in again, revoking one, and the last one that cannot be revoked; and the
// pages of a site reached by its address, where passkeys cannot work.
//
// Passkeys are bound to the origin the server believes it has, so the server is told its
// public address is http://localhost:<port>; a small forwarder listens on that port, because
// the test server picks its own port only after reading its configuration.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, it } from "node:test";
import {
  contextDefaults,
  launchBrowser,
  navigate,
  screenshot,
  startServer,
  watchConsole,
  withPage,
} from "./support.mjs";

// The test server in one registration mode, reached at http://localhost:<port>; the rate
// limits are off unless `limits` asks for them.
async function startPasskeyServer(mode, { limits = false } = {}) {
  const binary = process.env.VQ_TEST_SERVER;
  if (!binary) throw new Error("VQ_TEST_SERVER names no test server binary");
  const dir = mkdtempSync(join(tmpdir(), "vq-passkeys-"));
  // The forwarder's port must be known before the server reads BASE_URL, so it starts first
  // and learns where to forward once the server reports its port.
  let serverPort = 0;
  const proxy = createServer((socket) => {
    const upstream = connect(serverPort, "127.0.0.1");
    socket.pipe(upstream).pipe(socket);
    socket.on("error", () => upstream.destroy());
    upstream.on("error", () => socket.destroy());
  });
  proxy.listen(0, "127.0.0.1");
  await once(proxy, "listening");
  const base = `http://localhost:${proxy.address().port}`;
  const child = spawn(binary, [join(dir, "data")], {
    stdio: ["pipe", "pipe", "pipe"],
    env: {
      ...process.env,
      SSH_DISABLED: "1",
      RATE_LIMIT_DISABLED: limits ? "" : "1",
      BASE_URL: base,
      REGISTRATION_TYPE: mode,
    },
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = once(child, "exit");
  serverPort = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", (line) => {
      const match = /^listening (\d+)$/.exec(line);
      if (match) resolve(Number(match[1]));
      else reject(new Error(`unexpected output from the test server: ${line}`));
    });
    exited.then(([code]) => reject(new Error(`the test server ended (${code}):\n${stderr}`)));
  });
  return {
    url: (path = "/") => base + path,
    // Runs SQL on the server's database beside it, as the administrator's tools would.
    sql: (statement) =>
      execFileSync("sqlite3", [
        "-cmd",
        ".timeout 5000",
        join(dir, "data", "vellumquire.db"),
        statement,
      ]),
    async stop() {
      proxy.close();
      child.stdin.end();
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A page with a virtual platform authenticator that always finds the user present and
// verified. Fails the test on script errors and on failed answers other than the `expected`
// ones ("403 /auth/passkey/register/options").
async function withPasskeyPage(browser, expected, body) {
  const context = await browser.newContext(contextDefaults);
  const page = await context.newPage();
  const problems = [];
  const seen = [];
  // Failed answers are judged below.
  watchConsole(page, problems, { answersJudged: true });
  page.on("response", (response) => {
    const path = new URL(response.url()).pathname;
    // Where the scripts lead after signing in; the home page itself is not tested here.
    if (response.status() < 400 || path === "/") return;
    const what = `${response.status()} ${path}`;
    seen.push(what);
    if (!expected.includes(what)) problems.push(`unexpected ${what}`);
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send("WebAuthn.enable");
  const authenticator = {
    cdp,
    async add() {
      const { authenticatorId } = await cdp.send("WebAuthn.addVirtualAuthenticator", {
        options: {
          protocol: "ctap2",
          transport: "internal",
          hasResidentKey: true,
          hasUserVerification: true,
          isUserVerified: true,
          automaticPresenceSimulation: true,
        },
      });
      return authenticatorId;
    },
    async credentials(id) {
      return (await cdp.send("WebAuthn.getCredentials", { authenticatorId: id })).credentials;
    },
    remove: (id) => cdp.send("WebAuthn.removeVirtualAuthenticator", { authenticatorId: id }),
  };
  try {
    await body(page, authenticator);
  } finally {
    await context.close();
  }
  assert.deepEqual(problems, []);
  assert.deepEqual(seen.sort(), [...expected].sort());
}

const pathOf = (page) => {
  const url = new URL(page.url());
  return url.pathname + url.search;
};

async function signOut(page) {
  await navigate(
    page,
    () => page.locator('form[action="/logout"] button').click(),
    (url) => url.pathname === "/",
  );
}

// The account the browser is signed in as, from the settings page's header.
async function signedInAs(page, server) {
  await page.goto(server.url("/settings"));
  return page.locator(".nav-user span").last().textContent();
}

async function passkeySignIn(page, server, next = "") {
  await page.goto(server.url(next ? `/login?next=${encodeURIComponent(next)}` : "/login"));
  await page.locator("#passkey-btn").click();
  await page.waitForURL((url) => url.pathname === (next || "/"));
}

describe("passkeys, registration enabled", () => {
  let server;
  let browser;
  before(async () => {
    server = await startPasskeyServer("enabled");
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it("signs up, signs in, adds a passkey after signing in again, revokes one", async () => {
    const expected = ["403 /auth/passkey/register/options"];
    await withPasskeyPage(browser, expected, async (page, authenticator) => {
      const first = await authenticator.add();

      // Sign-up with a passkey only: the passkey block is shown and leads home, signed in.
      await page.goto(server.url("/register"));
      assert.equal(await page.locator("#passkey-section").isVisible(), true);
      await page.locator("#username").fill("alice");
      await navigate(
        page,
        () => page.locator("#passkey-register-btn").click(),
        (url) => url.pathname === "/",
      );
      assert.equal((await authenticator.credentials(first)).length, 1);
      await page.goto(server.url("/settings"));
      assert.equal(await page.locator(".passkey-list .passkey-item").count(), 1);
      assert.equal(await page.locator(".passkey-item button").isDisabled(), true);
      await screenshot(page, "passkeys-after-sign-up");

      // Sign-in with no name typed, back to the page that asked for it.
      await signOut(page);
      await passkeySignIn(page, server, "/settings");
      assert.equal(await page.locator(".nav-user span").last().textContent(), "alice");
      assert.equal(pathOf(page), "/settings");

      // Twenty minutes later adding a passkey sends the browser to sign in again first.
      server.sql(
        "UPDATE sessions SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-20 minutes')",
      );
      await page.reload();
      await navigate(
        page,
        () => page.locator("#add-passkey-btn").click(),
        (url) => url.pathname === "/login",
      );
      assert.equal(pathOf(page), "/login?next=%2Fsettings");
      await navigate(
        page,
        () => page.locator("#passkey-btn").click(),
        (url) => url.pathname === "/settings",
      );

      // The second passkey lives on another authenticator: this one holds an excluded one.
      await authenticator.remove(first);
      const second = await authenticator.add();
      await Promise.all([
        page.waitForURL((url) => url.pathname === "/settings"),
        page.waitForEvent("load"),
        page.locator("#add-passkey-btn").click(),
      ]);
      await page.locator(".passkey-list .passkey-item").nth(1).waitFor();
      assert.equal(await page.locator(".passkey-list .passkey-item").count(), 2);
      assert.equal((await authenticator.credentials(second)).length, 1);

      // Revoking the first leaves the second as the account's only way in.
      await navigate(
        page,
        () => page.locator(".passkey-item").first().locator('button[type="submit"]').click(),
        (url) => url.search.startsWith("?success=passkey_revoked&mac="),
      );
      assert.match(await page.locator(".form-success").textContent(), /Passkey revoked\./);
      assert.equal(await page.locator(".passkey-list .passkey-item").count(), 1);
      const lastRevoke = page.locator(".passkey-item button");
      assert.equal(await lastRevoke.isDisabled(), true);
      assert.equal(await lastRevoke.getAttribute("title"), "Register another auth method first");
      // The server refuses too, whatever the page's button says.
      await navigate(
        page,
        () => page.locator(".passkey-item form").evaluate((form) => form.submit()),
        (url) => url.searchParams.has("error"),
      );
      assert.equal(new URL(page.url()).searchParams.get("error"), "Cannot revoke last auth method");
      assert.equal(await page.locator(".passkey-list .passkey-item").count(), 1);
      await screenshot(page, "passkeys-last-one-kept");

      // The passkey that stayed still signs in.
      await signOut(page);
      await passkeySignIn(page, server);
      assert.equal(await signedInAs(page, server), "alice");
    });
  });
});

describe("passkeys, registration queue", () => {
  let server;
  let browser;
  before(async () => {
    server = await startPasskeyServer("queue");
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it("stores the passkey at sign-up, then waits for approval", async () => {
    const expected = ["403 /auth/passkey/login/verify"];
    await withPasskeyPage(browser, expected, async (page, authenticator) => {
      const id = await authenticator.add();
      await page.goto(server.url("/register"));
      await page.locator("#username").fill("carol");
      await page.locator("#passkey-register-btn").click();
      const notice = page.locator(".auth-container .form-success");
      await notice.waitFor();
      assert.equal(
        await notice.textContent(),
        "Your account has been submitted for review. " +
          "You will be able to log in once an admin approves it.",
      );
      assert.equal(pathOf(page), "/register");
      const title = page.locator(".auth-container .page-title");
      assert.equal(await title.textContent(), "Create account");
      assert.equal(await page.locator(".auth-footer a").getAttribute("href"), "/login");
      assert.equal((await authenticator.credentials(id)).length, 1);
      await screenshot(page, "passkeys-queued");

      await page.goto(server.url("/login"));
      await page.locator("#passkey-btn").click();
      const error = page.locator("#passkey-error");
      await error.waitFor({ state: "visible" });
      assert.equal(await error.textContent(), "Your account is awaiting approval.");
      assert.equal(await error.getAttribute("class"), "form-error");
      assert.equal(pathOf(page), "/login");

      // Approved, the same passkey signs in.
      server.sql("UPDATE users SET is_pending = 0 WHERE username = 'carol'");
      await passkeySignIn(page, server);
      assert.equal(await signedInAs(page, server), "carol");
    });
  });
});

describe("passkeys, over the sign-in budget", () => {
  let server;
  let browser;
  before(async () => {
    server = await startPasskeyServer("enabled", { limits: true });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it("shows the server's reason why the options could not be had", async () => {
    // The budget is per address, and every request here comes from the loopback address.
    for (let i = 0; i < 10; i++) {
      const answer = await fetch(server.url("/auth/passkey/login/options"), { method: "POST" });
      assert.equal(answer.status, 200);
    }
    const expected = ["429 /auth/passkey/login/options"];
    await withPasskeyPage(browser, expected, async (page, authenticator) => {
      await authenticator.add();
      await page.goto(server.url("/login"));
      const button = page.locator("#passkey-btn");
      await button.click();
      const error = page.locator("#passkey-error");
      await error.waitFor({ state: "visible" });
      assert.equal(
        await error.textContent(),
        "Passkey sign in failed: Too many sign-in attempts. Please try again later.",
      );
      // The button is back as it was.
      assert.equal(await button.isEnabled(), true);
      assert.equal(await button.textContent(), "Sign in with passkey");
    });
  });
});

// A site reached by its IP address has no relying party: no page offers a passkey button that
// could only fail, the settings card says why in one line, and a passkey stored before still
// lists and revokes.
describe("passkeys, on an address", () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer({ env: { RATE_LIMIT_DISABLED: "1", BASE_URL: "http://127.0.0.1:8080" } });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it("offers no passkey where it could only fail", async () => {
    await withPage(browser, {}, async (page) => {
      // [page, signed in as, its passkey button]
      for (const [path, user, button] of [
        ["/login", null, "#passkey-btn"],
        ["/register", null, "#passkey-register-btn"],
        ["/settings", "ivy", "#add-passkey-btn"],
      ]) {
        if (user) await page.goto(server.url(`/test/signin?user=${user}`));
        await page.goto(server.url(path));
        assert.equal(await page.locator(button).count(), 0, path);
        assert.equal(await page.locator("#passkey-section").count(), 0, path);
        assert.equal(await page.locator("script[src*=passkey]").count(), 0, path);
      }
      const card = page.locator(".form-card").filter({ has: page.locator("h2", { hasText: "Passkeys" }) });
      assert.equal(await card.locator("p").last().innerText(), "Passkeys need the site to be reached by a domain name.");
      assert.equal(await card.locator("noscript").count(), 0);

      server.sql(`INSERT INTO passkeys (user_id, credential_id, public_key, created_at)
                  SELECT id, 'cred', 'key', '2024-05-01T10:00:00Z' FROM users WHERE username = 'ivy'`);
      await page.reload();
      assert.equal(await card.locator(".passkey-item").count(), 1);
      await screenshot(page, "passkeys-on-an-address");
      await navigate(
        page,
        () => card.locator(".passkey-item button").click(),
        (url) => url.searchParams.get("success") === "passkey_revoked",
      );
      assert.equal(await card.locator(".passkey-item").count(), 0);
    });
  });
});
