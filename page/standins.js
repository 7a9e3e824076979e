
// ---- Stand-ins --------------------------------------------------------------
// Hooks that the feature sections (intake, caffeine view, chart, settings,
// sleep, naps, timer, sync panel) define for real. The shell and the document
// code call only these names. A feature section that comes later in the page
// redefines the function (a later declaration wins), and its stand-in here is
// then removed. Only functions live here, never state.

// Sleep and nap views
function bindSleep() {}
function renderSleep() { renderHeader(); }
function markSleepForm() {}
function resumeNap() {}

// Focus timer
function bindTimer() {}
function renderTimerAll() { renderHeader(); }
function renderChip() {}
function timerTick() {}
function toggleTimer() {}
function resumeTimer() {}

// Account sync panel: until it lands, the poll only reports the store's
// version, so documents changed behind the page are still picked up.
function showSyncSection() {}
function pollSync() {
  if (!api) return;
  req('GET', '/api/sync')
    .then((r) => (r.ok ? r.json() : null))
    .then((st) => { if (st) noticeLocalVer(st.localVer); })
    .catch(() => {});
}
