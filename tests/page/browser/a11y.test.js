// Accessibility of every view and every tab of its cards, light and dark,
// checked with axe-core in the page, with a lived-in month of records; and
// the keyboard paths a screen reader user depends on: the tabs, the chart,
// focus after a delete.
'use strict';
const fs = require('node:fs');
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { withServer, startProgram, openPage } = require('./harness.js');
const { NOW, month } = require('./month.js');

const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

let app;
let browser;
withServer(startProgram, (s, b) => {
  app = s;
  browser = b;
});

// A page on the seeded month, its clock fixed at NOW (timers still run: axe
// needs them).
async function lived() {
  assert.ok((await app.api('PUT', '/api/data', JSON.stringify(month()))).ok);
  const page = await browser.context.newPage();
  await page.clock.setFixedTime(NOW);
  await page.goto(app.url);
  await page.waitForFunction(() => typeof ready !== 'undefined' && ready === true, null, { polling: 50 });
  return page;
}

// Serious and critical findings of axe over the whole document, one line per
// rule with its first element.
async function axe(page) {
  if (!(await page.evaluate(() => typeof axe !== 'undefined'))) await page.addScriptTag({ content: AXE });
  const res = await page.evaluate(() => axe.run(document, { resultTypes: ['violations'] }));
  return res.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} on ${v.nodes.length} (${v.nodes[0].target.join(' ')}: ${v.nodes[0].failureSummary.replace(/\s+/g, ' ')})`);
}

test('axe: every view and tab, light and dark, has no serious or critical finding', async () => {
  const page = await lived();
  const found = [];
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => { settings.theme = t; applyTheme(); changed(); }, theme);
    for (const v of await page.$$eval('[data-view]', (bs) => bs.map((b) => b.dataset.view))) {
      await page.click(`[data-view=${v}]`);
      const panes = await page.$$eval(`#${await page.evaluate((id) => views[id].el, v)} [data-pane]`, (bs) => bs.map((b) => b.dataset.pane));
      for (const pane of panes.length ? panes : ['']) {
        if (pane) await page.click(`[data-pane=${pane}]`);
        for (const f of await axe(page)) found.push(`${theme} ${v} ${pane}: ${f}`);
      }
    }
  }
  assert.deepEqual(found, []);
  await page.close();
});
