// The CI pages in a real browser: the history page's branch picker (the shared autosubmit
// script), the run popup with its variables (no script needed), the help card and its template
// download; the run page reloading while its step log grows, paused and resumed; the lines that
// say why runs cannot start or are skipped. Runs are rows written with sqlite3, or made by the
// run form: the test server reaches no container engine.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import {
  gitEnv,
  launchBrowser,
  navigate,
  pathOf,
  screenshot,
  settle,
  startServer,
  withPage,
} from "./support.mjs";

function git(dir, ...args) {
  return execFileSync("git", args, { cwd: dir, env: gitEnv, encoding: "utf8" });
}

const template = join(
  fileURLToPath(new URL("../..", import.meta.url)),
  "web/static/assets/vellumquire-ci-template.toml",
);

describe("CI pages", () => {
  let server;
  let browser;
  let work;
  let active;
  before(async () => {
    work = mkdtempSync(join(tmpdir(), "vq-ci-"));
    const tree = join(work, "tree");
    git(work, "init", "-q", "--initial-branch=main", tree);
    writeFileSync(
      join(tree, ".vellumquire-ci.toml"),
      'image = "busybox"\n[variables.GREETING]\ndefault = "hello"\ndescription = "what to say"\n' +
        '[[steps]]\nname = "hi"\nrun_sh = "echo $GREETING"\n',
    );
    git(tree, "add", "-A");
    git(tree, "commit", "-q", "-m", "pipeline");
    git(tree, "branch", "dev");
    git(work, "clone", "-q", "--bare", tree, join(work, "app.git"));
    // A repository whose branches hold a pipeline, none, or one that does not parse.
    const notes = join(work, "notes");
    git(work, "init", "-q", "--initial-branch=main", notes);
    writeFileSync(join(notes, ".vellumquire-ci.toml"), 'image = "busybox"\n[[steps]]\nname = "hi"\nrun_sh = "true"\n');
    git(notes, "add", "-A");
    git(notes, "commit", "-q", "-m", "pipeline");
    git(notes, "checkout", "-q", "-b", "broken");
    writeFileSync(join(notes, ".vellumquire-ci.toml"), "image = \n");
    git(notes, "commit", "-q", "-am", "broken");
    git(notes, "checkout", "-q", "-b", "nofile");
    git(notes, "rm", "-q", ".vellumquire-ci.toml");
    git(notes, "commit", "-q", "-m", "no pipeline");
    git(work, "clone", "-q", "--bare", notes, join(work, "notes.git"));
    server = await startServer({
      env: { RATE_LIMIT_DISABLED: "1" },
      repos: { app: join(work, "app.git"), notes: join(work, "notes.git") },
    });
    const sha = git(tree, "rev-parse", "HEAD").trim();
    server.sql(`
      INSERT INTO ci_runs (repo_id, trigger_source, commit_sha, commit_branch, status, started_at,
                           finished_at, repo_run_id, variable_overrides)
        SELECT id, 'push', '${sha}', 'main', 'success', '2024-05-01T10:00:00.000Z',
               '2024-05-01T10:01:05.000Z', 1, '{"GREETING":"hi"}' FROM repositories WHERE name = 'app';
      INSERT INTO ci_steps (run_id, name, status, started_at, finished_at, log, log_size)
        VALUES (1, 'hi', 'success', '2024-05-01T10:00:01.000Z', '2024-05-01T10:01:05.000Z', 'hi\n', 3);
      INSERT INTO ci_artifacts (run_id, filename, size) VALUES (1, 'report.txt', 2048);`);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("reloads the history page for the picked branch and opens the run popup without a script", async () => {
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url("/test/signin?user=admin"));
      await page.goto(server.url("/app/ci"));
      await settle(page);
      const picker = page.locator("select.branch-select[name=branch]");
      assert.equal(await picker.inputValue(), "main");
      await navigate(page, () => picker.selectOption("dev"), (url) => url.search === "?branch=dev");
      assert.equal(pathOf(page), "/app/ci?branch=dev");
      assert.equal(await page.locator("select.branch-select").inputValue(), "dev");
      assert.equal(await page.locator("form[action='/app/ci/run'] input[name=branch]").inputValue(), "dev");

      // The help card starts closed; its link downloads the template under the file's name.
      const help = page.locator("details.ci-help");
      assert.equal(await help.evaluate((d) => d.open), false);
      const [download] = await Promise.all([
        page.waitForEvent("download"),
        page.locator("a.ci-help-download").click(),
      ]);
      // The link names the file; Chromium drops the leading dot of a hidden file's name when
      // it saves one.
      assert.equal(await page.locator("a.ci-help-download").getAttribute("download"), ".vellumquire-ci.toml");
      assert.equal(download.suggestedFilename(), "vellumquire-ci.toml");
      assert.deepEqual(readFileSync(await download.path()), readFileSync(template));
    });

    await withPage(browser, { javaScriptEnabled: false }, async (page) => {
      await page.goto(server.url("/test/signin?user=admin"));
      await page.goto(server.url("/app/ci"));
      const input = page.locator(".ci-run-popup input[name=var_GREETING]");
      assert.equal(await input.isVisible(), false);
      await page.locator("details.ci-run-details > summary").click();
      assert.equal(await input.isVisible(), true);
      assert.equal(await input.inputValue(), "hello");
      assert.equal(await page.locator(".ci-run-popup .ci-run-var-desc").textContent(), "what to say");
      // Without the script the picker has its own button.
      assert.equal(await page.locator(".branch-selector noscript").count(), 1);
    });
  });

  const noEngine = "No container engine found: runs are skipped until CI_DOCKER_SOCKET names one";

  // The lines under the run form, each on view.
  async function notices(page) {
    const lines = page.locator(".list-header .ci-notice");
    for (let i = 0; i < (await lines.count()); i++) assert.ok(await lines.nth(i).isVisible());
    return lines.allTextContents();
  }

  it("says in words why runs cannot start or are skipped", async () => {
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url("/test/signin?user=admin"));
      for (const [branch, file] of [
        ["main", null],
        ["nofile", "No .vellumquire-ci.toml found in repository"],
        ["broken", "Failed to parse .vellumquire-ci.toml"],
      ]) {
        await page.goto(server.url(`/notes/ci?branch=${branch}`));
        assert.deepEqual(await notices(page), [file, noEngine].filter(Boolean), branch);
        assert.equal(await page.locator("button:has-text('Run pipeline')").isDisabled(), file !== null, branch);
      }

      // A run started all the same is recorded and skipped; its pill and its page say why.
      await page.goto(server.url("/notes/ci?branch=main"));
      await navigate(page, () => page.click("button:has-text('Run pipeline')"));
      await page.waitForFunction(
        async () => (await (await fetch("/notes/ci")).text()).includes("ci-status-skipped"),
        null,
        { polling: 200, timeout: 60000 },
      );
      await page.goto(server.url("/notes/ci"));
      const pill = page.locator(".issue-list .ci-status-pill").first();
      assert.equal(await pill.textContent(), "skipped");
      assert.equal(await pill.getAttribute("title"), "Skipped: Docker/Podman not available");
      await navigate(page, () => page.click(".issue-list a.release-item-title"));
      const line = page.locator(".ci-run-header + .ci-notice");
      assert.ok(await line.isVisible());
      assert.equal(await line.textContent(), "Skipped: Docker/Podman not available");
      await screenshot(page, "ci-run-skipped");
    });

    // With a socket where the runner looks for one (all it does before a run), no such line.
    const socket = join(work, "engine.sock");
    writeFileSync(socket, "");
    const found = await startServer({
      env: { RATE_LIMIT_DISABLED: "1", CI_DOCKER_SOCKET: socket },
      repos: { notes: join(work, "notes.git") },
    });
    try {
      await withPage(browser, {}, async (page) => {
        await page.goto(found.url("/test/signin?user=admin"));
        await page.goto(found.url("/notes/ci?branch=nofile"));
        assert.deepEqual(await notices(page), ["No .vellumquire-ci.toml found in repository"]);
      });
    } finally {
      await found.stop();
    }
  });

  it("shows both pages in both themes", async () => {
    for (const scheme of ["light", "dark"]) {
      await withPage(browser, { colorScheme: scheme }, async (page) => {
        await page.goto(server.url("/test/signin?user=admin"));
        await page.goto(server.url("/app/ci"));
        await settle(page);
        await page.locator("details.ci-run-details > summary").click();
        await screenshot(page, `ci-history-${scheme}`);
        await page.locator("details.ci-run-details > summary").click();
        await page.locator("details.ci-help > summary span").click();
        assert.equal(await page.locator("details.ci-help").evaluate((d) => d.open), true);
        await screenshot(page, `ci-history-help-${scheme}`);
        await page.goto(server.url("/app/ci/1"));
        await settle(page);
        assert.equal(await page.locator(".ci-vars-list dd").textContent(), "hi");
        await page.locator("details.ci-step > summary").first().click();
        await screenshot(page, `ci-run-${scheme}`);
      });
    }
  });

  it("reloads a running run's page as its log grows, until paused", async () => {
    active = Number(
      server
        .sql(
          `INSERT INTO ci_runs (repo_id, trigger_source, commit_branch, status, started_at, repo_run_id)
             SELECT id, 'manual', 'main', 'running', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 2
             FROM repositories WHERE name = 'app' RETURNING id;`,
        )
        .trim(),
    );
    server.sql(`INSERT INTO ci_steps (run_id, name, status, started_at, log, log_size)
                VALUES (${active}, 'build', 'running', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 'line 1\n', 7);`);
    const append = (line) =>
      server.sql(`UPDATE ci_steps SET log = log || '${line}\n', log_size = log_size + ${line.length + 1}
                  WHERE run_id = ${active};`);
    const log = (page) => page.locator("pre.ci-step-log").textContent();
    // The refreshing page reloads itself every few seconds, on a loaded machine also between two
    // reads of a test: a read that a reload cuts short is made again on the reloaded page.
    const whileReloading = async (page, read) => {
      for (;;) {
        try {
          return await read();
        } catch (error) {
          if (!/Execution context was destroyed/.test(error.message)) throw error;
          await page.waitForLoadState();
        }
      }
    };
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url(`/app/ci/${active}`));
      const shown = () =>
        page.evaluate(() => [
          document.querySelector("pre.ci-step-log").textContent,
          document.querySelector("details.ci-step-running").open,
        ]);
      assert.deepEqual(await whileReloading(page, shown), ["line 1\n", true]);
      append("line 2");
      await page.waitForFunction(() => document.querySelector("pre.ci-step-log")?.textContent.includes("line 2"), null, {
        timeout: 60000,
      });

      // Paused: the page carries no refresh and stays as it is.
      // The page's own reload may start just as the link is clicked and win; then the reloaded
      // page's link is clicked again.
      for (let attempt = 1; ; attempt++) {
        await page.getByRole("link", { name: "Pause refresh" }).click();
        try {
          await page.waitForURL((url) => url.search === "?refresh=off", { timeout: 10000 });
          break;
        } catch (error) {
          if (attempt === 5) throw error;
        }
      }
      await settle(page);
      assert.equal(await page.locator("meta[http-equiv=refresh]").count(), 0);
      append("line 3");
      let navigated = false;
      page.on("framenavigated", (frame) => {
        if (frame === page.mainFrame()) navigated = true;
      });
      await page.waitForTimeout(4500);
      assert.equal(navigated, false);
      assert.equal(await log(page), "line 1\nline 2\n");

      // Resumed: back to reloading, which brings the newer lines.
      await page.getByRole("link", { name: "Resume refresh" }).click();
      await page.waitForURL((url) => url.search === "");
      const refreshes = () => page.locator("meta[http-equiv=refresh]").count();
      assert.equal(await whileReloading(page, refreshes), 1);
      append("line 4");
      await page.waitForFunction(() => document.querySelector("pre.ci-step-log")?.textContent.includes("line 4"), null, {
        timeout: 60000,
      });
    });
  });
});
