// Screenshots of the sleep view with a month of nights, naps and drinks, in
// both themes, at 960x600, 600 and 400 px wide, with each tab of the right card
// (tests/page/artifacts/, not committed). Also checks that no figure is cut
// off and that the wake tiles and the statistics stay in their columns.
'use strict';
const path = require('node:path');
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, launch, ARTIFACTS } = require('./harness.js');
const fs = require('node:fs');

let app;
before(async () => { app = await startProgram(); });
after(async () => { if (app) await app.stop(); });

const MIN = 60000;
const NOW = new Date(2024, 5, 12, 21, 30).getTime(); // Wednesday evening

// Thirty nights before NOW, seeded: bedtimes 22:40 to 01:20, six to nine hours,
// most mornings rated; naps on about a third of the days; one to three drinks
// a day, on some days late enough to keep caffeine over the sleep line at bedtime.
function month() {
  let seed = 4242;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const key = (d) => d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
  const day = (back, h, m) => new Date(2024, 5, 12 - back, h, m);
  const sleeps = {};
  const naps = {};
  const days = {};
  const drinks = [['아메리카노 2샷', 150], ['에스프레소 1샷', 75], ['콜드브루', 190], ['녹차', 30], ['캔커피', 80]];
  let id = 0;
  for (let back = 30; back >= 0; back--) {
    if (back > 0 && rnd() > 0.1) {
      const bed = day(back, 22, 40).getTime() + Math.floor(rnd() * 160) * MIN - 24 * 60 * MIN;
      const wake = bed + (360 + Math.floor(rnd() * 180)) * MIN;
      sleeps[key(new Date(wake))] = { bed, wake, rating: rnd() < 0.15 ? 0 : 1 + Math.floor(rnd() * 5) };
    }
    const list = [];
    for (let i = 0, n = 1 + Math.floor(rnd() * 3); i < n; i++) {
      // Morning and early afternoon, and on some days one late in the day.
      const late = i === 0 && rnd() < 0.3;
      const t = day(back, late ? 17 + Math.floor(rnd() * 3) : 8 + Math.floor(rnd() * 6), Math.floor(rnd() * 60)).getTime();
      if (t > NOW) continue;
      const [name, mg] = drinks[Math.floor(rnd() * drinks.length)];
      list.push({ id: 'd' + id++, t, mg, name });
    }
    list.sort((a, b) => a.t - b.t);
    if (list.length) days[key(day(back, 12, 0))] = list;
    if (rnd() < 0.35 && back > 0) {
      const s = day(back, 12 + Math.floor(rnd() * 5), Math.floor(rnd() * 60)).getTime();
      naps[key(day(back, 12, 0))] = [{ id: 'n' + id++, start: s, end: s + (15 + Math.floor(rnd() * 60)) * MIN }];
    }
  }
  // Today: a nap after lunch and an afternoon coffee.
  const s = day(0, 14, 10).getTime();
  naps['2024-06-12'] = [{ id: 'n' + id++, start: s, end: s + 25 * MIN }];
  days['2024-06-12'] = (days['2024-06-12'] || []).concat([{ id: 'd' + id++, t: day(0, 17, 40).getTime(), mg: 150, name: '아메리카노 2샷' }]);
  return { sleeps, naps, days };
}

test('sleep view screenshots: light and dark, 960x600, 600 and 400 px wide', async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  assert.ok((await app.api('PUT', '/api/data', JSON.stringify(month()))).ok);
  const browser = await launch();
  try {
    const page = await browser.context.newPage();
    await page.clock.install({ time: NOW - 1000 });
    await page.clock.pauseAt(NOW);
    await page.goto(app.url);
    await page.waitForFunction(() => typeof ready !== 'undefined' && ready === true, null, { polling: 50 });
    await page.click('[data-view=sleep]');
    for (const [w, h] of [[960, 600], [600, 1400], [400, 1700]]) {
      await page.setViewportSize({ width: w, height: h });
      for (const theme of ['light', 'dark']) {
        await page.evaluate((t) => { settings.theme = t; applyTheme(); changed(); }, theme);
        for (const pane of ['sAdd', 'sNap', 'sList']) {
          await page.click(`[data-pane=${pane}]`);
          const bad = await page.evaluate(() => {
            const out = [];
            const cut = (el) => el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1;
            for (const el of document.querySelectorAll('#vSleep .fact .v, #vSleep .fact .cap, .wtile .wt, .wtile .ws, .bfig .bv, ' +
              '#sleepNowBtn, #vSleep .tabs button, #rating button, #napDurs button, .nap-btns .btn, #sLog li > span, .napt td')) {
              if (el.getClientRects().length && cut(el)) out.push('cut: ' + (el.id || el.className) + ' ' + el.textContent);
            }
            const rowOverlap = (sel) => {
              const r = [...document.querySelectorAll(sel)].filter((e) => e.getClientRects().length).map((e) => e.getBoundingClientRect());
              for (let i = 1; i < r.length; i++) {
                if (Math.abs(r[i].top - r[i - 1].top) < 1 && r[i].left < r[i - 1].right - 0.5) out.push('overlap in ' + sel);
              }
            };
            rowOverlap('#wakeOpts .wtile');
            rowOverlap('.stats .fact');
            rowOverlap('.plan-row > *');
            rowOverlap('.bfigs .bfig');
            if (document.documentElement.scrollWidth > innerWidth) out.push('the page scrolls sideways');
            return out;
          });
          assert.deepEqual(bad, [], `${w}px ${theme} ${pane}`);
          if (pane === 'sAdd' || theme === 'light') {
            await page.screenshot({ path: path.join(ARTIFACTS, `sleep-${pane}-${theme}-${w}.png`), fullPage: w < 760 });
          }
        }
        await page.click('[data-pane=sAdd]');
      }
    }
  } finally {
    await browser.close();
  }
});
