
// ---- Page shell: header, views, panes, toast, theme, intervals -------------

const TOAST_MS = 2600;
const TOAST_UNDO_MS = 6000;
const VIEW_IDS = { caf: 'vCaf', sleep: 'vSleep', timer: 'vTimer' };

let selDay = dayKey(Date.now());
let view = 'caf';
let ready = false;     // true once the first load finished; record commands wait for it
let timeTouched = false;
let hoverT = null;
let popT = null;       // the chart popover's time while it is open
let lastChart = null;
let lastDeleted = null;
let knownToday = selDay;
let toastT = null;
let toastUndo = null;
let resizeT = null;

const $ = (id) => document.getElementById(id);
const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

function renderHeader() {
  const today = dayKey(Date.now());
  const isToday = selDay === today;
  $('dayLbl').textContent = (isToday ? '오늘 · ' : '') + dayLabel(selDay) + (view === 'sleep' ? ' 아침' : '');
  renderChip();
  $('nextDay').disabled = selDay >= today;
  $('todayBtn').hidden = isToday;
}

function setView(v) {
  view = v;
  closePop();
  for (const b of document.querySelectorAll('[data-view]')) {
    b.setAttribute('aria-selected', String(b.dataset.view === v));
  }
  for (const [name, id] of Object.entries(VIEW_IDS)) $(id).hidden = name !== v;
  if (v === 'sleep') {
    markSleepForm();
    renderSleep();
  } else if (v === 'timer') {
    renderTimerAll();
  } else {
    updatePreview();
  }
}

function showPane(id) {
  const pane = $(id);
  const card = pane.closest('.card');
  for (const b of card.querySelectorAll('[data-pane]')) {
    b.setAttribute('aria-selected', String(b.dataset.pane === id));
  }
  for (const p of card.querySelectorAll('.pane')) p.hidden = p.id !== id;
}

function selectDay(k) {
  selDay = k;
  hoverT = null;
  closePop();
  timeTouched = false;
  markSleepForm();
  setTimeNow();
  redraw();
}

function redraw() {
  if (view === 'sleep') renderSleep();
  else if (view === 'timer') renderTimerAll();
  else render();
}

// One toast at a time; a new one replaces the current and restarts its clock.
function toast(msg, undo) {
  const el = $('toast');
  $('toastMsg').textContent = msg;
  toastUndo = undo || null;
  $('toastBtn').hidden = !undo;
  el.hidden = false;
  clearTimeout(toastT);
  toastT = setTimeout(hideToast, undo ? TOAST_UNDO_MS : TOAST_MS);
}

function hideToast() {
  clearTimeout(toastT);
  toastT = null;
  toastUndo = null;
  $('toast').hidden = true;
}

function isDark() {
  return settings.theme === 'dark' || (settings.theme !== 'light' && darkQuery.matches);
}

function applyTheme() {
  const t = settings.theme;
  if (t === 'light' || t === 'dark') document.documentElement.setAttribute('data-theme', t);
  else document.documentElement.removeAttribute('data-theme');
  $('themeBtn').setAttribute('aria-checked', String(isDark()));
  try { localStorage.setItem(LS_THEME, t); } catch (e) { /* applies for this load only */ }
}

function applyPin() {
  if (api) {
    req('POST', '/api/pin', JSON.stringify({ on: settings.pinned === true })).catch(() => {});
  }
  $('pin').setAttribute('aria-pressed', String(settings.pinned === true));
}

function ping() {
  if (api) req('GET', '/api/ping').catch(() => {});
}

// Every 30 s: follow the selection to a new tracker day when today was shown.
function dayCheck() {
  const k = dayKey(Date.now());
  if (k !== knownToday) {
    if (selDay === knownToday) selDay = k;
    knownToday = k;
  }
  if (!timeTouched) setTimeNow();
  if (popT === null) updatePreview();
}

function bindHeader() {
  for (const b of document.querySelectorAll('[data-view]')) {
    b.addEventListener('click', () => setView(b.dataset.view));
  }
  for (const b of document.querySelectorAll('[data-pane]')) {
    b.addEventListener('click', () => showPane(b.dataset.pane));
  }
  $('prevDay').addEventListener('click', () => selectDay(shiftKey(selDay, -1)));
  $('nextDay').addEventListener('click', () => {
    if (selDay < dayKey(Date.now())) selectDay(shiftKey(selDay, 1));
  });
  $('todayBtn').addEventListener('click', () => selectDay(dayKey(Date.now())));
  $('themeBtn').addEventListener('click', () => {
    settings.theme = isDark() ? 'light' : 'dark';
    applyTheme();
    redraw();
    if (ready) saveSoon();
  });
  $('pin').addEventListener('click', () => {
    settings.pinned = settings.pinned !== true;
    applyPin();
    saveSoon();
  });
  $('toastBtn').addEventListener('click', () => {
    const undo = toastUndo;
    hideToast();
    if (undo) undo();
  });
  darkQuery.addEventListener('change', () => {
    if (settings.theme !== 'light' && settings.theme !== 'dark') applyTheme();
  });
}

function bindKeys() {
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      closePop();
    } else if (e.key === ' ' && view === 'timer') {
      const tag = document.activeElement ? document.activeElement.tagName : '';
      if (tag !== 'INPUT' && tag !== 'BUTTON' && tag !== 'TEXTAREA' && tag !== 'SELECT') {
        e.preventDefault();
        toggleTimer();
      }
    }
  });
  window.addEventListener('resize', () => {
    clearTimeout(resizeT);
    resizeT = setTimeout(() => {
      closePop();
      redraw();
    }, 60);
  });
}

function startIntervals() {
  setInterval(timerTick, 1000);
  setInterval(dayCheck, 30000);
  setInterval(ping, 15000);
  setInterval(pollSync, 5000);
}
