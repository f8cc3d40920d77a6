// What every browser test needs: the test server on a fresh data directory, the system's
// Chromium, pages that record console errors and failed requests, and screenshots kept in the
// build directory.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

// Starts the test server (VQ_TEST_SERVER) on a fresh data directory and waits until it serves.
// `env` adds configuration variables (REGISTRATION_TYPE, REGISTER_QUESTION, ...). `repos` maps
// repository names to bare repositories the test made: each is cloned into the data directory
// before the server starts and registered as a public repository once it serves.
export async function startServer({ env = {}, repos = {} } = {}) {
  const binary = process.env.VQ_TEST_SERVER;
  if (!binary) throw new Error("VQ_TEST_SERVER names no test server binary");
  const dir = mkdtempSync(join(tmpdir(), "vq-browser-"));
  for (const [name, source] of Object.entries(repos)) {
    execFileSync("git", ["clone", "-q", "--bare", source, join(dir, "data", "repos", `${name}.git`)]);
  }
  const child = spawn(binary, [join(dir, "data")], {
    stdio: ["pipe", "pipe", "pipe"],
    // A missing engine socket: no test reaches the machine's container engine.
    env: { ...process.env, SSH_DISABLED: "1", CI_DOCKER_SOCKET: join(dir, "no-engine.sock"), ...env },
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = once(child, "exit");
  const [port, codeThemeVersion] = await new Promise((resolve, reject) => {
    const lines = [];
    const expected = [/^listening (\d+)$/, /^code theme ([0-9a-f]{8})$/];
    createInterface({ input: child.stdout }).on("line", (line) => {
      if (lines.length === expected.length) return;
      const match = expected[lines.length].exec(line);
      if (!match) return reject(new Error(`unexpected output from the test server: ${line}`));
      lines.push(match[1]);
      if (lines.length === expected.length) resolve([Number(lines[0]), lines[1]]);
    });
    exited.then(([code]) => reject(new Error(`the test server ended (${code}):\n${stderr}`)));
  });
  for (const name of Object.keys(repos)) {
    execFileSync("sqlite3", [
      "-cmd",
      ".timeout 5000",
      join(dir, "data", "vellumquire.db"),
      `INSERT INTO repositories (name, is_private, created_at) VALUES ('${name}', 0, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))`,
    ]);
  }
  return {
    url: (path = "/") => `http://127.0.0.1:${port}${path}`,
    // The server's data directory, for repositories made on disk.
    dataDir: join(dir, "data"),
    // What CodeThemeVersion() gives in the server.
    codeThemeVersion,
    stderr: () => stderr,
    // Runs SQL on the server's database, for state no page can make (a repository whose
    // directory is gone, a passkey without an authenticator). Gives back sqlite3's output.
    sql: (statement) =>
      execFileSync(
        "sqlite3",
        ["-cmd", ".timeout 5000", join(dir, "data", "vellumquire.db"), statement],
        { encoding: "utf8" },
      ),
    // Closing its standard input ends the server.
    async stop() {
      child.stdin.end();
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The environment of the git commands that make a test's repositories: no configuration of the
// machine's own, and Ada as author and committer.
export const gitEnv = {
  ...process.env,
  GIT_CONFIG_GLOBAL: "/dev/null",
  GIT_CONFIG_NOSYSTEM: "1",
  GIT_AUTHOR_NAME: "Ada",
  GIT_AUTHOR_EMAIL: "ada@example.org",
  GIT_COMMITTER_NAME: "Ada",
  GIT_COMMITTER_EMAIL: "ada@example.org",
};

// Chromium's headless shell on a fresh temporary profile that Playwright makes and removes.
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.VQ_CHROMIUM || "/usr/bin/chromium-headless-shell",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Chromium settles whether the new page of a cross-document view transition opted in at that
// page's first style update, which may come before its render-blocking style sheets (main.css
// and the imported base.css that holds `@view-transition`) have arrived; the standard settles it
// when the page is first shown, after them. Chromium then skips the transition and reports the
// skip as an uncaught rejection although the standard marks that promise as handled. Slow style
// sheets (a loaded machine) bring it out; only an inline opt-in in the head would avoid it. The
// page is unaffected and frame.test.mjs checks that both pages opt in, so this message is not
// counted as a script error, nor its variant "Page already revealed" for the same skip.
const skippedTransition =
  /^Transition was aborted because of invalid state\. (ViewTransition opt-in disabled|Page already revealed)$/;

// The one judge of what a page reports on its console and as uncaught script errors: adds to
// `problems` every console error and script error that is a fault. Chromium repeats each
// answer of 400 and above as a console line "Failed to load resource: ..."; a caller that
// judges answers itself passes `answersJudged` so that line is not counted twice.
export function watchConsole(page, problems, { answersJudged = false } = {}) {
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    if (answersJudged && message.text().startsWith("Failed to load resource:")) return;
    problems.push(`console error: ${message.text()}`);
  });
  page.on("pageerror", (error) => {
    if (!skippedTransition.test(error.message)) problems.push(`script error: ${error.message}`);
  });
}

// What a test's browser context has unless the test says otherwise. The reader asks for reduced
// motion, so pages change without a view transition: the headless shell composites each frame
// of one in software, about half a second of CPU per page change, which would be most of what
// the browser tests cost. The tests of the transitions themselves ask for "no-preference".
export const contextDefaults = {
  viewport: { width: 1024, height: 720 },
  reducedMotion: "reduce",
};

// Runs `body` with a page in a context of its own (`options` go to newContext: colorScheme,
// viewport, ...), then fails the test on any console error, script error, failed request or
// answer of 400 and above that the page saw. `options.allowed` lists answers that are no fault
// in that test ("403 /register"), and Chromium's console line about them is not counted.
export async function withPage(browser, options, body) {
  const { allowed = [], ...contextOptions } = options;
  const context = await browser.newContext({ ...contextDefaults, ...contextOptions });
  const page = await context.newPage();
  const problems = [];
  watchConsole(page, problems, { answersJudged: allowed.length > 0 });
  // A page that navigates away or closes drops what it was still fetching (the icon, fetched
  // after the load event, most often): a request aborted by a navigation that followed it, or
  // by the closing, is no fault. Judged at the end, since the abort may be reported before the
  // new page's arrival.
  let closing = false;
  let events = 0;
  const started = new Map();
  const navigations = [];
  const aborted = [];
  // A link that answers with an attachment becomes a download, and Chromium reports its
  // navigation as aborted: no fault when the download came.
  const downloads = new Set();
  const abortedNavigations = [];
  page.on("download", (download) => downloads.add(download.url()));
  page.on("request", (request) => {
    events++;
    if (request.isNavigationRequest() && request.frame() === page.mainFrame()) {
      navigations.push(events);
    } else {
      started.set(request, events);
    }
  });
  page.on("framenavigated", (frame) => {
    events++;
    if (frame === page.mainFrame()) navigations.push(events);
  });
  page.on("requestfailed", (request) => {
    const error = request.failure()?.errorText;
    if (error === "net::ERR_ABORTED" && closing) return;
    if (error === "net::ERR_ABORTED" && started.has(request)) aborted.push(request);
    else if (error === "net::ERR_ABORTED" && request.isNavigationRequest()) {
      abortedNavigations.push(request.url());
    } else problems.push(`request failed: ${request.url()}: ${error}`);
  });
  page.on("response", (response) => {
    if (response.status() < 400) return;
    const what = `${response.status()} ${new URL(response.url()).pathname}`;
    if (!allowed.includes(what)) problems.push(`${response.status()} for ${response.url()}`);
  });
  try {
    await body(page, context);
  } finally {
    closing = true;
    await context.close();
  }
  for (const url of abortedNavigations) {
    if (!downloads.has(url)) problems.push(`request failed: ${url}: net::ERR_ABORTED`);
  }
  for (const request of aborted) {
    if (navigations.some((navigation) => navigation > started.get(request))) continue;
    problems.push(`request failed: ${request.url()}: net::ERR_ABORTED`);
  }
  assert.deepEqual(problems, []);
}

// Saves a PNG of the whole page (or of the window only) as <name>.png in VQ_ARTIFACTS (the
// build directory's browser-artifacts when run by CTest).
export async function screenshot(page, name, { fullPage = true } = {}) {
  const dir = process.env.VQ_ARTIFACTS || join(tmpdir(), "vq-browser-artifacts");
  mkdirSync(dir, { recursive: true });
  await settle(page);
  await page.screenshot({ path: join(dir, `${name}.png`), fullPage, animations: "disabled" });
}

// Waits out the view transition into a page that a link or form led to. Until it ends the
// window still shows the page before, and the browser sends no pointer input to the new page:
// a click lands on the transition's overlay and is lost. The transition is in place from the
// new page's start, so once the page has loaded `document.activeViewTransition` tells.
export function settle(page) {
  return page.evaluate(() => document.activeViewTransition?.finished.catch(() => {}));
}

// Runs `action` (a click, a submission) and waits until the page it leads to has loaded (any
// page, or one whose URL matches `url`) and its view transition has ended.
export async function navigate(page, action, url) {
  await Promise.all([url ? page.waitForURL(url) : page.waitForNavigation(), action()]);
  await settle(page);
}

// The page's path and query.
export function pathOf(page) {
  const url = new URL(page.url());
  return url.pathname + url.search;
}

// Records the paths of the POST requests the page sends from now on, in a list it gives back.
export function posts(page) {
  const sent = [];
  page.on("request", (request) => {
    if (request.method() === "POST") sent.push(new URL(request.url()).pathname);
  });
  return sent;
}

// The computed background colour of the first element matching `selector`.
export function background(page, selector) {
  return page
    .locator(selector)
    .first()
    .evaluate((element) => getComputedStyle(element).backgroundColor);
}

export const colours = {
  light: { bg: "rgb(255, 255, 255)", subtle: "rgb(246, 248, 250)" },
  dark: { bg: "rgb(13, 17, 23)", subtle: "rgb(22, 27, 34)" },
};

// The text an issue body or patch description is posted with by curl in the round-trip tests:
// a leading empty line, which an HTML parser drops after <textarea>, and an indented line.
const roundTripText = "\nSecond line after a blank\n    indented code\n";

// The item's text (`column` of `table`, row `number`) keeps its bytes: stored as curl posts
// it, then saved unchanged, then typed in the browser, then saved unchanged again. `editor`
// is the text box's id.
export async function checkTextRoundTrip(page, server, path, { table, column, editor }) {
  const number = path.split("/").pop();
  const stored = () =>
    server.sql(`SELECT hex(${column}) FROM ${table} WHERE number = ${number}`).trim();
  const want = Buffer.from(roundTripText).toString("hex").toUpperCase();
  server.sql(`UPDATE ${table} SET ${column} = X'${want}' WHERE number = ${number}`);
  await saveUnchanged(page, server.url(path), editor, stored);
  assert.equal(stored(), want);
  const card = page.locator(`.timeline-item:has(#${editor})`);
  await card.locator("summary:has-text('Edit')").click();
  await page.fill(`#${editor}`, roundTripText);
  await card.locator("button:has-text('Save')").click();
  await settle(page);
  assert.equal(stored(), want);
  await saveUnchanged(page, server.url(path), editor, stored);

  // Posted to the edit form's action by a client that is no browser: every line end, CR LF or
  // a lone CR, is stored as the LF a browser shows and sends back, tabs stay, and a NUL, which
  // a browser would save as U+FFFD, is refused.
  const form = page.locator(`form:has(#${editor})`);
  const action = await form.getAttribute("action");
  const field = await page.locator(`#${editor}`).getAttribute("name");
  const title = await form.locator("input[name=title]").inputValue();
  const post = (text) =>
    page.request.post(server.url(action), { form: { title, [field]: text }, maxRedirects: 0 });
  assert.equal((await post("one\r\ntwo\rthree\tcolumn\r\n\tindented\r")).status(), 302);
  const kept = Buffer.from("one\ntwo\nthree\tcolumn\n\tindented\n").toString("hex");
  assert.equal(stored(), kept.toUpperCase());
  await saveUnchanged(page, server.url(path), editor, stored);
  assert.equal(stored(), kept.toUpperCase());
  const refused = await post("a\0b");
  assert.equal(refused.status(), 400);
  assert.equal(await refused.text(), "Text must not contain control characters.\n");
  assert.equal(stored(), kept.toUpperCase());
}

// Saves the item's text box unchanged, then renames the title (which posts the text in a
// hidden field), and checks after each that `stored()` (the text's hex) has not changed.
// `editor` is the text box's id.
async function saveUnchanged(page, path, editor, stored) {
  const before = stored();
  await page.goto(path);
  await settle(page);
  const card = page.locator(`.timeline-item:has(#${editor})`);
  await card.locator("summary:has-text('Edit')").click();
  await card.locator("button:has-text('Save')").click();
  await settle(page);
  assert.equal(stored(), before, "saved unchanged");
  await page.click("label.title-edit-open");
  const title = page.locator(".title-edit-form input[name=title]");
  await title.fill(`${await title.inputValue()} renamed`);
  await page.click(".title-edit-form button:has-text('Save')");
  await settle(page);
  assert.equal(stored(), before, "title renamed");
}
