
// ---- Boot -------------------------------------------------------------------

function afterLoad() {
  ready = true;
  applyTheme();
  fillSettings();
  const add = $('addBtn');
  add.disabled = false;
  add.textContent = '기록';
  resumeTimer();
  resumeNap();
  if (api) {
    showSyncSection();
    pollSync();
    $('pin').hidden = false;
    $('appHead').hidden = false;
    $('traySw').hidden = false;
    ping();
    if (settings.pinned === true) setTimeout(applyPin, 400);
    else $('pin').setAttribute('aria-pressed', 'false');
  }
  redraw();
}

function boot() {
  buildPresets();
  applyTheme();
  bindHeader();
  bindCaf();
  bindSettings();
  bindSleep();
  bindTimer();
  bindKeys();
  startIntervals();
  setTimeNow();
  fillSettings();
  const add = $('addBtn');
  add.disabled = true;
  add.textContent = '불러오는 중';
  render();
  load().then(afterLoad);
}

boot();
