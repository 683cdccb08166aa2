// The web application's layering, checked on the files themselves:
//
//   node tests/e2e/web_layers.test.mjs [web/static folder]
//
// The shell imports no module file (its page table, shell/registry.js, loads pages lazily with
// import()), and a module imports another module's code only through files of the shell, or
// through the assistant's seam (modules/assistant/ask.js), the one module file shared by all. Each
// rule is first shown to catch a deliberate breach in a small made-up tree, then run on the
// real one.
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const kStatic = path.resolve(
  process.argv[2] || path.join(path.dirname(fileURLToPath(import.meta.url)), '../../web/static'),
);
const kPageTable = 'shell/registry.js';
const kSharedSeam = 'modules/assistant/ask.js';

// Every import of a file: static (`from '...'`, bare `import '...'`) and dynamic (`import('...')`).
export function importsOf(text) {
  const out = [];
  const stat =
    /(?:^|[\s;])(?:import|export)\s[^'"`;]*?from\s*['"]([^'"]+)['"]|(?:^|[\s;])import\s*['"]([^'"]+)['"]/gm;
  const dyn = /\bimport\(\s*['"]([^'"]+)['"]\s*\)/g;
  for (const m of text.matchAll(stat)) out.push({ spec: m[1] || m[2], dynamic: false });
  for (const m of text.matchAll(dyn)) out.push({ spec: m[1], dynamic: true });
  return out;
}

// The file an import names, relative to the static folder ('' for packages such as preact).
function target(file, spec) {
  if (spec.startsWith('/static/')) return spec.slice('/static/'.length);
  if (spec.startsWith('./') || spec.startsWith('../'))
    return path.posix.normalize(path.posix.join(path.posix.dirname(file), spec));
  return '';
}

const moduleOf = (p) => (p.startsWith('modules/') ? p.split('/')[1] : null);

// Breaches of the two rules in files: {relative path: text}.
export function breaches(files) {
  const found = [];
  for (const [file, text] of Object.entries(files)) {
    for (const { spec, dynamic } of importsOf(text)) {
      const to = target(file, spec);
      if (!to.startsWith('modules/')) continue;
      if (file.startsWith('shell/')) {
        if (!(dynamic && file === kPageTable))
          found.push(`${file} imports the module file ${spec}; only the page table may, lazily`);
        continue;
      }
      const from = moduleOf(file);
      if (from && moduleOf(to) !== from && to !== kSharedSeam)
        found.push(`${file} (module ${from}) imports ${spec} of module ${moduleOf(to)}`);
    }
  }
  return found;
}

function tree(dir, base = dir, out = {}) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) {
      if (e.name !== 'vendor') tree(p, base, out);
    } else if (e.name.endsWith('.js')) {
      out[path.relative(base, p).split(path.sep).join('/')] = readFileSync(p, 'utf8');
    }
  }
  return out;
}

function fail(message) {
  console.error(`FAIL: ${message}`);
  process.exit(1);
}

// The rules catch what they are for, and let through what they allow.
const made = {
  'shell/app.js': "import { Board } from '/static/modules/overview/board.js';",
  'shell/registry.js':
    "export const pages = [{ load: () => import('/static/modules/a/index.js') }];",
  'shell/ui.js': "import { html } from './html.js';",
  'modules/a/index.js':
    "import { x } from '/static/modules/b/model.js';\nimport { y } from './y.js';",
  'modules/a/y.js': "import { html } from '/static/shell/html.js';",
  'modules/b/index.js': "import { z } from '../a/y.js';",
  'modules/c/index.js': "import { assistantAsk } from '/static/modules/assistant/ask.js';",
  'modules/d/index.js': "import { Chat } from '/static/modules/assistant/index.js';",
};
const caught = breaches(made);
const want = ['shell/app.js', 'modules/a/index.js', 'modules/b/index.js', 'modules/d/index.js'];
if (caught.length !== want.length || !want.every((f) => caught.some((c) => c.startsWith(f))))
  fail(`the rules do not catch the made-up breaches as they should:\n  ${caught.join('\n  ')}`);

const real = tree(kStatic);
if (Object.keys(real).length === 0) fail(`no scripts under ${kStatic}`);
const found = breaches(real);
if (found.length > 0) fail(`the web application's layers are crossed:\n  ${found.join('\n  ')}`);
// The page's importmap is JSON (one stray comma or a lost one leaves every page blank), and each
// entry names a script that exists, with the build's version.
const page = readFileSync(path.join(kStatic, '..', 'index.html'), 'utf8');
const mapText = (page.match(/<script type="importmap">([\s\S]*?)<\/script>/) || [])[1];
if (!mapText) fail('web/index.html has no importmap');
let imports;
try {
  ({ imports } = JSON.parse(mapText));
} catch (err) {
  fail(`the importmap of web/index.html is not JSON: ${err.message}`);
}
const keys = [...mapText.matchAll(/^\s*"([^"]+)"\s*:/gm)]
  .map((m) => m[1])
  .filter((k) => k !== 'imports');
const twice = keys.filter((k, i) => keys.indexOf(k) !== i);
if (twice.length > 0) fail(`the importmap names ${twice.join(', ')} more than once`);
for (const [spec, url] of Object.entries(imports)) {
  if (!spec.startsWith('/static/')) continue;
  if (url !== `${spec}?v=__VL_BUILD__`) fail(`the importmap maps ${spec} to ${url}`);
  if (!(spec.slice('/static/'.length) in real) && !spec.endsWith('.css'))
    fail(`the importmap names ${spec}, which does not exist`);
}
console.log(`PASS: web layers (${Object.keys(real).length} scripts)`);
