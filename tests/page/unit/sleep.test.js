// Nights, the bedtime plan, the personal best, the seven-day figures and the
// nap analysis against their reference numbers. Times are built with the local
// Date constructor, so the cases hold in both zones run.sh uses; the
// daylight-saving cases compare wall-clock times.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page.js');

const H = 3600000;
const M = 60000;
const rang = [];
const { ev } = loadPage(['dates.js', 'document.js', 'model.js', 'views.js', 'unsaved.js', 'sleep.js', 'plan.js', 'sleepstats.js', 'naps.js'], {
  prelude: 'function chime() { rangLog.push("chime"); } function toast(m) { rangLog.push(m); } function setAlarm() {}',
  globals: { rangLog: rang },
});
ev('registry.ready = true');
const fn = (name) => ev(name);
const local = (y, mo, d, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();
const set = (name, v) => ev(`(v) => { doc.${name} = v; }`)(v);
const setSetting = (k, v) => ev('(k, v) => { doc.settings[k] = v; }')(k, v);
const resetSettings = () => ev('doc.settings = Object.assign({}, DEFAULTS)');
const hm = fn('hm');
const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;

// A stored night from "HH:MM" bed and wake on key k (bed on the evening before
// when it is later on the clock), with a rating.
function rec(k, bed, wake, rating = 0) {
  const b = fn('nightBounds')(k, fn('parseHM')(bed), fn('parseHM')(wake));
  assert.ok(b, `${k} ${bed}-${wake}`);
  return { bed: b.bed, wake: b.wake, rating };
}

function reset() {
  resetSettings();
  set('days', {});
  set('sleeps', {});
  set('naps', {});
  set('pendingNap', null);
}

test('nightBounds: bed on the evening before, 30 min to 16 h', () => {
  const nb = (k, bed, wake) => fn('nightBounds')(k, fn('parseHM')(bed), fn('parseHM')(wake));
  const k = '2024-05-03';
  for (const [bed, wake, want] of [
    ['23:30', '07:00', [local(2024, 5, 2, 23, 30), local(2024, 5, 3, 7, 0)]],
    ['07:00', '07:00', null],  // moved back a day: 24 h
    ['07:10', '07:30', null],  // 20 min
    ['07:00', '07:30', [local(2024, 5, 3, 7, 0), local(2024, 5, 3, 7, 30)]],
    ['15:00', '07:00', [local(2024, 5, 2, 15, 0), local(2024, 5, 3, 7, 0)]],  // exactly 16 h
    ['14:59', '07:00', null],
    ['01:00', '09:00', [local(2024, 5, 3, 1, 0), local(2024, 5, 3, 9, 0)]],
    ['', '07:00', null],
    ['23:30', 'x', null],
  ]) {
    const got = nb(k, bed, wake);
    assert.deepEqual(got && [got.bed, got.wake], want, `${bed} → ${wake}`);
  }
  assert.equal(fn('dur')(nb(k, '23:30', '07:00').wake - nb(k, '23:30', '07:00').bed), '7시간 30분');
  // The evening before is the calendar day before: 23:30 stays 23:30 on the
  // night the clocks spring forward (6 h 30 min long there).
  const dst = nb('2024-03-10', '23:30', '07:00');
  assert.equal(dst.bed, local(2024, 3, 9, 23, 30));
  assert.equal(hm(dst.bed), '23:30');
  assert.equal(dst.wake - dst.bed, zone === 'America/New_York' ? 6.5 * H : 7.5 * H);
});

test('sleep-now outcome: dropped, nap by day up to 3 h, else a night', () => {
  const d = (h, mi) => local(2024, 5, 3, h, mi);
  for (const [bed, now, want] of [
    [d(14, 0), d(14, 19), 'drop'],
    [d(14, 0), d(14, 20), 'nap'],
    [d(14, 0), d(15, 30), 'nap'],
    [d(14, 0), d(17, 0), 'nap'],
    [d(14, 0), d(17, 30), 'night'],
    [d(8, 59), d(9, 40), 'night'],
    [d(19, 59), d(20, 30), 'nap'],
    [d(20, 0), d(20, 30), 'night'],
    [d(23, 30), local(2024, 5, 4, 7, 10), 'night'],
    [d(23, 30), local(2024, 5, 5, 23, 30), 'night'],  // forgotten for two days
  ]) assert.equal(fn('sleepOutcome')(bed, now), want, `${hm(bed)} → ${hm(now)}`);
});

test('planBedTs counts from today\'s day key; hours before noon are the next morning; after midnight, tonight', () => {
  const p = fn('planBedTs');
  for (const [text, now, want] of [
    ['01:00', local(2024, 5, 3, 22, 0), local(2024, 5, 4, 1, 0)],
    // After midnight a bedtime already passed is last evening's: the plan is for tonight.
    ['01:00', local(2024, 5, 4, 2, 0), local(2024, 5, 5, 1, 0)],
    ['23:30', local(2024, 5, 4, 0, 30), local(2024, 5, 4, 23, 30)],
    ['01:00', local(2024, 5, 4, 0, 30), local(2024, 5, 4, 1, 0)],  // still ahead
    ['12:00', local(2024, 5, 3, 15, 0), local(2024, 5, 3, 12, 0)],
    ['11:59', local(2024, 5, 3, 15, 0), local(2024, 5, 4, 11, 59)],
    ['23:30', local(2024, 5, 4, 5, 0), local(2024, 5, 4, 23, 30)],  // after 05:00 the next night
    ['2330', local(2024, 5, 3, 9, 0), local(2024, 5, 3, 23, 30)],
    ['01:30', local(2024, 3, 9, 22, 0), local(2024, 3, 10, 1, 30)],  // the clocks change at 02:00
    ['03:00', local(2024, 3, 9, 22, 0), local(2024, 3, 10, 3, 0)],   // after the change: 03:00 on the clock, not 24 h on
    ['', local(2024, 5, 3, 9, 0), null],
    ['25:00', local(2024, 5, 3, 9, 0), null],
  ]) assert.equal(p(text, now), want, `${text} at ${new Date(now)}`);
});

test('computePlan without caffeine follows the sleep target; ties go to the earlier option', () => {
  reset();
  const bed = local(2024, 5, 3, 23, 30);
  const p = fn('computePlan')(bed);
  assert.equal(p.cafBed, 0);
  assert.equal(p.clear, bed);
  assert.equal(p.delay, 0);
  assert.equal(p.onset, bed + 15 * M);
  assert.equal(p.delayed, false);
  assert.deepEqual([...p.opts.map((o) => (o.wake - p.onset) / H)], [6, 7.5, 9, 10.5]);
  assert.deepEqual([...p.opts.map((o) => o.dm)], [360, 450, 540, 630]);
  assert.equal(p.rec.n, 5);
  assert.equal(p.rec.score, 0);
  for (const [target, scores, recN] of [
    [8, [120, 30, 60, 150], 5],
    [8.25, [135, 45, 45, 135], 5],  // tie between 5 and 6 cycles
    [6.75, [45, 45, 135, 225], 4],
    [12, [360, 270, 180, 90], 7],
  ]) {
    setSetting('sleepTarget', target);
    const q = fn('computePlan')(bed);
    assert.deepEqual([...q.opts.map((o) => o.score)], scores, `target ${target}`);
    assert.equal(q.rec.n, recN, `target ${target}`);
  }
});

test('computePlan: caffeine at bed delays sleep 0.6 min/mg over the line, capped at 90', () => {
  reset();
  const bed = local(2024, 5, 3, 23, 30);
  set('days', { '2024-05-03': [{ id: 'a', t: bed - 3 * H, mg: 200, name: 'x' }] });
  const caf = fn('computePlan')(bed).cafBed;
  assert.ok(caf > 100, String(caf));
  for (const [over, delay] of [[50, 30], [220, 90], [0, 0], [20.8, 12], [20.9, 13], [-5, 0]]) {
    setSetting('sleep', caf - over);
    const p = fn('computePlan')(bed);
    assert.equal(p.delay, delay, `over by ${over}`);
    assert.equal(p.onset, bed + (15 + delay) * M);
    assert.equal(p.delayed, over >= 0, `over by ${over}`);
  }
  // Exactly at the line: delayed, no delay, clear found by the minute scan.
  setSetting('sleep', caf);
  const p = fn('computePlan')(bed);
  assert.equal(p.delayed, true);
  assert.equal(p.delay, 0);
  const amt = (t) => fn('cafAt')(t);
  assert.ok(p.clear > bed && (p.clear - bed) % M === 0);
  assert.ok(amt(p.clear) < caf && amt(p.clear - M) >= caf);
  // Caffeine that stays over the line for 16 h: no time is named.
  setSetting('sleep', 30);
  set('days', { '2024-05-03': [{ id: 'a', t: bed - H, mg: 3000, name: 'x' }] });
  assert.equal(fn('computePlan')(bed).clear, null);
  assert.equal(fn('computePlan')(null), null);
});

test('personalBest: good and bad sets, medians across midnight', () => {
  reset();
  const pb = (list) => JSON.parse(JSON.stringify(fn('personalBest')(list)));
  const night = (k, bedMs, lenMin, rating, caf = 0) => ({ k, bed: bedMs, wake: bedMs + lenMin * M, rating, caf });
  const b0 = local(2024, 5, 2, 23, 0);
  // Fewer than three rated nights: only the count.
  assert.deepEqual(pb([night('a', b0, 420, 5), night('b', b0, 420, 4), night('c', b0, 420, 0)]), { n: 2 });
  // Good lengths 420, 450, 480, 500 → 465; unrated nights do not count.
  let r = pb([420, 450, 480, 500].map((l, i) => night('k' + i, b0, l, 4 + (i % 2))).concat([night('z', b0, 100, 0)]));
  assert.equal(r.n, 4);
  assert.equal(r.good, 4);
  assert.equal(r.durMin, 465);
  assert.equal(r.bad, 0);
  assert.equal(r.cafBad, null);
  // Wake times 23:50 and 00:10 meet at midnight, not at noon.
  r = pb([night('a', local(2024, 5, 2, 16, 0), 470, 5), night('b', local(2024, 5, 2, 17, 0), 430, 5), night('c', b0, 300, 1)]);
  assert.equal(r.wakeMin, 0);
  assert.equal(r.good, 2);
  // Ratings 3, 3, 3: all good (the top rating), none bad.
  r = pb([3, 3, 3].map((x, i) => night('k' + i, b0, 420, x, 20)));
  assert.equal(r.good, 3);
  assert.equal(r.bad, 0);
  assert.equal(r.cafBad, null);
  assert.equal(fn('bestCafNote')(r), null);
  // Ratings 2, 2, 1: the 2s are good and every night is bad.
  r = pb([2, 2, 1].map((x, i) => night('k' + i, b0, 420, x, 10 * i)));
  assert.equal(r.good, 2);
  assert.equal(r.bad, 3);
  assert.equal(r.cafGood, 5);
  // 5, 4 good; 2, 1 bad; 3 neither; the caffeine means per set.
  r = pb([[5, 30], [4, 32], [3, 99], [2, 38], [1, 42]].map(([x, c], i) => night('k' + i, b0, 420, x, c)));
  assert.deepEqual([r.good, r.bad, r.cafGood, r.cafBad], [2, 2, 31, 40]);
  // The caffeine sentence: 40 against 31 shows, 38 against 31 sees no difference.
  for (const [good, bad, nBad, want] of [[31, 40, 2, 'more'], [31, 38, 2, 'none'], [31, 39, 1, 'more'], [31, 38.99, 1, 'none'], [31, null, 0, null]]) {
    assert.equal(fn('bestCafNote')({ cafGood: good, cafBad: bad, bad: nBad }), want, `${good} vs ${bad}`);
  }
});

test('computePlan with a personal best scores by its length and wake time', () => {
  reset();
  // Three good nights of 6 h waking at 05:30: the 4-cycle option (05:45) wins
  // where the 7.5 h target would pick 5 cycles.
  const sl = {};
  for (const k of ['2024-04-20', '2024-04-21', '2024-04-22']) sl[k] = rec(k, '23:30', '05:30', 5);
  set('sleeps', sl);
  const p = fn('computePlan')(local(2024, 5, 3, 23, 30));
  assert.equal(p.best.durMin, 360);
  assert.equal(p.best.wakeMin, 330);
  assert.deepEqual([...p.opts].map((o) => Math.round(o.score * 10) / 10), [9, 153, 297, 441]);
  assert.equal(p.rec.n, 4);
  assert.equal(hm(p.rec.wake), '05:45');
});

test('seven-day figures: mean, debt, wake spread across midnight, caffeine', () => {
  reset();
  const now = local(2024, 5, 10, 12, 0);
  const st = (x) => JSON.parse(JSON.stringify(fn('sleepStats')(x)));
  assert.deepEqual(st(now), { n: 0 });
  set('sleeps', {
    '2024-05-03': rec('2024-05-03', '20:00', '06:00', 3),  // eight days back: left out
    '2024-05-08': rec('2024-05-08', '16:20', '23:50'),
    '2024-05-10': rec('2024-05-10', '17:00', '00:10'),
  });
  let s = st(now);
  assert.equal(s.n, 2);
  assert.equal(fn('minLabel')(fn('rewrap')(s.wakeU)), '00:00');
  assert.equal(Math.round(s.spread), 10);
  assert.equal(s.len, 440 * M);
  assert.equal(s.caf, 0);
  set('sleeps', { '2024-05-09': rec('2024-05-09', '23:45', '07:10') });
  s = st(now);
  assert.equal(s.spread, 0);
  assert.equal(fn('minLabel')(fn('rewrap')(s.wakeU)), '07:10');
  // A night's caffeine at bed comes from the intake log.
  set('days', { '2024-05-08': [{ id: 'a', t: local(2024, 5, 8, 21, 0), mg: 150, name: 'x' }] });
  assert.equal(Math.round(st(now).caf), Math.round(fn('cafAt')(local(2024, 5, 8, 23, 45))));
  assert.ok(st(now).caf > 30);
  // The shortfall note against a 7.5 h target.
  for (const [meanMin, want] of [[445, '목표 달성'], [435, '목표보다 15분 부족'], [440, '목표 달성'], [460, '목표 달성'], [300, '목표보다 2시간 30분 부족']]) {
    assert.equal(fn('debtNote')(7.5 * H - meanMin * M), want, String(meanMin));
  }
});

test('manual naps: same date, after the start, at most 4 hours', () => {
  const mn = (s, e) => JSON.parse(JSON.stringify(fn('manualNap')('2024-05-03', s, e)));
  const ERR_SPAN = '끝 시각이 시작보다 늦어야 하고 4시간 이내여야 해요.';
  assert.deepEqual(mn('14:00', '18:00'), { start: local(2024, 5, 3, 14, 0), end: local(2024, 5, 3, 18, 0) });
  assert.deepEqual(mn('14:00', '18:01'), { err: ERR_SPAN });
  assert.deepEqual(mn('23:30', '00:10'), { err: ERR_SPAN });
  assert.deepEqual(mn('14:00', '14:00'), { err: ERR_SPAN });
  assert.deepEqual(mn('14:00', '14:01').end - local(2024, 5, 3, 14, 0), M);
  assert.deepEqual(mn('2pm', '15:00'), { err: '시작과 끝을 14:00처럼 입력해 주세요.' });
});

test('nap groups: the naps of the day before each night; heavy nap days', () => {
  reset();
  const sl = {};
  for (const k of ['2024-05-04', '2024-05-05', '2024-05-06', '2024-05-07', '2024-05-08']) sl[k] = rec(k, '23:30', '07:00', 3);
  set('sleeps', sl);
  const nap = (k, h1, m1, h2, m2) => ({ id: k + h1, start: fn('at')(k, h1, m1), end: fn('at')(k, h2, m2) });
  set('naps', {
    '2024-05-03': [nap('2024-05-03', 12, 15, 13, 0)],                                       // 45 min ending 13:00: heavy
    '2024-05-04': [nap('2024-05-04', 15, 30, 16, 0)],                                       // ends 16:00: heavy
    '2024-05-05': [nap('2024-05-05', 15, 19, 15, 59)],                                      // 40 min ending 15:59: not heavy
    '2024-05-06': [nap('2024-05-06', 10, 0, 10, 20), nap('2024-05-06', 13, 0, 13, 21)],     // 41 min in two: heavy
  });
  const g = fn('napGroups')();
  assert.deepEqual(JSON.parse(JSON.stringify(g.w.map((x) => [x.k, x.napMin, x.heavy]))), [
    ['2024-05-04', 45, true], ['2024-05-05', 30, true], ['2024-05-06', 40, false], ['2024-05-07', 41, true],
  ]);
  assert.deepEqual(JSON.parse(JSON.stringify(g.wo.map((x) => [x.k, x.napMin, x.heavy]))), [['2024-05-08', 0, false]]);
  const s = fn('groupStats')(g.w);
  assert.equal(s.n, 4);
  assert.equal(s.bedU, 330);
  assert.equal(s.dur, 450);
  assert.equal(s.rating, 3);
  assert.equal(fn('groupStats')([]).bedU, null);
  assert.equal(fn('groupStats')(g.wo.map((x) => Object.assign({}, x, { rating: 0 }))).rating, null);
});

test('nap analysis sentences compare unrounded values', () => {
  const B = { n: 3, bedU: 300, dur: 450, rating: 3.5 };
  const none = { n: 0, bedU: null, dur: null, rating: null };
  const say = (a, hv = none) => fn('napSentences')(Object.assign({}, B, a), B, hv);
  const QUIET = '아직 낮잠이 밤잠에 뚜렷한 영향을 주진 않았어요.';
  for (const [a, hv, want] of [
    [{ bedU: 315 }, none, ['낮잠 잔 날은 평균 15분 늦게 잠들었어요.']],
    [{ bedU: 314.9 }, none, [QUIET]],
    [{ bedU: 285 }, none, ['낮잠 잔 날 오히려 15분 일찍 잠들었어요.']],
    [{ bedU: 285.1 }, none, [QUIET]],
    [{ dur: 435 }, none, ['밤잠은 15분 짧았어요.']],
    [{ dur: 470.6 }, none, ['밤잠은 21분 길었어요.']],
    [{ dur: 464.9 }, none, [QUIET]],
    [{ rating: 4 }, none, ['다음날 컨디션은 낮잠 잔 날이 더 좋았어요.']],
    [{ rating: 3.01 }, none, [QUIET]],
    [{ rating: 3 }, none, ['다음날 컨디션은 낮잠 잔 날이 더 나빴어요.']],
    [{ rating: null }, none, [QUIET]],
    [{}, { n: 2, bedU: 320, dur: 0, rating: null },
      ['특히 40분 넘게 자거나 16시 이후에 끝난 낮잠 뒤에는 평균 20분 늦게 잠들었어요. 낮잠은 짧고 이르게 자는 게 좋겠어요.']],
    [{}, { n: 2, bedU: 319.9, dur: 0, rating: null }, [QUIET]],
    [{}, { n: 1, bedU: 400, dur: 0, rating: null }, [QUIET]],
    [{ bedU: 330, dur: 420 }, { n: 2, bedU: 345, dur: 0, rating: null }, [
      '낮잠 잔 날은 평균 30분 늦게 잠들었어요.', '밤잠은 30분 짧았어요.',
      '특히 40분 넘게 자거나 16시 이후에 끝난 낮잠 뒤에는 평균 45분 늦게 잠들었어요. 낮잠은 짧고 이르게 자는 게 좋겠어요.']],
  ]) assert.deepEqual([...say(a, hv)], want, JSON.stringify([a, hv]));
});

test('the nap end is announced once; a missed end at load stays silent', () => {
  reset();
  const start = local(2024, 5, 3, 14, 0);
  set('pendingNap', { start, min: 20 });
  ev('napState.napRang = false');
  rang.length = 0;
  const tick = fn('napTick');
  tick(start + 20 * M - 1);
  assert.deepEqual(rang, []);
  tick(start + 20 * M);
  tick(start + 21 * M);
  assert.deepEqual(rang, ['chime', '낮잠 20분이 지났어요. 일어날 시간이에요.']);
  // At load after the end: marked as rung, so the tick stays silent.
  ev('napState.napRang = false');
  assert.equal(ev('doc.api'), false, 'the records are in the browser');
  rang.length = 0;
  fn('resumeNap')();
  tick(Date.now());
  assert.deepEqual(rang, []);
});
