// Times that fall on the next day, and days that are not 24 hours long, in
// the page against the real program, on Playwright's clock.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, launch, useServer } = require('./harness.js');

const env = useServer(startProgram, { browser: false });

// A page of `browser` on the records `doc`, its clock fixed at the local time
// [y, m, d, h, mi] of the browser's zone (timers still run).
async function pageAt(browser, doc, when) {
  assert.ok((await env.app.api('PUT', '/api/data', JSON.stringify(doc))).ok);
  const page = await browser.context.newPage();
  await page.goto('about:blank');
  const now = await page.evaluate((w) => new Date(w[0], w[1] - 1, w[2], w[3], w[4]).getTime(), when);
  await page.clock.setFixedTime(now);
  await page.goto(env.app.url);
  await page.waitForFunction(() => typeof registry !== 'undefined' && registry.ready === true, null, { polling: 50 });
  return page;
}

const local = (page, y, m, d, h, mi) => page.evaluate((a) => new Date(a[0], a[1] - 1, a[2], a[3], a[4]).getTime(), [y, m, d, h, mi]);
const text = (page, sel) => page.textContent(sel);

test('the chart spans the real length of the days the clocks change, every drink with its tick', async () => {
  const browser = await launch({ timezoneId: 'America/New_York' });
  try {
    // 2 November 2024: 05:00 EDT to 05:00 EST, 25 hours, 01:00-02:00 twice.
    // 9 March 2024: 05:00 EST to 05:00 EDT, 23 hours.
    for (const [k, hours, drinks] of [
      ['2024-11-02', 25, [[2024, 11, 3, 1, 30, 3600000], [2024, 11, 3, 4, 40, 0]]],
      ['2024-03-09', 23, [[2024, 3, 10, 1, 30, 0], [2024, 3, 10, 4, 40, 0]]],
    ]) {
      const page = await pageAt(browser, {}, [2024, 12, 1, 12, 0]);
      // The second 01:30 of the night the clocks fall back is the first plus an hour.
      const ts = [];
      for (const [y, m, d, h, mi, plus] of drinks) ts.push((await local(page, y, m, d, h, mi)) + plus);
      const list = ts.map((t, i) => ({ id: 'd' + i, t, mg: 100, name: '커피' }));
      assert.ok((await env.app.api('PUT', '/api/data', JSON.stringify({ days: { [k]: list } }))).ok);
      await page.reload();
      await page.waitForFunction(() => typeof registry !== 'undefined' && registry.ready === true, null, { polling: 50 });
      await page.evaluate((key) => selectDay(key), k);
      const m = await page.evaluate(() => chartState.map);
      assert.equal(m.end - m.start, hours * 3600000, `${k} is ${hours} hours`);
      const ticks = await page.$$eval('#chart .c-tick', (ls) => ls.map((l) => Number(l.getAttribute('x1'))));
      assert.equal(ticks.length, 2, `${k}: a tick per drink`);
      for (const x of ticks) assert.ok(x >= m.ml && x <= m.ml + m.pw, `${k}: tick at ${x} inside the plot`);
      assert.equal(await page.$$eval('#chart .c-x', (ts) => ts[ts.length - 1].textContent), '05', 'the axis ends at 05:00 on the clock');
      await page.close();
    }
  } finally {
    await browser.close();
  }
});

test('times on the next day say so; a capped window says so; the timer counts up to bedtime; after midnight, tonight', async () => {
  const browser = await launch();
  try {
    const day = (h, mi, mg, d = 12) => ({ id: 'e' + h + mi + mg, t: new Date(2024, 5, d, h, mi).getTime(), mg, name: '커피' });
    const settings = { planBed: '23:30' };

    // The plan: the sleep line is crossed after midnight, sleep comes after midnight.
    let page = await pageAt(browser, { settings, days: { '2024-06-12': [day(19, 0, 100)] } }, [2024, 6, 12, 21, 0]);
    await page.click('[data-view=sleep]');
    assert.match(await text(page, '#planNote'), /수면선 아래로는 다음날 0[0-3]:\d\d쯤 내려가요/);
    assert.match(await text(page, '#planOnsetS'), /^다음날 · 카페인 때문에 약 \d+분 늦어짐$/);
    // The timer box: focus lasts into tomorrow, but sessions count to the bedtime.
    await page.close();
    page = await pageAt(browser, { settings, days: { '2024-06-12': [day(20, 15, 300)] } }, [2024, 6, 12, 21, 0]);
    await page.click('[data-view=timer]');
    assert.match(await text(page, '#tCafText'),
      /집중 구간이 다음날 \d\d:\d\d까지 이어지지만, 잘 시각 23:30까지 25분 세션을 5번 더 할 수 있어요\.$/);
    await page.close();

    // Caffeine that never falls below the sleep line within the plan's window.
    page = await pageAt(browser, { settings, days: { '2024-06-12': [day(20, 0, 1000)] } }, [2024, 6, 12, 21, 0]);
    await page.click('[data-view=sleep]');
    assert.match(await text(page, '#planNote'), /잘 시각부터 16시간 안에는 수면선 아래로 내려가지 않아요\./);
    assert.doesNotMatch(await text(page, '#planNote'), /쯤 내려가요/);
    await page.close();
    // A past day whose own late drink is still over the line when its window ends.
    page = await pageAt(browser, { settings, days: { '2024-06-11': [day(4, 30, 900, 12)] } }, [2024, 6, 12, 21, 0]);
    await page.evaluate(() => selectDay('2024-06-11'));
    assert.equal(await text(page, '#sleepV'), '11:00+');
    assert.equal(await text(page, '#sleepS'), '다음날 · 이때까지도 기준 이상');
    await page.close();

    // After midnight the bedtime 23:30 is tonight's, not last evening's.
    page = await pageAt(browser, { settings }, [2024, 6, 13, 1, 0]);
    await page.click('[data-view=timer]');
    assert.match(await text(page, '#tCafText'), /지금 아메리카노 2샷을 마시면 잘 시각 23:30에 \d+mg/);
    await page.close();
  } finally {
    await browser.close();
  }
});
