// The focus timer's rules without a page: the state machine, how a finished
// phase becomes a session, the face and the header chip.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page.js');

const { ev } = loadPage(['dates.js', 'document.js', 'model.js', 'views.js', 'unsaved.js', 'timer.js']);
const MIN = 60000;
const T0 = new Date(2024, 4, 14, 9, 0).getTime(); // a morning, well inside its tracker day

// Fresh records with the alarms that the page would post collected in `alarms`.
function fresh(timerFields) {
  // A stand-in for the records of a page the program answered.
  ev(`doc = Object.defineProperty({ settings: Object.assign({}, DEFAULTS), days: {}, sleeps: {}, naps: {},
        sessions: {}, pendingSleep: null, pendingNap: null }, 'api', { value: true });
      doc.timer = Object.assign(newTimer(doc.settings), ${JSON.stringify(timerFields || {})});
      globalThis.alarms = [];
      req = (m, p, b) => { if (p === '/api/alarm') globalThis.alarms.push(JSON.parse(b)); return Promise.resolve({ ok: true, headers: { get: () => null } }); };`);
}
// Values cross from the page's context as JSON, so they compare as plain values.
const val = (expr) => JSON.parse(ev('JSON.stringify(' + expr + ')') ?? 'null');
const T = () => val('doc.timer');
const S = () => val('doc.sessions');
const alarms = () => val('globalThis.alarms.map((a) => [a.id, a.at, a.text])');

test('mmss rounds up to whole seconds', () => {
  const mmss = ev('mmss');
  const cases = [[0, '00:00'], [1, '00:01'], [1000, '00:01'], [1001, '00:02'], [59999, '01:00'],
    [751000, '12:31'], [90 * MIN, '90:00'], [125 * MIN, '125:00'], [-5, '00:00']];
  for (const [ms, want] of cases) assert.equal(mmss(ms), want, String(ms));
});

test('start, pause, resume and run out: one session from the first start, alarms on each edge', () => {
  fresh();
  const toggle = ev('timerToggle');
  toggle(T0);
  assert.deepEqual(T(), { mode: 'focus', left: 25 * MIN, endAt: T0 + 25 * MIN, startedAt: T0, label: '' });
  toggle(T0 + 5 * MIN);   // pause with 20 minutes left
  assert.deepEqual(T(), { mode: 'focus', left: 20 * MIN, endAt: null, startedAt: T0, label: '' });
  assert.equal(ev('tState()'), 'paused');
  toggle(T0 + 15 * MIN);  // ten minutes later, resume
  assert.equal(T().endAt, T0 + 35 * MIN);
  assert.equal(T().startedAt, T0, 'the first start stays');
  ev('doc.timer.label = "보고서"');
  assert.equal(ev(`finishPhase(true, ${T0 + 36 * MIN})`), true);
  const list = S()[ev(`dayKey(${T0})`)];
  assert.equal(list.length, 1);
  assert.deepEqual({ ...list[0], id: undefined },
    { id: undefined, start: T0, end: T0 + 35 * MIN, min: 25, label: '보고서' });
  assert.deepEqual(T(), { mode: 'break', left: 5 * MIN, endAt: null, startedAt: null, label: '보고서' });
  assert.deepEqual(alarms(), [
    ['timer', T0 + 25 * MIN, '집중 25분 끝! 5분 쉬어요.'],
    ['timer', 0, ''],
    ['timer', T0 + 35 * MIN, '집중 25분 끝! 5분 쉬어요.'],
  ], 'nothing is posted when a phase runs out');
});

test('skipping: at least a minute makes a session that ends now', () => {
  const cases = [
    // [ms run before the skip, session min or null]
    [40 * 1000, null],
    [59 * 1000, null],
    [60 * 1000, 1],
    [12 * MIN + 29 * 1000, 12],   // 12:31 left
    [12 * MIN + 31 * 1000, 13],
  ];
  for (const [ran, min] of cases) {
    fresh();
    ev('timerToggle')(T0);
    const now = T0 + ran;
    assert.equal(ev(`finishPhase(false, ${now})`), true);
    const list = S()[ev(`dayKey(${T0})`)];
    if (min === null) {
      assert.equal(list, undefined, ran + ' ms records nothing');
    } else {
      assert.equal(list.length, 1);
      assert.equal(list[0].min, min);
      assert.equal(list[0].end, now);
      assert.equal(list[0].start, T0, 'start = end - time spent');
    }
    assert.deepEqual(T(), { mode: 'break', left: 5 * MIN, endAt: null, startedAt: null, label: '' });
    assert.deepEqual(alarms().at(-1), ['timer', 0, ''], 'a skip cancels the alarm');
  }
  // A paused phase is skipped by what was spent, not by the wall clock.
  fresh({ left: 15 * MIN, startedAt: T0 });
  ev(`finishPhase(false, ${T0 + 60 * MIN})`);
  const s = S()[ev(`dayKey(${T0})`)][0];
  assert.deepEqual([s.min, s.end - s.start], [10, 10 * MIN]);
  // Breaks are never recorded.
  fresh({ mode: 'break', left: 5 * MIN, endAt: T0 + 2 * MIN });
  assert.equal(ev(`finishPhase(false, ${T0})`), false);
  assert.deepEqual(S(), {});
  assert.equal(T().mode, 'focus');
  assert.equal(T().left, 25 * MIN);
});

test('a session is filed under the tracker day of its start', () => {
  // Ran out at 05:10 after a full 25 minutes begun at 04:45: the day before.
  const end = new Date(2024, 4, 14, 5, 10).getTime();
  fresh({ left: 25 * MIN, endAt: end, startedAt: null });
  ev('finishPhase(true)');
  const s = S();
  assert.deepEqual(Object.keys(s), ['2024-05-13'], 'without startedAt the start is end - 25 min');
  assert.equal(s['2024-05-13'][0].start, end - 25 * MIN);
});

test('reset, mode and length buttons', () => {
  fresh({ left: 7 * MIN, startedAt: T0 });
  ev('timerReset()');
  assert.deepEqual(T(), { mode: 'focus', left: 25 * MIN, endAt: null, startedAt: null, label: '' });
  assert.deepEqual(S(), {}, 'a reset records nothing');
  fresh();
  ev('timerToggle')(T0);
  ev('timerMode("break")');
  ev('timerLength(50)');
  assert.equal(T().mode, 'focus', 'ignored while running');
  assert.equal(ev('doc.settings.focusMin'), 25);
  fresh({ left: 7 * MIN, startedAt: T0 });
  ev('timerMode("break")');
  assert.deepEqual(T(), { mode: 'break', left: 5 * MIN, endAt: null, startedAt: null, label: '' });
  ev('timerLength(15)');
  assert.equal(ev('doc.settings.breakMin'), 15);
  assert.equal(T().left, 15 * MIN);
});

test('the face: time, captions and the ring offset with two decimals', () => {
  fresh();
  let f = val(`faceInfo(${T0})`);
  assert.deepEqual({ ...f }, { time: '25:00', cap: '집중', offset: '0.00', end: '', start: '시작' });
  ev('timerToggle')(T0);
  f = val(`faceInfo(${T0 + 5 * MIN})`);
  assert.equal(f.time, '20:00');
  assert.equal(f.offset, '123.15');
  assert.equal(f.end, ev(`hm(${T0 + 25 * MIN})`) + '에 끝나요');
  assert.equal(f.start, '일시정지');
  assert.equal(ev(`faceInfo(${T0 + 30 * MIN}).offset`), '615.75', 'nothing left at the end');
  ev('timerToggle')(T0 + 5 * MIN);
  f = val(`faceInfo(${T0 + 9 * MIN})`);
  assert.deepEqual([f.time, f.end, f.start], ['20:00', '일시정지', '계속']);
  fresh({ mode: 'break', left: 5 * MIN });
  assert.equal(ev(`faceInfo(${T0}).cap`), '휴식');
  ev('doc.settings.focusMin = 0; doc.settings.breakMin = 0; doc.timer.left = 0');
  assert.equal(ev(`faceInfo(${T0}).offset`), '615.75', 'a zero length does not divide by zero');
});

test('the chip: a running phase, then a nap, then a paused phase', () => {
  const chip = (tm, nap, now) => {
    fresh(tm);
    ev(`doc.pendingNap = ${JSON.stringify(nap)}`);
    const c = val(`chipInfo(${now})`);
    return c && [c.text, c.dot, c.muted, c.go];
  };
  const nap = { start: T0, min: 20 };
  const cases = [
    [{ endAt: T0 + 10 * MIN + 1 }, nap, ['집중 10:01', 'focus', false, 'timer']],
    [{ mode: 'break', left: 5 * MIN, endAt: T0 + 90 * 1000 }, null, ['휴식 01:30', 'sleep', false, 'timer']],
    [{ left: 12 * MIN }, nap, ['낮잠 20:00', 'night', false, 'nap']],
    [{ left: 12 * MIN }, null, ['일시정지 12:00', 'focus', true, 'timer']],
    [{}, { start: T0 - 30 * MIN, min: 20 }, ['낮잠 00:00', 'night', false, 'nap']],
    [{}, null, null],
    [{ left: 0 }, null, null],
  ];
  for (const [tm, n, want] of cases) assert.deepEqual(chip(tm, n, T0), want, JSON.stringify([tm, n]));
});

test('alarm texts of the two kinds of phase', () => {
  fresh();
  ev('doc.settings.focusMin = 50; doc.settings.breakMin = 10');
  assert.equal(ev('tAlarmText()'), '집중 50분 끝! 10분 쉬어요.');
  ev('doc.timer.mode = "break"');
  assert.equal(ev('tAlarmText()'), '휴식 끝! 다시 집중해볼까요?');
});
