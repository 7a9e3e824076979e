// The focus timer against the real program, on Playwright's clock: skips,
// a paused phase that runs out, a phase that ended while the page was closed,
// the header chip, the tray alarms the page posts, and the pin button.
// Screenshots go to tests/page/artifacts/ (not committed).
'use strict';
const path = require('node:path');
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startProgram, waitReady, sleep, ARTIFACTS, useServer, settled } = require('./harness.js');

const env = useServer(startProgram);

const MIN = 60000;
const alarmPosts = (log) => log.requests.filter((r) => r.method === 'POST' && r.url.endsWith('/api/alarm'));

// The bodies of the alarms that pages of the browser post from now on.
function watchAlarms() {
  const bodies = [];
  const on = (r) => { if (r.url().endsWith('/api/alarm')) bodies.push(JSON.parse(r.postData())); };
  env.browser.context.on('request', on);
  bodies.stop = () => env.browser.context.off('request', on);
  return bodies;
}

// A fresh store holding `doc`, and the page on the timer view with its clock
// under the test's control. `doc` may be a function of the page's time.
async function fresh(doc = {}, time = undefined) {
  const now = Date.now();
  const r = await env.app.api('PUT', '/api/data', JSON.stringify(typeof doc === 'function' ? doc(now) : doc));
  assert.ok(r.ok);
  const opened = await openPaused(env.app.url, time);
  await opened.page.click('[data-view=timer]');
  // Space belongs to a focused button; the timer's key needs the focus elsewhere.
  await opened.page.evaluate(() => document.activeElement.blur());
  return opened;
}

// The page with its clock standing still from before the load (a second
// ahead of the wall clock, or at `time`) until the test moves it. Records
// console errors and requests.
async function openPaused(url, time) {
  const page = await env.browser.context.newPage();
  const log = { errors: [], requests: [] };
  page.on('console', (m) => { if (m.type() === 'error') log.errors.push(m.text()); });
  page.on('pageerror', (e) => log.errors.push(String(e)));
  page.on('request', (r) => log.requests.push({ method: r.method(), url: r.url() }));
  if (time === undefined) {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
  } else {
    await page.clock.install({ time });
    await page.clock.pauseAt(time + 1000);
  }
  await page.goto(url);
  await waitReady(page);
  // The clock belongs to the browser context: let it flow again for later pages.
  const close = page.close.bind(page);
  page.close = async () => {
    await page.clock.resume();
    return close();
  };
  return { page, log };
}

// The time left as the page computes it now (the face shows it as of the
// last one-second tick).
const left = (page) => page.evaluate(() => mmss(tRemaining()));

// The page's records after its writes have reached the store.
async function stored(page) {
  await settled(page);
  return env.app.readData();
}

const allSessions = (doc) => Object.values(doc.sessions || {}).flat();
const text = (page, sel) => page.textContent(sel);

test('skipping after 40 s records nothing; with 12:31 left it records 12 minutes ending now', async () => {
  const alarms = watchAlarms();
  // At noon: a session begun before the day's start would be the day before's,
  // and today's total would be 0 when the run comes just after it.
  const noon = new Date();
  noon.setHours(12, 0, 0, 0);
  const { page } = await fresh({}, noon.getTime());
  await page.click('#tStart');
  await page.clock.runFor(40 * 1000);
  assert.equal(await left(page), '24:20');
  assert.match(await text(page, '#tTime'), /^24:2[01]$/);
  await page.click('#tSkip');
  assert.equal(await text(page, '#toastMsg'), '집중을 마치고 휴식으로 넘어갔어요.');
  let doc = await stored(page);
  assert.deepEqual(doc.sessions, {});
  assert.deepEqual([doc.timer.mode, doc.timer.left, doc.timer.endAt, doc.timer.startedAt], ['break', 5 * MIN, null, null]);
  assert.deepEqual([await text(page, '#tTime'), await text(page, '#tStart'), await text(page, '#tModeCap')], ['05:00', '시작', '휴식']);

  // Back to focus through the mode switch, then 12 min 29 s of work.
  await page.click('#tMode [data-mode=focus]');
  await page.fill('#tLabel', '  보고서 쓰기 ');
  await page.click('#tStart');
  const t0 = await page.evaluate(() => Date.now());
  await page.clock.runFor(12 * MIN + 29 * 1000);
  assert.equal(await left(page), '12:31');
  await page.click('#tSkip');
  doc = await stored(page);
  const list = allSessions(doc);
  assert.equal(list.length, 1);
  assert.equal(list[0].min, 12);
  assert.equal(list[0].end - list[0].start, 12 * MIN + 29 * 1000);
  assert.ok(Math.abs(list[0].start - t0) < 1000, 'starts when the phase started');
  assert.equal(list[0].label, '보고서 쓰기');
  // The list shows it under today, with its total.
  assert.equal(await text(page, '#sessHead'), '오늘 집중한 시간');
  assert.equal(await text(page, '#sessTotal'), '12분');
  assert.match(await text(page, '#sessLog li'), /^\d\d:\d\d–\d\d:\d\d보고서 쓰기12분✎×$/);
  assert.equal(await page.isHidden('#sessEmpty'), true);
  // Deleting it, and taking the deletion back.
  await page.click('#sessLog .del');
  assert.equal(await text(page, '#toastMsg'), '세션을 지웠어요.');
  assert.deepEqual((await stored(page)).sessions, {}, 'an emptied day goes with its key');
  assert.equal(await page.isVisible('#sessEmpty'), true);
  assert.equal(await text(page, '#sessTotal'), '0시간');
  await page.click('#toastBtn');
  assert.deepEqual(allSessions(await stored(page)), list);
  // Every start posted the alarm and every skip cancelled it.
  alarms.stop();
  assert.deepEqual(alarms.map((b) => b.at === 0), [false, true, false, true]);
  await page.close();
});

test('a focus phase paused for 10 minutes runs out: 35 minutes from first start to end, min 25', async () => {
  const bodies = watchAlarms();
  const { page, log } = await fresh();
  const t0 = await page.evaluate(() => Date.now());
  await page.keyboard.press('Space');
  await page.clock.runFor(5 * MIN);
  await page.keyboard.press('Space');                 // pause with 20:00 left
  assert.equal(await text(page, '#tStart'), '계속');
  assert.equal(await text(page, '#tEnd'), '일시정지');
  assert.equal(await text(page, '#tChip'), '일시정지 20:00');
  await page.clock.runFor(10 * MIN);
  await page.click('#tStart');                        // resume
  assert.equal(await text(page, '#tStart'), '일시정지');
  await page.clock.runFor(20 * MIN + 1000);
  assert.equal(await text(page, '#toastMsg'), '집중 끝! 5분 쉬어요.');
  const doc = await stored(page);
  const [s] = allSessions(doc);
  assert.equal(s.min, 25);
  assert.equal(s.end - s.start, 35 * MIN);
  assert.ok(Math.abs(s.start - t0) < 1000);
  assert.deepEqual([doc.timer.mode, doc.timer.endAt], ['break', null]);
  assert.equal(await text(page, '#tTime'), '05:00');
  // Start, pause and resume posted; running out posted nothing.
  await settled(page);
  bodies.stop();
  assert.deepEqual(bodies.map((b) => [b.id, b.at === 0 ? 0 : b.at - t0, b.title, b.text]), [
    ['timer', 25 * MIN, 'Brovik', '집중 25분 끝! 5분 쉬어요.'],
    ['timer', 0, 'Brovik', ''],
    ['timer', 35 * MIN, 'Brovik', '집중 25분 끝! 5분 쉬어요.'],
  ]);
  assert.equal(alarmPosts(log).length, 3);
  await page.close();
});

test('reopening after the end settles the phase silently; before the end it re-posts the alarm', async () => {
  let end;
  let opened = await fresh((now) => {
    end = now - 2 * MIN;
    return { timer: { mode: 'focus', left: 25 * MIN, endAt: end, startedAt: end - 30 * MIN, label: '' } };
  });
  let doc = await stored(opened.page);
  const [s] = allSessions(doc);
  assert.deepEqual([s.start, s.end, s.min], [end - 30 * MIN, end, 25]);
  assert.deepEqual([doc.timer.mode, doc.timer.endAt], ['break', null]);
  assert.equal(await opened.page.isHidden('#toast'), true, 'no toast: ' + await text(opened.page, '#toastMsg'));
  assert.equal(await opened.page.evaluate(() => timerState.audio), null, 'no sound can have played');
  assert.equal(alarmPosts(opened.log).length, 0);
  assert.equal(await text(opened.page, '#tTime'), '05:00');
  assert.equal(await opened.page.isHidden('#tChip'), true);
  await opened.page.close();

  const bodies = watchAlarms();
  opened = await fresh((now) => {
    end = now + 10 * MIN;
    return { timer: { mode: 'focus', left: 25 * MIN, endAt: end, startedAt: now - 15 * MIN, label: '' } };
  });
  await opened.page.waitForFunction(() => document.getElementById('tStart').textContent === '일시정지');
  bodies.stop();
  assert.deepEqual([...bodies], [{ id: 'timer', at: end, title: 'Brovik', text: '집중 25분 끝! 5분 쉬어요.' }]);
  assert.match(await text(opened.page, '#tChip'), /^집중 (10:00|09:5\d)$/);
  await opened.page.close();
});

test('the chip: running, paused, and a nap over a paused phase', async () => {
  const { page } = await fresh(() => ({ timer: { mode: 'break', left: 5 * MIN, endAt: null, startedAt: null, label: '' } }));
  await page.click('#tStart');
  await page.clock.runFor(30 * 1000);
  assert.match(await text(page, '#tChip'), /^휴식 04:3[01]$/, 'counts down with the tick');
  assert.equal(await page.getAttribute('#tChip', 'class'), 'dot-sleep');
  await page.click('#tStart');
  assert.equal(await text(page, '#tChip'), '일시정지 04:30');
  assert.equal(await page.getAttribute('#tChip', 'class'), 'dot-sleep muted');
  // A nap started elsewhere shows instead of the paused phase, counting down.
  await page.evaluate(() => { doc.pendingNap = { start: Date.now() - 61000, min: 20 }; changed(); });
  assert.equal(await text(page, '#tChip'), '낮잠 18:59');
  assert.equal(await page.getAttribute('#tChip', 'class'), 'dot-night');
  await page.evaluate(() => { doc.pendingNap = null; changed(); });
  // From another view the chip leads back here.
  await page.click('[data-view=caf]');
  await page.click('#tChip');
  assert.equal(await page.isVisible('#vTimer'), true);
  await page.click('#tReset');
  assert.equal(await page.isHidden('#tChip'), true, 'idle: no chip');
  await page.close();
});

test('the pin button posts without a console error', async () => {
  const { page, log } = await fresh();
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/pin'));
  await page.click('#pin');
  assert.equal((await answered).status(), 204);
  assert.equal(await page.getAttribute('#pin', 'aria-pressed'), 'true');
  await page.click('#pin');
  assert.equal(await page.getAttribute('#pin', 'aria-pressed'), 'false');
  await page.clock.runFor(600);
  await settled(page);
  await sleep(100);
  assert.deepEqual(log.errors, []);
  await page.close();
});

test('timer screenshots: light and dark, running and paused, 960 and 400 px wide', async () => {
  // Today at 14:20, whatever the hour of the run.
  const afternoon = new Date();
  afternoon.setHours(14, 20, 0, 0);
  const { page, log } = await fresh({}, afternoon.getTime());
  await page.evaluate(() => {
    addAt(Date.now() - 40 * 60000, 150, '아메리카노 2샷');
    const k = dayKey(Date.now());
    doc.sessions[k] = [
      { id: 'a1', start: Date.now() - 3 * 3600000, end: Date.now() - 3 * 3600000 + 25 * 60000, min: 25, label: '메일 정리' },
      { id: 'a2', start: Date.now() - 2 * 3600000, end: Date.now() - 2 * 3600000 + 50 * 60000, min: 50, label: '' },
    ];
    doc.timer.label = '설계 문서 검토';
    changed({ save: 'now' });
  });
  await page.click('#tStart');
  await page.clock.runFor(7 * MIN + 12 * 1000);
  for (const [w, h] of [[960, 600], [400, 860]]) {
    await page.setViewportSize({ width: w, height: h });
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => { doc.settings.theme = t; applyTheme(); redraw(); }, theme);
      for (const state of ['running', 'paused']) {
        const running = await page.evaluate(() => tRunning());
        if ((state === 'running') !== running) await page.click('#tStart');
        await page.clock.runFor(1000);
        const bad = await page.evaluate(() => {
          const out = [];
          if (document.documentElement.scrollWidth > window.innerWidth) out.push('scrolls sideways ' + document.documentElement.scrollWidth + ' ' + [...document.querySelectorAll('body *')].filter((e) => e.getBoundingClientRect().right > window.innerWidth + 0.5).map((e) => e.id || e.className).slice(0, 8).join(','));
          for (const el of document.querySelectorAll('#tTime, #tStart, #tSkip, #tReset, #tChip, #sessTotal, .t-durs .pill')) {
            if (el.scrollWidth > el.clientWidth + 1) out.push('cut: ' + (el.id || el.className) + ' ' + el.textContent);
          }
          return out;
        });
        assert.deepEqual(bad, [], `${w}px ${theme} ${state}`);
        await page.screenshot({ path: path.join(ARTIFACTS, `timer-${theme}-${state}-${w}.png`), fullPage: w < 760 });
      }
    }
  }
  // The caffeine chart draws the day's sessions and the running phase.
  await page.evaluate(() => { doc.settings.theme = 'light'; applyTheme(); });
  if (!(await page.evaluate(() => tRunning()))) await page.click('#tStart');
  await page.setViewportSize({ width: 960, height: 600 });
  await page.click('[data-view=caf]');
  await page.clock.runFor(100);
  assert.equal(await page.locator('#chart .c-sess').count(), 3);
  await page.screenshot({ path: path.join(ARTIFACTS, 'timer-chart-960.png') });
  assert.deepEqual(log.errors, []);
  await page.close();
});
