// The repository settings page in a real browser: the rename and delete confirmations open and
// submit, the delete field takes only the exact name, labels are added with the colour input
// and shown with their swatch, and CI secrets are saved and deleted.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  background,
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
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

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
