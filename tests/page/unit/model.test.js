// The caffeine model against its reference numbers.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page.js');

const H = 3600000;
const M = 60000;
const { ev } = loadPage(['dates.js', 'document.js', 'model.js']);
const fn = (name) => ev(name);
const setDays = (d) => { ev('(d) => { doc.days = d; }')(d); };
const setSetting = (k, v) => { ev('(k, v) => { doc.settings[k] = v; }')(k, v); };
const hm = fn('hm');

// A date without a clock change in either test zone.
const K = '2024-06-10';
const T9 = fn('at')(K, 9, 0);

test('one 100 mg dose over time (half-life 5 h)', () => {
  setSetting('halfLife', 5);
  const amountAt = fn('amountAt');
  const one = [{ t: T9, mg: 100 }];
  for (const [after, want] of [[15 * M, 66.2], [5 * H, 51.6], [10 * H, 25.8]]) {
    assert.ok(Math.abs(amountAt(T9 + after, one) - want) < 0.05, `${after / M} min: ${amountAt(T9 + after, one)}`);
  }
  // The peak: about 48 minutes after intake, holding about 89.5 mg.
  let best = 0, bestAt = 0;
  for (let t = T9; t <= T9 + 3 * H; t += M) {
    const a = amountAt(t, one);
    if (a > best) { best = a; bestAt = t; }
  }
  assert.equal((bestAt - T9) / M, 48);
  assert.ok(Math.abs(best - 89.5) < 0.05, String(best));
  // Nothing before intake, exactly 0 at it; the window ends at 72 h inclusive.
  assert.equal(amountAt(T9 - 1, one), 0);
  assert.equal(amountAt(T9, one), 0);
  assert.ok(amountAt(T9 + 72 * H, one) > 0);
  assert.equal(amountAt(T9 + 72 * H + 1, one), 0);
  assert.equal(amountAt(T9 + H, []), 0);
  // Doses add up.
  const two = [{ t: T9, mg: 100 }, { t: T9 + 2 * H, mg: 50 }];
  const t = T9 + 3 * H;
  assert.ok(Math.abs(amountAt(t, two) - amountAt(t, one) - amountAt(t, [two[1]])) < 1e-9);
});

test('summaries of one 150 mg dose at 09:00 for each half-life', () => {
  setSetting('focus', 60);
  setSetting('sleep', 30);
  const one = [{ t: T9, mg: 150 }];
  for (const [hl, focusEnd, sleepOk, sleepNextDay] of [
    [4, '14:31', '18:31', false],
    [5, '15:51', '20:51', false],
    [7, '18:29', '01:29', true],
  ]) {
    setSetting('halfLife', hl);
    const s = fn('summarize')(one, T9, T9 + 48 * H);
    assert.equal(hm(s.focusEnd), focusEnd, `focusEnd, ${hl} h`);
    assert.equal(hm(s.sleepOk), sleepOk, `sleepOk, ${hl} h`);
    assert.equal(fn('calKey')(s.sleepOk), sleepNextDay ? '2024-06-11' : K);
    assert.equal((s.focusEnd - T9) % M, 0);
  }
  setSetting('halfLife', 5);
});

test('lastAbove and summarize at the edges of the window', () => {
  setSetting('halfLife', 5);
  const one = [{ t: T9, mg: 150 }];
  assert.deepEqual({ ...fn('summarize')([], T9, T9 + 48 * H) },
    { focusEnd: null, sleepOk: null, focusCapped: false, sleepCapped: false });
  // Still above the line when the window ends: the end plus one minute, marked capped.
  const s = fn('summarize')(one, T9, T9 + 2 * H);
  assert.deepEqual({ ...s }, { focusEnd: T9 + 2 * H + M, sleepOk: T9 + 2 * H + M, focusCapped: true, sleepCapped: true });
  const fell = fn('summarize')(one, T9, T9 + 24 * H);
  assert.equal(fell.focusCapped || fell.sleepCapped, false, 'a real crossing is not capped');
  // Samples are anchored at `from`, not at whole clock minutes.
  const off = T9 + 17 * 1000;
  const r = fn('lastAbove')(60, off, off + 24 * H, one);
  assert.equal((r - off) % M, 0);
  // A line never reached gives null.
  assert.equal(fn('lastAbove')(1000, T9, T9 + 24 * H, one), null);
  // A later dose pushes the result past the first dose's fall.
  const later = [...one, { t: T9 + 10 * H, mg: 100 }];
  assert.ok(fn('lastAbove')(60, T9, T9 + 48 * H, later) > T9 + 10 * H);
});

test('relevant, allEntries, cafAt and dayTotal read the stored days', () => {
  const from = T9;
  const e = (id, t, mg = 100) => ({ id, t, mg, name: 'x' });
  setDays({
    '2024-06-07': [e('old', from - 72 * H), e('in1', from - 72 * H + 1)],
    '2024-06-10': [e('a', from, 150), e('b', from + H, 50)],
    '2024-06-13': [e('in2', from + 80 * H - 1), e('far', from + 80 * H)],
  });
  assert.equal(fn('allEntries')().length, 6);
  assert.deepEqual(Array.from(fn('relevant')(from), (x) => x.id).sort(), ['a', 'b', 'in1', 'in2']);
  // The entry exactly 72 h before a time still counts for cafAt at that time.
  setDays({ k: [e('edge', from - 72 * H)] });
  assert.ok(fn('amountAt')(from, [{ t: from - 72 * H, mg: 100 }]) > 0);
  assert.equal(fn('cafAt')(from), 0, 'relevant() leaves out the entry exactly 72 h before');
  setDays({ '2024-06-10': [e('a', T9, 150), e('b', T9 + H, 50)] });
  assert.equal(fn('dayTotal')('2024-06-10'), 200);
  assert.equal(fn('dayTotal')('2024-06-11'), 0);
  assert.ok(Math.abs(fn('cafAt')(T9 + 2 * H) - fn('amountAt')(T9 + 2 * H, fn('allEntries')())) < 1e-12);
  setDays({});
});

test('the half-life is read on every call', () => {
  const one = [{ t: T9, mg: 100 }];
  setSetting('halfLife', 4);
  const a4 = fn('amountAt')(T9 + 6 * H, one);
  setSetting('halfLife', 7);
  const a7 = fn('amountAt')(T9 + 6 * H, one);
  assert.ok(a7 > a4 + 10);
  assert.ok(Math.abs(fn('ke')() - Math.LN2 / 7) < 1e-12);
  setSetting('halfLife', 5);
});

test('half-lives that break the textbook formula still give finite amounts', () => {
  const one = [{ t: T9, mg: 100 }];
  const amountAt = fn('amountAt');
  // ln 2 / KA makes the divisor KA - ke zero: the limit KA·h·e^(-KA·h) applies
  // and joins the curve of nearby half-lives smoothly.
  const crit = Math.LN2 / 4.5;
  const h = 0.5;
  const limit = 100 * 4.5 * h * Math.exp(-4.5 * h);
  for (const hl of [crit, crit * (1 + 1e-12), crit * (1 - 1e-9), crit * (1 + 1e-7)]) {
    setSetting('halfLife', hl);
    const a = amountAt(T9 + h * H, one);
    assert.ok(Number.isFinite(a), `half-life ${hl}: ${a}`);
    assert.ok(Math.abs(a - limit) < 1e-3, `half-life ${hl}: ${a} vs ${limit}`);
  }
  setSetting('halfLife', crit * 1.01);
  assert.ok(Math.abs(amountAt(T9 + h * H, one) - limit) < 0.5);
  // Values that are not a usable half-life fall back to the default 5 h.
  setSetting('halfLife', 5);
  const at5 = amountAt(T9 + 3 * H, one);
  for (const bad of [0, -3, 'abc', null, Infinity]) {
    setSetting('halfLife', bad);
    assert.equal(amountAt(T9 + 3 * H, one), at5, String(bad));
  }
  // Half-lives outside 4, 5 and 7 are otherwise used as they are.
  setSetting('halfLife', 2);
  assert.ok(Math.abs(fn('ke')() - Math.LN2 / 2) < 1e-12);
  setSetting('halfLife', 5);
});

test('lastAbove finds the same minute as a scan of every minute', () => {
  const lastAbove = fn('lastAbove');
  const amountAt = fn('amountAt');
  const scan = (line, from, to, list) => {
    let res = null;
    for (let t = from; t <= to; t += M) if (amountAt(t, list) >= line) res = t;
    return res;
  };
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const lists = [
    [],
    [{ t: T9, mg: 150 }],
    [{ t: T9, mg: 75 }, { t: T9 + 30 * M, mg: 75 }, { t: T9 + 5 * H, mg: 200 }],
    [{ t: T9 - 70 * H, mg: 1000 }, { t: T9 + 2 * H, mg: 40 }],   // a dose leaving the 72 h window
    [{ t: T9 + 30 * H, mg: 300 }],                                  // a dose after the window
  ];
  for (let i = 0; i < 6; i++) {
    lists.push(Array.from({ length: 1 + Math.floor(rnd() * 8) }, () => ({ t: T9 + Math.floor(rnd() * 20 * H), mg: 20 + Math.floor(rnd() * 300) })));
  }
  for (const hl of [4, 5, 7, Math.LN2 / 4.5]) {
    setSetting('halfLife', hl);
    for (const list of lists) {
      for (const line of [1, 30, 60, 140]) {
        for (const [from, to] of [[T9, T9 + 48 * H], [T9 + 3 * H + 17000, T9 + 30 * H], [T9 + 6 * H, T9 + 6 * H], [T9 + 2 * H, T9 + H]]) {
          assert.equal(lastAbove(line, from, to, list), scan(line, from, to, list),
            `half-life ${hl}, line ${line}, ${JSON.stringify(list)} from ${from - T9} to ${to - T9}`);
        }
      }
    }
  }
  setSetting('halfLife', 5);
});
