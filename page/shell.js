
// ---- Page shell: header, panes, toast, theme, pin, keys and intervals -------
// The shell knows no view: it drives the registered sections (views.js).

(() => {
'use strict';

const TOAST_MS = 2600;
const TOAST_UNDO_MS = 6000;

const shell = {
  toastT: null,
  toastUndo: null,
  resizeT: null,
};

const $ = (id) => document.getElementById(id);
const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

function renderHeader() {
  const today = dayKey(Date.now());
  const isToday = registry.selDay === today;
  const v = shownView();
  $('dayLbl').textContent = (isToday ? '오늘 · ' : '') + dayLabel(registry.selDay) + ((v && v.daySuffix) || '');
  $('nextDay').disabled = registry.selDay >= today;
  $('todayBtn').hidden = isToday;
}

function showPane(id) {
  const pane = $(id);
  const card = pane.closest('.card');
  selectTab(card.querySelector('[role=tablist]'), (b) => b.dataset.pane === id);
  for (const p of card.querySelectorAll('.pane')) p.hidden = p.id !== id;
}

// One toast at a time; a new one replaces the current and restarts its clock.
function toast(msg, undo) {
  const el = $('toast');
  $('toastMsg').textContent = msg;
  shell.toastUndo = undo || null;
  $('toastBtn').hidden = !undo;
  el.hidden = false;
  clearTimeout(shell.toastT);
  shell.toastT = setTimeout(hideToast, undo ? TOAST_UNDO_MS : TOAST_MS);
}

function hideToast() {
  clearTimeout(shell.toastT);
  shell.toastT = null;
  shell.toastUndo = null;
  $('toast').hidden = true;
}

function isDark() {
  return doc.settings.theme === 'dark' || (doc.settings.theme !== 'light' && darkQuery.matches);
}

function applyTheme() {
  const t = doc.settings.theme;
  if (t === 'light' || t === 'dark') document.documentElement.setAttribute('data-theme', t);
  else document.documentElement.removeAttribute('data-theme');
  $('themeBtn').setAttribute('aria-checked', String(isDark()));
  try { localStorage.setItem(LS_THEME, t); } catch (e) { /* applies for this load only */ }
}

function applyPin() {
  if (doc.api) {
    req('POST', '/api/pin', JSON.stringify({ on: doc.settings.pinned === true })).catch(() => {});
  }
  $('pin').setAttribute('aria-pressed', String(doc.settings.pinned === true));
}

function ping() {
  if (doc.api) req('GET', '/api/ping').catch(() => {});
}

// Every 30 s: follow the selection to a new tracker day when today was shown.
function dayCheck() {
  const k = dayKey(Date.now());
  if (k !== registry.knownToday) {
    const follow = registry.selDay === registry.knownToday;
    registry.knownToday = k;
    if (follow) {
      registry.selDay = k;
      eachPart('onDay');
    }
  }
  eachPart('clock');
  // An open popover keeps its drawing until it closes.
  if (!anyBusy()) redraw();
}

function bindHeader() {
  buildViewTabs();
  for (const b of document.querySelectorAll('[data-pane]')) {
    b.addEventListener('click', () => showPane(b.dataset.pane));
    linkTab(b, $(b.dataset.pane));
  }
  for (const list of document.querySelectorAll('[role=tablist]')) {
    list.addEventListener('keydown', onTabKey);
    if (list.id !== 'viewTabs') selectTab(list, (b) => b.getAttribute('aria-selected') === 'true');
  }
  $('prevDay').addEventListener('click', () => selectDay(shiftKey(registry.selDay, -1)));
  $('nextDay').addEventListener('click', () => {
    if (registry.selDay < dayKey(Date.now())) selectDay(shiftKey(registry.selDay, 1));
  });
  $('todayBtn').addEventListener('click', () => selectDay(dayKey(Date.now())));
  $('themeBtn').addEventListener('click', () => {
    doc.settings.theme = isDark() ? 'light' : 'dark';
    applyTheme();
    changed({ save: 'soon' });
  });
  $('pin').addEventListener('click', () => {
    doc.settings.pinned = doc.settings.pinned !== true;
    applyPin();
    changed({ save: 'soon' });
  });
  $('toastBtn').addEventListener('click', () => {
    const undo = shell.toastUndo;
    hideToast();
    if (undo) undo();
  });
  darkQuery.addEventListener('change', () => {
    if (doc.settings.theme !== 'light' && doc.settings.theme !== 'dark') applyTheme();
  });
}

function bindKeys() {
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      eachPart('dismiss');
      return;
    }
    const v = shownView();
    if (v && typeof v.key === 'function') v.key(e);
  });
  window.addEventListener('resize', () => {
    clearTimeout(shell.resizeT);
    shell.resizeT = setTimeout(() => {
      eachPart('dismiss');
      redraw();
    }, 60);
  });
}

// The browser's own messages for a number field out of its range speak the
// system's language; these say the same in Korean.
function numberMessage(el) {
  const v = el.validity;
  if (v.badInput) return '숫자로 입력해 주세요.';
  if (v.rangeUnderflow) return el.min + ' 이상으로 입력해 주세요.';
  if (v.rangeOverflow) return el.max + ' 이하로 입력해 주세요.';
  if (v.stepMismatch) return Number(el.step) === 1 ? '정수로 입력해 주세요.' : el.step + ' 단위로 입력해 주세요.';
  return '';
}

registerPart({
  id: 'validation',
  bind() {
    for (const el of document.querySelectorAll('input[type=number]')) {
      el.addEventListener('invalid', () => el.setCustomValidity(numberMessage(el)));
      el.addEventListener('input', () => el.setCustomValidity(''));
    }
  },
});

function startIntervals() {
  setInterval(() => eachPart('tick'), 1000);
  setInterval(dayCheck, 30000);
  setInterval(ping, 15000);
  setInterval(() => eachPart('poll'), 5000);
}

Object.assign(globalThis, {
  $, renderHeader, showPane, toast, applyTheme, applyPin, ping, bindHeader, bindKeys,
  startIntervals,
  // reached by the tests as well
  hideToast,
});
})();
