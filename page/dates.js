// ---- Dates and clock times ------------------------------------------------
// Everything here works in the machine's local time zone on epoch
// milliseconds and keeps no state. Keys are always derived from local
// calendar dates (Date's own field arithmetic), never by adding 24 h of
// milliseconds, so days of 23 or 25 hours come out right.

(() => {
'use strict';

const H = 3600000;
const MIN = 60000;
const DAY_SHIFT = 5; // a tracker day runs from 05:00 to 05:00
const WD = ['일', '월', '화', '수', '목', '금', '토'];

function pad(n) {
  return String(n).padStart(2, '0');
}

function keyOfDate(d) {
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
}

// Calendar key: the plain local date of ts.
function calKey(ts) {
  return keyOfDate(new Date(ts));
}

function ymd(k) {
  const [y, m, d] = String(k).split('-').map(Number);
  return [y, m, d];
}

// Local noon keeps the date stable whatever the day's length.
function shiftKey(k, n) {
  const [y, m, d] = ymd(k);
  return keyOfDate(new Date(y, m - 1, d + n, 12, 0, 0, 0));
}

// Day key: the local date of the moment DAY_SHIFT hours earlier. Taken from
// the local clock hour so that the day begins at 05:00 on the wall clock even
// on the days the clocks change.
function dayKey(ts) {
  const d = new Date(ts);
  const k = keyOfDate(d);
  return d.getHours() < DAY_SHIFT ? shiftKey(k, -1) : k;
}

function at(k, h, mi, off) {
  const [y, m, d] = ymd(k);
  return new Date(y, m - 1, d + (off || 0), h, mi, 0, 0).getTime();
}

function dayStart(k) {
  return at(k, DAY_SHIFT, 0);
}

// The end of tracker day k: the next day's start, 23 or 25 hours after its
// own on the days the clocks change.
function dayEnd(k) {
  return dayStart(shiftKey(k, 1));
}

function hm(ts) {
  const d = new Date(ts);
  return pad(d.getHours()) + ':' + pad(d.getMinutes());
}

function weekday(k) {
  const [y, m, d] = ymd(k);
  return WD[new Date(y, m - 1, d, 12).getDay()];
}

function dayLabel(k) {
  const [, m, d] = ymd(k);
  return m + '월 ' + d + '일 (' + weekday(k) + ')';
}

function shortLabel(k) {
  const [, m, d] = ymd(k);
  return m + '/' + d + ' ' + weekday(k);
}

// "다음날" / "N일 뒤" when ts falls on a later calendar date than k.
function nextDayPrefix(ts, k) {
  const a = new Date(ts);
  a.setHours(0, 0, 0, 0);
  const [y, m, d] = ymd(k);
  const b = new Date(y, m - 1, d);
  const n = Math.round((a.getTime() - b.getTime()) / (24 * H));
  if (n === 1) return '다음날';
  if (n >= 2) return n + '일 뒤';
  return '';
}

function splitMinutes(ms) {
  const total = Math.round(Math.abs(ms) / MIN);
  return [ms < 0 && total > 0 ? '-' : '', Math.floor(total / 60), total % 60];
}

// "1시간 30분", "2시간", "22분" (no "0시간" before minutes), "0시간" for none.
function dur(ms) {
  const [sign, h, m] = splitMinutes(ms);
  if (h === 0 && m) return sign + m + '분';
  return sign + h + '시간' + (m ? ' ' + m + '분' : '');
}

function durShort(ms) {
  const [sign, h, m] = splitMinutes(ms);
  return sign + h + ':' + pad(m);
}

// Reads "7:30", "7.30", "730", "0730", "7", "7시 30분" as [hour, minute].
function parseHM(s) {
  let t = String(s == null ? '' : s).trim();
  t = t.replace(/\s*시\s*/, ':').replace('분', '').replace(/\s+/g, '');
  let h, mi, r;
  if ((r = /^(\d{1,2})[:.](\d{1,2})$/.exec(t))) {
    h = +r[1]; mi = +r[2];
  } else if ((r = /^(\d{1,2})(\d{2})$/.exec(t))) {
    h = +r[1]; mi = +r[2];
  } else if ((r = /^(\d{1,2})$/.exec(t))) {
    h = +r[1]; mi = 0;
  } else {
    return null;
  }
  if (h > 23 || mi > 59) return null;
  return [h, mi];
}

// Live validation of a time field: marked bad (class "bad") while its text
// does not parse; rewritten as HH:MM when it loses focus.
function bindTime(el, cb) {
  el.addEventListener('input', () => {
    const v = el.value.trim();
    el.classList.toggle('bad', v !== '' && !parseHM(v));
    if (cb) cb();
  });
  el.addEventListener('blur', () => {
    const p = parseHM(el.value);
    if (p) {
      el.value = pad(p[0]) + ':' + pad(p[1]);
      el.classList.remove('bad');
    } else if (el.value.trim() !== '') {
      el.classList.add('bad');
    }
  });
}

function clockMin(ts) {
  const d = new Date(ts);
  return d.getHours() * 60 + d.getMinutes();
}

function mod1440(x) {
  return ((x % 1440) + 1440) % 1440;
}

// Minutes since 18:00, so an evening and the following morning lie on one line.
function unwrap(m) {
  return mod1440(m - 1080);
}

function rewrap(u) {
  return mod1440(Math.round(u) + 1080);
}

function minLabel(m) {
  const v = mod1440(Math.round(m));
  return pad(Math.floor(v / 60)) + ':' + pad(v % 60);
}

function median(list) {
  if (!list || !list.length) return null;
  const s = list.slice().sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

Object.assign(globalThis, {
  H, MIN, DAY_SHIFT, pad, calKey, ymd, shiftKey, dayKey, at, dayStart, dayEnd, hm, weekday,
  dayLabel, shortLabel, nextDayPrefix, dur, durShort, parseHM, bindTime, clockMin, unwrap, rewrap,
  minLabel, median,
});
})();
