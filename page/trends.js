
// ---- Trends view: caffeine, sleep and focus over 30, 90 or 365 days --------
// Three bar charts (one bar per tracker day, the weekly means as a line) and a calendar of the days' caffeine, all drawn afresh from the
// records on every render as one SVG text each. Weeks run Monday to Sunday.

(() => {
'use strict';

const TC = { ml: 38, mr: 6, mt: 8, mb: 18, h: 120, minW: 260 };
const LBL_CHAR_W = 6.4;  // width of one character of the 10.5 px monospaced labels, px
const HEAT = { ml: 18, mt: 14, gap: 2, minCell: 9, maxCell: 16, bandGap: 8 };

// The view's own state: the range shown and the width the layout last gave.
const trendState = { range: 30, width: 0 };

// The last `range` tracker days up to today's, oldest first: caffeine (mg),
// sleep (minutes of the night that ended that morning; null without a
// record) and focus (minutes of the sessions filed under the day).
function trendSeries(range, now, rec) {
  const today = dayKey(now);
  const keys = new Array(range);
  const caf = new Array(range);
  const sleep = new Array(range);
  const focus = new Array(range);
  for (let i = 0; i < range; i++) {
    const k = shiftKey(today, i - range + 1);
    keys[i] = k;
    let mg = 0;
    const list = rec.days[k];
    if (Array.isArray(list)) for (const e of list) if (e && e.mg > 0) mg += e.mg;
    caf[i] = mg;
    const s = rec.sleeps[k];
    sleep[i] = s && s.wake > s.bed ? (s.wake - s.bed) / MIN : null;
    let m = 0;
    const ss = rec.sessions[k];
    if (Array.isArray(ss)) for (const x of ss) if (x && x.min > 0) m += x.min;
    focus[i] = m;
  }
  return { keys, caf, sleep, focus };
}

// Index 0 (Monday) to 6 (Sunday) of key k.
function weekdayIndex(k) {
  const [y, m, d] = ymd(k);
  return (new Date(y, m - 1, d, 12).getDay() + 6) % 7;
}

// The weeks the keys fall in: each with its first index into them, the
// number of its days among them, and the mean of `values` over those days
// (null values, nights without a record, left out; null without any).
function weeklyMeans(keys, values) {
  const out = [];
  let cur = null;
  for (let i = 0; i < keys.length; i++) {
    if (!cur || weekdayIndex(keys[i]) === 0) {
      cur = { from: i, n: 0, sum: 0, counted: 0 };
      out.push(cur);
    }
    cur.n++;
    if (values[i] !== null) {
      cur.sum += values[i];
      cur.counted++;
    }
  }
  return out.map((w) => ({ from: w.from, n: w.n, mean: w.counted ? w.sum / w.counted : null }));
}

// The calendar's shade of a day's caffeine: 0 for none, then 1 to 4 by
// quarters of the daily limit (4 from three quarters on).
function heatLevel(mg, limit) {
  if (!(mg > 0)) return 0;
  if (!(limit > 0)) return 4;
  return Math.min(4, Math.max(1, Math.ceil(mg / limit * 4)));
}

// A round top for an axis: 1, 2 or 5 times a power of ten, at least `v`.
function niceTop(v) {
  if (!(v > 0)) return 1;
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  for (const f of [1, 2, 5, 10]) if (f * p >= v) return f * p;
  return 10 * p;
}

function meanOf(list) {
  let s = 0;
  let n = 0;
  for (const v of list) if (v !== null) { s += v; n++; }
  return n ? s / n : null;
}

// The x labels: the first of each month (the first day shown too, for 30 days).
function trendLabels(keys, range) {
  const out = [];
  for (let i = 0; i < keys.length; i++) {
    const [, m, d] = ymd(keys[i]);
    if (range <= 30 ? i === 0 || weekdayIndex(keys[i]) === 0 : d === 1) out.push({ i, text: range <= 30 ? m + '/' + d : m + '월' });
  }
  return out;
}

// One bar chart as SVG markup. `line` is a dashed reference value (the
// limit, the target) or null; `fmt` writes an axis value, whose top is a
// round number of `unit`s.
function trendChart(W, keys, values, weeks, cls, line, fmt, unit, labels) {
  const pw = W - TC.ml - TC.mr;
  const ph = TC.h - TC.mt - TC.mb;
  const base = TC.mt + ph;
  let max = line || 0;
  for (const v of values) if (v !== null && v > max) max = v;
  const top = niceTop(max * 1.05 / unit) * unit;
  const bw = pw / keys.length;
  const Y = (v) => base - v / top * ph;
  const out = [];
  for (const v of [0, top / 2, top]) {
    const y = Y(v).toFixed(1);
    out.push(`<line class="tr-grid" x1="${TC.ml}" x2="${W - TC.mr}" y1="${y}" y2="${y}"/>`,
      `<text x="${TC.ml - 4}" y="${(+y + 3.5).toFixed(1)}" text-anchor="end">${fmt(v)}</text>`);
  }
  const gap = bw > 4 ? 1 : 0;
  let bars = '';
  for (let i = 0; i < values.length; i++) {
    const v = values[i];
    if (!(v > 0)) continue;
    const y = Y(v);
    bars += `M${(TC.ml + i * bw).toFixed(1)} ${base}V${y.toFixed(1)}h${Math.max(0.6, bw - gap).toFixed(2)}V${base}z`;
  }
  if (bars) out.push(`<path class="tr-bar ${cls}" d="${bars}"/>`);
  if (line) {
    const y = Y(line).toFixed(1);
    out.push(`<line class="tr-line" x1="${TC.ml}" x2="${W - TC.mr}" y1="${y}" y2="${y}"/>`);
  }
  // The weekly means joined through the middle of each week; a week
  // without any value breaks the line.
  let mean = '';
  let joined = false;
  for (const w of weeks) {
    if (w.mean === null) {
      joined = false;
      continue;
    }
    // (a lone week shows as a dot: a subpath of no length with round caps)
    mean += `${joined ? 'L' : 'M'}${(TC.ml + (w.from + w.n / 2) * bw).toFixed(1)} ${Y(w.mean).toFixed(1)}${joined ? '' : 'h0'}`;
    joined = true;
  }
  if (mean) out.push(`<path class="tr-mean" d="${mean}"/>`);
  let labelEnd = -Infinity;
  for (const l of labels) {
    const w = labelWidth(l.text);
    const x = Math.min(W - TC.mr - w, TC.ml + l.i * bw);
    if (x < labelEnd) continue;  // no room beside the one before
    out.push(`<text x="${x.toFixed(1)}" y="${TC.h - 5}">${l.text}</text>`);
    labelEnd = x + w + 6;
  }
  return out.join('');
}

// The calendar: a column per week, a row per weekday, one cell per day.
// Where the weeks do not fit side by side with cells of HEAT.minCell, they
// wrap into bands, one under the other, each with its month names above.
function trendHeat(W, keys, caf, limit) {
  const first = weekdayIndex(keys[0]);
  const cols = Math.ceil((first + keys.length) / 7);
  const avail = W - HEAT.ml;
  const fit = Math.max(1, Math.floor(avail / (HEAT.minCell + HEAT.gap)));
  const perBand = Math.ceil(cols / Math.ceil(cols / fit));
  const cell = Math.min(HEAT.maxCell, Math.floor(avail / perBand) - HEAT.gap);
  const step = cell + HEAT.gap;
  const bandH = HEAT.mt + 7 * step + HEAT.bandGap;
  const bands = Math.ceil(cols / perBand);
  const out = [];
  for (let b = 0; b < bands; b++) {
    for (const [r, t] of [[0, '월'], [2, '수'], [4, '금']]) {
      out.push(`<text x="0" y="${b * bandH + HEAT.mt + r * step + cell - 1}">${t}</text>`);
    }
  }
  // One path per shade: a year is 365 cells, and a few elements draw much
  // faster than hundreds.
  const cells = ['', '', '', '', ''];
  let lastMonth = 0;
  let labelBand = -1;  // the band and the right end of the last month name drawn
  let labelEnd = -Infinity;
  for (let i = 0; i < keys.length; i++) {
    const p = first + i;
    const col = Math.floor(p / 7);
    const x = HEAT.ml + (col % perBand) * step;
    const top = Math.floor(col / perBand) * bandH;
    const m = ymd(keys[i])[1];
    if (m !== lastMonth) {
      lastMonth = m;
      if (labelBand !== Math.floor(col / perBand)) {
        labelBand = Math.floor(col / perBand);
        labelEnd = -Infinity;
      }
      const w = labelWidth(m + '월');
      if (x >= labelEnd && x + w <= W) {
        out.push(`<text x="${x}" y="${top + 10}">${m}월</text>`);
        labelEnd = x + w + 4;
      }
    }
    cells[heatLevel(caf[i], limit)] += `M${x} ${top + HEAT.mt + (p % 7) * step}h${cell}v${cell}h-${cell}z`;
  }
  for (let lv = 0; lv < cells.length; lv++) if (cells[lv]) out.push(`<path class="lv${lv}" d="${cells[lv]}"/>`);
  return { markup: out.join(''), height: bands * bandH - HEAT.bandGap };
}

// The width of an axis text in px: digits and letters of the monospaced
// 10.5 px font, a Korean syllable about one em.
function labelWidth(text) {
  let w = 0;
  for (const ch of text) w += ch.charCodeAt(0) > 0x1100 ? 10.5 : LBL_CHAR_W;
  return w;
}

// An axis value in minutes as hours ("5h", "2.5h").
function fmtHours(min) {
  return min === 0 ? '0' : Math.round(min / 6) / 10 + 'h';
}

function renderTrends() {
  const range = trendState.range;
  const s = trendSeries(range, Date.now(), doc);
  for (const b of document.querySelectorAll('#trRange [data-range]')) {
    b.setAttribute('aria-pressed', String(Number(b.dataset.range) === range));
  }
  const cafAvg = meanOf(s.caf);
  const sleepAvg = meanOf(s.sleep);
  const focusAvg = meanOf(s.focus);
  const nights = s.sleep.filter((v) => v !== null).length;
  $('trCafAvg').textContent = Math.round(cafAvg) + 'mg';
  $('trSleepAvg').textContent = sleepAvg === null ? '–' : durShort(sleepAvg * MIN);
  $('trFocusAvg').textContent = dur(Math.round(focusAvg) * MIN);

  const W = Math.max(TC.minW, Math.round(trendState.width || $('trCaf').getBoundingClientRect().width || 460));
  const labels = trendLabels(s.keys, range);
  const draw = (id, values, cls, line, fmt, unit, label) => {
    const svg = $(id);
    svg.setAttribute('viewBox', '0 0 ' + W + ' ' + TC.h);
    svg.setAttribute('aria-label', label);
    svg.innerHTML = trendChart(W, s.keys, values, weeklyMeans(s.keys, values), cls, line, fmt, unit, labels);
  };
  const period = '최근 ' + range + '일';
  draw('trCaf', s.caf, 'caf', doc.settings.limit, (v) => String(Math.round(v)), 1,
    period + ' 하루 카페인 막대그래프. 하루 평균 ' + Math.round(cafAvg) + 'mg, 한도 ' + doc.settings.limit + 'mg');
  draw('trSleep', s.sleep, 'night', doc.settings.sleepTarget * 60, fmtHours, 60,
    period + ' 밤잠 시간 막대그래프. ' + (sleepAvg === null ? '기록 없음'
      : '기록된 ' + nights + '일 평균 ' + dur(sleepAvg * MIN) + ', 목표 ' + doc.settings.sleepTarget + '시간'));
  draw('trFocus', s.focus, 'focus', null, fmtHours, 60,
    period + ' 하루 집중 시간 막대그래프. 하루 평균 ' + dur(Math.round(focusAvg) * MIN));
  const heat = trendHeat(W, s.keys, s.caf, doc.settings.limit);
  const svg = $('trHeat');
  svg.setAttribute('viewBox', '0 0 ' + W + ' ' + heat.height);
  svg.setAttribute('height', String(heat.height));
  svg.setAttribute('aria-label', period + ' 카페인 달력. 칸 하나가 하루이고, 진할수록 하루 한도 ' + doc.settings.limit + 'mg에 가까워요');
  svg.innerHTML = heat.markup;
  $('trLegendMax').textContent = '한도 ' + doc.settings.limit + 'mg';
}

function bindTrends() {
  for (const b of document.querySelectorAll('#trRange [data-range]')) {
    b.addEventListener('click', () => {
      trendState.range = Number(b.dataset.range);
      changed();
    });
  }
  if (typeof ResizeObserver === 'function') {
    new ResizeObserver((list) => {
      const w = Math.round(list[list.length - 1].contentRect.width);
      if (w && w !== trendState.width) {
        trendState.width = w;
        if (viewShown('trend')) renderTrends();
      }
    }).observe($('trCaf'));
  }
}

registerView({
  id: 'trend',
  el: 'vTrend',
  tab: '추이',
  bind: bindTrends,
  render: renderTrends,
});

Object.assign(globalThis, {
  // reached by the tests as well
  trendState, trendSeries, weeklyMeans, heatLevel, renderTrends,
});
})();
