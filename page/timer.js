
// ---- Focus timer view -------------------------------------------------------
// Its markup is timer.html and its styles timer.css; the header's timer chip
// (tChip) is its too, drawn from the `header` and `tick` hooks. The timer
// itself is `timer` of the record document: {mode, left, endAt, startedAt,
// label}. A phase runs while `endAt` is set; it is paused while not running
// with less than its full length left, and idle otherwise. Every transition
// writes the document at once, so a phase survives closing the window.
//
// This section also owns what the naps share: the page's audio context and
// chime, and `setAlarm`, which asks the local service for a tray balloon.

(() => {
'use strict';

const FOCUS_OPTS = [25, 50, 90];
const BREAK_OPTS = [5, 10, 15];
const RING_C = 615.75; // 2π × 98, the ring's circumference
const MSG_SKIP_FOCUS = '집중을 마치고 휴식으로 넘어갔어요.';
const MSG_SKIP_BREAK = '휴식을 건너뛰었어요.';
const MSG_SESS_DELETED = '세션을 지웠어요.';
const SESS_EMPTY = '아직 끝낸 집중 세션이 없어요. 집중 세션이 끝나면 여기에 쌓여요.';

const timerState = {
  audio: null,   // the page's one audio context, made by the first start
};

// ---- Tray alarms and sound (shared with the naps) ----

// Asks the local service for a tray balloon at `when` (ms), or cancels the
// alarm `id` when `when` is 0 or missing. Only inside the app; the answer and
// any failure are ignored, so the page works the same without alarms.
function setAlarm(id, when, text) {
  if (!doc.api) return;
  const body = JSON.stringify({ id, at: when || 0, title: 'Brovik', text: text || '' });
  req('POST', '/api/alarm', body).catch(() => {});
}

// Browsers let a page make sound only after a user gesture, so the context is
// made (or resumed) when a phase or nap is started by hand.
function ensureAudio() {
  try {
    if (!timerState.audio) {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      if (!Ctx) return;
      timerState.audio = new Ctx();
    }
    if (timerState.audio.state === 'suspended') timerState.audio.resume().catch(() => {});
  } catch (e) { /* no sound on this page */ }
}

// Three short tones; silent without an audio context.
function chime() {
  const ac = timerState.audio;
  if (!ac) return;
  try {
    const t0 = ac.currentTime;
    [880, 660, 990].forEach((f, i) => {
      const s = t0 + i * 0.28;
      const o = ac.createOscillator();
      const g = ac.createGain();
      o.type = 'sine';
      o.frequency.value = f;
      g.gain.setValueAtTime(0.0001, s);
      g.gain.exponentialRampToValueAtTime(0.25, s + 0.02);
      g.gain.exponentialRampToValueAtTime(0.0001, s + 0.26);
      o.connect(g);
      g.connect(ac.destination);
      o.start(s);
      o.stop(s + 0.3);
    });
  } catch (e) { /* sound is best effort */ }
}

// ---- The timer's state and its transitions (no drawing) ----

function tDur(mode) {
  return (mode === 'break' ? doc.settings.breakMin : doc.settings.focusMin) * MIN;
}

function tRunning() {
  return doc.timer.endAt !== null && doc.timer.endAt !== undefined;
}

function tRemaining(now) {
  if (now === undefined) now = Date.now();
  return tRunning() ? Math.max(0, doc.timer.endAt - now) : doc.timer.left;
}

// 'running', 'paused' or 'idle'.
function tState() {
  if (tRunning()) return 'running';
  return doc.timer.left < tDur(doc.timer.mode) ? 'paused' : 'idle';
}

function tAlarmText() {
  return doc.timer.mode === 'focus'
    ? '집중 ' + doc.settings.focusMin + '분 끝! ' + doc.settings.breakMin + '분 쉬어요.'
    : '휴식 끝! 다시 집중해볼까요?';
}

// Whole seconds rounded up: 1 ms reads 00:01, 90 minutes 90:00.
function mmss(ms) {
  const s = Math.max(0, Math.ceil(ms / 1000));
  return pad(Math.floor(s / 60)) + ':' + pad(s % 60);
}

// Start, resume or pause at `now`.
function timerToggle(now) {
  if (tRunning()) {
    doc.timer.left = Math.max(0, doc.timer.endAt - now);
    doc.timer.endAt = null;
    setAlarm('timer', 0);
    return;
  }
  if (!(doc.timer.left > 0)) doc.timer.left = tDur(doc.timer.mode);
  doc.timer.endAt = now + doc.timer.left;
  if (doc.timer.mode === 'focus' && (doc.timer.startedAt === null || doc.timer.startedAt === undefined)) doc.timer.startedAt = now;
  setAlarm('timer', doc.timer.endAt, tAlarmText());
}

// Ends the current phase, by running out (`ranOut`) or by a skip at `now`,
// records the focus session it makes, moves to the other kind of phase, idle
// at full length, and writes the document. Returns whether it was a focus
// phase.
function finishPhase(ranOut, now) {
  if (now === undefined) now = Date.now();
  const wasFocus = doc.timer.mode === 'focus';
  const end = ranOut ? doc.timer.endAt : now;
  if (wasFocus) {
    const spent = ranOut ? tDur('focus') : tDur('focus') - tRemaining(now);
    if (spent >= MIN) {
      // A phase that ran out counts from its first start, pauses included.
      const hasStart = Number.isFinite(doc.timer.startedAt);
      const start = ranOut && hasStart ? Math.min(doc.timer.startedAt, end - spent) : end - spent;
      const k = dayKey(start);
      if (!Array.isArray(doc.sessions[k])) doc.sessions[k] = [];
      doc.sessions[k].push({ id: uid(doc.sessions), start, end, min: Math.round(spent / MIN), label: doc.timer.label || '' });
    }
  }
  doc.timer.mode = wasFocus ? 'break' : 'focus';
  doc.timer.left = tDur(doc.timer.mode);
  doc.timer.endAt = null;
  doc.timer.startedAt = null;
  if (!ranOut) setAlarm('timer', 0);
  save();
  return wasFocus;
}

function timerReset() {
  doc.timer.endAt = null;
  doc.timer.startedAt = null;
  doc.timer.left = tDur(doc.timer.mode);
  setAlarm('timer', 0);
}

function timerMode(mode) {
  if (tRunning() || (mode !== 'focus' && mode !== 'break')) return;
  doc.timer.mode = mode;
  doc.timer.left = tDur(mode);
  doc.timer.startedAt = null;
}

function timerLength(min) {
  if (tRunning()) return;
  if (doc.timer.mode === 'focus') doc.settings.focusMin = min;
  else doc.settings.breakMin = min;
  doc.timer.left = tDur(doc.timer.mode);
  doc.timer.startedAt = null;
}

// What the header chip shows at `now`, or null when it hides: a running
// phase first, then a running nap, then a paused phase.
function chipInfo(now) {
  const focus = doc.timer.mode === 'focus';
  if (tRunning()) {
    return { text: (focus ? '집중 ' : '휴식 ') + mmss(tRemaining(now)), dot: focus ? 'focus' : 'sleep', muted: false, go: 'timer' };
  }
  if (doc.pendingNap && Number.isFinite(doc.pendingNap.start)) {
    const end = doc.pendingNap.start + (Number(doc.pendingNap.min) || 0) * MIN;
    return { text: '낮잠 ' + mmss(Math.max(0, end - now)), dot: 'night', muted: false, go: 'nap' };
  }
  if (doc.timer.left > 0 && doc.timer.left < tDur(doc.timer.mode)) {
    return { text: '일시정지 ' + mmss(doc.timer.left), dot: focus ? 'focus' : 'sleep', muted: true, go: 'timer' };
  }
  return null;
}

// The ring face at `now`: texts and the arc's dash offset (two decimals), a
// full ring at the start of a phase and none at its end.
function faceInfo(now) {
  const rem = tRemaining(now);
  const total = tDur(doc.timer.mode) || 1;
  const state = tState();
  return {
    time: mmss(rem),
    cap: doc.timer.mode === 'focus' ? '집중' : '휴식',
    offset: (RING_C * (1 - Math.min(1, rem / total))).toFixed(2),
    end: state === 'running' ? hm(doc.timer.endAt) + '에 끝나요' : state === 'paused' ? '일시정지' : '',
    start: state === 'running' ? '일시정지' : state === 'paused' ? '계속' : '시작',
  };
}

// The sessions filed under day `k`, by start.
function daySessions(k) {
  const list = Array.isArray(doc.sessions[k]) ? doc.sessions[k] : [];
  return list.filter((s) => s && Number.isFinite(s.start)).slice().sort((a, b) => a.start - b.start);
}

// ---- Drawing ----

function renderChip(now) {
  if (now === undefined) now = Date.now();
  const el = $('tChip');
  const c = chipInfo(now);
  el.hidden = !c;
  if (!c) return;
  el.dataset.go = c.go;
  el.className = 'dot-' + c.dot + (c.muted ? ' muted' : '');
  if (el.textContent !== c.text) el.textContent = c.text;
}

function renderTimerFace(now) {
  if (now === undefined) now = Date.now();
  const f = faceInfo(now);
  $('tTime').textContent = f.time;
  $('tModeCap').textContent = f.cap;
  const arc = $('tArc');
  arc.setAttribute('class', 't-arc ' + (doc.timer.mode === 'focus' ? 'focus' : 'break'));
  arc.setAttribute('stroke-dasharray', RING_C.toFixed(2));
  arc.setAttribute('stroke-dashoffset', f.offset);
  $('tEnd').textContent = f.end;
  $('tStart').textContent = f.start;
}

function renderTimerAll() {
  const now = Date.now();
  const running = tRunning();
  renderChip(now);
  renderTimerFace(now);
  for (const b of $('tMode').querySelectorAll('button')) {
    b.setAttribute('aria-pressed', String(b.dataset.mode === doc.timer.mode));
    b.disabled = running;
  }
  const box = $('tDurs');
  box.textContent = '';
  const cur = doc.timer.mode === 'focus' ? doc.settings.focusMin : doc.settings.breakMin;
  for (const m of doc.timer.mode === 'focus' ? FOCUS_OPTS : BREAK_OPTS) {
    const b = mkEl('button', 'pill', m + '분');
    b.type = 'button';
    b.setAttribute('aria-pressed', String(m === cur));
    b.disabled = running;
    b.addEventListener('click', () => {
      if (!registry.ready) return;
      timerLength(m);
      changed({ save: 'now' });
    });
    box.append(b);
  }
  const label = $('tLabel');
  if (document.activeElement !== label) label.value = doc.timer.label || '';
  renderSessions(now);
  renderTimerCaf(now);
}

function renderSessions(now) {
  const list = daySessions(registry.selDay);
  $('sessHead').textContent = (registry.selDay === dayKey(now) ? '오늘' : dayLabel(registry.selDay)) + ' 집중한 시간';
  $('sessTotal').textContent = dur(list.reduce((s, x) => s + (Number(x.min) || 0), 0) * MIN);
  $('sessEmpty').hidden = list.length > 0;
  const ul = $('sessLog');
  ul.textContent = '';
  for (const s of list) {
    const li = mkEl('li');
    const key = 'session:' + s.id;
    if (editing(key)) {
      const k = registry.selDay;
      editRow(li, key, '세션 고치기', [
        { name: 'start', label: '시작', value: hm(s.start), maxlength: 5, inputmode: 'numeric', time: true },
        { name: 'end', label: '끝', value: hm(s.end), maxlength: 5, inputmode: 'numeric', time: true },
        { name: 'label', label: '할 일', value: s.label || '', maxlength: 60 },
      ], (v) => saveSessionEdit(k, s, v));
    } else {
      const del = delButton(ul, '세션 삭제', () => deleteSession(registry.selDay, s.id));
      li.append(mkEl('span', 'lt num', hm(s.start) + '–' + hm(s.end)), mkEl('span', 'ln', s.label || '집중'),
        mkEl('span', 'lm num', s.min + '분'), editButton('세션 고치기', key), del);
    }
    ul.append(li);
  }
}

// Saves the edit of session `s` (day key k) from the row's fields: the times
// within that day (end after start) and the label. The focused minutes keep
// the pauses the session had: its length changes by what the times change.
function saveSessionEdit(k, s, v) {
  if (!registry.ready) return null;
  const ps = parseHM(v.start);
  const pe = parseHM(v.end);
  if (!ps || !pe) return '시작과 끝을 14:00처럼 입력해 주세요.';
  const start = tsInDay(k, ps);
  const end = tsInDay(k, pe);
  if (end <= start) return '끝 시각이 시작보다 늦어야 해요.';
  const paused = Math.max(0, Math.round((s.end - s.start) / MIN) - (Number(s.min) || 0));
  const min = Math.max(0, Math.round((end - start) / MIN) - paused);
  const next = { id: s.id, start, end, min, label: v.label.slice(0, 60) };
  commitEdit('sessions', next, dayKey(start), '집중 기록을 고쳤어요.', (x) => x.start);
  return null;
}

function deleteSession(k, id) {
  const list = Array.isArray(doc.sessions[k]) ? doc.sessions[k] : [];
  const i = list.findIndex((s) => s && s.id === id);
  if (i < 0) return;
  const [gone] = list.splice(i, 1);
  if (!list.length) delete doc.sessions[k];
  changed({ save: 'now' });
  toast(MSG_SESS_DELETED, () => {
    if (!Array.isArray(doc.sessions[k])) doc.sessions[k] = [];
    doc.sessions[k].push(gone);
    changed({ save: 'now' });
  });
}

// The box relating focus to the caffeine in the body now.
function renderTimerCaf(now) {
  const list = relevant(now);
  const cur = amountAt(now, list);
  const s = summarize(list, now, now + 24 * H);
  const cycle = (doc.settings.focusMin + doc.settings.breakMin) * MIN;
  const p = $('tCafText');
  p.textContent = '';
  const t = (x) => p.append(x);
  const b = (x) => p.append(mkEl('b', null, x));
  const after = s.focusEnd !== null && s.focusEnd > now;
  // Times on a later date than today say so ("다음날 01:10").
  const when = (x) => {
    const pre = nextDayPrefix(x, calKey(now));
    return (pre ? pre + ' ' : '') + hm(x);
  };
  const bed = typeof planBedTs === 'function' ? planBedTs() : null;
  const focusEnd = s.focusEnd - (s.focusCapped ? MIN : 0);
  if (after && cur >= doc.settings.focus) {
    t('지금 몸속 카페인 '); b(Math.round(cur) + 'mg');
    t('. 집중 구간이 '); b(when(focusEnd));
    if (bed && bed > now && bed < focusEnd) {
      // Sessions are counted up to the bedtime, not into the night.
      t('까지 이어지지만, 잘 시각 '); b(when(bed)); t('까지 ' + doc.settings.focusMin + '분 세션을 ');
      b(Math.floor((bed - now) / cycle) + '번');
    } else {
      t((s.focusCapped ? ' 넘어서까지' : '까지') + ' 이어져서 ' + doc.settings.focusMin + '분 세션을 ');
      b(Math.floor((focusEnd - now) / cycle) + '번');
    }
    t(' 더 할 수 있어요.');
  } else if (after) {
    t('카페인이 흡수되는 중이에요. 곧 집중 구간에 들어가서 '); b(when(focusEnd)); t('까지 이어져요.');
  } else {
    t('지금 몸속 카페인은 '); b(Math.round(cur) + 'mg');
    t('으로 효과선 아래예요. 커피를 마시면 20~45분 뒤에 가장 또렷해져요.');
    if (bed && bed > now) {
      const ifDrink = amountAt(bed, list.concat([{ t: now, mg: 150 }]));
      t(' 지금 아메리카노 2샷을 마시면 잘 시각 '); b(when(bed)); t('에 '); b(Math.round(ifDrink) + 'mg');
      t(ifDrink >= doc.settings.sleep ? '이 남아 잠들기 어려울 수 있어요.' : '만 남아 괜찮아요.');
    }
  }
}

// ---- Commands ----

function tStartPause() {
  if (!registry.ready) return;
  ensureAudio();
  timerToggle(Date.now());
  changed({ save: 'now' });
}

function tSkip() {
  if (!registry.ready) return;
  const wasFocus = finishPhase(false, Date.now());
  toast(wasFocus ? MSG_SKIP_FOCUS : MSG_SKIP_BREAK);
  changed();
}

function tReset() {
  if (!registry.ready) return;
  timerReset();
  changed({ save: 'now' });
}

// A phase that has run out: recorded, then announced unless `quiet`.
function timerRanOut(quiet) {
  const wasFocus = finishPhase(true);
  if (quiet) return;
  chime();
  toast(wasFocus ? '집중 끝! ' + doc.settings.breakMin + '분 쉬어요.' : '휴식 끝! 다시 시작해볼까요?');
  if (viewShown('timer') || viewShown('caf')) redraw();
}

function bindTimer() {
  $('tStart').addEventListener('click', tStartPause);
  $('tSkip').addEventListener('click', tSkip);
  $('tReset').addEventListener('click', tReset);
  for (const b of $('tMode').querySelectorAll('button')) {
    b.addEventListener('click', () => {
      if (!registry.ready || tRunning()) return;
      timerMode(b.dataset.mode);
      changed({ save: 'now' });
    });
  }
  $('tLabel').addEventListener('input', (e) => {
    doc.timer.label = e.target.value.trim().slice(0, 60);
    changed({ save: 'soon' });
  });
  $('tChip').addEventListener('click', (e) => {
    if (e.currentTarget.dataset.go === 'nap') {
      setView('sleep');
      if ($('sNap')) showPane('sNap');
    } else {
      setView('timer');
    }
  });
}

registerView({
  id: 'timer',
  el: 'vTimer',
  tab: '타이머',
  bind: bindTimer,
  render: renderTimerAll,
  header: () => renderChip(),
  // A phase that ended while the page was closed is settled silently (the
  // tray told the user if the program ran); one still running gets its tray
  // alarm again, since alarms die with the program.
  loaded(first) {
    if (!first || !tRunning()) return;
    if (Date.now() >= doc.timer.endAt) timerRanOut(true);
    else setAlarm('timer', doc.timer.endAt, tAlarmText());
  },
  // Only the chip and, in this view, the face: lists and the caffeine box
  // are drawn by the full render.
  tick() {
    const now = Date.now();
    if (tRunning() && now >= doc.timer.endAt) timerRanOut(false);
    renderChip(now);
    if (viewShown('timer')) renderTimerFace(now);
  },
  key(e) {
    if (e.key !== ' ' || e.repeat) return;
    const t = e.target;
    if (t && t.closest && t.closest('input, textarea, select, button, [contenteditable="true"]')) return;
    e.preventDefault();
    tStartPause();
  },
});

Object.assign(globalThis, {
  setAlarm, ensureAudio, chime,
  // reached by the tests as well
  timerState, tRunning, tRemaining, tState, tAlarmText, mmss, timerToggle, finishPhase, timerReset,
  timerMode, timerLength, chipInfo, faceInfo, tSkip, tReset, saveSessionEdit,
});
})();
