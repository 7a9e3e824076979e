
// ---- Bedtime plan and personal best ------------------------------------------
// From tonight's planned bedtime: the caffeine in the body then, how much later
// sleep comes because of it, and four wake-up times at the ends of 90-minute
// cycles, one recommended. The personal best learns from rated mornings. Both
// are computed afresh on every render of the sleep view and never stored.

(() => {
'use strict';

const CYCLE = 90;            // minutes of one sleep cycle
const DELAY_PER_MG = 0.6;    // minutes of extra time to fall asleep per mg over the line
const DELAY_MAX = 90;
const CLEAR_SCAN = 16 * H;
const BEST_MIN_RATED = 3;
const CAF_GAP = 8;           // mg between bad and good nights worth a sentence

function planBedText() {
  const el = typeof document === 'undefined' ? null : $('planBed');
  return el ? el.value : doc.settings.planBed;
}

// Tonight's planned bedtime: the time on the date of today's day key, or on
// the next calendar date for hours before noon; null without a valid time.
// After midnight (before the tracker day turns) a bedtime already passed is
// last evening's: the plan is then for the coming night.
function planBedTs(text = planBedText(), now = Date.now()) {
  const p = parseHM(text);
  if (!p) return null;
  const k = dayKey(now);
  const bed = at(k, p[0], p[1], p[0] < 12 ? 1 : 0);
  if (bed < now && calKey(now) !== k) return at(shiftKey(k, 1), p[0], p[1], p[0] < 12 ? 1 : 0);
  return bed;
}

function mean(list) {
  if (!list.length) return null;
  let s = 0;
  for (const v of list) s += v;
  return s / list.length;
}

// The personal best from the rated nights; only `n` below three of them.
function personalBest(ns = nights()) {
  const rated = ns.filter((x) => x.rating > 0);
  const n = rated.length;
  if (n < BEST_MIN_RATED) return { n };
  let maxR = 0;
  for (const x of rated) if (x.rating > maxR) maxR = x.rating;
  const goodAt = Math.min(4, maxR);
  const good = rated.filter((x) => x.rating >= goodAt);
  const bad = rated.filter((x) => x.rating <= 2);
  return {
    n,
    good: good.length,
    bad: bad.length,
    wakeMin: rewrap(median(good.map((x) => unwrap(clockMin(x.wake))))),
    durMin: Math.round(median(good.map((x) => (x.wake - x.bed) / MIN))),
    cafGood: mean(good.map((x) => x.caf)),
    cafBad: bad.length ? mean(bad.map((x) => x.caf)) : null,
  };
}

// The plan for a bedtime, or null without one.
function computePlan(bed = planBedTs(), ns) {
  if (bed == null) return null;
  const list = relevant(bed);
  const line = doc.settings.sleep;
  const cafBed = amountAt(bed, list);
  // clear: when the amount falls below the line; null when it does not
  // within CLEAR_SCAN of the bedtime.
  let clear = bed;
  if (cafBed >= line) {
    clear = null;
    for (let t = bed; t <= bed + CLEAR_SCAN; t += MIN) {
      if (amountAt(t, list) < line) {
        clear = t;
        break;
      }
    }
  }
  const delay = Math.round(Math.min(DELAY_MAX, DELAY_PER_MG * Math.max(0, cafBed - line)));
  const onset = bed + doc.settings.latency * MIN + delay * MIN;
  const best = personalBest(ns || nights());
  const hasBest = best.durMin !== undefined;
  const opts = [];
  let rec = null;
  for (let n = 4; n <= 7; n++) {
    const wake = onset + n * CYCLE * MIN;
    const dm = n * CYCLE;
    const score = hasBest
      ? Math.abs(dm - best.durMin) + 0.6 * Math.abs(unwrap(clockMin(wake)) - unwrap(best.wakeMin))
      : Math.abs(dm - doc.settings.sleepTarget * 60);
    const o = { n, wake, dm, score };
    opts.push(o);
    if (!rec || score < rec.score) rec = o;
  }
  return { bed, cafBed, clear, delay, onset, opts, rec, best, delayed: cafBed >= line };
}

// Today's naps (calendar date of now): their total minutes and latest end.
function todayNaps(now = Date.now()) {
  const list = doc.naps[calKey(now)];
  if (!Array.isArray(list) || !list.length) return null;
  let sum = 0;
  let last = 0;
  for (const x of list) {
    sum += x.end - x.start;
    if (x.end > last) last = x.end;
  }
  return { sum, last };
}

function renderPlan(p) {
  const cafV = $('planCaf');
  const cafS = $('planCafS');
  const onV = $('planOnset');
  const onS = $('planOnsetS');
  const tiles = $('wakeOpts');
  const note = $('planNote');
  tiles.textContent = '';
  if (!p) {
    cafV.textContent = '–';
    onV.textContent = '–';
    cafS.textContent = '';
    onS.textContent = '';
    note.textContent = '잘 시각을 23:30처럼 입력해 주세요.';
    return;
  }
  const line = doc.settings.sleep;
  cafV.textContent = Math.round(p.cafBed) + 'mg';
  cafS.textContent = p.cafBed >= line ? '수면선 ' + line + 'mg 이상' : '수면선 아래';
  // Times after the bedtime say so when they fall on the next date.
  const bedDate = calKey(p.bed);
  const next = (t) => nextDayPrefix(t, bedDate);
  onV.textContent = hm(p.onset);
  onS.textContent = (next(p.onset) ? next(p.onset) + ' · ' : '') +
    (p.delay >= 1 ? '카페인 때문에 약 ' + dur(p.delay * MIN) + ' 늦어짐' : '잠드는 데 ' + doc.settings.latency + '분');
  for (const o of p.opts) {
    const t = mkEl('div', 'wtile' + (o === p.rec ? ' rec' : ''));
    // A narrow tile may wrap after the dot, never inside "7시간 30분".
    const ws = mkEl('span', 'ws', o.n + '주기 · ');
    ws.append(mkEl('span', 'nobr', dur(o.dm * MIN)));
    t.append(mkEl('span', 'wt num', hm(o.wake)), ws);
    if (o === p.rec) t.append(mkEl('span', 'badge', '추천'));
    tiles.append(t);
  }
  const parts = p.delayed
    ? ['잘 시각에 카페인이 ', [Math.round(p.cafBed) + 'mg'], ' 남아 있어 잠들기 어렵고 깊은 잠이 줄 수 있어요. ',
      ...(p.clear === null
        ? ['잘 시각부터 ', [dur(CLEAR_SCAN)], ' 안에는 수면선 아래로 내려가지 않아요.']
        : ['수면선 아래로는 ', [(next(p.clear) ? next(p.clear) + ' ' : '') + hm(p.clear)], '쯤 내려가요.']),
      ' 늦어진 잠드는 시각에서 90분 주기에 맞춰 계산했어요.']
    : ['잠든 뒤 90분 수면 주기가 끝나는 때에 맞춰 깨면 덜 피곤해요. ' + (p.best.durMin !== undefined
      ? '추천은 컨디션이 좋았던 날의 기상 시각과 수면 시간에 가장 가까운 시각이에요.'
      : '추천은 목표 수면 ' + doc.settings.sleepTarget + '시간에 가장 가까운 시각이에요.')];
  const tn = todayNaps();
  if (tn && (tn.sum > 40 * MIN || tn.last > p.bed - 7 * H)) {
    parts.push(' 오늘 낮잠(', [dur(tn.sum)], ', ', [hm(tn.last)], ' 끝)이 길거나 늦어서 잠드는 데 더 걸릴 수 있어요.');
  }
  richText(note, ...parts);
}

// Which caffeine sentence the best box shows: 'more' when bad nights went to
// bed with at least 8 mg more (unrounded), 'none' when there are bad nights
// without that gap, null without bad nights.
function bestCafNote(b) {
  if (b.cafBad !== null && b.cafBad - b.cafGood >= CAF_GAP) return 'more';
  return b.bad > 0 ? 'none' : null;
}

function bestFig(cap, value) {
  const f = mkEl('div', 'bfig');
  f.append(mkEl('span', 'cap', cap), mkEl('span', 'bv num', value));
  return f;
}

// The best box for plan p (or null) and the personal best b.
function renderBest(p, b = personalBest()) {
  const box = $('bestBox');
  box.textContent = '';
  box.append(mkEl('h3', '', '최고 컨디션 기상'));
  const para = mkEl('p');
  if (b.durMin === undefined) {
    richText(para, '아침 컨디션을 3일 이상 기록하면 나에게 맞는 기상 시각과 수면 시간을 찾아줘요. ',
      ['지금 ' + b.n + '일'], ' 기록됐어요. 그 전까지는 90분 주기와 목표 수면 시간으로 계산해요.');
    box.append(para);
    return;
  }
  const row = mkEl('div', 'bfigs');
  row.append(bestFig('가장 개운했던 기상', minLabel(b.wakeMin)), bestFig('그때 수면 시간', dur(b.durMin * MIN)));
  if (p) row.append(bestFig('오늘 밤 추천 기상', hm(p.rec.wake)));
  box.append(row);
  const parts = ['컨디션이 좋았던 ', [b.good + '일'], '의 중간값이에요. 매일 비슷한 시각에 일어나면 컨디션이 안정돼요.'];
  const cn = bestCafNote(b);
  if (cn === 'more') {
    parts.push(' 컨디션이 나빴던 날은 잘 때 카페인이 평균 ', [Math.round(b.cafBad) + 'mg'], '으로, 좋았던 날(',
      [Math.round(b.cafGood) + 'mg'], ')보다 많았어요.');
  } else if (cn === 'none') {
    parts.push(' 잘 때 카페인 양과 컨디션 사이에 뚜렷한 차이는 아직 안 보여요.');
  }
  richText(para, ...parts);
  box.append(para);
}

function bindPlan() {
  const f = $('planBed');
  // An invalid text shows the empty plan at once; the setting keeps its last
  // valid value, and nothing is stored before the document has loaded.
  bindTime(f, () => {
    const p = parseHM(f.value);
    if (p && registry.ready) {
      doc.settings.planBed = pad(p[0]) + ':' + pad(p[1]);
      changed({ save: 'soon' });
    } else {
      changed();
    }
  });
}

Object.assign(globalThis, {
  CYCLE, planBedTs, mean, personalBest, computePlan, renderPlan, renderBest, bindPlan,
  // reached by the tests as well
  bestCafNote,
});
})();
