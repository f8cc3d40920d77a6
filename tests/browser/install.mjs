// Installs the packages of package-lock.json with `npm ci`, unless node_modules already holds
// exactly those versions: repeated runs then need no network.
//
// Usage: node install.mjs [path of npm]
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const npm = process.argv[2] ?? "npm";

function installed() {
  const lock = JSON.parse(readFileSync(join(here, "package-lock.json"), "utf8"));
  for (const [path, entry] of Object.entries(lock.packages)) {
    if (path === "") continue;
    try {
      const manifest = JSON.parse(readFileSync(join(here, path, "package.json"), "utf8"));
      if (manifest.version !== entry.version) return false;
    } catch {
      return false;
    }
  }
  return true;
}

if (installed()) {
  console.log("browser test packages are installed");
  process.exit(0);
}
const result = spawnSync(npm, ["ci", "--no-audit", "--no-fund"], { cwd: here, stdio: "inherit" });
process.exit(result.status ?? 1);
