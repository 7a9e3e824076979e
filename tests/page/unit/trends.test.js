// The trends view's figures: the days of a range, their weekly means and the
// calendar's shades. Dates are local; the range crosses a clock change in the
// zones run.sh uses that have one.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page.js');

const { ev } = loadPage(['dates.js', 'document.js', 'model.js', 'views.js', 'trends.js']);
const fn = (name) => ev(name);
const at = fn('at');

test('a range of days: caffeine, sleep and focus per tracker day, oldest first', () => {
  // 2024-03-10 is a 23-hour day in New York.
  const now = at('2024-03-12', 3, 0);  // before 05:00: still the 11th's tracker day
  const rec = {
    days: {
      '2024-03-11': [{ t: at('2024-03-11', 9, 0), mg: 150 }, { t: at('2024-03-11', 14, 0), mg: 75 }],
      '2024-03-09': [{ t: at('2024-03-09', 9, 0), mg: 100 }],
      '2024-03-01': [{ t: at('2024-03-01', 9, 0), mg: 999 }],  // before the range
    },
    sleeps: { '2024-03-10': { bed: at('2024-03-09', 23, 0), wake: at('2024-03-10', 7, 0) } },
    sessions: { '2024-03-11': [{ min: 25 }, { min: 50 }], '2024-03-10': [{ min: 0 }] },
  };
  const s = JSON.parse(JSON.stringify(fn('trendSeries')(4, now, rec)));
  assert.deepEqual(s.keys, ['2024-03-08', '2024-03-09', '2024-03-10', '2024-03-11']);
  assert.deepEqual(s.caf, [0, 100, 0, 225]);
  // 23:00 to 07:00 across the change is 7 hours of the clock in New York.
  const night = (at('2024-03-10', 7, 0) - at('2024-03-09', 23, 0)) / 60000;
  assert.deepEqual(s.sleep, [null, null, night, null]);
  assert.deepEqual(s.focus, [0, 0, 0, 75]);
});

test('weekly means run Monday to Sunday and leave out nights without a record', () => {
  // 2024-06-08 is a Saturday: two days of that week, then a whole week, then a Monday.
  const keys = Array.from({ length: 10 }, (_, i) => fn('shiftKey')('2024-06-08', i));
  const caf = [100, 300, 0, 0, 0, 0, 0, 0, 700, 50];
  const sleep = [null, null, 420, null, 480, null, null, null, null, null];
  const w = (list) => JSON.parse(JSON.stringify(fn('weeklyMeans')(keys, list)));
  assert.deepEqual(w(caf), [{ from: 0, n: 2, mean: 200 }, { from: 2, n: 7, mean: 100 }, { from: 9, n: 1, mean: 50 }]);
  assert.deepEqual(w(sleep).map((x) => x.mean), [null, 450, null]);
});

test('the calendar shades days by quarters of the limit', () => {
  const level = fn('heatLevel');
  const cases = [[0, 400, 0], [1, 400, 1], [100, 400, 1], [101, 400, 2], [300, 400, 3], [301, 400, 4], [2000, 400, 4], [50, 0, 4]];
  for (const [mg, limit, want] of cases) assert.equal(level(mg, limit), want, `${mg} of ${limit}`);
});
