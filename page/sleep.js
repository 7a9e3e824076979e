
// ---- Sleep view: nights, the entry form, the list, the sleep-now bar --------
// One record per night under the wake-up date in `sleeps`. Nights are derived
// from the records on every render and never stored. The view's render pass
// draws every section in a fixed order; only the form inputs carry over.

(() => {
'use strict';

const NIGHT_MIN = 30 * MIN;
const NIGHT_MAX = 16 * H;
const SLEEP_LIST_MAX = 60;
const SLEEP_DROP = 20 * MIN;   // a sleep-now record shorter than this is dropped
const NAP_MAX_NOW = 3 * H;     // a sleep-now record up to this long in the day is a nap
const MSG_SLEEP_TIMES = '잠든 시각과 일어난 시각을 확인해 주세요.';

// The form's own state; the inputs carry what was typed across renders.
const sleepState = {
  sRating: 0,      // the rating chosen in the form, 0 for none
  formKey: null,   // the key the form was last filled from; null forces a refill
};

// The night of key k from two [hour, minute] pairs, or null. The bed time is
// taken on the evening before when it is not before the wake time on the
// clock; that is the calendar day before (so 23:30 stays 23:30 on the wall
// clock on the nights the clocks change).
function nightBounds(k, bedHM, wakeHM) {
  const n = nightSpan(k, bedHM, wakeHM);
  return n && nightLenHint(n) === '' ? n : null;
}

// The night of key k from two [hour, minute] pairs whatever its length, or null.
function nightSpan(k, bedHM, wakeHM) {
  if (!bedHM || !wakeHM) return null;
  const wake = at(k, wakeHM[0], wakeHM[1]);
  let bed = at(k, bedHM[0], bedHM[1]);
  if (bed >= wake) bed = at(k, bedHM[0], bedHM[1], -1);
  return { bed, wake };
}

// Why a night of readable times is not taken: too short or too long; '' when it is.
function nightLenHint(n) {
  const len = n.wake - n.bed;
  if (len < NIGHT_MIN) return '잠든 시각부터 일어난 시각까지 ' + dur(len) + '이에요. 밤잠은 ' + dur(NIGHT_MIN) + ' 이상이어야 기록돼요.';
  if (len > NIGHT_MAX) return '잠든 시각부터 일어난 시각까지 ' + dur(len) + '이에요. 밤잠은 ' + dur(NIGHT_MAX) + '까지만 기록돼요.';
  return '';
}

// A sleep-now record from bed to now becomes nothing, a nap or a night.
function sleepOutcome(bed, now) {
  const len = now - bed;
  if (len < SLEEP_DROP) return 'drop';
  const h = new Date(bed).getHours();
  if (len <= NAP_MAX_NOW && h >= 9 && h <= 19) return 'nap';
  return 'night';
}

// All intake entries sorted by time, for many caffeine look-ups in one pass.
function sortedEntries() {
  return allEntries().sort((a, b) => a.t - b.t);
}

// The caffeine in the body at t from entries sorted by time: only the 72 h
// before t can contribute, found by binary search.
function cafAtSorted(t, list) {
  let lo = 0;
  let hi = list.length;
  const from = t - WINDOW_H * H;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid].t <= from) lo = mid + 1; else hi = mid;
  }
  let end = lo;
  while (end < list.length && list[end].t <= t) end++;
  return amountAt(t, list.slice(lo, end));
}

// All nights ascending by key, each with the caffeine in the body at bed.
function nights() {
  const list = sortedEntries();
  return Object.keys(doc.sleeps).sort().map((k) => {
    const r = doc.sleeps[k];
    return { k, bed: r.bed, wake: r.wake, rating: r.rating || 0, caf: cafAtSorted(r.bed, list) };
  });
}

// Appends text pieces to el; a piece given as [text] is set in bold. Every
// piece is text, never markup.
function richText(el, ...parts) {
  el.textContent = '';
  for (const p of parts) {
    if (Array.isArray(p)) el.append(mkEl('b', '', String(p[0])));
    else el.append(String(p));
  }
}

// ---- The sleep-now bar ----

function renderNowbar() {
  const bar = $('nowbar');
  const run = doc.pendingSleep != null;
  bar.classList.toggle('run', run);
  const txt = $('nowbarTxt');
  txt.textContent = '';
  if (run) {
    txt.append(mkEl('b', '', '잠자는 중 · ' + hm(doc.pendingSleep) + '부터'),
      mkEl('span', 'cap', dur(Math.max(0, Date.now() - doc.pendingSleep)) + ' 지났어요. 일어나면 눌러주세요.'));
  } else {
    txt.append(mkEl('b', '', '잘 준비가 됐나요?'), mkEl('span', 'cap', '누르면 지금 시각을 잠든 시각으로 기록해요'));
  }
  $('sleepNowBtn').textContent = run ? '일어났어요' : '지금 잠들기';
}

function sleepNow() {
  if (!registry.ready) return;
  const now = Date.now();
  if (doc.pendingSleep == null) {
    doc.pendingSleep = now;
    changed({ save: 'now' });
    toast("잘 자요. 일어나면 '일어났어요'를 눌러주세요.");
    return;
  }
  const bed = doc.pendingSleep;
  doc.pendingSleep = null;
  const kind = sleepOutcome(bed, now);
  if (kind === 'drop') {
    changed({ save: 'now' });
    toast('20분이 안 돼서 기록하지 않았어요.');
  } else if (kind === 'nap') {
    addNap(calKey(bed), bed, now);
    changed({ save: 'now' });
    toast('낮 시간이라 ' + dur(now - bed) + ' 낮잠으로 기록했어요.');
  } else {
    // The night goes under the wake date, even when that is after today's
    // day key (waking between 00:00 and 05:00), and keeps its rating.
    const k = calKey(now);
    const old = doc.sleeps[k];
    doc.sleeps[k] = { bed, wake: now, rating: old && old.rating ? old.rating : 0 };
    followDay(k);
    sleepState.formKey = null;
    showPane('sAdd');
    changed({ save: 'now' });
    toast(dur(now - bed) + ' 잤어요. 아침 컨디션도 골라주세요.');
  }
}

// ---- The entry form ----

function formBounds() {
  return nightBounds(registry.selDay, parseHM($('inBed').value), parseHM($('inWake').value));
}

function renderSleepForm() {
  const today = dayKey(Date.now());
  $('sDate').textContent = (registry.selDay === today ? '오늘 · ' : '') + dayLabel(registry.selDay) + ' 아침에 일어난 기록';
  const rec = doc.sleeps[registry.selDay];
  if (sleepState.formKey !== registry.selDay) {
    sleepState.formKey = registry.selDay;
    const bedF = $('inBed');
    const wakeF = $('inWake');
    let src = rec;
    if (!src) {
      const keys = Object.keys(doc.sleeps);
      src = keys.length ? doc.sleeps[keys.reduce((a, b) => (b > a ? b : a))] : null;
    }
    bedF.value = src ? hm(src.bed) : '';
    wakeF.value = src ? hm(src.wake) : '';
    sleepState.sRating = rec ? rec.rating || 0 : 0;
    bedF.classList.remove('bad');
    wakeF.classList.remove('bad');
  }
  $('wakeNow').hidden = registry.selDay !== today;
  $('sDel').hidden = !rec;
  $('sSave').textContent = rec ? '수정 저장' : '저장';
  for (const b of $('rating').querySelectorAll('[data-r]')) {
    b.setAttribute('aria-pressed', String(Number(b.dataset.r) === sleepState.sRating));
  }
  const bounds = formBounds();
  $('sSave').disabled = !registry.ready || !bounds;
  const pv = $('sPreview');
  if (bounds) {
    const len = bounds.wake - bounds.bed;
    const cycles = (len - doc.settings.latency * MIN) / (CYCLE * MIN);
    richText(pv, '수면 ', [dur(len)], ' · 잠든 시각 몸속 카페인 ', [Math.round(cafAt(bounds.bed)) + 'mg'],
      ' · 약 ', cycles.toFixed(1), '주기');
  } else if ($('inBed').value.trim() !== '' || $('inWake').value.trim() !== '') {
    const span = nightSpan(registry.selDay, parseHM($('inBed').value), parseHM($('inWake').value));
    richText(pv, span ? nightLenHint(span) : '잠든 시각과 일어난 시각을 07:30처럼 입력해 주세요.');
  } else {
    pv.textContent = '';
  }
}

function saveSleep(ev) {
  ev.preventDefault();
  if (!registry.ready) return;
  const b = formBounds();
  if (!b) {
    toast(MSG_SLEEP_TIMES);
    return;
  }
  const had = !!doc.sleeps[registry.selDay];
  doc.sleeps[registry.selDay] = { bed: b.bed, wake: b.wake, rating: sleepState.sRating };
  sleepState.formKey = null;
  changed({ save: 'now' });
  toast(had ? '수면 기록을 고쳤어요.' : '수면 기록을 저장했어요.');
}

function deleteSleep() {
  const k = registry.selDay;
  const rec = doc.sleeps[k];
  if (!rec) return;
  delete doc.sleeps[k];
  sleepState.formKey = null;
  changed({ save: 'now' });
  toast(dayLabel(k) + ' 수면 기록을 지웠어요.', () => {
    doc.sleeps[k] = rec;
    sleepState.formKey = null;
    changed({ save: 'now' });
  });
}

// ---- The list ----

function ratingDots(n) {
  const box = mkEl('span', 'dots');
  box.setAttribute('role', 'img');
  box.setAttribute('aria-label', n ? '컨디션 ' + n : '컨디션 없음');
  for (let i = 0; i < 5; i++) box.append(mkEl('i', i < n ? 'on' : ''));
  return box;
}

function renderSleepList(ns) {
  const all = ns.slice().reverse();
  $('sCount').textContent = all.length ? String(all.length) : '';
  $('sEmpty').hidden = all.length > 0;
  const ul = $('sLog');
  ul.textContent = '';
  for (const n of all.slice(0, SLEEP_LIST_MAX)) {
    const li = mkEl('li');
    li.tabIndex = 0;
    // The length stays on one line when a narrow row wraps after the dot.
    const times = mkEl('span', 'sl-t', hm(n.bed) + ' → ' + hm(n.wake) + '  ·  ');
    times.append(mkEl('span', 'sl-len', dur(n.wake - n.bed)));
    li.append(mkEl('span', 'sl-d', shortLabel(n.k)), times);
    const caf = mkEl('span', 'sl-c num', Math.round(n.caf) + 'mg');
    caf.title = '잘 때 몸속 카페인';
    li.append(caf, ratingDots(n.rating));
    const pick = () => {
      selectDay(n.k);
      showPane('sAdd');
    };
    li.addEventListener('click', pick);
    li.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') pick();
    });
    ul.append(li);
  }
}

// ---- The render pass ----

// Draws every section of the view in a fixed order; the header strip is drawn
// just before by the shell.
function renderSleep() {
  const ns = nights();
  renderNowbar();
  renderNap(ns);
  const plan = computePlan(planBedTs(), ns);
  renderPlan(plan);
  renderBest(plan, plan ? plan.best : personalBest(ns));
  renderCafSleep(ns);
  drawSleepChart(ns);
  renderSleepForm();
  renderSleepList(ns);
  renderStats();
}

function bindSleep() {
  $('sForm').addEventListener('submit', saveSleep);
  bindTime($('inBed'), renderSleepForm);
  bindTime($('inWake'), renderSleepForm);
  $('wakeNow').addEventListener('click', () => {
    $('inWake').value = hm(Date.now());
    $('inWake').classList.remove('bad');
    renderSleepForm();
  });
  for (const b of $('rating').querySelectorAll('[data-r]')) {
    b.addEventListener('click', () => {
      const v = Number(b.dataset.r);
      sleepState.sRating = sleepState.sRating === v ? 0 : v;
      renderSleepForm();
    });
  }
  $('sDel').addEventListener('click', deleteSleep);
  $('sleepNowBtn').addEventListener('click', sleepNow);
  bindPlan();
  bindSleepChart();
  bindNaps();
}

// The form refills from the records on its next render.
function refillSleepForm() {
  sleepState.formKey = null;
}

registerView({
  id: 'sleep',
  el: 'vSleep',
  tab: '수면',
  daySuffix: ' 아침',
  bind: bindSleep,
  render: renderSleep,
  onShow: refillSleepForm,
  onDay: refillSleepForm,
  loaded: refillSleepForm,
});

Object.assign(globalThis, {
  sortedEntries, cafAtSorted, nights, richText,
  NIGHT_MAX,
  // reached by the tests as well
  nightBounds, sleepOutcome,
});
})();
