// Benchmark: how long the page takes from navigation start until the
// caffeine view shows the day's total, with a year of records (about 2,000
// drinks) in the real program's store: until a frame has begun with the
// total in it and the page is laid out for that frame. Every round opens fresh tabs: one on a
// bare page from a plain local server (the floor: what any page costs in this
// browser on this machine now), one on the program's page, and with --page
// one on another version of the page (served at "/" in place of the
// program's own, the program still answering the API), so that both versions
// see the same load of the machine (the route holds every request of that
// tab up a little, so its API answers come somewhat later). Prints medians as ratios to the floor
// (target 1.5x); also the phases: when the page was parsed, when it asked for
// /api/data and when that answer and /api/info's were in, when the total was
// in the DOM, when that frame began, and the first contentful paint. A second reference, the view
// alone, is the program's page with its scripts taken out and the app area
// shown, served like the floor: what this browser needs before it draws the
// caffeine view's markup and style, with no script at all.
// Not part of the test run; run it by hand:
//   node tests/page/bench/start.js [build-dir] [--page other-index.html]
'use strict';
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const args = process.argv.slice(2);
const pageAt = args.indexOf('--page');
const pageFile = pageAt >= 0 ? path.resolve(args.splice(pageAt, 2)[1]) : null;
if (args[0]) process.env.BROVIK_BUILD = path.resolve(args[0]);
const { startProgram, launch } = require('../browser/harness.js');
const { yearOfRecords } = require('./records.js');

const RUNS = 25;
const WARM = 2;
const TARGET_RATIO = 1.5; // of the floor
const TAG = 'brovik-start ';

// Runs in the page before its own script: notes when the day's total first
// reads the loaded records and the laid-out frame after it, and reports through the
// console, so nothing of the test driver runs in the page while it starts.
function watchTotal(tag) {
  const report = (o) => console.debug(tag + JSON.stringify(o));
  // The next frame, once it has begun and the page is laid out for it: the
  // layout is asked for at once, as the frame would do it next. The frame's
  // start alone would not compare: a page whose parser finishes first is
  // laid out then, before the frame, and one whose frame comes first in it.
  const laidOutFrame = (then) => requestAnimationFrame(() => {
    const begun = performance.now();
    document.documentElement.getBoundingClientRect();
    then(begun, performance.now());
  });
  if (!location.pathname.startsWith('/bare')) {
    const seen = () => {
      const el = document.getElementById('dayTot');
      // `registry` holds the shown day since the sections have scopes of their
      // own; a page built before that (--page) has `ready` and `selDay` as such
      // (and a `registry` that is the list of its sections).
      const reg = typeof registry !== 'undefined' && 'selDay' in registry ? registry
        : typeof ready !== 'undefined' ? { ready, selDay } : null;
      if (!el || !reg || !reg.ready) return false;
      const want = String(dayTotal(reg.selDay));
      return want !== '0' && el.textContent === want;
    };
    let dom = null;
    const mo = new MutationObserver(() => {
      if (dom !== null || !seen()) return;
      dom = performance.now();
      mo.disconnect();
      laidOutFrame((begun, shown) => {
        const data = performance.getEntriesByType('resource').find((e) => e.name.endsWith('/api/data'));
        const info = performance.getEntriesByType('resource').find((e) => e.name.endsWith('/api/info'));
        const nav = performance.getEntriesByType('navigation')[0];
        setTimeout(() => {
          const fcp = performance.getEntriesByName('first-contentful-paint')[0];
          report({ shown, begun, dom, data: data ? data.startTime : NaN, dataEnd: data ? data.responseEnd : NaN,
            infoEnd: info ? info.responseEnd : NaN, parsed: nav ? nav.domInteractive : NaN,
            bytes: nav ? nav.decodedBodySize : NaN, fcp: fcp ? fcp.startTime : NaN });
        }, 50);
      });
    });
    // From the start, not from DOMContentLoaded: the page may show the total
    // before that event (its records can be in before the parser is done).
    mo.observe(document, { subtree: true, childList: true, characterData: true });
  } else {
    document.addEventListener('DOMContentLoaded', () => laidOutFrame((begun, shown) => report({ shown, begun })));
  }
}

// Median of the numbers in `a` (entries a load could not report are null).
const median = (a) => {
  const s = a.filter((v) => typeof v === 'number').sort((x, y) => x - y);
  return s.length ? s[s.length >> 1] : NaN;
};

async function timeLoad(context, url, route) {
  const page = await context.newPage();
  // Requests carry no fragment, so the route is matched without the key's.
  if (route) {
    const want = new URL(url);
    await page.route((u) => u.pathname === want.pathname && u.search === want.search, route);
  }
  await page.addInitScript(watchTotal, TAG);
  try {
    return await new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('no start report from ' + url)), 10000);
      page.on('console', (m) => {
        if (!m.text().startsWith(TAG)) return;
        clearTimeout(t);
        resolve(JSON.parse(m.text().slice(TAG.length)));
      });
      page.goto(url).catch(reject);
    });
  } finally {
    await page.close();
  }
}

async function main() {
  const app = await startProgram();
  const browser = await launch();
  // The view alone: no script, the app area shown (the page hides it until
  // its records are drawn), the rest as the program serves it.
  const served = await (await fetch(app.base + '/')).text();
  const viewAlone = served.replace(/<script>[\s\S]*?<\/script>/g, '').replace('<div id="app" class="starting">', '<div id="app">');
  if (viewAlone === served || /<script/.test(viewAlone)) throw new Error('the page changed: no view-alone reference');
  const bare = http.createServer((q, s) => {
    s.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    if (q.url === '/bare/view') return s.end(viewAlone);
    s.end('<!doctype html><html lang="ko"><head><meta charset="utf-8"><title>x</title></head><body><p>0</p></body></html>');
  });
  await new Promise((r) => bare.listen(0, '127.0.0.1', r));
  try {
    const { days, sleeps, naps, n } = yearOfRecords();
    // One drink a minute ago, so today's total is never 0 whatever the hour.
    const now = Date.now();
    const d = new Date(now - 60000 - 5 * 3600000);
    const key = d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
    days[key] = (days[key] || []).concat([{ id: 'now1', t: now - 60000, mg: 123, name: '벤치' }]).sort((a, b) => a.t - b.t);
    const r = await app.api('PUT', '/api/data', JSON.stringify({ days, sleeps, naps }));
    if (!r.ok) throw new Error('PUT ' + r.status);
    const other = pageFile ? fs.readFileSync(pageFile) : null;
    const otherRoute = (rt) => rt.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: other });
    const otherUrl = app.base + '/?other#k=' + app.key;

    const floor = [];
    const view = [];
    const mine = [];
    const theirs = [];
    for (let i = 0; i < RUNS + WARM; i++) {
      const f = await timeLoad(browser.context, 'http://127.0.0.1:' + bare.address().port + '/bare', null);
      const v = await timeLoad(browser.context, 'http://127.0.0.1:' + bare.address().port + '/bare/view', null);
      const m = await timeLoad(browser.context, app.url, null);
      const o = other ? await timeLoad(browser.context, otherUrl, otherRoute) : null;
      if (i < WARM) continue; // the first rounds warm the browser's caches
      floor.push(f.shown);
      view.push(v.shown);
      mine.push(m);
      if (o) theirs.push(o);
    }
    const fl = median(floor);
    const vw = median(view);
    const line = (name, loads) => {
      const m = (k) => median(loads.map((x) => x[k]));
      const shown = m('shown');
      console.log(`  ${name.padEnd(22)} navigation -> the day's total laid out in a frame ${shown.toFixed(1)} ms` +
        ` (${(shown / fl).toFixed(2)}x the floor; target ${TARGET_RATIO}x; ${(shown / vw).toFixed(2)}x the view alone)`);
      console.log(`  ${''.padEnd(22)} [page of ${m('bytes')} bytes parsed ${m('parsed').toFixed(1)} ms;` +
        ` /api/data asked ${m('data').toFixed(1)} ms, answered ${m('dataEnd').toFixed(1)} ms;` +
        ` /api/info answered ${m('infoEnd').toFixed(1)} ms; total in the DOM ${m('dom').toFixed(1)} ms;` +
        ` its frame begun ${m('begun').toFixed(1)} ms; first contentful paint ${m('fcp').toFixed(1)} ms;` +
        ` slowest ${Math.max(...loads.map((x) => x.shown)).toFixed(1)} ms]`);
    };
    console.log(`page start with ${n + 1} drinks over a year, median of ${RUNS} rounds (chromium, headless);` +
      ` floor (a bare page's first frame) ${fl.toFixed(1)} ms`);
    console.log(`  ${'the view alone'.padEnd(22)} its first frame ${vw.toFixed(1)} ms (${(vw / fl).toFixed(2)}x the floor:` +
      ' the view\'s markup and style, no script)');
    line('this build\'s page', mine);
    if (other) line(path.basename(pageFile), theirs);
  } finally {
    bare.close();
    await browser.close();
    await app.stop();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
