
// ---- Boot -------------------------------------------------------------------

// Shows the application area (hidden while the page starts) and draws it.
(() => {
'use strict';

function showApp() {
  $('app').classList.remove('starting');
  redraw();
}

function afterLoad() {
  registry.ready = true;
  applyTheme();
  eachPart('loaded', true);
  if (doc.api) {
    $('pin').hidden = false;
    // The program hears of this page, and the page asks for its info, once
    // its first frame is drawn.
    afterFirstFrame(ping);
    afterFirstFrame(loadInfo);
    if (doc.settings.pinned === true) setTimeout(applyPin, 400);
    else $('pin').setAttribute('aria-pressed', 'false');
  }
  showApp();
  recordsDrawn();
  if (doc.noKey) toast(MSG_NO_KEY);
}

// How long the page waits for its records before it shows the empty view:
// the local service answers well within it, so the view is laid out and
// painted once, with the day's records; a slow answer still shows the view
// loading (the add button reads "불러오는 중"). Once the answer has begun to
// arrive the records are moments away (reading and parsing a year of them
// takes milliseconds), so the page waits once more before drawing the empty
// view: drawing it first would only delay them, and on a busy machine that
// extra full layout was much of the start.
const FIRST_DRAW_WAIT_MS = 120;

function boot() {
  const loading = load();
  applyTheme();
  bindHeader();
  eachPart('bind');
  bindKeys();
  startIntervals();
  let waits = 0;
  let t;
  const firstDraw = () => {
    if (registry.ready) return;
    // One more wait at most for records whose answer is arriving.
    if (doc.loadAnswered && waits++ === 0) t = setTimeout(firstDraw, FIRST_DRAW_WAIT_MS);
    else showApp();
  };
  t = setTimeout(firstDraw, FIRST_DRAW_WAIT_MS);
  loading.then(() => {
    clearTimeout(t);
    afterLoad();
  });
}

boot();
})();
