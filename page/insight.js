
// ---- Insight: the day's last coffee, and caffeine against sleep -------------
// Pure computations over the records and settings, through the caffeine
// model; no DOM and no state of their own. Times are epoch milliseconds, at
// minute resolution like the model's summaries.

(() => {
'use strict';

const USUAL_DAYS = 30;       // tracker days the usual drink is taken from
const USUAL_MG = 100;        // the usual drink without any in those days
const ROOM_STEP = 5;         // the dose that fits now is told in steps of 5 mg
const PAIR_DAYS = 90;        // nights the caffeine-and-sleep card looks at
const PAIR_MIN = 5;          // nights each half needs before it compares

// The usual drink: the median mg of the entries of the last USUAL_DAYS
// tracker days (today's included, a drink logged for later today too);
// USUAL_MG without any.
function usualDose(dayMap, now) {
  const today = dayKey(now);
  const mgs = [];
  for (let i = 0; i < USUAL_DAYS; i++) {
    const list = dayMap[shiftKey(today, -i)];
    if (!Array.isArray(list)) continue;
    for (const e of list) if (e && e.mg > 0) mgs.push(e.mg);
  }
  return mgs.length ? median(mgs) : USUAL_MG;
}

// The amounts from `bed` on, one a minute, while they can still rise: up to
// the peak of the latest dose (among `list` and a dose taken at `dosedAt`)
// that falls within the night. After it every dose only falls, and so does
// their sum, so no later minute can be higher. The night is NIGHT_MAX long:
// a drink logged for a later day is that day's concern.
function nightSamples(list, bed, dosedAt) {
  const peak = peakHours(ke()) * H;
  let last = Math.max(bed, dosedAt);
  for (const e of list) if (e.t > last && e.t <= bed + NIGHT_MAX) last = e.t;
  const n = Math.ceil(Math.min(NIGHT_MAX, last + peak - bed) / MIN);
  const amounts = new Array(n + 1);
  for (let i = 0; i <= n; i++) amounts[i] = amountAt(bed + i * MIN, list);
  return amounts;
}

// Whether one more drink of `dose` mg at `t` keeps every sample (taken from
// `bed` on, one a minute) at or under `line`. `fracs` keeps the dose
// fractions by the time from the drink to the sample (ms): the times tried
// lie on the same minutes, so the fractions repeat from one try to the next,
// and computing each anew was most of a start's advice (thousands of them).
function doseFits(amounts, bed, t, dose, line, fracs) {
  const k = ke();
  for (let i = 0; i < amounts.length; i++) {
    const d = bed + i * MIN - t;
    let f = 0;
    if (d > 0) {
      f = fracs.get(d);
      if (f === undefined) {
        f = doseFraction(d / H, k);
        fracs.set(d, f);
      }
    }
    if (amounts[i] + (d > 0 ? dose * f : 0) > line) return false;
  }
  return true;
}

// The latest whole minute from now's on, and not after `bed`, at which one
// more drink of `dose` mg keeps the amount (with the drinks of `list`, later
// ones included) at or under `line` at every minute from `bed` on; null when
// there is none.
// A drink at least a peak's time before bed is past its peak all night, so
// taken later it only adds more at every minute: the fitting times up to
// then form a prefix, found by bisection. A drink within a peak's time of
// bed peaks after it, where the other drinks may have fallen further; those
// few minutes are tried one by one. `amounts` may bring nightSamples(list,
// bed, bed) when the caller has them already.
function lastCoffeeAt(list, bed, now, line, dose, amounts) {
  const from = Math.floor(now / MIN) * MIN;
  if (bed == null || bed < from) return null;
  if (!amounts) amounts = nightSamples(list, bed, bed);
  const fracs = new Map();
  const fits = (t) => doseFits(amounts, bed, t, dose, line, fracs);
  const steady = bed - Math.ceil(peakHours(ke()) * H / MIN) * MIN;
  for (let t = bed; t > steady && t >= from; t -= MIN) if (fits(t)) return t;
  const hiEnd = Math.min(steady, bed);
  if (hiEnd < from || !fits(from)) return null;
  let lo = 0;                               // fits(from + lo minutes)
  let hi = Math.floor((hiEnd - from) / MIN) + 1;  // past the end, or the first that does not fit
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (fits(from + mid * MIN)) lo = mid;
    else hi = mid;
  }
  return from + lo * MIN;
}

// The largest dose taken at `now` (in steps of ROOM_STEP mg, rounded down)
// that keeps the amount at or under `line` at every minute from `bed` on (or
// from now on, past bedtime); 0 when it is over the line already.
// `amounts` may bring nightSamples(list, start, now) (start below) when the
// caller has them already.
function roomAt(list, bed, now, line, amounts) {
  if (bed == null) return 0;
  const start = bed >= now ? bed : bed + Math.ceil((now - bed) / MIN) * MIN;
  if (!amounts) amounts = nightSamples(list, start, now);
  const k = ke();
  let room = Infinity;
  for (let i = 0; i < amounts.length; i++) {
    if (amounts[i] > line) return 0;
    const f = doseFraction((start + i * MIN - now) / H, k);
    if (f > 0) room = Math.min(room, (line - amounts[i]) / f);
  }
  return Number.isFinite(room) ? Math.floor(room / ROOM_STEP) * ROOM_STEP : 0;
}

// Today's advice at `now`: the usual drink, tonight's planned bedtime, the
// last minute for one more of it (null: none is left today) and the dose
// that fits now. Null without a valid planned bedtime.
function coffeeAdvice(now = Date.now()) {
  const bed = planBedTs(doc.settings.planBed, now);
  if (bed == null) return null;
  const list = relevant(Math.min(now, bed));
  const dose = usualDose(doc.days, now);
  // Before bedtime both look at the same samples, from bed on: taken once.
  const night = bed >= now ? nightSamples(list, bed, bed) : undefined;
  return {
    dose,
    bed,
    last: lastCoffeeAt(list, bed, now, doc.settings.sleep, dose, night),
    room: roomAt(list, bed, now, doc.settings.sleep, night),
  };
}

// The caffeine-and-sleep comparison over the nights (as nights() gives them)
// whose wake-up date is one of the last PAIR_DAYS tracker days up to `now`
// and whose bedtime is not before the first drink ever logged (before it
// there is no caffeine record to speak of). They are split at the median of
// the amount at bedtime: at or under it "low", above it "high". Each half
// gets its nights, mean sleep length (minutes) and mean rating over its rated
// nights (null without any). `ready` when each half has PAIR_MIN nights;
// otherwise `need` is how many more nights would fill both halves.
function caffeineSleep(ns, firstDrink, now = Date.now()) {
  const today = dayKey(now);
  const since = shiftKey(today, -(PAIR_DAYS - 1));
  const use = ns.filter((x) => x.k >= since && x.k <= today && firstDrink != null && x.bed >= firstDrink);
  const mid = median(use.map((x) => x.caf));
  const half = (list) => {
    const rated = list.filter((x) => x.rating > 0);
    return {
      n: list.length,
      lenMin: list.length ? mean(list.map((x) => (x.wake - x.bed) / MIN)) : null,
      rating: rated.length ? mean(rated.map((x) => x.rating)) : null,
    };
  };
  const low = half(use.filter((x) => x.caf <= mid));
  const high = half(use.filter((x) => x.caf > mid));
  const need = Math.max(0, PAIR_MIN - low.n) + Math.max(0, PAIR_MIN - high.n);
  return { median: mid, low, high, ready: need === 0, need };
}

// The first drink ever logged (its time), or null.
function firstDrinkAt(dayMap) {
  let first = null;
  for (const list of Object.values(dayMap)) {
    if (!Array.isArray(list)) continue;
    for (const e of list) if (e && typeof e.t === 'number' && (first === null || e.t < first)) first = e.t;
  }
  return first;
}

Object.assign(globalThis, {
  PAIR_DAYS, PAIR_MIN, coffeeAdvice, caffeineSleep, firstDrinkAt,
  // reached by the tests as well
  usualDose, lastCoffeeAt, roomAt,
});
})();
