// Pure pieces of the caffeine view: times within a tracker day, the chart's
// scale, the settings' rounding, the state chip and the day's peak.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page.js');

const { ev } = loadPage(['dates.js', 'document.js', 'model.js', 'views.js', 'unsaved.js', 'intake.js', 'chart.js', 'caffeine.js', 'settings.js']);
const set = (k, v) => ev('(k, v) => { doc.settings[k] = v; }')(k, v);
const reset = () => ev('doc.settings = Object.assign({}, DEFAULTS); doc.days = {};');
const local = (y, mo, d, h, mi) => new Date(y, mo - 1, d, h, mi).getTime();

test('a typed clock time lands inside the selected tracker day', () => {
  const tsInDay = ev('tsInDay');
  const dayKey = ev('dayKey');
  // 2024-03-10 is the spring-forward day in New York; 2024-11-03 the fall-back day.
  for (const k of ['2024-03-03', '2024-03-09', '2024-03-10', '2024-11-02', '2024-11-03', '2024-12-31']) {
    const [y, m, d] = k.split('-').map(Number);
    assert.equal(tsInDay(k, [4, 30]), local(y, m, d + 1, 4, 30), k + ' 04:30 is the next morning');
    assert.equal(tsInDay(k, [5, 0]), local(y, m, d, 5, 0), k + ' 05:00 is the same date');
    assert.equal(tsInDay(k, [23, 59]), local(y, m, d, 23, 59));
    for (const p of [[0, 0], [4, 59], [5, 0], [12, 0], [23, 59]]) assert.equal(dayKey(tsInDay(k, p)), k, k + ' ' + p);
  }
  assert.equal(tsInDay('2024-03-03', null), null);
});

test('chart scale: step 50 or 100, room above the peak and the focus line', () => {
  reset();
  const scale = ev('chartScale');
  const cases = [
    // [largest amount, focus line, top, step]
    [0, 60, 100, 50],
    [134.2, 60, 200, 50],
    [300, 60, 350, 50],     // 336 -> 350, still step 50
    [300.1, 60, 400, 100],
    [358, 60, 500, 100],
    [0, 200, 350, 50],
    [0, 10, 100, 50],       // never below two steps
  ];
  for (const [max, focus, top, step] of cases) {
    set('focus', focus);
    assert.deepEqual({ ...scale(max) }, { step, top }, `max ${max}, focus ${focus}`);
  }
  reset();
});

test('settings round to their step with halves up, and refuse what falls outside', () => {
  const r = ev('roundSetting');
  const cases = [
    // [typed, step, lo, hi, stored or null]
    [7.3, 0.5, 4, 12, 7.5], [7.2, 0.5, 4, 12, 7], [7.25, 0.5, 4, 12, 7.5], [3.9, 0.5, 4, 12, 4],
    [3.7, 0.5, 4, 12, null], [12.2, 0.5, 4, 12, 12], [12.25, 0.5, 4, 12, null],
    [9.6, 1, 10, 500, 10], [9.4, 1, 10, 500, null], [500.5, 1, 10, 500, null], [0, 1, 10, 500, null],
    [17, 1, 0, 90, 17], [0, 1, 0, 90, 0], [90.4, 1, 0, 90, 90], [-0.4, 1, 0, 90, 0], [-0.6, 1, 0, 90, null],
    [NaN, 1, 0, 90, null],
  ];
  for (const [v, step, lo, hi, want] of cases) assert.equal(r(v, step, lo, hi), want, `${v} step ${step}`);
});

test('state chip classes follow the lines, each bound included', () => {
  reset();
  const cls = ev('chipClass');
  const cases = [[120, 'strong'], [119.99, 'focus'], [60, 'focus'], [59.9, 'tail'], [30, 'tail'], [29.9, 'none'], [0, 'none']];
  for (const [a, want] of cases) assert.equal(cls(a), want, String(a));
});

test('peak of a past day: 150 mg at 09:00 peaks at 09:50 with about 134 mg; no caffeine peaks at 05:00', () => {
  reset();
  const peak = ev('dayPeak');
  const start = local(2024, 6, 10, 5, 0);
  const end = start + 24 * 3600000;
  const p = peak(start, end, [{ t: local(2024, 6, 10, 9, 0), mg: 150 }]);
  assert.equal(p.t, local(2024, 6, 10, 9, 50));
  assert.equal(Math.round(p.mg), 134);
  assert.deepEqual({ ...peak(start, end, []) }, { t: start, mg: 0 });
});

test('tick amount labels: stacked when close, shifted inside the plot, left out when no row has room', () => {
  const labels = ev('tickLabels');
  const X = (t) => t; // times are x positions here
  const at = (...pairs) => pairs.map(([t, mg]) => ({ t, mg }));
  const cases = [
    // [entries as [x, mg], plot from, plot to, wanted [x, row, text]]
    ['far apart stay on the first row', at([100, 75], [200, 150]), 36, 500, [[100, 0, '75'], [200, 0, '150']]],
    ['15 px apart: the second goes up a row', at([100, 75], [115, 75]), 36, 500, [[100, 0, '75'], [115, 1, '75']]],
    ['three within a label width: the third is left out', at([100, 150], [105, 200], [110, 100]), 36, 500,
      [[100, 0, '150'], [105, 1, '200']]],
    ['back on the first row once it is free again', at([100, 150], [105, 200], [130, 100]), 36, 500,
      [[100, 0, '150'], [105, 1, '200'], [130, 0, '100']]],
    ['at the left end: moved right of the axis', at([36, 150]), 36, 500, [[36 + 9.6, 0, '150']]],
    ['at the right end: moved left of the edge', at([500, 1000]), 36, 500, [[500 - 12.8, 0, '1000']]],
    ['amounts are rounded', at([200, 74.6]), 36, 500, [[200, 0, '75']]],
  ];
  for (const [name, list, lo, hi, want] of cases) {
    const got = Array.from(labels(list, X, lo, hi), (l) => [Math.round(l.x * 10) / 10, l.row, l.text]);
    assert.deepEqual(got, want, name);
    // Whatever is shown keeps clear of its row's neighbours and of the plot's ends.
    const got2 = labels(list, X, lo, hi);
    for (const l of got2) {
      const w = l.text.length * 6.4;
      assert.ok(l.x - w / 2 >= lo - 1e-9 && l.x + w / 2 <= hi + 1e-9, name + ': inside the plot');
      for (const m of got2) {
        if (m !== l && m.row === l.row) assert.ok(Math.abs(m.x - l.x) >= (m.text.length + l.text.length) * 3.2 + 6 - 1e-9, name);
      }
    }
  }
});
