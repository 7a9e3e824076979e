// Loading, writing and reloading the record document, against a scripted
// fake of the local service.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const nodeCrypto = require('node:crypto');
const { loadPage, memoryStorage, headScript } = require('./page.js');

const KEY = '0123456789abcdef'.repeat(4);
const PORT = '4242';
const mac = (key, text) => nodeCrypto.createHmac('sha256', key).update(text).digest('hex');

const SETTINGS_ORDER = ['halfLife', 'focus', 'sleep', 'limit', 'pinned', 'theme', 'sleepTarget',
  'latency', 'planBed', 'trayOnClose', 'focusMin', 'breakMin', 'napMin', 'remindCutoff', 'remindBed'];
const DOC_ORDER = ['version', 'days', 'sleeps', 'naps', 'sessions', 'timer', 'pendingSleep',
  'pendingNap', 'settings'];

// The storage keys of kept copies.
const keptKeys = (ls) => Array.from({ length: ls.length }, (_, i) => ls.key(i)).filter((k) => k.startsWith('brovik-unsaved'));

// What the shell would provide; the test reads the calls back.
const PRELUDE = `
const registry = { ready: true };
let busy = false;
const seen = { toasts: [], redraws: 0, themes: 0, reloads: 0, infos: 0 };
function toast(m) { seen.toasts.push(m); }
function applyTheme() { seen.themes++; }
function anyBusy() { return busy; }
function documentReloaded() { seen.reloads++; }
function documentInfo() { seen.infos++; }
function redraw() { seen.redraws++; }
const parts = [];
function registerPart(p) { parts.push(p); }
`;

// A scripted service: `routes` maps "METHOD /path" to a handler returning
// [status, body, headers] (or a promise of it, or throwing for a network error).
// The page runs with head.html's script, opened at `hash` (the program's
// address with its key by default); GET /api/hello answers the challenge as
// the program with `helloKey` on `helloPort` would.
function page({ routes = {}, storage = {}, hash = '#k=' + KEY, session = {}, state = null,
  helloKey = KEY, helloPort = PORT, clock = { now: 0 } } = {}) {
  const calls = [];
  const replaced = [];
  const history = { state, replaceState: (s, t, u) => { replaced.push(u); history.state = s; location.hash = ''; } };
  const elements = { storeInfo: { textContent: '' } };
  routes = {
    'GET /api/hello': (b, n, url) => [200, JSON.stringify({ mac: mac(helloKey, url.slice(13) + ':' + helloPort) })],
    ...routes,
  };
  const fetch = async (url, o = {}) => {
    const method = o.method || 'GET';
    const path = url.split('?')[0];
    calls.push({ method, path, body: o.body, headers: o.headers, cache: o.cache });
    const h = routes[method + ' ' + path];
    if (!h) return new Response('no route', { status: 404 });
    const [status, body, headers] = await h(o.body, calls.length, url);
    return new Response(status === 204 ? null : body, { status, headers });
  };
  const location = { hash, pathname: '/', search: '', port: PORT, protocol: 'http:' };
  const p = loadPage(['dates.js', 'document.js', 'unsaved.js'], {
    prelude: PRELUDE + headScript(),
    globals: {
      fetch, localStorage: memoryStorage(storage), sessionStorage: memoryStorage(session), location,
      history,
      crypto: globalThis.crypto, TextEncoder, performance: { now: () => clock.now },
      document: { getElementById: (id) => elements[id] },
    },
  });
  return { ...p, calls, elements, routes, replaced, history, clock, ls: p.ctx.localStorage, ss: p.ctx.sessionStorage };
}
const plain = (v) => JSON.parse(JSON.stringify(v));
const flush = () => new Promise((r) => setImmediate(r));

test('service mode: a new data folder gives defaults; writes carry the nine members', async () => {
  const p = page({ routes: {
    'GET /api/data': () => [200, '{}', { 'X-Local-Ver': '0' }],
    'GET /api/info': () => [200, '{"path":"/tmp/d/data.json","version":"2.0.0"}'],
    'PUT /api/data': () => [204, null, { 'X-Local-Ver': '1' }],
  } });
  await p.ev('load()');
  assert.equal(p.ev('doc.api'), true);
  assert.equal(p.ev('doc.localVer'), '0');
  assert.deepEqual(plain(p.ev('doc.settings')), plain(p.ev('DEFAULTS')));
  assert.deepEqual(plain(p.ev('doc.timer')), { mode: 'focus', left: 25 * 60000, endAt: null, startedAt: null, label: '' });
  assert.equal(p.ev('doc.pendingSleep'), null);
  await p.ev('loadInfo()');
  assert.equal(p.elements.storeInfo.textContent, '기록 파일: /tmp/d/data.json', 'filled in once /api/info answers');
  for (const c of p.calls) assert.equal(c.headers['X-Brovik'], KEY);

  await p.ev('save()');
  const put = p.calls.find((c) => c.method === 'PUT');
  assert.equal(put.headers['Content-Type'], 'application/json');
  assert.deepEqual(Object.keys(JSON.parse(put.body)), DOC_ORDER);
  assert.equal(JSON.parse(put.body).version, 3);
  assert.equal(p.ev('doc.localVer'), '1');
  assert.equal(p.ev('doc.saving'), 0);
});

test('the first load does not ask for the info; the tray and path follow when it answers', async () => {
  let answer;
  const p = page({ routes: {
    'GET /api/data': () => [200, '{}', { 'X-Local-Ver': '0' }],
    'GET /api/info': () => new Promise((r) => { answer = r; }),
  } });
  await p.ev('load()');
  assert.equal(p.ev('doc.api'), true);
  assert.deepEqual(p.calls.map((c) => c.path), ['/api/data']);
  p.ev('loadInfo()');
  await flush();
  assert.equal(p.ev('seen.infos'), 0);
  assert.equal(p.ev('doc.hasTray'), true);
  answer([200, '{"path":"/d/data.json","tray":false}']);
  for (let i = 0; i < 5; i++) await flush();
  assert.equal(p.elements.storeInfo.textContent, '기록 파일: /d/data.json');
  assert.equal(p.ev('doc.hasTray'), false);
  assert.equal(p.ev('seen.infos'), 1);
});

test('unknown settings survive; unknown top-level members do not', async () => {
  const stored = {
    version: 3, extra: { keep: false }, days: { '2024-06-10': [{ id: 'a', t: 1, mg: 80, name: 'x' }] },
    settings: { custom: 'kept', halfLife: 7, theme: 'dark' }, timer: { mode: 'break', left: 1000 },
    pendingNap: { start: 5, min: 20 },
  };
  const p = page({ routes: {
    'GET /api/data': () => [200, JSON.stringify(stored), { 'X-Local-Ver': '4' }],
    'PUT /api/data': () => [204, null, { 'X-Local-Ver': '5' }],
  } });
  p.elements.storeInfo.textContent = 'x';
  await p.ev('load()');
  await p.ev('loadInfo()');
  assert.equal(p.elements.storeInfo.textContent, '', '/api/info failing leaves the line empty');
  await p.ev('save()');
  const body = JSON.parse(p.calls.find((c) => c.method === 'PUT').body);
  assert.deepEqual(Object.keys(body), DOC_ORDER);
  assert.deepEqual(Object.keys(body.settings), [...SETTINGS_ORDER, 'custom']);
  assert.equal(body.settings.custom, 'kept');
  assert.equal(body.settings.halfLife, 7);
  assert.deepEqual(body.days, stored.days);
  assert.deepEqual(body.timer, { mode: 'break', left: 1000, endAt: null, startedAt: null, label: '' });
  assert.deepEqual(body.pendingNap, { start: 5, min: 20 });
  assert.deepEqual(body.sleeps, {});
});

test('settings of another kind than their default\'s give way to it on load', async () => {
  const cases = [
    // [stored value(s), what the page holds]
    [{ focus: 'x', sleep: null, limit: [], latency: {} }, { focus: 60, sleep: 30, limit: 400, latency: 15 }],
    [{ halfLife: Infinity, sleepTarget: '', napMin: true }, { halfLife: 5, sleepTarget: 7.5, napMin: 20 }],
    [{ focus: '80', limit: ' 350 ', sleepTarget: '8.5' }, { focus: 80, limit: 350, sleepTarget: 8.5 }],
    [{ pinned: 'yes', trayOnClose: 1, remindBed: true }, { pinned: false, trayOnClose: false, remindBed: true }],
    [{ planBed: 2330, theme: 'dark' }, { planBed: '23:30', theme: 'dark' }],
    [{ focus: 1e12, halfLife: -3 }, { focus: 1e12, halfLife: -3 }],  // numbers stay; the model guards its own
  ];
  for (const [settings, want] of cases) {
    const p = page({ routes: { 'GET /api/data': () => [200, JSON.stringify({ settings: { ...settings, custom: 'x' } })] } });
    await p.ev('load()');
    const got = plain(p.ev('doc.settings'));
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, `${JSON.stringify(settings)}: ${k}`);
    assert.equal(got.custom, 'x', 'a setting the page does not know stays');
  }
});

test('which mode and which theme the first load ends in', async () => {
  const doc = (theme) => JSON.stringify(theme === undefined ? {} : { settings: { theme } });
  for (const [name, answer, stored, want, wantApi] of [
    ['service, no theme in the document', () => [200, doc(undefined)], 'dark', 'dark', true],
    ['service, empty theme', () => [200, doc('')], 'dark', 'dark', true],
    ['service, document says light', () => [200, doc('light')], 'dark', 'light', true],
    ['service, document says system', () => [200, doc('system')], 'dark', 'system', true],
    ['service, empty body reads as {}', () => [200, ''], 'light', 'light', true],
    ['service, literal null', () => [200, 'null'], null, 'system', true],
    ['no service: network error', () => { throw new TypeError('fetch failed'); }, 'dark', 'dark', false],
    ['no service: 403', () => [403, 'forbidden\n'], null, 'system', false],
    ['no service: HTML instead of JSON', () => [200, '<!doctype html>'], 'light', 'light', false],
    ['no service: JSON that is not a document', () => [200, '[1,2]'], null, 'system', false],
  ]) {
    const p = page({
      routes: { 'GET /api/data': answer },
      storage: stored ? { 'brovik-theme': stored } : {},
    });
    await p.ev('load()');
    assert.equal(p.ev('doc.api'), wantApi, name);
    assert.equal(p.ev('doc.settings.theme'), want, name);
    if (!wantApi) assert.equal(p.elements.storeInfo.textContent, '이 브라우저에 저장 중이에요.', name);
  }
});

test('browser-storage mode keeps the document under brovik-v1', async () => {
  for (const [stored, kept, want] of [
    ['system', 'dark', 'dark'],   // the kept theme wins over a document's "system"
    ['light', 'dark', 'light'],
    [undefined, 'light', 'light'],
  ]) {
    const p = page({ storage: {
      'brovik-theme': kept,
      'brovik-v1': JSON.stringify({ days: { k: [{ id: 'x', t: 1, mg: 10, name: 'n' }] }, settings: { theme: stored, focus: 80 } }),
    } });
    await p.ev('load()');
    assert.equal(p.ev('doc.api'), false);
    assert.equal(p.ev('doc.settings.theme'), want);
    assert.equal(p.ev('doc.settings.focus'), 80);
    p.ev("doc.days.k.push({ id: 'y', t: 2, mg: 20, name: 'm' })");
    await p.ev('save()');
    const saved = JSON.parse(p.ls.getItem('brovik-v1'));
    assert.deepEqual(Object.keys(saved), DOC_ORDER);
    assert.equal(saved.days.k.length, 2);
    assert.equal(p.calls.filter((c) => c.method === 'PUT').length, 0);
  }
  // Unreadable storage leaves the defaults.
  const p = page({ storage: { 'brovik-v1': '{broken' } });
  await p.ev('load()');
  assert.deepEqual(plain(p.ev('doc.settings')), plain(p.ev('DEFAULTS')));
});

test('writes run one after another, each with the document of its own moment', async () => {
  const order = [];
  let release;
  const firstHeld = new Promise((r) => { release = r; });
  const p = page({ routes: {
    'GET /api/data': () => [200, '{}', { 'X-Local-Ver': '0' }],
    'PUT /api/data': async (body, n) => {
      order.push('start ' + JSON.parse(body).settings.focus);
      if (order.length === 1) await firstHeld;
      order.push('end ' + JSON.parse(body).settings.focus);
      return [204, null, { 'X-Local-Ver': String(n) }];
    },
  } });
  await p.ev('load()');
  p.ev('doc.settings.focus = 61; save(); doc.settings.focus = 62; save(); doc.settings.focus = 63;');
  await flush();
  assert.deepEqual(order, ['start 61']);
  assert.equal(p.ev('doc.saving'), 2);
  release();
  await p.ev('doc.written');
  assert.deepEqual(order, ['start 61', 'end 61', 'start 62', 'end 62']);
  assert.equal(p.ev('doc.saving'), 0);
});

test('a write answered with X-Reload reloads quietly, unless the page changed since its body', async () => {
  let puts = 0;
  let gets = 0;
  const log = [];
  const reloadAfter = new Set([1, 2, 3]);
  const p = page({ routes: {
    'GET /api/data': () => {
      gets++;
      log.push('GET');
      const doc = gets === 1 ? {} : { days: { k: [{ id: 'merged' + gets, t: 1, mg: 5, name: 'n' }] } };
      return [200, JSON.stringify(doc), { 'X-Local-Ver': String(10 + gets), 'X-Doc-Tag': 'g' + gets }];
    },
    'PUT /api/data': async () => {
      puts++;
      log.push('PUT');
      const h = { 'X-Local-Ver': String(20 + puts), 'X-Doc-Tag': 'p' + puts };
      if (reloadAfter.has(puts)) h['X-Reload'] = '1';
      return [204, null, h];
    },
  } });
  await p.ev('load()');
  assert.equal(p.ev('doc.docTag'), 'g1');
  log.length = 0;
  p.ev('save()');
  await p.ev('doc.written');
  assert.deepEqual(log, ['PUT', 'GET']);
  assert.equal(p.ev('doc.days.k[0].id'), 'merged2');
  assert.equal(p.ev('doc.localVer'), '12');
  assert.equal(p.ev('doc.docTag'), 'g2');
  assert.deepEqual(p.ev('seen.toasts').length, 0, 'a reload after a write is quiet');
  assert.ok(p.ev('seen.redraws') > 0);
  assert.ok(p.ev('seen.reloads') > 0, 'the views hear of the reload');
  assert.equal(p.calls.filter((c) => c.method === 'GET')[1].cache, 'no-store');

  // Two writes in a row: the first one's reload would replace the copy that
  // the second body was made from, so only the second one's reload runs.
  log.length = 0;
  p.ev('save(); save();');
  await p.ev('doc.written');
  assert.deepEqual(log, ['PUT', 'PUT', 'GET']);
  assert.equal(p.ev('doc.days.k[0].id'), 'merged3');
  // Each write names what its body descends from: the last document loaded,
  // then the write before it.
  const bases = p.calls.filter((c) => c.method === 'PUT').map((c) => c.headers['X-Doc-Base']);
  assert.deepEqual(bases, ['g1', 'g2', 'p2']);
});

test('a refused write shows the toast, a lost one is kept and shown until a write confirms everything', async () => {
  const answers = [
    () => [400, 'disk full\n'],
    () => { throw new TypeError('network'); },
    () => [204, null, { 'X-Local-Ver': '3' }],
    () => [204, null, { 'X-Local-Ver': '4', 'X-Reload': '1' }], // ...and the reload's GET fails
  ];
  let n = 0;
  let gets = 0;
  const p = page({ routes: {
    'GET /api/data': () => (gets++ === 0 ? [200, '{}', { 'X-Local-Ver': '0' }] : [500, 'no']),
    'PUT /api/data': () => answers[n++](),
  } });
  await p.ev('load()');
  p.ev('save(); save();');
  await p.ev('doc.written');
  assert.equal(p.ev('unsavedState.on'), true, 'no answer: the notice');
  const own = keptKeys(p.ls);
  assert.equal(own.length, 1, 'one copy, under the page\'s own key');
  const kept = JSON.parse(p.ls.getItem(own[0]));
  assert.deepEqual(Object.keys(JSON.parse(kept.body)), DOC_ORDER, 'the whole document is kept');
  p.ev('save(); save();');
  await p.ev('doc.written');
  assert.equal(n, 4);
  // The refusal and the failed reload toast; the lost write does not.
  assert.deepEqual(Array.from(p.ev('seen.toasts')), Array(2).fill('저장하지 못했어요. 앱을 다시 열어주세요.'));
  assert.equal(p.ev('unsavedState.on'), false, 'the last write stored everything');
  assert.deepEqual(keptKeys(p.ls), []);
  assert.equal(p.ev('doc.api'), true, 'a failed write never changes the mode');
  assert.equal(p.ev('doc.localVer'), '3');
  assert.equal(p.ev('doc.saving'), 0);
});

test('copies kept by several pages, one of an earlier version among them: each is delivered once, from its own tag', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] }); // no retries
  // Two pages lose their writes and are left; each keeps its own copy.
  const storage = {};
  for (const [id, name] of [['a1', '말차'], ['b1', '보리차']]) {
    const p = page({ routes: {
      'GET /api/data': () => [200, '{}', { 'X-Local-Ver': '0', 'X-Doc-Tag': 'tag-' + id }],
      'PUT /api/data': () => { throw new TypeError('network'); },
    } });
    await p.ev('load()');
    p.ev(`doc.days.k = [{ id: '${id}', t: 1, mg: 5, name: '${name}' }]; save()`);
    await p.ev('doc.written');
    const [key] = keptKeys(p.ls);
    // The first one as a page of the earlier version kept it.
    storage[id === 'a1' ? 'brovik-unsaved' : key] = p.ls.getItem(key);
  }
  const puts = [];
  const p = page({ storage, routes: {
    'GET /api/data': () => [200, '{"days":{"k":[{"id":"z","t":0,"mg":1}]}}', { 'X-Local-Ver': '3', 'X-Doc-Tag': 'now' }],
    'PUT /api/data': (body) => {
      puts.push(JSON.parse(body).days.k.map((e) => e.id));
      return [204, null, { 'X-Local-Ver': String(3 + puts.length) }];
    },
  } });
  await p.ev('load()');
  p.ev('parts.find((x) => x.id === "unsaved").loaded(true)');
  await p.ev('doc.written');
  for (let i = 0; i < 20 && keptKeys(p.ls).length; i++) await flush();
  assert.deepEqual(keptKeys(p.ls), [], 'every copy leaves storage once delivered');
  assert.deepEqual(puts.map(String).sort(), ['a1', 'b1']);
  // The store forgot neither page's tag: each write is merged from its own.
  const bases = p.calls.filter((c) => c.method === 'PUT').map((c) => c.headers['X-Doc-Base']).sort();
  assert.deepEqual(bases, ['tag-a1', 'tag-b1']);
});

test('debounced writes: several changes within 500 ms make one PUT', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const p = page({ routes: {
    'GET /api/data': () => [200, '{}', { 'X-Local-Ver': '0' }],
    'PUT /api/data': () => [204, null, { 'X-Local-Ver': '1' }],
  } });
  await p.ev('load()');
  const puts = () => p.calls.filter((c) => c.method === 'PUT');
  p.ev('doc.settings.focus = 70; saveSoon();');
  t.mock.timers.tick(300);
  p.ev('doc.settings.focus = 71; saveSoon();');
  t.mock.timers.tick(300);
  p.ev('doc.settings.focus = 72; saveSoon();');
  t.mock.timers.tick(499);
  await flush();
  assert.equal(puts().length, 0);
  assert.equal(p.ev('doc.savePending'), true);
  t.mock.timers.tick(1);
  await p.ev('doc.written');
  assert.equal(puts().length, 1);
  assert.equal(JSON.parse(puts()[0].body).settings.focus, 72);
  assert.equal(p.ev('doc.savePending'), false);
  // A direct save takes the pending debounced one along.
  p.ev('saveSoon(); save();');
  t.mock.timers.tick(1000);
  await p.ev('doc.written');
  assert.equal(puts().length, 2);
});

test('a newer store version reloads with the toast only when nothing is in progress', async () => {
  // `loadVer`: the version the first load reports (none: null).
  const setup = async (loadVer) => {
    const p = page({ routes: {
      'GET /api/data': (_, n) => [200, JSON.stringify({ settings: { limit: 300 + n } }),
        n > 1 ? { 'X-Local-Ver': '9' } : loadVer === null ? {} : { 'X-Local-Ver': loadVer }],
      'PUT /api/data': () => new Promise(() => {}), // a write that never finishes
    } });
    await p.ev('load()');
    return p;
  };
  const gets = (p) => p.calls.filter((c) => c.method === 'GET' && c.path === '/api/data').length;
  for (const [name, before, ver, reloads, loadVer = '2'] of [
    ['same version', '', 2, false],
    ['same version as text', '', '2', false],
    ['not ready yet', 'registry.ready = false;', 9, false],
    ['version unknown', '', 9, false, null],
    ['no version in the status', '', undefined, false],
    ['a write in flight', 'save();', 9, false],
    ['a debounced write pending', 'saveSoon();', 9, false],
    ['a view holding an edit', 'busy = true;', 9, false],
    ['nothing in progress', '', 9, true],
  ]) {
    const p = await setup(loadVer);
    assert.equal(p.ev('doc.localVer'), loadVer, name);
    p.ev(before);
    p.ev('noticeLocalVer')(ver);
    await flush();
    await flush();
    assert.equal(gets(p), reloads ? 2 : 1, name);
    if (reloads) {
      assert.deepEqual(Array.from(p.ev('seen.toasts')), ['다른 기기의 기록을 합쳤어요.']);
      assert.equal(p.ev('doc.localVer'), '9');
      assert.ok(p.ev('doc.settings.limit') > 301);
    }
    p.ev('cancelSaveSoon()');
  }
});

test('reloadLocal is skipped while a debounced write is pending', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const p = page({ routes: { 'GET /api/data': () => [200, '{}', { 'X-Local-Ver': '0' }] } });
  await p.ev('load()');
  p.ev('saveSoon()');
  await p.ev('reloadLocal(false)');
  assert.equal(p.calls.filter((c) => c.path === '/api/data').length, 1);
});

test('uid: time in base 36 and a random tail, unique within a section', () => {
  const p = page();
  const before = Date.now();
  const id = p.ev('uid()');
  assert.match(id, /^[0-9a-z]+$/);
  const time = parseInt(id.slice(0, before.toString(36).length), 36);
  assert.ok(time >= before && time <= Date.now());
  assert.ok(id.length <= before.toString(36).length + 5);
  // With a taken id the next draw is used.
  const M = p.ev('Math');
  const D = p.ev('Date');
  const rand = M.random;
  const now = D.now;
  const fixed = now();
  const draws = [0.5, 0.25];
  M.random = () => draws.shift();
  D.now = () => fixed;
  const sec = { a: [{ id: 'other' }], b: [{ id: fixed.toString(36) + (0.5).toString(36).slice(2, 7) }] };
  try {
    assert.equal(p.ev('uid')(sec), fixed.toString(36) + (0.25).toString(36).slice(2, 7));
  } finally {
    M.random = rand;
    D.now = now;
  }
});

test('the key comes from the address fragment, survives a reload and leaves the address bar', async () => {
  const kept = { 'brovik.key': KEY };
  const other = 'b'.repeat(64);
  for (const [name, opts, wantKey, wantReplaced] of [
    ['opened by the program', {}, KEY, ['/']],
    ['reloaded: the fragment is gone, the entry keeps the key', { hash: '', state: kept }, KEY, []],
    ['reloaded in a tab of an earlier version, which kept it in session storage', { hash: '', session: { 'brovik.key': KEY } }, KEY, ['/']],
    ['opened again by the program with a new key', { hash: '#k=' + KEY, state: { 'brovik.key': other } }, KEY, ['/']],
    ['a fragment that is no key', { hash: '#k=' + KEY.toUpperCase() }, null, ['/']],
    ['a fragment that is no key, in a tab that has one', { hash: '#k=x', state: kept }, KEY, ['/']],
    ['a kept value that is no key', { hash: '', state: { 'brovik.key': 'x' } }, null, []],
    ['opened by hand without the key', { hash: '' }, null, []],
  ]) {
    const p = page(opts);
    assert.equal(p.ev('brovikKey'), wantKey, name);
    assert.deepEqual(p.replaced, wantReplaced, name);
    assert.equal(p.history.state ? p.history.state['brovik.key'] : null, opts.state && !wantReplaced.length ? opts.state['brovik.key'] : wantKey, name);
    assert.equal(p.ss.getItem('brovik.key'), opts.session ? opts.session['brovik.key'] : null, name + ': nothing new in session storage');
    assert.deepEqual(plain(p.ev('apiHeaders()')), wantKey ? { 'X-Brovik': wantKey } : {}, name);
  }
});

test('without the key the page says so on the program, and is a plain page elsewhere', async () => {
  for (const [name, hello, want, wantNoKey] of [
    ['the program answers', undefined, '이 창은 앱의 접근 키 없이 열렸어요.', true],
    ['no program here', () => [404, 'not found'], '이 브라우저에 저장 중이에요.', false],
  ]) {
    const p = page({ hash: '', routes: hello ? { 'GET /api/hello': hello } : {} });
    await p.ev('load()');
    assert.equal(p.ev('doc.api'), false, name);
    assert.equal(p.ev('doc.noKey'), wantNoKey, name);
    assert.ok(p.elements.storeInfo.textContent.startsWith(want), name + ': ' + p.elements.storeInfo.textContent);
    assert.deepEqual(p.calls.map((c) => c.path), ['/api/hello'], name + ': no API request without the key');
  }
});

test('proveProgram: true only when the answerer knows the key and answers for this port', async () => {
  for (const [name, opts, want] of [
    ['the program', {}, true],
    ['an impostor with another key', { helloKey: 'f'.repeat(64) }, false],
    ['the program on another port, relayed', { helloPort: '4243' }, false],
    ['nothing answers the challenge', { routes: { 'GET /api/hello': () => [404, 'no'] } }, false],
    ['an answer that is not a MAC', { routes: { 'GET /api/hello': () => [200, '{"mac":"zz"}'] } }, false],
    ['no answer at all', { routes: { 'GET /api/hello': () => { throw new TypeError('refused'); } } }, false],
  ]) {
    const p = page(opts);
    assert.equal(await p.ev('proveProgram()'), want, name);
    const hello = p.calls.find((c) => c.path === '/api/hello');
    assert.ok(hello, name);
    assert.equal(JSON.stringify(hello).includes(KEY), false, name + ': the challenge never carries the key');
  }
  // Each challenge is fresh.
  const p = page();
  await p.ev('proveProgram()');
  await p.ev('proveProgram()');
  const nonces = new Set();
  p.routes['GET /api/hello'] = (b, n, url) => { nonces.add(url); return [404, '']; };
  await p.ev('proveProgram()');
  await p.ev('proveProgram()');
  assert.equal(nonces.size, 2);
});

test('after a failed request nothing reaches the port until the answerer proves itself', async () => {
  let putFails = true;
  const p = page({ routes: {
    'GET /api/data': () => [200, '{}', { 'X-Local-Ver': '0' }],
    'PUT /api/data': () => { if (putFails) throw new TypeError('connection refused'); return [204, null]; },
  } });
  await p.ev('load()');
  await p.ev('save()');
  // The program is gone; an impostor takes the port and answers everything.
  putFails = false;
  p.routes['GET /api/hello'] = (b, n, url) => [200, JSON.stringify({ mac: mac('e'.repeat(64), url.slice(13) + ':' + PORT) })];
  const before = p.calls.length;
  await p.ev('save()');
  await p.ev('req("GET", "/api/ping").catch(() => {})');
  const after = p.calls.slice(before);
  assert.ok(after.length > 0);
  for (const c of after) {
    assert.equal(c.path, '/api/hello');
    assert.equal(JSON.stringify(c).includes(KEY), false, 'neither the key nor a record goes out');
  }
  assert.equal(p.ev('unsavedState.on'), true, 'the writes that went nowhere are shown as unsaved');
  // The program is back on its port: the proof passes and the write goes out.
  p.routes['GET /api/hello'] = (b, n, url) => [200, JSON.stringify({ mac: mac(KEY, url.slice(13) + ':' + PORT) })];
  await p.ev('save()');
  const put = p.calls.at(-1);
  assert.equal(put.method, 'PUT');
  assert.equal(put.headers['X-Brovik'], KEY);
  assert.equal(p.ev('unsavedState.on'), false);
  assert.equal(p.ev('seen.toasts').length, 0);
});

test('a program replaced on its port without any failed request gets nothing either', async () => {
  const p = page({ routes: {
    'GET /api/data': () => [200, '{}', { 'X-Local-Ver': '0' }],
    'PUT /api/data': () => [204, null],
  } });
  await p.ev('load()');
  await p.ev('save()');
  assert.equal(p.calls.filter((c) => c.path === '/api/hello').length, 0, 'no challenge right after the load');
  // A while later, an impostor answers on the port.
  p.clock.now += 1500;
  p.routes['GET /api/hello'] = (b, n, url) => [200, JSON.stringify({ mac: mac('e'.repeat(64), url.slice(13) + ':' + PORT) })];
  const before = p.calls.length;
  await p.ev('save()');
  assert.deepEqual(p.calls.slice(before).map((c) => c.path), ['/api/hello']);
  assert.equal(JSON.stringify(p.calls.slice(before)).includes(KEY), false);
  assert.equal(p.ev('unsavedState.on'), true, 'the write is kept and shown as unsaved');
  p.ev('clearTimeout(unsavedState.retryT)'); // the page would go on trying
});

// The store's merge orders equal times by id (entries without one last, in
// their own order); a page that writes in another order makes every sync pass
// move entries and upload again.
test('writes list entries in the merge\'s order', async () => {
  let sent = null;
  const p = page({ routes: {
    'GET /api/data': () => [200, '{}', { 'X-Local-Ver': '0' }],
    'PUT /api/data': (body) => { sent = JSON.parse(body); return [204, null, { 'X-Local-Ver': '1' }]; },
  } });
  await p.ev('load()');
  p.ev(`
    doc.days = { D: [{ id: 'b', t: 5 }, { t: 5, mg: 2 }, { id: 'B', t: 5 }, { t: 5, mg: 1 }, { id: 'aa', t: 5 }, { id: 'a', t: 5 }, { id: 'z', t: 1 }] };
    doc.naps = { D: [{ id: 'n2', start: 9 }, { id: 'n1', start: 9 }, { id: 'x', start: 3 }, 7] };
    doc.sessions = { D: [{ id: '\\u{1F600}', start: 1 }, { id: '\\uFFFD', start: 1 }, { id: '', start: 1 }, { id: 'y', t: 1 }] };
    save();
  `);
  await p.ev('doc.written');
  assert.deepEqual(sent.days.D.map((e) => e.id || 'mg' + e.mg), ['z', 'B', 'a', 'aa', 'b', 'mg2', 'mg1']);
  assert.deepEqual(sent.naps.D.map((e) => (e.id === undefined ? e : e.id)), [7, 'x', 'n1', 'n2']);
  // Code point order, as the UTF-8 bytes the store compares: U+FFFD before U+1F600.
  assert.deepEqual(sent.sessions.D.map((e) => e.id), ['y', '\uFFFD', '\u{1F600}', '']);
});
