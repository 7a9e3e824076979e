
// ---- Boot -------------------------------------------------------------------

function afterLoad() {
  ready = true;
  applyTheme();
  eachPart('loaded', true);
  if (api) {
    $('pin').hidden = false;
    ping();
    if (settings.pinned === true) setTimeout(applyPin, 400);
    else $('pin').setAttribute('aria-pressed', 'false');
  }
  redraw();
}

function boot() {
  applyTheme();
  bindHeader();
  eachPart('bind');
  bindKeys();
  startIntervals();
  redraw();
  load().then(afterLoad);
}

boot();
