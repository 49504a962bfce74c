// Prints the licences of the npm packages whose code the built page carries: every package
// the page depends on at run time (package-lock.json's entries not marked dev), and the two
// build tools that emit code of their own into it (Tailwind's base styles, Vite's helpers).
//   node scripts/page-licenses.mjs UI_DIR
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

const ui = process.argv[2];
const lock = JSON.parse(readFileSync(join(ui, "package-lock.json"), "utf8"));
const emittedByTools = new Set(["node_modules/tailwindcss", "node_modules/vite"]);

const parts = [];
for (const [path, entry] of Object.entries(lock.packages).sort(([a], [b]) => a.localeCompare(b))) {
  if (path === "" || (entry.dev && !emittedByTools.has(path))) continue;
  const dir = join(ui, path);
  const name = path.slice(path.lastIndexOf("node_modules/") + "node_modules/".length);
  const files = existsSync(dir) ? readdirSync(dir).filter((f) => /^licen[cs]e/i.test(f)) : [];
  if (files.length === 0) {
    console.error(`page-licenses: ${name} has no licence file in ${dir}`);
    process.exit(1);
  }
  const text = files.map((f) => readFileSync(join(dir, f), "utf8").trim()).join("\n\n");
  parts.push(`--- page: ${name} ${entry.version} (${entry.license ?? "see below"})\n\n${text}\n`);
}
process.stdout.write(parts.join("\n"));
