// The day's last coffee, the caffeine-and-sleep card, the reminders and the
// tray tooltip against the real program, and the trends view with a year of
// records; every page on Playwright's clock, started at a fixed local time.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, openPage, useServer, settled } = require('./harness.js');
const { yearOfRecords } = require('../bench/records.js');

const env = useServer(startProgram);

const MIN = 60000;
// Local wall-clock times on a date without a clock change.
const at = (d, h, m = 0) => new Date(2024, 5, d, h, m).getTime();
const key = (ts) => {
  const d = new Date(ts);
  return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
};

// Picks the preset `name`, sets the time to `hm` and adds the drink.
async function addPreset(page, name, hm) {
  await page.click(`#presets button:has-text("${name}")`);
  await page.fill('#inTime', hm);
  await page.click('#addBtn');
}

async function put(doc) {
  assert.ok((await env.app.api('PUT', '/api/data', JSON.stringify(doc))).ok);
}

// The JSON bodies the browser's pages post to `path` from now on.
function watch(path) {
  const bodies = [];
  const on = (r) => { if (r.method() === 'POST' && r.url().endsWith(path)) bodies.push(JSON.parse(r.postData())); };
  env.browser.context.on('request', on);
  bodies.stop = () => env.browser.context.off('request', on);
  return bodies;
}

const text = (page, sel) => page.textContent(sel);

// Request events reach the test after the page sent them: waits (up to 5 s
// of the wall clock) until `ok` holds, then returns.
async function until(ok) {
  for (let i = 0; i < 100 && !ok(); i++) await new Promise((r) => setTimeout(r, 50));
}

test('the last coffee and the dose that fits now follow the records and the clock', async () => {
  await put({ settings: { halfLife: 5, planBed: '23:30' } });
  let { page, log } = await openPage(env.browser.context, env.app.url, { clock: at(10, 9) });
  assert.equal(await text(page, '#advLast'), '오늘 마지막 커피 14:35 (100 mg 기준)');
  assert.equal(await text(page, '#advRoom'), '지금 마셔도 되는 양 215 mg');
  // Within its own minute the time still shows; a minute later it has passed.
  await page.clock.fastForward(at(10, 14, 35) + 20000 - await page.evaluate(() => Date.now()));
  await page.evaluate(() => changed());
  assert.equal(await text(page, '#advLast'), '오늘 마지막 커피 14:35 (100 mg 기준)');
  await page.clock.runFor(60000);  // the 30 s redraws
  assert.equal(await text(page, '#advLast'), '평소 양(100 mg)은 오늘 더 마시지 않는 게 좋아요');
  // A past day shows no advice.
  await page.click('#prevDay');
  assert.equal(await page.isHidden('#advice'), true);
  assert.deepEqual(log.errors, []);
  await page.close();

  // A drink of 150 mg at 09:00 makes it the usual drink and leaves 65 mg.
  await put({ settings: { halfLife: 5, planBed: '23:30' } });
  ({ page, log } = await openPage(env.browser.context, env.app.url, { clock: at(10, 9) }));
  await addPreset(page, '아메리카노 2샷', '09:00');
  await settled(page);
  // One more of it no longer fits, a smaller one does: the line says which.
  assert.equal(await text(page, '#advLast'), '평소 양(150 mg)은 오늘 더 마시지 않는 게 좋아요');
  assert.equal(await text(page, '#advRoom'), '지금 마셔도 되는 양 65 mg');
  // With 225 mg more nothing fits any more.
  await addPreset(page, '아메리카노 L', '09:00');
  await settled(page);
  assert.equal(await text(page, '#advLast'), '오늘은 더 마시지 않는 게 좋아요');
  assert.equal(await text(page, '#advRoom'), '지금 마셔도 되는 양 0 mg');
  assert.deepEqual(log.errors, []);
  await page.close();
});

// Nights woken on the days before June 10, 07:00, the oldest first. Every
// other evening has a drink at 20:00 (100, 120, ... mg, the oldest evening
// first); those nights end at 06:00 rated 2, the others at 07:00 rated 4.
function nightsDoc(n) {
  const days = {};
  const sleeps = {};
  for (let i = n; i >= 1; i--) {
    const drink = (n - i) % 2 === 0;
    const bed = at(10 - i - 1, 23);
    if (drink) days[key(bed)] = [{ id: 'd' + i, t: at(10 - i - 1, 20), mg: 100 + 20 * (n - i) / 2, name: '커피' }];
    sleeps[key(at(10 - i, 7))] = { bed, wake: at(10 - i, drink ? 6 : 7), rating: drink ? 2 : 4 };
  }
  return { days, sleeps, settings: { halfLife: 5 } };
}

test('the caffeine-and-sleep card compares once each half has five nights', async () => {
  await put(nightsDoc(9));
  let { page } = await openPage(env.browser.context, env.app.url, { clock: at(10, 12) });
  await page.click('[data-view=sleep]');
  const card = await text(page, '#cafSleepText');
  assert.ok(card.startsWith('아직 데이터가 부족해요.'), card);
  assert.ok(card.includes('밤이 1일 더'), card);
  await page.close();

  await put(nightsDoc(10));
  ({ page } = await openPage(env.browser.context, env.app.url, { clock: at(10, 12) }));
  await page.click('[data-view=sleep]');
  assert.match(await text(page, '#cafSleepText'),
    /^최근 90일, 잘 때 몸속 카페인이 \d+mg보다 많았던 밤 5일은 그 이하였던 밤 5일보다 평균 60분 덜 잤고, 아침 컨디션은 평균 2\.0점 낮았어요\.$/);
  await page.close();
});

test('reminders: off by default, posted when switched on, again at load and after midnight, cancelled when off', async () => {
  await put({ settings: { halfLife: 5, planBed: '23:30' } });
  const alarms = watch('/api/alarm');
  let { page } = await openPage(env.browser.context, env.app.url, { clock: at(10, 9) });
  const mine = () => alarms.filter((a) => a.id === 'cutoff' || a.id === 'bedtime').map((a) => [a.id, a.at]);
  await page.click('[data-pane=pSet]');
  assert.equal(await page.getAttribute('#cutoffSw', 'aria-checked'), 'false');
  assert.deepEqual(mine(), [], 'off: nothing is posted');
  await page.click('#cutoffSw');
  await page.click('#bedSw');
  await until(() => mine().length >= 2);
  assert.deepEqual(mine(), [['cutoff', at(10, 14, 35)], ['bedtime', at(10, 23)]]);
  assert.match(alarms[0].text, /마지막 커피/);
  const doc = await env.app.waitData((d) => d.settings.remindCutoff === true && d.settings.remindBed === true, 'both on');
  assert.equal(doc.settings.remindBed, true);
  await page.close();

  alarms.length = 0;
  ({ page } = await openPage(env.browser.context, env.app.url, { clock: at(10, 9) }));
  await until(() => mine().length >= 2);
  assert.deepEqual(mine(), [['cutoff', at(10, 14, 35)], ['bedtime', at(10, 23)]], 'posted again at load');
  // Past midnight the coming night's reminders are posted.
  alarms.length = 0;
  await page.clock.setSystemTime(at(11, 0, 0) + 5000);
  await page.clock.runFor(30000);
  await until(() => mine().length >= 2);
  assert.deepEqual(mine(), [['cutoff', at(11, 14, 35)], ['bedtime', at(11, 23)]]);
  alarms.length = 0;
  await page.click('[data-pane=pSet]');
  await page.click('#cutoffSw');
  await until(() => mine().length >= 1);
  assert.deepEqual(mine(), [['cutoff', 0]]);
  await page.close();
  alarms.stop();
});

test('the tray tooltip: posted with a tray, at most about once a minute, never without one', async () => {
  await put({ settings: { halfLife: 5 } });
  const tips = watch('/api/tip');
  // This program has no tray (Linux): nothing is posted.
  let { page } = await openPage(env.browser.context, env.app.url, { clock: at(10, 9) });
  await page.clock.runFor(3 * MIN);
  assert.equal(tips.length, 0);
  await page.close();

  // The same program telling the page it has one.
  await env.browser.context.route('**/api/info', async (route) => {
    const res = await route.fetch();
    route.fulfill({ response: res, json: { ...(await res.json()), tray: true } });
  });
  try {
    ({ page } = await openPage(env.browser.context, env.app.url, { clock: at(10, 9) }));
    await page.waitForFunction(() => doc.hasTray === true);
    await page.clock.runFor(30000);
    await until(() => tips.length >= 1);
    assert.deepEqual(tips.map((t) => t.text), ['Brovik · 0mg · 수면선 아래']);
    await page.clock.runFor(3 * MIN);
    assert.equal(tips.length, 1, 'an unchanged text is not posted again');
    await addPreset(page, '아메리카노 2샷', '09:03');
    // The amount rises every minute: about one post a minute, not one per check.
    await page.clock.runFor(5 * MIN);
    await until(() => tips.length >= 5);
    const later = tips.slice(1).map((t) => t.text);
    assert.ok(later.length >= 4 && later.length <= 6, later.join('\n'));
    for (const t of later) assert.match(t, /^Brovik · \d+mg · 수면선까지 \d+시간( \d+분)?$/);
  } finally {
    await env.browser.context.unroute('**/api/info');
    tips.stop();
    await page.close();
  }
});

test('the trends view with a year of records: averages, the calendar and the ranges', async () => {
  const now = at(10, 12);
  const rec = yearOfRecords(now);
  await put({ days: rec.days, sleeps: rec.sleeps, naps: rec.naps, sessions: rec.sessions });
  const { page, log } = await openPage(env.browser.context, env.app.url, { clock: now });
  await page.click('[data-view=trend]');
  // The figures worked out here from the same records, for the last 30 days.
  const keys = Array.from({ length: 30 }, (_, i) => key(at(10 - i, 12)));
  const sum = (list) => list.reduce((a, b) => a + b, 0);
  const caf = sum(keys.map((k) => sum((rec.days[k] || []).map((e) => e.mg)))) / 30;
  const nights = keys.filter((k) => rec.sleeps[k]).map((k) => (rec.sleeps[k].wake - rec.sleeps[k].bed) / MIN);
  const sleep = Math.round(sum(nights) / nights.length);
  const focus = Math.round(sum(keys.map((k) => sum((rec.sessions[k] || []).map((s) => s.min)))) / 30);
  assert.equal(await text(page, '#trCafAvg'), Math.round(caf) + 'mg');
  assert.equal(await text(page, '#trSleepAvg'), Math.floor(sleep / 60) + ':' + String(sleep % 60).padStart(2, '0'));
  assert.equal(await text(page, '#trFocusAvg'), focus >= 60 ? `${Math.floor(focus / 60)}시간 ${focus % 60}분` : focus + '분');
  // Each day is one cell of one shade's path.
  const cells = () => page.$$eval('#trHeat path', (ps) => ps.reduce((n, p) => n + p.getAttribute('d').split('M').length - 1, 0));
  assert.equal(await cells(), 30);
  for (const [range, days] of [['365', 365], ['90', 90]]) {
    await page.click(`#trRange [data-range="${range}"]`);
    assert.equal(await page.getAttribute(`#trRange [data-range="${range}"]`, 'aria-pressed'), 'true');
    assert.equal(await cells(), days);
    assert.match(await page.getAttribute('#trCaf', 'aria-label'), new RegExp(`^최근 ${range}일 하루 카페인`));
  }
  assert.deepEqual(log.errors, []);
  await page.close();
});
