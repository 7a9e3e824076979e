// The caffeine view against the real program: logging and deleting drinks,
// the chart's click-to-add popover, the day's numbers and the settings, with
// data.json on disk checked after each change.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, openPage, useServer, settled, puts } = require('./harness.js');

const env = useServer(startProgram);

// Console errors and policy violations.
async function faults(page, log) {
  return log.errors.concat(await page.evaluate(() => window.__csp || []));
}


const onDisk = (ok, what) => env.app.waitData(ok, what);

// A fresh store and page: the given document, the caffeine view, no toast.
async function fresh(doc = {}, opts = {}) {
  const r = await env.app.api('PUT', '/api/data', JSON.stringify(doc));
  assert.ok(r.ok);
  return openPage(env.browser.context, env.app.url, opts);
}

const entriesOf = (doc, k) => (doc.days && doc.days[k]) || [];
const keyBack = (page, n) => page.evaluate((d) => shiftKey(dayKey(Date.now()), -d), n);
const localTs = (page, k, h, m, off = 0) => page.evaluate(([key, hh, mm, o]) => at(key, hh, mm, o), [k, h, m, off]);
const text = (page, sel) => page.textContent(sel);

test('logging: a preset, a drink by name, amount and time, refusals, delete and undo', async () => {
  const { page, log } = await fresh();
  const today = await page.evaluate(() => dayKey(Date.now()));

  // A preset fills the form; the second click on it empties it again.
  await page.click('#presets .preset >> nth=1');
  assert.equal(await page.inputValue('#inName'), '아메리카노 2샷');
  assert.equal(await page.inputValue('#inMg'), '150');
  assert.equal(await page.getAttribute('#presets .preset >> nth=1', 'aria-pressed'), 'true');
  await page.click('#presets .preset >> nth=1');
  assert.equal(await page.inputValue('#inMg'), '');
  assert.equal(await page.inputValue('#inName'), '');
  // Typing an amount un-presses the preset but keeps its name.
  await page.click('#presets .preset >> nth=1');
  await page.fill('#inMg', '140');
  assert.equal(await page.getAttribute('#presets .preset >> nth=1', 'aria-pressed'), 'false');
  await page.fill('#inMg', '150');
  assert.equal(await page.inputValue('#inName'), '아메리카노 2샷');
  const typed = await page.inputValue('#inTime');
  await page.click('#addBtn');
  assert.equal(await text(page, '#toastMsg'), `아메리카노 2샷 150mg을 ${typed}에 기록했어요.`);
  let doc = await onDisk((d) => entriesOf(d, today).length === 1, 'the preset under today');
  const e1 = entriesOf(doc, today)[0];
  assert.equal(e1.mg, 150);
  assert.equal(e1.name, '아메리카노 2샷');
  assert.equal(await page.evaluate((t) => hm(t), e1.t), typed);
  assert.equal(await page.inputValue('#inMg'), '', 'the form is emptied');
  assert.equal(await page.getAttribute('#presets .preset >> nth=1', 'aria-pressed'), 'false');

  // 04:30 on a selected past day lands under that day, on the next morning.
  await page.click('#prevDay');
  await page.click('#prevDay');
  const past = await keyBack(page, 2);
  assert.equal(await page.inputValue('#inTime'), '12:00', 'another day defaults to noon');
  await page.fill('#inName', '  보리 커피 ');
  await page.fill('#inMg', '1000');
  await page.fill('#inTime', '4:30');
  await page.click('#addBtn');
  assert.equal(await text(page, '#toastMsg'), '보리 커피 1000mg을 04:30에 기록했어요.');
  doc = await onDisk((d) => entriesOf(d, past).length === 1, 'the 04:30 drink under the past day');
  assert.equal(entriesOf(doc, past)[0].t, await localTs(page, past, 4, 30, 1));
  assert.equal(entriesOf(doc, past)[0].name, '보리 커피');
  assert.equal(await page.evaluate(() => registry.selDay), past);

  // Refusals. The field's own constraints stop 0, 1001 and 2.5 before the page sees them.
  const before = JSON.stringify(env.app.readData());
  await page.fill('#inTime', '12:00');
  // Their messages are the page's own, in Korean.
  for (const [v, msg] of [['0', '1 이상으로 입력해 주세요.'], ['1001', '1000 이하로 입력해 주세요.'], ['2.5', '정수로 입력해 주세요.']]) {
    await page.evaluate(() => hideToast());
    await page.fill('#inMg', v);
    await page.click('#addBtn');
    assert.equal(await page.evaluate(() => document.getElementById('inMg').validity.valid), false, v);
    assert.equal(await page.evaluate(() => document.getElementById('inMg').validationMessage), msg);
    assert.equal(await page.isVisible('#toast'), false, v + ' reaches no toast');
  }
  await page.fill('#inMg', '');
  await page.click('#addBtn');
  assert.equal(await text(page, '#toastMsg'), '카페인 양(mg)을 입력해 주세요.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'inMg');
  await page.fill('#inMg', '50');
  await page.fill('#inTime', '25:10');
  assert.equal(await page.getAttribute('#inTime', 'class'), 'bad');
  await page.click('#addBtn');
  assert.equal(await text(page, '#toastMsg'), '시각을 13:30처럼 입력해 주세요.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'inTime');
  await settled(page);
  assert.equal(JSON.stringify(env.app.readData()), before, 'nothing written by a refusal');

  // An unnamed drink, then delete two and undo: only the second comes back.
  await page.fill('#inName', '');
  await page.fill('#inMg', '40');
  await page.fill('#inTime', '09:00');
  await page.click('#addBtn');
  doc = await onDisk((d) => entriesOf(d, past).length === 2, 'the unnamed drink');
  assert.equal(entriesOf(doc, past)[0].name, '직접 입력');
  await page.click('[data-pane=pLog]');
  assert.equal(await text(page, '#logCount'), '2');
  assert.deepEqual(await page.$$eval('#logList li', (ls) => ls.map((l) => l.textContent)),
    ['09:00직접 입력40mg✎×', '04:30보리 커피1000mg✎×']);
  assert.equal(await text(page, '#logTot'), '1040');
  await page.click('[aria-label="직접 입력 삭제"]');
  assert.equal(await text(page, '#toastMsg'), '직접 입력 기록을 지웠어요.');
  await onDisk((d) => entriesOf(d, past).length === 1, 'the first deletion');
  await page.click('[aria-label="보리 커피 삭제"]');
  doc = await onDisk((d) => !(past in d.days), 'the day key gone with its last entry');
  assert.equal(await page.isVisible('#logEmpty'), true);
  assert.equal(await text(page, '#logCount'), '');
  await page.click('#toastBtn');
  doc = await onDisk((d) => entriesOf(d, past).length === 1, 'the undone deletion');
  assert.equal(entriesOf(doc, past)[0].name, '보리 커피');
  assert.equal(await page.evaluate(() => intakeState.lastDeleted), null, 'undo works once');
  assert.equal(await text(page, '#logCount'), '1');
  assert.deepEqual(await faults(page, log), []);
  await page.close();
});

// Clicks the chart where time t lies (plus dx pixels).
async function clickChartAt(page, t, dx = 0) {
  const pt = await page.evaluate(([tt, d]) => {
    const r = document.getElementById('chart').getBoundingClientRect();
    const m = chartState.map;
    const x = m.ml + (tt - m.start) / (m.end - m.start) * m.pw + d;
    return { x: r.left + x / m.w * r.width, y: r.top + r.height / 2 };
  }, [t, dx]);
  await page.mouse.click(pt.x, pt.y);
}

test('chart: the popover opens at the rounded time, adds there and closes every way', async () => {
  const { page, log } = await fresh();
  const k = await keyBack(page, 3);
  await page.evaluate((key) => selectDay(key), k);
  const t13 = await localTs(page, k, 13, 0);

  // The form's preview of a drink on an empty past day.
  await page.click('#presets .preset >> nth=1');
  await page.fill('#inTime', '09:00');
  assert.equal(await text(page, '#preview'), '집중 15:51까지 · 잠 20:51부터');
  assert.deepEqual(await page.$$eval('#preview b', (bs) => bs.map((b) => b.textContent)), ['15:51', '20:51']);
  assert.equal(await page.locator('#chart .c-pre').count(), 1);
  await page.click('#presets .preset >> nth=1');
  assert.equal(await page.locator('#chart .c-pre').count(), 0);

  // Hovering reads out the amount; near the right edge the box sits left of the line.
  for (const [t, side] of [[t13, 'right'], [await localTs(page, k, 4, 0, 1), 'left']]) {
    const pt = await page.evaluate((tt) => {
      const r = document.getElementById('chart').getBoundingClientRect();
      const chartMap = chartState.map;
      const x = chartMap.ml + (tt - chartMap.start) / (chartMap.end - chartMap.start) * chartMap.pw;
      return { x: r.left + x / chartMap.w * r.width, y: r.top + r.height / 2 };
    }, t);
    await page.mouse.move(pt.x, pt.y);
    const [lineX, boxX] = await page.evaluate(() => [+document.querySelector('#chart .c-hover').getAttribute('x1'),
      +document.querySelector('#chart .c-read').getAttribute('x')]);
    assert.equal(boxX > lineX ? 'right' : 'left', side);
    assert.match(await text(page, '#chart .c-read-t'), /^\d\d:\d\d 0mg$/);
  }

  // About two minutes past 13:00 rounds to 13:00.
  await clickChartAt(page, t13 + 2 * 60000);
  assert.equal(await page.isVisible('#pop'), true);
  assert.equal(await text(page, '#popTime'), '13:00');
  assert.equal(await page.evaluate(() => chartState.popT), t13);
  // The popover takes the focus in a task of its own, after the click's events.
  await page.waitForFunction(() => document.activeElement.id === 'popMg');
  assert.equal(await text(page, '#preview'), '음료를 고르면 그래프에 점선으로 미리 보여줘요.');
  // A chip under the pointer previews its drink as a dashed curve.
  await page.hover('#popChips .pchip >> nth=3');
  assert.equal(await page.evaluate(() => chartState.previewMg), 80);
  assert.equal(await page.locator('#chart .c-pre').count(), 1);
  await page.click('#popChips .pchip >> nth=3');
  assert.equal(await page.isVisible('#pop'), false);
  assert.equal(await text(page, '#toastMsg'), '캔커피 80mg을 13:00에 기록했어요.');
  let doc = await onDisk((d) => entriesOf(d, k).length === 1, 'the chip drink');
  assert.deepEqual([entriesOf(doc, k)[0].t, entriesOf(doc, k)[0].mg], [t13, 80]);

  // Escape, a press outside, a click on the chart and the close button all close it.
  const closers = [
    () => page.keyboard.press('Escape'),
    () => page.mouse.click(5, 5),
    () => clickChartAt(page, t13 + 9 * 3600000),
    () => page.click('#popClose'),
  ];
  for (const close of closers) {
    await clickChartAt(page, t13 + 3 * 3600000);
    assert.equal(await page.isVisible('#pop'), true);
    await close();
    assert.equal(await page.isVisible('#pop'), false);
    assert.equal(await page.evaluate(() => chartState.popT), null);
  }
  // An empty amount only focuses the field.
  await clickChartAt(page, t13);
  await page.click('#popForm button[type=submit]');
  assert.equal(await page.isVisible('#pop'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'popMg');
  await page.keyboard.press('Escape');
  await settled(page);
  assert.equal(entriesOf(env.app.readData(), k).length, 1, JSON.stringify(env.app.readData().days));

  // The right end of the plot is 05:00 of the next morning: filed under the next key.
  const next = await page.evaluate((key) => shiftKey(key, 1), k);
  await clickChartAt(page, await localTs(page, k, 5, 0, 1), -0.3);
  assert.equal(await text(page, '#popTime'), '다음날 05:00');
  await page.fill('#popMg', '120');
  await page.press('#popMg', 'Enter');
  assert.equal(await page.isVisible('#pop'), false);
  doc = await onDisk((d) => entriesOf(d, next).length === 1, 'the 05:00 drink under the next key');
  assert.equal(entriesOf(doc, next)[0].name, '직접 입력');
  assert.equal(await page.evaluate(() => registry.selDay), next, 'the view follows the drink');
  assert.equal(await page.evaluate(() => chartState.last.dayEntries.length), 1);
  assert.deepEqual(await faults(page, log), []);
  await page.close();
});

const scaleTop = (page) => page.$$eval('#chart text.c-y', (ts) => Math.max(...ts.map((t) => +t.textContent)));

test('numbers of a past day: peak, chip, facts, chart scale, week and meter', async () => {
  const probe = await fresh();
  const k = await keyBack(probe.page, 2);
  const t9 = await localTs(probe.page, k, 9, 0);
  await probe.page.close();
  const { page } = await fresh({ days: { [k]: [{ id: 'a1', t: t9, mg: 150, name: '아메리카노 2샷' }] } });
  await page.evaluate((key) => selectDay(key), k);
  assert.equal(await text(page, '#nowCap'), '최고치 09:50');
  assert.equal(await text(page, '#nowMg'), '134');
  assert.equal(await text(page, '#chip'), '강한 각성');
  assert.equal(await page.getAttribute('#chip', 'class'), 'strong');
  assert.deepEqual(await Promise.all(['#focusK', '#focusV', '#focusS', '#sleepK', '#sleepV', '#sleepS'].map((s) => text(page, s))),
    ['집중 끝', '15:51', '60mg 기준', '수면선 아래', '20:51', '30mg 기준']);
  assert.equal(await scaleTop(page), 200);
  assert.equal(await page.locator('#chart .c-tick').count(), 1);

  // The preview of a second 150 mg that day, and the limit warning past 400 mg.
  await page.fill('#inMg', '150');
  await page.fill('#inTime', '09:00');
  assert.match(await text(page, '#preview'), /^집중 \d\d:\d\d까지 · 잠 (다음날 )?\d\d:\d\d부터$/);
  await page.fill('#inMg', '251');
  assert.match(await text(page, '#preview'), / · 합계 401mg 한도 초과$/);
  await page.fill('#inMg', '');

  // Week: the day is selected and its bar is the accent; the limit line is drawn.
  await page.click('[data-pane=pWeek]');
  const bars = await page.$$eval('#week .wday', (bs) => bs.map((b) => [b.className, b.textContent]));
  assert.equal(bars.length, 7);
  assert.equal(bars[4][0], 'wday sel');
  assert.match(bars[4][1], /^150mg.*, \d+월 \d+일/, 'the visible amount and day, then the date for screen readers');
  assert.equal(bars[6][0], 'wday');
  await page.click('#week .wday >> nth=6');
  assert.equal(await page.evaluate(() => registry.selDay), await keyBack(page, 0));

  // Today with nothing logged.
  assert.equal(await text(page, '#nowCap'), '지금 몸속 (추정)');
  assert.equal(await text(page, '#chip'), '거의 없음');
  assert.deepEqual(await Promise.all(['#focusV', '#focusS', '#sleepV', '#sleepS'].map((s) => text(page, s))),
    ['–', '효과선 아래', '–', '지금도 괜찮아요']);
  assert.equal(await scaleTop(page), 100);
  await page.click('[data-pane=pSet]');
  await page.fill('#setFocus', '200');
  await page.dispatchEvent('#setFocus', 'change');
  assert.equal(await scaleTop(page), 350);

  // Today, one minute and three hours after 150 mg.
  const now = await page.evaluate(() => Date.now());
  for (const [ago, mg, chip] of [[60000, 11, '거의 없음 · 흡수 중'], [3 * 3600000, 102, '집중 구간']]) {
    // Before 08:00 the earlier drink lies in the previous tracker day: drop it wherever it is.
    await page.evaluate((t) => {
      for (const k of Object.keys(doc.days)) if (doc.days[k].some((e) => e.id === 'n1')) delete doc.days[k];
      doc.settings.focus = 60;
      doc.days[dayKey(t)] = [{ id: 'n1', t, mg: 150, name: '' }];
      redraw();
    }, now - ago);
    assert.ok(Math.abs(+(await text(page, '#nowMg')) - mg) <= 1, await text(page, '#nowMg'));
    assert.equal(await text(page, '#chip'), chip);
  }
  await page.evaluate(() => { for (const k of Object.keys(doc.days)) if (doc.days[k].some((e) => e.id === 'n1')) delete doc.days[k]; });

  // The meter: exactly at the limit is not over, one more is.
  await page.evaluate((key) => { doc.days[key][0].mg = 400; redraw(); }, k);
  await page.evaluate((key) => selectDay(key), k);
  assert.equal(await page.getAttribute('#meterFill', 'class') || '', '');
  await page.evaluate(() => { doc.days[registry.selDay][0].mg = 401; redraw(); });
  assert.equal(await page.getAttribute('#meterFill', 'class'), 'over');
  await page.close();
});

test('settings: rounding and ranges, one write for quick changes, the tray switch at once', async () => {
  const { page, log } = await fresh({}, { clock: true });
  await page.click('[data-pane=pSet]');
  assert.equal(await page.getAttribute('#hlSeg [data-hl="5"]', 'aria-pressed'), 'true');
  const t0 = Date.now();
  const cases = [
    ['#setTarget', '7.3', '7.5'],
    ['#setTarget', '3.7', '7.5'],
    ['#setFocus', '9.6', '10'],
    ['#setFocus', '500.5', '10'],
    ['#setLatency', '', '0'],
    ['#setSleep', '', '30'],
  ];
  for (const [sel, typed, shown] of cases) {
    await page.fill(sel, typed);
    await page.dispatchEvent(sel, 'change');
    assert.equal(await page.inputValue(sel), shown, `${sel} ${typed}`);
  }
  await page.click('#hlSeg [data-hl="7"]');
  assert.equal(await page.getAttribute('#hlSeg [data-hl="7"]', 'aria-pressed'), 'true');
  assert.equal(await page.getAttribute('#hlSeg [data-hl="5"]', 'aria-pressed'), 'false');
  await page.clock.runFor(450);
  assert.equal(puts(log, t0).length, 0, 'nothing written within the quiet period');
  await page.clock.runFor(100);
  await settled(page);
  assert.equal(puts(log, t0).length, 1);
  const s = (await onDisk((d) => d.settings && d.settings.halfLife === 7, 'the settings')).settings;
  assert.deepEqual([s.sleepTarget, s.focus, s.latency, s.sleep, s.halfLife], [7.5, 10, 0, 30, 7]);

  // The tray switch writes at once (the page's clock stands still meanwhile)
  // and says what closing the window does now: this program (Linux) has no
  // tray, so it promises none.
  assert.equal(await page.isVisible('#traySw'), true);
  assert.equal(await text(page, '#traySw small'), '이 컴퓨터에는 트레이가 없어서 창을 닫으면 앱이 종료돼요');
  await page.click('#traySw');
  assert.equal(await page.getAttribute('#traySw', 'aria-checked'), 'true');
  assert.equal(await text(page, '#toastMsg'), '이 컴퓨터에는 트레이가 없어서 창을 닫으면 앱이 종료돼요.');
  await onDisk((d) => d.settings.trayOnClose === true, 'trayOnClose on');
  await page.click('#traySw');
  assert.equal(await text(page, '#toastMsg'), '이제 창을 닫으면 앱이 종료돼요.');
  await onDisk((d) => d.settings.trayOnClose === false, 'trayOnClose off');

  // A stored half-life of 6 presses none of the three buttons.
  await page.evaluate(() => { doc.settings.halfLife = 6; syncSettingsUI(); });
  assert.equal(await page.locator('#hlSeg [aria-pressed="true"]').count(), 0);
  await page.close();
});

test('chart: a plot of 360 px or less thins the hour labels and drops the tick amounts', async () => {
  const probe = await fresh();
  const k = await keyBack(probe.page, 1);
  const t = await localTs(probe.page, k, 9, 0);
  await probe.page.close();
  const { page } = await fresh({ days: { [k]: [{ id: 'w1', t, mg: 150, name: '' }] } });
  await page.evaluate((key) => selectDay(key), k);
  const hours = () => page.$$eval('#chart text.c-x', (ts) => ts.map((x) => x.textContent));
  assert.equal(await page.evaluate(() => chartState.map.pw > 360), true);
  assert.deepEqual(await hours(), ['05', '08', '11', '14', '17', '20', '23', '02', '05']);
  assert.equal(await page.locator('#chart .c-tick-lbl').textContent(), '150');
  await page.setViewportSize({ width: 800, height: 600 });
  await page.waitForFunction(() => chartState.map.pw <= 360);
  assert.deepEqual(await hours(), ['05', '11', '17', '23', '05']);
  assert.equal(await page.locator('#chart .c-tick-lbl').count(), 0);
  assert.equal(await page.locator('#chart .c-tick').count(), 1);
  await page.close();
});

test('chart: drawn for the day shown when the view comes back after a day change elsewhere', async () => {
  // Hidden, the chart has no size: its drawing waits for the layout to give
  // it one, which must then draw the day now shown, not keep the last one
  // (two past days, so that the chart has the same size on both).
  const probe = await fresh();
  const [k1, k2] = [await keyBack(probe.page, 1), await keyBack(probe.page, 2)];
  const [t1, t2] = [await localTs(probe.page, k1, 9, 0), await localTs(probe.page, k2, 9, 0)];
  await probe.page.close();
  const { page, log } = await fresh({ days: {
    [k1]: [{ id: 'b1', t: t1, mg: 150, name: '' }], [k2]: [{ id: 'b2', t: t2, mg: 80, name: '' }],
  } });
  const labels = () => page.$$eval('#chart .c-tick-lbl', (ts) => ts.map((x) => x.textContent));
  await page.evaluate((key) => selectDay(key), k1);
  assert.deepEqual(await labels(), ['150']);
  await page.click('[data-view=sleep]');
  await page.evaluate((key) => selectDay(key), k2);
  await page.click('[data-view=caf]');
  // Two frames on: the first frame after the switch has been painted.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.deepEqual(await labels(), ['80']);
  assert.deepEqual(await faults(page, log), []);
  await page.close();
});

test('the log and the week, drawn after the first frame, show the day when opened before it', async () => {
  // The clock is paused from the start: the page's first frame has not
  // called back when the panes are opened, by a press and by the keys.
  const probe = await fresh();
  const k = await keyBack(probe.page, 1);
  const [t9, t13] = [await localTs(probe.page, k, 9, 0), await localTs(probe.page, k, 13, 0)];
  await probe.page.close();
  const doc = { days: { [k]: [{ id: 'p1', t: t9, mg: 150, name: '아메리카노' }, { id: 'p2', t: t13, mg: 80, name: '라떼' }] } };
  let { page, log } = await fresh(doc, { clock: 'start' });
  await page.evaluate((key) => selectDay(key), k);
  assert.equal(await text(page, '#logCount'), '2', 'the tab counts the day at once');
  await page.click('[data-pane=pLog]');
  assert.deepEqual(await page.$$eval('#logList .ln', (ls) => ls.map((l) => l.textContent)), ['아메리카노', '라떼']);
  assert.equal(await text(page, '#logTot'), '230');
  assert.deepEqual(await faults(page, log), []);
  await page.close();

  ({ page, log } = await fresh(doc, { clock: 'start' }));
  await page.evaluate((key) => selectDay(key), k);
  await page.focus('[data-pane=pAdd]');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.isVisible('#pWeek'), true);
  const bars = await page.$$eval('#week .wday', (bs) => bs.map((b) => [b.className, b.querySelector('.wv').textContent]));
  assert.equal(bars.length, 7);
  assert.deepEqual(bars[5], ['wday sel', '230mg']);
  assert.deepEqual(await faults(page, log), []);
  await page.close();
});

// A null or a number where a record belongs (data.json edited by hand, or
// sent by another program's device) made every draw stop at it: the day's
// total read 0 and each view threw. It is left out, here and in the next write.
test('what is no record in the lists of days, naps, sessions and nights is left out', async () => {
  const probe = await fresh();
  const k = await probe.page.evaluate(() => dayKey(Date.now()));
  const t = await localTs(probe.page, k, 12, 0);
  await probe.page.close();
  const { page, log } = await fresh({
    days: { [k]: [null, { id: 'a', t, mg: 50, name: '라떼' }, 7, [1]], x: 5 },
    naps: { [k]: [null] },
    sessions: { [k]: [null, 'x'] },
    sleeps: { [k]: null },
  });
  assert.equal(await text(page, '#dayTot'), '50');
  for (const v of ['sleep', 'timer', 'trend', 'caf']) await page.click(`[data-view=${v}]`);
  assert.deepEqual(log.errors, []);
  await page.evaluate(() => { doc.settings.focus = 81; return save(); });
  const stored = await env.app.waitData((d) => d.settings && d.settings.focus === 81, 'the next write');
  assert.deepEqual(stored.days, { [k]: [{ id: 'a', t, mg: 50, name: '라떼' }] });
  assert.deepEqual([stored.naps, stored.sessions, stored.sleeps], [{ [k]: [] }, { [k]: [] }, {}]);
  await page.close();
});

test('amounts no form allows, brought in by a JSON import or data.json edited by hand, still draw', async () => {
  const probe = await fresh();
  const t = await probe.page.evaluate(() => Date.now() - 3600000);
  const k = await probe.page.evaluate((x) => dayKey(x), t);
  await probe.page.close();
  const cases = [
    // [what, data.json, a file imported on top]
    ['a drink of 10^12 mg (imported)', null, { days: { [k]: [{ id: 'big', t, mg: 1e12, name: '큰 값' }] } }],
    ['a focus line of 10^12 mg', { days: { [k]: [{ id: 'a', t, mg: 100, name: '라떼' }] }, settings: { focus: 1e12 } }],
    ['a focus line of 10^308 mg', { settings: { focus: 1e308 } }],
  ];
  for (const [what, stored, imported] of cases) {
    assert.ok((await env.app.api('PUT', '/api/data', JSON.stringify(stored || {}))).ok);
    if (imported) assert.equal((await env.app.api('POST', '/api/import?format=json', JSON.stringify(imported))).status, 200);
    const page = await env.browser.context.newPage();
    await page.goto(env.app.url);
    await page.waitForFunction(() => typeof registry !== 'undefined' && registry.ready === true, null, { timeout: 5000 });
    const rows = await page.locator('#chart line.c-grid').count();
    assert.ok(rows > 9 && rows <= 9 + 51, `${what}: ${rows} grid lines`);
    await page.close();
  }
});
