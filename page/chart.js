
// ---- Caffeine chart and the click-to-add popover ----------------------------
// The chart is an SVG rebuilt from scratch on every drawing, in pixel units:
// the view box is set to the measured size, so nothing is stretched. Colours
// come from classes (caffeine.css), so a theme change needs no redraw.

(() => {
'use strict';

const CH = { ml: 34, mr: 8, mt: 10, mb: 22 };
const STEP5 = 5 * MIN;

const chartState = {
  last: null,        // the last render's inputs: { entries, start, end, now, dayEntries }
  popT: null,        // the popover's time while it is open
  popReturn: null,   // the element that had the focus when the popover opened
  previewMg: null,   // the popover chip under the pointer, previewed
  hoverT: null,      // the time under the pointer, for the readout
  map: null,         // the last drawing's mapping, for the pointer
  box: null,         // the chart's size as last reported by the layout
  observed: false,   // a ResizeObserver reports that size (bindChart)
  owed: false,       // a drawing was left to the observer (drawChart)
};

// The grid draws a line per step up to the top. Amounts no drink entered
// here reaches (a record imported or a focus line set in data.json by hand)
// take coarser steps, so the grid keeps to a few dozen lines, and one that is
// not a finite number keeps the least scale, rather than the render never
// ending.
const MAX_GRID_ROWS = 50;

function chartScale(maxAmt) {
  let step = maxAmt > 300 ? 100 : 50;
  const want = Math.max(1.12 * maxAmt, 1.6 * doc.settings.focus);
  if (!Number.isFinite(want)) return { step, top: 2 * step };
  while (want / step > MAX_GRID_ROWS) step *= 10;
  return { step, top: Math.max(2 * step, Math.ceil(want / step) * step) };
}

const f1 = (v) => Math.round(v * 10) / 10;

const TICK_ROWS = 2;     // rows of amount labels above the intake ticks
const TICK_GAP = 6;      // least room between two labels of a row, px
const LBL_CHAR_W = 6.4;  // width of one digit of the 10.5 px monospaced labels, px
const TICK_ROW_H = 14;   // from one row of labels to the next, px

// Where the amount labels of the intake ticks go. `list` is sorted by time,
// X maps a time to its x; labels must stay within [lo, hi]. Each label keeps
// its tick's x where it can, is shifted inside the plot at its ends (so none
// sits beside an axis value), and goes into the lowest row where it keeps
// TICK_GAP from the label before it; a label with no room in any row is left
// out (its tick still shows). Returns [{ x (centre), row, text }].
function tickLabels(list, X, lo, hi) {
  const out = [];
  const used = new Array(TICK_ROWS).fill(-Infinity); // right end of each row so far
  for (const e of list) {
    const text = String(Math.round(e.mg));
    const w = text.length * LBL_CHAR_W;
    const left = Math.max(lo, Math.min(X(e.t) - w / 2, hi - w));
    for (let r = 0; r < TICK_ROWS; r++) {
      if (left >= used[r] + TICK_GAP) {
        used[r] = left + w;
        out.push({ x: left + w / 2, row: r, text });
        break;
      }
    }
  }
  return out;
}

// Draws the chart of `chartState.last` in named steps, each adding its
// markup to `out` in the order it is layered.
function drawChart() {
  const svg = $('chart');
  const c = chartState.last;
  if (!c) {
    svg.textContent = '';
    return;
  }
  // Until the layout has given the chart a size (the page's first draw, whose
  // application area was not laid out yet, or a switch back to this view),
  // the observer draws it once it has one: in the same frame, after the
  // layout and before the paint. Drawn now it would be drawn at a guessed
  // size and thrown away there, or measured at the cost of a forced layout
  // of the whole page; on a start with a year of records that first drawing
  // was a good part of the time before the day's figures showed.
  if (chartState.observed && !(chartState.box && chartState.box.width)) {
    chartState.owed = true;
    return;
  }
  chartState.owed = false;
  const f = chartFrame(c);
  svg.setAttribute('viewBox', '0 0 ' + f.W + ' ' + f.Ht);
  const s = chartSamples(c, f);
  const out = [];
  chartGrid(out, f);
  chartCurves(out, f, s);
  chartTicks(out, f, c);
  chartNow(out, f, c);
  chartReadout(out, f, c);
  chartSessions(out, f);
  svg.innerHTML = out.join('');
  chartState.map = { start: f.start, end: f.end, ml: CH.ml, pw: f.pw, w: f.W, h: f.Ht };
  chartAria(svg, f, c);
}

// The drawing's size and its mapping from time to x.
function chartFrame(c) {
  // The size the layout last reported, so that a render does not force a
  // layout of its own; measured only without a ResizeObserver (the caffeine
  // view draws the chart after its other parts, so that this one layout
  // holds all of them).
  const r = chartState.box || $('chart').getBoundingClientRect();
  const W = r.width ? Math.max(260, Math.round(r.width)) : 460;
  const Ht = r.height ? Math.max(140, Math.round(r.height)) : 200;
  const { start, end } = c;
  const pw = W - CH.ml - CH.mr;
  const ph = Ht - CH.mt - CH.mb;
  const span = end - start;
  return {
    W, Ht, start, end, pw, ph, span,
    base: CH.mt + ph,
    X: (t) => CH.ml + (t - start) / span * pw,
    wide: pw > 360,
  };
}

// The amount every 5 minutes (`cur`), and with the drink being entered
// (`pre`, or null without one); sets the frame's vertical scale `Y`.
function chartSamples(c, f) {
  const draft = draftEntry();
  const withDraft = draft ? c.entries.concat([draft]) : null;
  const n = Math.round(f.span / STEP5);
  const cur = new Array(n + 1);
  const pre = draft ? new Array(n + 1) : null;
  let max = 0;
  for (let i = 0; i <= n; i++) {
    const t = f.start + i * STEP5;
    const a = amountAt(t, c.entries);
    cur[i] = a;
    if (a > max) max = a;
    if (pre) {
      const b = amountAt(t, withDraft);
      pre[i] = b;
      if (b > max) max = b;
    }
  }
  const { step, top } = chartScale(max);
  f.step = step;
  f.top = top;
  f.Y = (a) => CH.mt + f.ph - a / top * f.ph;
  return { draft, n, cur, pre };
}

// 1. the band above the focus line, 2. the horizontal grid with its values,
// 3. the vertical grid, 4, 5. the focus and sleep lines.
function chartGrid(out, f) {
  const { pw, Y, X } = f;
  const yF = Y(doc.settings.focus);
  if (yF > CH.mt) out.push(`<rect class="c-band" x="${CH.ml}" y="${CH.mt}" width="${pw}" height="${f1(yF - CH.mt)}"/>`);
  for (let v = 0; v <= f.top; v += f.step) {
    const y = f1(Y(v));
    out.push(`<line class="c-grid" x1="${CH.ml}" x2="${CH.ml + pw}" y1="${y}" y2="${y}"/>`,
      `<text class="c-lbl c-y" x="${CH.ml - 6}" y="${f1(y + 3.5)}" text-anchor="end">${v}</text>`);
  }
  // Every 3 hours of the wall clock (a day of 23 or 25 hours has one span of
  // 2 or 4), labels thinned on narrow plots.
  for (let i = 0; i <= 8; i++) {
    const t = i === 8 ? f.end : at(registry.selDay, DAY_SHIFT + 3 * i, 0);
    const x = f1(X(t));
    out.push(`<line class="c-grid" x1="${x}" x2="${x}" y1="${CH.mt}" y2="${f.base}"/>`);
    if (f.wide || i % 2 === 0) {
      const anchor = i === 0 ? 'start' : i === 8 ? 'end' : 'middle';
      out.push(`<text class="c-lbl c-x" x="${x}" y="${f.Ht - 6}" text-anchor="${anchor}">${pad(new Date(t).getHours())}</text>`);
    }
  }
  out.push(`<line class="c-focus" x1="${CH.ml}" x2="${CH.ml + pw}" y1="${f1(yF)}" y2="${f1(yF)}"/>`);
  const yS = f1(Y(doc.settings.sleep));
  out.push(`<line class="c-sleep" x1="${CH.ml}" x2="${CH.ml + pw}" y1="${yS}" y2="${yS}"/>`);
}

// 6, 7. the area and the curve, 8. the dashed preview of the drink being entered.
function chartCurves(out, f, s) {
  const { X, Y, base } = f;
  const pts = (list) => {
    let d = '';
    for (let i = 0; i <= s.n; i++) d += (i ? 'L' : 'M') + f1(X(f.start + i * STEP5)) + ',' + f1(Y(list[i]));
    return d;
  };
  const curve = pts(s.cur);
  out.push(`<path class="c-area" d="${curve}L${f1(X(f.end))},${base}L${CH.ml},${base}Z"/>`,
    `<path class="c-curve" d="${curve}"/>`);
  if (s.pre) {
    out.push(`<path class="c-pre" d="${pts(s.pre)}"/>`);
    if (s.draft.t >= f.start && s.draft.t <= f.end) out.push(`<circle class="c-pre-dot" cx="${f1(X(s.draft.t))}" cy="${base}" r="4"/>`);
  }
}

// 9. the intake ticks, with their amounts above them on wide plots.
function chartTicks(out, f, c) {
  const { X, base } = f;
  const ticks = c.dayEntries.filter((e) => e.t >= f.start && e.t <= f.end);
  for (const e of ticks) {
    const x = f1(X(e.t));
    out.push(`<line class="c-tick" x1="${x}" x2="${x}" y1="${base - 8}" y2="${base}"/>`);
  }
  if (f.wide) {
    for (const l of tickLabels(ticks, X, CH.ml + 2, CH.ml + f.pw)) {
      out.push(`<text class="c-tick-lbl" x="${f1(l.x)}" y="${base - 12 - TICK_ROW_H * l.row}" text-anchor="middle">${l.text}</text>`);
    }
  }
}

// 10. now.
function chartNow(out, f, c) {
  if (c.now == null || c.now < f.start || c.now > f.end) return;
  const x = f1(f.X(c.now));
  out.push(`<line class="c-now" x1="${x}" x2="${x}" y1="${CH.mt}" y2="${f.base}"/>`,
    `<circle class="c-now-dot" cx="${x}" cy="${f1(f.Y(amountAt(c.now, c.entries)))}" r="4.5"/>`);
}

// 11. the popover's time, or the hover readout.
function chartReadout(out, f, c) {
  const { popT, hoverT } = chartState;
  const { X, Y, base } = f;
  if (popT !== null) {
    if (popT >= f.start && popT <= f.end) {
      const x = f1(X(popT));
      out.push(`<line class="c-pop" x1="${x}" x2="${x}" y1="${CH.mt}" y2="${base}"/>`);
    }
  } else if (hoverT !== null && hoverT >= f.start && hoverT <= f.end) {
    const x = X(hoverT);
    const a = amountAt(hoverT, c.entries);
    const y = Y(a);
    const bx = f.W - x < 110 ? x - 98 : x + 8;
    const by = Math.max(CH.mt, y - 28);
    out.push(`<line class="c-hover" x1="${f1(x)}" x2="${f1(x)}" y1="${CH.mt}" y2="${base}"/>`,
      `<circle class="c-hover-dot" cx="${f1(x)}" cy="${f1(y)}" r="3.5"/>`,
      `<rect class="c-read" x="${f1(bx)}" y="${f1(by)}" width="90" height="22" rx="5"/>`,
      `<text class="c-read-t" x="${f1(bx + 45)}" y="${f1(by + 11)}" text-anchor="middle" dominant-baseline="central">${hm(hoverT)} ${Math.round(a)}mg</text>`);
  }
}

// 12. the focus sessions of the day, and the running focus phase.
function chartSessions(out, f) {
  const runs = [];
  for (const s of Array.isArray(doc.sessions[registry.selDay]) ? doc.sessions[registry.selDay] : []) {
    if (s && Number.isFinite(s.start) && Number.isFinite(s.end)) runs.push([s.start, s.end]);
  }
  if (doc.timer && doc.timer.mode === 'focus' && doc.timer.endAt && doc.timer.startedAt) {
    runs.push([doc.timer.startedAt, Math.min(Date.now(), doc.timer.endAt)]);
  }
  for (const [a, b] of runs) {
    const s0 = Math.max(a, f.start);
    const s1 = Math.min(b, f.end);
    if (s1 <= s0) continue;
    out.push(`<rect class="c-sess" x="${f1(f.X(s0))}" y="${f.base - 3}" width="${f1(Math.max(1.5, f.X(s1) - f.X(s0)))}" height="3"/>`);
  }
}

// What a screen reader announces of the chart as a slider over the day: the
// readout's time and amount (now, or the day's start, without one).
function chartAria(svg, f, c) {
  const { hoverT } = chartState;
  const rt = hoverT !== null ? hoverT : Math.min(Math.max(c.now !== null ? c.now : f.start, f.start), f.end);
  const rpre = nextDayPrefix(rt, registry.selDay);
  svg.setAttribute('aria-valuemin', '0');
  svg.setAttribute('aria-valuemax', String(Math.round(f.span / MIN)));
  svg.setAttribute('aria-valuenow', String(Math.round((rt - f.start) / MIN)));
  svg.setAttribute('aria-valuetext', (rpre ? rpre + ' ' : '') + hm(rt) + ' ' + Math.round(amountAt(rt, c.entries)) + 'mg');
}

// The time under the pointer, to 5 minutes; null outside the plot.
function chartTime(e) {
  const chartMap = chartState.map;
  if (!chartMap) return null;
  const r = $('chart').getBoundingClientRect();
  if (!r.width) return null;
  const x = (e.clientX - r.left) / r.width * chartMap.w;
  if (x < chartMap.ml || x > chartMap.ml + chartMap.pw) return null;
  const t = chartMap.start + (x - chartMap.ml) / chartMap.pw * (chartMap.end - chartMap.start);
  return Math.round(t / STEP5) * STEP5;
}

function onPointer(e) {
  if (chartState.popT !== null) return;
  chartState.hoverT = chartTime(e);
  drawChart();
}

function openPop(e) {
  const t = chartTime(e);
  if (t === null) return;
  const wr = $('chartwrap').getBoundingClientRect();
  openPopAt(t, e.clientX - wr.left, e.clientY - wr.top);
}

// Opens the popover for time `t` beside the point (px, py) of the chart's box.
function openPopAt(t, px, py) {
  chartState.popT = t;
  chartState.hoverT = null;
  chartState.previewMg = null;
  const from = document.activeElement;
  chartState.popReturn = from && from !== document.body ? from : null;
  $('popMg').value = '';
  const pre = nextDayPrefix(t, registry.selDay);
  $('popTime').textContent = (pre ? pre + ' ' : '') + hm(t);
  const pop = $('pop');
  pop.hidden = false;
  const wr = $('chartwrap').getBoundingClientRect();
  const w = pop.offsetWidth;
  const h = pop.offsetHeight;
  let left = px + 12;
  if (left + w > wr.width) left = px - 12 - w;
  left = Math.max(0, left);
  const top = Math.max(0, Math.min(py - h / 2, wr.height - h));
  pop.style.left = Math.round(left) + 'px';
  pop.style.top = Math.round(top) + 'px';
  changed();
  setTimeout(() => $('popMg').focus(), 0);
}

// The chart from the keyboard: the arrow keys move the readout by 15
// minutes (Page Up and Down by an hour, Home and End to the day's ends), and
// Enter or Space opens the add popover at the readout's time. The readout
// starts at now on today, at the day's start on other days.
const CHART_KEY_STEP = { ArrowRight: 15 * MIN, ArrowLeft: -15 * MIN, ArrowUp: 15 * MIN, ArrowDown: -15 * MIN, PageUp: H, PageDown: -H };

function onChartKey(e) {
  const m = chartState.map;
  const c = chartState.last;
  if (!m || !c || chartState.popT !== null) return;
  const from = chartState.hoverT !== null ? chartState.hoverT
    : Math.round(Math.min(Math.max(c.now !== null ? c.now : m.start, m.start), m.end) / STEP5) * STEP5;
  let t;
  if (e.key in CHART_KEY_STEP) t = from + CHART_KEY_STEP[e.key];
  else if (e.key === 'Home') t = m.start;
  else if (e.key === 'End') t = m.end;
  else if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    if (!registry.ready) return;
    const r = $('chart').getBoundingClientRect();
    const wr = $('chartwrap').getBoundingClientRect();
    const x = (m.ml + (from - m.start) / (m.end - m.start) * m.pw) / m.w * r.width;
    openPopAt(from, r.left - wr.left + x, r.top - wr.top + r.height / 2);
    return;
  } else return;
  e.preventDefault();
  chartState.hoverT = Math.min(Math.max(t, m.start), m.end);
  drawChart();
}

// Closes the popover and gives the focus back to where it was when the
// popover opened (the chart itself when nothing had it), so a keyboard user
// is not dropped to the top of the page.
function closePop() {
  if (chartState.popT === null) return;
  chartState.popT = null;
  chartState.previewMg = null;
  const pop = $('pop');
  const inside = pop.contains(document.activeElement);
  const back = chartState.popReturn && chartState.popReturn.isConnected ? chartState.popReturn : $('chart');
  chartState.popReturn = null;
  pop.hidden = true;
  if (inside) back.focus({ preventScroll: true });
  changed();
}

function bindChart() {
  const svg = $('chart');
  if (typeof ResizeObserver === 'function') {
    new ResizeObserver((list) => {
      const r = list[list.length - 1].contentRect;
      chartState.box = { width: r.width, height: r.height };
      const m = chartState.map;
      if (chartState.last && viewShown('caf') && (chartState.owed || !m ||
          m.w !== Math.max(260, Math.round(r.width)) || m.h !== Math.max(140, Math.round(r.height)))) {
        drawChart();
      }
    }).observe(svg);
    chartState.observed = true;
  }
  svg.addEventListener('pointermove', onPointer);
  svg.addEventListener('keydown', onChartKey);
  svg.addEventListener('blur', () => {
    if (chartState.popT !== null) return;
    chartState.hoverT = null;
    drawChart();
  });
  svg.addEventListener('pointerleave', () => {
    chartState.hoverT = null;
    drawChart();
  });
  svg.addEventListener('click', (e) => {
    if (!registry.ready) return;
    if (chartState.popT !== null) closePop();
    else openPop(e);
  });
  document.addEventListener('pointerdown', (e) => {
    if (chartState.popT === null) return;
    if ($('pop').contains(e.target) || svg.contains(e.target)) return;
    closePop();
  });
  $('popClose').addEventListener('click', closePop);
  $('popMg').addEventListener('input', () => {
    chartState.previewMg = null;
    changed();
  });
  $('popForm').addEventListener('submit', (e) => {
    e.preventDefault();
    const t = chartState.popT;
    if (t === null) return;
    const mg = fieldNum('popMg');
    if (!okMg(mg)) {
      $('popMg').focus();
      return;
    }
    closePop();
    addAt(t, mg, NO_NAME);
  });
}

Object.assign(globalThis, {
  STEP5, chartState, drawChart, closePop, bindChart,
  // reached by the tests as well
  chartScale, tickLabels, onPointer, openPop,
});
})();
