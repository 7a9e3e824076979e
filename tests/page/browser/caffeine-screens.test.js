// Screenshots of the caffeine view with a few drinks logged, in both themes,
// wide and narrow, with each tab of the right card (tests/page/artifacts/,
// not committed). Also checks that no text in the view is cut off where it
// is not meant to be and that the readouts stay in their columns.
'use strict';
const path = require('node:path');
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { withServer, startProgram, openPage, ARTIFACTS } = require('./harness.js');

let app;
let browser;
withServer(startProgram, (s, b) => {
  app = s;
  browser = b;
});

test('caffeine view screenshots: light and dark, 960x600 and 700 px wide', async () => {
  const { page } = await openPage(browser.context, app.url);
  // Three drinks on the day before yesterday, one today an hour ago.
  await page.evaluate(() => {
    const k = shiftKey(dayKey(Date.now()), -2);
    addAt(at(k, 8, 40), 150, '아메리카노 2샷');
    addAt(at(k, 13, 10), 75, '에스프레소 1샷');
    addAt(at(k, 16, 30), 190, '콜드브루');
    addAt(Date.now() - 3600000, 100, '에너지 355ml');
    selectDay(k);
    $('inMg').value = '80';
    $('inTime').value = '20:00';
    redraw();
  });
  for (const [w, h] of [[960, 600], [700, 1000]]) {
    await page.setViewportSize({ width: w, height: h });
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => { settings.theme = t; applyTheme(); redraw(); }, theme);
      await page.waitForTimeout(300);
      const box = await page.locator('#chart').boundingBox();
      await page.mouse.move(box.x + box.width * 0.3, box.y + box.height * 0.4);
      const bad = await page.evaluate(() => {
        const out = [];
        const cols = [...document.querySelectorAll('.readouts > div')].map((d) => d.getBoundingClientRect());
        for (let i = 1; i < cols.length; i++) if (cols[i].left < cols[i - 1].right - 0.5) out.push('readout columns overlap');
        // Whole texts that must fit: facts' values, the chip, the intake line, tab labels.
        for (const el of document.querySelectorAll('#vCaf .fact .v, #chip, .intake > span, #vCaf .tabs button, #addBtn, .preset .pm')) {
          if (el.scrollWidth > el.clientWidth + 1) out.push('cut: ' + (el.id || el.className) + ' ' + el.textContent);
        }
        return out;
      });
      assert.deepEqual(bad, [], `${w}px ${theme}`);
      await page.screenshot({ path: path.join(ARTIFACTS, `caf-${theme}-${w}.png`), fullPage: w < 760 });
    }
  }
  // The other tabs, wide, in light.
  await page.setViewportSize({ width: 960, height: 600 });
  await page.evaluate(() => { settings.theme = 'light'; applyTheme(); redraw(); });
  for (const pane of ['pLog', 'pWeek', 'pSet']) {
    await page.click(`[data-pane=${pane}]`);
    await page.screenshot({ path: path.join(ARTIFACTS, `caf-${pane}-960.png`) });
  }
  // The popover, over the chart.
  await page.click('[data-pane=pAdd]');
  const box = await page.locator('#chart').boundingBox();
  await page.mouse.click(box.x + box.width * 0.45, box.y + box.height * 0.5);
  await page.hover('#popChips .pchip >> nth=1');
  await page.screenshot({ path: path.join(ARTIFACTS, 'caf-pop-960.png') });
  await page.close();
});
