
// ---- Caffeine model ---------------------------------------------------------
// One oral dose per intake entry in a one-compartment model with first-order
// absorption and elimination (Bateman function); doses add up. Amounts are
// milligrams on the scale of the doses and are never rounded here.

(() => {
'use strict';

const KA = 4.5;          // absorption rate constant, per hour
const WINDOW_H = 72;     // an entry contributes from 0 to 72 h after intake
const RELEVANT_AFTER = 80 * H;

// Elimination rate per hour. A half-life that is not a positive finite number
// would make every amount NaN or grow without bound, so it falls back to the
// default half-life.
function ke() {
  const hl = Number(doc.settings.halfLife);
  return Math.LN2 / (hl > 0 && Number.isFinite(hl) ? hl : DEFAULTS.halfLife);
}

// Fraction of a dose in the body h hours after intake, for elimination rate k.
// The textbook form divides by KA - k; as k approaches KA its limit is
// KA·h·e^(-KA·h), and expm1 keeps the near-equal case free of cancellation,
// so a half-life of ln 2 / KA (about 0.154 h) still gives finite amounts.
function doseFraction(h, k) {
  const d = KA - k;
  if (Math.abs(d) > 1e-6) return KA / d * (Math.exp(-k * h) - Math.exp(-KA * h));
  return KA * Math.exp(-KA * h) * (d === 0 ? h : Math.expm1(d * h) / d);
}

function allEntries() {
  const out = [];
  for (const list of Object.values(doc.days)) if (Array.isArray(list)) out.push(...list);
  return out;
}

// Entries that can matter around `from`: taken after from - 72 h and before
// from + 80 h (both ends open), in the order of allEntries. Picked in one
// pass: a render asks for them more than once, and a copy of a year of
// records each time was a good part of the start's allocations.
function relevant(from) {
  const lo = from - WINDOW_H * H;
  const hi = from + RELEVANT_AFTER;
  const out = [];
  for (const list of Object.values(doc.days)) {
    if (!Array.isArray(list)) continue;
    for (const e of list) if (e.t > lo && e.t < hi) out.push(e);
  }
  return out;
}

function amountAt(t, list) {
  const k = ke();
  let sum = 0;
  for (const e of list) {
    const h = (t - e.t) / H;
    if (h < 0 || h > WINDOW_H) continue;
    sum += e.mg * doseFraction(h, k);
  }
  return sum;
}

// Hours from an intake to its dose's peak, for elimination rate k (the limit
// 1/KA where k meets KA).
function peakHours(k) {
  const d = KA - k;
  return Math.abs(d) > 1e-6 ? Math.log(KA / k) / d : 1 / KA;
}

// Last minute sample in [from, to], anchored at `from`, with the amount at or
// above `line`; null when none is.
// Once every dose in the list is past its peak the amount only falls (each
// term falls, and a dose leaving the 72 h window only lowers the sum), so
// from that time on the samples at or above the line form a prefix, found by
// bisection; only the samples before it are scanned one by one. This keeps a
// render's summaries to a few dozen samples instead of thousands.
function lastAbove(line, from, to, list) {
  if (to < from) return null;
  const n = Math.floor((to - from) / MIN);
  let lastDose = -Infinity;
  for (const e of list) if (e.t <= to && e.t > lastDose) lastDose = e.t;
  const falling = lastDose + peakHours(ke()) * H;
  const j0 = Math.min(n + 1, Math.max(0, Math.ceil((falling - from) / MIN)));
  const above = (i) => amountAt(from + i * MIN, list) >= line;
  if (j0 <= n && above(j0)) {
    let lo = j0;
    let hi = n + 1; // above(lo) holds; hi is past the end or the first sample below
    while (hi - lo > 1) {
      const mid = (lo + hi) >> 1;
      if (above(mid)) lo = mid;
      else hi = mid;
    }
    return from + lo * MIN;
  }
  for (let i = Math.min(j0, n + 1) - 1; i >= 0; i--) if (above(i)) return from + i * MIN;
  return null;
}

// When the amount falls below the focus and the sleep line within [from, to]:
// the minute after the last one at or above it, or null when none is. A time
// marked capped is the window's end with the amount still over the line: no
// crossing was seen, and a reader must not be told of one.
function summarize(list, from, to) {
  const f = lastAbove(doc.settings.focus, from, to, list);
  const s = lastAbove(doc.settings.sleep, from, to, list);
  const last = from + Math.floor((to - from) / MIN) * MIN;
  return {
    focusEnd: f === null ? null : f + MIN,
    sleepOk: s === null ? null : s + MIN,
    focusCapped: f === last,
    sleepCapped: s === last,
  };
}

function cafAt(t) {
  return amountAt(t, relevant(t));
}

function dayTotal(k) {
  const list = doc.days[k];
  if (!Array.isArray(list)) return 0;
  return list.reduce((sum, e) => sum + e.mg, 0);
}

Object.assign(globalThis, {
  WINDOW_H, allEntries, relevant, amountAt, summarize, cafAt, dayTotal,
  doseFraction, peakHours,
  // reached by the tests as well
  KA, ke, lastAbove,
});
})();
