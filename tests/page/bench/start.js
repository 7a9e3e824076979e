// Benchmark: how long the page takes from navigation start until the
// caffeine view shows the day's total, with a year of records (about 2,000
// drinks) in the real program's store, in two measures: until a frame has
// begun with the total in it and the page is laid out for that frame, and
// until the total is painted (its element timing: the main thread's paint of
// that frame, after the chart the page draws in it). Every round opens fresh
// tabs on three references served by a plain local server, then on the
// program's page, and with --page on another version of the page (served at
// "/" by a proxy that hands the rest to the program), so that all see the
// same load of the machine. The references:
//   the floor             a bare page: what any page costs in this browser
//                         on this machine now;
//   the view alone        the program's page with its scripts taken out and
//                         the app area shown: the view's markup and style;
//   the same frame static the page's own DOM in the frame that first shows
//                         the total (its chart drawn), scripts taken out:
//                         what the browser needs to lay out and paint that
//                         very frame with no script. The ratio to it is
//                         what the page's script, its requests and its
//                         records add to the frame the user waits for.
// Prints medians over the rounds (RUNS=n of them, 25 by default) and ratios,
// with --page also the median of the rounds' differences between the two
// versions; and the phases: when the page was parsed, when
// it asked for /api/data and when that answer and /api/info's were in, when
// the total was in the DOM, when that frame began, and the first contentful
// paint.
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

const RUNS = +(process.env.RUNS || 25);
const WARM = 2;
const TAG = 'brovik-start ';

// Runs in the page before its own script: notes when the day's total first
// reads the loaded records and the laid-out frame after it, and reports through the
// console, so nothing of the test driver runs in the page while it starts.
function watchTotal(tag) {
  const report = (o) => console.debug(tag + JSON.stringify(o));
  // When the total (the bare page: its one line) was first painted, on the
  // main thread: its element timing, set as soon as the parser makes it. On
  // the total's parent too, as its text is timed as part of the nearest
  // element laid out as a block (a flex item here).
  let painted = null;
  const waiters = [];
  const paintedThen = (fn) => (painted !== null ? fn(painted) : waiters.push(fn));
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      if (painted !== null || e.identifier !== 'total') continue;
      painted = e.paintTime || e.renderTime;
      for (const fn of waiters.splice(0)) fn(painted);
    }
  }).observe({ type: 'element', buffered: true });
  const tagTotal = new MutationObserver(() => {
    const el = document.getElementById('dayTot') || document.querySelector('body > p');
    if (!el) return;
    el.setAttribute('elementtiming', 'total');
    if (el.parentElement !== document.body) el.parentElement.setAttribute('elementtiming', 'total');
    tagTotal.disconnect();
  });
  tagTotal.observe(document, { subtree: true, childList: true });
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
    // With ?frame: the page as it is in the frame that first shows the total,
    // taken once the chart (drawn by the page's own ResizeObserver in that
    // frame) is in: an observer made after the page's runs after it.
    let frameHTML = null;
    const keepFrame = () => {
      if (location.search !== '?frame') return;
      new ResizeObserver((_, ro) => {
        ro.disconnect();
        frameHTML = '<!doctype html>\n' + document.documentElement.outerHTML;
      }).observe(document.getElementById('chart'));
    };
    const mo = new MutationObserver(() => {
      if (dom !== null || !seen()) return;
      dom = performance.now();
      mo.disconnect();
      keepFrame();
      laidOutFrame((begun, shown) => {
        const data = performance.getEntriesByType('resource').find((e) => e.name.endsWith('/api/data'));
        const info = performance.getEntriesByType('resource').find((e) => e.name.endsWith('/api/info'));
        const nav = performance.getEntriesByType('navigation')[0];
        paintedThen((paint) => setTimeout(() => {
          const fcp = performance.getEntriesByName('first-contentful-paint')[0];
          report({ shown, begun, dom, paint, data: data ? data.startTime : NaN, dataEnd: data ? data.responseEnd : NaN,
            infoEnd: info ? info.responseEnd : NaN, parsed: nav ? nav.domInteractive : NaN,
            bytes: nav ? nav.decodedBodySize : NaN, fcp: fcp ? fcp.startTime : NaN,
            frame: frameHTML || undefined });
        }, 50));
      });
    });
    // From the start, not from DOMContentLoaded: the page may show the total
    // before that event (its records can be in before the parser is done).
    mo.observe(document, { subtree: true, childList: true, characterData: true });
  } else {
    document.addEventListener('DOMContentLoaded', () => laidOutFrame((begun, shown) => paintedThen((paint) => report({ shown, begun, paint }))));
  }
}

// Median of the numbers in `a` (entries a load could not report are null).
const median = (a) => {
  const s = a.filter((v) => typeof v === 'number').sort((x, y) => x - y);
  return s.length ? s[s.length >> 1] : NaN;
};

async function timeLoad(context, url) {
  const page = await context.newPage();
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

// Serves `body` at "/" and hands every other request to the program, as if
// it came from the program's own origin (its guard admits only that): so
// another version of the page is measured through the same path as the
// program's own, one local hop apart (a Playwright route held every request
// of its tab up, the records' answer too).
async function pageProxy(app, body) {
  const target = new URL(app.base);
  const server = http.createServer((q, s) => {
    if (q.url === '/') {
      s.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      return s.end(body);
    }
    const headers = { ...q.headers, host: target.host };
    if (headers.origin) headers.origin = app.base;
    if (headers.referer) headers.referer = app.base + '/';
    const up = http.request({ host: target.hostname, port: target.port, path: q.url, method: q.method, headers }, (r) => {
      s.writeHead(r.statusCode, r.headers);
      r.pipe(s);
    });
    up.on('error', () => s.destroy());
    q.pipe(up);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server;
}

async function main() {
  const app = await startProgram();
  const browser = await launch();
  // The view alone: no script, the app area shown (the page hides it until
  // its records are drawn), the rest as the program serves it.
  const served = await (await fetch(app.base + '/')).text();
  const noScript = (html) => html.replace(/<script>[\s\S]*?<\/script>/g, '');
  const viewAlone = noScript(served).replace('<div id="app" class="starting">', '<div id="app">');
  if (viewAlone === served || /<script/.test(viewAlone)) throw new Error('the page changed: no view-alone reference');
  const refs = { '/bare/view': viewAlone, '/bare/frame': null };
  const bare = http.createServer((q, s) => {
    s.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    if (refs[q.url]) return s.end(refs[q.url]);
    s.end('<!doctype html><html lang="ko"><head><meta charset="utf-8"><title>x</title></head><body><p>0</p></body></html>');
  });
  await new Promise((r) => bare.listen(0, '127.0.0.1', r));
  let proxy = null;
  try {
    const { days, sleeps, naps, n } = yearOfRecords();
    // One drink a minute ago, so today's total is never 0 whatever the hour.
    const now = Date.now();
    const d = new Date(now - 60000 - 5 * 3600000);
    const key = d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
    days[key] = (days[key] || []).concat([{ id: 'now1', t: now - 60000, mg: 123, name: '벤치' }]).sort((a, b) => a.t - b.t);
    const r = await app.api('PUT', '/api/data', JSON.stringify({ days, sleeps, naps }));
    if (!r.ok) throw new Error('PUT ' + r.status);
    // The same frame, static: the page's DOM in the frame that first shows
    // the total (its chart drawn), scripts taken out. What the browser needs
    // to lay out and paint exactly that frame with no script at all.
    const copy = await timeLoad(browser.context, app.base + '/?frame#k=' + app.key);
    if (!copy.frame || !copy.frame.includes('id="dayTot"')) throw new Error('no copy of the first frame');
    refs['/bare/frame'] = noScript(copy.frame);
    if (pageFile) proxy = await pageProxy(app, fs.readFileSync(pageFile));

    const at = (p) => 'http://127.0.0.1:' + bare.address().port + p;
    const loads = { floor: [], view: [], frame: [], mine: [], theirs: [] };
    for (let i = 0; i < RUNS + WARM; i++) {
      const round = {
        floor: await timeLoad(browser.context, at('/bare')),
        view: await timeLoad(browser.context, at('/bare/view')),
        frame: await timeLoad(browser.context, at('/bare/frame')),
        mine: await timeLoad(browser.context, app.url),
        theirs: proxy ? await timeLoad(browser.context, 'http://127.0.0.1:' + proxy.address().port + '/#k=' + app.key) : null,
      };
      if (i < WARM) continue; // the first rounds warm the browser's caches
      for (const k of Object.keys(loads)) if (round[k]) loads[k].push(round[k]);
    }
    const med = (list, k) => median(list.map((x) => x[k]));
    const fl = { shown: med(loads.floor, 'shown'), paint: med(loads.floor, 'paint') };
    const fr = { shown: med(loads.frame, 'shown'), paint: med(loads.frame, 'paint') };
    const ratios = (v, k) => `${(v / fl[k]).toFixed(2)}x the floor, ${(v / fr[k]).toFixed(2)}x the same frame static`;
    const line = (name, list) => {
      const m = (k) => med(list, k);
      console.log(`  ${name.padEnd(22)} navigation -> the day's total laid out in a frame ${m('shown').toFixed(1)} ms` +
        ` (${ratios(m('shown'), 'shown')})`);
      console.log(`  ${''.padEnd(22)} navigation -> the day's total painted ${m('paint').toFixed(1)} ms (${ratios(m('paint'), 'paint')})`);
      console.log(`  ${''.padEnd(22)} [page of ${m('bytes')} bytes parsed ${m('parsed').toFixed(1)} ms;` +
        ` /api/data asked ${m('data').toFixed(1)} ms, answered ${m('dataEnd').toFixed(1)} ms;` +
        ` /api/info answered ${m('infoEnd').toFixed(1)} ms; total in the DOM ${m('dom').toFixed(1)} ms;` +
        ` its frame begun ${m('begun').toFixed(1)} ms; first contentful paint ${m('fcp').toFixed(1)} ms;` +
        ` slowest ${Math.max(...list.map((x) => x.shown)).toFixed(1)} ms]`);
    };
    const ref = (name, list, what) => console.log(`  ${name.padEnd(22)} laid out ${med(list, 'shown').toFixed(1)} ms,` +
      ` painted ${med(list, 'paint').toFixed(1)} ms (${(med(list, 'shown') / fl.shown).toFixed(2)}x the floor): ${what}`);
    console.log(`page start with ${n + 1} drinks over a year, median of ${RUNS} rounds (chromium, headless)`);
    ref('floor', loads.floor, 'a bare page\'s first frame');
    ref('the view alone', loads.view, 'the page\'s markup and style, no script');
    ref('the same frame static', loads.frame, `the page's first frame with the total, as static HTML (${refs['/bare/frame'].length} bytes)`);
    line('this build\'s page', loads.mine);
    if (proxy) {
      line(path.basename(pageFile), loads.theirs);
      // Both in one round share its load of the machine: the median of the
      // rounds' differences is steadier than the difference of the medians.
      const diff = (k) => median(loads.mine.map((x, i) => x[k] - loads.theirs[i][k]));
      console.log(`  this build's page less ${path.basename(pageFile)}, median of the rounds' differences:` +
        ` laid out ${diff('shown').toFixed(1)} ms, painted ${diff('paint').toFixed(1)} ms`);
    }
  } finally {
    bare.close();
    if (proxy) proxy.close();
    await browser.close();
    await app.stop();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
