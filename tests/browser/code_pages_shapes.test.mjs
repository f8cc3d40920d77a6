// Code pages on repositories of unusual shape in Chromium: a merge's page shows what it
// brought, and an empty directory opens from the home page.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { gitEnv, launchBrowser, navigate, pathOf, screenshot, startServer, withPage } from "./support.mjs";

// A work tree whose main merged a side branch that added b.txt, then gained an empty directory
// and a submodule, which only git mktree can make.
function makeShapes() {
  const work = mkdtempSync(join(tmpdir(), "vq-browser-shapes-"));
  const git = (args, input = "") =>
    execFileSync("git", args, { cwd: work, env: gitEnv, input, encoding: "utf8" }).trim();
  git(["init", "-q", "--initial-branch=main"]);
  writeFileSync(join(work, "a.txt"), "a\n");
  git(["add", "-A"]);
  git(["commit", "-q", "-m", "first"]);
  git(["checkout", "-q", "-b", "side"]);
  writeFileSync(join(work, "b.txt"), "b\n");
  git(["add", "-A"]);
  git(["commit", "-q", "-m", "add b"]);
  git(["checkout", "-q", "main"]);
  writeFileSync(join(work, "a.txt"), "a changed\n");
  git(["commit", "-q", "-am", "change a"]);
  git(["merge", "-q", "--no-ff", "-m", "merge side", "side"]);
  const merge = git(["rev-parse", "HEAD"]);
  const empty = git(["mktree"]);
  const tree = git(
    ["mktree"],
    `${git(["ls-tree", "HEAD"])}\n040000 tree ${empty}\tempty\n160000 commit ${merge}\tsub\n`,
  );
  git(["update-ref", "refs/heads/main", git(["commit-tree", tree, "-p", merge, "-m", "shapes"])]);
  return { work, merge };
}

describe("repository shapes", () => {
  let server;
  let browser;
  let shapes;
  before(async () => {
    shapes = makeShapes();
    server = await startServer({ repos: { m: shapes.work } });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    rmSync(shapes.work, { recursive: true, force: true });
  });

  it("shows a merge's patch against its first parent", async () => {
    for (const [scheme, width] of [["light", 1024], ["dark", 1024], ["light", 390]]) {
      await withPage(browser, { colorScheme: scheme, viewport: { width, height: 800 } }, async (page) => {
        await page.goto(server.url(`/m/commit/${shapes.merge}`));
        const cards = await page.locator(".diff-file .diff-file-path").allTextContents();
        assert.deepEqual(cards, ["b.txt"]);
        assert.equal(await page.getByText("Empty diff or no diff available.").count(), 0);
        assert.match(await page.locator(".commit-stats-text").textContent(), /^1 file changed, 1 insertion/);
        // Both parents, apart: side by side they must not read as one id.
        const parents = await page.locator(".commit-meta-value > .commit-hash").evaluateAll((links) =>
          links.map((link) => link.getBoundingClientRect()),
        );
        assert.equal(parents.length, 2);
        assert.ok(parents[1].left - parents[0].right >= 4 || parents[1].top > parents[0].top);
        await screenshot(page, `code-merge-${scheme}-${width}`);
      });
    }
  });

  it("opens an empty directory from the home page", async () => {
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url("/m"));
      await navigate(page, () => page.getByRole("link", { name: "empty", exact: true }).click(), "**/m/tree/main/empty");
      assert.equal(pathOf(page), "/m/tree/main/empty");
      assert.equal(await page.locator(".file-tree-row-up a").textContent(), "..");
      assert.equal(await page.locator(".file-tree-row:not(.file-tree-row-up)").count(), 0);
      await screenshot(page, "code-empty-directory");
    });
  });
});
