// Loads the page's own .js sections into a fresh VM context, joined the way
// the build joins them into the page's single <script>.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const PAGE_DIR = path.resolve(__dirname, '../../../page');

// `prelude` is script text run before the sections, in the same scope: it
// declares what the loaded sections need from sections left out.
function loadPage(files, { globals = {}, prelude = '' } = {}) {
  const ctx = vm.createContext({
    console,
    setTimeout: (...a) => setTimeout(...a),
    clearTimeout: (t) => clearTimeout(t),
    localStorage: memoryStorage(),
    ...globals,
  });
  const src = files.map((f) => fs.readFileSync(path.join(PAGE_DIR, f), 'utf8')).join('\n');
  vm.runInContext("'use strict';\n" + prelude + '\n' + src, ctx, { filename: 'page:' + files.join('+') });
  // Evaluates an expression in the page's global scope: the names the sections
  // hand on (views.js's header says how) and the prelude's own.
  const ev = (expr) => vm.runInContext(expr, ctx);
  return { ctx, ev };
}

// The script of head.html (the key, the API headers and the early request),
// to be run as a prelude where a test needs them.
function headScript() {
  const html = fs.readFileSync(path.join(PAGE_DIR, 'head.html'), 'utf8');
  return html.slice(html.indexOf('<script>') + 8, html.indexOf('</script>'));
}

function memoryStorage(init = {}) {
  const m = new Map(Object.entries(init));
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => { m.set(k, String(v)); },
    removeItem: (k) => { m.delete(k); },
    key: (i) => [...m.keys()][i] ?? null,
    get length() { return m.size; },
  };
}

module.exports = { loadPage, memoryStorage, headScript, PAGE_DIR };
