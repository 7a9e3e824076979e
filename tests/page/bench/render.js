// Benchmark: how long the caffeine and sleep views take to render with a year
// of records (about 2,000 intake entries, 365 nights, naps on about 150 days),
// in chromium against the real program. Prints the median of a full render
// and of one chart redraw on a pointer move, for today and for a past day,
// against their targets (8 ms and 4 ms, half a frame at 60 Hz); for the sleep
// view the median of a full render and of the bedtime plan alone (8 ms); for
// information also a render followed by the layout the browser does before
// painting it; and for the trends view the median of a full render over 30,
// 90 and 365 days (target 16 ms, a frame). Not part of the test run; run it
// by hand:
//   node tests/page/bench/render.js [build-dir]
'use strict';
const path = require('node:path');
if (process.argv[2]) process.env.BROVIK_BUILD = path.resolve(process.argv[2]);
const { startProgram, launch, openPage } = require('../browser/harness.js');
const { yearOfRecords } = require('./records.js');

const RUNS = 200;

async function main() {
  const app = await startProgram();
  const browser = await launch();
  try {
    const { days, sleeps, naps, sessions, n } = yearOfRecords();
    await app.api('PUT', '/api/data', JSON.stringify({ days, sleeps, naps, sessions }));
    const { page } = await openPage(browser.context, app.url);
    const results = await page.evaluate((runs) => {
      const med = (a) => { const s = a.slice().sort((x, y) => x - y); return s[s.length >> 1]; };
      const time = (fn) => {
        for (let i = 0; i < 60; i++) fn();
        const out = [];
        for (let i = 0; i < runs; i++) {
          const t0 = performance.now();
          fn();
          out.push(performance.now() - t0);
        }
        return med(out);
      };
      const r = document.getElementById('chart').getBoundingClientRect();
      let i = 0;
      // A pointer move across the plot, as the chart's own handler gets it.
      const move = () => {
        i = (i + 7) % 400;
        onPointer({ clientX: r.left + 40 + (r.width - 60) * i / 400, clientY: r.top + r.height / 2 });
      };
      const out = {};
      for (const [name, key] of [['today', dayKey(Date.now())], ['past day', shiftKey(dayKey(Date.now()), -40)]]) {
        selectDay(key);
        out[name] = { render: time(redraw), move: time(move), layout: time(() => { redraw(); document.body.offsetHeight; }) };
        // With a drink typed into the form the chart also draws its preview.
        document.getElementById('inMg').value = '150';
        out[name + ', with preview'] = { render: time(redraw), move: time(move), layout: time(() => { redraw(); document.body.offsetHeight; }) };
        document.getElementById('inMg').value = '';
      }
      return out;
    }, RUNS);
    // The sleep view with tonight's plan, once it has been shown and laid out
    // (its chart then knows its width from the layout, as it does in use).
    await page.evaluate(() => setView('sleep'));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    Object.assign(results, await page.evaluate((runs) => {
      const med = (a) => { const s = a.slice().sort((x, y) => x - y); return s[s.length >> 1]; };
      const time = (fn) => {
        for (let i = 0; i < 60; i++) fn();
        const out = [];
        for (let i = 0; i < runs; i++) {
          const t0 = performance.now();
          fn();
          out.push(performance.now() - t0);
        }
        return med(out);
      };
      const out = {};
      for (const [name, key] of [['sleep, today', dayKey(Date.now())], ['sleep, past day', shiftKey(dayKey(Date.now()), -40)]]) {
        selectDay(key);
        out[name] = { render: time(redraw), plan: time(() => computePlan()), layout: time(() => { redraw(); document.body.offsetHeight; }) };
      }
      return out;
    }, RUNS));
    // The trends view, laid out once so that its charts know their width.
    await page.evaluate(() => setView('trend'));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const trends = await page.evaluate((runs) => {
      const med = (a) => { const s = a.slice().sort((x, y) => x - y); return s[s.length >> 1]; };
      const out = {};
      for (const range of [30, 90, 365]) {
        trendState.range = range;
        for (let i = 0; i < 20; i++) redraw();
        const times = [];
        for (let i = 0; i < runs; i++) {
          const t0 = performance.now();
          redraw();
          times.push(performance.now() - t0);
        }
        const t0 = performance.now();
        for (let i = 0; i < 20; i++) { redraw(); document.body.offsetHeight; }
        out[range] = { render: med(times), layout: (performance.now() - t0) / 20 };
      }
      return out;
    }, RUNS);
    console.log(`caffeine view with ${n} entries over a year, median of ${RUNS} runs (chromium, headless)`);
    for (const [name, r] of Object.entries(results)) {
      if (r.plan !== undefined) continue;
      console.log(`  ${name.padEnd(24)} full render ${r.render.toFixed(2)} ms (${(r.render / 8).toFixed(2)} of 8 ms)` +
        `   chart on pointer move ${r.move.toFixed(2)} ms (${(r.move / 4).toFixed(2)} of 4 ms)` +
        `   [render with the browser's layout after it ${r.layout.toFixed(2)} ms]`);
    }
    console.log(`sleep view with ${Object.keys(sleeps).length} nights and ${Object.keys(naps).length} nap days`);
    for (const [name, r] of Object.entries(results)) {
      if (r.plan === undefined) continue;
      console.log(`  ${name.padEnd(24)} full render ${r.render.toFixed(2)} ms (${(r.render / 8).toFixed(2)} of 8 ms)` +
        `   plan ${r.plan.toFixed(2)} ms (${(r.plan / 8).toFixed(2)} of 8 ms)` +
        `   [render with the browser's layout after it ${r.layout.toFixed(2)} ms]`);
    }
    const sessionDays = Object.keys(sessions).length;
    console.log(`trends view with the same year and focus sessions on ${sessionDays} days`);
    for (const [range, r] of Object.entries(trends)) {
      console.log(`  ${(range + ' days').padEnd(24)} full render ${r.render.toFixed(2)} ms (${(r.render / 16).toFixed(2)} of 16 ms)` +
        `   [render with the browser's layout after it ${r.layout.toFixed(2)} ms]`);
    }
    await page.close();
  } finally {
    await browser.close();
    await app.stop();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
