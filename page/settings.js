
// ---- Settings panel ---------------------------------------------------------

// Number fields: setting, step (halves round up to it), range (both ends in).
(() => {
'use strict';

const SET_FIELDS = [
  ['setFocus', 'focus', 1, 10, 500],
  ['setSleep', 'sleep', 1, 5, 300],
  ['setLimit', 'limit', 1, 50, 1000],
  ['setTarget', 'sleepTarget', 0.5, 4, 12],
  ['setLatency', 'latency', 1, 0, 90],
];

// Rounds v to a multiple of step with halves going up; null when the result
// lies outside [lo, hi] or v is not a number.
function roundSetting(v, step, lo, hi) {
  if (!Number.isFinite(v)) return null;
  const r = Math.floor(v / step + 0.5) * step;
  return r >= lo && r <= hi ? r : null;
}

function syncSettingsUI() {
  for (const b of document.querySelectorAll('#hlSeg [data-hl]')) {
    b.setAttribute('aria-pressed', String(Number(b.dataset.hl) === doc.settings.halfLife));
  }
  for (const [id, key] of SET_FIELDS) $(id).value = String(doc.settings[key]);
  $('traySw').setAttribute('aria-checked', String(doc.settings.trayOnClose === true));
  const bed = $('planBed');
  if (bed && document.activeElement !== bed) bed.value = doc.settings.planBed;
}

function bindSettings() {
  for (const b of document.querySelectorAll('#hlSeg [data-hl]')) {
    b.addEventListener('click', () => {
      doc.settings.halfLife = Number(b.dataset.hl);
      syncSettingsUI();
      changed({ save: 'soon' });
    });
  }
  for (const [id, key, step, lo, hi] of SET_FIELDS) {
    const f = $(id);
    f.addEventListener('change', () => {
      const raw = f.value.trim();
      const v = roundSetting(raw === '' ? 0 : Number(raw), step, lo, hi);
      if (v === null) {
        f.value = String(doc.settings[key]);
        return;
      }
      doc.settings[key] = v;
      f.value = String(v);
      changed({ save: 'soon' });
    });
  }
  $('traySw').addEventListener('click', () => {
    doc.settings.trayOnClose = doc.settings.trayOnClose !== true;
    syncSettingsUI();
    changed({ save: 'now' });
    if (doc.settings.trayOnClose && !doc.hasTray) toast(NO_TRAY + '.');
    else toast(doc.settings.trayOnClose ? '이제 창을 닫으면 트레이에 남아요.' : '이제 창을 닫으면 앱이 종료돼요.');
  });
  syncSettingsUI();
}

const NO_TRAY = '이 컴퓨터에는 트레이가 없어서 창을 닫으면 앱이 종료돼요';

registerPart({
  id: 'settings',
  bind: bindSettings,
  loaded(first) {
    syncSettingsUI();
    if (first && doc.api) {
      $('appHead').hidden = false;
      $('traySw').hidden = false;
    }
  },
  // Without a tray here the switch still travels with the records to other
  // computers, but it must not promise a tray on this one.
  info() {
    if (!doc.hasTray) $('traySw').querySelector('small').textContent = NO_TRAY;
  },
});

Object.assign(globalThis, {

  // reached by the tests as well
  roundSetting, syncSettingsUI,
});
})();
