
// ---- Views and parts: the one registry the shell drives ---------------------
//
// Every section (each .js file) runs in a scope of its own: its whole text is
// one function, `(() => { 'use strict'; ... })();`, whose names stay private
// unless the last statement hands them on, by name,
//     Object.assign(globalThis, { drawChart, chartState, ... });
// which is how other sections and the tests reach them; a section exposes
// only what others call, plus what the tests reach (listed apart). Nothing
// else is page-wide: the records and the state of their writes belong to
// `doc` (document.js), the shown view and day to `registry` below.
//
// Every section that shows or keeps something registers itself once, in its
// own scope, and keeps its state in an object of its own; the shell holds
// only the page-wide state below and never names a section.
//
//   registerView({ id, el, tab, ...hooks })
//       A view: `id` is its name in `registry.view` and the tab's data-view, `el` the
//       id of its <div class="view"> container (its own .html section; the
//       shell makes it the tab panel and gives it an h1 with the tab text),
//       `tab` the text of its tab in the header's view switch. Tabs appear
//       in the order the sections register (the order of sections.txt).
//   registerPart({ id, ...hooks })
//       A section without a view of its own (the settings, the sync panel),
//       with the same hooks except those marked "views only".
//       With `lazy: true` (a part whose markup is all in a pane hidden at
//       the start) its bind, then its first loaded and its info as far as
//       they have come, wait for afterFirstFrame (below); none of its other
//       hooks runs before.
//
// Hooks, all optional. Unless marked otherwise each is called for every
// registered section, in registration order:
//   bind()            once at boot, before the first load: attach handlers,
//                     build fixed markup, put defaults into fields.
//   render()          views only, only for the shown view: draw the whole
//                     view from the records and `registry.selDay`. The header strip is
//                     already drawn.
//   header()          on every redraw, whichever view shows: the section's
//                     own part of the header strip (the timer chip).
//   daySuffix         views only, a text: appended to the day label while the
//                     view shows (" 아침").
//   onShow()          views only: the view is being shown (before render).
//   onDay()           `registry.selDay` changed (a day picked, or the day check moved
//                     on to a new day); reset forms that belong to a day.
//   dismiss()         close anything transient (popovers): on Escape, on a
//                     view switch, on a day change and on a resize.
//   loaded(first)     after the document was loaded (`first` true, once) and
//                     after every reload of it (`first` false): refill forms;
//                     resume running timers and alarms on the first.
//   info()            the service's info arrived (`doc.hasTray` is known); it
//                     may come before or after the first `loaded`.
//   busy()            true while the section holds an edit in progress that
//                     a reload of the document must not sweep away.
//   tick()            every 1000 ms.      clock()   every 30 s, after the day check.
//   poll()            every 5000 ms (the sync status poll).
//   key(e)            views only, the shown view: a keydown the shell did not
//                     use; call e.preventDefault() when the view uses it.
//
// A section asks viewShown(id) whether a view is the one shown (never its
// container's `hidden`), and shownView() for the shown view's entry.
//
// Work of the first load that its first frame does not show (a request
// whose answer fills a hidden pane) goes to
//     afterFirstFrame(fn)
// which runs `fn` in a task after the frame that first shows the records
// (at once when that frame is past), or before whatever the user does
// first, so nothing the user can reach waits for it.
//
// After changing records or settings a section calls
//     changed({ save: 'now' })    write at once (records, switches)
//     changed({ save: 'soon' })   write 500 ms after the last such change
//     changed()                   nothing to write: only redraw
// which writes the whole document (only once the first load has finished, so
// an early click can never write defaults over the records) and redraws the
// header and the shown view. It returns the write's promise (or a resolved
// one), which settles when the write is done and never rejects.

// The registry: the page-wide state every view reads. It changes only
// through the functions of this file, except that the day check (shell.js)
// moves `selDay` and `knownToday` on and boot.js sets `ready`.
(() => {
'use strict';

const registry = {
  selDay: dayKey(Date.now()),  // the day the views show
  view: 'caf',                 // the id of the view shown
  ready: false,                // the first load finished; record commands wait for it
  knownToday: null,            // the day the day check last saw as today
};
registry.knownToday = registry.selDay;

const sections = [];   // every registered section, views included, in order
const views = {};      // id -> view
let infoCame = false;  // documentInfo was called: a lazy part bound later hears of it

// afterFirstFrame's queue. What only the settings pane shows, hidden at the
// start (the sync panel, the backups, and the requests that fill them), cost
// the frame with the records a few milliseconds when it was made before it.
const firstFrame = { done: false, queue: [] };

function afterFirstFrame(fn) {
  if (firstFrame.done) fn();
  else firstFrame.queue.push(fn);
}

function runAfterFirstFrame() {
  if (firstFrame.done) return;
  firstFrame.done = true;
  for (const fn of firstFrame.queue.splice(0)) fn();
}

// Boot calls this once the records are drawn: the animation frame callback
// comes at the start of that frame, the task it posts after its paint. A
// press or a key the user gives first runs the queue before its handlers.
function recordsDrawn() {
  requestAnimationFrame(() => setTimeout(runAfterFirstFrame, 0));
  for (const type of ['pointerdown', 'keydown']) {
    document.addEventListener(type, runAfterFirstFrame, { capture: true, once: true });
  }
}

function registerView(v) {
  if (!v || !v.id || !v.el || views[v.id]) throw new Error('bad or repeated view: ' + (v && v.id));
  views[v.id] = v;
  sections.push(v);
  return v;
}

function registerPart(p) {
  if (!p || !p.id) throw new Error('a part needs an id');
  sections.push(p);
  return p;
}

// Calls hook `name` of every section that has it, with `args`; a lazy part
// not bound yet is bound after the first frame instead (bindLazy).
function eachPart(name, ...args) {
  for (const p of sections) {
    if (p.lazy && !p.bound) {
      if (name === 'bind') afterFirstFrame(() => bindLazy(p));
      continue;
    }
    if (typeof p[name] === 'function') p[name](...args);
  }
}

function bindLazy(p) {
  p.bound = true;
  if (typeof p.bind === 'function') p.bind();
  if (registry.ready && typeof p.loaded === 'function') p.loaded(true);
  if (infoCame && typeof p.info === 'function') p.info();
}

function shownView() {
  return views[registry.view] || null;
}

// True while the view registered as `id` is the one shown: what a section
// asks before drawing into its view.
function viewShown(id) {
  return registry.view === id;
}

function anyBusy() {
  return sections.some((p) => !(p.lazy && !p.bound) && typeof p.busy === 'function' && p.busy());
}

// Builds the view switch's tabs from the registered views.
function buildViewTabs() {
  const box = document.getElementById('viewTabs');
  box.textContent = '';
  for (const p of sections) {
    if (views[p.id] !== p) continue;
    const b = document.createElement('button');
    b.type = 'button';
    b.setAttribute('role', 'tab');
    b.dataset.view = p.id;
    b.textContent = p.tab || p.id;
    b.addEventListener('click', () => setView(p.id));
    box.append(b);
    linkTab(b, document.getElementById(p.el));
    // The view's one h1, for screen readers: its tab's text.
    const el = document.getElementById(p.el);
    if (!el.querySelector('h1')) el.prepend(mkEl('h1', 'sr', b.textContent));
  }
  selectTab(box, (b) => b.dataset.view === registry.view);
}

// Ties a tab to the panel it shows (ids, aria-controls, aria-labelledby).
function linkTab(tab, panel) {
  tab.id = 'tab-' + panel.id;
  tab.setAttribute('aria-controls', panel.id);
  panel.setAttribute('role', 'tabpanel');
  panel.setAttribute('aria-labelledby', tab.id);
}

// Marks the tab of `list` for which `isSel` holds as selected; only it takes
// part in the Tab order (the arrow keys move between the tabs).
function selectTab(list, isSel) {
  for (const t of list.querySelectorAll('[role=tab]')) {
    const on = isSel(t);
    t.setAttribute('aria-selected', String(on));
    t.tabIndex = on ? 0 : -1;
  }
}

// Arrow keys, Home and End inside a tab list move to the next, previous,
// first or last tab and show it.
function onTabKey(e) {
  const tabs = [...e.currentTarget.querySelectorAll('[role=tab]')].filter((t) => !t.hidden);
  const i = tabs.indexOf(document.activeElement);
  if (i < 0) return;
  const n = tabs.length;
  const to = { ArrowRight: (i + 1) % n, ArrowLeft: (i - 1 + n) % n, Home: 0, End: n - 1 }[e.key];
  if (to === undefined) return;
  e.preventDefault();
  tabs[to].focus();
  tabs[to].click();
}

// Draws the header strip and the shown view.
function redraw() {
  renderHeader();
  eachPart('header');
  const v = shownView();
  if (v && typeof v.render === 'function') v.render();
}

function changed(o) {
  const how = o ? o.save : undefined;
  let done = Promise.resolve();
  if (registry.ready && how === 'now') done = save();
  else if (registry.ready && how === 'soon') saveSoon();
  redraw();
  return done;
}

function setView(id) {
  if (!views[id]) return;
  runAfterFirstFrame();
  eachPart('dismiss');
  registry.view = id;
  selectTab(document.getElementById('viewTabs'), (b) => b.dataset.view === id);
  for (const v of Object.values(views)) document.getElementById(v.el).hidden = v.id !== id;
  const v = views[id];
  if (typeof v.onShow === 'function') v.onShow();
  redraw();
}

function selectDay(k) {
  registry.selDay = k;
  eachPart('dismiss');
  eachPart('onDay');
  redraw();
}

// Moves the selection to `k` without the full day change of selectDay: for a
// section that just filed a record under another day and follows it there.
function followDay(k) {
  if (k === registry.selDay) return;
  registry.selDay = k;
  eachPart('onDay');
}

// After a reload of the stored document (document.js).
function documentReloaded() {
  eachPart('loaded', false);
}

// After the service's info arrived (document.js).
function documentInfo() {
  infoCame = true;
  eachPart('info');
}

// A new element with an optional class and text: the one DOM helper that
// every section builds its markup with.
function mkEl(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// The "×" button of a row of list `ul`, named `label`. `onDelete` removes the
// record and redraws (synchronously); the focus then stays in the list, on
// the delete button of the row that took this one's place (or the last row),
// or on the list itself when it is empty, so a keyboard user is not dropped
// to the top of the page.
function delButton(ul, label, onDelete) {
  const del = mkEl('button', 'del', '×');
  del.type = 'button';
  del.setAttribute('aria-label', label);
  del.addEventListener('click', () => {
    const i = [...ul.querySelectorAll('button.del')].indexOf(del);
    onDelete();
    const rest = ul.querySelectorAll('button.del');
    const to = rest[Math.min(i, rest.length - 1)];
    if (to) {
      to.focus();
    } else {
      ul.tabIndex = -1;
      ul.focus();
    }
  });
  return del;
}

Object.assign(globalThis, {
  registry, registerView, registerPart, eachPart, shownView, viewShown, anyBusy, buildViewTabs,
  linkTab, selectTab, onTabKey, redraw, changed, setView, selectDay, followDay, documentReloaded,
  documentInfo, mkEl, delButton, afterFirstFrame, recordsDrawn,
});
})();
