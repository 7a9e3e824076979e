
// ---- Sleep statistics and the 14-day chart -------------------------------------
// Three figures for the last seven days under the form, and the last fourteen
// nights as bars on one clock axis from 20:00 to 14:00. Wake times are
// averaged as minutes after 18:00 so that 23:50 and 00:10 meet at midnight.

(() => {
'use strict';

const SC = { rows: 14, rowH: 18, mt: 4, mb: 22, ml: 62, mr: 74, minW: 300, spanH: 18 };
const SVG_NS = 'http://www.w3.org/2000/svg';

// The last seven day keys' records: mean length and shortfall (ms), mean
// wake (minutes after 18:00) with its population spread, mean caffeine at
// bed. Only `n` when there is no record.
function sleepStats(now = Date.now()) {
  const today = dayKey(now);
  const recs = [];
  for (let i = 0; i < 7; i++) {
    const r = doc.sleeps[shiftKey(today, -i)];
    if (r) recs.push(r);
  }
  const n = recs.length;
  if (!n) return { n };
  const len = mean(recs.map((r) => r.wake - r.bed));
  const us = recs.map((r) => unwrap(clockMin(r.wake)));
  const wakeU = mean(us);
  const spread = Math.sqrt(mean(us.map((u) => (u - wakeU) * (u - wakeU))));
  const list = sortedEntries();
  const caf = mean(recs.map((r) => cafAtSorted(r.bed, list)));
  return { n, len, debt: doc.settings.sleepTarget * H - len, wakeU, spread, caf };
}

// Up to 10 minutes short of the target counts as reaching it.
function debtNote(debt) {
  return debt > 10 * MIN ? '목표보다 ' + dur(debt) + ' 부족' : '목표 달성';
}

function renderStats() {
  const s = sleepStats();
  if (!s.n) {
    for (const id of ['stDur', 'stWake', 'stCaf']) $(id).textContent = '–';
    $('stDurS').textContent = '';
    $('stWakeS').textContent = '';
    return;
  }
  $('stDur').textContent = durShort(s.len);
  $('stDurS').textContent = debtNote(s.debt);
  $('stWake').textContent = minLabel(rewrap(s.wakeU));
  $('stWakeS').textContent = '들쭉날쭉 ±' + Math.round(s.spread) + '분';
  $('stCaf').textContent = Math.round(s.caf) + 'mg';
}

function svgEl(tag, attrs, cls, text) {
  const e = document.createElementNS(SVG_NS, tag);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (cls) e.setAttribute('class', cls);
  if (text !== undefined) e.textContent = text;
  return e;
}

// The chart's x for time t in the row of key k: 20:00 the day before to
// 14:00 on k, clamped to the plot.
function chartX(t, k, pw) {
  const base = at(k, 0, 0) - 4 * H;
  const f = Math.min(1, Math.max(0, (t - base) / (SC.spanH * H)));
  return SC.ml + f * pw;
}

let sleepChartW = 0; // the drawing's width as last reported by the layout

function drawSleepChart(ns) {
  const svg = $('sleepChart');
  svg.textContent = '';
  const measured = sleepChartW || svg.getBoundingClientRect().width;
  const W = measured ? Math.max(SC.minW, Math.round(measured)) : 460;
  const Ht = SC.mt + SC.rows * SC.rowH + SC.mb;
  svg.setAttribute('viewBox', '0 0 ' + W + ' ' + Ht);
  svg.setAttribute('height', String(Ht));
  const pw = W - SC.ml - SC.mr;
  const bottom = SC.mt + SC.rows * SC.rowH;
  const today = dayKey(Date.now());
  const byKey = {};
  for (const x of ns || nights()) byKey[x.k] = x;
  const frag = document.createDocumentFragment();
  const hours = [20, 23, 2, 5, 8, 11, 14];
  for (let i = 0; i < hours.length; i++) {
    const x = SC.ml + i * 3 / SC.spanH * pw;
    frag.append(svgEl('line', { x1: x, x2: x, y1: SC.mt, y2: bottom }, 'sc-grid'));
    const anchor = i === 0 ? 'start' : i === hours.length - 1 ? 'end' : 'middle';
    frag.append(svgEl('text', { x, y: Ht - 6, 'text-anchor': anchor }, 'sc-hour', pad(hours[i])));
  }
  for (let i = 0; i < SC.rows; i++) {
    const k = shiftKey(today, i - (SC.rows - 1));
    const y = SC.mt + SC.rowH * i;
    const mid = y + SC.rowH / 2;
    const sel = k === registry.selDay;
    if (sel) frag.append(svgEl('rect', { x: 0, y, width: W, height: SC.rowH }, 'sc-sel'));
    frag.append(svgEl('text', { x: 4, y: mid + 3.5 }, sel ? 'sc-day sel' : 'sc-day', shortLabel(k)));
    const r = byKey[k];
    if (r) {
      const hot = r.caf >= doc.settings.sleep;
      const x1 = chartX(r.bed, k, pw);
      const x2 = chartX(r.wake, k, pw);
      frag.append(svgEl('rect', {
        x: x1, y: y + 3, width: Math.max(2, x2 - x1), height: SC.rowH - 6, rx: 3,
      }, hot ? 'sc-bar hot' : 'sc-bar'));
      frag.append(svgEl('text', { x: SC.ml + pw + 8, y: mid + 3.5 }, 'sc-len', durShort(r.wake - r.bed)));
      if (r.rating > 0) {
        for (let d = 0; d < 5; d++) {
          frag.append(svgEl('circle', { cx: SC.ml + pw + 44 + 6 * d, cy: mid, r: 2.2 }, d < r.rating ? 'sc-dot on' : 'sc-dot'));
        }
      }
    }
    const hit = svgEl('rect', { x: 0, y, width: W, height: SC.rowH }, 'sc-hit');
    hit.dataset.k = k;
    frag.append(hit);
  }
  svg.append(frag);
}

function bindSleepChart() {
  const svg = $('sleepChart');
  svg.addEventListener('click', (e) => {
    const k = e.target && e.target.dataset ? e.target.dataset.k : null;
    if (!k) return;
    // Unlike a pick in the list, the form keeps what was typed when the row
    // of the day already selected is clicked.
    followDay(k);
    showPane('sAdd');
    changed();
  });
  if (typeof ResizeObserver === 'function') {
    new ResizeObserver((list) => {
      const w = Math.round(list[list.length - 1].contentRect.width);
      if (w && w !== sleepChartW) {
        sleepChartW = w;
        if (viewShown('sleep')) drawSleepChart();
      }
    }).observe(svg);
  }
}

Object.assign(globalThis, {
  renderStats, drawSleepChart, bindSleepChart,
  // reached by the tests as well
  sleepStats, debtNote,
});
})();
