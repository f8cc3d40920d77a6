// Editing files in Chromium as the administrator: a save lands on its signed commit, a new
// file starts from a directory, a move goes through the path field, a delete through its popup;
// two browsers editing one file meet a conflict instead of overwriting each other. Then the
// branch and tag pages with their popups, for a visitor and for the administrator, light and
// dark.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { gitEnv, launchBrowser, navigate, pathOf, screenshot, startServer, withPage } from "./support.mjs";

const committer = { name: "Vellum Bot", email: "bot@vellum.example" };

function git(dir, ...args) {
  return execFileSync("git", args, { cwd: dir, env: gitEnv, encoding: "utf8" });
}

// The repository "r" on the server's disk with a public row, a branch and two tags.
function makeRepository(server) {
  const work = mkdtempSync(join(tmpdir(), "vq-edits-"));
  try {
    const files = {
      "README.md": "# r\n",
      "docs/a.txt": "alpha\n",
      "docs/b.txt": "beta\n",
      "docs/c.txt": "gamma\n",
      "notes/old.txt": "to be moved\n",
    };
    for (const [name, content] of Object.entries(files)) {
      mkdirSync(dirname(join(work, name)), { recursive: true });
      writeFileSync(join(work, name), content);
    }
    git(work, "init", "-q", "--initial-branch=main");
    git(work, "add", "-A");
    git(work, "commit", "-q", "-m", "first");
    git(work, "branch", "feature/x");
    git(work, "tag", "v1.0");
    git(work, "tag", "-a", "v2.0", "-m", "Second release");
    git(work, "clone", "-q", "--bare", work, join(server.dataDir, "repos", "r.git"));
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
  server.sql(
    "INSERT INTO repositories (name, is_private, default_branch, created_at) " +
      "VALUES ('r', 0, 'main', '2024-01-01T00:00:00.000Z');" +
      "INSERT INTO releases (repo_id, tag_name, name, created_at) " +
      "SELECT id, 'v2.0', 'Two', '2024-01-02T00:00:00.000Z' FROM repositories WHERE name = 'r'",
  );
}

describe("file edits and ref pages", () => {
  let server;
  let browser;
  let bare;
  const show = (spec) => git(bare, "show", spec);
  const tip = (ref = "main") => git(bare, "rev-parse", ref).trim();
  const signIn = (page) => page.goto(server.url("/test/signin?user=admin"));

  before(async () => {
    server = await startServer({
      env: { COMMITTER_NAME: committer.name, COMMITTER_EMAIL: committer.email },
    });
    makeRepository(server);
    bare = join(server.dataDir, "repos", "r.git");
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it("saves an edit as one signed commit and shows it at once", async () => {
    let id;
    await withPage(browser, {}, async (page) => {
      await signIn(page);
      await page.goto(server.url("/r/blob/main/docs/a.txt"));
      await navigate(
        page,
        () => page.getByText("Edit", { exact: true }).click(),
        /\/r\/edit\/main\/docs\/a\.txt$/,
      );
      assert.equal(await page.locator(".form-hint").first().textContent(),
        "WARNING: Line endings are normalized to LF (\\n) on save.");
      assert.equal(await page.locator("textarea[name=content]").inputValue(), "alpha\n");
      assert.equal(await page.locator("#message").inputValue(), "Edited a.txt");
      await page.locator("textarea[name=content]").fill("alpha\nand beta\n");
      await screenshot(page, "file-edit");
      await navigate(
        page,
        () => page.getByRole("button", { name: "Commit changes" }).click(),
        /\/r\/commit\/[0-9a-f]{40}$/,
      );
      id = pathOf(page).split("/").pop();
      assert.equal(await page.locator(".sig-badge.verified").first().textContent(), "verified");
      await page.goto(server.url("/r/blob/main/docs/a.txt"));
      assert.match(await page.locator(".file-blob-body").textContent(), /and beta/);
    });
    assert.equal(id, tip());

    // A clone verifies it against the signers the server publishes.
    const work = mkdtempSync(join(tmpdir(), "vq-verify-"));
    try {
      const signers = join(work, "allowed_signers");
      execFileSync("curl", ["-sSf", "-o", signers, server.url("/allowed_signers")]);
      git(work, "init", "-q");
      git(work, "fetch", "-q", server.url("/r.git"), "main");
      const verified = spawnSync(
        "git",
        ["-c", `gpg.ssh.allowedSignersFile=${signers}`, "verify-commit", id],
        { cwd: work, env: gitEnv, encoding: "utf8" },
      );
      assert.equal(verified.status, 0, verified.stderr);
      assert.match(verified.stderr, /Good "git" signature/);
      assert.equal(git(work, "log", "-1", "--format=%an <%ae>|%cn <%ce>", id).trim(),
        `${committer.name} <${committer.email}>|${committer.name} <${committer.email}>`);
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  });

  it("creates a file from a directory, moves one and deletes one through its popup", async () => {
    await withPage(browser, {}, async (page) => {
      await signIn(page);
      await page.goto(server.url("/r/tree/main/docs"));
      await navigate(
        page,
        () => page.getByText("New file").click(),
        /\/r\/new-file\/main\?dir=docs$/,
      );
      assert.equal(await page.locator("#file-path").inputValue(), "docs/");
      await page.locator("#file-path").fill("docs/new.txt");
      await page.locator("textarea[name=content]").fill("one\ntwo\n");
      await screenshot(page, "file-new");
      await navigate(
        page,
        () => page.getByRole("button", { name: "Create file" }).click(),
        /\/r\/commit\//,
      );
      // The browser sends the text area's line ends as CR LF; a create stores LF, as an edit
      // does.
      assert.equal(show("main:docs/new.txt"), "one\ntwo\n");
      assert.equal(git(bare, "log", "-1", "--format=%s").trim(), "Add docs/new.txt");

      // So an unchanged save of the new file changes no line: the commit's tree is its
      // parent's. An edit that adds a line stores the same line ends as the create.
      await page.goto(server.url("/r/edit/main/docs/new.txt"));
      await navigate(
        page,
        () => page.getByRole("button", { name: "Commit changes" }).click(),
        /\/r\/commit\//,
      );
      assert.equal(git(bare, "rev-parse", "main^{tree}"), git(bare, "rev-parse", "main~1^{tree}"));
      await page.goto(server.url("/r/edit/main/docs/b.txt"));
      await page.locator("textarea[name=content]").fill("beta\nthree\n");
      await navigate(
        page,
        () => page.getByRole("button", { name: "Commit changes" }).click(),
        /\/r\/commit\//,
      );
      assert.equal(show("main:docs/b.txt"), "beta\nthree\n");

      // A move through the path field.
      await page.goto(server.url("/r/edit/main/notes/old.txt"));
      await page.locator("#file-path").fill("archive/old.txt");
      // The message field is required and comes filled in.
      await navigate(
        page,
        () => page.getByRole("button", { name: "Commit changes" }).click(),
        /\/r\/commit\//,
      );
      assert.equal(show("main:archive/old.txt"), "to be moved\n");
      assert.equal(git(bare, "ls-tree", "--name-only", "main", "--", "notes").trim(), "");
      assert.equal(git(bare, "log", "-1", "--format=%s").trim(), "Edited old.txt");

      // A delete through the file page's popup.
      await page.goto(server.url("/r/blob/main/docs/c.txt"));
      await page.locator(".file-blob-actions summary", { hasText: "Delete" }).click();
      await screenshot(page, "file-delete-popup");
      await navigate(
        page,
        () => page.getByRole("button", { name: "Yes, delete" }).click(),
        /\/r\/commit\//,
      );
      assert.equal(git(bare, "ls-tree", "--name-only", "main", "--", "docs/c.txt").trim(), "");
      assert.equal(git(bare, "log", "-1", "--format=%s").trim(), "Delete docs/c.txt");
    });
  });

  it("turns two saves of one file into a conflict, and lets saves of two files land", async () => {
    const allowed = ["409 /r/edit/main/docs/b.txt", "409 /r/delete-file/main/README.md"];
    await withPage(browser, { allowed }, async (first) => {
      await withPage(browser, { allowed }, async (second) => {
        await signIn(first);
        await signIn(second);
        await first.goto(server.url("/r/edit/main/docs/b.txt"));
        await second.goto(server.url("/r/edit/main/docs/b.txt"));
        await first.locator("textarea[name=content]").fill("first\n");
        await navigate(
          first,
          () => first.getByRole("button", { name: "Commit changes" }).click(),
          /\/r\/commit\//,
        );
        const landed = tip();

        await second.locator("textarea[name=content]").fill("second\n");
        const [answer] = await Promise.all([
          second.waitForResponse((response) => response.request().method() === "POST"),
          second.getByRole("button", { name: "Commit changes" }).click(),
        ]);
        assert.equal(answer.status(), 409);
        await second.waitForLoadState();
        assert.equal(await second.locator(".form-error").textContent(),
          "This file changed on main since you opened it. Saving again overwrites that change. View the current version.");
        assert.equal(await second.locator(".form-error a").getAttribute("href"), `/r/blob/${landed}/docs/b.txt`);
        assert.equal(await second.locator("textarea[name=content]").inputValue(), "second\n");
        assert.equal(show("main:docs/b.txt"), "first\n");
        await screenshot(second, "file-edit-conflict");
        await navigate(
          second,
          () => second.getByRole("button", { name: "Commit changes" }).click(),
          /\/r\/commit\//,
        );
        assert.equal(show("main:docs/b.txt"), "second\n");

        // Two files opened at one commit both land.
        await first.goto(server.url("/r/edit/main/docs/a.txt"));
        await second.goto(server.url("/r/edit/main/README.md"));
        await first.locator("textarea[name=content]").fill("a again\n");
        await second.locator("textarea[name=content]").fill("# readme again\n");
        await navigate(
          first,
          () => first.getByRole("button", { name: "Commit changes" }).click(),
          /\/r\/commit\//,
        );
        await navigate(
          second,
          () => second.getByRole("button", { name: "Commit changes" }).click(),
          /\/r\/commit\//,
        );
        assert.equal(show("main:docs/a.txt"), "a again\n");
        assert.equal(show("main:README.md"), "# readme again\n");

        // A delete from a file page that went stale shows the current file; again, it goes.
        await first.goto(server.url("/r/blob/main/README.md"));
        await second.goto(server.url("/r/edit/main/README.md"));
        await second.locator("textarea[name=content]").fill("# changed meanwhile\n");
        await navigate(
          second,
          () => second.getByRole("button", { name: "Commit changes" }).click(),
          /\/r\/commit\//,
        );
        await first.locator(".file-blob-actions summary", { hasText: "Delete" }).click();
        const [refused] = await Promise.all([
          first.waitForResponse((response) => response.request().method() === "POST"),
          first.getByRole("button", { name: "Yes, delete" }).click(),
        ]);
        assert.equal(refused.status(), 409);
        await first.waitForLoadState();
        assert.equal(await first.locator(".form-error").textContent(),
          "This file changed on main since you opened it. The current version is shown below. Delete again to remove it.");
        assert.match(await first.locator(".file-blob-body").textContent(), /changed meanwhile/);
        await first.locator(".file-blob-actions summary", { hasText: "Delete" }).click();
        await navigate(
          first,
          () => first.getByRole("button", { name: "Yes, delete" }).click(),
          /\/r\/commit\//,
        );
        assert.equal(git(bare, "ls-tree", "--name-only", "main", "--", "README.md").trim(), "");
      });
    });
  });

  for (const scheme of ["light", "dark"]) {
    it(`shows the branch and tag pages with their popups, ${scheme}`, async () => {
      await withPage(browser, { colorScheme: scheme }, async (page) => {
        // A visitor reads both lists without any control.
        await page.goto(server.url("/r/branches"));
        assert.deepEqual((await page.locator(".ref-name").allTextContents()).sort(), ["feature/x", "main"]);
        assert.equal(await page.locator(".ref-item .badge").textContent(), "default");
        assert.equal(await page.locator("details").count(), 0);
        await screenshot(page, `branches-visitor-${scheme}`);
        await page.goto(server.url("/r/tags"));
        assert.equal(await page.locator(".badge-release").textContent(), "release");
        assert.equal(await page.locator("details").count(), 0);
        await screenshot(page, `tags-visitor-${scheme}`);

        await signIn(page);
        await page.goto(server.url("/r/branches"));
        await page.getByText("New branch").click();
        assert.equal(await page.locator("#new-branch-source").inputValue(), "main");
        await screenshot(page, `branches-new-${scheme}`);
        // A name that is taken: the list comes back with the form open, holding what was typed.
        await page.locator("#new-branch-name").fill("main");
        await page.locator("#new-branch-source").fill("feature/x");
        await navigate(page, () => page.getByRole("button", { name: "Create branch" }).click(), /\/r\/branches\/create$/);
        assert.equal(await page.locator(".form-error").textContent(), 'Branch "main" already exists.');
        assert.ok(await page.locator("#new-branch-name").isVisible());
        assert.equal(await page.locator("#new-branch-name").inputValue(), "main");
        assert.equal(await page.locator("#new-branch-source").inputValue(), "feature/x");
        await screenshot(page, `branches-refused-${scheme}`);
        await page.locator("#new-branch-source").fill("main");
        await page.locator("#new-branch-name").fill(`topic-${scheme}`);
        await navigate(
          page,
          () => page.getByRole("button", { name: "Create branch" }).click(),
          /\/r\/branches\?success=/,
        );
        assert.equal(await page.locator(".form-success").textContent(), `Branch "topic-${scheme}" created.`);
        const row = page.locator(".ref-item", { has: page.locator(`a.ref-name:text-is("topic-${scheme}")`) });
        await row.locator("summary", { hasText: "Rename" }).click();
        await row.locator("input[name=new_name]").fill(`renamed-${scheme}`);
        await screenshot(page, `branches-rename-${scheme}`);
        await navigate(
          page,
          () => row.getByRole("button", { name: "Rename" }).click(),
          /\/r\/branches\?success=/,
        );
        assert.equal(await page.locator(".form-success").textContent(), `Branch renamed to "renamed-${scheme}".`);
        const renamed = page.locator(".ref-item", { has: page.locator(`a.ref-name:text-is("renamed-${scheme}")`) });
        await renamed.locator("summary", { hasText: "Delete" }).click();
        assert.match(await renamed.locator(".confirm-popup", { hasText: "Delete branch" }).textContent(), new RegExp(`Delete branch renamed-${scheme}\\?`));
        await screenshot(page, `branches-delete-${scheme}`);
        await navigate(
          page,
          () => renamed.getByRole("button", { name: "Yes, delete" }).click(),
          /\/r\/branches\?success=/,
        );
        assert.equal(await page.locator(".form-success").textContent(), `Branch "renamed-${scheme}" deleted.`);

        await page.goto(server.url("/r/tags"));
        await page.getByText("New tag").click();
        await page.locator("#new-tag-name").fill("v2.0");
        await page.locator("#new-tag-message").fill("Signed by the server");
        await navigate(page, () => page.getByRole("button", { name: "Create tag" }).click(), /\/r\/tags\/create$/);
        assert.equal(await page.locator(".form-error").textContent(), 'Tag "v2.0" already exists.');
        assert.ok(await page.locator("#new-tag-name").isVisible());
        assert.equal(await page.locator("#new-tag-message").inputValue(), "Signed by the server");
        await page.locator("#new-tag-name").fill(`t-${scheme}`);
        await screenshot(page, `tags-new-${scheme}`);
        await navigate(
          page,
          () => page.getByRole("button", { name: "Create tag" }).click(),
          /\/r\/tags\?success=/,
        );
        assert.equal(await page.locator(".form-success").textContent(), `Tag "t-${scheme}" created.`);
        assert.equal(git(bare, "cat-file", "-t", `t-${scheme}`).trim(), "tag");
        const released = page.locator(".ref-item", { has: page.locator('a.ref-name:text-is("v2.0")') });
        await released.locator("summary", { hasText: "Delete" }).click();
        assert.match(await released.locator(".confirm-warning").textContent(), /the release record will remain/);
        await screenshot(page, `tags-delete-release-${scheme}`);
        await released.locator("summary", { hasText: "Delete" }).click();
        const mine = page.locator(".ref-item", { has: page.locator(`a.ref-name:text-is("t-${scheme}")`) });
        await mine.locator("summary", { hasText: "Delete" }).click();
        await navigate(
          page,
          () => mine.getByRole("button", { name: "Yes, delete" }).click(),
          /\/r\/tags\?success=/,
        );
        assert.equal(await page.locator(".form-success").textContent(), `Tag "t-${scheme}" deleted.`);
      });
    });
  }
});
