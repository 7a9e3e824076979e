
// ---- Advice: the last coffee, caffeine and sleep, reminders, the tray tip ---
// What insight.js computes, shown: the day's last coffee in the caffeine
// view, the caffeine-and-sleep card in the sleep view, the two reminders (tray
// alarms "cutoff" and "bedtime", switched in the settings) and the tray
// icon's tooltip. The reminders and the tooltip follow the clock (every 30 s)
// and every load; the texts are drawn by their views' renders.

(() => {
'use strict';

const BED_AHEAD = 30 * MIN;      // the bedtime reminder comes this long before bed
const TIP_GAP = 60 * 1000;       // the tooltip is posted at most about once a minute
const TIP_SCAN = 48 * H;         // how far ahead the tooltip looks for the sleep line

const REMINDERS = [
  // [alarm id, setting, switch]
  ['cutoff', 'remindCutoff', 'cutoffSw'],
  ['bedtime', 'remindBed', 'bedSw'],
];

const adviceState = {
  posted: {},        // alarm id -> what was last posted for it ("at|text")
  tip: null,         // the tooltip text last posted
  tipAt: -Infinity,  // when it was posted (ms)
  day: null,         // the calendar date the clock last saw
  info: false,       // the service's info arrived: whether there is a tray is known
};

// The caffeine view's line: today only, and only with a readable bedtime.
function renderAdvice() {
  const box = $('advice');
  const a = registry.selDay === dayKey(Date.now()) ? coffeeAdvice() : null;
  box.hidden = a === null;
  if (!a) return;
  // The last coffee is one of the usual dose: when none fits but a smaller
  // one does, the line names that dose, so that it does not read against
  // the room beside it ("오늘은 더 마시지 않는 게 좋아요 · 지금 마셔도 되는 양 65 mg").
  const dose = Math.round(a.dose) + ' mg';
  let last = ['오늘은 더 마시지 않는 게 좋아요'];
  if (a.last !== null) last = ['오늘 마지막 커피 ', [hm(a.last)], ' (' + dose + ' 기준)'];
  else if (a.room > 0) last = ['평소 양(', [dose], ')은 오늘 더 마시지 않는 게 좋아요'];
  richText($('advLast'), ...last);
  richText($('advRoom'), '지금 마셔도 되는 양 ', [a.room + ' mg']);
}

// "23분 더", "23분 덜", or null for no difference in whole minutes.
function lenDiffText(d) {
  const m = Math.round(Math.abs(d));
  return m === 0 ? null : m + '분' + (d > 0 ? ' 더' : ' 덜');
}

// The sleep view's card. It states the two halves' figures and nothing
// more: a difference that shows with more caffeine need not come from it.
function renderCafSleep(ns) {
  const box = $('cafSleep');
  const c = caffeineSleep(ns, firstDrinkAt(doc.days));
  const p = $('cafSleepText');
  const more = $('cafSleepNote');
  if (!c.ready) {
    richText(p, '아직 데이터가 부족해요. 카페인 기록이 있는 밤이 ', [c.need + '일'],
      ' 더 쌓이면 잘 때 카페인이 많았던 밤과 적었던 밤을 비교해 드릴게요.');
    more.textContent = '최근 ' + PAIR_DAYS + '일 중 잘 때 카페인이 중간값보다 많았던 밤과 그 이하였던 밤이 각각 ' +
      PAIR_MIN + '일 이상 있어야 비교해요.';
    box.classList.add('waiting');
    return;
  }
  box.classList.remove('waiting');
  const mid = Math.round(c.median);
  const len = lenDiffText(c.high.lenMin - c.low.lenMin);
  const parts = ['최근 ' + PAIR_DAYS + '일, 잘 때 몸속 카페인이 ', [mid + 'mg'], '보다 많았던 밤 ', [c.high.n + '일'],
    '은 그 이하였던 밤 ', [c.low.n + '일'], '보다 '];
  parts.push(...(len ? ['평균 ', [len], ' 잤'] : ['수면 시간이 평균 같았']));
  if (c.high.rating !== null && c.low.rating !== null) {
    const r = Math.round((c.high.rating - c.low.rating) * 10) / 10;
    parts.push('고, 아침 컨디션은 ', ...(r === 0 ? ['평균 같았어요.']
      : ['평균 ', [Math.abs(r).toFixed(1) + '점 ' + (r > 0 ? '높았' : '낮았')], '어요.']));
  } else {
    parts.push('어요.');
  }
  richText(p, ...parts);
  more.textContent = '기록에서 함께 나타난 차이일 뿐, 카페인 때문이라고 단정할 수는 없어요.';
}

// The reminders' alarms now: time and text for each switched on and still
// ahead, 0 (cancel) for the others.
function reminderAlarms(now) {
  const out = {};
  const a = doc.settings.remindCutoff === true ? coffeeAdvice(now) : null;
  out.cutoff = a && a.last !== null && a.last > now
    ? [a.last, '오늘 마지막 커피 시각이에요 (' + Math.round(a.dose) + ' mg 기준). 이후에는 잠에 영향을 줄 수 있어요.']
    : [0, ''];
  const bed = doc.settings.remindBed === true ? planBedTs(doc.settings.planBed, now) : null;
  out.bedtime = bed !== null && bed - BED_AHEAD > now
    ? [bed - BED_AHEAD, '30분 뒤 잘 시각이에요 (' + hm(bed) + ').']
    : [0, ''];
  return out;
}

// Posts each reminder whose alarm differs from the one this page last
// posted (every pending one with `again`: after a load, or on a new day); the
// program keeps them by id, so a post replaces the one before, and a post of
// 0 cancels one this page had set. A reminder that is off and was never set
// from this page is not posted at all.
function postReminders(again) {
  if (!doc.api) return;
  const want = reminderAlarms(Date.now());
  for (const [id] of REMINDERS) {
    const [at, text] = want[id];
    const key = at + '|' + text;
    const last = adviceState.posted[id];
    if (at === 0 ? last === undefined || last === key : !again && last === key) continue;
    adviceState.posted[id] = key;
    setAlarm(id, at, text);
  }
}

// The tray icon's tooltip: the amount now and how long until it is under the
// sleep line ("Brovik · 120mg · 수면선까지 3시간 10분").
function tipText(now) {
  const list = relevant(now);
  const mg = Math.round(amountAt(now, list));
  const s = summarize(list, now, now + TIP_SCAN);
  let rest = '수면선 아래';
  if (s.sleepCapped) rest = '수면선까지 ' + dur(TIP_SCAN) + ' 이상';
  else if (s.sleepOk !== null) rest = '수면선까지 ' + dur(Math.max(MIN, s.sleepOk - now));
  return 'Brovik · ' + mg + 'mg · ' + rest;
}

// Posts the tooltip when its text changed, at most about once a minute;
// only to a program that said it has a tray.
function postTip() {
  if (!doc.api || !adviceState.info || !doc.hasTray) return;
  const now = Date.now();
  const text = tipText(now);
  if (text === adviceState.tip || now - adviceState.tipAt < TIP_GAP - 1000) return;
  adviceState.tip = text;
  adviceState.tipAt = now;
  req('POST', '/api/tip', JSON.stringify({ text })).catch(() => {});
}

function syncReminderUI() {
  for (const [, key, sw] of REMINDERS) $(sw).setAttribute('aria-checked', String(doc.settings[key] === true));
}

function bindAdvice() {
  for (const [, key, sw] of REMINDERS) {
    $(sw).addEventListener('click', () => {
      doc.settings[key] = doc.settings[key] !== true;
      syncReminderUI();
      changed({ save: 'now' });
      postReminders(false);
    });
  }
  syncReminderUI();
}

registerPart({
  id: 'advice',
  bind: bindAdvice,
  loaded(first) {
    syncReminderUI();
    // Only inside the app can alarms reach the tray.
    if (first && doc.api) for (const id of ['remindHead', 'cutoffSw', 'bedSw']) $(id).hidden = false;
    postReminders(true);
    postTip();
  },
  info() {
    adviceState.info = true;
    postTip();
  },
  clock() {
    const day = calKey(Date.now());
    postReminders(adviceState.day !== null && adviceState.day !== day);  // again after midnight
    adviceState.day = day;
    postTip();
  },
});

Object.assign(globalThis, {
  renderAdvice, renderCafSleep,
  // reached by the tests as well
  adviceState, reminderAlarms, tipText,
});
})();
