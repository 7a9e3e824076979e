// Screenshots of the sleep view with a month of nights, naps and drinks, in
// both themes, at 960x600, 600 and 400 px wide, with each tab of the right card
// (tests/page/artifacts/, not committed). Also checks that no figure is cut
// off and that the wake tiles and the statistics stay in their columns.
'use strict';
const path = require('node:path');
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, launch, ARTIFACTS, useServer } = require('./harness.js');
const fs = require('node:fs');

const env = useServer(startProgram, { browser: false });

const { NOW, month } = require('./month.js');

test('sleep view screenshots: light and dark, 960x600, 600 and 400 px wide', async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  assert.ok((await env.app.api('PUT', '/api/data', JSON.stringify(month()))).ok);
  const browser = await launch();
  try {
    const page = await browser.context.newPage();
    await page.clock.install({ time: NOW - 1000 });
    await page.clock.pauseAt(NOW);
    await page.goto(env.app.url);
    await page.waitForFunction(() => typeof registry !== 'undefined' && registry.ready === true, null, { polling: 50 });
    await page.click('[data-view=sleep]');
    for (const [w, h] of [[960, 600], [600, 1400], [400, 1700]]) {
      await page.setViewportSize({ width: w, height: h });
      for (const theme of ['light', 'dark']) {
        await page.evaluate((t) => { doc.settings.theme = t; applyTheme(); changed(); }, theme);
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
