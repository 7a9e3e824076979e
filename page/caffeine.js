
// ---- Caffeine day view: readouts, intake line, log and week -----------------

(() => {
'use strict';

const CHIP_TEXT = {
  strong: ['강한 각성', '강한 각성'],
  focus: ['집중 구간', '집중 도달'],
  tail: ['여운', '효과선 미만'],
  none: ['거의 없음', '거의 없음'],
};
const WEEK_H = 180;

const cafState = {
  panesOwed: false,  // the log and the week wait for afterFirstFrame (renderCaf)
};

function chipClass(a) {
  if (a >= 2 * doc.settings.focus) return 'strong';
  if (a >= doc.settings.focus) return 'focus';
  if (a >= doc.settings.sleep) return 'tail';
  return 'none';
}

// The earliest 5-minute sample of the day holding the most caffeine.
function dayPeak(start, end, list) {
  let best = 0;
  let bestT = start;
  for (let t = start; t <= end; t += STEP5) {
    const a = amountAt(t, list);
    if (a > best) {
      best = a;
      bestT = t;
    }
  }
  return { t: bestT, mg: best };
}

// One fact: its caption, the time (or "–" and `fallback`), and a sub-line
// that says "다음날" for a time on the next date. A capped time is the end of
// the window looked at, with the amount still over the line there.
function fact(which, cap, t, sub, fallback, capped) {
  $(which + 'K').textContent = cap;
  if (t === null || t === undefined) {
    $(which + 'V').textContent = '–';
    $(which + 'S').textContent = fallback;
    return;
  }
  const pre = nextDayPrefix(t, registry.selDay);
  $(which + 'V').textContent = capped ? hm(t - MIN) + '+' : hm(t);
  $(which + 'S').textContent = (pre ? pre + ' · ' : '') + (capped ? MSG_CAPPED : sub);
}

const MSG_CAPPED = '이때까지도 기준 이상';

function renderCaf() {
  const now = Date.now();
  const today = dayKey(now);
  const isToday = registry.selDay === today;
  const start = dayStart(registry.selDay);
  const end = dayEnd(registry.selDay);
  const entries = relevant(Math.min(start, now));
  const own = (Array.isArray(doc.days[registry.selDay]) ? doc.days[registry.selDay] : []).slice().sort((a, b) => a.t - b.t);

  const total = dayTotal(registry.selDay);
  $('dayTot').textContent = String(total);
  $('dayLim').textContent = String(doc.settings.limit);
  const fill = $('meterFill');
  fill.style.width = Math.min(100, doc.settings.limit > 0 ? total / doc.settings.limit * 100 : 100) + '%';
  fill.classList.toggle('over', total > doc.settings.limit);

  let amount;
  let cls;
  let text;
  if (isToday) {
    amount = amountAt(now, entries);
    $('nowCap').textContent = '지금 몸속 (추정)';
    cls = chipClass(amount);
    text = CHIP_TEXT[cls][0];
    if (amount >= 1 && amountAt(now + 10 * MIN, entries) > amount + 1) text += ' · 흡수 중';
    const s = summarize(entries, now, now + 48 * H);
    fact('focus', '집중 유지', s.focusEnd, doc.settings.focus + 'mg 이상', '효과선 아래', s.focusCapped);
    fact('sleep', '잠들기 OK', s.sleepOk, doc.settings.sleep + 'mg 아래', '지금도 괜찮아요', s.sleepCapped);
  } else {
    const peak = dayPeak(start, end, entries);
    amount = peak.mg;
    $('nowCap').textContent = '최고치 ' + hm(peak.t);
    cls = chipClass(amount);
    text = CHIP_TEXT[cls][1];
    // What the day's own caffeine did: intakes after the day's end would
    // only push the times to the end of the window.
    const mine = entries.filter((e) => e.t < end);
    const s = summarize(mine, start, start + 30 * H);
    fact('focus', '집중 끝', s.focusEnd, doc.settings.focus + 'mg 기준', '미도달', s.focusCapped);
    fact('sleep', '수면선 아래', s.sleepOk, doc.settings.sleep + 'mg 기준', '영향 없음', s.sleepCapped);
  }
  $('nowMg').textContent = String(Math.round(amount));
  const chip = $('chip');
  chip.className = cls;
  chip.textContent = text;

  renderPreview();
  chartState.last = { entries, start, end, now: isToday ? now : null, dayEntries: own };
  $('logCount').textContent = own.length ? String(own.length) : '';
  // The log and the week sit in panes that are hidden at the start: the
  // first frame goes without them, and they are drawn as they are by then.
  if (!cafState.panesOwed) {
    cafState.panesOwed = true;
    afterFirstFrame(drawPanes);
  }
  renderAdvice();
  // Last: where the chart is measured (a browser without a ResizeObserver),
  // that lays out what the lines above wrote once, rather than once now and
  // again for the frame.
  drawChart();
}

function drawPanes() {
  cafState.panesOwed = false;
  drawLog(chartState.last.dayEntries);
  drawWeek(dayKey(Date.now()));
}

function drawLog(list) {
  const ul = $('logList');
  ul.textContent = '';
  $('logEmpty').hidden = list.length > 0;
  $('logTot').textContent = String(list.reduce((s, e) => s + e.mg, 0));
  for (const e of list) {
    const li = mkEl('li');
    const key = 'drink:' + e.id;
    if (editing(key)) {
      const k = registry.selDay;
      editRow(li, key, e.name + ' 고치기', [
        { name: 'time', label: '시각', value: hm(e.t), maxlength: 5, inputmode: 'numeric', time: true },
        { name: 'name', label: '이름', value: e.name, maxlength: 40 },
        { name: 'mg', label: 'mg', value: String(e.mg), maxlength: 4, inputmode: 'numeric' },
      ], (v) => saveDrinkEdit(e, k, v));
    } else {
      const del = delButton(ul, e.name + ' 삭제', () => removeEntry(e));
      li.append(mkEl('span', 'lt num', hm(e.t)), mkEl('span', 'ln', e.name), mkEl('span', 'lm num', e.mg + 'mg'),
        editButton(e.name + ' 고치기', key), del);
    }
    ul.append(li);
  }
}

// The seven buttons are made once and updated in place, so that the bars
// animate from their old height to the new one.
function drawWeek(today) {
  const box = $('week');
  if (box.children.length !== 8) {
    box.textContent = '';
    for (let i = 0; i < 7; i++) {
      const b = mkEl('button', 'wday');
      b.type = 'button';
      const col = mkEl('span', 'wcol');
      col.append(mkEl('span', 'wbar'));
      b.append(mkEl('span', 'wv num'), col, mkEl('span', 'wl'));
      b.addEventListener('click', () => selectDay(b.dataset.k));
      box.append(b);
    }
    box.append(mkEl('div', 'wlim'));
  }
  const keys = [];
  for (let i = 6; i >= 0; i--) keys.push(shiftKey(today, -i));
  const vals = keys.map(dayTotal);
  const lim = doc.settings.limit;
  const top = Math.max(lim * 1.15, ...vals, 1);
  const colH = WEEK_H - 36;
  for (let i = 0; i < 7; i++) {
    const k = keys[i];
    const v = vals[i];
    const b = box.children[i];
    b.dataset.k = k;
    b.classList.toggle('sel', k === registry.selDay);
    b.classList.toggle('over', v > lim);
    // The button's name is its visible text with the unit and the date
    // added for screen readers: "150mg 목, 6월 6일 (목)".
    b.querySelector('.wv').replaceChildren(v ? String(v) : '', mkEl('span', 'sr', v ? 'mg' : '0mg'));
    b.querySelector('.wbar').style.height = Math.max(2, v / top * colH) + 'px';
    b.querySelector('.wl').replaceChildren(k === today ? '오늘' : weekday(k), mkEl('span', 'sr', ', ' + dayLabel(k)));
  }
  box.children[7].style.bottom = (Math.min(lim / top, 1) * colH + 19) + 'px';
}

function bindCaf() {
  buildPresets();
  bindIntake();
  bindChart();
  setTimeNow();
  const add = $('addBtn');
  add.disabled = true;
  add.textContent = '불러오는 중';
}

registerView({
  id: 'caf',
  el: 'vCaf',
  tab: '카페인',
  bind: bindCaf,
  render: renderCaf,
  onDay() {
    chartState.hoverT = null;
    setTimeNow();
  },
  clock() {
    if (!intakeState.timeTouched) setTimeNow();
  },
  dismiss: closePop,
  busy: () => chartState.popT !== null,
  loaded(first) {
    if (!first) return;
    const add = $('addBtn');
    add.disabled = false;
    add.textContent = '기록';
  },
});

Object.assign(globalThis, {

  // reached by the tests as well
  chipClass, dayPeak,
});
})();
