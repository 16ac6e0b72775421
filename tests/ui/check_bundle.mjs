// Builds the web interface twice (release and test build) into temporary folders and checks what
// the desktop program will embed: the entry page, the 24 font files, the inline faces, the icon,
// and that only the test build exposes the store.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const ui = resolve(process.argv[2] ?? "desktop/ui");
const failures = [];
let passed = 0;
const check = (ok, what) => {
  if (ok) passed++;
  else failures.push(what);
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
};

function build(mode) {
  const out = mkdtempSync(join(tmpdir(), "orvane-ui-"));
  const args = ["vite", "build", "--outDir", out, "--emptyOutDir", "--logLevel", "warn"];
  if (mode) args.push("--mode", mode);
  execFileSync("npx", args, { cwd: ui, stdio: ["ignore", "ignore", "inherit"] });
  return out;
}

const release = build();
const automation = build("automation");
try {
  const html = readFileSync(join(release, "index.html"), "utf8");
  const assets = readdirSync(join(release, "assets"));
  const scripts = assets.filter((f) => f.endsWith(".js"));
  const sheets = assets.filter((f) => f.endsWith(".css"));
  check(scripts.length === 1 && sheets.length === 1, "one script and one style sheet");

  check(/^<!doctype html>/i.test(html), "the page starts with the HTML doctype");
  check(/<html lang="ar" dir="rtl">/.test(html), "the page starts in Arabic, right to left");
  check(/<meta charset="utf-8"/i.test(html), "utf-8");
  check(/<meta name="viewport" content="width=device-width, initial-scale=1"/.test(html), "the viewport");
  check(/<title>ORVANE<\/title>/.test(html), "the title");
  check(html.includes(`<script type="module" crossorigin src="/assets/${scripts[0]}"></script>`), "the module script, cross-origin");
  check(html.includes(`<link rel="stylesheet" crossorigin href="/assets/${sheets[0]}">`), "the style sheet, cross-origin");
  check(/<body>\s*<div id="root"><\/div>\s*<\/body>/.test(html), "the body holds only the empty root");
  check((html.match(/<script/g) ?? []).length === 1, "no inline script");
  const head = html.slice(0, html.indexOf("</head>"));
  check(head.indexOf("<script") < head.indexOf("<link"), "the script comes before the style sheet");

  const fonts = assets.filter((f) => /\.woff2?$/.test(f));
  const families = [
    ...["400", "500", "600"].map((w) => `ibm-plex-sans-latin-${w}-normal`),
    ...["arabic", "latin", "latin-ext"].flatMap((s) => ["400", "500", "600"].map((w) => `ibm-plex-sans-arabic-${s}-${w}-normal`)),
  ];
  check(fonts.length === 24, `24 font files (${fonts.length})`);
  for (const face of families) {
    for (const ext of ["woff2", "woff"]) {
      const named = new RegExp(`^${face}-[A-Za-z0-9_-]{8}\\.${ext}$`);
      check(fonts.filter((f) => named.test(f)).length === 1, `${face} as ${ext.toUpperCase()}`);
    }
  }
  const css = readFileSync(join(release, "assets", sheets[0]), "utf8");
  const inline = css.match(/url\(data:font\/woff2?;base64,/g) ?? [];
  check(inline.length === 6, `the Cyrillic faces travel inside the sheet (${inline.length})`);
  check(!/ibm-plex-sans-(arabic-)?(cyrillic|greek|vietnamese)/.test(css.replace(/data:[^)]*/g, "")), "no other subset is referenced");
  const plexLatin = css.match(/@font-face\{font-family:IBM Plex Sans;[^}]*\}/g) ?? [];
  check(plexLatin.length === 3 && plexLatin.every((f) => !f.includes("unicode-range")), "IBM Plex Sans' Latin faces carry no range");

  const js = readFileSync(join(release, "assets", scripts[0]), "utf8");
  check(!js.includes("__orvaneTest"), "a release bundle has no test hook");
  const autoScript = readdirSync(join(automation, "assets")).find((f) => f.endsWith(".js"));
  check(readFileSync(join(automation, "assets", autoScript), "utf8").includes("__orvaneTest"), "the test build has it");
  check(readdirSync(join(automation, "assets")).filter((f) => f.endsWith(".js")).length === 1, "the test build is one script too");
  check(!js.includes("holiday-photos"), "a release bundle has no specimen page");

  const icon = resolve(ui, "../data/icon.png");
  if (existsSync(icon)) {
    check(existsSync(join(release, "icon.png")), "the program's icon is served as /icon.png");
    check(assets.some((f) => /^128x128@2x-.+\.png$/.test(f)), "and as the logo asset");
  } else {
    check(!existsSync(join(release, "icon.png")), "no icon of our own without the program's");
  }
} finally {
  rmSync(release, { recursive: true, force: true });
  rmSync(automation, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failures.length} failed`);
process.exit(failures.length ? 1 : 0);
