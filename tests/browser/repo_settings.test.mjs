// The repository settings page in a real browser: the rename and delete confirmations open and
// submit, the delete field takes only the exact name, labels are added with the colour input
// and shown with their swatch, and CI secrets are saved and deleted. And every form behind a
// confirmation popup, on this page and the others: neither its button nor Enter in a field
// skips the question, and Escape or a click outside closes the popup without sending it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  background,
  gitEnv,
  launchBrowser,
  navigate,
  pathOf,
  posts,
  screenshot,
  startServer,
  withPage,
} from "./support.mjs";

describe("repository settings", () => {
  let server;
  let browser;
  const repoDir = (name) => join(server.dataDir, "repos", `${name}.git`);
  // A bare repository on disk with its row.
  function makeRepo(name) {
    execFileSync("git", ["init", "-q", "--bare", "--initial-branch=main", repoDir(name)]);
    server.sql(
      "INSERT INTO repositories (name, is_private, default_branch, created_at) " +
        `VALUES ('${name}', 0, 'main', '2026-01-01T00:00:00.000Z')`,
    );
  }

  before(async () => {
    server = await startServer({ env: { RATE_LIMIT_DISABLED: "1" } });
    browser = await launchBrowser();
    makeRepo("my.repo");
    makeRepo("old-name");
    makeRepo("tagged");
    makeAsked();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // The repository "asked" with something behind every kind of confirmation: the branch
  // "topic", the tag "v1", the file "a.txt", issue 1, patch 1, a release, an image; and the row
  // "gone", whose directory is missing.
  function makeAsked() {
    const tree = join(server.dataDir, "..", "asked");
    const git = (...args) => execFileSync("git", args, { cwd: tree, env: gitEnv });
    execFileSync("git", ["init", "-q", "--initial-branch=main", tree]);
    writeFileSync(join(tree, "a.txt"), "a\n");
    git("add", "-A");
    git("commit", "-q", "-m", "a");
    git("branch", "topic");
    git("tag", "v1");
    execFileSync("git", ["clone", "-q", "--bare", tree, repoDir("asked")]);
    const repo = "(SELECT id FROM repositories WHERE name = 'asked')";
    const at = "'2026-01-01T00:00:00.000Z'";
    server.sql(`
      INSERT INTO repositories (name, is_private, default_branch, created_at) VALUES ('asked', 0, 'main', ${at});
      INSERT INTO repositories (name, created_at) VALUES ('gone', ${at});
      INSERT INTO issues (repo_id, number, title, body, status, created_at, updated_at)
        VALUES (${repo}, 1, 'An issue', '', 'open', ${at}, ${at});
      INSERT INTO patches (repo_id, number, title, patch_content, status, created_at, updated_at)
        VALUES (${repo}, 1, 'A patch', 'x', 'closed', ${at}, ${at});
      INSERT INTO releases (repo_id, tag_name, name, created_at) VALUES (${repo}, 'v1', 'One', ${at});
      INSERT INTO registry_manifests (repo_id, image, digest, media_type, created_at)
        VALUES (${repo}, '', 'sha256:${"0".repeat(64)}', 'application/vnd.oci.image.manifest.v1+json', ${at});
      INSERT INTO registry_tags (repo_id, image, tag, digest, updated_at)
        VALUES (${repo}, '', 'latest', 'sha256:${"0".repeat(64)}', ${at});`);
  }

  // What each confirmed form changes, as the server has it.
  function asked() {
    const ref = (name) => {
      try {
        execFileSync("git", ["-C", repoDir("asked"), "rev-parse", "-q", "--verify", name], { stdio: "ignore" });
        return true;
      } catch {
        return false;
      }
    };
    const count = (sql) => Number(server.sql(`SELECT COUNT(*) FROM ${sql}`).trim());
    const asked = "(SELECT id FROM repositories WHERE name = 'asked')";
    return {
      repository: count("repositories WHERE name = 'asked'") === 1 && existsSync(repoDir("asked")),
      renamed: count("repositories WHERE name = 'renamed'") === 1 && existsSync(repoDir("renamed")),
      gone: count("repositories WHERE name = 'gone'") === 1,
      branch: existsSync(repoDir("asked")) && ref("refs/heads/topic"),
      tag: existsSync(repoDir("asked")) && ref("refs/tags/v1"),
      file: existsSync(repoDir("asked")) && ref("main:a.txt"),
      issue: count(`issues WHERE repo_id = ${asked}`) === 1,
      patch: count(`patches WHERE repo_id = ${asked}`) === 1,
      release: count(`releases WHERE repo_id = ${asked}`) === 1,
      image: count(`registry_tags WHERE repo_id = ${asked}`) === 1,
    };
  }

  async function openSettings(page, repo) {
    await page.goto(server.url("/test/signin?user=admin"));
    await page.goto(server.url(`/${repo}/settings`));
    assert.equal(await page.title(), `Settings — ${repo} — Vellumquire`);
  }

  it("renames from inside the confirmation popup", async () => {
    await withPage(browser, {}, async (page) => {
      await openSettings(page, "old-name");
      const sent = posts(page);
      const item = page.locator(".danger-item").filter({ hasText: "Rename this repository" });
      const popup = item.locator(".confirm-popup");
      assert.equal(await popup.isVisible(), false);
      await page.fill("#new_name", "new-name");
      await item.locator("summary").click();
      assert.equal(await popup.isVisible(), true);
      assert.equal(await popup.innerText().then((t) => t.startsWith("Rename old-name?")), true);
      await screenshot(page, "repo-settings-rename-popup");
      await navigate(
        page,
        () => popup.getByRole("button", { name: "Yes, rename" }).click(),
        (url) => url.pathname === "/new-name/settings",
      );
      assert.deepEqual(sent, ["/old-name/settings/rename"]);
      assert.equal(await page.locator(".form-success").textContent(), "Repository renamed.");
      assert.equal(existsSync(repoDir("new-name")), true);
      assert.equal(existsSync(repoDir("old-name")), false);
    });
  });

  it("adds a label with the colour input and shows its swatch", async () => {
    await withPage(browser, {}, async (page) => {
      await openSettings(page, "tagged");
      await page.fill(".label-add-form input[name=name]", "needs review");
      await page.locator(".label-color-input").fill("#ff8800");
      await navigate(
        page,
        () => page.getByRole("button", { name: "Add label" }).click(),
        /success=Label%20created\./,
      );
      assert.equal(await page.locator(".form-success").textContent(), "Label created.");
      const item = page.locator(".label-settings-item").filter({ hasText: "needs review" });
      assert.equal(await background(page, ".label-settings-item .label-settings-swatch"), "rgb(255, 136, 0)");
      assert.equal(await item.count(), 1);
      await screenshot(page, "repo-settings-label");

      await navigate(
        page,
        () => item.getByRole("button", { name: "Delete" }).click(),
        /success=Label%20deleted\./,
      );
      assert.equal(await page.locator(".label-settings-item").count(), 0);
    });
  });

  it("saves and deletes a CI secret without ever showing its value", async () => {
    await withPage(browser, {}, async (page) => {
      await openSettings(page, "tagged");
      const form = page.locator("form[action='/tagged/settings/ci-secrets']");
      await form.locator("input[name=name]").fill("DEPLOY_TOKEN");
      await form.locator("input[name=value]").fill("very-secret-value");
      await form.locator("input[name=description]").fill("for deploys");
      await navigate(
        page,
        () => form.getByRole("button", { name: "Save secret" }).click(),
        /success=Secret%20saved\./,
      );
      const row = page.locator(".label-settings-item").filter({ hasText: "DEPLOY_TOKEN" });
      assert.match(await row.innerText(), /for deploys/);
      assert.equal((await page.content()).includes("very-secret-value"), false);
      await navigate(
        page,
        () => row.getByRole("button", { name: "Delete" }).click(),
        /success=Secret%20deleted\./,
      );
      assert.equal(await page.getByText("DEPLOY_TOKEN").count(), 0);
    });
  });

  // [what, page, the popup's summary, a field whose Enter opens it and what is typed there].
  const closable = [
    ["branch delete", "/asked/branches", ".ref-item:has-text('topic') summary:has-text('Delete')", null],
    ["tag delete", "/asked/tags", ".ref-item:has-text('v1') summary:has-text('Delete')", null],
    ["repository rename", "/asked/settings", "summary:has-text('Rename repository')", ["#new_name", "renamed"]],
    ["repository delete", "/asked/settings", "summary:has-text('Delete repository')", ["#confirm_delete", "asked"]],
  ];

  for (const scheme of ["light", "dark"]) {
    it(`closes a confirmation popup on Escape or a click outside, sending nothing, ${scheme}`, async () => {
      await withPage(browser, { colorScheme: scheme }, async (page) => {
        await page.goto(server.url("/test/signin?user=admin"));
        const isFocused = (locator) => locator.evaluate((element) => element === document.activeElement);
        const ways = [
          ["Escape", () => page.keyboard.press("Escape")],
          // The page's margin, left of its content: nothing there takes focus.
          ["a click outside", () => page.mouse.click(2, 700)],
        ];
        for (const [what, path, summary, field] of closable) {
          await page.goto(server.url(path));
          const sent = posts(page);
          const opener = page.locator(summary);
          const popup = opener.locator("xpath=../div[contains(@class, 'confirm-popup')]");
          const before = asked();
          const openers = [["its button", opener, () => opener.click()]];
          if (field) {
            const input = page.locator(field[0]);
            await input.fill(field[1]);
            openers.push(["Enter in its field", input, () => input.press("Enter")]);
          }
          for (const [by, source, open] of openers) {
            for (const [way, close] of ways) {
              const name = `${what}, opened by ${by}, closed by ${way}`;
              await open();
              assert.equal(await popup.isVisible(), true, name);
              await close();
              assert.equal(await popup.isVisible(), false, name);
              assert.equal(await isFocused(source), true, name);
              if (what === "repository rename" && way === "Escape") {
                await screenshot(page, `popup-closed-${field && by !== "its button" ? "field" : "button"}-${scheme}`);
              }
              // Enter where the focus went back opens the popup again at most.
              await page.keyboard.press("Enter");
              await page.keyboard.press("Escape");
              assert.equal(await popup.isVisible(), false, name);
            }
          }
          // A submission would have been sent by the time a request made after it is answered.
          await page.request.get(server.url("/health"));
          assert.deepEqual(sent, [], what);
          assert.deepEqual(asked(), before, what);
        }
      });
    });
  }

  // [what, page, the popup's summary, a field of its form outside the popup and what is typed
  // there, what it changes]: the repository's own forms last, rename before delete.
  const confirmations = [
    ["branch delete", "/asked/branches", ".ref-item:has-text('topic') summary:has-text('Delete')", null, "branch"],
    ["tag delete", "/asked/tags", ".ref-item:has-text('v1') summary:has-text('Delete')", null, "tag"],
    ["file delete", "/asked/blob/main/a.txt", ".file-blob-actions summary:has-text('Delete')", null, "file"],
    ["issue delete", "/asked/issues/1", "summary:has-text('Delete')", null, "issue"],
    ["patch delete", "/asked/patches/1", "summary:has-text('Delete')", null, "patch"],
    ["release delete", "/asked/releases/1", "summary:has-text('Delete release')", null, "release"],
    ["image delete", "/asked/images", "summary:has-text('Delete image')", null, "image"],
    ["missing repository drop", "/settings", ".queue-item:has-text('gone') summary:has-text('Drop')", null, "gone"],
    ["repository rename", "/asked/settings", "summary:has-text('Rename repository')", ["#new_name", "renamed"], "repository"],
    ["repository delete", "/renamed/settings", "summary:has-text('Delete repository')", ["#confirm_delete", "renamed"], "renamed"],
  ];

  it("asks before every confirmed form, whether its button is clicked or Enter pressed in a field", async () => {
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url("/test/signin?user=admin"));
      for (const [what, path, summary, field, effect] of confirmations) {
        await page.goto(server.url(path));
        const sent = posts(page);
        const opener = page.locator(summary);
        const popup = opener.locator("xpath=../div[contains(@class, 'confirm-popup')]");
        const yes = popup.locator("button[type=submit]:not([disabled])");
        const before = asked();
        assert.equal(before[effect], true, what);
        if (field) {
          const [selector, text] = field;
          await page.fill(selector, text);
          await page.press(selector, "Enter");
          assert.equal(await popup.isVisible(), true, `${what}: Enter did not open the popup`);
          assert.equal(await yes.evaluate((button) => button === document.activeElement), true, what);
          await opener.click();
        }
        await opener.click();
        assert.equal(await popup.isVisible(), true, what);
        await opener.click();
        assert.equal(await popup.isVisible(), false, what);
        assert.deepEqual(sent, [], what);
        assert.deepEqual(asked(), before, what);

        await opener.click();
        await navigate(page, () => yes.click());
        assert.equal(sent.length, 1, what);
        const after = { ...before, [effect]: false };
        if (what === "repository rename") after.renamed = true;
        assert.deepEqual(asked(), after, what);
      }
    });

    // Without scripts Enter in such a field does nothing: the form's first submit button is
    // an inert one, not the popup's.
    makeRepo("plain");
    await withPage(browser, { javaScriptEnabled: false }, async (page) => {
      await page.goto(server.url("/test/signin?user=admin"));
      await page.goto(server.url("/plain/settings"));
      const sent = posts(page);
      for (const [selector, text] of [["#new_name", "other"], ["#confirm_delete", "plain"]]) {
        await page.fill(selector, text);
        await page.press(selector, "Enter");
      }
      // A submission would have been sent by the time a request made after it is answered.
      await page.request.get(server.url("/health"));
      assert.deepEqual(sent, []);
      assert.equal(server.sql("SELECT COUNT(*) FROM repositories WHERE name = 'plain'").trim(), "1");
    });
  });

  it("deletes only once the exact name is typed", async () => {
    await withPage(browser, {}, async (page) => {
      await openSettings(page, "my.repo");
      const sent = posts(page);
      const item = page.locator(".danger-item").filter({ hasText: "Delete this repository" });
      const popup = item.locator(".confirm-popup");
      const field = page.locator("#confirm_delete");
      const yes = popup.getByRole("button", { name: "Yes, delete" });

      await field.fill("myxrepo");
      await item.locator("summary").click();
      assert.equal(await popup.isVisible(), true);
      assert.match(await popup.innerText(), /^Delete my\.repo\? This cannot be undone\./);
      await yes.click();
      assert.equal(await field.evaluate((input) => input.validity.patternMismatch), true);
      assert.deepEqual(sent, []);
      assert.equal(pathOf(page), "/my.repo/settings");

      await field.fill("my.repo");
      assert.equal(await field.evaluate((input) => input.validity.valid), true);
      await navigate(page, () => yes.click(), (url) => url.pathname === "/");
      assert.deepEqual(sent, ["/my.repo/settings/delete"]);
      assert.equal(existsSync(repoDir("my.repo")), false);
      assert.equal(server.sql("SELECT count(*) FROM repositories WHERE name = 'my.repo'").trim(), "0");
    });
  });
});
