// Screenshots of the caffeine view with drinks logged, in both themes, from a
// wide window down to 360 px (tests/page/artifacts/, not committed), with the
// checks a person would make looking at them: nothing scrolls sideways, the
// day label and the readouts are whole, the chart's amount labels neither
// touch each other nor the axis values, the toast uses the window's width,
// the tray switch stands out from its card and the popover's names differ.
'use strict';
const path = require('node:path');
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, openPage, ARTIFACTS, useServer } = require('./harness.js');

const env = useServer(startProgram);

const WIDTHS = [[1280, 720], [960, 600], [800, 600], [600, 900], [400, 900], [360, 900]];

// What a look at the page would show as wrong, as a list of texts.
function faultsOnScreen() {
  const out = [];
  const W = document.documentElement.clientWidth;
  if (document.documentElement.scrollWidth > W) out.push('scrolls sideways by ' + (document.documentElement.scrollWidth - W));
  const hdr = document.querySelector('.hdr').getBoundingClientRect();
  for (const c of document.querySelector('.hdr').children) {
    const r = c.getBoundingClientRect();
    if (r.width && (r.right > hdr.right + 0.5 || r.left < hdr.left - 0.5)) out.push('header item outside: ' + (c.id || c.className));
  }
  const cols = [...document.querySelectorAll('.readouts > div')].map((d) => d.getBoundingClientRect());
  for (let i = 1; i < cols.length; i++) if (cols[i].left < cols[i - 1].right - 0.5) out.push('readout columns overlap');
  // Whole texts that must fit: the day, facts' values and their lines, the chip, the intake line, tab labels.
  for (const el of document.querySelectorAll('#dayLbl, #vCaf .fact .v, #vCaf .fact .cap, #chip, .intake > span, #vCaf .tabs button, #addBtn, .preset .pm')) {
    if (el.scrollWidth > el.clientWidth + 1) out.push('cut: ' + (el.id || el.className) + ' ' + el.textContent);
  }
  // Chart labels: amounts must not touch one another or an axis value.
  const box = (t) => t.getBBox();
  const lbls = [...document.querySelectorAll('#chart .c-tick-lbl')].map((t) => [t.textContent, box(t)]);
  const axis = [...document.querySelectorAll('#chart .c-y, #chart .c-x')].map((t) => [t.textContent, box(t)]);
  const touch = (a, b) => a.x < b.x + b.width + 1 && b.x < a.x + a.width + 1 && a.y < b.y + b.height && b.y < a.y + a.height;
  lbls.forEach(([ta, a], i) => {
    lbls.slice(i + 1).forEach(([tb, b]) => { if (touch(a, b)) out.push(`labels touch: ${ta} ${tb}`); });
    axis.forEach(([tb, b]) => { if (touch(a, b)) out.push(`label on the axis: ${ta} by ${tb}`); });
  });
  return out;
}

// WCAG contrast of two computed rgb() colours.
function contrast(c1, c2) {
  const lum = (c) => {
    const [r, g, b] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const s = Number(v) / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [a, b] = [lum(c1), lum(c2)].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
}

test('caffeine view from 1280 to 360 px, light and dark: nothing cut, overlapping or sideways', async () => {
  const { page } = await openPage(env.browser.context, env.app.url);
  // Drinks that used to put their labels together: 09:00 and 09:30, an hour
  // apart at 13:00 and 14:00, and one at 05:00 beside the axis.
  await page.evaluate(() => {
    const k = shiftKey(dayKey(Date.now()), -2);
    addAt(at(k, 5, 0), 75, '에스프레소 1샷');
    addAt(at(k, 9, 0), 75, '에스프레소 1샷');
    addAt(at(k, 9, 30), 75, '에스프레소 1샷');
    addAt(at(k, 13, 0), 200, '콜드브루');
    addAt(at(k, 14, 0), 150, '아메리카노 2샷');
    addAt(at(k, 14, 10), 45, '홍차');
    addAt(at(k, 14, 20), 30, '녹차');
    addAt(Date.now() - 3600000, 100, '에너지 355ml');
    selectDay(k);
    $('inMg').value = '80';
    $('inTime').value = '20:00';
    redraw();
  });
  for (const [w, h] of WIDTHS) {
    await page.setViewportSize({ width: w, height: h });
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => { doc.settings.theme = t; applyTheme(); redraw(); }, theme);
      await page.waitForFunction(() => chartState.map && chartState.map.w === Math.max(260, Math.round(document.getElementById('chart').getBoundingClientRect().width)));
      const box = await page.locator('#chart').boundingBox();
      await page.mouse.move(box.x + box.width * 0.3, box.y + box.height * 0.4);
      assert.deepEqual(await page.evaluate(faultsOnScreen), [], `${w}px ${theme}`);
      await page.screenshot({ path: path.join(ARTIFACTS, `caf-${theme}-${w}.png`), fullPage: w < 760 });
    }
  }
  await page.close();
});

test('toast, tray switch, popover names and the focus after Escape', async () => {
  const { page } = await openPage(env.browser.context, env.app.url);
  // A 40-character name may use the window less 48 px: one line at 600 px.
  await page.setViewportSize({ width: 600, height: 900 });
  await page.evaluate(() => toast('가'.repeat(40) + ' 100mg을 09:00에 기록했어요.'));
  const t = await page.evaluate(() => {
    const r = document.getElementById('toast').getBoundingClientRect();
    return { w: r.width, left: r.left, right: innerWidth - r.right, h: r.height };
  });
  assert.ok(t.w > 300, `toast ${t.w} px wide`);
  assert.ok(t.left >= 24 && t.right >= 24 && Math.abs(t.left - t.right) <= 1, `centred within 24 px insets: ${JSON.stringify(t)}`);
  await page.screenshot({ path: path.join(ARTIFACTS, 'caf-toast-600.png') });
  await page.evaluate(() => hideToast());

  // The tray switch's off track against its card: at least 3:1 in both themes.
  await page.setViewportSize({ width: 960, height: 600 });
  await page.click('[data-pane=pSet]');
  for (const theme of ['light', 'dark']) {
    await page.evaluate((th) => { doc.settings.theme = th; applyTheme(); }, theme);
    const [track, card] = await page.evaluate(() => [
      getComputedStyle(document.querySelector('#traySw .switch')).backgroundColor,
      getComputedStyle(document.querySelector('#vCaf .card.right')).backgroundColor]);
    assert.ok(contrast(track, card) >= 3, `${theme}: ${track} on ${card} is ${contrast(track, card).toFixed(2)}:1`);
    await page.screenshot({ path: path.join(ARTIFACTS, `caf-pSet-${theme}-960.png`) });
  }
  await page.evaluate(() => { doc.settings.theme = 'light'; applyTheme(); });

  // The popover: every chip name shows whole; Escape gives the focus back.
  await page.click('[data-pane=pAdd]');
  const box = await page.locator('#chart').boundingBox();
  await page.mouse.click(box.x + box.width * 0.45, box.y + box.height * 0.5);
  await page.waitForFunction(() => document.activeElement.id === 'popMg');
  const cut = await page.$$eval('#popChips .pn, #presets .pn', (ns) => ns.filter((n) => n.scrollHeight > n.clientHeight + 1).map((n) => n.textContent));
  assert.deepEqual(cut, []);
  await page.hover('#popChips .pchip >> nth=1');
  await page.screenshot({ path: path.join(ARTIFACTS, 'caf-pop-960.png') });
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#pop'), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'chart', 'the focus is back on the chart');
  // Opened while a field had the focus, the popover gives it back to that field.
  await page.focus('#inMg');
  await page.evaluate(() => {
    const r = document.getElementById('chart').getBoundingClientRect();
    openPop({ clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 });
  });
  await page.waitForFunction(() => document.activeElement.id === 'popMg');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'inMg');
  // The other tabs, for people to look at.
  for (const pane of ['pLog', 'pWeek']) {
    await page.click(`[data-pane=${pane}]`);
    await page.screenshot({ path: path.join(ARTIFACTS, `caf-${pane}-960.png`) });
  }
  await page.close();
});
