// Accessibility of every view and every tab of its cards, light and dark,
// checked with axe-core in the page, with a lived-in month of records; and
// the keyboard paths a screen reader user depends on: the tabs, the chart,
// focus after a delete.
'use strict';
const fs = require('node:fs');
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, openPage, useServer } = require('./harness.js');
const { NOW, month } = require('./month.js');

const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const env = useServer(startProgram);

// A page on the seeded month, its clock fixed at NOW (timers still run: axe
// needs them).
async function lived() {
  assert.ok((await env.app.api('PUT', '/api/data', JSON.stringify(month()))).ok);
  const page = await env.browser.context.newPage();
  await page.clock.setFixedTime(NOW);
  await page.goto(env.app.url);
  await page.waitForFunction(() => typeof registry !== 'undefined' && registry.ready === true, null, { polling: 50 });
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
    await page.evaluate((t) => { doc.settings.theme = t; applyTheme(); changed(); }, theme);
    for (const v of await page.$$eval('[data-view]', (bs) => bs.map((b) => b.dataset.view))) {
      await page.click(`[data-view=${v}]`);
      const panes = await page.$$eval(`#${await page.getAttribute(`#viewTabs [data-view=${v}]`, 'aria-controls')} [data-pane]`, (bs) => bs.map((b) => b.dataset.pane));
      for (const pane of panes.length ? panes : ['']) {
        if (pane) await page.click(`[data-pane=${pane}]`);
        for (const f of await axe(page)) found.push(`${theme} ${v} ${pane}: ${f}`);
      }
    }
    // The chart's popover and the notice of unsaved changes.
    await page.click('[data-view=caf]');
    await page.focus('#chart');
    await page.keyboard.press('Enter');
    await page.evaluate(() => showUnsaved(true));
    for (const f of await axe(page)) found.push(`${theme} popover and notice: ${f}`);
    await page.keyboard.press('Escape');
    await page.evaluate(() => showUnsaved(false));
  }
  assert.deepEqual(found, []);
  await page.close();
});

test('each view has one h1, and tab panels are tied to their tabs', async () => {
  const page = await lived();
  for (const v of ['caf', 'sleep', 'timer', 'trend']) {
    await page.click(`[data-view=${v}]`);
    const h1 = await page.$$eval('h1', (hs) => hs.filter((h) => h.closest('[hidden]') === null).map((h) => h.textContent));
    assert.equal(h1.length, 1, `${v}: ${h1}`);
  }
  const broken = await page.$$eval('[role=tab]', (ts) => ts.filter((t) => {
    const panel = document.getElementById(t.getAttribute('aria-controls'));
    return !panel || panel.getAttribute('role') !== 'tabpanel' || panel.getAttribute('aria-labelledby') !== t.id;
  }).map((t) => t.textContent));
  assert.deepEqual(broken, []);
  await page.close();
});

test('tabs by keyboard: one Tab stop per tab list, arrows, Home and End move and show', async () => {
  const page = await lived();
  const focused = () => page.evaluate(() => document.activeElement.textContent);
  const shown = () => page.evaluate(() => [registry.view, [...document.querySelectorAll('#vCaf .pane')].filter((p) => !p.hidden).map((p) => p.id)]);
  // The view switch: only the selected tab is in the Tab order.
  assert.deepEqual(await page.$$eval('#viewTabs [role=tab]', (ts) => ts.map((t) => t.tabIndex)), [0, -1, -1, -1]);
  await page.focus('#viewTabs [aria-selected=true]');
  await page.keyboard.press('ArrowRight');
  assert.equal(await focused(), '수면');
  assert.equal((await shown())[0], 'sleep');
  await page.keyboard.press('End');
  assert.equal((await shown())[0], 'trend');
  await page.keyboard.press('ArrowRight'); // wraps
  assert.equal((await shown())[0], 'caf');
  await page.keyboard.press('ArrowLeft');
  assert.equal((await shown())[0], 'trend');
  await page.keyboard.press('Home');
  assert.equal((await shown())[0], 'caf');
  // Tab leaves the view switch at once; the card's tab list is one stop too.
  await page.focus('#vCaf [data-pane=pAdd]');
  await page.keyboard.press('ArrowLeft');
  assert.deepEqual(await shown(), ['caf', ['pSet']]);
  assert.deepEqual(await page.$$eval('#vCaf [role=tab]', (ts) => ts.map((t) => t.tabIndex)), [-1, -1, -1, 0]);
  await page.keyboard.press('Shift+Tab');
  assert.notEqual(await page.evaluate(() => document.activeElement.getAttribute('role')), 'tab');
  await page.close();
});

test('the chart by keyboard: arrows move the readout, Enter adds at its time', async () => {
  const page = await lived();
  await page.click('[data-view=caf]');
  await page.click('#prevDay');
  const start = await page.evaluate(() => dayStart(registry.selDay));
  await page.focus('#chart');
  await page.keyboard.press('Home');
  for (let i = 0; i < 4; i++) await page.keyboard.press('PageUp');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => chartState.hoverT), start + (4 * 60 + 15) * 60000);
  assert.match(await page.getAttribute('#chart', 'aria-valuetext'), /^09:15 \d+mg$/);
  await page.keyboard.press('Enter');
  assert.equal(await page.textContent('#popTime'), '09:15');
  // The popover takes the focus in a task of its own, after the key's events.
  await page.waitForFunction(() => document.activeElement.id === 'popMg');
  await page.keyboard.type('55');
  await page.keyboard.press('Enter');
  await page.waitForFunction((t) => (doc.days[registry.selDay] || []).some((e) => e.t === t && e.mg === 55), start + 255 * 60000);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'chart', 'the focus goes back to the chart');
  await page.close();
});

test('deleting a row keeps the focus in the list', async () => {
  const page = await lived();
  await page.click('[data-view=caf]');
  await page.click('#prevDay');
  await page.click('[data-pane=pLog]');
  const n = await page.$$eval('#logList button.del', (b) => b.length);
  assert.ok(n >= 2, 'the seeded day has two drinks or more');
  await page.focus('#logList li:first-child button.del');
  for (let left = n - 1; left >= 0; left--) {
    await page.keyboard.press('Enter');
    assert.equal(await page.$$eval('#logList li', (l) => l.length), left);
    assert.equal(await page.evaluate(() => document.getElementById('logList').contains(document.activeElement)), true, `${left} left`);
  }
  await page.close();
});

test('an edit saved or left by keyboard puts the focus back on its row\'s edit button', async () => {
  const page = await lived();
  await page.click('[data-view=caf]');
  await page.click('[data-pane=pLog]');
  const key = await page.getAttribute('#logList li:first-child button.edit', 'data-key');
  const focused = () => page.evaluate(() => document.activeElement.dataset.key || document.activeElement.tagName);
  for (const [how, keys] of [['saved with Enter', ['Enter']], ['left with Escape', ['Escape']]]) {
    await page.focus(`button.edit[data-key="${key}"]`);
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.name), 'time', `${how}: the form takes the focus`);
    for (const k of keys) await page.keyboard.press(k);
    assert.equal(await page.locator('.row-edit').count(), 0, how);
    assert.equal(await focused(), key, how);
  }
  await page.close();
});
