// The repository list, creation and the ref picker in a real browser: the sort select with and
// without scripts, search and pagination links, the creation form's own check of the name, and
// the ref picker's trip through the branch-switch redirect.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  launchBrowser,
  navigate,
  pathOf,
  posts,
  screenshot,
  startServer,
  withPage,
} from "./support.mjs";

describe("repositories", () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    // 25 repositories: "alpha 00" oldest to "alpha 24" newest, the odd ones matching "a b".
    const rows = [];
    for (let i = 0; i < 25; i++) {
      const n = String(i).padStart(2, "0");
      const description = i % 2 ? "'about a b'" : "NULL";
      rows.push(
        `('z${n}', ${description}, 0, 0, 'main', '2024-03-${String(i + 1).padStart(2, "0")}T08:00:00.000Z')`,
      );
    }
    server.sql(
      "INSERT INTO repositories (name, description, is_private, is_pinned, default_branch, " +
        `created_at) VALUES ${rows.join(", ")}`,
    );
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  const names = (page) => page.locator(".repo-list .repo-name").allTextContents();

  // With the page transitions a reader gets by default: a press on the page a transition led to
  // must not be lost.
  it("sorts when the select changes, and with scripts off through its Go button", async () => {
    const motion = { reducedMotion: "no-preference" };
    await withPage(browser, motion, async (page) => {
      await page.goto(server.url("/"));
      assert.equal(await page.title(), "Repositories — Vellumquire");
      assert.deepEqual((await names(page)).slice(0, 2), ["z24", "z23"]);
      assert.equal(await page.locator("noscript button").isVisible(), false);
      const sent = posts(page);
      await navigate(page, () => page.selectOption(".repo-sort-select", "name"));
      assert.deepEqual(sent, ["/sort"]);
      assert.deepEqual((await names(page)).slice(0, 2), ["z00", "z01"]);
      assert.equal(await page.locator(".repo-sort-select").inputValue(), "name");
      await screenshot(page, "repo-list");
    });
    await withPage(browser, { ...motion, javaScriptEnabled: false }, async (page) => {
      await page.goto(server.url("/"));
      const go = page.getByRole("button", { name: "Go" });
      assert.equal(await go.isVisible(), true);
      await page.selectOption(".repo-sort-select", "name");
      // Without the script nothing happens until the button is pressed.
      assert.deepEqual((await names(page)).slice(0, 2), ["z24", "z23"]);
      await navigate(page, () => go.click());
      assert.deepEqual((await names(page)).slice(0, 2), ["z00", "z01"]);
      await page.selectOption(".repo-sort-select", "created");
      await navigate(page, () => go.click());
      assert.deepEqual((await names(page)).slice(0, 2), ["z24", "z23"]);
    });
  });

  it("searches and pages through the results with the links", async () => {
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url("/"));
      assert.equal(await page.locator(".pagination-info").textContent(), "Page 1 of 2");
      await navigate(page, () => page.getByText("Next →").click());
      assert.equal(pathOf(page), "/?page=2");
      assert.deepEqual(await names(page), ["z04", "z03", "z02", "z01", "z00"]);

      await page.fill("input[name=q]", "  a b ");
      await navigate(page, () => page.getByRole("button", { name: "Search" }).click());
      assert.equal(await page.inputValue("input[name=q]"), "a b");
      assert.equal((await names(page)).length, 12);
      assert.equal(await page.locator(".pagination").count(), 0);

      await page.goto(server.url("/?q=nothing+here"));
      assert.equal(
        await page.locator(".empty-state").textContent(),
        "No repositories match nothing here.",
      );
      await page.goto(server.url("/?q=z&page=2"));
      await navigate(page, () => page.getByText("← Previous").click());
      assert.equal(pathOf(page), "/?page=1&q=z");
      assert.equal((await names(page)).length, 20);
    });
  });

  it("refuses an invalid name in the browser and creates a private repository", async () => {
    await withPage(browser, { allowed: ["404 /secret-repo"] }, async (page) => {
      await page.goto(server.url("/test/signin?user=admin"));
      await page.goto(server.url("/"));
      await navigate(page, () => page.getByText("New repository").click());
      assert.equal(pathOf(page), "/new");
      const sent = posts(page);
      await page.fill("#name", "a b");
      await page.getByRole("button", { name: "Create repository" }).click();
      assert.equal(await page.locator("#name:invalid").count(), 1);
      assert.deepEqual(sent, []);
      await screenshot(page, "repo-new");

      await page.fill("#name", "secret-repo");
      assert.equal(await page.locator("#name:invalid").count(), 0);
      await page.fill("#description", "Kept quiet");
      await page.check("input[name=is_private]");
      await navigate(
        page,
        () => page.getByRole("button", { name: "Create repository" }).click(),
        server.url("/secret-repo"),
      );
      assert.deepEqual(sent, ["/new"]);
      assert.equal(
        server.sql("SELECT is_private, description, default_branch FROM repositories WHERE name = 'secret-repo'").trim(),
        "1|Kept quiet|main",
      );
      await page.goto(server.url("/?q=secret"));
      assert.equal(await page.locator(".repo-card .badge-private").textContent(), "Private");
    });
  });

  it("reaches a branch, a tag and a detached revision through the ref picker", async () => {
    const id = "0123456789abcdef0123456789abcdef01234567";
    const reached = [];
    await withPage(browser, { allowed: ["404 /picker"] }, async (page) => {
      // The administrator makes the repository the picker switches in.
      await page.goto(server.url("/test/signin?user=admin"));
      await page.goto(server.url("/new"));
      await page.fill("#name", "picker");
      await navigate(
        page,
        () => page.getByRole("button", { name: "Create repository" }).click(),
        server.url("/picker"),
      );
    });
    const pick = async (query, choose, alsoAllowed) => {
      await withPage(browser, { allowed: [alsoAllowed] }, async (page) => {
        await page.goto(server.url(`/test/refs?repo=picker&${query}`));
        await choose(page);
        reached.push(pathOf(page));
      });
    };
    const follow = (value) => async (page) => {
      await navigate(
        page,
        () => page.selectOption(".branch-select", value),
        (url) => url.pathname !== "/test/refs",
      );
    };
    await pick("rev=main&view=tree", follow("feature/x"), "404 /picker/tree/feature%2Fx");
    await pick("rev=main&view=blob&path=docs/a%20b.md", follow("v1.0"), "404 /picker/blob/v1.0/docs/a%20b.md");
    // The detached revision is the selected first option: pick another without the change
    // event, then come back to it.
    await pick(`rev=${id}&view=commits`, async (page) => {
      assert.equal(await page.locator(".branch-select option").first().textContent(), "01234567 (detached)");
      await page.locator(".branch-select").evaluate((select) => (select.value = "main"));
      await follow(id)(page);
    }, `404 /picker/commits/${id}`);
    assert.deepEqual(reached, [
      "/picker/tree/feature%2Fx",
      "/picker/blob/v1.0/docs/a%20b.md",
      `/picker/commits/${id}`,
    ]);
  });
});
