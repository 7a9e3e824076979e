// The day's last coffee and the dose that fits now, against numbers worked
// out by hand from the model (every minute from bedtime on, every candidate
// minute tried); the caffeine-and-sleep card's halves and thresholds.
// Times are local wall-clock times on a date without a clock change in
// either zone run.sh uses.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page.js');

const M = 60000;
const { ev } = loadPage(['dates.js', 'document.js', 'model.js', 'views.js', 'unsaved.js', 'sleep.js', 'plan.js', 'insight.js'], {
  prelude: 'function chime() {} function toast() {} function setAlarm() {}',
});
const fn = (name) => ev(name);
const at = fn('at');
const hm = fn('hm');
const K = '2024-06-10';
const set = (name, v) => ev(`(v) => { doc.${name} = v; }`)(v);

// "HH:MM" on K, or on the day after with a leading "+".
function ts(s) {
  const next = s.startsWith('+');
  const [h, mi] = s.replace('+', '').split(':').map(Number);
  return at(K, h, mi, next ? 1 : 0);
}

function load(drinks, settings) {
  const d = {};
  for (const [when, mg, key = K] of drinks) {
    const t = key === K ? ts(when) : at(key, ...when.split(':').map(Number));
    (d[key] = d[key] || []).push({ id: 'e' + t, t, mg, name: '커피' });
  }
  set('days', d);
  set('settings', Object.assign({}, fn('DEFAULTS'), settings));
}

test('the last coffee and the dose that fits now', () => {
  const cases = [
    // name, settings, drinks [when, mg, key?], now, usual mg, last coffee, fits now
    ['nothing yet, half-life 5 h', { halfLife: 5 }, [], '09:00', 100, '14:35', 215],
    ['nothing yet, half-life 4 h', { halfLife: 4 }, [], '09:00', 100, '16:19', 355],
    ['nothing yet, half-life 7 h', { halfLife: 7 }, [], '09:00', 100, '11:06', 120],
    ['a drink before now', { halfLife: 5 }, [['08:00', 100]], '10:00', 100, '10:53', 110],
    ['a drink logged for later counts', { halfLife: 5 }, [['09:00', 50], ['13:00', 50]], '10:00', 50, '12:23', 65],
    ['without it', { halfLife: 5 }, [['09:00', 50]], '10:00', 50, '17:42', 145],
    ['the usual drink is the median of 30 days', { halfLife: 5 },
      [['07:00', 200], ['09:00', 100, '2024-06-01'], ['09:00', 50, '2024-05-12'], ['09:00', 900, '2024-05-11']],
      '06:00', 100, null, null],
    ['bedtime after midnight', { halfLife: 4, planBed: '01:00' }, [['08:00', 100]], '10:00', 100, '16:39', 315],
    ['after midnight, before bedtime', { halfLife: 5, planBed: '01:00' }, [['18:00', 50]], '+00:20', 50, null, 10],
    ['already over the line', { halfLife: 5 }, [['20:00', 300]], '22:00', 300, null, 0],
    ['the time has passed', { halfLife: 7 }, [['08:00', 200]], '16:00', 200, null, 0],
    ['bedtime has passed', { halfLife: 5 }, [], '23:40', 100, null, 30],
    // A small drink peaks after bedtime, when the earlier one has fallen
    // further: one at bedtime fits although one 48 minutes before does not.
    ['a late drink peaks after bedtime', { halfLife: 5, sleep: 60, planBed: '23:00' },
      [['13:06', 100], ['09:00', 40, '2024-06-01'], ['09:00', 40, '2024-06-02'], ['09:00', 40, '2024-06-03']],
      '20:00', 40, '23:00', 45],
  ];
  for (const [name, settings, drinks, now, usual, last, room] of cases) {
    load(drinks, settings);
    const a = fn('coffeeAdvice')(ts(now));
    assert.equal(a.dose, usual, name + ': usual drink');
    if (last === null && room === null) continue;
    assert.equal(a.last === null ? null : hm(a.last), last, name + ': last coffee');
    assert.equal(a.room, room, name + ': fits now');
  }
});

test('the last coffee moves with the clock and never names a passed minute', () => {
  load([], { halfLife: 5 });
  const advice = fn('coffeeAdvice');
  assert.equal(hm(advice(ts('14:35') + 59 * 1000).last), '14:35', 'within its own minute it still shows');
  assert.equal(advice(ts('14:36')).last, null);
  // A drink at the last minute leaves no room for another.
  load([['14:35', 100]], { halfLife: 5 });
  assert.equal(advice(ts('14:36')).room, 0);
  // Without a readable bedtime there is no advice.
  load([], { planBed: 'soon' });
  assert.equal(advice(ts('09:00')), null);
});

// A night for the card: key, caffeine at bedtime, hours slept, rating.
function night(k, caf, hours, rating = 0) {
  const wake = at(k, 7, 0);
  return { k, bed: wake - hours * 60 * M, wake, rating, caf };
}

test('caffeine and sleep: halves at the median and their thresholds', () => {
  const card = fn('caffeineSleep');
  const now = at('2024-06-30', 12, 0);
  const keys = (n) => Array.from({ length: n }, (_, i) => fn('shiftKey')('2024-06-30', -i));
  const first = at('2024-01-01', 8, 0);

  // 9 nights: the median one goes to the lower half, 5 against 4.
  const nine = keys(9).map((k, i) => night(k, i * 10, 8 - i * 0.25, i < 5 ? 4 : 2));
  let c = card(nine, first, now);
  assert.deepEqual([c.median, c.low.n, c.high.n, c.ready, c.need], [40, 5, 4, false, 1]);

  // 10 nights: 5 and 5, compared. Lows slept 8, 7.75, ... 7 h (mean 450 min),
  // highs 6.75 ... 5.75 (mean 375); ratings 4 against 2, unrated nights left out.
  const ten = keys(10).map((k, i) => night(k, i * 10, 8 - i * 0.25, i < 5 ? 4 : i === 9 ? 0 : 2));
  c = card(ten, first, now);
  assert.deepEqual([c.low.n, c.high.n, c.ready, c.need], [5, 5, true, 0]);
  assert.equal(c.low.lenMin, 450);
  assert.equal(c.high.lenMin, 375);
  assert.deepEqual([c.low.rating, c.high.rating], [4, 2]);

  // Ties at the median all go low: 6 nights at 0 mg and 4 above leave the
  // high half one short.
  const ties = keys(10).map((k, i) => night(k, i < 6 ? 0 : 50 + i, 7));
  c = card(ties, first, now);
  assert.deepEqual([c.median, c.low.n, c.high.n, c.ready, c.need], [0, 6, 4, false, 1]);

  // Only the last 90 days, and only nights since the first drink: the 91st
  // day back and the nights before caffeine was logged are not counted.
  const old = keys(95).map((k, i) => night(k, i % 2 ? 80 : 0, 7));
  c = card(old, first, now);
  assert.equal(c.low.n + c.high.n, 90);
  c = card(ten, at('2024-06-26', 8, 0), now);
  assert.equal(c.low.n + c.high.n, 4, 'the nights woken on 06-27 .. 06-30');
  assert.deepEqual([card([], null, now).need, card([], null, now).ready], [10, false]);
});
