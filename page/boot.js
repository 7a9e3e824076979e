
// ---- Boot -------------------------------------------------------------------

// Shows the application area (hidden while the page starts) and draws it.
function showApp() {
  $('app').classList.remove('starting');
  redraw();
}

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
  showApp();
  if (noKey) toast(MSG_NO_KEY);
}

// How long the page waits for its records before it shows the empty view:
// the local service answers well within it, so the view is laid out and
// painted once, with the day's records; a slow answer still shows the view
// loading (the add button reads "불러오는 중").
const FIRST_DRAW_WAIT_MS = 120;

function boot() {
  const loading = load();
  applyTheme();
  bindHeader();
  eachPart('bind');
  bindKeys();
  startIntervals();
  const t = setTimeout(() => { if (!ready) showApp(); }, FIRST_DRAW_WAIT_MS);
  loading.then(() => {
    clearTimeout(t);
    afterLoad();
  });
}

boot();
