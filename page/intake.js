
// ---- Intake entry: presets, the add form, its preview, add and delete ------

(() => {
'use strict';

const PRESETS = [
  { name: '에스프레소 1샷', mg: 75 },
  { name: '아메리카노 2샷', mg: 150 },
  { name: '아메리카노 L', mg: 225 },
  { name: '콜드브루', mg: 190 },
  { name: '캔커피', mg: 80 },
  { name: '녹차', mg: 30 },
  { name: '홍차', mg: 45 },
  { name: '에너지 355ml', mg: 100 },
  { name: '콜라 355ml', mg: 34 },
];
const POP_PRESETS = [0, 1, 2, 4, 7, 6];
const NO_NAME = '직접 입력';
const MAX_MG = 1000;
const MSG_NEED_MG = '카페인 양(mg)을 입력해 주세요.';
const MSG_BAD_TIME = '시각을 13:30처럼 입력해 주세요.';
const PREVIEW_HINT = '음료를 고르면 그래프에 점선으로 미리 보여줘요.';

const intakeState = {
  timeTouched: false,  // the user typed a time; the day check leaves the field alone
  lastDeleted: null,   // { key, entry } of the last deletion, for its undo
};

function buildPresets() {
  const box = $('presets');
  box.textContent = '';
  PRESETS.forEach((p, i) => {
    const b = mkEl('button', 'preset');
    b.type = 'button';
    b.dataset.i = String(i);
    b.title = p.name + ' ' + p.mg + 'mg';
    b.setAttribute('aria-pressed', 'false');
    b.append(mkEl('span', 'pn', p.name), mkEl('span', 'pm num', p.mg + ' mg'));
    b.addEventListener('click', () => pickPreset(b, p));
    box.append(b);
  });
  const chips = $('popChips');
  chips.textContent = '';
  for (const i of POP_PRESETS) {
    const p = PRESETS[i];
    const c = mkEl('button', 'pchip');
    c.type = 'button';
    c.title = p.name + ' ' + p.mg + 'mg';
    c.append(mkEl('span', 'pn', p.name), mkEl('span', 'pm num', String(p.mg)));
    c.addEventListener('pointerenter', () => {
      $('popMg').value = '';
      chartState.previewMg = p.mg;
      changed();
    });
    c.addEventListener('pointerleave', () => {
      chartState.previewMg = null;
      changed();
    });
    c.addEventListener('click', () => {
      const t = chartState.popT;
      if (t === null) return;
      closePop();
      addAt(t, p.mg, p.name);
    });
    chips.append(c);
  }
}

function pickPreset(b, p) {
  const on = b.getAttribute('aria-pressed') === 'true';
  clearPresetSel();
  if (on) {
    $('inName').value = '';
    $('inMg').value = '';
  } else {
    b.setAttribute('aria-pressed', 'true');
    $('inName').value = p.name;
    $('inMg').value = String(p.mg);
  }
  changed();
}

function clearPresetSel() {
  for (const b of document.querySelectorAll('#presets .preset')) b.setAttribute('aria-pressed', 'false');
}

// The clock time [h, m] within tracker day k: hours before DAY_SHIFT belong to
// the next calendar date, so every time lands inside the day.
function tsInDay(k, p) {
  if (!p) return null;
  return at(k, p[0], p[1], p[0] < DAY_SHIFT ? 1 : 0);
}

function inputTs() {
  const p = parseHM($('inTime').value);
  return p ? tsInDay(registry.selDay, p) : Date.now();
}

function setTimeNow() {
  $('inTime').value = registry.selDay === dayKey(Date.now()) ? hm(Date.now()) : '12:00';
  $('inTime').classList.remove('bad');
  intakeState.timeTouched = false;
}

// A field's number, with an empty field read as 0.
function fieldNum(id) {
  const v = $(id).value.trim();
  return v === '' ? 0 : Number(v);
}

function okMg(mg) {
  return mg > 0 && mg <= MAX_MG;
}

function draftEntry() {
  const popT = chartState.popT;
  // A time that does not parse draws nothing rather than a drink at "now".
  if (popT === null && $('inTime').value.trim() !== '' && !parseHM($('inTime').value)) return null;
  if (popT !== null) {
    const mg = chartState.previewMg !== null ? chartState.previewMg : fieldNum('popMg');
    return okMg(mg) ? { id: 'preview', t: popT, mg, name: '' } : null;
  }
  const mg = fieldNum('inMg');
  if (!okMg(mg)) return null;
  return { id: 'preview', t: inputTs(), mg, name: $('inName').value.trim() || NO_NAME };
}

// The entries that the preview counts: those around the draft that were taken
// before the selected day ends. Intakes of the following days say nothing
// about what this drink does, so they do not move the previewed times.
function previewBase(d) {
  const end = dayEnd(registry.selDay);
  return relevant(Math.min(dayStart(registry.selDay), d.t)).filter((e) => e.t < end);
}

// The line under the add form: what the drink being entered would do. Part
// of every render of the caffeine view.
function renderPreview() {
  const line = $('preview');
  const d = draftEntry();
  if (chartState.popT !== null || !d) {
    line.textContent = PREVIEW_HINT;
    return;
  }
  const list = previewBase(d);
  list.push(d);
  const now = Date.now();
  const from = registry.selDay === dayKey(now) && now > d.t ? now : d.t;
  const s = summarize(list, from, from + 48 * H);
  const parts = [];
  const time = (t) => {
    const pre = nextDayPrefix(t, registry.selDay);
    return (pre ? pre + ' ' : '') + hm(t);
  };
  // A capped time is the window's end, still over the line: "… 넘어서도".
  if (s.focusEnd !== null) parts.push('집중 ', [time(s.focusEnd - (s.focusCapped ? MIN : 0))], s.focusCapped ? ' 넘어서도 · ' : '까지 · ');
  else parts.push('효과선 미만 · ');
  if (s.sleepOk !== null && s.sleepCapped) parts.push('잠 ', [time(s.sleepOk - MIN)], ' 넘어서도 어려움');
  else if (s.sleepOk !== null) parts.push('잠 ', [time(s.sleepOk)], '부터');
  else parts.push('수면 영향 거의 없음');
  const total = dayTotal(registry.selDay) + d.mg;
  if (total > doc.settings.limit) parts.push(' · 합계 ', [total + 'mg'], ' 한도 초과');
  line.textContent = '';
  for (const p of parts) line.append(Array.isArray(p) ? mkEl('b', 'num', p[0]) : p);
}

function addAt(t, mg, name) {
  if (!registry.ready) return;
  const e = { id: uid(doc.days), t, mg, name: name || NO_NAME };
  const k = dayKey(t);
  if (!Array.isArray(doc.days[k])) doc.days[k] = [];
  doc.days[k].push(e);
  doc.days[k].sort((a, b) => a.t - b.t);
  followDay(k);
  changed({ save: 'now' });
  toast(e.name + ' ' + mg + 'mg을 ' + hm(t) + '에 기록했어요.');
}

function addEntry(ev) {
  ev.preventDefault();
  if (!registry.ready) return;
  const tv = $('inTime').value.trim();
  if (tv !== '' && !parseHM(tv)) {
    $('inTime').focus();
    toast(MSG_BAD_TIME);
    return;
  }
  const d = draftEntry();
  if (!d) {
    $('inMg').focus();
    toast(MSG_NEED_MG);
    return;
  }
  addAt(d.t, d.mg, d.name);
  $('inMg').value = '';
  $('inName').value = '';
  clearPresetSel();
  setTimeNow();
  changed();
}

function removeEntry(e) {
  const k = dayKey(e.t);
  const list = doc.days[k];
  // The entry's own key may differ from dayKey of its time (a record made
  // under another zone, or merged in); look it up wherever it is filed.
  let key = Array.isArray(list) && list.some((x) => x.id === e.id) ? k : null;
  if (key === null) {
    key = Object.keys(doc.days).find((kk) => Array.isArray(doc.days[kk]) && doc.days[kk].some((x) => x.id === e.id));
    if (key === undefined) return;
  }
  const gone = doc.days[key].find((x) => x.id === e.id);
  doc.days[key] = doc.days[key].filter((x) => x.id !== e.id);
  if (!doc.days[key].length) delete doc.days[key];
  intakeState.lastDeleted = { key, entry: gone };
  changed({ save: 'now' });
  toast(gone.name + ' 기록을 지웠어요.', undoDelete);
}

// Saves the edit of drink `e` (its list key `k`) from the row's fields, with
// the checks of adding: the time in that day, the amount. Returns the text of
// what is wrong, or null once stored.
function saveDrinkEdit(e, k, v) {
  if (!registry.ready) return null;
  const p = parseHM(v.time);
  if (!p) return MSG_BAD_TIME;
  const mg = v.mg === '' ? 0 : Number(v.mg);
  if (!okMg(mg)) return MSG_NEED_MG;
  const t = tsInDay(k, p);
  const next = { id: e.id, t, mg, name: v.name.slice(0, 40) || NO_NAME };
  commitEdit('days', next, dayKey(t), next.name + ' 기록을 고쳤어요.', (x) => x.t);
  return null;
}

function undoDelete() {
  const last = intakeState.lastDeleted;
  if (!last) return;
  intakeState.lastDeleted = null;
  const { key, entry } = last;
  if (!Array.isArray(doc.days[key])) doc.days[key] = [];
  doc.days[key].push(entry);
  doc.days[key].sort((a, b) => a.t - b.t);
  changed({ save: 'now' });
}

function bindIntake() {
  $('addForm').addEventListener('submit', addEntry);
  $('inMg').addEventListener('input', () => {
    clearPresetSel();
    changed();
  });
  $('inName').addEventListener('input', clearPresetSel);
  bindTime($('inTime'), () => {
    intakeState.timeTouched = true;
    changed();
  });
  $('nowBtn').addEventListener('click', () => {
    setTimeNow();
    changed();
  });
}

Object.assign(globalThis, {
  NO_NAME, intakeState, buildPresets, setTimeNow, fieldNum, okMg, draftEntry, renderPreview, addAt,
  removeEntry, saveDrinkEdit, bindIntake,
  // reached by the tests as well
  tsInDay,
});
})();
