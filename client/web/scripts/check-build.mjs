// Checks the built page: the asset set, that the build the window embeds
// holds no demonstration code and reads nothing from its address, the size
// budget of script and stylesheet, and that the CJK subsets cover every CJK
// character of the page's sources. Prints the sizes.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { execFileSync } from "node:child_process";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "..");
const dist = join(web, "..", "dist");
const BUDGET = 100_000;
let failed = false;
const fail = (msg) => {
  console.error(`FAIL: ${msg}`);
  failed = true;
};

const assets = readdirSync(join(dist, "assets")).sort();
// The chunks of the flows loaded on demand, with their stylesheets.
const ON_DEMAND = ["consent", "welcome", "guide", "coach", "firstrun", "trial", "findid", "form", "contacts", "announce-sheet"];
const STYLED = ["consent", "welcome", "guide", "coach", "firstrun", "contacts", "announce-sheet"];
const expected = [
  /^index-[\w-]{8}\.js$/,
  /^index-[\w-]{8}\.css$/,
  /^core-[\w-]{8}\.js$/,
  /^event-[\w-]{8}\.js$/,
  /^window-[\w-]{8}\.js$/,
  ...ON_DEMAND.map((n) => new RegExp(`^${n}-[\\w-]{8}\\.js$`)),
  ...STYLED.map((n) => new RegExp(`^${n}-[\\w-]{8}\\.css$`)),
  /^geist-var-[\w-]{8}\.woff2$/,
  /^tovan-cjk-300-[\w-]{8}\.woff2$/,
  /^tovan-cjk-400-[\w-]{8}\.woff2$/,
  /^tovan-cjk-500-[\w-]{8}\.woff2$/,
  /^tovan-mobile-[\w-]{8}\.png$/,
  /^tovan-team-[\w-]{8}\.png$/,
];
for (const re of expected) if (!assets.some((a) => re.test(a))) fail(`no asset matching ${re}`);
if (assets.length !== expected.length) fail(`expected ${expected.length} assets, found ${assets.length}: ${assets}`);

// The demonstration backend and the address's words belong to the
// demonstration build (client/dist-demo) alone.
for (const a of ["index.html", ...assets.map((a) => `assets/${a}`)].filter((a) => /\.(html|js|css)$/.test(a))) {
  const text = readFileSync(join(dist, a), "utf8");
  if (/mock/i.test(text)) fail(`${a} holds demonstration code`);
  for (const read of text.match(/location\.(hash|search|href|protocol|pathname)/g) ?? []) fail(`${a} reads ${read}`);
}
if (!readdirSync(join(web, "..", "dist-demo", "assets")).some((a) => /^mock-[\w-]{8}\.js$/.test(a)))
  fail("the demonstration build has no demonstration backend");

console.log("built page (bytes):");
console.log(`  index.html ${statSync(join(dist, "index.html")).size}`);
for (const a of assets) console.log(`  assets/${a} ${statSync(join(dist, "assets", a)).size}`);
// The window loads every script and stylesheet at start except the chunks
// of the flows loaded when first drawn. A new chunk counts against the
// budget until it is named in ON_DEMAND.
const onDemand = (a) => ON_DEMAND.some((n) => a.startsWith(`${n}-`));
const entry = assets.find((a) => /^index-.*\.js$/.test(a));
const entryText = readFileSync(join(dist, "assets", entry), "utf8");
for (const a of assets.filter(onDemand))
  if (/\.js$/.test(a) && (entryText.includes(`from"./${a}"`) || entryText.includes(`import"./${a}"`)))
    fail(`${a} is loaded at start`);
const size = (list) => list.reduce((n, a) => n + statSync(join(dist, "assets", a)).size, 0);
const code = assets.filter((a) => /\.(js|css)$/.test(a));
const total = size(code.filter((a) => !onDemand(a)));
console.log(`script + stylesheet loaded at start: ${total} bytes (budget ${BUDGET})`);
console.log(`loaded on demand: ${size(code.filter(onDemand))} bytes`);
if (total > BUDGET) fail(`script and stylesheet loaded at start exceed ${BUDGET} bytes`);

// Every CJK character of the sources must be in every subset.
const RANGES = [
  [0x3000, 0x303f],
  [0x4e00, 0x9fff],
  [0xff00, 0xffef],
];
const isCjk = (cp) => RANGES.some(([lo, hi]) => cp >= lo && cp <= hi);
const chars = new Set();
const walk = (dir) => {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) walk(path);
    else if (/\.(ts|tsx|css|html)$/.test(name))
      for (const ch of readFileSync(path, "utf8")) if (isCjk(ch.codePointAt(0))) chars.add(ch.codePointAt(0));
  }
};
walk(join(web, "src"));
for (const ch of readFileSync(join(web, "index.html"), "utf8")) if (isCjk(ch.codePointAt(0))) chars.add(ch.codePointAt(0));

const cmaps = execFileSync(
  "/usr/bin/python3",
  [
    "-c",
    `import sys,json
from fontTools.ttLib import TTFont
print(json.dumps({p: sorted(TTFont(p).getBestCmap()) for p in sys.argv[1:]}))`,
    ...["300", "400", "500"].map((w) => join(web, "src", "fonts", `tovan-cjk-${w}.woff2`)),
  ],
  { encoding: "utf8" },
);
for (const [path, covered] of Object.entries(JSON.parse(cmaps))) {
  const have = new Set(covered);
  const missing = [...chars].filter((cp) => !have.has(cp)).map((cp) => String.fromCodePoint(cp));
  if (missing.length) fail(`${path} lacks ${missing.join("")}: run scripts/cut-cjk.py`);
}
console.log(`CJK coverage: ${chars.size} characters of the sources in all three subsets`);
if (failed) process.exit(1);
