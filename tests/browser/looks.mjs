// Every page a role may open, shot whole at a desktop and a phone width in both themes, with
// checks of what a look at the pictures would find: nothing passing the window's edge on a
// phone, even with the longest names, popups inside the window (at two widths between too),
// tab strips that show they scroll and open at the current tab, tabs that stand still from page
// to page, empty lists in a closed box, table words kept whole, neighbours that do not touch,
// cards padded alike and form controls of one look. The looks_*.test.mjs files run it for one
// role at one width in one theme each; each check collects what it finds, so one run lists
// every fault.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { gitEnv, launchBrowser, navigate, pathOf, screenshot, settle, startServer, withPage } from "./support.mjs";

// Commits of a fixed date, so the pictures stay the same from run to run.
const datedEnv = { ...gitEnv, GIT_AUTHOR_DATE: "2024-05-01T10:00:00Z", GIT_COMMITTER_DATE: "2024-05-01T10:00:00Z" };

function git(dir, ...args) {
  return execFileSync("git", args, { cwd: dir, env: datedEnv, encoding: "utf8" });
}

const png = join(dirname(fileURLToPath(import.meta.url)), "../../fuzz/avatar-seeds/seed.png");

// Words wider than a phone's table column.
const readme = `# Project

A small project whose README holds a table.

| Feature | Packaging | Internationalisation |
| --- | --- | --- |
| Highlighting | Reproducible | Translations |
| Notifications | Containerisation | Pluralisation |
`;

const guide = `# Guide

Start with \`make\`, then read on.

## Steps

1. Build.
2. Test.
`;

// Long enough for a link to its twelfth line.
const program = `#include <stdio.h>

static int twice(int n) {
    return 2 * n;
}

int main(void) {
    for (int i = 0; i < 3; i++) {
        printf("%d\\n", twice(i));
    }
    printf("hello\\n");
    return 0;
}
`;

const releaseNotes = [
  "The first release.",
  "",
  "- one",
  "- two",
  "- three",
  "- four",
  "- five",
  "",
  "More text after the list, long enough to wrap on a phone and to fade out.",
].join("\n");

// The longest names a page may have to show, each one word that cannot break at a hyphen or a
// blank: a label of the form's 50 characters in capitals (on the patch, and offered to the
// issue), a tag of 250 bytes (the longest whose lock file git can make), and a repository
// description holding one long address.
const longLabel = "INTERNATIONALISATIONLOCALISATIONDOCUMENTATIONWORKS";
const longTag = "Release" + "0123456789".repeat(24) + "abc";
const longDescription = `https://example.org/${"documentation".repeat(16)}/index.html`;

// The repository `r` and what hangs off it, the empty repository `demo`, a label, a skipped CI
// run, a registration waiting in the queue, a repository whose directory is gone, and the
// visitor "alice", who opened the issue and the patch. Gives back the server, the browser and
// the commit's id.
async function setUp() {
  const work = mkdtempSync(join(tmpdir(), "vq-looks-"));
  const tree = join(work, "tree");
  git(work, "init", "-q", "--initial-branch=main", tree);
  mkdirSync(join(tree, "docs"));
  mkdirSync(join(tree, "src"));
  writeFileSync(join(tree, "README.md"), readme);
  writeFileSync(join(tree, "docs", "guide.md"), guide);
  writeFileSync(join(tree, "src", "main.c"), program);
  copyFileSync(png, join(tree, "logo.png"));
  git(tree, "add", "-A");
  git(tree, "commit", "-q", "-m", "Start the project");
  const sha = git(tree, "rev-parse", "HEAD").trim();
  git(tree, "tag", longTag);
  git(tree, "checkout", "-q", "-b", "topic");
  writeFileSync(join(tree, "NOTES.md"), "Notes on the project.\n");
  git(tree, "add", "-A");
  git(tree, "commit", "-q", "-m", "Add notes", "-m", "Why the notes are needed.");
  const patch = join(work, "notes.patch");
  writeFileSync(patch, git(tree, "format-patch", "-1", "--stdout"));
  git(tree, "checkout", "-q", "main");
  git(tree, "branch", "-D", "topic");
  git(work, "clone", "-q", "--bare", tree, join(work, "r.git"));
  const asset = join(work, "build.txt");
  writeFileSync(asset, "build output\n");

  const server = await startServer({
    env: {
      RATE_LIMIT_DISABLED: "1",
      REGISTRATION_TYPE: "queue",
      REGISTER_QUESTION: "Why do you want an account?",
    },
    repos: { r: join(work, "r.git") },
  });
  const browser = await launchBrowser().catch(async (error) => {
    await server.stop();
    throw error;
  });
  const tearDown = async () => {
    await browser.close();
    await server.stop();
    rmSync(work, { recursive: true, force: true });
  };
  try {
    await fill(server, browser, { sha, patch, asset });
  } catch (error) {
    await tearDown();
    throw error;
  }
  return { server, browser, sha, tearDown };
}

// What the pages show, made through the forms where a page makes it.
async function fill(server, browser, { sha, patch, asset }) {
  const now = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";
  server.sql(`
    INSERT INTO labels (repo_id, name, color, created_at)
      SELECT id, 'bug', '#d73a4a', ${now} FROM repositories WHERE name = 'r';
    INSERT INTO labels (repo_id, name, color, created_at)
      SELECT id, '${longLabel}', '#0e8a16', ${now} FROM repositories WHERE name = 'r';
    INSERT INTO labels (repo_id, name, color, created_at)
      SELECT id, 'help', '#2da44e', ${now} FROM repositories WHERE name = 'r';
    UPDATE repositories SET description = '${longDescription}' WHERE name = 'r';
    INSERT INTO ci_runs (repo_id, trigger_source, commit_sha, commit_branch, status, started_at,
                         finished_at, repo_run_id)
      SELECT id, 'push', '${sha}', 'main', 'skipped', ${now}, ${now}, 1
      FROM repositories WHERE name = 'r';
    INSERT INTO ci_runs (repo_id, trigger_source, commit_sha, commit_branch, status, started_at,
                         finished_at, repo_run_id)
      SELECT id, 'push', '${sha}', 'main', 'failure', ${now}, ${now}, 2
      FROM repositories WHERE name = 'r';
    INSERT INTO ci_steps (run_id, name, status, started_at, finished_at, log, log_size)
      SELECT MAX(id), 'build', 'success', ${now}, ${now}, 'make: Nothing to be done.', 25 FROM ci_runs;
    INSERT INTO ci_steps (run_id, name, status, started_at)
      SELECT MAX(id), 'test', 'running', ${now} FROM ci_runs;
    INSERT INTO repositories (name, created_at) VALUES ('gone', ${now});`);

  await withPage(browser, {}, async (page) => {
    await page.goto(server.url("/register"));
    await page.fill("#username", "applicant");
    await page.fill("#password", "a long enough password");
    await page.fill("#password2", "a long enough password");
    await page.fill("#application", "I would like to send patches.");
    await navigate(page, () => page.click("button:has-text('Register with password')"));

    await page.goto(server.url("/test/signin?user=alice"));
    await page.goto(server.url("/r/issues/new"));
    await page.fill("#title", "Tables split words on a phone");
    await page.fill("#body", "The README's table splits its words.");
    await navigate(page, () => page.click("button:has-text('Submit issue')"), /\/r\/issues\/1$/);

    await page.goto(server.url("/r/patches/new"));
    await page.fill("#title", "Add notes");
    await page.fill("#description", "Please *merge*.");
    await page.setInputFiles("#patch_file", patch);
    await navigate(page, () => page.click("form.form-card button:has-text('Upload patch')"), /\/r\/patches\/1$/);

    await page.goto(server.url("/test/signin?user=admin"));
    await page.goto(server.url("/r/issues/1"));
    await page.fill("textarea[name=body]", "It happens in **both** themes.");
    await navigate(page, () => page.click("button:has-text('Comment')"));

    await page.goto(server.url("/new"));
    await page.fill("#name", "demo");
    await navigate(page, () => page.click("button:has-text('Create repository')"), /\/demo$/);

    await page.goto(server.url("/r/releases/new"));
    await page.check("#create_tag");
    await page.fill("#name", "Version 1.0");
    await page.fill("#tag_name", "v1.0");
    await page.fill("#notes", releaseNotes);
    await page.setInputFiles("#files", [asset]);
    await navigate(page, () => page.click("button:has-text('Create release')"), /\/r\/releases\/1$/);
  });
  server.sql(`
    INSERT INTO patch_labels (patch_id, label_id)
      SELECT patches.id, labels.id FROM patches, labels WHERE labels.name = '${longLabel}';`);
}

// Who sees a page: everybody, the signed in, or the administrator alone.
const everybody = ["signed-out", "visitor", "admin"];
const signedIn = ["visitor", "admin"];
const admin = ["admin"];

// [name, path, roles]
export function pages(sha) {
  return [
    ["home", "/", everybody],
    ["login", "/login", everybody],
    ["register", "/register", everybody],
    ["new-repo", "/new", admin],
    ["settings", "/settings", signedIn],
    ["repo", "/r", everybody],
    ["tree", "/r/tree/main/docs", everybody],
    ["blob-readme", "/r/blob/main/README.md", everybody],
    ["blob-guide", "/r/blob/main/docs/guide.md", everybody],
    ["blob-c", "/r/blob/main/src/main.c", everybody],
    ["blob-png", "/r/blob/main/logo.png", everybody],
    ["commits", "/r/commits/main", everybody],
    ["commit", `/r/commit/${sha}`, everybody],
    ["branches", "/r/branches", everybody],
    ["tags", "/r/tags", everybody],
    ["edit", "/r/edit/main/README.md", admin],
    ["edit-refused", refusedEdit, admin],
    ["new-file", "/r/new-file/main", admin],
    ["issues", "/r/issues", everybody],
    ["issue", "/r/issues/1", everybody],
    ["issue-new", "/r/issues/new", signedIn],
    ["patches", "/r/patches", everybody],
    ["patch", "/r/patches/1", everybody],
    ["patch-changes", "/r/patches/1?tab=changes", everybody],
    ["patch-new", "/r/patches/new", signedIn],
    ["patch-new-refused", refusedUpload, signedIn],
    ["releases", "/r/releases", everybody],
    ["release", "/r/releases/1", everybody],
    ["release-new", "/r/releases/new", admin],
    ["ci", "/r/ci", everybody],
    ["ci-run", "/r/ci/1", everybody],
    // A step that runs without output yet. The run itself is finished, so that no page of the
    // fixture reloads itself while it is measured.
    ["ci-run-step", "/r/ci/2", everybody],
    ["images", "/r/images", admin],
    ["repo-settings", "/r/settings", admin],
    ["repo-settings-refused", refusedLabel, admin],
    ["empty", "/demo", everybody],
    ["empty-branches", "/demo/branches", everybody],
    ["empty-tags", "/demo/tags", everybody],
    ["empty-issues", "/demo/issues", everybody],
    ["empty-patches", "/demo/patches", everybody],
    ["empty-releases", "/demo/releases", everybody],
    ["empty-ci", "/demo/ci", everybody],
    ["empty-images", "/demo/images", admin],
    ["empty-settings", "/demo/settings", admin],
  ];
}

// The upload form shown again after a file that is no patch, with what was typed in it.
async function refusedUpload(page, server) {
  await page.goto(server.url("/r/patches/new"));
  await page.fill("#title", "Add notes");
  await page.fill("#description", "Please *merge*.");
  const bug = page.locator(`.label-checkbox-item:has-text("bug") input`);
  if (await bug.count()) await bug.check();
  await page.setInputFiles("#patch_file", { name: "notes.patch", mimeType: "text/x-patch", buffer: Buffer.from("just words\n") });
  await navigate(page, () => page.click("form.form-card button:has-text('Upload patch')"));
  assert.equal(await page.textContent(".form-error"), "File does not appear to be a valid patch file");
  assert.equal(await page.inputValue("#title"), "Add notes");
  assert.equal(await page.inputValue("#description"), "Please *merge*.");
  return page.url();
}

// The editor shown again after a path no clone could check out, with what was typed in it.
async function refusedEdit(page, server) {
  await page.goto(server.url("/r/edit/main/README.md"));
  const typed = { content: "# Changed <b>readme</b>\n", path: ".git/README.md", message: "Move the readme" };
  await page.fill("textarea[name=content]", typed.content);
  await page.fill("#file-path", typed.path);
  await page.fill("#message", typed.message);
  await navigate(page, () => page.click("form button:has-text('Commit changes')"));
  assert.equal(await page.textContent(".form-error"), "Invalid file path.");
  assert.equal(await page.inputValue("textarea[name=content]"), typed.content);
  assert.equal(await page.inputValue("#file-path"), typed.path);
  assert.equal(await page.inputValue("#message"), typed.message);
  return page.url();
}

// The settings shown again after a label name that is taken, with the name and colour kept.
async function refusedLabel(page, server) {
  await page.goto(server.url("/r/settings"));
  await page.fill(".label-add-form input[name=name]", "bug");
  await page.fill(".label-add-form input[name=color]", "#1d76db");
  await navigate(page, () => page.click(".label-add-form button"));
  assert.equal(await page.textContent(".form-error"), "A label with that name already exists.");
  assert.equal(await page.inputValue(".label-add-form input[name=name]"), "bug");
  assert.equal(await page.inputValue(".label-add-form input[name=color]"), "#1d76db");
  return page.url();
}

export const widths = { 1280: 800, 390: 844 };

// What the checks measure, run in the page: installed as `window.looks` before the page's
// own scripts. Each gives back a list of faults.
function installLooks() {
  // Text on a fill of its own beside buttons: status pills, badges, label chips, reactions.
  const chips = ".badge, .issue-badge, .patch-badge, .sig-badge, .ci-status-pill, .label-badge, " +
    ".diff-status-badge, .file-nav-status, .reaction-btn";
  // A short name of an element for a fault's text.
  const describe = (element) => {
    const classes = [...element.classList].slice(0, 2).map((c) => `.${c}`).join("");
    const text = (element.textContent || "").trim().slice(0, 20);
    const id = element.id ? `#${element.id}` : "";
    return `${element.tagName.toLowerCase()}${id}${classes}${text ? ` "${text}"` : ""}`;
  };
  // The panel of a popup (a details element whose panel is placed absolutely) with a visible
  // button, opened; null, and left closed, for any other details element.
  const openPopup = (details) => {
    const summary = details.querySelector(":scope > summary");
    if (!summary || summary.getBoundingClientRect().width === 0 || details.open) return null;
    details.open = true;
    const panel = [...details.children].find(
      (child) => child !== summary && ["absolute", "fixed"].includes(getComputedStyle(child).position),
    );
    if (!panel) details.open = false;
    return panel ?? null;
  };
  window.looks = {
    // Opens each popup in turn and gives back the faults of those whose panel leaves the window,
    // whose contents pass the panel's edge, or that make the page wider than the window, and
    // the indices (among the details elements) of the popups.
    popups() {
      const faults = [];
      const shown = [];
      const width = document.documentElement.clientWidth;
      document.querySelectorAll("details").forEach((details, index) => {
        const panel = openPopup(details);
        if (!panel) return;
        shown.push(index);
        const box = panel.getBoundingClientRect();
        const name = `the popup of "${details.querySelector(":scope > summary").textContent.trim()}"`;
        if (box.left < -0.5 || box.right > width + 0.5) {
          faults.push(`${name} spans x ${Math.round(box.left)} to ${Math.round(box.right)}`);
        }
        if (panel.scrollWidth > panel.clientWidth + 1) {
          faults.push(`${name} holds ${panel.scrollWidth} px in ${panel.clientWidth} px`);
        }
        if (document.documentElement.scrollWidth > width) {
          faults.push(`${name} makes the page ${document.documentElement.scrollWidth} px wide`);
        }
        details.open = false;
      });
      return { faults, shown };
    },

    // Opens the popup of the given index and scrolls its panel into the window, or closes it and
    // scrolls back to the top.
    showPopup(index, open) {
      const details = document.querySelectorAll("details")[index];
      if (open) {
        openPopup(details).scrollIntoView({ block: "nearest" });
      } else {
        details.open = false;
        window.scrollTo(0, 0);
      }
    },

    // The document is as wide as the window, and no element passes the right edge unless an
    // ancestor scrolls or clips it.
    overflow() {
      const faults = [];
      const width = document.documentElement.clientWidth;
      if (document.documentElement.scrollWidth > width) {
        faults.push(`the document is ${document.documentElement.scrollWidth} px wide`);
      }
      const clipped = (element) => {
        for (let up = element.parentElement; up && up !== document.body; up = up.parentElement) {
          if (getComputedStyle(up).overflowX !== "visible") return true;
        }
        return false;
      };
      for (const element of document.body.querySelectorAll("*")) {
        // The inside of a closed popup is laid out but not shown.
        if (!element.checkVisibility()) continue;
        const box = element.getBoundingClientRect();
        if (box.width === 0 || box.height === 0) continue;
        if (box.right > width + 0.5 && !clipped(element)) {
          faults.push(`${describe(element)} ends at x ${Math.round(box.right)}`);
        }
      }
      return faults.slice(0, 5);
    },

    // A tab strip wider than its box shows a cue (a gradient) at an edge hiding tabs, and
    // scrolled to its end shows its last tab whole.
    tabStrips() {
      const faults = [];
      for (const strip of document.querySelectorAll(".repo-tabs, .patch-tab-nav")) {
        if (strip.scrollWidth <= strip.clientWidth + 1) continue;
        const style = getComputedStyle(strip);
        const cue = [style, getComputedStyle(strip, "::before"), getComputedStyle(strip, "::after")]
          .some((s) => s.backgroundImage.includes("gradient") || s.maskImage?.includes("gradient"));
        if (!cue) faults.push(`${describe(strip)} scrolls without a cue`);
        const start = strip.scrollLeft;
        strip.scrollLeft = strip.scrollWidth;
        const tabs = strip.querySelectorAll(".repo-tab");
        const last = tabs[tabs.length - 1].getBoundingClientRect();
        const box = strip.getBoundingClientRect();
        if (last.right > box.right + 1 || last.left < box.left - 1) {
          faults.push(`the last tab of ${describe(strip)} is cut when scrolled to the end`);
        }
        strip.scrollLeft = start;
      }
      return faults;
    },

    // Each strip opens with its current tab whole in view and no tab cut at its start edge:
    // at its start when the current tab fits there clear of the fade (2.5rem) at the end that
    // hides more tabs. The page itself opens not scrolled.
    currentTab() {
      const faults = [];
      if (window.scrollX !== 0 || window.scrollY !== 0) {
        faults.push(`the page opens scrolled to ${window.scrollX}, ${window.scrollY}`);
      }
      const fade = 2.5 * parseFloat(getComputedStyle(document.documentElement).fontSize);
      for (const strip of document.querySelectorAll(".repo-tabs, .patch-tab-nav")) {
        const active = strip.querySelector(".repo-tab.active");
        if (!active) continue;
        const tab = active.getBoundingClientRect();
        const box = strip.getBoundingClientRect();
        if (tab.left < box.left - 1 || tab.right > box.right + 1) {
          faults.push(`${describe(active)} spans x ${Math.round(tab.left)} to ${Math.round(tab.right)}, its strip ${Math.round(box.left)} to ${Math.round(box.right)}`);
        }
        for (const other of strip.querySelectorAll(".repo-tab")) {
          const edges = other.getBoundingClientRect();
          if (edges.left < box.left - 1 && edges.right > box.left + 1) {
            faults.push(`${describe(other)} is cut at the strip's start, ${Math.round(box.left - edges.left)} px of it hidden`);
          }
        }
        const endAtStart = tab.right - box.left + strip.scrollLeft;
        if (strip.scrollLeft > 0 && endAtStart <= strip.clientWidth - fade) {
          faults.push(`the strip opens scrolled by ${Math.round(strip.scrollLeft)} px, though ${describe(active)} fits at its start`);
        }
      }
      return faults;
    },

    // Where each repository tab starts within its strip, whatever the strip's scroll.
    tabPositions() {
      const strip = document.querySelector(".repo-tabs");
      if (!strip) return null;
      const start = strip.getBoundingClientRect().left - strip.scrollLeft;
      return [...strip.querySelectorAll(".repo-tab")].map((tab) => [
        tab.textContent,
        Math.round((tab.getBoundingClientRect().left - start) * 10) / 10,
      ]);
    },

    // An empty list's message is the body of the list header's card: one closed box.
    emptyLists() {
      const faults = [];
      for (const empty of document.querySelectorAll(".list-header + .empty-state")) {
        const header = empty.previousElementSibling.getBoundingClientRect();
        const box = empty.getBoundingClientRect();
        const style = getComputedStyle(empty);
        const sides = ["Left", "Right", "Bottom"].filter((side) => parseFloat(style[`border${side}Width`]) < 1);
        if (sides.length > 0) faults.push(`${describe(empty)} has no border at ${sides.join(", ").toLowerCase()}`);
        if (Math.abs(box.left - header.left) > 1 || Math.abs(box.right - header.right) > 1 || Math.abs(box.top - header.bottom) > 1) {
          faults.push(`${describe(empty)} does not close the list header's card`);
        }
      }
      return faults;
    },

    // No word of a Markdown table cell spans two lines.
    tableWords() {
      const faults = [];
      for (const cell of document.querySelectorAll(".markdown-body td, .markdown-body th")) {
        const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          for (const word of node.data.matchAll(/\S+/g)) {
            const range = document.createRange();
            range.setStart(node, word.index);
            range.setEnd(node, word.index + word[0].length);
            const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
            if (tops.size > 1) faults.push(`"${word[0]}" spans ${tops.size} lines`);
          }
        }
      }
      return faults;
    },

    // Adjacent visible children on one line of each container are `min` px apart or more;
    // text nodes count as children.
    gaps(selector, min) {
      const faults = [];
      for (const container of document.querySelectorAll(selector)) {
        const boxes = [];
        for (const child of container.childNodes) {
          let box;
          if (child.nodeType === Node.ELEMENT_NODE) box = child.getBoundingClientRect();
          else if (child.nodeType === Node.TEXT_NODE && child.data.trim()) {
            const range = document.createRange();
            range.selectNodeContents(child);
            box = range.getBoundingClientRect();
          }
          if (box && box.width > 0 && box.height > 0) boxes.push([child, box]);
        }
        for (let i = 1; i < boxes.length; i++) {
          const [a, before] = boxes[i - 1];
          const [b, after] = boxes[i];
          const sameLine = after.top < before.bottom - 1 && before.top < after.bottom - 1;
          const gap = after.left - before.right;
          if (sameLine && gap < min) {
            faults.push(`${describe(a)} and ${describe(b)} in ${selector} are ${Math.round(gap)} px apart`);
          }
        }
      }
      return faults;
    },

    // The element stands at least `min` px below the one before it (or above the one after it).
    // The element stands at least `min` px from its neighbour: the one before it ("below")
    // or the one after it ("above").
    apart(selector, side, min) {
      const element = document.querySelector(selector);
      if (!element) return [`no ${selector}`];
      const other = side === "below" ? element.previousElementSibling : element.nextElementSibling;
      if (!other) return [`nothing ${side === "below" ? "before" : "after"} ${selector}`];
      const [upper, lower] = side === "below" ? [other, element] : [element, other];
      const gap = lower.getBoundingClientRect().top - upper.getBoundingClientRect().bottom;
      return gap < min ? [`${selector} is ${Math.round(gap)} px ${side} ${describe(other)}`] : [];
    },

    // The left and top distance from each card's inner border edge (below its header, when it
    // has one) to the first box of its text.
    insets(cases) {
      return cases.flatMap(({ card, header, text }) =>
        [...document.querySelectorAll(card)].map((element) => {
          const box = element.getBoundingClientRect();
          const style = getComputedStyle(element);
          const head = header && element.querySelector(header);
          const top = head ? head.getBoundingClientRect().bottom : box.top + parseFloat(style.borderTopWidth);
          const first = element.querySelector(text);
          if (!first) return { card, inset: null };
          const inner = first.getBoundingClientRect();
          return {
            card,
            inset: [Math.round(inner.left - box.left - parseFloat(style.borderLeftWidth)), Math.round(inner.top - top)],
          };
        }),
      );
    },

    // No text passes the box of the element that holds it, unless that element clips it on
    // purpose (an ellipsis, a scrolling block).
    fit() {
      const faults = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const holder = node.parentElement;
        if (!node.data.trim() || !holder || !holder.checkVisibility()) continue;
        if (["SCRIPT", "STYLE", "NOSCRIPT", "OPTION", "TEXTAREA"].includes(holder.tagName)) continue;
        const style = getComputedStyle(holder);
        if (style.overflowX !== "visible" || style.overflowY !== "visible") continue;
        const box = holder.getBoundingClientRect();
        if (box.width === 0 && box.height === 0) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const line of range.getClientRects()) {
          if (line.width === 0) continue;
          const out = [
            box.left - line.left,
            line.right - box.right,
            box.top - line.top,
            line.bottom - box.bottom,
          ].map((d) => Math.round(d));
          if (out.some((d) => d > 1)) {
            faults.push(`the text of ${describe(holder)} passes its ${Math.round(box.width)}×${Math.round(box.height)} px box by ${out.join(", ")} px`);
            break;
          }
        }
      }
      return faults.slice(0, 5);
    },

    // Every control on view takes the keyboard's focus and shows a ring where it is seen (on
    // it, or on the label that stands for it), and nothing that looks like a control is out of
    // the keyboard's reach: a label whose control takes no focus. Run after a real Tab, so
    // that focus moved by script shows the ring as a keyboard's does.
    keyboard() {
      const faults = [];
      const ringOf = (element) => {
        const style = getComputedStyle(element);
        return style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 1;
      };
      // A control hidden for its labels to stand in (1 px, transparent) is not on view itself.
      const shown = (element) => {
        if (!element.checkVisibility({ opacityProperty: true })) return false;
        const box = element.getBoundingClientRect();
        return box.width > 1 && box.height > 1;
      };
      const controls = document.querySelectorAll(
        "a[href], button, input:not([type=hidden]), select, textarea, summary, [tabindex]",
      );
      const { scrollX, scrollY } = window;
      for (const control of controls) {
        if (control.disabled || control.tabIndex < 0 || control.closest("[inert]")) continue;
        const labels = [...(control.labels ?? [])].filter(shown);
        // A control drawn through its labels alone (a hidden checkbox) is on view when they are.
        if (!shown(control) && !(control.checkVisibility() && labels.length > 0)) continue;
        control.focus({ preventScroll: true });
        if (document.activeElement !== control) {
          faults.push(`${describe(control)} takes no focus`);
          continue;
        }
        const ringed = ringOf(control) && shown(control) ? [control] : labels.filter(ringOf);
        if (ringed.length === 0) faults.push(`${describe(control)} shows no focus ring`);
        control.blur();
      }
      for (const label of document.querySelectorAll("label[for]")) {
        if (!shown(label)) continue;
        const control = label.control;
        if (!control || control.disabled) continue;
        control.focus({ preventScroll: true });
        if (document.activeElement !== control) faults.push(`${describe(label)} is for a control the keyboard cannot reach`);
        control.blur();
      }
      window.scrollTo(scrollX, scrollY);
      return faults.slice(0, 8);
    },

    // The contrast of the text of each button, pill, badge and label chip with what is behind
    // it, and those with less than 4.5:1 (over any ancestor's opacity as well).
    contrast(selector = `button, .btn, ${chips}`) {
      const parse = (text) => {
        const m = text.match(/[\d.]+/g)?.map(Number) ?? [];
        if (text.startsWith("color(srgb")) return [m[0] * 255, m[1] * 255, m[2] * 255, m[3] ?? 1];
        return [m[0], m[1], m[2], m[3] ?? 1];
      };
      const over = (top, below) => top.slice(0, 3).map((c, i) => c * top[3] + below[i] * (1 - top[3])).concat(1);
      const backdrop = (element) => {
        const layers = [];
        for (let at = element; at; at = at.parentElement) {
          const colour = parse(getComputedStyle(at).backgroundColor);
          if (colour[3] > 0) layers.push(colour);
          if (colour[3] >= 1) break;
        }
        let colour = [255, 255, 255, 1];
        for (const layer of layers.reverse()) colour = over(layer, colour);
        return colour;
      };
      const luminance = ([r, g, b]) => {
        const f = (c) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
        return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
      };
      const ratio = (a, b) => {
        const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
        return (hi + 0.05) / (lo + 0.05);
      };
      const found = [];
      for (const element of document.querySelectorAll(selector)) {
        if (!element.checkVisibility() || !element.textContent.trim()) continue;
        let opacity = 1;
        for (let at = element; at; at = at.parentElement) opacity *= parseFloat(getComputedStyle(at).opacity);
        const behind = element.parentElement ? backdrop(element.parentElement) : [255, 255, 255, 1];
        const fill = over(parse(getComputedStyle(element).backgroundColor), behind);
        const text = over(parse(getComputedStyle(element).color), fill);
        // A faded element lets what is behind it through, its text and fill alike.
        const faded = (colour) => over([...colour.slice(0, 3), opacity], behind);
        const value = ratio(faded(text), faded(fill));
        if (value < 4.5) found.push(`${describe(element)} reads ${value.toFixed(2)}:1`);
      }
      return found.slice(0, 8);
    },

    // The controls' height, border colour and text colour, beside those of a text box of
    // class form-input put into the page for it. Popups are opened for it, and closed again.
    controls(selector) {
      const closed = [...document.querySelectorAll("details:not([open])")];
      for (const details of closed) details.open = true;
      const reference = document.createElement("input");
      reference.className = "form-input";
      document.querySelector(".container").append(reference);
      const found = [reference, ...document.querySelectorAll(selector)].map((element) => {
        const style = getComputedStyle(element);
        return {
          what: describe(element),
          height: Math.round(element.getBoundingClientRect().height),
          border: style.borderTopColor,
          color: style.color,
          value: element.value ?? "",
        };
      });
      for (const details of closed) details.open = false;
      reference.remove();
      return found;
    },
  };
}

const measure = (page, name, ...args) =>
  page.evaluate(([check, values]) => window.looks[check](...values), [name, args]);

// Measures each popup on the page in the page itself (see `popups` of `window.looks`), then
// shoots the window around each one open as `<shot>-popup<n>` unless `shot` is null. Gives back
// the faults.
async function popups(page, shot) {
  const { faults, shown } = await measure(page, "popups");
  if (shot) {
    for (const [n, index] of shown.entries()) {
      await page.evaluate((i) => window.looks.showPopup(i, true), index);
      await screenshot(page, `${shot}-popup${n + 1}`, { fullPage: false });
      await page.evaluate((i) => window.looks.showPopup(i, false), index);
    }
  }
  return faults;
}

// The cards whose text starts at the same inset as the README box's.
const textCards = {
  readme: { card: ".readme-section", header: ".readme-header", text: ".markdown-body > :first-child" },
  file: { card: ".file-blob-body", text: ".markdown-body > :first-child" },
  comment: { card: ".timeline-item:has(.timeline-body)", header: ".timeline-author", text: ".timeline-body > :first-child" },
  add: { card: ".timeline-item-new", text: ":scope > :first-child" },
};

// The checks of one page at one width and theme: [page name, width, theme] -> checks.
function checksOf(name, width, theme) {
  const list = [];
  const add = (check, ...args) => list.push([check, args]);
  // Popups open toward the room they have at every width, in either theme.
  add("popups");
  if (width === 390) add("currentTab");
  if (width === 390 && theme === "light") {
    add("overflow");
    add("tabStrips");
    if (["repo", "blob-readme"].includes(name)) add("tableWords");
  }
  // Text in its box, every control in the keyboard's reach with a ring (neither changes
  // with the theme), and the text of buttons and chips that reads in both themes.
  add("contrast");
  if (theme === "light") {
    add("fit");
    add("keyboard");
  }
  if (width === 1280 && name === "home") {
    add("buttonStates");
    add("chipStates");
  }
  if (theme === "light") {
    add("emptyLists");
    const gaps = {
      issues: [".issue-meta"],
      patches: [".issue-meta"],
      repo: [".readme-header"],
      release: [".release-back", ".release-item-date"],
      releases: [".release-item-date"],
      ci: ["a.release-item-title"],
      patch: [".apply-result > div"],
    }[name];
    for (const selector of gaps ?? []) add("gaps", selector, 4);
    if (name === "release") add("apart", ".release-back", "below", 8);
    const title = { login: 1, register: 1, "new-repo": 1, "release-new": 1, settings: 1 }[name];
    if (title) add("apart", ":is(.container, .auth-container, .form-page) > .page-title", "above", 8);
    if (["repo", "blob-readme", "blob-guide", "issue", "patch"].includes(name)) add("insets");
    if (["settings", "repo-settings"].includes(name)) add("cardInsets");
    if (name === "repo-settings") add("dangerForms");
  }
  if (["new-repo", "empty-settings", "branches", "tags", "empty-branches"].includes(name)) {
    add("controls");
  }
  if (name === "releases") add("previewColour");
  if (name === "empty") add("setupAlignment");
  return list;
}

// The key presses from a page's load to the first control of its own content, the first stop
// past the target of its "Skip to content" link: Tab, Enter on the link, Tab, or none where an
// autofocus field takes the focus there (or to the target itself where the content holds no
// control). Counted up to 40.
async function reach(page) {
  // Chromium moves the focus to an autofocus field at a rendering update after the load.
  if (await page.locator("[autofocus]").count()) {
    await page.waitForFunction(() => document.activeElement?.hasAttribute("autofocus"));
  }
  const state = () =>
    page.evaluate(() => {
      const start = document.getElementById("content");
      const focused = document.activeElement;
      const after = (a, b) => Boolean(a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING);
      const stops = [...document.querySelectorAll("a[href], button, input, select, textarea, summary, [tabindex]")]
        .filter((e) => !e.disabled && e.tabIndex >= 0 && e.type !== "hidden" && e.checkVisibility());
      // A page whose content holds no control is reached at the link's target.
      const first = start && (stops.find((stop) => after(start, stop)) ?? start);
      return { arrived: Boolean(first) && focused === first, onSkip: focused?.classList.contains("skip-link") };
    });
  let presses = 0;
  for (let now = await state(); !now.arrived && presses < 40; now = await state()) {
    await page.keyboard.press(now.onSkip ? "Enter" : "Tab");
    presses++;
  }
  return presses;
}

// The pages whose own controls `keys` walks; it finds nothing on any other, which is therefore
// not loaded again for it.
const keyedPages = ["blob-c", "login", "register", "repo", "issue", "patch"];

// What the keys of a page's own controls do: the sign-in forms are walked in the order of
// their fields, the ref selector moves with the arrow keys and goes with Enter, and the title
// editor opens with Space and Enter; a file's line numbers are no stops, yet a link to a line
// still marks it. Gives back the faults. The last key may leave the page.
async function keys(page, name) {
  const faults = [];
  if (name === "blob-c") {
    // Tab from the last control of the file's header goes past all of its lines.
    await page.locator(".file-blob-actions :is(a, summary)").last().focus();
    await page.keyboard.press("Tab");
    if (await page.evaluate(() => Boolean(document.activeElement?.closest(".blob-table")))) {
      faults.push("a line number is a tab stop");
    }
    await page.goto(`${page.url().split("#")[0]}#L12`);
    const tints = await page.evaluate(() =>
      ["#L11", "#L12"].map((row) => getComputedStyle(document.querySelector(row)).backgroundColor));
    if (tints[0] === tints[1]) faults.push(`#L12 is not marked: ${tints[1]}, as line 11`);
  }
  const focused = () => page.evaluate(() => {
    const element = document.activeElement;
    return element?.id || element?.textContent.trim() || element?.tagName;
  });
  if (name === "login" || name === "register") {
    // The first field has the focus as the page opens.
    await page.reload();
    await settle(page);
    // Chromium moves the focus to an autofocus field at a rendering update after the parse,
    // which a loaded machine may not have reached yet.
    await page.waitForFunction(() => document.activeElement?.id === "username")
      .catch(() => faults.push("the name field never took the focus"));
    const want = name === "login"
      ? ["username", "password", "Sign in with password", "passkey-btn"]
      : ["username", "application", "password", "password2", "Register with password", "passkey-register-btn"];
    const walked = [await focused()];
    for (let i = 1; i < want.length; i++) {
      await page.keyboard.press("Tab");
      walked.push(await focused());
    }
    if (JSON.stringify(walked) !== JSON.stringify(want)) faults.push(`Tab walks ${walked.join(" → ")}`);
  }
  if (name === "repo") {
    const select = page.locator(".branch-select");
    const before = page.url();
    // A submit starts its navigation later than the key: counted where it is asked for.
    await page.evaluate(() => {
      const submit = HTMLFormElement.prototype.submit;
      window.submitted = 0;
      HTMLFormElement.prototype.submit = function () {
        window.submitted++;
        return submit.call(this);
      };
    });
    await select.focus();
    await page.keyboard.press("ArrowDown");
    // A letter moves to the next option it begins: its change comes with the character, an
    // input event after the key's own.
    const letter = await select.evaluate((e) =>
      [...e.options].map((o) => o.value).find((v) => v !== e.value && /^[a-z]/i.test(v))?.[0]);
    if (letter) await page.keyboard.press(letter);
    const moved = await select.inputValue();
    const submitted = await page.evaluate(() => window.submitted);
    if (submitted !== 0 || page.url() !== before || !(await select.evaluate((e) => e === document.activeElement))) {
      faults.push("an arrow key on the ref selector left the page or its focus");
    }
    await navigate(page, () => page.keyboard.press("Enter"), (url) => url.href !== before);
    if (!decodeURIComponent(page.url()).includes(moved)) faults.push(`Enter on ${moved} led to ${page.url()}`);
  }
  if ((name === "issue" || name === "patch") && (await page.locator(".title-edit-toggle").count())) {
    const form = page.locator(".title-edit-form-area");
    const toggle = page.locator(".title-edit-toggle");
    await toggle.focus();
    for (const key of ["Space", "Space", "Enter", "Enter"]) {
      const was = await form.isVisible();
      await page.keyboard.press(key);
      if ((await form.isVisible()) === was) faults.push(`${key} on "Edit title" did not ${was ? "close" : "open"} it`);
    }
  }
  return faults;
}

// Button text against its fill under the pointer and while disabled, on buttons of each kind
// made for the purpose: what no page of the fixture shows by itself.
async function buttonStates(page) {
  const kinds = ["btn", "btn btn-primary", "btn btn-danger", "btn btn-secondary"];
  await page.evaluate((list) => {
    const holder = document.createElement("div");
    holder.id = "button-samples";
    for (const [i, kind] of list.entries()) {
      for (const disabled of [false, true]) {
        const button = document.createElement("button");
        button.className = kind;
        button.disabled = disabled;
        button.id = `sample-${i}${disabled ? "-disabled" : ""}`;
        // Measured as soon as hovered: the fill must not be halfway through its change.
        button.style.transition = "none";
        button.textContent = `${kind} ${disabled ? "disabled" : ""}`;
        holder.append(button);
      }
    }
    document.querySelector(".container, main").prepend(holder);
  }, kinds);
  const faults = await measure(page, "contrast", "#button-samples button");
  for (const [i] of kinds.entries()) {
    await page.hover(`#sample-${i}`);
    faults.push(...(await measure(page, "contrast", `#sample-${i}`)).map((f) => `under the pointer ${f}`));
  }
  await page.mouse.move(0, 0);
  await page.evaluate(() => document.getElementById("button-samples").remove());
  return faults;
}

// The text of every kind of pill and badge against its fill, on the page and on a card: made
// for the purpose, since the fixture shows only some states (a run that succeeded, a signed
// commit, a renamed file). Label chips are the server's colours, read on the pages that show
// them.
async function chipStates(page) {
  const kinds = [
    ...["pending", "queued", "running", "success", "failure", "warning", "cancelled", "skipped"].map(
      (status) => ["span", `ci-status-pill ci-status-${status}`, status],
    ),
    ...["open", "completed", "closed"].map((state) => ["span", `issue-badge ${state}`, state]),
    ...["open", "merged", "closed"].map((state) => ["span", `patch-badge ${state}`, state]),
    ...["verified", "bad", "unverified"].map((state) => ["span", `sig-badge ${state}`, state]),
    ...["", "badge-private", "badge-pinned", "badge-release"].map((kind) => ["span", `badge ${kind}`, kind || "default"]),
    ...["added", "deleted", "modified", "renamed", "copied"].flatMap((state) => [
      ["span", `diff-status-badge diff-status-${state}`, state[0].toUpperCase()],
      ["span", `file-nav-status file-status-${state}`, state[0].toUpperCase()],
    ]),
    ["button", "reaction-btn reacted", "\u{1F44D} 2"],
  ];
  await page.evaluate((list) => {
    const holder = document.createElement("div");
    holder.id = "chip-samples";
    for (const within of [holder, holder.appendChild(document.createElement("div"))]) {
      if (within !== holder) within.className = "form-card";
      for (const [tag, kind, text] of list) {
        const chip = document.createElement(tag);
        chip.className = kind;
        chip.textContent = text;
        within.append(chip);
      }
    }
    document.querySelector(".container, main").prepend(holder);
  }, kinds);
  const faults = await measure(page, "contrast", "#chip-samples > *:not(div), #chip-samples .form-card > *");
  await page.evaluate(() => document.getElementById("chip-samples").remove());
  return faults;
}

// What the README box's inset is at each width, measured on /r and shared across roles.
const readmeInsets = {};

// One check on the loaded page: a list of faults.
async function runCheck(page, name, check, args, width, shot) {
  // Each open popup is shot on a phone, where room is least; elsewhere its box is measured.
  if (check === "popups") return popups(page, width === 390 ? shot : null);
  if (check === "keyboard") {
    // Focus moved by a script shows its ring only once the keyboard has been used.
    await page.keyboard.press("Tab");
    return measure(page, "keyboard");
  }
  if (check === "buttonStates") return buttonStates(page);
  if (check === "chipStates") return chipStates(page);
  if (check === "insets") {
    const measured = await measure(page, "insets", Object.values(textCards));
    if (name === "repo") {
      const readme = measured.find((m) => m.card === textCards.readme.card);
      readmeInsets[width] = readme.inset;
    }
    const want = readmeInsets[width];
    if (!want) return ["the README box was not measured first"];
    return measured
      .filter((m) => m.inset && (Math.abs(m.inset[0] - want[0]) > 1 || Math.abs(m.inset[1] - want[1]) > 1))
      .map((m) => `${m.card} insets its text ${m.inset.join(", ")} px, the README box ${want.join(", ")}`);
  }
  if (check === "cardInsets") {
    const measured = await measure(page, "insets", [
      { card: ".form-card:not(.danger-card)", text: ":scope > :first-child" },
      { card: ".danger-card", text: ".danger-item > :first-child" },
    ]);
    // Every card stands its first child off its border as the README box does its text.
    const want = readmeInsets[width];
    if (!want) return ["the README box was not measured first"];
    return measured
      .map((m, i) => ({ ...m, i }))
      .filter((m) => m.inset && (Math.abs(m.inset[0] - want[0]) > 1 || Math.abs(m.inset[1] - want[1]) > 1))
      .map((m) => `card ${m.i} (${m.card}) insets its first child ${m.inset.join(", ")} px, the README box ${want.join(", ")}`);
  }
  if (check === "dangerForms") {
    return page.evaluate(() => {
      const faults = [];
      const forms = [...document.querySelectorAll(".danger-form")];
      const inputs = forms.map((form) => form.querySelector("input:not([type=hidden])")).filter(Boolean);
      const lefts = new Set(inputs.map((input) => Math.round(input.getBoundingClientRect().left)));
      if (lefts.size > 1) faults.push(`the danger zone's inputs start at x ${[...lefts].join(" and ")}`);
      const widths = new Set(inputs.map((input) => Math.round(input.getBoundingClientRect().width)));
      if (widths.size > 1) faults.push(`the danger zone's inputs are ${[...widths].join(" and ")} px wide`);
      for (const form of forms) {
        const input = form.querySelector("input:not([type=hidden])");
        const button = form.querySelector(":scope > details > summary, :scope > button");
        if (!input || !button) continue;
        const a = input.getBoundingClientRect();
        const b = button.getBoundingClientRect();
        // Beside its input, the button stands on the input's bottom line.
        if (b.left >= a.right - 1 && Math.abs(a.bottom - b.bottom) > 1) {
          faults.push(`"${button.textContent}" ends ${Math.round(a.bottom - b.bottom)} px above its input's bottom`);
        }
      }
      return faults;
    });
  }
  if (check === "controls") {
    const [reference, ...controls] = await measure(
      page,
      "controls",
      "select:not(.branch-select), .confirm-popup input:not([type=hidden])",
    );
    const text = await page.evaluate(() => getComputedStyle(document.body).color);
    const faults = [];
    for (const control of controls) {
      if (control.height === 0) continue;
      if (Math.abs(control.height - reference.height) > 1) {
        faults.push(`${control.what} is ${control.height} px high, a text box ${reference.height}`);
      }
      if (control.border !== reference.border) {
        faults.push(`${control.what} has the border ${control.border}, a text box ${reference.border}`);
      }
      if (control.value && control.color !== text) {
        faults.push(`${control.what} shows "${control.value}" in ${control.color}, the text is ${text}`);
      }
    }
    return faults;
  }
  if (check === "previewColour") {
    return page.evaluate(() => {
      const text = getComputedStyle(document.body).color;
      return [...document.querySelectorAll(".notes-preview")]
        .filter((preview) => getComputedStyle(preview).color !== text)
        .map((preview) => `the notes preview is ${getComputedStyle(preview).color}, the text ${text}`);
    });
  }
  if (check === "setupAlignment") {
    return page.evaluate(() =>
      [...document.querySelectorAll(".code-setup")]
        .filter((pre) => getComputedStyle(pre).textAlign !== "left" && getComputedStyle(pre).textAlign !== "start")
        .map((pre) => `.code-setup is aligned ${getComputedStyle(pre).textAlign}`),
    );
  }
  return measure(page, check, ...args);
}

// The test of one role at one width in one theme: a fixture of its own, and every page the
// role may open shot and checked. The four of a role run as tests of their own, side by side.
export function testRole(title, role, width, theme) {
  describe(`${title} at ${width} px, ${theme}`, () => {
    let fixture;
    before(async () => {
      fixture = await setUp();
    });
    after(async () => {
      await fixture?.tearDown();
    });

    const more = [
      width === 1280 ? "popups at 1024 and 800 px too" : "tab strips at 320 px too",
      theme === "light" ? "and the keyboard's reach" : "",
    ].filter(Boolean);
    it(`look finished, ${more.join(", ")}`, async () => {
      await shootRole(fixture, role, width, theme);
    });
  });
}

// The widths between a desktop's and a phone's at which the popups are checked too (without
// pictures): where a popup's button stands changes with the width.
const popupWidths = { 1024: 720, 800: 720 };

// Opens `path` in `page` as `role` expects to, and waits for it to be complete.
async function load(page, server, role, path) {
  if (typeof path === "function") {
    await path(page, server);
  } else {
    const response = await page.goto(server.url(path));
    assert.equal(response.status(), 200, `${path} as ${role}`);
  }
  await settle(page);
  // A pointer left over a button by the step that led here would draw it hovered, or not,
  // depending on when the page updates its hover state.
  await page.mouse.move(0, 0);
  // Images load lazily; the picture waits for them.
  await page.evaluate(() => Promise.all([...document.images].map((image) => image.decode().catch(() => {}))));
}

// Runs `body(page)` in a page of the given viewport, signed in as `role`.
async function asRole(fixture, role, viewport, body) {
  await withPage(fixture.browser, { viewport }, async (page, context) => {
    await context.addInitScript(installLooks);
    if (role === "visitor") await page.goto(fixture.server.url("/test/signin?user=alice"));
    if (role === "admin") await page.goto(fixture.server.url("/test/signin?user=admin"));
    await body(page);
  });
}

// Shoots every page `role` may open at `width` in `theme`, runs the checks, checks the popups
// at the widths between (from the desktop's) or the tab strips of a narrower phone (from the
// phone's), counts the key presses to each page's content (in the light theme), and fails
// with every fault found.
async function shootRole(fixture, role, width, theme) {
  const faults = [];
  // Key presses to each page's content, by page name, kept beside the pictures.
  const reached = {};
  const list = pages(fixture.sha).filter(([, , roles]) => roles.includes(role));
  // The README box is measured first, so the other cards compare with it.
  list.sort(([a], [b]) => (b === "repo") - (a === "repo"));
  const height = widths[width];
  // The repository tabs start at the same places on every page: [tab labels, starts] of the
  // first page with that set of tabs.
  const tabs = new Map();
  await asRole(fixture, role, { width, height }, async (page) => {
    // The pages follow the system's scheme.
    await page.emulateMedia({ colorScheme: theme });
    for (const [name, to] of list) {
      await load(page, fixture.server, role, to);
      const path = typeof to === "function" ? pathOf(page) : to;
      const positions = await measure(page, "tabPositions");
      if (positions) {
        const key = positions.map(([label]) => label).join(" ");
        const first = tabs.get(key) ?? { path, positions };
        tabs.set(key, first);
        if (JSON.stringify(positions) !== JSON.stringify(first.positions)) {
          faults.push(`${path} (${role}, ${width} px) tabs start at ${positions.map(([, x]) => x).join(" ")}, on ${first.path} at ${first.positions.map(([, x]) => x).join(" ")}`);
        }
      }
      const shot = `${name}-${role}-${width}-${theme}`;
      await screenshot(page, shot);
      for (const [check, args] of checksOf(name, width, theme)) {
        for (const fault of await runCheck(page, name, check, args, width, shot)) {
          faults.push(`${path} (${role}, ${width} px, ${theme}) ${check}: ${fault}`);
        }
      }
      // The desktop's page, narrowed, has its popups checked at the widths between.
      if (width === 1280) {
        for (const [between, tall] of Object.entries(popupWidths).map(([w, h]) => [Number(w), h])) {
          await page.setViewportSize({ width: between, height: tall });
          for (const fault of await popups(page, null)) {
            faults.push(`${path} (${role}, ${between} px, ${theme}) popups: ${fault}`);
          }
        }
        await page.setViewportSize({ width, height });
      }
      // The keyboard's reach does not change with the theme.
      if (theme !== "light") continue;
      // Counted from a fresh load: the checks moved the focus about.
      await load(page, fixture.server, role, to);
      const presses = await reach(page);
      reached[name] = presses;
      if (presses > 5) faults.push(`${path} (${role}) takes ${presses} key presses to its content`);
      if (!keyedPages.includes(name)) continue;
      await load(page, fixture.server, role, to);
      for (const fault of await keys(page, name)) faults.push(`${path} (${role}) keys: ${fault}`);
    }
  });
  if (width !== 1280) await phoneStrips(fixture, role, list, theme, faults);
  if (theme === "light") {
    const dir = process.env.VQ_ARTIFACTS || join(tmpdir(), "vq-browser-artifacts");
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `reach-${role}-${width}.json`), `${JSON.stringify(reached, null, 1)}\n`);
  }
  if (faults.length > 0) assert.fail(`${faults.length} faults:\n${faults.join("\n")}`);
}

// The pages of the repository tabs, each opening with its own tab current.
const tabPages = ["repo", "branches", "tags", "commits", "issues", "patches", "releases", "ci", "images", "repo-settings"];

// The tab strips of a phone narrower than the one the pictures are taken at: each opens with
// its current tab whole and no tab cut at its start, as `currentTab` checks.
async function phoneStrips(fixture, role, list, theme, faults) {
  const width = 320;
  await asRole(fixture, role, { width, height: 700 }, async (page) => {
    await page.emulateMedia({ colorScheme: theme });
    for (const [name, to] of list.filter(([name]) => tabPages.includes(name))) {
      await load(page, fixture.server, role, to);
      await screenshot(page, `${name}-${role}-${width}-${theme}`, { fullPage: false });
      for (const fault of await measure(page, "currentTab")) {
        faults.push(`${to} (${role}, ${width} px, ${theme}) currentTab: ${fault}`);
      }
    }
  });
}
