
// ---- The record document and its persistence -------------------------------
// The page holds every record in memory and writes the whole document back
// after each change: to the local service when it answered the first load,
// otherwise to browser storage. Writes run strictly one after another.

(() => {
'use strict';

const LS_DOC = 'brovik-v1';
const LS_THEME = 'brovik-theme';
const MSG_SAVE_FAILED = '저장하지 못했어요. 앱을 다시 열어주세요.';
const MSG_MERGED = '다른 기기의 기록을 합쳤어요.';
const MSG_MERGED_TAB = '다른 창에서 바꾼 기록을 합쳤어요.';
const MSG_BROWSER = '이 브라우저에 저장 중이에요.';
const MSG_NO_KEY = '이 창은 앱의 접근 키 없이 열렸어요. 트레이 아이콘이나 바로 가기로 Brovik을 다시 열어주세요. 그때까지는 이 브라우저에만 저장돼요.';

// Settings keys in the order the page writes them.
const DEFAULTS = Object.freeze({
  halfLife: 5,
  focus: 60,
  sleep: 30,
  limit: 400,
  pinned: false,
  theme: 'system',
  sleepTarget: 7.5,
  latency: 15,
  planBed: '23:30',
  trayOnClose: false,
  focusMin: 25,
  breakMin: 5,
  napMin: 20,
  remindCutoff: false,
  remindBed: false,
});

// The records, owned here: other sections read and change them through this
// object (`doc.days[k].push(...)`, `doc.pendingNap = null`) and then call
// changed() (views.js) to have them written. A load or reload replaces the
// members, so a section never keeps one of them across a redraw.
const doc = {
  settings: Object.assign({}, DEFAULTS),
  days: {},
  sleeps: {},
  naps: {},
  sessions: {},
  timer: newTimer(DEFAULTS),
  pendingSleep: null,
  pendingNap: null,
};

// The connection and write state: private to this file. What other sections
// need of it they read through the getters at the end of the file.
let api = false;      // decided by the first load, never changed afterwards
let noKey = false;    // the page was opened without the key on the program's own origin
let hasTray = true;  // false where the program has no tray icon to come back through (Linux)
let localVer = null;  // the store's version as text, as last reported
// The store's name for the document this page's copy started from: the last
// one it loaded, or its own last accepted write. Every write sends it, so the
// store merges the write against what this page saw, not what another page
// or the sync engine wrote meanwhile.
let docTag = null;
let docBase = null;   // the text docTag names (kept to recognise it after a restart)
let chain = Promise.resolve();
let saving = 0;       // writes queued or in flight
let setT = null;      // pending debounced write
let editSeq = 0;      // bumped by every save request; lets a reload see edits made meanwhile
let storedSeq = 0;    // the edit count of the last write the store accepted
let loadAnswered = false;  // the first load's GET of the records has its answer (its body may still come)

// Other pages of this program in the same browser announce each write they
// send ('w') and the store version it made, so a reload that brings in such
// a write (even one polled before its answer reached its page) is not
// credited to another device.
const TAB_WRITE_MS = 2000;
const tabVers = new Set();
let tabWriteAt = -Infinity;
const tabChannel = typeof BroadcastChannel === 'function' ? new BroadcastChannel('brovik-doc') : null;
if (tabChannel) {
  tabChannel.onmessage = (e) => {
    if (e.data === 'w') tabWriteAt = Date.now();
    else if (e.data != null) tabVers.add(String(e.data));
  };
}

// The theme kept in browser storage wins at start until the document says otherwise.
(function readStoredTheme() {
  try {
    const t = localStorage.getItem(LS_THEME);
    if (t === 'light' || t === 'dark') doc.settings.theme = t;
  } catch (e) { /* storage disabled: the theme applies for this load only */ }
})();

function newTimer(s) {
  return { mode: 'focus', left: s.focusMin * MIN, endAt: null, startedAt: null, label: '' };
}

function isObj(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// Time-based id with a random tail; unique over every key of `sec` when given.
function uid(sec) {
  for (;;) {
    const id = Date.now().toString(36) + Math.random().toString(36).slice(2, 7);
    if (!sec || !idTaken(sec, id)) return id;
  }
}

function idTaken(sec, id) {
  return Object.values(sec).some((l) => Array.isArray(l) && l.some((e) => e && e.id === id));
}

// A map of the records by day with what is no record left out: a null or a
// number in a day's list (or as a night's record) comes only from a file
// edited by hand or another program's device, carries nothing, and would
// stop every draw that reads it. The page's next write leaves it out too.
function recordsOnly(map) {
  for (const k of Object.keys(map)) {
    const v = map[k];
    if (Array.isArray(v)) {
      if (!v.every(isObj)) map[k] = v.filter(isObj);
    } else if (!isObj(v)) {
      delete map[k];
    }
  }
  return map;
}

// The stored settings over the defaults. A value of another kind than its
// default's (a data.json edited by hand, or another program's device through
// the server, which stores any JSON) gives way to the default: a focus line
// of "x" showed as "NaN" in the readouts and the plan. A number written as
// text ("80") is taken as that number. Settings the page does not know are
// kept as they are, for the version that wrote them.
function settingsFrom(stored) {
  const out = Object.assign({}, DEFAULTS, isObj(stored) ? stored : {});
  for (const [key, def] of Object.entries(DEFAULTS)) {
    let v = out[key];
    if (typeof def === 'number' && typeof v === 'string' && v.trim() !== '') v = Number(v);
    const fits = typeof def === 'number' ? typeof v === 'number' && Number.isFinite(v) : typeof v === typeof def;
    out[key] = fits ? v : def;
  }
  return out;
}

function applyData(parsed) {
  const d = isObj(parsed) ? parsed : {};
  doc.days = recordsOnly(isObj(d.days) ? d.days : {});
  doc.sleeps = recordsOnly(isObj(d.sleeps) ? d.sleeps : {});
  doc.naps = recordsOnly(isObj(d.naps) ? d.naps : {});
  doc.sessions = recordsOnly(isObj(d.sessions) ? d.sessions : {});
  doc.settings = settingsFrom(d.settings);
  doc.timer = Object.assign(newTimer(doc.settings), isObj(d.timer) ? d.timer : {});
  doc.pendingSleep = d.pendingSleep == null ? null : d.pendingSleep;
  doc.pendingNap = d.pendingNap == null ? null : d.pendingNap;
}

// The order the store's merge gives every list of days, naps and sessions:
// by `t`, else `start`, else 0; on equal times entries with an id first, by
// id in code point order (the byte order of their UTF-8 text); entries
// without an id keep their order among themselves. Writing lists in this
// order means a merge finds nothing to move, so a sync of an unchanged
// document uploads nothing.
function entryTime(e) {
  if (!isObj(e)) return 0;
  if (typeof e.t === 'number') return e.t;
  return typeof e.start === 'number' ? e.start : 0;
}

function entryId(e) {
  return isObj(e) && typeof e.id === 'string' ? e.id : '';
}

function codePointCompare(a, b) {
  if (a === b) return 0;
  const x = [...a], y = [...b];
  for (let i = 0; i < x.length && i < y.length; i++) {
    if (x[i] !== y[i]) return x[i].codePointAt(0) - y[i].codePointAt(0);
  }
  return x.length - y.length;
}

function compareEntries(a, b) {
  const ta = entryTime(a), tb = entryTime(b);
  if (ta !== tb) return ta < tb ? -1 : 1;
  const ia = entryId(a), ib = entryId(b);
  if (ia === '' || ib === '') return (ia === '' ? 1 : 0) - (ib === '' ? 1 : 0);
  return codePointCompare(ia, ib);
}

function orderLists(sec) {
  for (const k of Object.keys(sec)) {
    const list = sec[k];
    if (!Array.isArray(list)) continue;
    for (let i = 1; i < list.length; i++) {
      if (compareEntries(list[i - 1], list[i]) > 0) {
        list.sort(compareEntries);
        break;
      }
    }
  }
}

// Exactly the nine members, in this order.
function docText() {
  for (const sec of [doc.days, doc.naps, doc.sessions]) if (isObj(sec)) orderLists(sec);
  return JSON.stringify({
    version: 3, days: doc.days, sleeps: doc.sleeps, naps: doc.naps, sessions: doc.sessions, timer: doc.timer,
    pendingSleep: doc.pendingSleep, pendingNap: doc.pendingNap, settings: doc.settings,
  });
}

// When whatever answers on this page's origin last showed that it knows the
// key (the page's load counts: the program opened this page). A request that
// fails (no answer, or the key refused) clears it, since the program may have
// restarted and something else may hold its port meanwhile; and since a
// program that dies can be replaced on its port between two requests without
// any request failing, a proof older than PROOF_FRESH_MS is renewed before
// the next request. Until proveProgram succeeds, nothing is sent: neither the
// key nor a record.
const PROOF_FRESH_MS = 1000;
const monoNow = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());
let provenAt = monoNow();
let proving = null;  // the challenge in flight, shared by concurrent requests

function hexOf(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// Asks whatever answers on this origin to prove that it knows the key,
// without sending the key: a fresh random nonce goes to GET /api/hello and
// the answer must be HMAC-SHA-256 under the key of nonce + ":" + this page's
// port (a program on another port, to which an impostor could pass the
// challenge on, answers for its own port). Resolves true only then; false on
// any failure, never rejects.
async function proveProgram() {
  if (!brovikKey) return false;
  try {
    const enc = new TextEncoder();
    const nonce = hexOf(crypto.getRandomValues(new Uint8Array(16)));
    const r = await fetch('/api/hello?n=' + nonce, { cache: 'no-store' });
    if (!r.ok) return false;
    const mac = (await r.json()).mac;
    if (typeof mac !== 'string' || !/^[0-9a-f]{64}$/.test(mac)) return false;
    const key = await crypto.subtle.importKey('raw', enc.encode(brovikKey), { name: 'HMAC', hash: 'SHA-256' },
      false, ['verify']);
    const macBytes = new Uint8Array(mac.match(/../g).map((h) => parseInt(h, 16)));
    const port = location.port || (location.protocol === 'https:' ? '443' : '80');
    return await crypto.subtle.verify('HMAC', key, macBytes, enc.encode(nonce + ':' + port));
  } catch (e) {
    return false;
  }
}

// Every request to the service carries the API headers and bypasses caches;
// a `keepalive` one outlives the page. Without a fresh proof it first has
// the answerer prove itself, and rejects without sending anything when it
// cannot.
async function req(method, path, body, baseTag, keepalive, canSendBase) {
  if (provenAt === null || monoNow() - provenAt > PROOF_FRESH_MS) {
    if (!proving) {
      proving = proveProgram().then((ok) => {
        proving = null;
        if (ok) provenAt = monoNow();
        return ok;
      });
    }
    if (!(await proving)) throw new Error('the program did not prove itself');
  }
  const o = { method, headers: apiHeaders(), cache: 'no-store' };
  if (keepalive) o.keepalive = true;
  if (body !== undefined) {
    o.headers['Content-Type'] = 'application/json';
    o.body = body;
  }
  if (baseTag) o.headers['X-Doc-Base'] = baseTag;
  if (canSendBase) o.headers['X-Can-Send-Base'] = '1';
  let r;
  try {
    r = await fetch(path, o);
  } catch (e) {
    provenAt = null;
    throw e;
  }
  if (r.status === 403) provenAt = null;
  return r;
}

// A GET that the head script started before the page was parsed (so the
// request overlaps parsing and the first render), taken once: `name` is
// 'brovikEarly' (the records); null when there is none.
function takeEarly(name) {
  const p = globalThis[name] || null;
  globalThis[name] = null;
  return p;
}

// The store accepts an empty data.json as an empty document, so an empty body
// reads as {} rather than as "no service".
function parseDoc(text) {
  if (text.trim() === '') return {};
  const parsed = JSON.parse(text);
  if (parsed !== null && !isObj(parsed)) throw new Error('not a document');
  return parsed;
}

// The theme a document states, or '' when it states none.
function docTheme(d) {
  return isObj(d) && isObj(d.settings) && d.settings.theme ? d.settings.theme : '';
}

function setStoreInfo(text) {
  const el = document.getElementById('storeInfo');
  if (el) el.textContent = text;
}

// Asks the service for its info and shows it once it answers: the record
// file's path, and whether this computer has a tray (then `documentInfo`
// tells the sections). Nothing of it is in the first frame, so boot asks
// after it (issuing the request alone cost that frame more than a
// millisecond); a page without the service has no info to ask for.
async function loadInfo() {
  if (!api) return;
  let path = '';
  try {
    const r = await req('GET', '/api/info');
    if (r.ok) {
      const info = await r.json();
      if (info && typeof info.path === 'string') path = info.path;
      if (info && info.tray === false) hasTray = false;
    }
  } catch (e) { /* no path to show */ }
  setStoreInfo(path ? '기록 파일: ' + path : '');
  documentInfo();
}

async function load() {
  const remembered = doc.settings.theme || 'system';
  let res = null;
  let parsed;
  let text = '';
  try {
    if (brovikKey) res = await (takeEarly('brovikEarly') || req('GET', '/api/data'));
    loadAnswered = true;
    text = res && res.ok ? await res.text() : '';
    parsed = res && res.ok ? parseDoc(text) : undefined;
  } catch (e) {
    parsed = undefined;
  }
  if (parsed !== undefined) {
    api = true;
    applyData(parsed);
    localVer = res.headers.get('X-Local-Ver');
    docTag = res.headers.get('X-Doc-Tag');
    docBase = text;
    takeKeptChanges(text);
    if (!docTheme(parsed)) doc.settings.theme = remembered;
    return;
  }
  try {
    const text = localStorage.getItem(LS_DOC);
    if (text) applyData(JSON.parse(text));
  } catch (e) { /* unreadable storage leaves the defaults */ }
  if (!doc.settings.theme || doc.settings.theme === 'system') doc.settings.theme = remembered;
  // The program is here but refused a page without its key: say so, rather
  // than quietly keeping the records in this browser.
  if (!brovikKey && res === null) {
    try {
      if ((await fetch('/api/hello?n=' + '0'.repeat(32), { cache: 'no-store' })).ok) noKey = true;
    } catch (e) { /* no program on this origin: a page of its own */ }
  }
  setStoreInfo(noKey ? MSG_NO_KEY : MSG_BROWSER);
}

// Writes the document as it is now; the returned promise settles when this
// write (and any reload it caused) has finished. Never rejects.
function save() {
  if (setT !== null) {
    clearTimeout(setT);
    setT = null;
  }
  const seq = ++editSeq;
  const body = docText();
  if (!api) {
    try { localStorage.setItem(LS_DOC, body); } catch (e) { /* full or disabled */ }
    return Promise.resolve();
  }
  saving++;
  chain = chain.then(async () => {
    try {
      if (tabChannel) tabChannel.postMessage('w');
      const r = await putDoc(body);
      if (!r.ok) throw Object.assign(new Error('status ' + r.status), { status: r.status });
      // The page's copy now descends from this body, whatever the store merged it into.
      docTag = r.headers.get('X-Doc-Tag');
      docBase = body;
      storedSeq = seq;
      writeConfirmed(seq);
      if (tabChannel && r.headers.get('X-Local-Ver')) tabChannel.postMessage(r.headers.get('X-Local-Ver'));
      if (r.headers.get('X-Reload')) await reloadLocal(true, seq).catch((e) => { throw Object.assign(e, { stored: true }); });
      else localVer = r.headers.get('X-Local-Ver');
    } catch (e) {
      writeFailed(e);
    } finally {
      saving--;
    }
  });
  return chain;
}

// One write of `body` against the text docTag names. A store that no longer
// knows that text (it restarted, or many other pages loaded since) asks for
// it rather than merge against nothing, which would undo this page's
// deletes or bring back another's: the page hands docBase over, gets a tag
// for it and writes again. After two refusals in a row (the base pushed out
// again at once) the store merges without a base, keeping both sides.
async function putDoc(body) {
  let tag = docTag;
  for (let tries = 0; ; tries++) {
    const canSend = docBase !== null && tries < 2;
    const r = await req('PUT', '/api/data', body, tag, false, canSend);
    if (!canSend || r.status !== 409 || !r.headers.get('X-Need-Base')) return r;
    const k = await req('POST', '/api/data', docBase);
    if (!k.ok) return k;
    tag = k.headers.get('X-Doc-Tag');
  }
}

function saveSoon() {
  if (setT !== null) clearTimeout(setT);
  editSeq++;
  setT = setTimeout(save, 500);
}

// Reads the stored document again. Rejects when the GET or its body fails;
// skipped while a debounced write is pending, whose answer will ask for the
// reload again. After a write (`bodySeq` is the edit count its body was made
// at) it is skipped too when the page changed since: the copy in memory then
// holds edits the stored text lacks, and the write carrying them is on its
// way, to be merged against this write's body and answered with a reload.
async function reloadLocal(quiet, bodySeq) {
  if (setT !== null) return;
  if (bodySeq !== undefined && bodySeq !== editSeq) return;
  const seq = editSeq;
  // The tag held so far tells the store which page reads, so it keeps one
  // text per page rather than one per read.
  const r = await req('GET', '/api/data', undefined, docTag);
  if (!r.ok) throw Object.assign(new Error('status ' + r.status), { status: r.status });
  const text = await r.text();
  const parsed = parseDoc(text);
  // A change made while the GET was out must not be overwritten in memory;
  // its own write is on its way and the service merges it.
  if (seq !== editSeq) return;
  const theme = doc.settings.theme;
  applyData(parsed);
  if (!docTheme(parsed)) doc.settings.theme = theme;
  localVer = r.headers.get('X-Local-Ver');
  docTag = r.headers.get('X-Doc-Tag');
  docBase = text;
  applyTheme();
  documentReloaded();
  redraw();
  const byTab = tabVers.has(String(localVer)) || Date.now() - tabWriteAt < TAB_WRITE_MS;
  if (!quiet) toast(byTab ? MSG_MERGED_TAB : MSG_MERGED);
  tabVers.clear();
}

// Called with the store's version from each sync status poll: reload when the
// document changed behind the page, but never over a change in progress, nor
// over one whose write failed (a restarted program reports a new version
// before the page's retry has delivered it).
function noticeLocalVer(v) {
  if (!registry.ready || localVer === null || v === undefined || v === null) return;
  if (String(v) === String(localVer)) return;
  if (saving > 0 || setT !== null || storedSeq !== editSeq || anyBusy()) return;
  reloadLocal(false).catch(() => { /* the next poll tries again */ });
}

// Cancels the pending debounced write (the caller writes the document its own
// way); true when there was one.
function cancelSaveSoon() {
  if (setT === null) return false;
  clearTimeout(setT);
  setT = null;
  return true;
}

// The page's copy now descends from the text the store names `tag`, which
// this page does not hold (a copy kept by an earlier page).
function adoptTag(tag) {
  docTag = tag;
  docBase = null;
}

// The store holds docBase again under a new name `tag` (it restarted).
function renameBase(tag) {
  docTag = tag;
}

// What other sections read of the connection and write state; only this
// file changes it.
Object.defineProperties(doc, {
  api: { get: () => api },                  // the first load was answered by the program
  noKey: { get: () => noKey },
  hasTray: { get: () => hasTray },
  loadAnswered: { get: () => loadAnswered },
  localVer: { get: () => localVer },
  docTag: { get: () => docTag },
  docBase: { get: () => docBase },
  editSeq: { get: () => editSeq },
  saving: { get: () => saving },            // writes queued or in flight
  unsaved: { get: () => storedSeq !== editSeq }, // an edit the store has not accepted yet
  savePending: { get: () => setT !== null }, // a debounced write waits
  written: { get: () => chain },            // settles once every queued write is done
});

Object.assign(globalThis, {
  LS_THEME, MSG_SAVE_FAILED, MSG_NO_KEY, DEFAULTS, doc,
  newTimer, isObj, uid, applyData, docText, parseDoc, proveProgram, req,
  load, loadInfo, save, saveSoon, noticeLocalVer, cancelSaveSoon, adoptTag, renameBase,
  // reached by the tests as well
  reloadLocal,
});
})();
