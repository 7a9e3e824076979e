// Date and clock-time helpers. Expected times are built with the local Date
// constructor so the same cases hold in every zone; run.sh runs this file in
// a zone without daylight saving and in one with it.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page.js');

const { ev } = loadPage(['dates.js']);
const call = (fn, ...args) => JSON.parse(JSON.stringify(ev(fn)(...args)));
const local = (y, mo, d, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();
const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;

test('day key follows the 05:00 day start; calendar key the plain date', () => {
  for (const [ts, day, cal] of [
    [local(2024, 3, 3, 4, 59), '2024-03-02', '2024-03-03'],
    [local(2024, 3, 3, 5, 0), '2024-03-03', '2024-03-03'],
    [local(2024, 1, 1, 1, 30), '2023-12-31', '2024-01-01'],
    [local(2024, 3, 1, 0, 10), '2024-02-29', '2024-03-01'],
    [local(2024, 12, 31, 23, 59), '2024-12-31', '2024-12-31'],
  ]) {
    assert.equal(call('dayKey', ts), day, new Date(ts).toString());
    assert.equal(call('calKey', ts), cal, new Date(ts).toString());
  }
});

test('dayStart, at and shiftKey work on local dates', () => {
  assert.equal(call('dayStart', '2024-03-03'), local(2024, 3, 3, 5, 0));
  assert.equal(call('at', '2024-03-03', 23, 30), local(2024, 3, 3, 23, 30));
  assert.equal(call('at', '2024-03-31', 7, 5, 1), local(2024, 4, 1, 7, 5));
  assert.equal(call('at', '2024-03-01', 22, 0, -1), local(2024, 2, 29, 22, 0));
  for (const [k, n, want] of [
    ['2024-03-01', -1, '2024-02-29'],
    ['2023-03-01', -1, '2023-02-28'],
    ['2000-03-01', -1, '2000-02-29'],
    ['2100-03-01', -1, '2100-02-28'],
    ['2024-12-31', 1, '2025-01-01'],
    ['2024-01-15', -30, '2023-12-16'],
    ['2024-03-05', 0, '2024-03-05'],
  ]) assert.equal(call('shiftKey', k, n), want, `${k} ${n}`);
});

// Days on which the clocks change in the zones run.sh uses (and a quiet one).
const CHANGE_DAYS = ['2024-03-10', '2024-11-03', '2024-03-31', '2024-10-27', '2024-06-10'];

test('keys stay on the wall clock across daylight-saving changes', () => {
  for (const k of CHANGE_DAYS) {
    const next = call('shiftKey', k, 1);
    assert.equal(call('shiftKey', next, -1), k);
    assert.equal(call('dayKey', call('dayStart', k)), k, `start of ${k}`);
    assert.equal(call('dayKey', call('dayStart', next) - 1), k, `last ms of ${k}`);
    assert.equal(call('dayKey', call('at', k, 5, 30)), k, `05:30 of ${k}`);
    assert.equal(call('hm', call('dayStart', k)), '05:00');
    assert.equal(call('nextDayPrefix', call('at', next, 0, 30), k), '다음날');
    // Walking a week of keys one day at a time never skips or repeats a date.
    let w = k;
    for (let i = 0; i < 7; i++) w = call('shiftKey', w, 1);
    assert.equal(w, call('shiftKey', k, 7));
  }
});

test('the DST zone really has 23- and 25-hour tracker days', { skip: zone !== 'America/New_York' }, () => {
  const len = (k) => call('dayEnd', k) - call('dayStart', k);
  // The clocks change at 02:00, inside the tracker day that began the day before.
  assert.equal(len('2024-03-09'), 23 * 3600000);
  assert.equal(len('2024-11-02'), 25 * 3600000);
  assert.equal(len('2024-06-10'), 24 * 3600000);
  // Both 01:30s of the night the clocks fall back belong to the day before.
  const first = local(2024, 11, 3, 1, 30);
  assert.equal(call('dayKey', first), '2024-11-02');
  assert.equal(call('dayKey', first + 3600000), '2024-11-02');
  assert.equal(call('dayKey', first + 4 * 3600000), '2024-11-02'); // 04:30 EST
  assert.equal(call('dayKey', first + 5 * 3600000), '2024-11-03'); // 05:30 EST
});

test('labels and clock texts', () => {
  assert.equal(call('pad', 5), '05');
  assert.equal(call('pad', 12), '12');
  assert.deepEqual(call('ymd', '2024-03-05'), [2024, 3, 5]);
  assert.equal(call('dayLabel', '2025-03-05'), '3월 5일 (수)');
  assert.equal(call('shortLabel', '2025-03-05'), '3/5 수');
  assert.equal(call('dayLabel', '2024-12-29'), '12월 29일 (일)');
  assert.equal(call('shortLabel', '2024-11-30'), '11/30 토');
  assert.equal(call('hm', local(2024, 3, 5, 7, 5)), '07:05');
  assert.equal(call('hm', local(2024, 3, 5, 0, 0)), '00:00');
  assert.equal(call('hm', local(2024, 3, 5, 23, 59)), '23:59');
  assert.equal(call('clockMin', local(2024, 3, 5, 23, 59)), 1439);
  assert.equal(call('clockMin', local(2024, 3, 5, 0, 0)), 0);
  assert.equal(call('minLabel', 0), '00:00');
  assert.equal(call('minLabel', 545), '09:05');
  assert.equal(call('minLabel', 1439), '23:59');
});

test('nextDayPrefix counts calendar days', () => {
  for (const [ts, k, want] of [
    [local(2024, 3, 5, 23, 0), '2024-03-05', ''],
    [local(2024, 3, 6, 0, 0), '2024-03-05', '다음날'],
    [local(2024, 3, 6, 4, 59), '2024-03-05', '다음날'],
    [local(2024, 3, 7, 1, 0), '2024-03-05', '2일 뒤'],
    [local(2024, 3, 15, 12, 0), '2024-03-05', '10일 뒤'],
    [local(2024, 3, 4, 12, 0), '2024-03-05', ''],
    [local(2024, 3, 1, 9, 0), '2024-02-29', '다음날'],
  ]) assert.equal(call('nextDayPrefix', ts, k), want, `${new Date(ts)} vs ${k}`);
});

test('dur and durShort round to whole minutes', () => {
  const M = 60000;
  for (const [ms, long, short] of [
    [90 * M, '1시간 30분', '1:30'],
    [45 * M, '45분', '0:45'],
    [120 * M, '2시간', '2:00'],
    [89.6 * M, '1시간 30분', '1:30'],
    [65 * M, '1시간 5분', '1:05'],
    [0, '0시간', '0:00'],
    [29 * 1000, '0시간', '0:00'],
    [30 * 1000, '1분', '0:01'],
    [(7 * 60 + 5) * M, '7시간 5분', '7:05'],
    [26 * 60 * M, '26시간', '26:00'],
  ]) {
    assert.equal(call('dur', ms), long, `dur ${ms}`);
    assert.equal(call('durShort', ms), short, `durShort ${ms}`);
  }
});

test('parseHM reads the ways people type a clock time', () => {
  for (const [text, want] of [
    ['7:5', [7, 5]],
    ['0730', [7, 30]],
    ['730', [7, 30]],
    ['7.30', [7, 30]],
    ['7', [7, 0]],
    ['7시 30분', [7, 30]],
    ['7시30분', [7, 30]],
    ['  23:59 ', [23, 59]],
    ['0:00', [0, 0]],
    ['12 : 30', [12, 30]],
    ['24:00', null],
    ['12:60', null],
    ['12345', null],
    ['', null],
    [undefined, null],
    ['7:300', null],
    ['ab:cd', null],
    ['-1:00', null],
    ['2400', null],
  ]) assert.deepEqual(call('parseHM', text), want, JSON.stringify(text));
});

test('clock times average across midnight through unwrap and rewrap', () => {
  assert.equal(call('unwrap', 23 * 60), 300);
  assert.equal(call('unwrap', 60), 420);
  assert.equal(call('unwrap', 18 * 60), 0);
  assert.equal(call('unwrap', 17 * 60 + 59), 1439);
  const mean = (call('unwrap', 23 * 60) + call('unwrap', 60)) / 2;
  assert.equal(call('minLabel', call('rewrap', mean)), '00:00');
  assert.equal(call('rewrap', 0), 1080);
  assert.equal(call('rewrap', 359.6), 0); // rounds, then wraps past midnight
  assert.equal(call('rewrap', 1439), 1079);
  for (let m = 0; m < 1440; m += 37) assert.equal(call('rewrap', call('unwrap', m)), m);
});

test('median', () => {
  assert.equal(call('median', []), null);
  assert.equal(call('median', [5]), 5);
  assert.equal(call('median', [9, 1, 5]), 5);
  assert.equal(call('median', [10, 2, 4, 8]), 6);
  // sorts numerically and leaves the input alone
  const input = [100, 20, 3];
  assert.equal(call('median', input), 20);
  assert.deepEqual(input, [100, 20, 3]);
});
