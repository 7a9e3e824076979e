// The sleep view against the real program, on Playwright's clock: nights
// saved, replaced, deleted and restored with data.json checked on disk; the
// sleep-now bar across the nap and night boundaries; naps with their tray
// alarm, the coffee nap's drink and the manual limits; the nap analysis.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, launch, useServer, settled } = require('./harness.js');

const env = useServer(startProgram, { browser: false });
// Browsers still open when a test failed before closing its page; left open,
// chromium would keep the test process alive instead of letting it fail.
const browsers = new Set();
after(async () => {
  for (const b of browsers) await b.close();
});

const MIN = 60000;
const T0 = new Date(2024, 5, 12, 8, 0).getTime(); // Wednesday 12 June 2024, 08:00

const onDisk = (ok, what) => env.app.waitData(ok, what);

// The store holds `doc`; a page opens at `time` on a paused clock, shows the
// sleep view, and records page errors and the alarm requests it sends (the
// alarm endpoint is answered here, so the test does not depend on it). The
// clock belongs to the browser context, so each page gets a browser of its own.
async function openAt(doc, time) {
  assert.ok((await env.app.api('PUT', '/api/data', JSON.stringify(doc))).ok);
  const browser = await launch();
  browsers.add(browser);
  const page = await browser.context.newPage();
  page.close = () => {
    browsers.delete(browser);
    return browser.close();
  };
  const log = { errors: [], alarms: [] };
  page.on('pageerror', (e) => log.errors.push(String(e)));
  await page.route('**/api/alarm', (route) => {
    const r = route.request();
    log.alarms.push({ body: JSON.parse(r.postData()), marker: r.headers()['x-brovik'] });
    route.fulfill({ status: 204 });
  });
  await page.clock.install({ time: time - 1000 });
  await page.clock.pauseAt(time);
  await page.goto(env.app.url);
  await showSleep(page);
  return { page, log };
}

async function showSleep(page) {
  await page.waitForFunction(() => typeof registry !== 'undefined' && registry.ready === true, null, { polling: 50 });
  await page.click('[data-view=sleep]');
}

const at = (page, k, h, m, off = 0) => page.evaluate(([a, b, c, d]) => at(a, b, c, d), [k, h, m, off]);
const text = (page, sel) => page.textContent(sel);
const toastIs = async (page, msg) => assert.equal(await text(page, '#toastMsg'), msg);
const settledSoon = (page) => settled(page, { polling: 50 });
// Jumps the page's clock forward by ms; timers due on the way fire once.
const pass = (page, ms) => page.clock.fastForward(ms);

test('a night: preview, save, replace, delete and undo, with data.json on disk', async () => {
  const { page, log } = await openAt({}, T0);
  const k = '2024-06-12';
  assert.equal(await text(page, '#sDate'), '오늘 · 6월 12일 (수) 아침에 일어난 기록');
  assert.equal(await text(page, '#dayLbl'), '오늘 · 6월 12일 (수) 아침');
  assert.equal(await page.inputValue('#inBed'), '');
  assert.equal(await page.isDisabled('#sSave'), true);
  assert.equal(await page.isVisible('#sEmpty'), false, 'the list tab is not shown');

  await page.fill('#inBed', '2330');
  assert.equal(await text(page, '#sPreview'), '잠든 시각과 일어난 시각을 07:30처럼 입력해 주세요.');
  await page.fill('#inWake', '7:00');
  assert.equal(await text(page, '#sPreview'), '수면 7시간 30분 · 잠든 시각 몸속 카페인 0mg · 약 4.8주기');
  assert.equal(await page.isDisabled('#sSave'), false);
  await page.click('#rating [data-r="4"]');
  assert.equal(await page.getAttribute('#rating [data-r="4"]', 'aria-pressed'), 'true');
  await page.click('#sSave');
  await toastIs(page, '수면 기록을 저장했어요.');
  const bed = await at(page, k, 23, 30, -1);
  const wake = await at(page, k, 7, 0);
  let doc = await onDisk((d) => d.sleeps && d.sleeps[k], 'the night');
  assert.deepEqual(doc.sleeps[k], { bed, wake, rating: 4 });
  assert.equal(await text(page, '#sSave'), '수정 저장');
  assert.equal(await page.isVisible('#sDel'), true);
  assert.equal(await text(page, '#sCount'), '1');

  // Replace: a later wake, the pressed rating pressed again clears it.
  await page.fill('#inWake', '07:30');
  await page.click('#rating [data-r="4"]');
  assert.equal(await page.getAttribute('#rating [data-r="4"]', 'aria-pressed'), 'false');
  await page.click('#sSave');
  await toastIs(page, '수면 기록을 고쳤어요.');
  doc = await onDisk((d) => d.sleeps[k].wake === wake + 30 * MIN, 'the replaced night');
  assert.deepEqual(doc.sleeps[k], { bed, wake: wake + 30 * MIN, rating: 0 });
  await page.click('[data-pane=sList]');
  assert.equal(await page.textContent('#sLog li .sl-t'), '23:30 → 07:30  ·  8시간');
  assert.equal(await page.locator('#sLog li .dots i.on').count(), 0);

  // Delete, then undo within the toast's 6 seconds.
  await page.click('[data-pane=sAdd]');
  await page.click('#sDel');
  await toastIs(page, '6월 12일 (수) 수면 기록을 지웠어요.');
  await onDisk((d) => !(k in d.sleeps), 'the night gone');
  assert.equal(await page.isVisible('#sDel'), false);
  assert.equal(await text(page, '#sSave'), '저장');
  await pass(page, 5000);
  await page.click('#toastBtn');
  doc = await onDisk((d) => d.sleeps[k], 'the night back');
  assert.deepEqual(doc.sleeps[k], { bed, wake: wake + 30 * MIN, rating: 0 });
  assert.equal(await page.inputValue('#inWake'), '07:30');

  // A day without a record takes the latest record's times and no rating.
  await page.click('#prevDay');
  assert.equal(await page.inputValue('#inBed'), '23:30');
  assert.equal(await page.inputValue('#inWake'), '07:30');
  assert.equal(await page.locator('#rating [aria-pressed=true]').count(), 0);
  assert.equal(await page.isVisible('#wakeNow'), false);
  await settledSoon(page);
  assert.deepEqual(log.errors, []);
  await page.close();
});

test('sleep now: dropped under 20 minutes, a nap by day, otherwise a night under the wake date', async () => {
  const start = new Date(2024, 5, 12, 14, 0).getTime();
  const { page, log } = await openAt({ sleeps: { '2024-06-13': { bed: 1, wake: 2 * MIN, rating: 3 } } }, start);
  const press = () => page.click('#sleepNowBtn');
  assert.equal(await text(page, '#sleepNowBtn'), '지금 잠들기');

  // 14:00 to 15:30: a nap under the date of 14:00.
  await press();
  await toastIs(page, "잘 자요. 일어나면 '일어났어요'를 눌러주세요.");
  await onDisk((d) => d.pendingSleep === start, 'the running sleep');
  assert.equal(await text(page, '#sleepNowBtn'), '일어났어요');
  await pass(page, 90 * MIN);
  assert.match(await text(page, '#nowbarTxt'), /^잠자는 중 · 14:00부터1시간 30분 지났어요/);
  await press();
  await toastIs(page, '낮 시간이라 1시간 30분 낮잠으로 기록했어요.');
  let doc = await onDisk((d) => d.pendingSleep === null && d.naps['2024-06-12'], 'the nap');
  assert.equal(doc.naps['2024-06-12'][0].start, start);
  assert.equal(doc.naps['2024-06-12'][0].end, start + 90 * MIN);

  // 19 minutes: dropped.
  await pass(page, 4 * 60 * MIN);   // 19:30
  await press();
  await pass(page, 19 * MIN);
  await press();
  await toastIs(page, '20분이 안 돼서 기록하지 않았어요.');
  await onDisk((d) => d.pendingSleep === null, 'nothing running');

  // 20:00 to 20:30 is a night (the start hour is 20), replacing the record of
  // the same date; a night from 23:30 to 07:10 keeps the next date's rating.
  await pass(page, 11 * MIN);   // 20:00 exactly
  assert.equal(await page.evaluate(() => hm(Date.now())), '20:00');
  await press();
  await pass(page, 30 * MIN);
  await press();
  await toastIs(page, '30분 잤어요. 아침 컨디션도 골라주세요.');
  doc = await onDisk((d) => d.sleeps['2024-06-12'], 'the evening night');
  assert.equal(doc.sleeps['2024-06-12'].rating, 0);
  await pass(page, 3 * 60 * MIN);   // 23:30
  await press();
  const bed = await page.evaluate(() => doc.pendingSleep);
  await pass(page, 7 * 60 * MIN + 40 * MIN);   // 07:10 the next day
  await press();
  await toastIs(page, '7시간 40분 잤어요. 아침 컨디션도 골라주세요.');
  doc = await onDisk((d) => d.sleeps['2024-06-13'].bed === bed, 'the night');
  assert.equal(doc.sleeps['2024-06-13'].rating, 3);
  assert.equal(doc.sleeps['2024-06-13'].wake, bed + (7 * 60 + 40) * MIN);
  assert.equal(await page.evaluate(() => registry.selDay), '2024-06-13');
  assert.equal(await page.getAttribute('[data-pane=sAdd]', 'aria-selected'), 'true');
  assert.equal(await page.getAttribute('#rating [data-r="3"]', 'aria-pressed'), 'true');
  assert.equal(await page.inputValue('#inBed'), '23:30');
  assert.equal(await page.inputValue('#inWake'), '07:10');
  assert.deepEqual(log.errors, []);
  assert.deepEqual(log.alarms, []);
  await page.close();
});

test('naps: the alarm, the end announcement, the 5-minute rule, the coffee nap and manual limits', async () => {
  const start = new Date(2024, 5, 12, 13, 0).getTime();
  const { page, log } = await openAt({}, start);
  await page.click('[data-pane=sNap]');
  assert.equal(await page.getAttribute('#napDurs [data-nm="20"]', 'aria-pressed'), 'true');
  assert.equal(await text(page, '#napAdvice'), '오늘 잘 시각 23:30 기준이면 낮잠은 16:30 전에 끝내는 게 좋아요. ' +
    '20분 낮잠은 깊은 잠에 빠지기 전에 깨서 덜 멍하고, 90분은 한 주기를 다 채워요. 커피 냅은 커피를 마시고 바로 20분 자서, 깰 때쯤 카페인이 돌기 시작하게 하는 방법이에요.');

  await page.click('#napStart');
  await toastIs(page, '20분 뒤에 알려줄게요.');
  assert.deepEqual(log.alarms, [{
    body: { id: 'nap', at: start + 20 * MIN, title: 'Brovik', text: '낮잠 20분 끝! 일어날 시간이에요.' }, marker: env.app.key,
  }]);
  await onDisk((d) => d.pendingNap && d.pendingNap.start === start && d.pendingNap.min === 20, 'the running nap');
  assert.equal(await text(page, '#napActiveTxt'), '낮잠 중 · 13:00부터알람 13:20 (20분)');
  await pass(page, 20 * MIN - 1500);
  assert.equal(await text(page, '#napActiveTxt'), '낮잠 중 · 13:00부터알람 13:20 (20분)');
  // The tab follows the announcement at once, not at the next 30 s refresh.
  await page.clock.runFor(2000);
  await toastIs(page, '낮잠 20분이 지났어요. 일어날 시간이에요.');
  assert.equal(await text(page, '#napActiveTxt'), '낮잠 중 · 13:00부터알람 시간이 지났어요');
  await page.evaluate(() => hideToast());
  await pass(page, 5000);
  assert.equal(await page.isVisible('#toast'), false, 'announced once');
  await page.click('#napEnd');
  await toastIs(page, '20분 낮잠을 기록했어요.');
  assert.deepEqual(log.alarms[1].body, { id: 'nap', at: 0, title: 'Brovik', text: '' });
  let doc = await onDisk((d) => d.pendingNap === null && d.naps['2024-06-12'], 'the nap');
  assert.equal(doc.naps['2024-06-12'][0].end - doc.naps['2024-06-12'][0].start, 20 * MIN + 5500);
  assert.equal(await text(page, '#napLog li .ln'), '13:00 → 13:20');

  // 4 minutes 59 seconds: not kept.
  await page.click('#napStart');
  await pass(page, 5 * MIN - 1000);
  await page.click('#napEnd');
  await toastIs(page, '5분이 안 돼서 기록하지 않았어요.');
  doc = await onDisk((d) => d.pendingNap === null, 'the nap ended');
  assert.equal(doc.naps['2024-06-12'].length, 1);

  // A coffee nap with 90 minutes chosen: 20 minutes and 75 mg at its start.
  await page.click('#napDurs [data-nm="90"]');
  await page.click('#coffeeNap');
  const coffeeAt = await page.evaluate(() => Date.now());
  await toastIs(page, '에스프레소 75mg을 기록하고 20분 낮잠을 시작했어요.');
  doc = await onDisk((d) => d.pendingNap && d.pendingNap.min === 20 && d.days['2024-06-12'], 'the coffee nap');
  assert.deepEqual(doc.days['2024-06-12'].map((e) => [e.t, e.mg, e.name]), [[coffeeAt, 75, '에스프레소 1샷 (커피 냅)']]);
  assert.equal(doc.settings.napMin, 90);
  assert.equal(log.alarms.at(-1).body.at, coffeeAt + 20 * MIN);
  // Reopening the page while it runs posts the alarm again.
  const posted = log.alarms.length;
  await pass(page, 5 * MIN);
  await page.reload();
  await showSleep(page);
  await page.click('[data-pane=sNap]');
  assert.deepEqual(log.alarms.slice(posted).map((a) => a.body),
    [{ id: 'nap', at: coffeeAt + 20 * MIN, title: 'Brovik', text: '낮잠 20분 끝! 일어날 시간이에요.' }]);
  await page.click('#napCancel');
  await toastIs(page, '낮잠을 취소했어요.');
  doc = await onDisk((d) => d.pendingNap === null, 'the nap cancelled');
  assert.equal(doc.naps['2024-06-12'].length, 1);

  // Manual entry on the selected day: at most 4 hours, the end after the start.
  for (const [s, e, msg] of [
    ['14:00', '18:01', '끝 시각이 시작보다 늦어야 하고 4시간 이내여야 해요.'],
    ['23:30', '00:10', '끝 시각이 시작보다 늦어야 하고 4시간 이내여야 해요.'],
    ['14', '', '시작과 끝을 14:00처럼 입력해 주세요.'],
  ]) {
    await page.fill('#napS', s);
    await page.fill('#napE', e);
    await page.click('#napAdd');
    await toastIs(page, msg);
    assert.notEqual(await page.inputValue('#napS'), '', 'the fields keep their text');
  }
  await page.fill('#napS', '14:00');
  await page.fill('#napE', '18:00');
  await page.click('#napAdd');
  await toastIs(page, '낮잠을 추가했어요.');
  doc = await onDisk((d) => d.naps['2024-06-12'].length === 2, 'the manual nap');
  assert.equal(doc.naps['2024-06-12'][1].end - doc.naps['2024-06-12'][1].start, 4 * 60 * MIN);
  assert.equal(await page.inputValue('#napS'), '');

  // Delete and undo puts the same nap back.
  const kept = doc.naps['2024-06-12'][1];
  await page.click('#napLog li >> nth=1 >> .del');
  await toastIs(page, '낮잠 기록을 지웠어요.');
  await onDisk((d) => d.naps['2024-06-12'].length === 1, 'the nap deleted');
  await page.click('#toastBtn');
  doc = await onDisk((d) => d.naps['2024-06-12'].length === 2, 'the nap back');
  assert.deepEqual(doc.naps['2024-06-12'][1], kept);
  assert.deepEqual(log.errors, []);
  await page.close();
});

test('a nap whose end passed while the page was closed stays silent', async () => {
  const start = new Date(2024, 5, 12, 13, 0).getTime();
  const { page, log } = await openAt({ pendingNap: { start, min: 30 } }, start + 45 * MIN);
  await page.click('[data-pane=sNap]');
  assert.equal(await text(page, '#napActiveTxt'), '낮잠 중 · 13:00부터알람 시간이 지났어요');
  await pass(page, 3000);
  assert.equal(await page.isVisible('#toast'), false);
  assert.deepEqual(log.alarms, []);
  await page.close();
});

test('the nap analysis appears once both groups have two nights', async () => {
  const mk = (k, bh, bm, wh, wm, rating) => {
    const [y, m, d] = k.split('-').map(Number);
    return { bed: new Date(y, m - 1, d - 1, bh, bm).getTime(), wake: new Date(y, m - 1, d, wh, wm).getTime(), rating };
  };
  const nap = (k, h, m, len) => {
    const [y, mo, d] = k.split('-').map(Number);
    const s = new Date(y, mo - 1, d, h, m).getTime();
    return { id: 'n' + k + h, start: s, end: s + len * MIN };
  };
  const doc = {
    sleeps: {
      '2024-06-08': mk('2024-06-08', 23, 50, 7, 0, 2),
      '2024-06-09': mk('2024-06-09', 23, 0, 7, 0, 4),
      '2024-06-10': mk('2024-06-10', 23, 10, 7, 10, 5),
      '2024-06-11': mk('2024-06-11', 23, 0, 7, 0, 4),
    },
    naps: { '2024-06-07': [nap('2024-06-07', 15, 30, 50)] },
  };
  const { page, log } = await openAt(doc, T0);
  await page.click('[data-pane=sNap]');
  assert.equal(await text(page, '#napAnalysis'), '낮잠 잔 다음 날 밤과 안 잔 날 밤이 각각 2번 이상 기록되면 비교해줘요. ' +
    '지금 낮잠 잔 날 1번, 안 잔 날 3번이에요. 밤잠 기록과 함께 쌓여야 해요.');
  assert.equal(await page.locator('#napAnalysis table').count(), 0);
  // A nap entered by hand on 9 June (before the night of the 10th): two and two.
  await page.click('#prevDay');
  await page.click('#prevDay');
  await page.click('#prevDay');
  assert.equal(await text(page, '#napDayHead'), '6월 9일 (일) 낮잠');
  await page.fill('#napS', '16:00');
  await page.fill('#napE', '17:00');
  await page.click('#napAdd');
  const rows = await page.$$eval('#napAnalysis tr', (trs) => trs.map((tr) => [...tr.children].map((c) => c.textContent)));
  assert.deepEqual(rows, [
    ['', '낮잠 잔 날 (2)', '안 잔 날 (2)'],
    ['평균 잠든 시각', '23:30', '23:00'],
    ['평균 수면 시간', '7:35', '8:00'],
    ['다음날 컨디션', '3.5', '4.0'],
  ]);
  assert.equal(await text(page, '#napAnalysis p'), '낮잠 잔 날은 평균 30분 늦게 잠들었어요. 밤잠은 25분 짧았어요. ' +
    '다음날 컨디션은 낮잠 잔 날이 더 나빴어요. 특히 40분 넘게 자거나 16시 이후에 끝난 낮잠 뒤에는 평균 30분 늦게 잠들었어요. 낮잠은 짧고 이르게 자는 게 좋겠어요.');
  assert.deepEqual(log.errors, []);
  await page.close();
});

test('the plan, the best box, the chart and the list drawn from the records', async () => {
  const T = new Date(2024, 5, 12, 20, 0).getTime();
  const night = (k, bh, bm, wh, wm, rating) => {
    const [y, m, d] = k.split('-').map(Number);
    return { bed: new Date(y, m - 1, d - 1, bh, bm).getTime(), wake: new Date(y, m - 1, d, wh, wm).getTime(), rating };
  };
  const sleeps = {};
  // 75 nights up to this morning, two of them rated; the night of 10 June
  // began with a coffee still over the sleep line.
  for (let i = 74; i >= 0; i--) {
    const d = new Date(2024, 5, 12 - i);
    const k = d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
    sleeps[k] = night(k, 23, 0, 7, 0, i === 1 ? 5 : i === 3 ? 4 : 0);
  }
  const doc = {
    sleeps,
    days: { '2024-06-09': [{ id: 'c', t: new Date(2024, 5, 9, 21, 0).getTime(), mg: 150, name: '아메리카노 2샷' }] },
    naps: { '2024-06-12': [{ id: 'n', start: new Date(2024, 5, 12, 14, 0).getTime(), end: new Date(2024, 5, 12, 15, 0).getTime() }] },
  };
  const { page, log } = await openAt(doc, T);
  assert.equal(await text(page, '#planCaf'), '0mg');
  assert.equal(await text(page, '#planCafS'), '수면선 아래');
  assert.equal(await text(page, '#planOnset'), '23:45');
  assert.equal(await text(page, '#planOnsetS'), '잠드는 데 15분');
  assert.deepEqual(await page.$$eval('#wakeOpts .wtile', (ts) => ts.map((t) => t.textContent)),
    ['05:454주기 · 6시간', '07:155주기 · 7시간 30분추천', '08:456주기 · 9시간', '10:157주기 · 10시간 30분']);
  assert.equal(await text(page, '#planNote'), '잠든 뒤 90분 수면 주기가 끝나는 때에 맞춰 깨면 덜 피곤해요. ' +
    '추천은 목표 수면 7.5시간에 가장 가까운 시각이에요. 오늘 낮잠(1시간, 15:00 끝)이 길거나 늦어서 잠드는 데 더 걸릴 수 있어요.');
  assert.equal(await page.$$eval('#planNote b', (bs) => bs.map((b) => b.textContent).join('|')), '1시간|15:00');
  assert.equal(await text(page, '#bestBox p b'), '지금 2일');

  // Fourteen rows; the night after the late coffee is drawn in the sleep colour.
  assert.equal(await page.locator('#sleepChart .sc-bar').count(), 14);
  assert.deepEqual(await page.$$eval('#sleepChart .sc-bar.hot', (bs) => bs.length), 1);
  assert.equal(await page.locator('#sleepChart .sc-dot.on').count(), 9);
  // A row click selects its day and shows the form for it.
  await page.click('#sleepChart .sc-hit >> nth=11');
  assert.equal(await page.evaluate(() => registry.selDay), '2024-06-10');
  assert.equal(await text(page, '#sPreview'), '수면 8시간 · 잠든 시각 몸속 카페인 ' +
    (await page.evaluate(() => Math.round(cafAt(doc.sleeps['2024-06-10'].bed)))) + 'mg · 약 5.2주기');

  // The list shows 60 of the 75 nights; the tab counts all.
  assert.equal(await text(page, '#sCount'), '75');
  assert.equal(await page.locator('#sLog li').count(), 60);

  // An invalid bedtime empties the plan and keeps the setting; a valid one is stored.
  await page.fill('#planBed', '25');
  assert.equal(await text(page, '#planCaf'), '–');
  assert.equal(await page.locator('#wakeOpts .wtile').count(), 0);
  assert.equal(await text(page, '#planNote'), '잘 시각을 23:30처럼 입력해 주세요.');
  await page.fill('#planBed', '0100');
  await pass(page, 600);
  const stored = await onDisk((d) => d.settings && d.settings.planBed === '01:00', 'the new bedtime');
  assert.equal(stored.settings.planBed, '01:00');
  assert.equal(await text(page, '#planOnset'), '01:15');
  assert.deepEqual(log.errors, []);
  await page.close();
});
