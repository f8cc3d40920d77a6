// The Images page in a real browser: the administrator's view with its delete controls and the
// anonymous view under REGISTRY_PULL "public", in both themes; the "Delete all" and "Delete
// image" confirmations open and close through the style sheet alone, and "Yes, delete" posts.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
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

const digest = (text) => "sha256:" + createHash("sha256").update(text).digest("hex");
// A manifest body the row delete can read, stored where the registry keeps it.
const pinnedBody = JSON.stringify({
  schemaVersion: 2,
  mediaType: "application/vnd.oci.image.manifest.v1+json",
  config: { mediaType: "application/vnd.oci.image.config.v1+json", digest: digest("{}"), size: 2 },
  layers: [],
});

describe("images page", () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer({ env: { REGISTRY_PULL: "public", BASE_URL: "http://127.0.0.1:3000" } });
    browser = await launchBrowser();
    execFileSync("git", ["init", "-q", "--bare", join(server.dataDir, "repos", "Tools.git")]);
    // The image named after the repository with one tag, "cli" with two and a manifest pushed
    // by digest, and "pinned" with such a manifest alone.
    const rows = [
      ["", "latest", digest("own"), "2024-03-05T08:00:00.000Z"],
      ["cli", "1.0", digest("cli 1"), "2024-03-01T08:00:00.000Z"],
      ["cli", "2.0", digest("cli 2"), "2024-03-04T08:00:00.000Z"],
    ];
    const blobs = join(server.dataDir, "registry", "blobs", "sha256");
    mkdirSync(blobs, { recursive: true });
    writeFileSync(join(blobs, digest(pinnedBody).slice(7)), pinnedBody);
    const repo = "(SELECT id FROM repositories WHERE name = 'Tools')";
    server.sql(
      "INSERT INTO repositories (name, created_at) VALUES ('Tools', '2024-03-01T08:00:00.000Z');" +
        rows
          .map(
            ([image, tag, manifest, at]) =>
              `INSERT INTO registry_manifests (repo_id, image, digest, media_type, created_at) ` +
              `VALUES (${repo}, '${image}', '${manifest}', ` +
              `'application/vnd.oci.image.manifest.v1+json', '${at}');` +
              `INSERT INTO registry_tags (repo_id, image, tag, digest, updated_at) ` +
              `VALUES (${repo}, '${image}', '${tag}', '${manifest}', '${at}');`,
          )
          .join("") +
        [
          ["cli", digest("cli 3"), "2024-03-06T08:00:00.000Z"],
          ["pinned", digest(pinnedBody), "2024-03-02T08:00:00.000Z"],
        ]
          .map(
            ([image, manifest, at]) =>
              `INSERT INTO registry_manifests (repo_id, image, digest, media_type, created_at) ` +
              `VALUES (${repo}, '${image}', '${manifest}', ` +
              `'application/vnd.oci.image.manifest.v1+json', '${at}');`,
          )
          .join("") +
        `INSERT INTO registry_blobs (repo_id, image, digest, size) VALUES ` +
        `(${repo}, '', '${digest("layer")}', 1536), (${repo}, 'cli', '${digest("cli layer")}', 2097152);`,
    );
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  const images = (page) => page.locator(".issue-list > .issue-item .release-item-title").allTextContents();

  it("lists the images for an anonymous viewer, without controls, in both themes", async () => {
    for (const scheme of ["light", "dark"]) {
      await withPage(browser, { colorScheme: scheme }, async (page) => {
        await page.goto(server.url("/Tools/images"));
        assert.equal(await page.title(), "Images — Tools — Vellumquire");
        assert.deepEqual(await images(page), [
          "127.0.0.1:3000/tools",
          "127.0.0.1:3000/tools/cli",
          "127.0.0.1:3000/tools/pinned",
        ]);
        const cli = page.locator(".issue-item").nth(1);
        assert.deepEqual(await cli.locator(".release-item-meta span").allTextContents(), [
          "2 tags",
          "2.0 MB",
        ]);
        assert.deepEqual(await cli.locator(".image-tag .badge").allTextContents(), [
          "2.0",
          "1.0",
          "untagged",
        ]);
        const pinned = page.locator(".issue-item").nth(2);
        assert.deepEqual(await pinned.locator(".release-item-meta span").allTextContents(), [
          "0 tags",
          "0 B",
        ]);
        assert.deepEqual(await pinned.locator(".image-tag .badge").allTextContents(), ["untagged"]);
        assert.equal(
          await pinned.locator(".image-digest").textContent(),
          digest(pinnedBody).slice(0, 19),
        );
        assert.equal(await page.locator(".confirm-details, .image-tag-delete").count(), 0);
        assert.equal(await page.locator(".repo-tabs a.active").textContent(), "Images");
        await screenshot(page, `images-anonymous-${scheme}`);
      });
    }
  });

  it("opens and closes the confirmations without a script, and deletes", async () => {
    for (const scheme of ["light", "dark"]) {
      await withPage(browser, { colorScheme: scheme, javaScriptEnabled: false }, async (page) => {
        await page.goto(server.url("/test/signin?user=admin"));
        await page.goto(server.url("/Tools/images"));
        const sent = posts(page);
        for (const [details, question] of [
          [page.locator(".list-header .confirm-details"), /^Delete every image and tag of this repository\?/],
          [page.locator(".issue-item .confirm-details").nth(1), /^Delete every tag and layer of tools\/cli\?/],
        ]) {
          const popup = details.locator(".confirm-popup");
          assert.equal(await popup.isVisible(), false);
          await details.locator("summary").click();
          assert.equal(await popup.isVisible(), true);
          assert.match(await popup.innerText(), question);
          await details.locator("summary").click();
          assert.equal(await popup.isVisible(), false);
        }
        assert.deepEqual(sent, []);
        assert.equal(await page.locator(".image-tag-delete").count(), 5);
        await page.locator(".issue-item .confirm-details summary").first().click();
        await screenshot(page, `images-admin-${scheme}`);
      });
    }
    await withPage(browser, {}, async (page) => {
      await page.goto(server.url("/test/signin?user=admin"));
      await page.goto(server.url("/Tools/images"));
      const sent = posts(page);
      const details = page.locator(".issue-item .confirm-details").nth(1);
      await details.locator("summary").click();
      await navigate(page, () => details.getByRole("button", { name: "Yes, delete" }).click());
      assert.deepEqual(sent, ["/Tools/images/delete"]);
      assert.equal(pathOf(page), "/Tools/images");
      assert.deepEqual(await images(page), ["127.0.0.1:3000/tools", "127.0.0.1:3000/tools/pinned"]);

      // The untagged manifest's own row.
      const row = page.locator(".issue-item").nth(1).locator(".image-tag-delete");
      await navigate(page, () => row.getByRole("button", { name: "Delete" }).click());
      assert.deepEqual(sent, ["/Tools/images/delete", "/Tools/images/delete"]);
      assert.deepEqual(await images(page), ["127.0.0.1:3000/tools"]);

      const all = page.locator(".list-header .confirm-details");
      await all.locator("summary").click();
      await navigate(page, () => all.getByRole("button", { name: "Yes, delete all" }).click());
      assert.equal(await page.locator(".empty-state p").first().textContent(), "No images yet.");
      assert.equal(
        await page.locator(".empty-state code").textContent(),
        "docker push 127.0.0.1:3000/tools:TAG",
      );
      assert.equal(await page.locator(".list-header .confirm-details").count(), 0);
    });
  });
});
