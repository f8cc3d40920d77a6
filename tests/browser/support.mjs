// What every browser test needs: the test server on a fresh data directory, the system's
// Chromium, pages that record console errors and failed requests, and screenshots kept in the
// build directory.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

// Starts the test server (VQ_TEST_SERVER) on a fresh data directory and waits until it serves.
export async function startServer() {
  const binary = process.env.VQ_TEST_SERVER;
  if (!binary) throw new Error("VQ_TEST_SERVER names no test server binary");
  const dir = mkdtempSync(join(tmpdir(), "vq-browser-"));
  const child = spawn(binary, [join(dir, "data")], {
    stdio: ["pipe", "pipe", "pipe"],
    env: { ...process.env, SSH_DISABLED: "1" },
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
  return {
    url: (path = "/") => `http://127.0.0.1:${port}${path}`,
    // What CodeThemeVersion() gives in the server.
    codeThemeVersion,
    stderr: () => stderr,
    // Closing its standard input ends the server.
    async stop() {
      child.stdin.end();
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Headless Chromium on a fresh temporary profile that Playwright makes and removes.
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.VQ_CHROMIUM || "/usr/bin/chromium",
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

// Chromium sometimes skips a cross-document view transition when the new page's style sheets
// arrive after its body has begun, and reports the skip as an uncaught rejection although no
// page script holds the transition (the standard marks that promise as handled). The page is
// unaffected; this one message is not counted as a script error.
const skippedTransition =
  /^Transition was aborted because of invalid state\. ViewTransition opt-in disabled$/;

// Runs `body` with a page in a context of its own (`options` go to newContext: colorScheme,
// viewport, ...), then fails the test on any console error, script error, failed request or
// answer of 400 and above that the page saw.
export async function withPage(browser, options, body) {
  const context = await browser.newContext({ viewport: { width: 1024, height: 720 }, ...options });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console error: ${message.text()}`);
  });
  page.on("pageerror", (error) => {
    if (!skippedTransition.test(error.message)) problems.push(`script error: ${error.message}`);
  });
  page.on("requestfailed", (request) =>
    problems.push(`request failed: ${request.url()}: ${request.failure()?.errorText}`),
  );
  page.on("response", (response) => {
    if (response.status() >= 400) problems.push(`${response.status()} for ${response.url()}`);
  });
  try {
    await body(page, context);
  } finally {
    await context.close();
  }
  assert.deepEqual(problems, []);
}

// Saves a full-page PNG as <name>.png in VQ_ARTIFACTS (the build directory's
// browser-artifacts when run by CTest).
export async function screenshot(page, name) {
  const dir = process.env.VQ_ARTIFACTS || join(tmpdir(), "vq-browser-artifacts");
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`), fullPage: true, animations: "disabled" });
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
