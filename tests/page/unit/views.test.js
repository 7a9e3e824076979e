// The view registry the shell drives: which hooks run for which sections, and
// the one "changed" path that writes and redraws.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./page.js');

// The shell's pieces that views.js calls, recording what happened.
const PRELUDE = `
const calls = [];
function renderHeader() { calls.push('header'); }
function save() { calls.push('save'); return Promise.resolve('saved'); }
function saveSoon() { calls.push('saveSoon'); }
`;

function setup() {
  const els = {};
  const el = (id) => (els[id] = els[id] || { id, hidden: false, querySelectorAll: () => [] });
  const document = { getElementById: el, querySelectorAll: () => [] };
  const p = loadPage(['dates.js', 'views.js'], { prelude: PRELUDE, globals: { document } });
  // Two views and a part that log every hook they get.
  p.ev(`
    const hooks = (name) => Object.fromEntries(['bind', 'render', 'header', 'onShow', 'onDay', 'dismiss', 'loaded', 'tick']
      .map((h) => [h, (...a) => calls.push(name + '.' + h + (a.length ? ':' + a.join() : ''))]));
    registerView({ id: 'a', el: 'vA', tab: 'A', ...hooks('a') });
    registerView({ id: 'b', el: 'vB', tab: 'B', daySuffix: ' 아침', ...hooks('b'), busy: () => globalThis.bBusy === true });
    registerPart({ id: 'p', ...hooks('p') });
    registry.view = 'a';
  `);
  const take = () => p.ev('calls.splice(0)');
  return { ...p, els, take };
}

test('changed() writes only once loaded, as asked, then redraws the header and the shown view', async () => {
  const p = setup();
  const cases = [
    // [ready, argument, calls]
    [false, "{ save: 'now' }", ['header', 'a.header', 'b.header', 'p.header', 'a.render']],
    [true, "{ save: 'now' }", ['save', 'header', 'a.header', 'b.header', 'p.header', 'a.render']],
    [true, "{ save: 'soon' }", ['saveSoon', 'header', 'a.header', 'b.header', 'p.header', 'a.render']],
    [true, '', ['header', 'a.header', 'b.header', 'p.header', 'a.render']],
  ];
  for (const [ready, arg, want] of cases) {
    p.ev(`registry.ready = ${ready}`);
    p.take();
    const done = p.ev(`changed(${arg})`);
    assert.deepEqual(Array.from(p.take()), want, `ready ${ready}, changed(${arg})`);
    assert.equal(await done, ready && arg.includes('now') ? 'saved' : undefined);
  }
});

test('setView and selectDay: dismiss everywhere, show one container, day hooks, one redraw', () => {
  const p = setup();
  p.take();
  p.ev("setView('b')");
  assert.deepEqual(Array.from(p.take()),
    ['a.dismiss', 'b.dismiss', 'p.dismiss', 'b.onShow', 'header', 'a.header', 'b.header', 'p.header', 'b.render']);
  assert.deepEqual([p.els.vA.hidden, p.els.vB.hidden], [true, false]);
  assert.equal(p.ev('shownView().daySuffix'), ' 아침');
  p.ev("setView('nope')");
  assert.equal(p.ev('registry.view'), 'b', 'an unknown view changes nothing');
  assert.deepEqual(Array.from(p.take()), []);

  p.ev("selectDay('2024-06-10')");
  assert.equal(p.ev('registry.selDay'), '2024-06-10');
  assert.deepEqual(Array.from(p.take()),
    ['a.dismiss', 'b.dismiss', 'p.dismiss', 'a.onDay', 'b.onDay', 'p.onDay', 'header', 'a.header', 'b.header', 'p.header', 'b.render']);
  p.ev("followDay('2024-06-10')");
  assert.deepEqual(Array.from(p.take()), [], 'following to the same day does nothing');

  p.ev('documentReloaded(); eachPart("tick")');
  assert.deepEqual(Array.from(p.take()), ['a.loaded:false', 'b.loaded:false', 'p.loaded:false', 'a.tick', 'b.tick', 'p.tick']);
  assert.equal(p.ev('anyBusy()'), false);
  p.ev('globalThis.bBusy = true');
  assert.equal(p.ev('anyBusy()'), true);
});

test('a view needs an id and a container, and registers once', () => {
  const p = setup();
  for (const bad of ["{ id: 'a', el: 'vX' }", "{ id: 'c' }", '{}', 'null']) {
    assert.throws(() => p.ev(`registerView(${bad})`), /bad or repeated view/, bad);
  }
  assert.throws(() => p.ev('registerPart({})'), /needs an id/);
});
